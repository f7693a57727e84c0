/*
 * Tests the t-SNE engine from its similarity helpers, through whole runs on the state or the flat
 * handle, up to the query function that checks and clamps a request. Engine runs print progress to
 * standard error, so the tests capture it and many treat the text as part of the result. Runs that
 * should agree are compared for exact equality, not within a tolerance: the same input must give
 * the same layout however the iterations are split, however many threads work, and whatever else
 * draws from the C library's generator.
 */
#include "tessik/bhtsne/barnes_hut_tsne.h"
#include "tessik/bhtsne/tsne.h"
#include "tessik/bhtsne/tsne_api.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/core/log_capture.h"
#include "tessik/core/memory_budget.h"
#include "tessik/testing/quality.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessik::bhtsne {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using log::LogCapture;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". Matching is case-sensitive.
int count(const std::string& text, const std::string& needle) {
    int c = 0;
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        ++c;
    }
    return c;
}

TEST(SymmetrizeMatrix, MirroredAndUnmirroredEntries) {
    // Row 0: (0,1)=0.2 mirrored by (1,0)=0.4; (0,2)=0.6 has no mirror.
    std::vector<std::uint32_t> row_start{0, 2, 3, 3};
    std::vector<std::uint32_t> col{1, 2, 0};
    std::vector<double> val{0.2, 0.6, 0.4};
    symmetrizeMatrix(row_start, col, val, 3);
    // Row 2 starts empty and gains the mirror entry (2,0), so the stored entries grow from 3 to 4,
    // while the mirrored pair keeps its two slots.
    EXPECT_EQ(row_start, (std::vector<std::uint32_t>{0, 2, 3, 4}));
    EXPECT_EQ(col, (std::vector<std::uint32_t>{1, 2, 0, 0}));
    ASSERT_EQ(val.size(), 4u);
    // A missing mirror counts as 0: the pair 0 and 1 gives (0.2 + 0.4) / 2 and the pair 0 and 2
    // gives (0.6 + 0) / 2, so all four entries become 0.3.
    EXPECT_DOUBLE_EQ(val[0], 0.3);
    EXPECT_DOUBLE_EQ(val[1], 0.3);
    EXPECT_DOUBLE_EQ(val[2], 0.3);
    EXPECT_DOUBLE_EQ(val[3], 0.3);
}

TEST(ComputeGaussianPerplexity, RowsReachTheTargetEntropy) {
    const DenseMat x = testing::make_blobs(40, 3, 2, 4.0, 5);
    std::vector<double> p(40 * 40);
    computeGaussianPerplexity(x.data(), 40, 3, p.data(), 5.0);
    for (int i = 0; i < 40; ++i) {
        double sum = 0.0;
        double h = 0.0;
        for (int j = 0; j < 40; ++j) {
            const double v = p[static_cast<std::size_t>(i) * 40 + static_cast<std::size_t>(j)];
            sum += v;
            // Zero entries, such as a point's similarity to itself, add nothing to the entropy;
            // without the guard 0 · log(0) would turn the sum into NaN.
            if (v > 0) {
                h -= v * std::log(v);
            }
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
        // Perplexity is the exponential of the entropy in nats, so exp(h) must return the 5.0 that
        // was asked for.
        EXPECT_NEAR(std::exp(h), 5.0, 1e-3);
    }
}

/// One engine run on a fixed input, stepped `step` iterations at a time.
std::vector<double> run_engine(const DenseMat& input, double theta, int max_iter, int step, std::string* err) {
    // The engine centres and scales its input in place, so each run works on a copy and the caller
    // can pass the same matrix again.
    DenseMat x = input;
    std::vector<double> y(static_cast<std::size_t>(x.rows()) * 2, 0.0);
    CaptureStderr();
    TSNEState* st = init_tsne(x.data(), static_cast<int>(x.rows()), static_cast<int>(x.cols()), y.data(), 2, 5.0, theta,
                              kTsneSeed, false, nullptr, false, max_iter, 250, 250);
    // Each call advances by at most step iterations, so the loop ends only for a positive step.
    while (!step_tsne_by(st, step)) {
    }
    EXPECT_TRUE(step_tsne_by(st, step)); // a completed run stays complete
    // Frees the state alone; y belongs to this function and stays valid for the return.
    free_tsne(st);
    *err = GetCapturedStderr();
    return y;
}

TEST(TsneEngine, SteppingDoesNotChangeTheRunAndProgressLinesAreExact) {
    const DenseMat input = testing::make_blobs(60, 4, 3, 5.0, 11);
    for (double theta : {0.5, 0.0}) {
        SCOPED_TRACE(theta);
        std::string err_whole;
        std::string err_steps;
        // One call of 1000 iterations against 100 calls of 10: the layouts must match in every
        // bit, as momentum, gains and the iteration number carry over in the state.
        const std::vector<double> whole = run_engine(input, theta, 1000, 1000, &err_whole);
        const std::vector<double> steps = run_engine(input, theta, 1000, 10, &err_steps);
        EXPECT_EQ(whole, steps);
        for (double v : whole) {
            ASSERT_TRUE(std::isfinite(v));
        }
        const std::string& err = err_steps;
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // log begins with exactly these lines.
        EXPECT_EQ(err.rfind("Using random seed: 209652396\n"
                            "Using no_dims = 2, perplexity = 5.000000, and theta = " +
                                std::string(theta == 0.0 ? "0.000000" : "0.500000") +
                                "\nUsing max_iter = 1000, stop_lying_iter = 250, mom_switch_iter = 250\n"
                                "Computing input similarities...\n",
                            0),
                  0u)
            << err;
        if (theta == 0.0) {
            EXPECT_NE(err.find("Exact?Symmetrizing...\nInput similarities computed in "), std::string::npos);
            EXPECT_NE(err.find(" seconds!\nLearning embedding...\n"), std::string::npos);
        } else {
            EXPECT_NE(err.find("Building tree...\n - point 0 of 60\nInput similarities computed in "),
                      std::string::npos);
            EXPECT_TRUE(
                std::regex_search(err, std::regex(R"( seconds \(sparsity = 0\.\d{6}\)!\nLearning embedding\.\.\.\n)")));
        }
        // Iterations 50, 100, …, 950 and 999; none for 0.
        EXPECT_EQ(count(err, "Iteration "), 20);
        // The last iteration is 999, not a multiple of 50, and still gets a cost line.
        EXPECT_EQ(count(err, "Iteration 999: error is "), 1);
        EXPECT_EQ(count(err, "Iteration 0:"), 0);
        // The seconds are matched by shape because they differ between runs; the first character
        // class also accepts a padding blank, as in " 0.01".
        EXPECT_TRUE(std::regex_search(
            err, std::regex(R"(Iteration 50: error is \d+\.\d{6} \(50 iterations in [ \d]\d*\.\d\d seconds\)\n)")));
        // The completing call and the call after it both print the fitting time.
        EXPECT_EQ(count(err, "Fitting performed in "), 2);
    }
}

TEST(TsneEngine, RejectsUnsupportedDimensions) {
    DenseMat x = testing::make_blobs(20, 2, 2, 3.0, 1);
    // Room for 20 points in 4 dimensions. The perplexity of 2 is within the limit (6 ≤ 19), so the
    // dimension is the only ground for refusal.
    std::vector<double> y(80);
    CaptureStderr();
    testsupport::expect_error<std::invalid_argument>(
        [&] { make_tsne(x.data(), 20, 2, y.data(), 4, 2.0, 0.5, 1, false, nullptr, false, 10, 5, 5); },
        "unsupported dimension");
    // The dimension check must come before the first progress line.
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(TsneEngineDeathTest, TooLargePerplexityEndsTheProcess) {
    DenseMat x = testing::make_blobs(10, 2, 2, 3.0, 1);
    std::vector<double> y(20);
    // 3 · 3.5 = 10.5 exceeds 10 − 1 = 9. The statement runs in a child process, so the exit does
    // not end the test program, and the message is matched against the child's standard error.
    EXPECT_EXIT(make_tsne(x.data(), 10, 2, y.data(), 2, 3.5, 0.5, 1, false, nullptr, false, 10, 5, 5),
                ::testing::ExitedWithCode(1), "Perplexity too large for the number of data points!");
}

TEST(TsneEngine, KeepEmbeddingStartsFromTheCallersLayoutWithoutASeedLine) {
    DenseMat x = testing::make_blobs(30, 3, 2, 3.0, 2);
    std::vector<double> y(60);
    for (std::size_t i = 0; i < y.size(); ++i) {
        // Every coordinate gets a different value, so a layout that was overwritten, rescaled or
        // reordered would show.
        y[i] = 0.001 * static_cast<double>(i);
    }
    const std::vector<double> start = y;
    CaptureStderr();
    // Only the preparation runs here, without an iteration, so y must still equal the starting
    // layout afterwards. The seed 7 is passed but must not be announced.
    auto st = make_tsne(x.data(), 30, 3, y.data(), 2, 3.0, 0.5, 7, true, nullptr, false, 10, 5, 5);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("random seed"), std::string::npos);
    EXPECT_EQ(y, start);
}

TEST(TsneEngine, TinyPerplexityWarnsAboutTheNeighbourCountAndStaysFinite) {
    // perplexity 0.2 gives K = int(0.6) = 0 neighbours: a warning, an empty
    // similarity matrix, and repulsion alone.
    DenseMat x = testing::make_blobs(30, 3, 2, 3.0, 4);
    std::vector<double> y(60);
    CaptureStderr();
    auto st = make_tsne(x.data(), 30, 3, y.data(), 2, 0.2, 0.5, kTsneSeed, false, nullptr, false, 60, 20, 20);
    // A request for 100 iterations is cut at max_iter = 60, so a single call completes the run.
    EXPECT_TRUE(st->step_by(100));
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Perplexity should be lower than K!\nBuilding tree...\n"), std::string::npos) << err;
    // The last row start is the number of stored similarities, so 0 means that every row is empty.
    EXPECT_EQ(st->p_row_start.back(), 0u);
    for (double v : y) {
        EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(TsneQuery, SmallInputsGiveZerosAndTheLogShowsTheClampedPerplexity) {
    CaptureStderr();
    const DenseMat three = testing::make_blobs(3, 5, 1, 1.0, 3);
    const DenseMat zeros = run_tsne_query(three, TsneQueryParams{30.0, 5, 2, 0.5}, {});
    // Nothing was printed, so three points are answered without starting the engine.
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(zeros.rows(), 3);
    EXPECT_EQ(zeros.cols(), 2);
    EXPECT_TRUE((zeros.array() == 0.0).all());
    // An input without rows still gives a matrix with the requested number of columns.
    EXPECT_EQ(run_tsne_query(DenseMat(0, 4), TsneQueryParams{30.0, 4, 3, 0.5}, {}).cols(), 3);

    // Capturing starts after the small queries, so the two lines expected below belong to the
    // 50-point runs.
    LogCapture logs("workflow::incremental");
    const DenseMat fifty = testing::make_blobs(50, 12, 2, 5.0, 3);
    CaptureStderr();
    const DenseMat y = run_tsne_query(fifty, TsneQueryParams{30.0, 10, 3, 0.5}, {});
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(y.rows(), 50);
    EXPECT_EQ(y.cols(), 3);
    // For 50 points the requested 30 becomes 46 / 3 = 15.33, below the engine's own limit of 49 /
    // 3 = 16.33, past which it would end the process.
    EXPECT_NE(err.find("Using no_dims = 3, perplexity = 15.333333, and theta = 0.500000\n"), std::string::npos);
    // A NaN perplexity is clamped to the same bound.
    CaptureStderr();
    // Comparisons with NaN are false, so a plain "too large" test would let it through; an
    // identical layout shows that it took the same clamped value.
    const DenseMat nan = run_tsne_query(fifty, TsneQueryParams{std::nan(""), 10, 3, 0.5}, {});
    GetCapturedStderr();
    EXPECT_TRUE(nan == y);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"running t-SNE on x of shape: [50, 10], with perplexity: 15.333333333333332",
                                        "running t-SNE on x of shape: [50, 10], with perplexity: 15.333333333333332"}));
}

TEST(TsneQuery, RefusesRequestValuesTheEngineCannotRun) {
    const DenseMat x = testing::make_blobs(20, 4, 2, 5.0, 3);
    struct Case {
        TsneQueryParams params;
        DenseMat input;
        const char* message;
    };
    // Each params list holds perplexity, input columns, output dimensions and theta. The case with
    // two rows shows that the dimension check precedes the shortcut for small inputs. For the last
    // case, 46340² = 2147395600 still fits a signed 32-bit integer and 46341² does not.
    const Case cases[] = {
        {{30.0, 4, 4, 0.5}, x, "t-SNE nDims must be 2 or 3, not 4"},
        {{30.0, 4, 1, 0.5}, x, "t-SNE nDims must be 2 or 3, not 1"},
        {{30.0, 4, 0, 0.5}, DenseMat(2, 4), "t-SNE nDims must be 2 or 3, not 0"},
        {{-1.0, 4, 2, 0.5}, x, "t-SNE perplexity must be a number of at least 0, not -1"},
        {{30.0, 5, 2, 0.5}, x, "t-SNE input_pcs > PCA num_pcs!"},
        {{30.0, 1, 2, 0.0}, DenseMat::Zero(46341, 1), "exact t-SNE (theta 0) takes at most 46340 points, not 46341"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CaptureStderr();
        testsupport::expect_error<QueryError>([&] { run_tsne_query(c.input, c.params, {}); }, c.message);
        // A refusal must come before the engine prints anything.
        EXPECT_EQ(GetCapturedStderr(), "");
    }
    // The exact engine at its cap needs three 46340 x 46340 tables of
    // doubles, more than machines of less than 48 GiB have.
    if (static_cast<double>(machine_memory_bytes()) < 24.0 * 46340.0 * 46340.0) {
        // Three tables of 8-byte doubles take 24 · 46340² = 51537494400 bytes, about 48.0 GiB. On
        // a machine with at least that much memory the check is skipped, as the refusal is not
        // expected there.
        testsupport::expect_error<QueryError>(
            [&] {
                run_tsne_query(DenseMat::Zero(46340, 1), TsneQueryParams{30.0, 1, 2, 0.0}, {});
            },
            "exact t-SNE of 46340 points needs about 48.0 GiB of memory");
    }
}

TEST(TsneQuery, IdenticalRowsGiveAFiniteLayout) {
    for (double theta : {0.5, 0.0}) {
        SCOPED_TRACE(theta);
        // Centring turns identical rows into zeros, and all pairwise distances are zero as well,
        // so there is no spread to scale by and no nearest neighbour to prefer. Neither algorithm
        // may divide its way to NaN or infinity.
        const DenseMat same = DenseMat::Constant(40, 6, 2.5);
        CaptureStderr();
        const DenseMat y = run_tsne_query(same, TsneQueryParams{5.0, 6, 2, theta}, {});
        GetCapturedStderr();
        EXPECT_TRUE(y.allFinite());
    }
}

TEST(TsneQuery, CancellationStopsBetweenTenIterationSteps) {
    const DenseMat x = testing::make_blobs(200, 6, 3, 5.0, 9);
    int checks = 0;
    const CancelCheck cancel = [&] {
        // The first call is the check before the run; the fourth follows the
        // third ten-iteration step.
        if (++checks == 4) {
            throw QueryError("query canceled");
        }
    };
    CaptureStderr();
    testsupport::expect_error<QueryError>(
        [&] {
            run_tsne_query(x, TsneQueryParams{10.0, 6, 2, 0.5}, cancel);
        },
        "query canceled");
    const std::string err = GetCapturedStderr();
    // Exactly four calls also shows that the check is not called again once it has thrown.
    EXPECT_EQ(checks, 4);
    // Three steps make 30 iterations, short of the first cost line at 50, and a cancelled run does
    // not reach the line with the fitting time.
    EXPECT_EQ(err.find("Iteration 50"), std::string::npos);
    EXPECT_EQ(err.find("Fitting performed"), std::string::npos);
}

TEST(EngineRandom, GivesTheSequenceOfSrandAndRand) {
    // The seeds include both ends of the unsigned range, where a conversion to a signed type
    // inside the generator would matter.
    for (const unsigned seed : {0u, 1u, 42u, static_cast<unsigned>(kTsneSeed), 4294967295u}) {
        SCOPED_TRACE(seed);
        EngineRandom random(seed);
        std::srand(seed);
        // Drawing from both in turn is possible because EngineRandom must keep its own state; if
        // it shared the C library's, each draw would disturb the other sequence.
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(random(), std::rand()) << "draw " << i;
        }
    }
    EngineRandom unseeded;
    // The C standard makes rand() without a prior srand() behave as after srand(1), so a
    // default-constructed generator has to do the same.
    std::srand(1);
    EXPECT_EQ(unseeded(), std::rand());
}

TEST(TsneQuery, RepeatsBitForBitAndKeepsBlobsApart) {
    const DenseMat x = testing::make_blobs(600, 12, 4, 6.0, 21);
    CaptureStderr();
    // The reference run finishes before the disturbing thread starts.
    const DenseMat a = run_tsne_query(x, TsneQueryParams{30.0, 12, 2, 0.5}, {});
    // Another user of the process-wide generator draws all through the
    // second run (as the RPC library does on new connections).
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done.load()) {
            (void)std::rand();
        }
    });
    const DenseMat b = run_tsne_query(x, TsneQueryParams{30.0, 12, 2, 0.5}, {});
    // The flag ends the thread's loop, so it has to be set before join(), which would otherwise
    // wait forever. The join in turn must come before the thread object is destroyed, since
    // destroying a joinable thread terminates the program.
    done.store(true);
    other.join();
    GetCapturedStderr();
    ASSERT_EQ(a.rows(), 600);
    EXPECT_TRUE(a == b);
    // Two equal but useless layouts would pass the comparison above, so the quality over 10
    // neighbours is checked as well.
    EXPECT_GE(testing::trustworthiness(x, a, 10), 0.9);
}

} // namespace
} // namespace tessik::bhtsne

namespace tessik::bhtsne {
namespace {

/// FNV-1a over the bytes of the embedding and the printed costs of a run.
std::uint64_t run_hash(const DenseMat& y, const std::string& err) {
    std::uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // Each byte is XORed in before the multiplication, so the hash depends on the order of
            // the bytes. The product wraps modulo 2^64, which is well defined for unsigned types.
            h = (h ^ p[i]) * 1099511628211ULL;
        }
    };
    // Hashing the stored bytes makes the check stricter than ==: even 0.0 and −0.0 give different
    // hashes.
    mix(reinterpret_cast<const unsigned char*>(y.data()), static_cast<std::size_t>(y.size()) * sizeof(double));
    const std::regex cost(R"(error is (\d+\.\d+))");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), cost); it != std::sregex_iterator(); ++it) {
        // Group 1 holds only the cost. The seconds printed on the same line vary from run to run
        // and must stay out of the hash.
        const std::string v = (*it)[1];
        mix(reinterpret_cast<const unsigned char*>(v.data()), v.size());
    }
    return h;
}

TEST(TsneEngine, LayoutAndCostsAreTheSameForAnyThreadCount) {
    // The hashes were taken from the single-threaded engine; every thread
    // count must repeat them bit for bit, approximate and exact.
    struct Case {
        Eigen::Index points;
        std::uint32_t dims;
        double theta;
        std::uint64_t hash;
    };
    for (const Case& c : {Case{1500, 2, 0.5, 807044525375303967ULL}, Case{1500, 3, 0.5, 9701368669074873531ULL},
                          Case{300, 2, 0.0, 13053002006381146215ULL}, Case{300, 3, 0.0, 506256353637809499ULL}}) {
        SCOPED_TRACE(::testing::Message() << c.points << " points, " << c.dims << " dims, theta " << c.theta);
        const DenseMat x = testing::make_blobs(c.points, 8, 5, 6.0, 31);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            // The arena limits how many threads may work on the tasks started inside it, so one
            // process can try 1, 3 and 8 threads in turn.
            oneapi::tbb::task_arena arena(threads);
            DenseMat y;
            CaptureStderr();
            // Both the preparation and the iterations run inside the arena; parallel work started
            // outside it would not be bound by this thread count.
            arena.execute([&] {
                BarnesHutTSNE run(x, c.dims, 30.0, c.theta, 300);
                // 300 iterations in steps of 100: the third call returns true and ends the loop.
                while (!run.step(100)) {
                }
                // The run is destroyed at the end of the lambda, so the layout is moved to the
                // outer y for hashing.
                y = run.take_embedding();
            });
            const std::string err = GetCapturedStderr();
            EXPECT_EQ(run_hash(y, err), c.hash) << std::hex << run_hash(y, err);
        }
    }
}

} // namespace
} // namespace tessik::bhtsne
