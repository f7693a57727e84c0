// The bodies of the analysis database's derived queries: PCA scores,
// clustering (graph clustering or k-means), t-SNE and UMAP embeddings over
// the analysis algorithms.

#include "vantu/workflow/incremental.h"

#include "tessik/ball_tree/ball_tree.h"
#include "tessik/bhtsne/barnes_hut_tsne.h"
#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/core/memory_budget.h"
#include "tessik/louvain/louvain.h"
#include "tessik/louvain/network.h"
#include "tessik/merge_clusters/merge_clusters.h"
#include "tessik/pca/pca.h"
#include "tessik/rkm/kmeans.h"
#include "tessik/umap/umap.h"
#include "vantu/workflow/debug_form.h"

#include "kompa/dense_view.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>

namespace vantu::workflow {
namespace {

// Computes the derived results of an analysis from the database's inputs: PCA scores from the
// feature matrix, then clusters and the t-SNE and UMAP embeddings from those scores. Each query
// body reads its parameters from the database, and the three later ones fetch PCA through db.pca()
// and stop with its error if it failed. Long computations receive a callback built by
// cancel_check, so a cancelled request can end them partway. Failures take two routes: a failed
// Result returned by a body, or a QueryError thrown from graph clustering. default_queries hands
// the four bodies to the caller as one table.
void info(const std::string& text, const tessik::log::Place& where = tessik::log::here()) {
    tessik::log::info(kLogTarget, text, where);
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return number_form(static_cast<double>(ms) / 1000.0);
}

// Cancellation is checked once the inputs are read and before the costly decomposition starts;
// after that, only the callback passed to pca_scores can stop the work.
Result<FloatMat2> pca_body(DatabaseImpl& db) {
    const ::vantu::MatrixPointer pointer = db.input_matrix();
    const pelta::AdaptiveFeatureBarcodeMatrix& matrix = db.get_matrix(pointer);
    const ::vantu::PcaParameters params = db.pca_parameters();
    if (auto e = check_cancellation(db)) {
        return Result<FloatMat2>::fail(*e);
    }
    return Result<FloatMat2>::ok(FloatMat2(tessik::pca::pca_scores(
        matrix.matrix, params.numpcs(), static_cast<int>(params.normalizationmode()), cancel_check(db))));
}

/// The neighbour count of graph clustering when the request gives 0:
/// max(1, round(120 log10 n - 230)).
std::size_t automatic_neighbors(std::size_t n) {
    // For 1000 cells this is 120 * 3 - 230 = 130 neighbours, and for 10000 it is 250. Below about
    // 84 cells the rounded value is zero or negative, so the floor of 1 applies; testing the
    // double first also avoids converting a negative number to an unsigned type.
    const double k = std::round(120.0 * std::log10(static_cast<double>(n)) - 230.0);
    return k < 1.0 ? 1 : static_cast<std::size_t>(k);
}

// Builds a nearest-neighbour graph on the PCA scores, runs Louvain on it, renumbers the clusters
// by size and finally passes them to merge_clusters. The neighbour count must be settled and
// capped before the memory check, because the estimate grows with n * k: 10000 cells with 250
// neighbours come to 100 MB.
Labels graph_clustering(DatabaseImpl& db, const ::vantu::ClusteringParameters& params, const FloatMat2& pca) {
    if (params.has_louvain() && params.louvain().neighbors() < 0) {
        throw tessik::QueryError(
            fmt::format("graph clustering needs a neighbour count of 0 or more, got {}", params.louvain().neighbors()));
    }
    // The cast relies on the negative check above. Absent Louvain settings mean 20 neighbours,
    // whereas settings that are present with 0 ask for the automatic count.
    std::size_t k = params.has_louvain() ? static_cast<std::size_t>(params.louvain().neighbors()) : 20;
    const ::vantu::MatrixPointer pointer = db.input_matrix();
    const pelta::AdaptiveFeatureBarcodeMatrix& matrix = db.get_matrix(pointer);
    const std::size_t n = pca.rows();
    info(fmt::format("running louvain on {} x {}", n, pca.cols()));
    // This must come before the cap below: n is unsigned, so n - 1 would wrap around for 0 cells,
    // and a single cell would leave k at 0.
    if (n < 2) {
        throw tessik::QueryError(fmt::format("graph clustering needs at least 2 cells, got {}", n));
    }
    if (k == 0) {
        k = automatic_neighbors(n);
    }
    // A cell has at most n - 1 neighbours; more would leave slots unfilled.
    if (k > n - 1) {
        tessik::log::write(tessik::log::Level::Warn, kLogTarget,
                           fmt::format("{} neighbours requested for {} cells, using {}", k, n, n - 1));
        k = n - 1;
    }
    // Peak memory: the neighbour table (index and distance per neighbour)
    // and the graph's adjacency in both directions, about 40 bytes per
    // neighbour of every cell.
    tessik::check_memory(fmt::format("graph clustering of {} cells with {} neighbours", n, k),
                         40.0 * static_cast<double>(n) * static_cast<double>(k));
    const std::function<void()> cancel = cancel_check(db);
    auto start = std::chrono::steady_clock::now();
    Labels labels;
    {
        // The neighbour table lives only inside the lambda, so it is freed before Louvain starts.
        // The enclosing block likewise releases the network before the merge step, while labels is
        // declared outside to survive it.
        tessik::louvain::Network network = [&] {
            const tessik::ball_tree::NeighborTable table = tessik::ball_tree::find_neighbors(pca.data, k, cancel);
            return tessik::louvain::Network::from_neighbors(table);
        }();
        info(fmt::format("built {}-nn graph, took {}s", k, seconds_since(start)));
        // Restarting the clock keeps graph construction out of the time logged for Louvain.
        start = std::chrono::steady_clock::now();
        const tessik::louvain::LouvainResult result = tessik::louvain::run_louvain(network, cancel);
        const std::size_t clusters = result.clustering.cluster_count();
        // Labels are stored as 16-bit signed integers. Numbered from 0, 32768 clusters end at
        // label 32767, the largest value that fits; one more would not survive the cast below.
        if (clusters > 32768) {
            throw tessik::QueryError(fmt::format("graph clustering found {} clusters, more than 32768", clusters));
        }
        labels.reserve(n);
        for (const std::size_t label : result.clustering.node_labels()) {
            labels.push_back(static_cast<std::int16_t>(label));
        }
        labels = tessik::merge_clusters::relabel_by_size(std::move(labels));
        info(fmt::format("finished louvain with cpm score: {}, took {}s", number_form(result.score),
                         seconds_since(start)));
    }
    return tessik::merge_clusters::merge_clusters(matrix.matrix, kompa::view_of(pca.data), std::move(labels), cancel);
}

Result<Labels> cluster_body(DatabaseImpl& db) {
    const ::vantu::ClusteringParameters params = db.clustering_parameters();
    if (auto e = check_cancellation(db)) {
        return Result<Labels>::fail(*e);
    }
    // PCA is obtained before the clustering type is examined, so a PCA error is reported ahead of
    // an unknown type.
    const Result<FloatMat2> pca = db.pca();
    if (!pca.is_ok()) {
        return Result<Labels>::fail(*pca.error);
    }
    switch (params.clusteringtype()) {
    case ::vantu::ClusteringType_Louvain: return Result<Labels>::ok(graph_clustering(db, params, *pca.value));
    case ::vantu::ClusteringType_Kcluster: {
        const std::size_t k = params.has_kclustering() ? params.kclustering().k() : 5;
        return Result<Labels>::ok(tessik::rkm::run_kmeans(pca.value->data, k, cancel_check(db)));
    }
    default:
        return Result<Labels>::fail(
            fmt::format("unknown clustering type {}", static_cast<int>(params.clusteringtype())));
    }
}

Result<FloatMat2> tsne_body(DatabaseImpl& db) {
    const ::vantu::TsneParameters params = db.tsne_parameters();
    const Result<FloatMat2> pca = db.pca();
    if (!pca.is_ok()) {
        return Result<FloatMat2>::fail(*pca.error);
    }
    // Catches a cancellation that arrived while PCA was being obtained, before any t-SNE work
    // begins.
    if (auto e = check_cancellation(db)) {
        return Result<FloatMat2>::fail(*e);
    }
    tessik::bhtsne::TsneQueryParams p;
    p.perplexity = params.perplexity();
    p.inputPcs = params.inputpcs();
    p.nDims = params.ndims();
    p.theta = params.theta();
    return Result<FloatMat2>::ok(FloatMat2(tessik::bhtsne::run_tsne_query(pca.value->data, p, cancel_check(db))));
}

Result<FloatMat2> umap_body(DatabaseImpl& db) {
    const ::vantu::UmapParameters params = db.umap_parameters();
    const Result<FloatMat2> pca = db.pca();
    if (!pca.is_ok()) {
        return Result<FloatMat2>::fail(*pca.error);
    }
    // Parameters are copied field by field into the algorithm's own struct, so a new request field
    // has no effect on UMAP until it is copied here too.
    tessik::umap::UmapQueryParams p;
    p.minDist = params.mindist();
    p.spread = params.spread();
    p.nNeighbors = params.nneighbors();
    p.embeddingDim = params.embeddingdim();
    return Result<FloatMat2>::ok(FloatMat2(tessik::umap::run_umap_query(pca.value->data, p, cancel_check(db))));
}

} // namespace

// The bodies have internal linkage, so this table is how code outside this source file reaches
// them. A new query body needs an assignment here as well.
WorkflowQueries default_queries() {
    WorkflowQueries q;
    q.pca = pca_body;
    q.cluster = cluster_body;
    q.tsne = tsne_body;
    q.umap = umap_body;
    return q;
}

} // namespace vantu::workflow
