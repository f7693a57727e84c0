#include "server/api/nimbal/fileio/state_records.h"

#include "peltakit/nimbal/json_binder.h"
#include "server/api/utils/json_body.h"

#include <limits>

namespace server::api::nimbal::fileio {

NimbalProjectionState::NimbalProjectionState(const NimbalProjectionState& other)
    : Coordinates(other.Coordinates), NullIndices(other.NullIndices), UserCreated(other.UserCreated),
      SpotDiameters(other.SpotDiameters), Type(other.Type), Uuid(other.Uuid), Name(other.Name),
      ParentUuid(other.ParentUuid),
      Fiducials(other.Fiducials ? std::make_unique<NimbalProjectionState>(*other.Fiducials) : nullptr),
      MicronsPerPixel(other.MicronsPerPixel) {}

NimbalProjectionState& NimbalProjectionState::operator=(const NimbalProjectionState& other) {
    if (this != &other) {
        NimbalProjectionState copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// ---- Writing ----

void WriteJson(JsonStream& out, const peltakit::nimbal::Track& track) {
    // The Track's own keys; the caller has opened the object.
    out.Key("name");
    out.String(track.Name);
    out.Key("names");
    out.Strings(track.GroupNames);
    out.Key("assignments");
    out.Int16s(track.GroupAssignments);
    out.Key("clusters");
    if (track.GroupClusters) {
        out.BeginArray();
        for (const auto& cluster : *track.GroupClusters) out.Int64s(cluster);
        out.EndArray();
    } else {
        out.Null();
    }
    out.Key("colors");
    out.BeginArray();
    for (const auto& color : track.GroupColors) out.Int64s(color);
    out.EndArray();
    out.Key("uuid");
    out.String(track.UUID);
    out.Key("overrideUUID");
    out.String(track.OverrideUUID);
}

void WriteJson(JsonStream& out, const NimbalTrackState& state) {
    out.BeginObject();
    WriteJson(out, state.Track);
    out.Key("userCreated");
    out.Bool(state.UserCreated);
    out.Key("visibility");
    out.Bools(state.Visibility);
    out.Key("selectedMember");
    out.Int(state.SelectedMember);
    out.Key("dirty");
    out.Bool(state.Dirty);
    out.Key("clusterScore");
    out.Double(state.ClusterScore);
    out.Key("clusterType");
    out.String(state.ClusterType);
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalTrackGroup& group) {
    out.BeginObject();
    out.Key("name");
    out.String(group.Name);
    out.Key("selectedTrack");
    out.Int(group.SelectedTrack);
    out.Key("tracks");
    out.BeginArray();
    for (const auto& track : group.Tracks) WriteJson(out, track);
    out.EndArray();
    out.Key("parentUuid");
    out.String(group.ParentUuid);
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalTrackGroupInfo& info) {
    out.BeginObject();
    out.Key("selectedGroup");
    out.Int(info.SelectedGroup);
    out.Key("trackGroups");
    out.BeginArray();
    for (const auto& group : info.TrackGroups) WriteJson(out, group);
    out.EndArray();
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalProjectionState& state) {
    out.BeginObject();
    out.Key("coords");
    out.BeginArray();
    for (const auto& row : state.Coordinates) out.Doubles(row);
    out.EndArray();
    out.Key("nulls");
    if (state.NullIndices) out.UInt32s(*state.NullIndices); else out.Null();
    out.Key("userCreated");
    out.Bool(state.UserCreated);
    out.Key("spotDiameters");
    if (state.SpotDiameters) out.Doubles(*state.SpotDiameters); else out.Null();
    out.Key("type");
    out.Int(state.Type);
    out.Key("uuid");
    out.String(state.Uuid);
    out.Key("name");
    out.String(state.Name);
    out.Key("parentUuid");
    out.String(state.ParentUuid);
    out.Key("fiducials");
    if (state.Fiducials) WriteJson(out, *state.Fiducials); else out.Null();
    out.Key("micronsPerPixel");
    out.Double(state.MicronsPerPixel);
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalProjectionMap& map) {
    out.BeginObject();
    for (const auto& [key, state] : map) {
        out.Key(key);
        WriteJson(out, state);
    }
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalAnalysisSubmatrixState& state) {
    out.BeginObject();
    out.Key("name");
    out.String(state.Name);
    out.Key("uuid");
    out.String(state.Uuid);
    out.Key("userCreated");
    out.Bool(state.UserCreated);
    out.Key("featureIndices");
    if (state.FeatureIndices) out.Int64s(*state.FeatureIndices); else out.Null();
    out.Key("barcodeIndices");
    if (state.BarcodeIndices) out.Int64s(*state.BarcodeIndices); else out.Null();
    out.Key("filterParams");
    if (state.FilterParams) out.Value(peltakit::nimbal::WriteRecord(*state.FilterParams)); else out.Null();
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalAnalysisState& state) {
    out.BeginObject();
    out.Key("windowId");
    out.Int(state.CallerID);
    out.Key("name");
    out.String(state.Name);
    out.Key("uuid");
    out.String(state.Uuid);
    out.Key("parentUuid");
    out.String(state.ParentUuid);
    out.Key("default");
    out.Bool(state.Default);
    out.Key("userCreated");
    out.Bool(state.UserCreated);
    out.Key("initialState");
    if (state.InitialTrackState) WriteJson(out, *state.InitialTrackState); else out.Null();
    out.Key("dimRedParams");
    if (state.DimRedParams) out.Value(peltakit::nimbal::WriteRecord(*state.DimRedParams)); else out.Null();
    out.Key("submatrix");
    if (state.Submatrix) WriteJson(out, *state.Submatrix); else out.Null();
    out.Key("projections");
    WriteJson(out, state.Projections);
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalRunMetadata& metadata) {
    out.BeginObject();
    out.Key("audience");
    out.String(metadata.Audience);
    out.Key("chemistry");
    out.String(metadata.Chemistry);
    out.Key("featureBarcodingCounts");
    out.BeginObject();
    for (const auto& [type, count] : metadata.FeatureBarcodingCounts) {
        out.Key(type);
        out.UInt(count);
    }
    out.EndObject();
    out.Key("libraryTypes");
    out.BeginObject();
    out.Key("ATAC");
    out.Bool(metadata.LibraryTypes.ATAC);
    out.Key("FeatureBarcoding");
    out.Bool(metadata.LibraryTypes.FeatureBarcoding);
    out.Key("GeneExpression");
    out.Bool(metadata.LibraryTypes.GeneExpression);
    out.EndObject();
    out.Key("organism");
    out.String(metadata.Organism);
    out.Key("pipelineVersion");
    out.String(metadata.PipelineVersion);
    out.Key("platform");
    out.String(metadata.Platform);
    out.Key("subcommand");
    out.String(metadata.Subcommand);
    out.Key("transcriptome");
    out.String(metadata.Transcriptome);
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalRunInfoState& info) {
    out.BeginObject();
    out.Key("filename");
    out.String(info.Filename);
    out.Key("name");
    out.String(info.Name);
    out.Key("type");
    out.String(info.Type);
    out.Key("description");
    out.String(info.Description);
    out.Key("metadata");
    if (info.Metadata) WriteJson(out, *info.Metadata); else out.Null();
    out.Key("readOnly");
    out.Bool(info.ReadOnly);
    out.Key("readOnlyReason");
    out.String(info.ReadOnlyReason);
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalFeatureList& list) {
    out.BeginObject();
    out.Key("title");
    out.String(list.Title);
    out.Key("features");
    if (list.Features) {
        out.BeginArray();
        for (const auto& f : *list.Features) {
            out.BeginObject();
            out.Key("id");
            out.String(f.Id);
            out.Key("name");
            out.String(f.Name);
            out.Key("secondaryName");
            out.String(f.SecondaryName);
            out.Key("type");
            out.String(f.Type);
            out.Key("count");
            out.Int(f.Count);
            if (f.ContigIndex) {
                out.Key("contigIndex");
                out.Int(*f.ContigIndex);
            }
            if (f.ContigLocation) {
                out.Key("contigLocation");
                out.Int(*f.ContigLocation);
            }
            out.EndObject();
        }
        out.EndArray();
    } else {
        out.Null();
    }
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalGeneListInfo& info) {
    out.BeginObject();
    out.Key("geneListSelected");
    out.Int(info.SelectedList);
    out.Key("geneLists");
    out.BeginArray();
    for (const auto& list : info.GeneLists) out.Value(peltakit::nimbal::WriteRecord(list));
    out.EndArray();
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalBoolFilterInfo& info) {
    out.BeginObject();
    out.Key("boolFilterSelected");
    out.Int(info.SelectedFilter);
    out.Key("boolFilters");
    out.BeginArray();
    for (const auto& filter : info.BoolFilters) {
        nlohmann::ordered_json j;
        to_json(j, filter);
        out.Value(j);
    }
    out.EndArray();
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalSpatialImageState& state) {
    out.BeginObject();
    out.Key("uuid");
    out.String(state.ImageUuid);
    out.Key("parentUuid");
    out.String(state.ParentUuid);
    if (state.Dims) {
        out.Key("dims");
        out.BeginObject();
        out.Key("width");
        out.Int(state.Dims->Width);
        out.Key("height");
        out.Int(state.Dims->Height);
        out.EndObject();
    }
    out.Key("channel");
    out.Int(state.Channel);
    if (state.Settings.is_object() && !state.Settings.empty()) {
        out.Key("settings");
        out.Value(state.Settings);
    }
    out.Key("type");
    out.String(state.Type);
    out.Key("minDzi");
    out.Int(state.MinDZI);
    out.Key("maxDzi");
    out.Int(state.MaxDZI);
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalSpatialEnrichmentState& state) {
    out.BeginObject();
    out.Key("featureNames");
    out.Strings(state.FeatureNames);
    out.Key("featureIds");
    out.Strings(state.FeatureIds);
    out.Key("iValues");
    out.Doubles(state.I);
    out.Key("mnaCountsPerFeature");
    out.Doubles(state.MNACountsPerFeature);
    out.Key("spotsPerFeature");
    out.Int64s(state.BarcodesPerFeature);
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalTargetedInfo& info) {
    out.BeginObject();
    out.Key("name");
    out.String(info.Name);
    out.Key("isTargeted");
    out.Bool(info.IsTargeted);
    if (info.GeneCount) {
        out.Key("geneCount");
        out.Int(*info.GeneCount);
    }
    out.EndObject();
}

void WriteJson(JsonStream& out, const ClonotypeFileInfo& info) {
    out.BeginObject();
    out.Key("fileName");
    out.String(info.Filename);
    out.Key("name");
    out.String(info.Name);
    out.Key("verified");
    out.Bool(info.Verified);
    if (!info.ActualFilename.empty()) {
        out.Key("actualFileName");
        out.String(info.ActualFilename);
    }
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalRunState& run) {
    out.BeginObject();
    out.Key("info");
    WriteJson(out, run.Info);
    out.Key("analyses");
    out.BeginArray();
    for (const auto& analysis : run.Analyses) WriteJson(out, analysis);
    out.EndArray();
    out.Key("projections");
    WriteJson(out, run.Projections);
    out.Key("barcodes");
    out.Strings(run.Barcodes);
    out.Key("featureLists");
    out.BeginArray();
    for (const auto& list : run.FeatureLists) WriteJson(out, list);
    out.EndArray();
    out.Key("trackGroupInfo");
    WriteJson(out, run.TrackGroupInfo);
    out.Key("geneListInfo");
    WriteJson(out, run.GeneListInfo);
    out.Key("scaffold");
    if (run.Scaffold) {
        nlohmann::ordered_json j;
        to_json(j, *run.Scaffold);
        out.Value(j);
    } else {
        out.Null();
    }
    out.Key("genes");
    if (run.Genes) {
        out.BeginArray();
        for (const auto& [id, name] : *run.Genes) {
            out.BeginArray();
            out.String(id);
            out.String(name);
            out.EndArray();
        }
        out.EndArray();
    } else {
        out.Null();
    }
    out.Key("fragmentsInfo");
    if (run.FragmentsInfo) out.Value(*run.FragmentsInfo); else out.Null();
    out.Key("initialGenomicRange");
    out.String(run.InitialRange);
    out.Key("featureTypes");
    out.Strings(run.FeatureTypes);
    out.Key("diffExpHashes");
    out.Strings(run.DiffExpHashes);
    out.Key("spatialImages");
    if (run.SpatialImages) {
        out.BeginArray();
        for (const auto& image : *run.SpatialImages) WriteJson(out, image);
        out.EndArray();
    } else {
        out.Null();
    }
    out.Key("spatialEnrichment");
    if (run.SpatialEnrichment) WriteJson(out, *run.SpatialEnrichment); else out.Null();
    out.Key("targetedInfo");
    if (run.TargetedInfo) WriteJson(out, *run.TargetedInfo); else out.Null();
    out.Key("clonotypeFiles");
    if (run.ClonotypeFiles) {
        out.BeginArray();
        for (const auto& file : *run.ClonotypeFiles) WriteJson(out, file);
        out.EndArray();
    } else {
        out.Null();
    }
    out.EndObject();
}

void WriteJson(JsonStream& out, const NimbalState& state) {
    out.BeginObject();
    out.Key("run");
    WriteJson(out, state.Run);
    if (state.BoolFilters) {
        out.Key("boolFilterInfo");
        WriteJson(out, *state.BoolFilters);
    }
    out.Key("version");
    out.String(state.Version);
    out.EndObject();
}

std::string EncodeNimbalState(const NimbalState& state) {
    JsonStream out;
    // A first guess of the text's size from its largest parts: every barcode
    // and, per barcode, its assignments and coordinates.
    std::size_t per_barcode = 24;
    for (const auto& group : state.Run.TrackGroupInfo.TrackGroups) per_barcode += 3 * group.Tracks.size();
    for (const auto& analysis : state.Run.Analyses) per_barcode += 40 * analysis.Projections.size();
    per_barcode += 40 * state.Run.Projections.size();
    out.Reserve(state.Run.Barcodes.size() * per_barcode + (std::size_t{1} << 16));
    WriteJson(out, state);
    return out.Take();
}

// ---- Reading ----

namespace {

using api::utils::FindKey;
using api::utils::JSONDecodeError;
using api::utils::ReadKey;

/// Reads `key` into an optional field: absent or null leaves it empty.
template <class Value_>
void ReadOptional(const nlohmann::json& object, std::string_view key, std::optional<Value_>& out) {
    const nlohmann::json* value = FindKey(object, key);
    if (value == nullptr || value->is_null()) {
        return;
    }
    Value_ decoded{};
    try {
        decoded = value->get<Value_>();
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodeError("json: cannot read \"" + std::string(key) + "\": " + e.what());
    }
    out = std::move(decoded);
}

void RequireObject(const nlohmann::json& j, std::string_view what) {
    if (!j.is_object()) {
        throw JSONDecodeError("json: " + std::string(what) + " is not an object");
    }
}

} // namespace

void from_json(const nlohmann::json& j, NimbalTrackState& state) {
    RequireObject(j, "track");
    state.Track = peltakit::nimbal::ReadRecord<peltakit::nimbal::Track>(j);
    ReadKey(j, "userCreated", state.UserCreated);
    ReadKey(j, "visibility", state.Visibility);
    ReadKey(j, "selectedMember", state.SelectedMember);
    ReadKey(j, "dirty", state.Dirty);
    ReadKey(j, "clusterScore", state.ClusterScore);
    ReadKey(j, "clusterType", state.ClusterType);
}

void from_json(const nlohmann::json& j, NimbalTrackGroup& group) {
    RequireObject(j, "track group");
    ReadKey(j, "name", group.Name);
    ReadKey(j, "selectedTrack", group.SelectedTrack);
    ReadKey(j, "tracks", group.Tracks);
    ReadKey(j, "parentUuid", group.ParentUuid);
}

void from_json(const nlohmann::json& j, NimbalTrackGroupInfo& info) {
    RequireObject(j, "track group info");
    ReadKey(j, "selectedGroup", info.SelectedGroup);
    ReadKey(j, "trackGroups", info.TrackGroups);
}

void from_json(const nlohmann::json& j, NimbalProjectionState& state) {
    RequireObject(j, "projection");
    // Coordinates may hold null for a missing position; it reads as NaN.
    if (const nlohmann::json* coords = FindKey(j, "coords"); coords != nullptr && !coords->is_null()) {
        if (!coords->is_array()) throw JSONDecodeError("json: \"coords\" is not a list");
        state.Coordinates.clear();
        for (const auto& row : *coords) {
            if (!row.is_array()) throw JSONDecodeError("json: \"coords\" row is not a list");
            std::vector<double> values;
            values.reserve(row.size());
            for (const auto& v : row) {
                if (v.is_null()) values.push_back(std::numeric_limits<double>::quiet_NaN());
                else if (v.is_number()) values.push_back(v.get<double>());
                else throw JSONDecodeError("json: \"coords\" value is not a number");
            }
            state.Coordinates.push_back(std::move(values));
        }
    }
    ReadOptional(j, "nulls", state.NullIndices);
    ReadKey(j, "userCreated", state.UserCreated);
    ReadOptional(j, "spotDiameters", state.SpotDiameters);
    ReadKey(j, "type", state.Type);
    ReadKey(j, "uuid", state.Uuid);
    ReadKey(j, "name", state.Name);
    ReadKey(j, "parentUuid", state.ParentUuid);
    if (const nlohmann::json* f = FindKey(j, "fiducials"); f != nullptr && !f->is_null()) {
        auto fiducials = std::make_unique<NimbalProjectionState>();
        from_json(*f, *fiducials);
        state.Fiducials = std::move(fiducials);
    }
    ReadKey(j, "micronsPerPixel", state.MicronsPerPixel);
}

void from_json(const nlohmann::json& j, NimbalAnalysisSubmatrixState& state) {
    RequireObject(j, "submatrix");
    ReadKey(j, "name", state.Name);
    ReadKey(j, "uuid", state.Uuid);
    ReadKey(j, "userCreated", state.UserCreated);
    ReadOptional(j, "featureIndices", state.FeatureIndices);
    ReadOptional(j, "barcodeIndices", state.BarcodeIndices);
    ReadOptional(j, "filterParams", state.FilterParams);
}

void from_json(const nlohmann::json& j, NimbalAnalysisState& state) {
    RequireObject(j, "analysis");
    ReadKey(j, "windowId", state.CallerID);
    ReadKey(j, "name", state.Name);
    ReadKey(j, "uuid", state.Uuid);
    ReadKey(j, "parentUuid", state.ParentUuid);
    ReadKey(j, "default", state.Default);
    ReadKey(j, "userCreated", state.UserCreated);
    ReadOptional(j, "initialState", state.InitialTrackState);
    ReadOptional(j, "dimRedParams", state.DimRedParams);
    ReadOptional(j, "submatrix", state.Submatrix);
    ReadKey(j, "projections", state.Projections);
}

void from_json(const nlohmann::json& j, NimbalGeneListInfo& info) {
    RequireObject(j, "gene list info");
    ReadKey(j, "geneListSelected", info.SelectedList);
    ReadKey(j, "geneLists", info.GeneLists);
}

void from_json(const nlohmann::json& j, NimbalBoolFilterInfo& info) {
    RequireObject(j, "filter info");
    ReadKey(j, "boolFilterSelected", info.SelectedFilter);
    ReadKey(j, "boolFilters", info.BoolFilters);
}

void from_json(const nlohmann::json& j, ImageDims& dims) {
    RequireObject(j, "dims");
    ReadKey(j, "width", dims.Width);
    ReadKey(j, "height", dims.Height);
}

void from_json(const nlohmann::json& j, NimbalSpatialImageState& state) {
    RequireObject(j, "image state");
    ReadKey(j, "uuid", state.ImageUuid);
    ReadKey(j, "parentUuid", state.ParentUuid);
    ReadOptional(j, "dims", state.Dims);
    ReadKey(j, "channel", state.Channel);
    if (const nlohmann::json* s = FindKey(j, "settings"); s != nullptr && !s->is_null()) {
        if (!s->is_object()) throw JSONDecodeError("json: \"settings\" is not an object");
        state.Settings = *s;
    }
    ReadKey(j, "type", state.Type);
    ReadKey(j, "minDzi", state.MinDZI);
    ReadKey(j, "maxDzi", state.MaxDZI);
}

void from_json(const nlohmann::json& j, ClonotypeFileInfo& info) {
    RequireObject(j, "clonotype file");
    ReadKey(j, "fileName", info.Filename);
    ReadKey(j, "name", info.Name);
    ReadKey(j, "verified", info.Verified);
    ReadKey(j, "actualFileName", info.ActualFilename);
}

void from_json(const nlohmann::json& j, NimbalMutableState& state) {
    RequireObject(j, "state");
    ReadOptional(j, "trackGroupInfo", state.TrackGroupInfo);
    ReadOptional(j, "geneListInfo", state.GeneListInfo);
    ReadOptional(j, "overrideGroupInfo", state.OverrideGroupInfo);
    ReadOptional(j, "boolFilterInfo", state.BoolFilterInfo);
    ReadKey(j, "projections", state.Projections);
    ReadOptional(j, "imageSettings", state.SpatialImageSettings);
    ReadOptional(j, "analyses", state.Analyses);
    ReadOptional(j, "clonotypeFiles", state.ClonotypeFiles);
}

} // namespace server::api::nimbal::fileio
