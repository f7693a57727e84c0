#pragma once

/// The records of the state document sent on load and of the mutable state
/// posted on save. Each record lists its JSON keys once, in Bind, beside its
/// fields; the one list drives reading the posted state and writing the
/// document straight into a JsonStream, so projections, assignments and
/// barcodes go into the answer text without a JSON tree. Keys are written
/// in the listed order; a field without a value is null, or left out where
/// the list says WhenAbsent::Omit. Reading matches keys without regard to
/// case, ignores unknown keys and leaves missing or null keys at their
/// defaults; a value of the wrong type fails with api::utils::JSONDecodeError.

#include "peltakit/nimbal/filters/bool_filter.h"
#include "peltakit/nimbal/record_contents.h"
#include "peltakit/nimbal/track.h"
#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/scaffold.h"
#include "peltakit/util/json/binder.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/nimbal/utils/load_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::api::nimbal::fileio {

using peltakit::util::json::JsonStream;
using peltakit::util::json::WhenAbsent;
// j.get<Record>() and from_json(j, record) for the records below.
using peltakit::util::json::from_json;
using peltakit::util::json::to_json;

/// Throws the api::utils::JSONDecodeError for a posted value that does not
/// fit its record: "json: <record> is not an object", or "json: cannot read
/// \"<key>\": <problem>".
[[noreturn]] void StateRecordFailure(const peltakit::util::json::FieldFailure& failure);

/// A block of the dataset that the document's writer reads only when it
/// comes to it, so that its values are never held beside the rest of the
/// document; the reader stays open until the document is written. A block
/// that fails to read then cuts the streamed answer short.
struct StoredBlock {
    std::shared_ptr<peltakit::peltaio::PeltaReader> Reader;
    peltakit::peltaio::PeltaBlock Block;
};

/// "coords": one list of numbers per dimension. A missing position is null
/// in the text and NaN in the list. With `Stored`, the rows written are the
/// two halves of that 64-bit float block instead of the field's own.
struct CoordinateRows {
    const StoredBlock* Stored = nullptr;

    void Read(const nlohmann::json& j, std::vector<std::vector<double>>& out,
              const peltakit::util::json::Where& where) const;
    void Read(const nlohmann::ordered_json& j, std::vector<std::vector<double>>& out,
              const peltakit::util::json::Where& where) const;
    nlohmann::ordered_json Write(const std::vector<std::vector<double>>& rows) const;
    void Stream(JsonStream& out, const std::vector<std::vector<double>>& rows) const;
};

/// Image settings: any JSON object, left out of the text when empty.
struct SettingsObject {
    void Read(const nlohmann::json& j, nlohmann::json& out, const peltakit::util::json::Where& where) const;
    void Read(const nlohmann::ordered_json& j, nlohmann::json& out, const peltakit::util::json::Where& where) const;
    nlohmann::ordered_json Write(const nlohmann::json& settings) const { return settings; }
    bool Absent(const nlohmann::json& settings) const { return !settings.is_object() || settings.empty(); }
};

/// "barcodes": the texts of the field, or with `Stored` those of that
/// fixed-width text block.
struct BarcodeTexts {
    const StoredBlock* Stored = nullptr;

    template <class Json_>
    void Read(const Json_& j, std::vector<std::string>& out, const peltakit::util::json::Where& where) const {
        peltakit::util::json::ReadValue(j, out, where);
    }
    nlohmann::ordered_json Write(const std::vector<std::string>& texts) const;
    void Stream(JsonStream& out, const std::vector<std::string>& texts) const;
};

/// A text left out of the object when empty.
struct OmitWhenEmpty {
    template <class Json_>
    void Read(const Json_& j, std::string& out, const peltakit::util::json::Where& where) const {
        peltakit::util::json::ReadValue(j, out, where);
    }
    nlohmann::ordered_json Write(const std::string& text) const { return text; }
    void Stream(JsonStream& out, const std::string& text) const { out.String(text); }
    bool Absent(const std::string& text) const { return text.empty(); }
};

/// A dataset-model record written through its JSON tree, so its numbers
/// keep the dataset model's own forms ("0.0" for a whole float).
struct TreeForm {
    template <class Json_, class T_>
    void Read(const Json_& j, T_& out, const peltakit::util::json::Where& where) const {
        peltakit::util::json::ReadValue(j, out, where);
    }
    template <class T_>
    nlohmann::ordered_json Write(const T_& value) const {
        return peltakit::util::json::ToJsonValue(value);
    }
};

/// A track with its display state: the Track's keys and these side by side
/// in one object.
struct NimbalTrackState {
    static constexpr std::string_view kJsonName = "track";
    peltakit::nimbal::Track Track;
    bool UserCreated = false;
    std::vector<bool> Visibility;
    std::int64_t SelectedMember = -1;
    bool Dirty = false;
    double ClusterScore = 0;
    std::string ClusterType;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        peltakit::nimbal::Track::Bind(b, s.Track);
        b("userCreated", s.UserCreated);
        b("visibility", s.Visibility);
        b("selectedMember", s.SelectedMember);
        b("dirty", s.Dirty);
        b("clusterScore", s.ClusterScore);
        b("clusterType", s.ClusterType);
    }
    static void OnJsonFailure(const peltakit::util::json::FieldFailure& f) { StateRecordFailure(f); }
};

struct NimbalTrackGroup {
    static constexpr std::string_view kJsonName = "track group";
    std::string Name;
    std::int64_t SelectedTrack = 0;
    std::vector<NimbalTrackState> Tracks;
    std::string ParentUuid;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("name", s.Name);
        b("selectedTrack", s.SelectedTrack);
        b("tracks", s.Tracks);
        b("parentUuid", s.ParentUuid);
    }
};

struct NimbalTrackGroupInfo {
    static constexpr std::string_view kJsonName = "track group info";
    std::int64_t SelectedGroup = 0;
    std::vector<NimbalTrackGroup> TrackGroups;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("selectedGroup", s.SelectedGroup);
        b("trackGroups", s.TrackGroups);
    }
};

/// A projection.
struct NimbalProjectionState {
    static constexpr std::string_view kJsonName = "projection";
    std::vector<std::vector<double>> Coordinates;
    std::optional<std::vector<std::uint32_t>> NullIndices;
    bool UserCreated = false;
    std::optional<std::vector<double>> SpotDiameters;
    std::int64_t Type = 0;
    std::string Uuid;
    std::string Name;
    std::string ParentUuid;
    /// The fiducial frame of a spatial projection; null when absent.
    std::unique_ptr<NimbalProjectionState> Fiducials;
    double MicronsPerPixel = 0;
    /// When set, the coordinates are two rows stored in this block, read when
    /// the document is written; Coordinates is then empty.
    std::shared_ptr<const StoredBlock> StoredCoordinates;

    NimbalProjectionState() = default;
    NimbalProjectionState(NimbalProjectionState&&) = default;
    NimbalProjectionState& operator=(NimbalProjectionState&&) = default;
    NimbalProjectionState(const NimbalProjectionState& other);
    NimbalProjectionState& operator=(const NimbalProjectionState& other);

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("coords", s.Coordinates, CoordinateRows{s.StoredCoordinates.get()});
        b("nulls", s.NullIndices);
        b("userCreated", s.UserCreated);
        b("spotDiameters", s.SpotDiameters);
        b("type", s.Type);
        b("uuid", s.Uuid);
        b("name", s.Name);
        b("parentUuid", s.ParentUuid);
        b("fiducials", s.Fiducials);
        b("micronsPerPixel", s.MicronsPerPixel);
    }
    static void OnJsonFailure(const peltakit::util::json::FieldFailure& f) { StateRecordFailure(f); }
};

/// Name → projection; written as a JSON object in key order.
using NimbalProjectionMap = std::map<std::string, NimbalProjectionState>;

struct NimbalAnalysisSubmatrixState {
    static constexpr std::string_view kJsonName = "submatrix";
    std::string Name;
    std::string Uuid;
    bool UserCreated = false;
    std::optional<std::vector<std::int64_t>> FeatureIndices;
    std::optional<std::vector<std::int64_t>> BarcodeIndices;
    std::optional<peltakit::nimbal::SubmatrixFilterParams> FilterParams;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("name", s.Name);
        b("uuid", s.Uuid);
        b("userCreated", s.UserCreated);
        b("featureIndices", s.FeatureIndices);
        b("barcodeIndices", s.BarcodeIndices);
        b("filterParams", s.FilterParams, TreeForm{});
    }
};

struct NimbalAnalysisState {
    static constexpr std::string_view kJsonName = "analysis";
    std::int64_t CallerID = 0;
    std::string Name;
    std::string Uuid;
    std::string ParentUuid;
    bool Default = false;
    bool UserCreated = false;
    std::optional<NimbalTrackState> InitialTrackState;
    std::optional<peltakit::nimbal::DimensionalityReductionParams> DimRedParams;
    std::optional<NimbalAnalysisSubmatrixState> Submatrix;
    NimbalProjectionMap Projections;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("windowId", s.CallerID);
        b("name", s.Name);
        b("uuid", s.Uuid);
        b("parentUuid", s.ParentUuid);
        b("default", s.Default);
        b("userCreated", s.UserCreated);
        b("initialState", s.InitialTrackState);
        b("dimRedParams", s.DimRedParams, TreeForm{});
        b("submatrix", s.Submatrix);
        b("projections", s.Projections);
    }
};

struct NimbalLibraryTypes {
    static constexpr std::string_view kJsonName = "library types";
    bool ATAC = false;
    bool FeatureBarcoding = false;
    bool GeneExpression = false;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("ATAC", s.ATAC);
        b("FeatureBarcoding", s.FeatureBarcoding);
        b("GeneExpression", s.GeneExpression);
    }
};

/// Run metadata as display texts.
struct NimbalRunMetadata {
    static constexpr std::string_view kJsonName = "run metadata";
    std::string Audience;
    std::string Chemistry;
    std::map<std::string, std::uint64_t> FeatureBarcodingCounts;
    NimbalLibraryTypes LibraryTypes;
    std::string Organism;
    std::string PipelineVersion;
    std::string Platform;
    std::string Subcommand;
    std::string Transcriptome;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("audience", s.Audience);
        b("chemistry", s.Chemistry);
        b("featureBarcodingCounts", s.FeatureBarcodingCounts);
        b("libraryTypes", s.LibraryTypes);
        b("organism", s.Organism);
        b("pipelineVersion", s.PipelineVersion);
        b("platform", s.Platform);
        b("subcommand", s.Subcommand);
        b("transcriptome", s.Transcriptome);
    }
};

struct NimbalRunInfoState {
    static constexpr std::string_view kJsonName = "run info";
    std::string Filename;
    std::string Name;
    std::string Type;
    std::string Description;
    std::optional<NimbalRunMetadata> Metadata;
    bool ReadOnly = false;
    std::string ReadOnlyReason;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("filename", s.Filename);
        b("name", s.Name);
        b("type", s.Type);
        b("description", s.Description);
        b("metadata", s.Metadata);
        b("readOnly", s.ReadOnly);
        b("readOnlyReason", s.ReadOnlyReason);
    }
};

struct NimbalFeatureList {
    static constexpr std::string_view kJsonName = "feature list";
    std::string Title;
    /// Null when the dataset has no feature of the type.
    std::optional<std::vector<utils::NimbalFeature>> Features;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("title", s.Title);
        b("features", s.Features);
    }
};

struct NimbalGeneListInfo {
    static constexpr std::string_view kJsonName = "gene list info";
    std::int64_t SelectedList = 0;
    std::vector<peltakit::nimbal::GeneList> GeneLists;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("geneListSelected", s.SelectedList);
        b("geneLists", s.GeneLists);
    }
};

struct NimbalBoolFilterInfo {
    static constexpr std::string_view kJsonName = "filter info";
    std::int64_t SelectedFilter = 0;
    std::vector<peltakit::nimbal::filters::BoolFilter> BoolFilters;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("boolFilterSelected", s.SelectedFilter);
        b("boolFilters", s.BoolFilters);
    }
};

struct ImageDims {
    static constexpr std::string_view kJsonName = "dims";
    std::int64_t Width = 0;
    std::int64_t Height = 0;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("width", s.Width);
        b("height", s.Height);
    }
};

struct NimbalSpatialImageState {
    static constexpr std::string_view kJsonName = "image state";
    std::string ImageUuid;
    std::string ParentUuid;
    std::optional<ImageDims> Dims;
    std::int64_t Channel = 0;
    nlohmann::json Settings = nlohmann::json::object();
    std::string Type;
    std::int64_t MinDZI = 0;
    std::int64_t MaxDZI = 0;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("uuid", s.ImageUuid);
        b("parentUuid", s.ParentUuid);
        b("dims", s.Dims, WhenAbsent::Omit);
        b("channel", s.Channel);
        b("settings", s.Settings, SettingsObject{}, WhenAbsent::Omit);
        b("type", s.Type);
        b("minDzi", s.MinDZI);
        b("maxDzi", s.MaxDZI);
    }
};

/// Parallel lists, [] when empty.
struct NimbalSpatialEnrichmentState {
    static constexpr std::string_view kJsonName = "spatial enrichment";
    std::vector<std::string> FeatureNames;
    std::vector<std::string> FeatureIds;
    std::vector<double> I;
    std::vector<double> MNACountsPerFeature;
    std::vector<std::int64_t> BarcodesPerFeature;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("featureNames", s.FeatureNames);
        b("featureIds", s.FeatureIds);
        b("iValues", s.I);
        b("mnaCountsPerFeature", s.MNACountsPerFeature);
        b("spotsPerFeature", s.BarcodesPerFeature);
    }
};

struct NimbalTargetedInfo {
    static constexpr std::string_view kJsonName = "targeted info";
    std::string Name;
    bool IsTargeted = false;
    std::optional<std::int64_t> GeneCount;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("name", s.Name);
        b("isTargeted", s.IsTargeted);
        b("geneCount", s.GeneCount, WhenAbsent::Omit);
    }
};

struct ClonotypeFileInfo {
    static constexpr std::string_view kJsonName = "clonotype file";
    std::string Filename;
    std::string Name;
    bool Verified = false;
    std::string ActualFilename;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("fileName", s.Filename);
        b("name", s.Name);
        b("verified", s.Verified);
        b("actualFileName", s.ActualFilename, OmitWhenEmpty{}, WhenAbsent::Omit);
    }
};

/// Everything about the dataset's run.
struct NimbalRunState {
    static constexpr std::string_view kJsonName = "run";
    NimbalRunInfoState Info;
    std::vector<NimbalAnalysisState> Analyses;
    NimbalProjectionMap Projections;
    std::vector<std::string> Barcodes;
    /// When set, the barcodes are the texts of this block, read when the
    /// document is written; Barcodes is then empty.
    std::shared_ptr<const StoredBlock> StoredBarcodes;
    std::vector<NimbalFeatureList> FeatureLists;
    NimbalTrackGroupInfo TrackGroupInfo;
    NimbalGeneListInfo GeneListInfo;
    std::optional<peltakit::peltaio::Scaffold> Scaffold;
    /// Feature id and name per gene.
    std::optional<std::vector<std::pair<std::string, std::string>>> Genes;
    /// The fragments-location descriptor as its JSON form.
    std::optional<nlohmann::ordered_json> FragmentsInfo;
    std::string InitialRange;
    std::vector<std::string> FeatureTypes;
    std::vector<std::string> DiffExpHashes;
    std::optional<std::vector<NimbalSpatialImageState>> SpatialImages;
    std::optional<NimbalSpatialEnrichmentState> SpatialEnrichment;
    std::optional<NimbalTargetedInfo> TargetedInfo;
    std::optional<std::vector<ClonotypeFileInfo>> ClonotypeFiles;

    /// The number of barcodes, held or stored.
    std::size_t BarcodeCount() const noexcept;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("info", s.Info);
        b("analyses", s.Analyses);
        b("projections", s.Projections);
        b("barcodes", s.Barcodes, BarcodeTexts{s.StoredBarcodes.get()});
        b("featureLists", s.FeatureLists);
        b("trackGroupInfo", s.TrackGroupInfo);
        b("geneListInfo", s.GeneListInfo);
        b("scaffold", s.Scaffold);
        b("genes", s.Genes);
        b("fragmentsInfo", s.FragmentsInfo);
        b("initialGenomicRange", s.InitialRange);
        b("featureTypes", s.FeatureTypes);
        b("diffExpHashes", s.DiffExpHashes);
        b("spatialImages", s.SpatialImages);
        b("spatialEnrichment", s.SpatialEnrichment);
        b("targetedInfo", s.TargetedInfo);
        b("clonotypeFiles", s.ClonotypeFiles);
    }
};

/// The state document.
struct NimbalState {
    static constexpr std::string_view kJsonName = "state document";
    NimbalRunState Run;
    std::optional<NimbalBoolFilterInfo> BoolFilters;
    std::string Version;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("run", s.Run);
        b("boolFilterInfo", s.BoolFilters, WhenAbsent::Omit);
        b("version", s.Version);
    }
};

/// The body of a save; a missing key leaves its field absent.
struct NimbalMutableState {
    static constexpr std::string_view kJsonName = "state";
    std::optional<NimbalTrackGroupInfo> TrackGroupInfo;
    std::optional<NimbalGeneListInfo> GeneListInfo;
    std::optional<NimbalTrackGroupInfo> OverrideGroupInfo;
    std::optional<NimbalBoolFilterInfo> BoolFilterInfo;
    NimbalProjectionMap Projections;
    std::optional<std::vector<NimbalSpatialImageState>> SpatialImageSettings;
    std::optional<std::vector<NimbalAnalysisState>> Analyses;
    std::optional<std::vector<ClonotypeFileInfo>> ClonotypeFiles;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("trackGroupInfo", s.TrackGroupInfo);
        b("geneListInfo", s.GeneListInfo);
        b("overrideGroupInfo", s.OverrideGroupInfo);
        b("boolFilterInfo", s.BoolFilterInfo);
        b("projections", s.Projections);
        b("imageSettings", s.SpatialImageSettings);
        b("analyses", s.Analyses);
        b("clonotypeFiles", s.ClonotypeFiles);
    }
    static void OnJsonFailure(const peltakit::util::json::FieldFailure& f) { StateRecordFailure(f); }
};

/// Writes a state record, a list or map of them into `out`.
template <class T_>
void WriteJson(JsonStream& out, const T_& value) {
    peltakit::util::json::StreamValue(out, value);
}

/// The document as compact JSON text.
std::string EncodeNimbalState(const NimbalState& state);

} // namespace server::api::nimbal::fileio
