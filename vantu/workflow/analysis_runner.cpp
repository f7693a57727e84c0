/*
 * Answers an analysis request either from results kept in the dataset file or by running queries
 * on the shared database, and reports failures as an Error value. The entry point checks the
 * request type, fills in a missing matrix pointer and picks the route. The database is touched
 * only under its lock, and only to advance it, set inputs and take a snapshot; the long queries
 * then run on snapshots with the lock released. That is why a cancel can get in while an analysis
 * is being computed.
 */
#include "vantu/workflow/analysis_runner.h"

#include "tessik/core/log.h"
#include "vantu/pelta/nimbal_reader.h"
#include "vantu/workflow/debug_form.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantu::workflow {
namespace {

using Tag = pelta::PeltaDataBlock::Tag;

void info(const std::string& text, const tessik::log::Place& where = tessik::log::here()) {
    tessik::log::info(kLogTarget, text, where);
}

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which bytes from 0x80 up would be where char is signed.
std::string lower_ascii(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

/// A barcodes x dimensions matrix as a projection of shape [dims, barcodes],
/// element order column by column.
::vantu::AnalysisProjection to_projection(const FloatMat2& m, ::vantu::AnalysisEmbeddingType type) {
    ::vantu::AnalysisProjection p;
    p.set_embeddingtype(type);
    p.add_shape(m.cols());
    p.add_shape(m.rows());
    auto* data = p.mutable_data();
    data->Reserve(static_cast<int>(m.rows() * m.cols()));
    // The column loop is outermost, so each dimension's values lie together and element (r, c)
    // lands at c * rows + r. With 3 barcodes and 2 dimensions, (1, 1) goes to index 4.
    for (std::size_t c = 0; c < m.cols(); ++c) {
        for (std::size_t r = 0; r < m.rows(); ++r) {
            data->Add(m.data(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)));
        }
    }
    return p;
}

// Advances the database just as a new computation does before it sets its inputs. The cancel
// request itself is answered with an Error, not with empty results.
RunResult cancel(const AnalysisRunner& runner) {
    info("Recv a cancel request");
    {
        std::lock_guard lock(runner.database->lock);
        runner.database->db.increment();
    }
    return Error{"canceled"};
}

/// The stored analysis, or none when the dataset stores no graph clustering.
std::optional<RunResult> stored_analysis(const ::vantu::MatrixPointer& pointer) {
    // There are three outcomes: no value sends the caller on to compute, an Error ends the
    // request, and results are the answer. A file that cannot be opened ends in the outer catch
    // and is therefore an Error, not a reason to compute.
    try {
        const pelta::NimbalReader reader = pelta::NimbalReader::open(pointer.nimbalfilename());
        const pelta::NimbalSection section = reader.get_section();
        // Points into `section`, which must stay alive and unchanged while `chosen` is in use.
        const pelta::NimbalClustering* chosen = nullptr;
        for (const pelta::NimbalClustering& c : section.Clusterings) {
            if (!c.Metadata) {
                continue;
            }
            // This inner try keeps one bad metadata record from ending the search; the outer catch
            // would turn it into an error for the whole request.
            try {
                const pelta::PeltaDataBlock block = reader.read_block(*c.Metadata);
                const auto* bytes = block.get_if<Tag::Bytes>();
                if (bytes == nullptr) {
                    continue;
                }
                const auto meta = pelta::NimbalClusteringMetadata::from_json(
                    std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
                // The first graph clustering in stored order wins.
                if (meta.clusterType == "graphclust") {
                    chosen = &c;
                    break;
                }
            } catch (const std::exception&) {
                continue; // an unreadable record is passed over
            }
        }
        if (chosen == nullptr) {
            return std::nullopt;
        }
        ::vantu::AnalysisResults results;
        // From here on a stored graph clustering is known to exist, so a defect is reported and no
        // longer leads to a fresh computation.
        if (!chosen->Assignments) {
            return RunResult{Error{"missing assignments block!"}};
        }
        {
            // Declared outside the try because `labels` points into the block and is read after
            // it. A failed read gives the same text as a block of the wrong type.
            std::optional<pelta::PeltaDataBlock> block;
            try {
                block = reader.read_block(*chosen->Assignments);
            } catch (const std::exception&) {
                return RunResult{Error{"unexpected pelta block data type!"}};
            }
            const auto* labels = block->get_if<Tag::Int16>();
            if (labels == nullptr) {
                return RunResult{Error{"unexpected pelta block data type!"}};
            }
            for (const std::int16_t l : *labels) {
                results.add_clusteringresult(l);
            }
        }
        // Collects each projection name once, in order of first appearance. When a name is stored
        // several times, the lookup below takes its first record.
        std::vector<std::string> names;
        for (const pelta::NimbalProjection& p : section.Projections) {
            if (std::find(names.begin(), names.end(), p.Name) == names.end()) {
                names.push_back(p.Name);
            }
        }
        for (const std::string& name : names) {
            const auto found = std::find_if(section.Projections.begin(), section.Projections.end(),
                                            [&](const pelta::NimbalProjection& p) { return p.Name == name; });
            if (found == section.Projections.end()) {
                return RunResult{Error{fmt::format("no {} projections found!", name)}};
            }
            // The matrix checks come before the name is recognised, so a broken projection fails
            // the request even if its embedding type would have been skipped.
            if (!found->Matrix) {
                return RunResult{Error{fmt::format("{} matrix block is missing!", name)}};
            }
            const pelta::PeltaDataBlock block = reader.read_block(*found->Matrix);
            const auto* values = block.get_if<Tag::Float64>();
            if (values == nullptr) {
                return RunResult{Error{"unexpected pelta block data type!"}};
            }
            if (found->Dims.size() < 2) {
                return RunResult{
                    Error{fmt::format("{} projection has {} dimensions, expected 2", name, found->Dims.size())}};
            }
            const std::uint64_t n = found->Dims[1];
            // The division comes first because 2 * n can wrap: n = 2^63 would give 0 and match an
            // empty block. For 90 barcodes the block must hold exactly 180 values.
            if (n > values->size() / 2 || values->size() != 2 * n) {
                return RunResult{Error{fmt::format("{} projection of {} values is incompatible with shape [2, {}]",
                                                   name, values->size(), n)}};
            }
            const std::string lowered = lower_ascii(name);
            ::vantu::AnalysisEmbeddingType type;
            if (lowered == "tsne") {
                type = ::vantu::AnalysisEmbeddingType_TSNE;
            } else if (lowered == "umap") {
                type = ::vantu::AnalysisEmbeddingType_UMAP;
            } else {
                // An unfamiliar name is only logged and left out; the other projections are still
                // returned. The match is exact after lowering, so "t-SNE" does not count as
                // "tsne".
                info("unknown embedding " + name);
                continue;
            }
            ::vantu::AnalysisProjection* p = results.add_projections();
            p->set_embeddingtype(type);
            p->add_shape(2);
            p->add_shape(n);
            p->mutable_data()->Add(values->begin(), values->end());
        }
        return RunResult{std::move(results)};
    } catch (const std::exception& e) {
        return RunResult{Error{e.what()}};
    }
}

/// Starts `query` of a snapshot of `db` on a thread of its own; on this
/// thread when `get` is called if no thread is to be had.
std::future<Result<FloatMat2>> start_beside(const DatabaseImpl& db, Result<FloatMat2> (DatabaseImpl::*query)()) {
    // The snapshot sits behind a shared_ptr so that copies of the lambda share it and it lives as
    // long as the task. `body` is passed by copy below, which leaves it usable for the fallback if
    // the first launch throws.
    auto body = [s = std::make_shared<DatabaseImpl>(db.snapshot()), query] { return ((*s).*query)(); };
    try {
        return std::async(std::launch::async, body);
    } catch (const std::system_error&) {
        // A deferred task runs inside get(), so the caller must call get() to have the query run
        // at all.
        return std::async(std::launch::deferred, body);
    }
}

RunResult compute(const AnalysisRunner& runner, const ::vantu::MatrixPointer& pointer,
                  const ::vantu::AnalysisParams& params, const ::vantu::AnalysisPlots* plots) {
    const auto start = std::chrono::steady_clock::now();
    // Checked before the lock is taken, so a request without plots does not advance the database
    // or disturb a running analysis.
    if (plots == nullptr) {
        return Error{"the analysis request names no plots (analysisPlots is missing)"};
    }
    info("plots to generate " + debug_form(*plots));
    // An optional lets the snapshot be made inside the locked block and outlive it.
    std::optional<DatabaseImpl> snap;
    {
        std::lock_guard lock(runner.database->lock);
        DatabaseImpl& db = runner.database->db;
        db.increment();
        if (auto e = db.set_matrix(pointer)) {
            return *e;
        }
        if (auto e = db.set_parameters(params)) {
            return *e;
        }
        // Taken under the same lock as the setters, so the matrix and the parameters in it belong
        // to this request even if another one follows at once.
        snap.emplace(db.snapshot());
    }
    // Clustering, t-SNE and UMAP read only the memoised PCA and nothing of
    // each other. UMAP's epochs run on one thread, the longest chain of an
    // analysis of many cells: it starts as soon as the PCA is there, on a
    // snapshot and a thread of its own, while the clustering and then t-SNE
    // take the worker pool in turn. The answer and the order in which errors
    // are reported stay those of running the steps one after another.
    if (const Result<FloatMat2> pca = snap->pca(); !pca.is_ok()) {
        return *pca.error;
    }
    // An embedding needs both its plot flag and its parameter record. A request computed with
    // default parameters has neither record, so it yields no t-SNE or UMAP even when the flags are
    // set.
    const bool want_tsne = plots->generatetsne() && params.has_tsneparams();
    const bool want_umap = plots->generateumap() && params.has_umapparams();
    std::future<Result<FloatMat2>> umap =
        want_umap ? start_beside(*snap, &DatabaseImpl::umap) : std::future<Result<FloatMat2>>{};
    // A future of std::async waits for its thread when it is dropped: an
    // early return below first lets UMAP finish (memoised).
    ::vantu::AnalysisResults results;
    // Clustering runs whatever plots are asked for, and its error is returned first even if UMAP
    // has already failed.
    const Result<Labels> labels = snap->cluster();
    if (!labels.is_ok()) {
        return *labels.error;
    }
    results.mutable_clusteringresult()->Reserve(static_cast<int>(labels.value->size()));
    for (const std::int16_t l : *labels.value) {
        results.add_clusteringresult(l);
    }
    if (plots->generatespatial()) {
        *results.add_projections() = to_projection(FloatMat2(0, 0), ::vantu::AnalysisEmbeddingType_Spatial);
    }
    if (want_tsne) {
        const Result<FloatMat2> t = snap->tsne();
        if (!t.is_ok()) {
            return *t.error;
        }
        *results.add_projections() = to_projection(*t.value, ::vantu::AnalysisEmbeddingType_TSNE);
    }
    if (want_umap) {
        // Valid only under `want_umap`, as otherwise the future is empty. This waits for the
        // thread, and a UMAP error first shows here, after clustering and t-SNE have passed.
        const Result<FloatMat2> u = umap.get();
        if (!u.is_ok()) {
            return *u.error;
        }
        *results.add_projections() = to_projection(*u.value, ::vantu::AnalysisEmbeddingType_UMAP);
    }
    // Counted from before the lock is taken, so waiting for another request is included. 1234 ms
    // is logged as 1.234 seconds.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    info("analysis took " + number_form(static_cast<double>(ms) / 1000.0) + "s");
    return results;
}

} // namespace

// Takes no lock, so call it before the database is shared with other threads.
void set_startup_inputs(DatabaseImpl& db) {
    db.set_id(0);
    db.set_pca_parameters(::vantu::PcaParameters{});
    db.set_clustering_parameters(::vantu::ClusteringParameters{});
    db.set_tsne_parameters(::vantu::TsneParameters{});
    db.set_umap_parameters(::vantu::UmapParameters{});
}

RunResult run(const AnalysisRunner& runner, ::vantu::AnalysisRequest request) {
    if (request.reqtype() == ::vantu::AnalysisRequestType_CANCEL) {
        return cancel(runner);
    }
    // Enumerations are open, so any integer can arrive here and must be refused by number.
    if (request.reqtype() != ::vantu::AnalysisRequestType_REQUEST) {
        return Error{fmt::format("unknown analysis request type {}", static_cast<int>(request.reqtype()))};
    }
    ::vantu::MatrixPointer pointer;
    // Tests presence, not content: a matrix pointer with an empty file name is passed on as it is
    // and does not get the default.
    if (request.has_matrixpointer()) {
        pointer = request.matrixpointer();
    } else {
        pointer.set_nimbalfilename(kDefaultNimbalFilename);
    }
    // Points into `request`, which is held by value and so lives until this function returns.
    const ::vantu::AnalysisPlots* plots = request.has_analysisplots() ? &request.analysisplots() : nullptr;
    // An empty parameter record still counts as present: it skips the stored analysis and computes
    // with zero values.
    if (!request.has_params()) {
        // A stored Error is returned too; only an empty optional leads on to computing. This route
        // uses neither the plots nor the database.
        if (std::optional<RunResult> stored = stored_analysis(pointer)) {
            return std::move(*stored);
        }
        return compute(runner, pointer, ::vantu::AnalysisParams{}, plots);
    }
    return compute(runner, pointer, request.params(), plots);
}

} // namespace vantu::workflow
