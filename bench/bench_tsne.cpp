// bench_tsne: our t-SNE query against Rtsne on the same synthetic PCA scores.
//
// 20,000 cells x 12 PCs in 20 groups, perplexity 30, theta 0.5, 1000
// iterations. Ours runs on the whole worker pool (N threads); Rtsne(X,
// perplexity = 30, theta = 0.5, pca = FALSE, num_threads = t) runs with t = 1
// and t = N. Prints the times, the final KL divergences (ours from the
// engine's last progress line), the ratio against one Rtsne thread and last
// "ratio: ours / Rtsne on N threads".

#include "bench/embedding_bench.h"
#include "tessik/bhtsne/barnes_hut_tsne.h"
#include "testsupport/temp_dir.h"

#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

/// Runs `fn` with standard error sent to `path`; returns what was written.
template <class Fn_>
std::string with_stderr_to(const std::filesystem::path& path, Fn_&& fn) {
    std::fflush(stderr);
    const int saved = dup(2);
    std::FILE* file = std::fopen(path.c_str(), "w");
    dup2(fileno(file), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

namespace {

int run() {
    constexpr Eigen::Index kCells = 20000;
    constexpr Eigen::Index kPcs = 12;
    const tessik::DenseMat x = embedding_bench::synthetic_scores(kCells, kPcs, 20, 7);
    testsupport::TempDir dir;

    double ours_s = 0.0;
    const std::string log = with_stderr_to(dir.path() / "ours.err", [&] {
        const auto t0 = std::chrono::steady_clock::now();
        tessik::bhtsne::run_tsne_query(x, tessik::bhtsne::TsneQueryParams{30.0, 12, 2, 0.5}, {});
        ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    const double ours_kl = embedding_bench::figure(log, "Iteration 999: error is ");
    const int threads = oneapi::tbb::this_task_arena::max_concurrency();
    std::printf("ours seconds: %.3f on %d threads\n", ours_s, threads);

    const std::string one = embedding_bench::run_r_peer("bench_tsne_rtsne.R", x, "1").first;
    const double one_s = embedding_bench::figure(one, "Rtsne seconds: ");
    const double theirs_kl = embedding_bench::figure(one, "Rtsne KL: ");
    const std::string all = embedding_bench::run_r_peer("bench_tsne_rtsne.R", x, std::to_string(threads)).first;
    const double all_s = embedding_bench::figure(all, "Rtsne seconds: ");
    std::printf("final KL divergence: ours %.6f, Rtsne %.6f (ours / Rtsne %.4f)\n", ours_kl, theirs_kl,
                ours_kl / theirs_kl);
    std::printf("ours / Rtsne on 1 thread: %.6f\n", ours_s / one_s);
    std::printf("Rtsne on %d threads: %.3f s\n", threads, all_s);
    std::printf("ratio: %.6f\n", ours_s / all_s);
    return 0;
}

} // namespace

int main() { return bench::guarded_main("bench_tsne", run); }
