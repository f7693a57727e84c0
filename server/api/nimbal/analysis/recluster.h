#pragma once

// Re-clustering of a chosen submatrix by the analysis server of the user's
// window: the request sent, the answer turned into a new analysis with its
// projections and one clustering track group, the cancel route and the
// greeting route.

#include "server/api/common/handler.h"
#include "server/api/nimbal/fileio/state_records.h"
#include "server/api/utils/form_decoder.h"
#include "server/vantuproto/vantu_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server::api::nimbal::analysis {

/// The plot switches of a re-clustering; absent means false.
struct ReclusterPlotParams {
    bool GenerateSpatial = false;
    bool GenerateTSNE = false;
    bool GenerateUMAP = false;
    static const api::utils::FormFields<ReclusterPlotParams>& Fields();
};

/// "analysisState" (the requested analysis with its projections filled in)
/// and "trackGroups" (the one new clustering group).
struct ReclusterResponse {
    fileio::NimbalAnalysisState AnalysisState;
    std::vector<fileio::NimbalTrackGroup> TrackGroups;
};
std::string EncodeReclusterResponse(const ReclusterResponse& response);

/// The barcodes the re-analysis works on: the submatrix's "barcodeIndices",
/// or every barcode of the run when that list is absent or empty (so the
/// request, the neighbour count and the conversion all see the same
/// selection).
/// @throws errors::ServerError (bad input) when the analysis has no
/// submatrix, the indices do not ascend strictly ("unexpected state in null
/// indices traversal") or one is not a barcode of the run.
std::vector<std::int64_t> SelectedBarcodes(const fileio::NimbalRunState& run,
                                           const fileio::NimbalAnalysisState& analysis);

/// The features the analysis server must leave out: every base-matrix
/// feature (0 .. featureCount - 1) not in the submatrix's "featureIndices",
/// ascending; empty when the submatrix lists no features (all are used).
/// @throws errors::ServerError (bad input) for an index outside the features.
std::vector<std::uint32_t> ExcludedFeatures(const fileio::NimbalAnalysisState& analysis, std::int64_t featureCount);

/// 120 log10(n) - 230 rounded half away from zero, at least 1; n is the
/// number of selected barcodes.
std::int32_t GetLouvainNearestNeighborCount(const fileio::NimbalRunState& run,
                                            const fileio::NimbalAnalysisState& analysis);

/// The analysis request for the selection; `featureCount` is the number of
/// base-matrix features.
/// @throws errors::ServerError (bad input) as SelectedBarcodes and
/// ExcludedFeatures, or when "dimRedParams" or its "pca_params" is missing.
vantu::AnalysisRequest GetVantuParametersForAnalysis(const fileio::NimbalRunState& run,
                                                     const fileio::NimbalAnalysisState& analysis,
                                                     const ReclusterPlotParams& plots, std::int64_t featureCount);

/// The completed analysis (projections keyed "tsne", "umap", "Spatial" with
/// one shared new uuid) and its one clustering group.
/// @throws std::runtime_error when the results hold too few values, an
/// unknown embedding type, or a spatial plot without a run projection
/// "Spatial".
std::pair<fileio::NimbalAnalysisState, std::vector<fileio::NimbalTrackGroup>>
GetStateFromVantuAnalysis(const fileio::NimbalRunState& run, const fileio::NimbalAnalysisState& analysis,
                          const vantu::AnalysisResults& results);

/// Checks the switches, sends the request and converts the answer; none
/// when the analysis was cancelled.
/// @throws errors::ServerError: bad input for missing switches or
/// parameters, ServerErrorReclusterVantu for a failed analysis or conversion.
std::optional<ReclusterResponse> GetReclusterResults(vantuproto::VantuClientAPI& client,
                                                     const fileio::NimbalRunState& run,
                                                     const fileio::NimbalAnalysisState& analysis,
                                                     const ReclusterPlotParams& plots, std::int64_t featureCount);

/// GET /analysis/hello: {"response": the greeting of window -1's server}.
common::Handler SayHello(const common::RendererPtr& renderer);
/// POST /analysis/recluster: the ReclusterResponse, or null when cancelled.
common::Handler ReclusterAnalysis(const common::RendererPtr& renderer);
/// DELETE /analysis/recluster?windowId=N: cancels that window's analysis.
common::Handler ReclusterCancel(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::analysis
