// Sparse-times-dense product of a single-cell-sized count matrix through the
// normalising value-map chain, against Eigen's row-major sparse matrix times
// a dense block on the same (precomputed) values, and against the bound set
// by reading the stored matrix once at the measured memory bandwidth.
//
//   bench_sparse [rows cols density width reps]
//   defaults:     20000 100000 0.05 24 3
//
// Last line: "ratio: X", our single-thread time over Eigen's best
// single-thread time.

#include "kompa/kompa.h"

#include <Eigen/SparseCore>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs on the steady clock, so a change of system time during a run can't distort or reverse an
// interval.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// splitmix64: a small, fast generator good enough for synthetic counts.
struct Rng {
    // Each draw adds a fixed odd constant to the state and scrambles a copy of the sum. The
    // unsigned arithmetic wraps by definition, so equal seeds give equal sequences on every
    // platform.
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The
    // result lies in [0, 1) and never reaches 1, so callers can take log(1 - uniform()) without
    // meeting log(0).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

/// A count shaped like single-cell UMI counts: mostly 1, a tail of larger ones.
std::uint32_t draw_count(Rng& rng) {
    // One uniform draw picks the band: 60% ones, 20% twos, 10% threes, 9% in 4..15, 0.9% in
    // 16..215 and 0.1% in 300..5299. Only the last three bands take a second draw, so u = 0.95
    // consumes two values of the generator and u = 0.5 just one.
    const double u = rng.uniform();
    if (u < 0.60) {
        return 1;
    }
    if (u < 0.80) {
        return 2;
    }
    if (u < 0.90) {
        return 3;
    }
    if (u < 0.99) {
        return 4 + static_cast<std::uint32_t>(rng.next() % 12);
    }
    if (u < 0.999) {
        return 16 + static_cast<std::uint32_t>(rng.next() % 200);
    }
    return 300 + static_cast<std::uint32_t>(rng.next() % 5000);
}

// Maps 0 to 0, so zeros of the count matrix stay zero through the chain and only stored entries
// need a value.
double log2_1p(double x) { return std::log2(1.0 + x); }

// Returns the shortest of `reps` timed calls, which damps noise from other work on the machine.
// With `reps` at zero or below, `fn` never runs and the result is 1e300.
template <class Fn_>
double best_of(int reps, Fn_&& fn) {
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

/// Read bandwidth in bytes per second: summing a buffer much larger than the
/// caches, on `threads` threads.
double read_bandwidth(int threads) {
    const std::size_t n = std::size_t{1} << 27; // 1 GiB of doubles
    std::vector<double> buf(n);
    // The stepped loop hands out block starts 2^20 elements apart, 128 blocks in all. The fill
    // runs before the timing starts and in the caller's arena, whatever `threads` is.
    oneapi::tbb::parallel_for(std::size_t{0}, n, std::size_t{1} << 20, [&](std::size_t i0) {
        for (std::size_t i = i0; i < std::min(n, i0 + (std::size_t{1} << 20)); ++i) {
            buf[i] = static_cast<double>(i & 7);
        }
    });
    // Parallel loops started inside execute() are limited to this arena's concurrency, which is
    // how `threads` takes effect.
    oneapi::tbb::task_arena arena(threads);
    volatile double sink = 0;
    const double t = best_of(3, [&] {
        arena.execute([&] {
            const std::size_t chunk = std::size_t{1} << 22;
            // One slot per chunk: 2^27 elements in chunks of 2^22 give 32 slots. Each task writes
            // its own slot once, so no locking is needed.
            std::vector<double> part((n + chunk - 1) / chunk, 0.0);
            oneapi::tbb::parallel_for(std::size_t{0}, part.size(), [&](std::size_t k) {
                const double* p = buf.data() + k * chunk;
                const std::size_t m = std::min(chunk, n - k * chunk);
                // Four independent sums let additions overlap. With a single sum each addition
                // would wait for the one before, and the loop could measure that latency instead
                // of memory. Chunk lengths are multiples of four, so the loop leaves no remainder.
                double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (std::size_t i = 0; i + 4 <= m; i += 4) {
                    s0 += p[i];
                    s1 += p[i + 1];
                    s2 += p[i + 2];
                    s3 += p[i + 3];
                }
                part[k] = s0 + s1 + s2 + s3;
            });
            // The volatile write makes the sums observable, so the compiler can't drop the reads
            // being timed.
            sink = sink + std::accumulate(part.begin(), part.end(), 0.0);
        });
    });
    return static_cast<double>(n * sizeof(double)) / t;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const std::size_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const double density = argc > 3 ? std::strtod(argv[3], nullptr) : 0.05;
    const std::size_t width = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 24;
    const int reps = argc > 5 ? std::atoi(argv[5]) : 3;
    const int threads = oneapi::tbb::this_task_arena::max_concurrency();
    std::printf("matrix %zu x %zu, %.1f%% non-zeros, dense block %zu x %zu, %d threads, kernels %s\n", rows, cols,
                100.0 * density, cols, width, threads,
                std::string(kompa::kernel_build_name(kompa::active_kernel_build())).c_str());

    // --- the count matrix, one row per feature --------------------------------
    auto t0 = Clock::now();
    std::vector<kompa::AdaptiveVec> vectors(rows);
    // Denominator for the geometric gaps below; negative for a density between 0 and 1, as are the
    // logarithms divided by it, so gaps come out non-negative.
    const double log_q = std::log(1.0 - density);
    oneapi::tbb::parallel_for(std::size_t{0}, rows, [&](std::size_t r) {
        // Seeding by row number makes the matrix the same however the rows are spread over
        // threads.
        Rng rng{0x5EED0000ull + r};
        std::vector<std::uint32_t> idx, val;
        // Room for 20% more than the expected count, 6016 entries at the defaults where about 5000
        // are expected, so the vectors rarely regrow.
        idx.reserve(static_cast<std::size_t>(static_cast<double>(cols) * density * 1.2) + 16);
        val.reserve(idx.capacity());
        // Geometric gaps give each position the same chance `density`.
        double pos = std::floor(std::log(1.0 - rng.uniform()) / log_q);
        while (pos < static_cast<double>(cols)) {
            idx.push_back(static_cast<std::uint32_t>(pos));
            val.push_back(draw_count(rng));
            // The extra 1 keeps positions strictly increasing, so no column repeats. At density
            // 0.05, log_q is about -0.0513: a draw of 0.5 gives 13.51, a gap of 13, so position 20
            // is followed by 34.
            pos += 1.0 + std::floor(std::log(1.0 - rng.uniform()) / log_q);
        }
        vectors[r] = kompa::AdaptiveVec(cols, val, idx);
    });
    const kompa::CountMatrix counts(rows, cols, std::move(vectors));
    std::size_t nnz = 0, ours_bytes = 0;
    std::size_t per_tag[5] = {0, 0, 0, 0, 0};
    for (const auto& v : counts.vectors()) {
        nnz += v.nnz();
        // The tag's numeric value is the index here, so the labels printed below must follow the
        // order of the tag values, and a sixth layout would need a larger array.
        ++per_tag[static_cast<int>(v.tag())];
        v.visit([&](const auto& l) {
            using L = std::decay_t<decltype(l)>;
            // Decided at compile time for each layout: only the two sparse ones are asked for low
            // bytes and block offsets, so the dense types need not have those members.
            if constexpr (std::is_same_v<L, kompa::Sparse4> || std::is_same_v<L, kompa::Sparse8>) {
                ours_bytes += l.values().codes().size_bytes() + l.values().overflow().indices().size_bytes() * 2 +
                              l.low_bytes().size_bytes() + l.block_offsets().size_bytes();
            } else {
                ours_bytes += l.codes().size_bytes() + l.overflow().indices().size_bytes() * 2;
            }
        });
    }
    std::printf(
        "built %zu non-zeros in %.2f s; layouts Dense4 %zu, Dense8 %zu, Dense16 %zu, Sparse4 %zu, Sparse8 %zu\n", nnz,
        seconds_since(t0), per_tag[0], per_tag[1], per_tag[2], per_tag[3], per_tag[4]);

    // --- the normalising chain: f(x * a[c]) * b[r] ------------------------------
    std::vector<double> a(cols), b(rows);
    for (std::size_t c = 0; c < cols; ++c) {
        // Column factors lie between about 1.25 and 5: column 0 gets 10000 / 2000 = 5, column 1
        // gets 10000 / 3919, about 2.55.
        a[c] = 10000.0 / (2000.0 + static_cast<double>((c * 7919) % 6000));
    }
    for (std::size_t r = 0; r < rows; ++r) {
        // Row factors lie between about 0.67 and 2; row 0 gets 1 / 0.5 = 2.
        b[r] = 1.0 / (0.5 + static_cast<double>((r * 104729) % 1000) / 1000.0);
    }
    // The innermost compose applies first. A count of 3 at row 0, column 0 becomes 3 * 5 = 15,
    // then log2(16) = 4, then 4 * 2 = 8.
    const auto chain =
        kompa::compose(kompa::compose(kompa::compose(kompa::compose(kompa::CountMap{}, kompa::ScaleAxis(1, a)),
                                                     kompa::ScalarMap<>(log2_1p)),
                                      kompa::ScaleAxis(0, b)),
                       kompa::DoubleMap{});
    const auto normalised = counts.with_map(chain);

    // --- Eigen on the same values ---------------------------------------------
    t0 = Clock::now();
    Eigen::SparseMatrix<double, Eigen::RowMajor> eig(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    eig.reserve(static_cast<Eigen::Index>(nnz));
    for (std::size_t r = 0; r < rows; ++r) {
        // Eigen's low-level filling needs startVec for every row in order, empty ones included,
        // then insertBack with increasing columns, and finalize at the end. Applying the chain
        // here means Eigen multiplies ready values, while our product evaluates the chain as it
        // runs.
        eig.startVec(static_cast<Eigen::Index>(r));
        counts.vectors()[r].for_each_nonzero([&](std::size_t c, std::uint32_t x) {
            eig.insertBack(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = chain.apply(x, r, c);
        });
    }
    eig.finalize();
    // Compressed row storage: a double and an int per non-zero plus rows + 1 row offsets, so
    // slightly over 12 bytes per non-zero with a 4-byte int.
    const std::size_t eigen_bytes =
        static_cast<std::size_t>(eig.nonZeros()) * (sizeof(double) + sizeof(int)) + (rows + 1) * sizeof(int);
    std::printf("Eigen copy built in %.2f s\n", seconds_since(t0));
    std::printf("stored bytes: ours %.1f MB (%.2f B per non-zero), Eigen %.1f MB (%.2f B per non-zero)\n",
                ours_bytes / 1e6, static_cast<double>(ours_bytes) / static_cast<double>(nnz), eigen_bytes / 1e6,
                static_cast<double>(eigen_bytes) / static_cast<double>(nnz));

    // --- dense operands -------------------------------------------------------
    kompa::RowMatrix dense(static_cast<Eigen::Index>(cols), static_cast<Eigen::Index>(width));
    {
        Rng rng{42};
        for (Eigen::Index i = 0; i < dense.size(); ++i) {
            dense.data()[i] = rng.uniform() - 0.5;
        }
    }
    // Copied to column-major order up front, so the conversion stays out of Eigen's timing.
    const kompa::ColMatrix dense_cm = dense;
    kompa::RowMatrix ours(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(width));
    kompa::RowMatrix eigen_rm(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(width));
    kompa::ColMatrix eigen_cm(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(width));

    auto run_ours = [&] {
        // Every repetition starts from a zeroed output. The clearing is timed, but the allocation
        // is not.
        ours.setZero();
        kompa::mat_densemat_mult(normalised, dense, ours);
    };
    double t_ours_1 = 0;
    {
        // An arena of one slot confines the product's TBB loops to the calling thread; the later
        // call without it may use all threads.
        oneapi::tbb::task_arena one(1);
        t_ours_1 = best_of(reps, [&] { one.execute(run_ours); });
    }
    const double t_ours_all = best_of(reps, run_ours);
    const double t_eigen_rm = best_of(reps, [&] { eigen_rm.noalias() = eig * dense; });
    const double t_eigen_cm = best_of(reps, [&] { eigen_cm.noalias() = eig * dense_cm; });
    // The largest absolute deviation over the largest Eigen entry, not an entry-by-entry ratio.
    // The 1e-300 floor avoids dividing by zero when the product is all zeros.
    const double err = (ours - eigen_rm).cwiseAbs().maxCoeff() / std::max(1e-300, eigen_rm.cwiseAbs().maxCoeff());
    std::printf("product A*B (%zu x %zu):\n", rows, width);
    std::printf("  ours, 1 thread                  %8.3f s\n", t_ours_1);
    std::printf("  ours, %2d threads                %8.3f s\n", threads, t_ours_all);
    std::printf("  Eigen, row-major dense block    %8.3f s\n", t_eigen_rm);
    std::printf("  Eigen, column-major dense block %8.3f s\n", t_eigen_cm);
    std::printf("  largest relative difference to Eigen %.2e\n", err);

    // The transposed product of the PCA: Aᵀ·Q, column kernels.
    {
        // Here `q` has one row per matrix row and the output one per column. These times are only
        // printed and don't enter the final ratio.
        const auto tr = kompa::t(normalised);
        kompa::RowMatrix q(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(width));
        Rng rng{7};
        for (Eigen::Index i = 0; i < q.size(); ++i) {
            q.data()[i] = rng.uniform() - 0.5;
        }
        kompa::RowMatrix out(static_cast<Eigen::Index>(cols), static_cast<Eigen::Index>(width));
        auto run_t = [&] {
            out.setZero();
            kompa::mat_densemat_mult(tr, q, out);
        };
        oneapi::tbb::task_arena one(1);
        const double t1 = best_of(reps, [&] { one.execute(run_t); });
        const double ta = best_of(reps, run_t);
        std::printf("transposed product A^T*Q (%zu x %zu): ours 1 thread %.3f s, %d threads %.3f s\n", cols, width, t1,
                    threads, ta);
    }

    // --- memory traffic bound -------------------------------------------------
    const double bw1 = read_bandwidth(1), bwa = read_bandwidth(threads);
    std::printf("read bandwidth: %.1f GB/s on 1 thread, %.1f GB/s on %d threads\n", bw1 / 1e9, bwa / 1e9, threads);
    // Bytes over bandwidth: 1.2 GB at 10 GB/s gives 0.12 s. Traffic for the dense block and the
    // output is not counted.
    std::printf(
        "traffic bound (stored matrix read once): ours %.3f s / %.3f s, Eigen %.3f s / %.3f s (1 / all threads)\n",
        ours_bytes / bw1, ours_bytes / bwa, eigen_bytes / bw1, eigen_bytes / bwa);

    // Takes the faster of Eigen's two dense layouts, so the ratio is against its better case;
    // below 1 means our single-thread run was quicker.
    const double t_eigen = std::min(t_eigen_rm, t_eigen_cm);
    std::printf("ratio: %.3f\n", t_ours_1 / t_eigen);
    return 0;
}
