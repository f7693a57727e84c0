/*
 * Keeps analysis inputs and memoised derived results under a shared revision counter, and
 * recomputes a result only when something it read has changed. Setting an input advances the
 * revision; running a query records its reads in a per-thread frame, and later fetches check those
 * reads against the memo. Snapshots share the storage and block input changes while they live. A
 * waiting setter raises a pending counter, which running queries can poll to stop early. Matrix
 * loading and parameter intake sit on top and set the inputs.
 */
#include "vantu/workflow/incremental.h"

#include "tessik/core/log.h"
#include "vantu/pelta/nimbal_reader.h"
#include "vantu/workflow/debug_form.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace vantu::workflow {
namespace detail {

/// What a query can read: the six inputs and the four derived queries.
enum class Dep : std::uint8_t {
    InputMatrix,
    PcaParameters,
    ClusteringParameters,
    TsneParameters,
    UmapParameters,
    Id,
    Pca,
    Cluster,
    Tsne,
    Umap
};

// An input and the revision of its last set. The revision stays 0 until the first set, which gives
// at least 1.
template <typename T_>
struct Input {
    std::optional<T_> value;
    std::uint64_t changed_at = 0;
};

// The part of a memo that does not depend on the value type, so that revision checks can take any
// memo. verified_at moves forward whenever the memo is confirmed, changed_at only when the value
// differs; a memo confirmed at 9 may have last changed at 3.
struct MemoBase {
    // Held through validation and the run of the body, so a second thread asking for the same
    // query waits and then reuses the result.
    std::mutex compute;
    bool present = false;
    std::uint64_t verified_at = 0;
    std::uint64_t changed_at = 0;
    // Reads of the last memoised run, without repeats, in the order they first happened.
    std::vector<Dep> deps;
};

template <typename V_>
struct Memo : MemoBase {
    Result<V_> result;
};

// State shared by a database and its snapshots through a shared_ptr, so a result computed through
// one of them serves the others.
struct Storage {
    explicit Storage(WorkflowQueries q) : queries(std::move(q)) {}

    WorkflowQueries queries;
    /// Live snapshots (`holds`), guarded by `hold_mutex`; a setter changes an
    /// input only while it holds the mutex and no snapshot lives.
    std::mutex hold_mutex;
    std::condition_variable holds_released;
    std::size_t holds = 0;
    // current is the revision of the inputs in force; pending counts setters that have started.
    // pending above current means a setter is still waiting for snapshots to go.
    std::atomic<std::uint64_t> current{0};
    std::atomic<std::uint64_t> pending{0};

    Input<::vantu::MatrixPointer> input_matrix;
    Input<::vantu::PcaParameters> pca_parameters;
    Input<::vantu::ClusteringParameters> clustering_parameters;
    Input<::vantu::TsneParameters> tsne_parameters;
    Input<::vantu::UmapParameters> umap_parameters;
    Input<std::uint64_t> id;

    Memo<FloatMat2> pca;
    Memo<Labels> cluster;
    Memo<FloatMat2> tsne;
    Memo<FloatMat2> umap;

    std::atomic<std::uint64_t> pca_runs{0}, cluster_runs{0}, tsne_runs{0}, umap_runs{0}, loads{0};
};

/// One snapshot's hold: counted in on creation, out on destruction, on
/// whatever thread that happens.
struct SnapshotHold {
    explicit SnapshotHold(std::shared_ptr<Storage> s) : storage(std::move(s)) {
        const std::lock_guard lock(storage->hold_mutex);
        ++storage->holds;
    }
    ~SnapshotHold() {
        {
            // The inner scope releases the mutex before the notification, so a woken setter can
            // take it at once.
            const std::lock_guard lock(storage->hold_mutex);
            --storage->holds;
        }
        storage->holds_released.notify_all();
    }
    // A copy would count out a second time without having counted in.
    SnapshotHold(const SnapshotHold&) = delete;
    SnapshotHold& operator=(const SnapshotHold&) = delete;

    std::shared_ptr<Storage> storage;
};

/// One running query body on this thread: what it read, and whether it saw
/// a cancellation (then its result must not be reused).
struct Frame {
    std::vector<Dep> deps;
    bool untracked = false;
};

// Stack of the queries running on this thread, innermost last. The pointers refer to local
// variables of the functions that push them, so each push needs its pop before that function
// returns.
thread_local std::vector<Frame*> t_frames;

// Charges a read to the innermost running query; outside a query it does nothing. The untracked
// mark is sticky: once set, later normal reads do not clear it.
void record(Dep d, bool untracked = false) {
    if (!t_frames.empty()) {
        Frame* f = t_frames.back();
        if (std::find(f->deps.begin(), f->deps.end(), d) == f->deps.end()) {
            f->deps.push_back(d);
        }
        f->untracked = f->untracked || untracked;
    }
}

} // namespace detail

using detail::Dep;

namespace {

// The four-iterator form of std::equal also compares lengths, so a list is not equal to its own
// prefix. Order counts: {1, 2} differs from {2, 1}.
bool same_list(const google::protobuf::RepeatedField<std::uint32_t>& a,
               const google::protobuf::RepeatedField<std::uint32_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Presence is part of the comparison: an absent sub-record differs from a present one that holds
// default values.
bool same_clustering(const ::vantu::ClusteringParameters& a, const ::vantu::ClusteringParameters& b) {
    if (a.has_louvain() != b.has_louvain() || a.has_kclustering() != b.has_kclustering()) {
        return false;
    }
    if (a.has_louvain() && a.louvain().neighbors() != b.louvain().neighbors()) {
        return false;
    }
    if (a.has_kclustering() && (a.kclustering().k() != b.kclustering().k() ||
                                a.kclustering().clusterstyle() != b.kclustering().clusterstyle())) {
        return false;
    }
    return a.clusteringtype() == b.clusteringtype();
}

bool same_tsne(const ::vantu::TsneParameters& a, const ::vantu::TsneParameters& b) {
    // f64 equality: a NaN always counts as a change.
    return a.perplexity() == b.perplexity() && a.inputpcs() == b.inputpcs() && a.ndims() == b.ndims() &&
           a.theta() == b.theta();
}

bool same_umap(const ::vantu::UmapParameters& a, const ::vantu::UmapParameters& b) {
    return a.mindist() == b.mindist() && a.spread() == b.spread() && a.nneighbors() == b.nneighbors() &&
           a.embeddingdim() == b.embeddingdim();
}

void log_set(const std::string& what, const tessik::log::Place& where = tessik::log::here()) {
    tessik::log::write(tessik::log::Level::Debug, kLogTarget, what, where);
}

/// Sets one input: raise pending, wait for every snapshot, advance.
template <typename T_>
void set_input(detail::Storage& s, detail::Input<T_>& input, T_ value) {
    // Raised before the wait, so that queries running in snapshots can see the request and give
    // up; otherwise the setter would sit through their full run.
    s.pending.fetch_add(1);
    std::unique_lock lock(s.hold_mutex);
    // Ends only when the hold count is 0, so the calling thread must not own a live snapshot. The
    // mutex stays held from here until the value and its revision are both stored, which keeps new
    // snapshots from starting halfway.
    s.holds_released.wait(lock, [&s] { return s.holds == 0; });
    const std::uint64_t rev = s.current.fetch_add(1) + 1;
    input.value = std::move(value);
    input.changed_at = rev;
}

template <typename T_>
T_ get_input(const detail::Input<T_>& input, Dep d) {
    assert(input.value.has_value() && "input read before it was set");
    // Recorded even when the input is unset, so that the first set invalidates a query that read
    // the default value.
    detail::record(d);
    return input.value ? *input.value : T_{};
}

} // namespace

bool same_pointer(const ::vantu::MatrixPointer& a, const ::vantu::MatrixPointer& b) {
    return a.nimbalfilename() == b.nimbalfilename() && same_list(a.geneselection(), b.geneselection()) &&
           same_list(a.cellselection(), b.cellselection());
}

DatabaseImpl::DatabaseImpl(WorkflowQueries queries)
    : my_storage(std::make_shared<detail::Storage>(std::move(queries))) {}
DatabaseImpl::DatabaseImpl() : DatabaseImpl(default_queries()) {}
// Shares existing storage instead of creating it; snapshot() builds its copy with this.
DatabaseImpl::DatabaseImpl(std::shared_ptr<detail::Storage> storage) : my_storage(std::move(storage)) {}
DatabaseImpl::DatabaseImpl(DatabaseImpl&&) noexcept = default;
DatabaseImpl& DatabaseImpl::operator=(DatabaseImpl&&) noexcept = default;
DatabaseImpl::~DatabaseImpl() = default;

// Like the other setters, advances the revision even if the value is equal to the old one. Callers
// who want to keep memos valid compare first, as set_matrix and set_parameters do.
void DatabaseImpl::set_input_matrix(const ::vantu::MatrixPointer& value) {
    log_set("set input_matrix: " + debug_form(value));
    set_input(*my_storage, my_storage->input_matrix, value);
}
void DatabaseImpl::set_pca_parameters(const ::vantu::PcaParameters& value) {
    log_set("set pca_parameters: " + debug_form(value));
    set_input(*my_storage, my_storage->pca_parameters, value);
}
void DatabaseImpl::set_clustering_parameters(const ::vantu::ClusteringParameters& value) {
    log_set("set clustering_parameters: " + debug_form(value));
    set_input(*my_storage, my_storage->clustering_parameters, value);
}
void DatabaseImpl::set_tsne_parameters(const ::vantu::TsneParameters& value) {
    log_set("set tsne_parameters: " + debug_form(value));
    set_input(*my_storage, my_storage->tsne_parameters, value);
}
void DatabaseImpl::set_umap_parameters(const ::vantu::UmapParameters& value) {
    log_set("set umap_parameters: " + debug_form(value));
    set_input(*my_storage, my_storage->umap_parameters, value);
}
void DatabaseImpl::set_id(std::uint64_t value) { set_input(*my_storage, my_storage->id, value); }

::vantu::MatrixPointer DatabaseImpl::input_matrix() { return get_input(my_storage->input_matrix, Dep::InputMatrix); }
::vantu::PcaParameters DatabaseImpl::pca_parameters() {
    return get_input(my_storage->pca_parameters, Dep::PcaParameters);
}
::vantu::ClusteringParameters DatabaseImpl::clustering_parameters() {
    return get_input(my_storage->clustering_parameters, Dep::ClusteringParameters);
}
::vantu::TsneParameters DatabaseImpl::tsne_parameters() {
    return get_input(my_storage->tsne_parameters, Dep::TsneParameters);
}
::vantu::UmapParameters DatabaseImpl::umap_parameters() {
    return get_input(my_storage->umap_parameters, Dep::UmapParameters);
}
std::uint64_t DatabaseImpl::id() { return get_input(my_storage->id, Dep::Id); }

namespace {

// Declared ahead because validation is recursive: fetch asks for the revision of a dependency,
// which may fetch that dependency in turn.
std::uint64_t changed_at(DatabaseImpl& db, detail::Storage& s, Dep d);

/// Reads a derived query: reuse the memo when what it read is unchanged,
/// else run the body; early cut-off on an equal value.
template <typename V_, typename Body_>
Result<V_> fetch(DatabaseImpl& db, detail::Storage& s, detail::Memo<V_>& m, Dep self, std::atomic<std::uint64_t>& runs,
                 const Body_& body) {
    // The mutex is not recursive, so query bodies must not reach themselves again, directly or
    // through other queries.
    std::unique_lock lock(m.compute);
    const std::uint64_t rev = s.current.load();
    if (m.present) {
        bool valid = m.verified_at == rev;
        if (!valid) {
            valid = true;
            // Dependencies are checked in first-read order, stopping at the first change. This
            // avoids running a later dependency that the body might not read again now that an
            // earlier one has changed.
            for (const Dep d : m.deps) {
                if (changed_at(db, s, d) > m.verified_at) {
                    valid = false;
                    break;
                }
            }
        }
        if (valid) {
            // Stamping the current revision makes the next fetch at this revision skip the
            // dependency walk. For example, tsne verified at 5 is stamped 6 after a change at 6 to
            // an input that it does not read, directly or indirectly.
            m.verified_at = rev;
            detail::record(self);
            return m.result;
        }
    }
    runs.fetch_add(1);
    detail::Frame frame;
    detail::t_frames.push_back(&frame);
    Result<V_> result;
    // Exceptions become error results, so the frame is popped and the caller gets a value.
    // Ordinary errors are memoised like values; a cancellation is marked, because it says nothing
    // about the inputs.
    try {
        result = body ? body(db) : Result<V_>::fail("query not available");
    } catch (const QueryCanceled& c) {
        result = Result<V_>::fail(c.error);
        frame.untracked = true;
    } catch (const std::exception& e) {
        result = Result<V_>::fail(e.what());
    }
    detail::t_frames.pop_back();
    // With the own frame popped, this charges the calling query. Passing the mark on keeps a
    // caller that consumed a cancelled result from being memoised too.
    detail::record(self, frame.untracked);
    if (frame.untracked) {
        return result; // a cancelled result is never memoised
    }
    // Early cut-off: if pca reruns at 6 and yields equal scores, its changed_at stays at, say, 3,
    // and a cluster memo verified at 5 remains valid without a run.
    if (m.present && result == m.result) {
        result = m.result; // keep the old object and its change revision
    } else {
        m.changed_at = rev;
    }
    m.result = result;
    m.deps = std::move(frame.deps);
    m.verified_at = rev;
    m.present = true;
    return result;
}

/// The change revision of a derived query's memo (after it was verified).
std::uint64_t memo_changed_at(detail::MemoBase& m) {
    std::lock_guard lock(m.compute);
    // Without a memo the answer is the largest revision, which exceeds any verified_at and forces
    // the dependent query to run.
    return m.present ? m.changed_at : std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t changed_at(DatabaseImpl& db, detail::Storage& s, Dep d) {
    // The dependency's own reads must not be charged to the query being
    // verified: verify it in a frame of its own.
    detail::Frame scratch;
    detail::t_frames.push_back(&scratch);
    std::uint64_t at = std::numeric_limits<std::uint64_t>::max();
    switch (d) {
    case Dep::InputMatrix: at = s.input_matrix.changed_at; break;
    case Dep::PcaParameters: at = s.pca_parameters.changed_at; break;
    case Dep::ClusteringParameters: at = s.clustering_parameters.changed_at; break;
    case Dep::TsneParameters: at = s.tsne_parameters.changed_at; break;
    case Dep::UmapParameters: at = s.umap_parameters.changed_at; break;
    case Dep::Id: at = s.id.changed_at; break;
    // A derived dependency is fetched first, which validates or reruns it; only then does its
    // memo's changed_at hold for the current revision.
    case Dep::Pca:
        db.pca();
        at = memo_changed_at(s.pca);
        break;
    case Dep::Cluster:
        db.cluster();
        at = memo_changed_at(s.cluster);
        break;
    case Dep::Tsne:
        db.tsne();
        at = memo_changed_at(s.tsne);
        break;
    case Dep::Umap:
        db.umap();
        at = memo_changed_at(s.umap);
        break;
    }
    detail::t_frames.pop_back();
    // A cancelled dependency leaves its old memo in place, whose revision could wrongly pass as
    // unchanged. Reporting the maximum makes the dependent query run instead.
    if (scratch.untracked) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return at;
}

} // namespace

// The memo, the Dep value and the counter must belong to the same query here, since changed_at
// finds the memo again by its Dep value.
Result<FloatMat2> DatabaseImpl::pca() {
    return fetch(*this, *my_storage, my_storage->pca, Dep::Pca, my_storage->pca_runs, my_storage->queries.pca);
}
Result<Labels> DatabaseImpl::cluster() {
    return fetch(*this, *my_storage, my_storage->cluster, Dep::Cluster, my_storage->cluster_runs,
                 my_storage->queries.cluster);
}
Result<FloatMat2> DatabaseImpl::tsne() {
    return fetch(*this, *my_storage, my_storage->tsne, Dep::Tsne, my_storage->tsne_runs, my_storage->queries.tsne);
}
Result<FloatMat2> DatabaseImpl::umap() {
    return fetch(*this, *my_storage, my_storage->umap, Dep::Umap, my_storage->umap_runs, my_storage->queries.umap);
}

// Reads the stored value directly, so an unset id counts as 0 and the first call returns 1. As an
// input change it also waits for snapshots and raises pending, but only queries that depend on id
// become stale.
std::uint64_t DatabaseImpl::increment() {
    const std::uint64_t next = (my_storage->id.value ? *my_storage->id.value : 0) + 1;
    set_id(next);
    return next;
}

// The pointer must be the one last loaded into this object; the argument serves just the
// assertion. The reference holds as long as some owner keeps the matrix, which a later set_matrix
// on this object gives up.
const pelta::AdaptiveFeatureBarcodeMatrix& DatabaseImpl::get_matrix(const ::vantu::MatrixPointer& pointer) const {
    assert(my_matrix && same_pointer(my_matrix->pointer, pointer));
    (void)pointer;
    return *my_matrix->matrix;
}

// Hands out shared ownership, so the matrix outlives a later set_matrix; null when nothing is
// loaded.
std::shared_ptr<const pelta::AdaptiveFeatureBarcodeMatrix> DatabaseImpl::loaded_matrix() const {
    return my_matrix ? my_matrix->matrix : nullptr;
}

// Loads a matrix and then makes its pointer the input. An equal pointer returns at once: no load,
// no new revision, and the memos stay valid.
std::optional<Error> DatabaseImpl::set_matrix(const ::vantu::MatrixPointer& pointer) {
    if (my_matrix && same_pointer(my_matrix->pointer, pointer)) {
        return std::nullopt;
    }
    // Dropped before the load, so this object does not keep the old matrix in memory beside the
    // new one. After a failed load nothing is held, and the next call loads again whatever its
    // pointer.
    my_matrix.reset();
    tessik::log::info(kLogTarget, "loading " + pointer.nimbalfilename());
    try {
        const pelta::NimbalReader reader = pelta::NimbalReader::open(pointer.nimbalfilename());
        const pelta::NimbalSection section = reader.get_section();
        if (section.Matrices.empty()) {
            return Error{"the dataset holds no feature-barcode matrix"};
        }
        using Span = std::span<const std::uint32_t>;
        // A repeated field cannot tell "not sent" from "empty", so an empty selection is passed on
        // as absent. The spans view the request's own storage, which must stay unchanged during
        // the read.
        std::optional<Span> genes;
        std::optional<Span> cells;
        if (!pointer.geneselection().empty()) {
            genes = Span(pointer.geneselection().data(), static_cast<std::size_t>(pointer.geneselection().size()));
        }
        if (!pointer.cellselection().empty()) {
            cells = Span(pointer.cellselection().data(), static_cast<std::size_t>(pointer.cellselection().size()));
        }
        auto loaded =
            pelta::read_adaptive_csr_matrix(reader, section.Matrices.front(), "Gene Expression", genes, cells, 3.0);
        my_storage->loads.fetch_add(1);
        my_matrix =
            Loaded{pointer, std::make_shared<const pelta::AdaptiveFeatureBarcodeMatrix>(std::move(loaded.first))};
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    // Set after the matrix is in place, so a query that reads the new pointer and calls get_matrix
    // finds the matching one.
    set_input_matrix(pointer);
    return std::nullopt;
}

// Applies a request's parameters, setting just those inputs whose value differs so that unaffected
// memos survive. Missing PCA and clustering parameters are replaced by defaults; missing t-SNE or
// UMAP parameters leave the earlier input as it is.
std::optional<Error> DatabaseImpl::set_parameters(const ::vantu::AnalysisParams& params) {
    ::vantu::PcaParameters pca;
    if (params.has_pcaparams()) {
        pca = params.pcaparams();
    } else {
        pca.set_numpcs(12);
        pca.set_normalizationmode(::vantu::PcaNormalizationMode_Oxbrin);
    }

    ::vantu::ClusteringParameters clustering;
    if (params.has_clusteringparams()) {
        clustering = params.clusteringparams();
    } else {
        clustering.mutable_louvain()->set_neighbors(20);
        clustering.set_clusteringtype(::vantu::ClusteringType_Louvain);
    }
    if (!my_storage->clustering_parameters.value ||
        !same_clustering(*my_storage->clustering_parameters.value, clustering)) {
        set_clustering_parameters(clustering);
    }

    if (params.has_tsneparams()) {
        const ::vantu::TsneParameters& tsne = params.tsneparams();
        // Compared with the PCA settings of this request, defaults included: without PCA
        // parameters, 12 input components pass and 13 are refused.
        if (tsne.inputpcs() > pca.numpcs()) {
            return Error{"t-SNE input_pcs > PCA num_pcs!"};
        }
        if (!my_storage->tsne_parameters.value || !same_tsne(*my_storage->tsne_parameters.value, tsne)) {
            set_tsne_parameters(tsne);
        }
    }
    if (params.has_umapparams()) {
        const ::vantu::UmapParameters& umap = params.umapparams();
        if (!my_storage->umap_parameters.value || !same_umap(*my_storage->umap_parameters.value, umap)) {
            set_umap_parameters(umap);
        }
    }
    const auto& current = my_storage->pca_parameters.value;
    if (!current || current->numpcs() != pca.numpcs() || current->normalizationmode() != pca.normalizationmode()) {
        set_pca_parameters(pca);
    }
    return std::nullopt;
}

DatabaseImpl DatabaseImpl::snapshot() const {
    assert(detail::t_frames.empty() && "snapshot taken inside a running query");
    DatabaseImpl copy(my_storage);
    // The matrix lives in the database object, not in the shared storage, so the snapshot takes
    // its own reference to match the input pointer it will read.
    copy.my_matrix = my_matrix;
    // Blocks setters until the last owner of this hold is gone, so the inputs stay fixed for the
    // snapshot's lifetime. For the same reason, a setter must not be called on the snapshot
    // itself.
    copy.my_hold = std::make_shared<detail::SnapshotHold>(my_storage);
    return copy;
}

// The counters are loaded one after another, so while queries run the numbers need not belong to
// one moment.
DatabaseImpl::Counts DatabaseImpl::counts() const {
    const detail::Storage& s = *my_storage;
    return Counts{s.pca_runs.load(), s.cluster_runs.load(), s.tsne_runs.load(), s.umap_runs.load(), s.loads.load()};
}

std::optional<Error> check_cancellation(DatabaseImpl& db) {
    detail::Storage& s = db.storage();
    if (s.pending.load() > s.current.load()) {
        // Marks the running query even if its body turns the returned error into an ordinary
        // result, so that result is not memoised either.
        if (!detail::t_frames.empty()) {
            detail::t_frames.back()->untracked = true;
        }
        tessik::log::info(kLogTarget, "canceling query!");
        return Error{"query canceled"};
    }
    return std::nullopt;
}

// Wraps the check for code that takes a plain callback: the exception unwinds to fetch, which
// turns it into an unmemoised error. The callback refers to db and must not outlive it.
std::function<void()> cancel_check(DatabaseImpl& db) {
    return [&db] {
        if (auto e = check_cancellation(db)) {
            throw QueryCanceled{*e};
        }
    };
}

} // namespace vantu::workflow
