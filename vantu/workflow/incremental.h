#pragma once

// The incremental analysis database: the loaded expression matrix and the
// analysis parameters as inputs with revisions, and the analysis results
// (PCA scores, cluster labels, t-SNE and UMAP embeddings) as memoised derived
// queries that are recomputed only when something they read has changed.
//
//   DatabaseImpl db;                       // start-up inputs already set
//   db.set_matrix(pointer);                // loads unless the same pointer is loaded
//   db.set_parameters(params);             // sets only the inputs that changed
//   DatabaseImpl snap = db.snapshot();     // read on another thread
//   Result<Labels> labels = snap.cluster();
//
// Revisions: every input set makes a new revision. A setter first raises the
// pending revision, then waits until every snapshot has been dropped; running
// queries see pending > current at their next check_cancellation and stop
// with "query canceled". A cancelled result is never memoised, and neither is
// anything that read one. Snapshots are counted holds, not locks owned by a
// thread: a snapshot may be taken from a snapshot and dropped on any thread.
//
// Memoisation: each derived query records what it read (inputs and other
// queries). A later read reuses the memo when none of those changed since it
// was verified; a recomputed value equal to the old one keeps the old change
// revision, so the queries over it stay valid (early cut-off). Errors are
// memoised like values. Two threads asking for one query compute it once.

#include "proto/vantu.pb.h"
#include "vantu/pelta/matrix_reader.h"
#include "vantu/workflow/float_mat2.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vantu::workflow {

class DatabaseImpl;

/// Log target of the database, the runner and the query bodies.
inline constexpr const char* kLogTarget = "workflow::incremental";

/// The bodies of the four derived queries. Each runs on the database it is
/// given (a snapshot), reads inputs and other queries through it and calls
/// check_cancellation at its own points.
struct WorkflowQueries {
    std::function<Result<FloatMat2>(DatabaseImpl&)> pca;
    std::function<Result<Labels>(DatabaseImpl&)> cluster;
    std::function<Result<FloatMat2>(DatabaseImpl&)> tsne;
    std::function<Result<FloatMat2>(DatabaseImpl&)> umap;
};

/// The analysis algorithms' query bodies (PCA, clustering, t-SNE, UMAP).
WorkflowQueries default_queries();

namespace detail {
struct Storage;
struct SnapshotHold;
} // namespace detail

/// Equality of matrix pointers: file name bytes and both selections.
bool same_pointer(const ::vantu::MatrixPointer& a, const ::vantu::MatrixPointer& b);

class DatabaseImpl {
public:
    /// An empty database (no matrix, no inputs) running `queries`.
    explicit DatabaseImpl(WorkflowQueries queries);
    /// An empty database with default_queries().
    DatabaseImpl();

    DatabaseImpl(DatabaseImpl&&) noexcept;
    DatabaseImpl& operator=(DatabaseImpl&&) noexcept;
    ~DatabaseImpl();

    // ---- inputs ---------------------------------------------------------
    void set_input_matrix(const ::vantu::MatrixPointer& value);
    void set_pca_parameters(const ::vantu::PcaParameters& value);
    void set_clustering_parameters(const ::vantu::ClusteringParameters& value);
    void set_tsne_parameters(const ::vantu::TsneParameters& value);
    void set_umap_parameters(const ::vantu::UmapParameters& value);
    void set_id(std::uint64_t value);

    /// Input getters; inside a query body each records the read. Reading an
    /// input that was never set is a programming error (assert).
    ::vantu::MatrixPointer input_matrix();
    ::vantu::PcaParameters pca_parameters();
    ::vantu::ClusteringParameters clustering_parameters();
    ::vantu::TsneParameters tsne_parameters();
    ::vantu::UmapParameters umap_parameters();
    std::uint64_t id();

    // ---- derived queries ------------------------------------------------
    Result<FloatMat2> pca();
    Result<Labels> cluster();
    Result<FloatMat2> tsne();
    Result<FloatMat2> umap();

    // ---- matrix holder --------------------------------------------------
    /// Sets `id` to its value plus one and returns the new value; waits for
    /// running snapshots like every setter.
    std::uint64_t increment();
    /// The loaded matrix; `pointer` must be the loaded one (assert).
    const pelta::AdaptiveFeatureBarcodeMatrix& get_matrix(const ::vantu::MatrixPointer& pointer) const;
    /// The loaded matrix shared, or null.
    std::shared_ptr<const pelta::AdaptiveFeatureBarcodeMatrix> loaded_matrix() const;
    /// Loads the pointer's matrix unless it is the loaded one.
    std::optional<Error> set_matrix(const ::vantu::MatrixPointer& pointer);
    /// Stores the parts of `params` that changed, with the defaults for
    /// absent PCA and clustering parameters.
    std::optional<Error> set_parameters(const ::vantu::AnalysisParams& params);

    /// A copy for one analysis on another thread: the matrix shared, the
    /// storage shared, and a hold that keeps setters waiting until dropped
    /// (on any thread). Never waits itself, so a snapshot taken from a
    /// snapshot cannot deadlock with a waiting setter.
    DatabaseImpl snapshot() const;

    /// How many times each query body ran (for tests and logs).
    struct Counts {
        std::uint64_t pca = 0, cluster = 0, tsne = 0, umap = 0, loads = 0;
    };
    Counts counts() const;

    /// The internal state (for check_cancellation).
    detail::Storage& storage() const { return *my_storage; }

private:
    DatabaseImpl(std::shared_ptr<detail::Storage> storage);

    struct Loaded {
        ::vantu::MatrixPointer pointer;
        std::shared_ptr<const pelta::AdaptiveFeatureBarcodeMatrix> matrix;
    };

    std::shared_ptr<detail::Storage> my_storage;
    std::optional<Loaded> my_matrix;
    /// Held by snapshots only.
    std::shared_ptr<detail::SnapshotHold> my_hold;
};

/// Checks whether the running query is out of date: when an input is about
/// to change it marks the running query as never to be reused, logs
/// "canceling query!" and returns the error "query canceled".
std::optional<Error> check_cancellation(DatabaseImpl& db);

/// A tessik::CancelCheck over check_cancellation: throws QueryCanceled.
struct QueryCanceled {
    Error error;
};
std::function<void()> cancel_check(DatabaseImpl& db);

} // namespace vantu::workflow
