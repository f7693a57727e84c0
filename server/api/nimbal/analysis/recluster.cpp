/*
 * Re-runs a posted analysis on a chosen part of a dataset through the analysis server of the
 * user's window, and turns the numbers that come back into displayable state. A recluster request
 * goes from its route handler to GetReclusterResults, which checks the plot switches, builds the
 * message, waits for the answer and converts it. SelectedBarcodes serves both the building and the
 * converting, because result values arrive by position in that selection and must be put back at
 * the run's own barcode indices. Unusable input is rejected before anything is sent. A cancelled
 * analysis travels as an empty optional, not as an error.
 */
#include "server/api/nimbal/analysis/recluster.h"

#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/uuid.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/fileio/nimbal_state.h"
#include "server/api/nimbal/fileio/track_groups.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"
#include "server/vantuproto/vantu_registry.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace server::api::nimbal::analysis {

namespace nb = peltakit::nimbal;
using errors::ServerError;
using fileio::NimbalAnalysisState;
using fileio::NimbalRunState;

namespace {

// Handed to ReplaceColorsHCL, luminance first, when a new clustering gets its colours.
constexpr double kClusterLuminance = 0.7;
constexpr double kClusterChroma = 0.6;

// Being noreturn, it lets the checks below end in a plain call: code after a failed check is not
// reached, so it may dereference what was just tested.
[[noreturn]] void BadInput(const std::string& message) { throw ServerError(errors::ServerErrorBadInput, message); }

// Keeps two cases apart: a null pointer means no submatrix, a pointer to an empty optional means a
// submatrix without a barcode list. The pointer refers into `analysis` and must not outlive it.
const std::optional<std::vector<std::int64_t>>* SubmatrixBarcodes(const NimbalAnalysisState& analysis) {
    return analysis.Submatrix ? &analysis.Submatrix->BarcodeIndices : nullptr;
}

} // namespace

// Ties each plot switch to its form key, so a new switch needs an entry here as well as a member.
// The table is built on the first call and shared afterwards, which is why a reference can be
// returned.
const api::utils::FormFields<ReclusterPlotParams>& ReclusterPlotParams::Fields() {
    static const api::utils::FormFields<ReclusterPlotParams> fields{
        api::utils::Field("GenerateSpatial", &ReclusterPlotParams::GenerateSpatial),
        api::utils::Field("GenerateTSNE", &ReclusterPlotParams::GenerateTSNE),
        api::utils::Field("GenerateUMAP", &ReclusterPlotParams::GenerateUMAP),
    };
    return fields;
}

// Writes straight to a JSON stream, so the order of calls is the order of the output: each key has
// to be followed at once by its value. An empty group list still gives an empty array.
std::string EncodeReclusterResponse(const ReclusterResponse& response) {
    peltakit::util::json::JsonStream out;
    out.BeginObject();
    out.Key("analysisState");
    fileio::WriteJson(out, response.AnalysisState);
    out.Key("trackGroups");
    out.BeginArray();
    for (const fileio::NimbalTrackGroup& group : response.TrackGroups) {
        fileio::WriteJson(out, group);
    }
    out.EndArray();
    out.EndObject();
    return out.Take();
}

std::vector<std::int64_t> SelectedBarcodes(const NimbalRunState& run, const NimbalAnalysisState& analysis) {
    if (!analysis.Submatrix) {
        BadInput("the analysis has no submatrix");
    }
    // Signed, so that it compares directly with the signed indices from the request.
    const auto total = static_cast<std::int64_t>(run.BarcodeCount());
    const auto& listed = analysis.Submatrix->BarcodeIndices;
    std::vector<std::int64_t> selected;
    // An absent list and an empty one both select the whole run: with three barcodes the result is
    // 0, 1, 2.
    if (!listed || listed->empty()) {
        selected.resize(static_cast<std::size_t>(total));
        for (std::int64_t i = 0; i < total; ++i) {
            selected[static_cast<std::size_t>(i)] = i;
        }
        return selected;
    }
    // Starting at -1 lets index 0 pass and makes the one comparison below reject negative,
    // repeated and descending indices alike. For {1, 1} the second 1 is not above the previous 1
    // and fails.
    std::int64_t previous = -1;
    for (const std::int64_t index : *listed) {
        if (index <= previous) {
            BadInput("unexpected state in null indices traversal");
        }
        // The upper bound needs its own check, as ascending order does not give it: {0, 8}
        // ascends, but 8 is outside a run of eight barcodes.
        if (index >= total) {
            BadInput(fmt::format("barcode index {} is not below the run's {} barcodes", index, total));
        }
        previous = index;
    }
    return *listed;
}

// Turns the chosen features into their complement by marking them in a table and collecting the
// unmarked positions. With six features and {1, 3} chosen the result is {0, 2, 4, 5}. Unlike
// barcodes, chosen features may come in any order and may repeat, since marking twice changes
// nothing.
std::vector<std::uint32_t> ExcludedFeatures(const NimbalAnalysisState& analysis, std::int64_t featureCount) {
    std::vector<std::uint32_t> excluded;
    if (!analysis.Submatrix || !analysis.Submatrix->FeatureIndices || analysis.Submatrix->FeatureIndices->empty()) {
        return excluded;
    }
    // A negative count is treated as zero, because converting it to size_t would ask for a huge
    // table.
    std::vector<bool> chosen(static_cast<std::size_t>(std::max<std::int64_t>(featureCount, 0)), false);
    for (const std::int64_t index : *analysis.Submatrix->FeatureIndices) {
        // Must come before the write below, which does not check its index.
        if (index < 0 || index >= featureCount) {
            BadInput(fmt::format("feature index {} is not below the dataset's {} features", index, featureCount));
        }
        chosen[static_cast<std::size_t>(index)] = true;
    }
    // Walking the table from the front is what makes the result ascending, whatever the order of
    // the request.
    for (std::size_t f = 0; f < chosen.size(); ++f) {
        if (!chosen[f]) {
            excluded.push_back(static_cast<std::uint32_t>(f));
        }
    }
    return excluded;
}

std::int32_t GetLouvainNearestNeighborCount(const NimbalRunState& run, const NimbalAnalysisState& analysis) {
    // The whole run counts unless a non-empty barcode list narrows it, the same rule as in
    // SelectedBarcodes. The list is not validated here, only measured.
    std::size_t n = run.BarcodeCount();
    if (const auto* listed = SubmatrixBarcodes(analysis); listed != nullptr && *listed && !(*listed)->empty()) {
        n = (*listed)->size();
    }
    // For 500 barcodes this is 120 * 2.699 - 230 = 93.88, which rounds to 94. Small selections go
    // below zero, and zero barcodes give minus infinity; the lower bound of 1 on the next line
    // catches both.
    const double v = 120.0 * std::log10(static_cast<double>(n)) - 230.0;
    const double rounded = std::max(1.0, std::round(v)); // std::round: halves away from zero
    // The upper bound is applied while the value is still a double, since converting an
    // out-of-range double to an integer is undefined.
    return static_cast<std::int32_t>(std::min(rounded, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Gathers the whole message in one place and validates on the way: ExcludedFeatures and
// SelectedBarcodes throw bad input for unusable indices. Features are looked at first, so when
// both lists are wrong the feature error is the one reported.
vantu::AnalysisRequest GetVantuParametersForAnalysis(const NimbalRunState& run, const NimbalAnalysisState& analysis,
                                                     const ReclusterPlotParams& plots, std::int64_t featureCount) {
    // The PCA parameters are dereferenced below without another test, so this check has to stay
    // ahead of them. The t-SNE and UMAP parameters are optional and are tested where they are
    // used.
    if (!analysis.DimRedParams || !analysis.DimRedParams->PcaParams) {
        BadInput("the analysis has no PCA parameters");
    }
    const nb::DimensionalityReductionParams& params = *analysis.DimRedParams;
    vantu::AnalysisRequest request;
    request.set_reqtype(vantu::AnalysisRequestType_REQUEST);

    vantu::MatrixPointer* pointer = request.mutable_matrixpointer();
    pointer->set_nimbalfilename(run.Info.Filename);
    // The two selections have opposite meanings: genes listed here are left out, while cells
    // listed below are kept. Swapping either one would invert the analysis without any error.
    for (const std::uint32_t f : ExcludedFeatures(analysis, featureCount)) {
        pointer->add_geneselection(f);
    }
    // The cells are listed even when the whole run is selected. Their ascending order matters,
    // because GetStateFromVantuAnalysis matches the answer to them by position.
    for (const std::int64_t b : SelectedBarcodes(run, analysis)) {
        pointer->add_cellselection(static_cast<std::uint32_t>(b));
    }

    vantu::AnalysisParams* out = request.mutable_params();
    out->mutable_pcaparams()->set_numpcs(static_cast<std::uint32_t>(params.PcaParams->NumPcs));
    out->mutable_pcaparams()->set_normalizationmode(vantu::PcaNormalizationMode_Oxbrin);
    // Sent whenever the analysis carries the parameters, whether or not a t-SNE plot is wanted;
    // the plot switches at the end make that choice. The same goes for UMAP.
    if (params.TsneParams) {
        vantu::TsneParameters* tsne = out->mutable_tsneparams();
        tsne->set_perplexity(params.TsneParams->Perplexity);
        tsne->set_inputpcs(static_cast<std::uint32_t>(params.TsneParams->NumPcs));
        // Two dimensions are what the conversion reads back, as it fills exactly two coordinate
        // axes. UMAP's embedding dimension has to agree with it too.
        tsne->set_ndims(2);
        tsne->set_theta(0.5);
    }
    if (params.UmapParams) {
        vantu::UmapParameters* umap = out->mutable_umapparams();
        umap->set_mindist(params.UmapParams->MinDist);
        umap->set_spread(1.0);
        umap->set_nneighbors(static_cast<std::int32_t>(params.UmapParams->NumNeighbors));
        umap->set_embeddingdim(2);
    }
    vantu::ClusteringParameters* clustering = out->mutable_clusteringparams();
    clustering->mutable_louvain()->set_neighbors(GetLouvainNearestNeighborCount(run, analysis));
    // Has to name the method whose parameters were filled in just above.
    clustering->set_clusteringtype(vantu::ClusteringType_Louvain);

    vantu::AnalysisPlots* wanted = request.mutable_analysisplots();
    wanted->set_generatetsne(plots.GenerateTSNE);
    wanted->set_generateumap(plots.GenerateUMAP);
    wanted->set_generatespatial(plots.GenerateSpatial);
    return request;
}

// Spreads results that cover just the m selected barcodes over arrays as long as the run, so that
// indices fit the full dataset. Position l in the answer belongs to barcode selected[l], so
// `analysis` must hold the same selection the request was made from.
std::pair<NimbalAnalysisState, std::vector<fileio::NimbalTrackGroup>>
GetStateFromVantuAnalysis(const NimbalRunState& run, const NimbalAnalysisState& analysis,
                          const vantu::AnalysisResults& results) {
    const std::size_t total = run.BarcodeCount();
    const std::vector<std::int64_t> selected = SelectedBarcodes(run, analysis);
    const std::size_t m = selected.size();
    // One id for all projections of this answer, made before the loop so that t-SNE, UMAP, spatial
    // and fiducials can share it.
    const std::string projection_uuid = nb::NewUUIDv4();

    std::vector<std::uint32_t> nulls;
    // Cannot wrap below zero: strictly ascending indices under `total` number at most `total`.
    nulls.reserve(total - m);
    // Walks the run and the selection side by side, which works because the selection ascends. For
    // {0, 2, 5, 7} out of eight barcodes the nulls become {1, 3, 4, 6}.
    for (std::size_t i = 0, k = 0; i < total; ++i) {
        if (k < m && static_cast<std::int64_t>(i) == selected[k]) {
            ++k;
        } else {
            nulls.push_back(static_cast<std::uint32_t>(i));
        }
    }

    // Starts from a copy of the requested analysis, so its other fields and any projections not
    // replaced below are kept.
    NimbalAnalysisState out = analysis;
    for (const vantu::AnalysisProjection& projection : results.projections()) {
        fileio::NimbalProjectionState state;
        switch (projection.embeddingtype()) {
        case vantu::AnalysisEmbeddingType_TSNE:
        case vantu::AnalysisEmbeddingType_UMAP: {
            const bool tsne = projection.embeddingtype() == vantu::AnalysisEmbeddingType_TSNE;
            state.Name = tsne ? "tsne" : "umap";
            state.Type = tsne ? 1 : 2;
            // Checked before any value is read, since the loop below goes up to position 2 * m -
            // 1.
            if (static_cast<std::size_t>(projection.data_size()) < 2 * m) {
                throw std::runtime_error(fmt::format("the {} projection holds {} values for {} barcodes", state.Name,
                                                     projection.data_size(), m));
            }
            // Unselected barcodes keep 0.0 on both axes. That is also a possible real coordinate,
            // so NullIndices is what tells the two apart.
            state.Coordinates.assign(2, std::vector<double>(total, 0.0));
            for (std::size_t d = 0; d < 2; ++d) {
                // The values come axis by axis: m for the first, then m for the second. With four
                // barcodes selected as {0, 2, 5, 7}, d = 1 and l = 2 read value 6 and store it at
                // barcode 5.
                for (std::size_t l = 0; l < m; ++l) {
                    state.Coordinates[d][static_cast<std::size_t>(selected[l])] =
                        projection.data(static_cast<int>(d * m + l));
                }
            }
            break;
        }
        case vantu::AnalysisEmbeddingType_Spatial: {
            // A spatial layout is not computed: the coordinates are copied from the run's own
            // projection and the data in the answer is not read.
            const auto found = run.Projections.find("Spatial");
            if (found == run.Projections.end()) {
                throw std::runtime_error("the dataset has no projection named Spatial for a spatial plot");
            }
            const fileio::NimbalProjectionState& spatial = found->second;
            state.Name = "Spatial";
            state.Type = 3;
            state.Coordinates = spatial.Coordinates;
            state.SpotDiameters = spatial.SpotDiameters;
            state.MicronsPerPixel = spatial.MicronsPerPixel;
            if (spatial.Fiducials) {
                // A separate copy, because its parent id is changed to the new projection id and
                // the run's fiducials must keep theirs.
                state.Fiducials = std::make_unique<fileio::NimbalProjectionState>(*spatial.Fiducials);
                state.Fiducials->ParentUuid = projection_uuid;
            }
            break;
        }
        default:
            throw std::runtime_error(
                fmt::format("unexpected embeddingType {}", static_cast<int>(projection.embeddingtype())));
        }
        // Applies to the spatial layout as well, where unselected barcodes still have real
        // coordinates.
        state.NullIndices = nulls;
        state.UserCreated = false;
        state.Uuid = projection_uuid;
        state.ParentUuid = analysis.Uuid;
        // Replaces a projection of the same name that came with the request, so a repeated
        // re-clustering does not fail on the existing key.
        out.Projections.insert_or_assign(state.Name, std::move(state));
    }

    if (static_cast<std::size_t>(results.clusteringresult_size()) < m) {
        throw std::runtime_error(
            fmt::format("the clustering holds {} values for {} barcodes", results.clusteringresult_size(), m));
    }
    nb::Track track;
    track.Name = analysis.Name;
    // -1 marks a barcode without a cluster. Selected barcodes are overwritten below.
    track.GroupAssignments.assign(total, -1);
    std::int64_t groups = 0;
    for (std::size_t l = 0; l < m; ++l) {
        const auto value = static_cast<std::int16_t>(results.clusteringresult(static_cast<int>(l)));
        track.GroupAssignments[static_cast<std::size_t>(selected[l])] = value;
        // Follows the highest cluster number, not the count of distinct ones: values 0, 1 and 4
        // give five groups, two of them without members. Each assignment thus has a name at its
        // own index.
        groups = std::max<std::int64_t>(groups, value + 1);
    }
    // Names count from 1 while assignments count from 0, so value 0 is shown as "Cluster 1".
    for (std::int64_t g = 1; g <= groups; ++g) {
        track.GroupNames.push_back(fmt::format("Cluster {}", g));
    }
    // Called once the group names are in place and before the track is moved into its state.
    fileio::ReplaceColorsHCL(track, kClusterLuminance, kClusterChroma);
    track.UUID = nb::NewUUIDv4();

    fileio::NimbalTrackState track_state;
    track_state.Track = std::move(track);
    track_state.UserCreated = false;
    // Uses the counter rather than the track's name list, because `track` has been moved from by
    // now.
    track_state.Visibility.assign(static_cast<std::size_t>(groups), true);
    track_state.SelectedMember = -1;
    track_state.Dirty = false;
    track_state.ClusterScore = 0;
    track_state.ClusterType = "graphclust";

    fileio::NimbalTrackGroup group;
    group.Name = analysis.Name;
    group.SelectedTrack = -1;
    group.Tracks.push_back(std::move(track_state));
    group.ParentUuid = analysis.Uuid;
    std::vector<fileio::NimbalTrackGroup> groups_out;
    groups_out.push_back(std::move(group));
    return {std::move(out), std::move(groups_out)};
}

// Runs its checks from cheap to costly, so a bad request is refused before the server is asked.
// Building the request stays outside RaiseAs, which keeps its failures as bad input; the call to
// the server and the conversion are reported as re-clustering failures.
std::optional<ReclusterResponse> GetReclusterResults(vantuproto::VantuClientAPI& client, const NimbalRunState& run,
                                                     const NimbalAnalysisState& analysis,
                                                     const ReclusterPlotParams& plots, std::int64_t featureCount) {
    if (!plots.GenerateSpatial && !plots.GenerateTSNE && !plots.GenerateUMAP) {
        BadInput("must pick at least one plot to generate (Spatial, TSNE, or Umap)");
    }
    const bool has_tsne = analysis.DimRedParams && analysis.DimRedParams->TsneParams;
    const bool has_umap = analysis.DimRedParams && analysis.DimRedParams->UmapParams;
    if (plots.GenerateTSNE && !has_tsne) {
        BadInput("must supply TSNE parameters to generate TSNE plot");
    }
    if (plots.GenerateUMAP && !has_umap) {
        BadInput("must supply UMAP parameters to generate UMAP plot");
    }
    // The conversion makes the same check, but by then a complete analysis would have been run for
    // nothing.
    if (plots.GenerateSpatial && run.Projections.count("Spatial") == 0) {
        BadInput("the dataset has no projection named Spatial for a spatial plot");
    }
    const vantu::AnalysisRequest request = GetVantuParametersForAnalysis(run, analysis, plots, featureCount);
    const std::optional<vantu::AnalysisResults> results =
        errors::RaiseAs(errors::ServerErrorReclusterVantu, [&] { return client.Analyze(request); });
    // A cancelled analysis ends here, and the conversion is skipped.
    if (!results) {
        return std::nullopt;
    }
    auto [state, groups] = errors::RaiseAs(errors::ServerErrorReclusterVantu,
                                           [&] { return GetStateFromVantuAnalysis(run, analysis, *results); });
    return ReclusterResponse{std::move(state), std::move(groups)};
}

common::Handler SayHello(const common::RendererPtr& renderer) {
    // The renderer is captured by value because the handler runs after this function has returned;
    // the other two routes do the same.
    return [renderer](common::ResponseWriter& w, const common::Request&) {
        api::utils::SetContentType(w, "application/json");
        const std::string greeting = vantuproto::GetDefaultVantuClient(-1)->SayHello("foo");
        nlohmann::ordered_json answer = nlohmann::ordered_json::object();
        answer["response"] = greeting;
        renderer->JSON(w, 200, answer);
    };
}

common::Handler ReclusterAnalysis(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        // The parsed form is dropped here; the call is there to report a malformed form as bad
        // input.
        errors::RaiseAs(errors::ServerErrorBadInput, [&] { (void)api::utils::ParseForm(r); });
        const std::string path = errors::RaiseAs(errors::ServerErrorBadInput, [&] { return utils::GetLoadPath(r); });
        // A file that cannot be read gets a 404 with an empty object, instead of the error that
        // reading its state would raise.
        if (!utils::FileStatusReadable(path)) {
            errors::RaiseAs(errors::ServerErrorInternal,
                            [&] { renderer->JSON(w, 404, nlohmann::ordered_json::object()); });
            return;
        }
        const fileio::NimbalState state =
            errors::RaiseAs(errors::ServerErrorBadInput, [&] { return fileio::GetNimbalState(path); });
        // The count is taken from the base matrix of the file, as feature indices in the request
        // are checked against it. The reader is closed over by this lambda's scope and not needed
        // afterwards.
        const std::int64_t feature_count = errors::RaiseAs(errors::ServerErrorBadInput, [&] {
            const auto reader = nb::NewNimbalReader(path);
            return static_cast<std::int64_t>(nb::nbutils::GetBaseFeatureBarcodeMatrix(*reader).FeatureCount);
        });
        ReclusterPlotParams plots;
        errors::RaiseAs(errors::ServerErrorBadInput, [&] { api::utils::ParseRequest(r, plots); });
        NimbalAnalysisState analysis;
        errors::RaiseAs(errors::ServerErrorBadInput, [&] {
            // Gives a missing body a message of its own before JSON decoding is tried.
            if (r.body.empty()) {
                throw std::runtime_error("the request has no analysis in its body");
            }
            api::utils::UnmarshalJSONFromBody(r, analysis);
        });
        // ReclusterCancel looks up its client in the same way by windowId, so that number has to
        // match this CallerID for a cancel to reach the run.
        const std::shared_ptr<vantuproto::VantuClient> client = vantuproto::GetDefaultVantuClient(analysis.CallerID);
        const std::optional<ReclusterResponse> response =
            GetReclusterResults(*client, state.Run, analysis, plots, feature_count);
        errors::RaiseAs(errors::ServerErrorInternal, [&] {
            if (response) {
                renderer->JSONEncoded(w, 200, EncodeReclusterResponse(*response));
            } else {
                // Cancelling is a normal outcome: the status stays 200 and the body is a JSON
                // null.
                renderer->JSONEncoded(w, 200, "null");
            }
        });
    };
}

common::Handler ReclusterCancel(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        const api::utils::Form form =
            errors::RaiseAs(errors::ServerErrorBadInput, [&] { return api::utils::ParseForm(r); });
        const std::string text = form.Get("windowId");
        if (text.empty()) {
            throw ServerError(errors::ServerErrorReclusterVantu, "can't find windowsId in the request" + r.request_uri);
        }
        const std::int64_t window = errors::RaiseAs(errors::ServerErrorInternal, [&] {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // from_chars stops at the first character it cannot use, so the end position is
            // compared as well: "12x" would otherwise pass as 12. Numbers too large for 64 bits
            // are caught by the error code.
            if (error != std::errc() || end != text.data() + text.size()) {
                throw std::invalid_argument("window id \"" + text + "\" is not a decimal integer");
            }
            return value;
        });
        errors::RaiseAs(errors::ServerErrorCancelReclusterVantu,
                        [&] { vantuproto::GetDefaultVantuClient(window)->Cancel(); });
        errors::RaiseAs(errors::ServerErrorInternal, [&] { renderer->JSON(w, 200, nlohmann::ordered_json::object()); });
    };
}

} // namespace server::api::nimbal::analysis
