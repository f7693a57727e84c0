#pragma once

/// The records of the state document sent on load and of the mutable state
/// posted on save, with their JSON forms. The document is written with the
/// streaming JsonStream (WriteJson), so projections, assignments and barcodes
/// go straight into the answer text. Keys always written are null when the
/// value is absent; keys marked "omitted" are left out instead.

#include "peltakit/nimbal/filters/bool_filter.h"
#include "peltakit/nimbal/record_contents.h"
#include "peltakit/nimbal/track.h"
#include "peltakit/peltaio/scaffold.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/nimbal/utils/load_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server::api::nimbal::fileio {

using peltakit::util::json::JsonStream;

/// A track with its display state: the Track's keys ("name", "names",
/// "assignments", "clusters", "colors", "uuid", "overrideUUID") and these
/// side by side in one object.
struct NimbalTrackState {
    peltakit::nimbal::Track Track;
    bool UserCreated = false;              ///< "userCreated"
    std::vector<bool> Visibility;          ///< "visibility"
    std::int64_t SelectedMember = -1;      ///< "selectedMember"
    bool Dirty = false;                    ///< "dirty"
    double ClusterScore = 0;               ///< "clusterScore"
    std::string ClusterType;               ///< "clusterType"
};

/// "name", "selectedTrack", "tracks", "parentUuid".
struct NimbalTrackGroup {
    std::string Name;
    std::int64_t SelectedTrack = 0;
    std::vector<NimbalTrackState> Tracks;
    std::string ParentUuid;
};

/// "selectedGroup", "trackGroups".
struct NimbalTrackGroupInfo {
    std::int64_t SelectedGroup = 0;
    std::vector<NimbalTrackGroup> TrackGroups;
};

/// A projection: "coords", "nulls", "userCreated", "spotDiameters", "type",
/// "uuid", "name", "parentUuid", "fiducials", "micronsPerPixel".
struct NimbalProjectionState {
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

    NimbalProjectionState() = default;
    NimbalProjectionState(NimbalProjectionState&&) = default;
    NimbalProjectionState& operator=(NimbalProjectionState&&) = default;
    NimbalProjectionState(const NimbalProjectionState& other);
    NimbalProjectionState& operator=(const NimbalProjectionState& other);
};

/// Name → projection; written as a JSON object in key order.
using NimbalProjectionMap = std::map<std::string, NimbalProjectionState>;

/// "name", "uuid", "userCreated", "featureIndices", "barcodeIndices",
/// "filterParams".
struct NimbalAnalysisSubmatrixState {
    std::string Name;
    std::string Uuid;
    bool UserCreated = false;
    std::optional<std::vector<std::int64_t>> FeatureIndices;
    std::optional<std::vector<std::int64_t>> BarcodeIndices;
    std::optional<peltakit::nimbal::SubmatrixFilterParams> FilterParams;
};

/// "windowId", "name", "uuid", "parentUuid", "default", "userCreated",
/// "initialState", "dimRedParams", "submatrix", "projections".
struct NimbalAnalysisState {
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
};

/// "ATAC", "FeatureBarcoding", "GeneExpression".
struct NimbalLibraryTypes {
    bool ATAC = false;
    bool FeatureBarcoding = false;
    bool GeneExpression = false;
};

/// Run metadata as display texts.
struct NimbalRunMetadata {
    std::string Audience;
    std::string Chemistry;
    std::map<std::string, std::uint64_t> FeatureBarcodingCounts;
    NimbalLibraryTypes LibraryTypes;
    std::string Organism;
    std::string PipelineVersion;
    std::string Platform;
    std::string Subcommand;
    std::string Transcriptome;
};

/// "filename", "name", "type", "description", "metadata", "readOnly",
/// "readOnlyReason".
struct NimbalRunInfoState {
    std::string Filename;
    std::string Name;
    std::string Type;
    std::string Description;
    std::optional<NimbalRunMetadata> Metadata;
    bool ReadOnly = false;
    std::string ReadOnlyReason;
};

/// "title", "features" (null when the dataset has no feature of the type).
struct NimbalFeatureList {
    std::string Title;
    std::optional<std::vector<utils::NimbalFeature>> Features;
};

/// "geneListSelected", "geneLists".
struct NimbalGeneListInfo {
    std::int64_t SelectedList = 0;
    std::vector<peltakit::nimbal::GeneList> GeneLists;
};

/// "boolFilterSelected", "boolFilters".
struct NimbalBoolFilterInfo {
    std::int64_t SelectedFilter = 0;
    std::vector<peltakit::nimbal::filters::BoolFilter> BoolFilters;
};

/// "width", "height".
struct ImageDims {
    std::int64_t Width = 0;
    std::int64_t Height = 0;
};

/// "uuid", "parentUuid", "dims" (omitted when absent), "channel", "settings"
/// (omitted when absent or empty), "type", "minDzi", "maxDzi".
struct NimbalSpatialImageState {
    std::string ImageUuid;
    std::string ParentUuid;
    std::optional<ImageDims> Dims;
    std::int64_t Channel = 0;
    nlohmann::json Settings = nlohmann::json::object();
    std::string Type;
    std::int64_t MinDZI = 0;
    std::int64_t MaxDZI = 0;
};

/// "featureNames", "featureIds", "iValues", "mnaCountsPerFeature",
/// "spotsPerFeature": parallel lists, [] when empty.
struct NimbalSpatialEnrichmentState {
    std::vector<std::string> FeatureNames;
    std::vector<std::string> FeatureIds;
    std::vector<double> I;
    std::vector<double> MNACountsPerFeature;
    std::vector<std::int64_t> BarcodesPerFeature;
};

/// "name", "isTargeted", "geneCount" (omitted when absent).
struct NimbalTargetedInfo {
    std::string Name;
    bool IsTargeted = false;
    std::optional<std::int64_t> GeneCount;
};

/// "fileName", "name", "verified", "actualFileName" (omitted when empty).
struct ClonotypeFileInfo {
    std::string Filename;
    std::string Name;
    bool Verified = false;
    std::string ActualFilename;
};

/// Everything about the dataset's run.
struct NimbalRunState {
    NimbalRunInfoState Info;                                     ///< "info"
    std::vector<NimbalAnalysisState> Analyses;                   ///< "analyses"
    NimbalProjectionMap Projections;                             ///< "projections"
    std::vector<std::string> Barcodes;                           ///< "barcodes"
    std::vector<NimbalFeatureList> FeatureLists;                 ///< "featureLists"
    NimbalTrackGroupInfo TrackGroupInfo;                         ///< "trackGroupInfo"
    NimbalGeneListInfo GeneListInfo;                             ///< "geneListInfo"
    std::optional<peltakit::peltaio::Scaffold> Scaffold;         ///< "scaffold"
    std::optional<std::vector<std::pair<std::string, std::string>>> Genes; ///< "genes"
    /// "fragmentsInfo": the fragments-location descriptor as its JSON form.
    std::optional<nlohmann::ordered_json> FragmentsInfo;
    std::string InitialRange;                                    ///< "initialGenomicRange"
    std::vector<std::string> FeatureTypes;                       ///< "featureTypes"
    std::vector<std::string> DiffExpHashes;                      ///< "diffExpHashes"
    std::optional<std::vector<NimbalSpatialImageState>> SpatialImages;      ///< "spatialImages"
    std::optional<NimbalSpatialEnrichmentState> SpatialEnrichment;          ///< "spatialEnrichment"
    std::optional<NimbalTargetedInfo> TargetedInfo;                         ///< "targetedInfo"
    std::optional<std::vector<ClonotypeFileInfo>> ClonotypeFiles;           ///< "clonotypeFiles"
};

/// The state document: "run", "boolFilterInfo" (omitted when absent),
/// "version".
struct NimbalState {
    NimbalRunState Run;
    std::optional<NimbalBoolFilterInfo> BoolFilters;
    std::string Version;
};

/// The body of a save. Keys are matched without regard to case; unknown
/// keys are ignored; a missing key leaves its field absent.
struct NimbalMutableState {
    std::optional<NimbalTrackGroupInfo> TrackGroupInfo;                       ///< "trackGroupInfo"
    std::optional<NimbalGeneListInfo> GeneListInfo;                           ///< "geneListInfo"
    std::optional<NimbalTrackGroupInfo> OverrideGroupInfo;                    ///< "overrideGroupInfo"
    std::optional<NimbalBoolFilterInfo> BoolFilterInfo;                       ///< "boolFilterInfo"
    NimbalProjectionMap Projections;                                          ///< "projections"
    std::optional<std::vector<NimbalSpatialImageState>> SpatialImageSettings; ///< "imageSettings"
    std::optional<std::vector<NimbalAnalysisState>> Analyses;                 ///< "analyses"
    std::optional<std::vector<ClonotypeFileInfo>> ClonotypeFiles;            ///< "clonotypeFiles"
};

// ---- Writing (streaming) ----
void WriteJson(JsonStream& out, const peltakit::nimbal::Track& track);
void WriteJson(JsonStream& out, const NimbalTrackState& state);
void WriteJson(JsonStream& out, const NimbalTrackGroup& group);
void WriteJson(JsonStream& out, const NimbalTrackGroupInfo& info);
void WriteJson(JsonStream& out, const NimbalProjectionState& state);
void WriteJson(JsonStream& out, const NimbalProjectionMap& map);
void WriteJson(JsonStream& out, const NimbalAnalysisSubmatrixState& state);
void WriteJson(JsonStream& out, const NimbalAnalysisState& state);
void WriteJson(JsonStream& out, const NimbalRunMetadata& metadata);
void WriteJson(JsonStream& out, const NimbalRunInfoState& info);
void WriteJson(JsonStream& out, const NimbalFeatureList& list);
void WriteJson(JsonStream& out, const NimbalGeneListInfo& info);
void WriteJson(JsonStream& out, const NimbalBoolFilterInfo& info);
void WriteJson(JsonStream& out, const NimbalSpatialImageState& state);
void WriteJson(JsonStream& out, const NimbalSpatialEnrichmentState& state);
void WriteJson(JsonStream& out, const NimbalTargetedInfo& info);
void WriteJson(JsonStream& out, const ClonotypeFileInfo& info);
void WriteJson(JsonStream& out, const NimbalRunState& run);
void WriteJson(JsonStream& out, const NimbalState& state);

/// The document as compact JSON text.
std::string EncodeNimbalState(const NimbalState& state);

// ---- Reading (request bodies; keys without regard to case) ----
// Each throws api::utils::JSONDecodeError for a value of the wrong type.
void from_json(const nlohmann::json& j, NimbalTrackState& state);
void from_json(const nlohmann::json& j, NimbalTrackGroup& group);
void from_json(const nlohmann::json& j, NimbalTrackGroupInfo& info);
void from_json(const nlohmann::json& j, NimbalProjectionState& state);
void from_json(const nlohmann::json& j, NimbalAnalysisSubmatrixState& state);
void from_json(const nlohmann::json& j, NimbalAnalysisState& state);
void from_json(const nlohmann::json& j, NimbalGeneListInfo& info);
void from_json(const nlohmann::json& j, NimbalBoolFilterInfo& info);
void from_json(const nlohmann::json& j, ImageDims& dims);
void from_json(const nlohmann::json& j, NimbalSpatialImageState& state);
void from_json(const nlohmann::json& j, ClonotypeFileInfo& info);
void from_json(const nlohmann::json& j, NimbalMutableState& state);

} // namespace server::api::nimbal::fileio
