// The analysis database over stand-in query bodies that count their runs:
// memoisation, early cut-off, the parameter rules and cancellation.

#include "vantu/workflow/incremental.h"

#include "vantu/workflow/analysis_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

namespace vantu::workflow {
namespace {

/// Bodies that derive their values from the parameters alone; `pca_value`
/// lets a test make a recomputation give the same or another value.
struct Fake {
    // Fills every cell of the fake PCA matrix. It is not a database input, so changing it alone
    // leaves the memo valid; it shows only when a real input change makes the PCA body run again.
    std::atomic<int> pca_value{1};
    // While true, the t-SNE body keeps polling for cancellation instead of finishing. Atomic
    // because the test thread writes it while a reader thread runs the body.
    std::atomic<bool> block_tsne{false};
    // Set by the t-SNE body and never cleared, so it tells a test about the first run only.
    std::atomic<bool> tsne_started{false};

    // Three of the four bodies are independent of each other and meet only in db.pca(). The PCA
    // and t-SNE bodies capture this, so the Fake must outlive every database and snapshot that can
    // run them.
    WorkflowQueries queries() {
        WorkflowQueries q;
        // The matrix pointer's value is discarded, but reading it records the dependency; without
        // that read a new pointer would not rerun PCA.
        q.pca = [this](DatabaseImpl& db) {
            (void)db.input_matrix();
            const auto p = db.pca_parameters();
            if (auto e = check_cancellation(db)) {
                return Result<FloatMat2>::fail(*e);
            }
            // 99 components is the agreed trigger for an ordinary failure, which is memoised,
            // unlike the cancellation error returned just above.
            if (p.numpcs() == 99) {
                return Result<FloatMat2>::fail("invalid k");
            }
            // The shape depends on the component count, so going from 4 to 5 gives a 3x5 matrix
            // that differs from the 3x4 one even with the same fill value. Other PCA parameters do
            // not affect the result.
            FloatMat2 m(3, p.numpcs());
            m.data.setConstant(pca_value.load());
            return Result<FloatMat2>::ok(std::move(m));
        };
        // Gives one label per PCA row, each equal to the clustering type. Changing k or the
        // neighbour count therefore reruns this body but yields equal labels.
        q.cluster = [](DatabaseImpl& db) {
            const auto c = db.clustering_parameters();
            const auto pca = db.pca();
            if (!pca.is_ok()) {
                return Result<Labels>::fail(*pca.error);
            }
            return Result<Labels>::ok(Labels(pca.value->rows(), static_cast<std::int16_t>(c.clusteringtype())));
        };
        q.tsne = [this](DatabaseImpl& db) {
            const auto t = db.tsne_parameters();
            const auto pca = db.pca();
            if (!pca.is_ok()) {
                return Result<FloatMat2>::fail(*pca.error);
            }
            // Raised only after PCA has been read, so a test that sees it knows the PCA body is
            // done and cancellation can only be met in the loop below.
            tsne_started = true;
            // Leaves either when the test clears the flag or when a setter has raised the pending
            // revision. Without the check inside, a setter would wait forever for the snapshot
            // running this body.
            while (block_tsne.load()) {
                if (auto e = check_cancellation(db)) {
                    return Result<FloatMat2>::fail(*e);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            FloatMat2 m(pca.value->rows(), t.ndims());
            return Result<FloatMat2>::ok(std::move(m));
        };
        q.umap = [](DatabaseImpl& db) {
            const auto u = db.umap_parameters();
            const auto pca = db.pca();
            if (!pca.is_ok()) {
                return Result<FloatMat2>::fail(*pca.error);
            }
            FloatMat2 m(pca.value->rows(), static_cast<std::size_t>(u.embeddingdim()));
            m.data.setConstant(u.mindist());
            return Result<FloatMat2>::ok(std::move(m));
        };
        return q;
    }
};

::vantu::AnalysisParams params(std::uint32_t pcs, double min_dist) {
    ::vantu::AnalysisParams p;
    // Clustering parameters are left absent, so set_parameters fills in its defaults. The two
    // t-SNE input components below must not exceed pcs, or the whole request is refused.
    p.mutable_pcaparams()->set_numpcs(pcs);
    p.mutable_tsneparams()->set_inputpcs(2);
    p.mutable_tsneparams()->set_ndims(2);
    p.mutable_tsneparams()->set_perplexity(30);
    p.mutable_umapparams()->set_mindist(min_dist);
    p.mutable_umapparams()->set_embeddingdim(2);
    return p;
}

struct DatabaseTest : ::testing::Test {
    Fake fake;
    // Declared after fake on purpose: members are built in order and destroyed in reverse, so the
    // bodies' pointer to fake stays valid for the database's whole life.
    DatabaseImpl db{fake.queries()};

    void SetUp() override {
        // Must come before any query, because reading an input that was never set trips an assert.
        set_startup_inputs(db);
        ::vantu::MatrixPointer p;
        // The pointer is stored as a plain input rather than through set_matrix, and the fake
        // bodies never open the file, so any name will do.
        p.set_nimbalfilename("unused");
        db.set_input_matrix(p);
    }

    // Brings all four memos up to date, PCA through the other three. The snapshot must die on
    // return: a caller that still held it would block in its next setter on the same thread.
    void read_all() {
        DatabaseImpl snap = db.snapshot();
        ASSERT_TRUE(snap.cluster().is_ok());
        ASSERT_TRUE(snap.tsne().is_ok());
        ASSERT_TRUE(snap.umap().is_ok());
    }
};

TEST(FloatMat2Test, ValueEquality) {
    FloatMat2 a(2, 2), b(2, 2);
    a.data(0, 0) = 0.0;
    b.data(0, 0) = -0.0;
    EXPECT_EQ(a, b);
    a.data(1, 1) = std::numeric_limits<double>::quiet_NaN();
    b.data(1, 1) = std::numeric_limits<double>::quiet_NaN();
    // NaN differs from itself, so a recomputed matrix holding NaN never counts as unchanged and
    // the queries over it run again.
    EXPECT_FALSE(a == b);
    // Both hold six values, so this checks that the shape is compared and not just the data.
    EXPECT_FALSE(FloatMat2(2, 3) == FloatMat2(3, 2));
    EXPECT_EQ(Error{"x"}.display(), "Error(x)");
}

TEST_F(DatabaseTest, ChangingOnlyUmapRecomputesOnlyUmap) {
    ASSERT_FALSE(db.set_parameters(params(4, 0.1)));
    read_all();
    EXPECT_EQ(db.counts().pca, 1u);
    // The same request again: everything from memory.
    ASSERT_FALSE(db.set_parameters(params(4, 0.1)));
    read_all();
    auto c = db.counts();
    EXPECT_EQ(c.pca, 1u);
    EXPECT_EQ(c.cluster, 1u);
    EXPECT_EQ(c.tsne, 1u);
    EXPECT_EQ(c.umap, 1u);
    // Only the UMAP parameters change.
    ASSERT_FALSE(db.set_parameters(params(4, 0.3)));
    read_all();
    c = db.counts();
    EXPECT_EQ(c.pca, 1u);
    EXPECT_EQ(c.cluster, 1u);
    EXPECT_EQ(c.tsne, 1u);
    EXPECT_EQ(c.umap, 2u);
    // Bumping id (a cancel while nothing runs) changes no memo.
    db.increment();
    // No fake body reads id, so the new revision finds every memo's recorded reads unchanged.
    read_all();
    EXPECT_EQ(db.counts().pca, 1u);
    EXPECT_EQ(db.counts().umap, 2u);
}

// Every compared field: a change of one parameter recomputes exactly the
// queries that read it (a PCA result equal to the old one keeps the rest).
TEST_F(DatabaseTest, EachParameterChangeRecomputesItsQueries) {
    ::vantu::AnalysisParams base = params(4, 0.1);
    // Gives explicit values to fields that params() leaves unset, so that each case below,
    // including those that clear a whole message, really differs from the base.
    auto* clustering = base.mutable_clusteringparams();
    clustering->mutable_louvain()->set_neighbors(20);
    clustering->mutable_kclustering()->set_k(3);
    base.mutable_tsneparams()->set_theta(0.5);
    base.mutable_umapparams()->set_spread(1.0);
    base.mutable_umapparams()->set_nneighbors(15);
    using Change = void (*)(::vantu::AnalysisParams&);
    struct Case {
        const char* name;
        Change change;
        DatabaseImpl::Counts runs; // pca, cluster, tsne, umap
    };
    // The last number is loads, which the loop does not compare.
    const DatabaseImpl::Counts tsne{0, 0, 1, 0, 0}, umap{0, 0, 0, 1, 0}, cluster{0, 1, 0, 0, 0};
    // Each case keeps input_pcs within the component count, for example 3 against 4. The
    // normalization mode reruns PCA alone since the fake result stays equal, while five components
    // change its shape and rerun all four.
    const Case cases[] = {
        {"perplexity", [](auto& p) { p.mutable_tsneparams()->set_perplexity(20); }, tsne},
        {"input_pcs", [](auto& p) { p.mutable_tsneparams()->set_inputpcs(3); }, tsne},
        {"n_dims", [](auto& p) { p.mutable_tsneparams()->set_ndims(3); }, tsne},
        {"theta", [](auto& p) { p.mutable_tsneparams()->set_theta(0.0); }, tsne},
        {"min_dist", [](auto& p) { p.mutable_umapparams()->set_mindist(0.2); }, umap},
        {"spread", [](auto& p) { p.mutable_umapparams()->set_spread(2.0); }, umap},
        {"n_neighbors", [](auto& p) { p.mutable_umapparams()->set_nneighbors(16); }, umap},
        {"embedding_dim", [](auto& p) { p.mutable_umapparams()->set_embeddingdim(3); }, umap},
        {"neighbors", [](auto& p) { p.mutable_clusteringparams()->mutable_louvain()->set_neighbors(0); }, cluster},
        {"louvain absent", [](auto& p) { p.mutable_clusteringparams()->clear_louvain(); }, cluster},
        {"k", [](auto& p) { p.mutable_clusteringparams()->mutable_kclustering()->set_k(4); }, cluster},
        {"cluster_style",
         [](auto& p) {
             p.mutable_clusteringparams()->mutable_kclustering()->set_clusterstyle(
                 ::vantu::KClusteringStyle_SphericalKMeans);
         },
         cluster},
        {"kclustering absent", [](auto& p) { p.mutable_clusteringparams()->clear_kclustering(); }, cluster},
        {"clustering_type",
         [](auto& p) { p.mutable_clusteringparams()->set_clusteringtype(::vantu::ClusteringType_Kcluster); }, cluster},
        {"normalization_mode",
         [](auto& p) { p.mutable_pcaparams()->set_normalizationmode(::vantu::PcaNormalizationMode_Seurat); },
         {1, 0, 0, 0, 0}},
        {"num_pcs", [](auto& p) { p.mutable_pcaparams()->set_numpcs(5); }, {1, 1, 1, 1, 0}},
    };
    // Restoring the base may itself rerun queries changed by the previous case, so the counts are
    // taken after that read. They only grow, so the unsigned differences cannot wrap.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(db.set_parameters(base));
        read_all();
        const DatabaseImpl::Counts before = db.counts();
        ::vantu::AnalysisParams changed = base;
        c.change(changed);
        ASSERT_FALSE(db.set_parameters(changed));
        read_all();
        const DatabaseImpl::Counts after = db.counts();
        EXPECT_EQ(after.pca - before.pca, c.runs.pca);
        EXPECT_EQ(after.cluster - before.cluster, c.runs.cluster);
        EXPECT_EQ(after.tsne - before.tsne, c.runs.tsne);
        EXPECT_EQ(after.umap - before.umap, c.runs.umap);
    }
}

TEST_F(DatabaseTest, EqualRecomputationKeepsDependants) {
    ASSERT_FALSE(db.set_parameters(params(4, 0.1)));
    read_all();
    // A new matrix pointer recomputes PCA; an equal result keeps the rest.
    ::vantu::MatrixPointer p;
    p.set_nimbalfilename("other");
    db.set_input_matrix(p);
    read_all();
    EXPECT_EQ(db.counts().pca, 2u);
    EXPECT_EQ(db.counts().cluster, 1u);
    EXPECT_EQ(db.counts().umap, 1u);
    // A different result recomputes everything over it.
    fake.pca_value = 7;
    // A new pointer is needed here because the changed fill value is invisible to the database
    // until something PCA reads has changed.
    p.set_nimbalfilename("third");
    db.set_input_matrix(p);
    read_all();
    EXPECT_EQ(db.counts().pca, 3u);
    EXPECT_EQ(db.counts().cluster, 2u);
    EXPECT_EQ(db.counts().tsne, 2u);
    EXPECT_EQ(db.counts().umap, 2u);
}

TEST_F(DatabaseTest, ErrorsAreMemoisedAndPassedOn) {
    // The request is accepted, as 2 input components are below 99; the failure arises only when
    // the PCA body runs.
    ASSERT_FALSE(db.set_parameters(params(99, 0.1)));
    {
        DatabaseImpl snap = db.snapshot();
        EXPECT_EQ(snap.umap().error, Error{"invalid k"});
        EXPECT_EQ(snap.cluster().error, Error{"invalid k"});
    }
    DatabaseImpl snap = db.snapshot();
    EXPECT_EQ(snap.umap().error, Error{"invalid k"});
    // Four reads through two snapshots, yet one run: the dependants pass on the stored error.
    EXPECT_EQ(db.counts().pca, 1u);
}

TEST_F(DatabaseTest, ParameterRules) {
    ::vantu::AnalysisParams p = params(20, 0.1);
    // 30 input components against 20 PCA components breaks the rule; equality, tried below with 20
    // and 20, is allowed.
    p.mutable_tsneparams()->set_inputpcs(30);
    p.mutable_clusteringparams()->set_clusteringtype(::vantu::ClusteringType_Kcluster);
    EXPECT_EQ(db.set_parameters(p), Error{"t-SNE input_pcs > PCA num_pcs!"});
    // The clustering input was set before the refusal; PCA was not.
    EXPECT_EQ(db.clustering_parameters().clusteringtype(), ::vantu::ClusteringType_Kcluster);
    EXPECT_EQ(db.pca_parameters().numpcs(), 0u);
    p.mutable_tsneparams()->set_inputpcs(20);
    EXPECT_FALSE(db.set_parameters(p));
    // Without PCA parameters the default of 12 components applies.
    ::vantu::AnalysisParams q;
    q.mutable_tsneparams()->set_inputpcs(13);
    EXPECT_EQ(db.set_parameters(q), Error{"t-SNE input_pcs > PCA num_pcs!"});
    q.mutable_tsneparams()->set_inputpcs(12);
    EXPECT_FALSE(db.set_parameters(q));
    EXPECT_EQ(db.pca_parameters().numpcs(), 12u);
    // Absent clustering parameters replace the Kcluster input stored earlier with the default
    // rather than leaving it in place.
    EXPECT_TRUE(db.clustering_parameters().has_louvain());
    EXPECT_EQ(db.clustering_parameters().louvain().neighbors(), 20);
}

TEST_F(DatabaseTest, CancellationStopsRunningQueryAndIsNotMemoised) {
    ASSERT_FALSE(db.set_parameters(params(4, 0.1)));
    fake.block_tsne = true;
    Result<FloatMat2> seen;
    // The snapshot is taken in the capture, on this thread, so its hold exists before increment()
    // is called. It is released when the finished thread destroys the lambda.
    std::thread reader([&, snap = db.snapshot()]() mutable { seen = snap.tsne(); });
    while (!fake.tsne_started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // increment() raises the pending revision and waits for the snapshot.
    db.increment();
    // Joining first makes it safe to read seen, which the other thread writes without a lock.
    reader.join();
    EXPECT_EQ(seen.error, Error{"query canceled"});
    // The cancelled result was not memoised: the next read computes.
    fake.block_tsne = false;
    DatabaseImpl snap = db.snapshot();
    const Result<FloatMat2> again = snap.tsne();
    ASSERT_TRUE(again.is_ok());
    // The cancelled run counts too, since its body had started.
    EXPECT_EQ(db.counts().tsne, 2u);
}

TEST_F(DatabaseTest, SetterWaitsForSnapshotsOfSnapshotsDroppedOnOtherThreads) {
    ASSERT_FALSE(db.set_parameters(params(4, 0.1)));
    // Held by unique_ptr so that each snapshot can be moved into another thread's lambda and
    // destroyed there.
    auto outer = std::make_unique<DatabaseImpl>(db.snapshot());
    auto inner = std::make_unique<DatabaseImpl>(outer->snapshot());
    std::atomic<bool> set{false};
    std::thread setter([&] {
        db.increment();
        set = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // While the setter waits, a snapshot of a live snapshot is still taken.
    { const DatabaseImpl third = inner->snapshot(); }
    std::thread([o = std::move(outer)] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Dropping outer is not enough: inner has a hold of its own, independent of the snapshot it
    // came from.
    EXPECT_FALSE(set.load());
    std::thread([i = std::move(inner)] {}).join();
    setter.join();
    EXPECT_TRUE(set.load());
}

TEST_F(DatabaseTest, ConcurrentReadersComputeOnce) {
    ASSERT_FALSE(db.set_parameters(params(4, 0.1)));
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // Each reader owns its snapshot, taken here before its thread starts, so the threads share
        // only the storage behind it.
        readers.emplace_back([snap = db.snapshot()]() mutable { EXPECT_TRUE(snap.umap().is_ok()); });
    }
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(db.counts().pca, 1u);
    EXPECT_EQ(db.counts().umap, 1u);
}

} // namespace
} // namespace vantu::workflow
