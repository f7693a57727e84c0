#pragma once

/// The run and analysis parts of the state document: run type, display name,
/// description and metadata texts, the analyses with their initial tracks,
/// parameters and submatrices, and the genome scaffold.

#include "peltakit/nimbal/metadata/run_metadata.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/errors/api_error.h"
#include "server/api/nimbal/fileio/state_records.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace server::api::nimbal::fileio {

/// The names the pipeline gives its output; such a file shows the run's own
/// name.
inline constexpr std::array<std::string_view, 2> DEFAULT_PIPELINE_NAMES = {"output_for_nimbal.nimbal", "nimbal.nimbal"};

/// The name of the built-in analysis of a dataset without analyses.
inline constexpr std::string_view kDefaultAnalysisName = "Default Pipeline Analysis";
/// The nil UUID, the built-in analysis's UUID.
inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

/// A dataset whose section 0 holds no run record.
class NoRunRecordError : public api::errors::ApiError {
public:
    NoRunRecordError() : api::errors::ApiError("dataset has no run record") {}
};

/// "Unknown analysis uuid: %s".
class UnknownAnalysisError : public api::errors::ApiError {
public:
    explicit UnknownAnalysisError(const std::string& uuid) : api::errors::ApiError("Unknown analysis uuid: " + uuid) {}
};

/// The run's Type, or "GEX" when it is empty.
/// @throws NoRunRecordError; the section read's failures.
std::string GetRunType(peltakit::nimbal::NimbalReader& reader);

/// Filename, name, type, description and metadata (ReadOnly flags are left
/// for the document assembly).
NimbalRunInfoState GetRunInfoState(const std::string& path, peltakit::nimbal::NimbalReader& reader);

/// The display name of the dataset file `path` whose run is named `run_name`.
std::string RunDisplayName(const std::string& path, const std::string& run_name);

/// The run metadata as texts, or none when no metadata can be found.
std::optional<NimbalRunMetadata> getRunMetadata(peltakit::nimbal::NimbalReader& reader, const std::string& run_type);
/// Run metadata derived from the file's metrics and matrices.
peltakit::nimbal::metadata::RunMetadata getComputedMetadata(peltakit::nimbal::NimbalReader& reader,
                                                            const std::string& run_type);
/// The texts of enumerated metadata (out-of-table values give "unknown").
NimbalRunMetadata RunMetadataTexts(const peltakit::nimbal::metadata::PeltaMetadata& source,
                                   const std::string& pipeline_version, bool gene_expression);

/// Pipeline analyses (or the built-in default), then the saved ones.
std::vector<NimbalAnalysisState> GetAnalysisState(peltakit::nimbal::NimbalReader& reader);
std::optional<NimbalAnalysisState> GetAnalysisStateForUuid(peltakit::nimbal::NimbalReader& reader,
                                                           const std::string& uuid);
std::optional<NimbalAnalysisState> GetDefaultAnalysisState(peltakit::nimbal::NimbalReader& reader);
/// The barcode subset of an analysis (empty UUID: the default analysis);
/// none means every barcode.
/// @throws UnknownAnalysisError when no analysis has that UUID.
std::optional<std::vector<std::int64_t>> GetBarcodeIndicesForAnalysisUuid(peltakit::nimbal::NimbalReader& reader,
                                                                          const std::string& uuid);
std::optional<NimbalTrackState> GetAnalysisInitialTrackState(peltakit::nimbal::NimbalReader& reader,
                                                             const peltakit::nimbal::NimbalAnalysis& analysis);
std::optional<NimbalAnalysisSubmatrixState> GetAnalysisSubmatrixState(peltakit::nimbal::NimbalReader& reader,
                                                                      const std::string& uuid);
NimbalAnalysisSubmatrixState getStateFromSubmatrix(peltakit::nimbal::NimbalReader& reader,
                                                   const peltakit::nimbal::NimbalFeatureBarcodeSubmatrix& submatrix);
/// The run's scaffold for "ATAC" and "ATAC-GEX" runs, else none.
std::optional<peltakit::peltaio::Scaffold> GetScaffoldState(peltakit::nimbal::NimbalReader& reader);

} // namespace server::api::nimbal::fileio
