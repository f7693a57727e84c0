// bench_louvain: graph clustering as the analysis server runs it (the ball
// tree's 20 nearest neighbours of every cell on all threads, the symmetrised
// graph, Louvain local moving) on the 12 principal components of 100,000
// synthetic cells (a mixture of 15 Gaussian blobs). The peer is sklearn's
// NearestNeighbors (all threads) and python3-igraph's community_multilevel,
// first level, on the same symmetrised graph (bench_louvain_igraph.py).
//
// Prints both times and modularities and last "ratio: X" = our time / the
// peer's time.
//
// Options: --cells N, --neighbors K.

#include "bench/bench_peer.h"
#include "bench/bench_points.h"
#include "tessik/ball_tree/ball_tree.h"
#include "tessik/louvain/louvain.h"

#include <chrono>
#include <cstdio>
#include <string>

#ifndef PELTA_SOURCE_DIR
#define PELTA_SOURCE_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

int run(int argc, char** argv) {
    std::size_t cells = 100000, neighbors = 20;
    bench::parse_options(argc, argv,
                         {
                             {"--cells", true, [&](const std::string& v) { cells = std::stoul(v); }},
                             {"--neighbors", true, [&](const std::string& v) { neighbors = std::stoul(v); }},
                         });
    const tessik::DenseMat points = bench::mixture_points(cells, 12, 15, 20240611);
    std::printf("bench_louvain: %zu cells x 12 components, %zu neighbours\n", cells, neighbors);

    const auto t0 = Clock::now();
    const tessik::ball_tree::NeighborTable table = tessik::ball_tree::find_neighbors(points, neighbors);
    const auto t1 = Clock::now();
    const tessik::louvain::Network network = tessik::louvain::Network::from_neighbors(table);
    const tessik::louvain::LouvainResult result = tessik::louvain::run_louvain(network);
    const auto t2 = Clock::now();
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    const double ours = seconds(t0, t2);
    std::printf("ours: neighbours %.3f s, graph and Louvain %.3f s (%zu sweeps), total %.3f s; %zu edges, %zu "
                "clusters, modularity %.6f; peak resident memory %.0f MiB\n",
                seconds(t0, t1), seconds(t1, t2), result.sweeps, ours, network.edge_count(),
                result.clustering.cluster_count(), result.score, bench::peak_rss_mib());
    std::fflush(stdout);

    const std::string out =
        bench::run_points_peer(PELTA_SOURCE_DIR, "bench_louvain_igraph.py", points, std::to_string(neighbors));
    const double theirs = std::stod(bench::peer_value(out, "time: "));
    const double modularity = std::stod(bench::peer_value(out, "modularity: "));
    std::printf("sklearn NearestNeighbors + igraph community_multilevel (first level): neighbours %s s, graph and "
                "Louvain %s s, total %.3f s; %s edges, %s clusters, modularity %.6f\n",
                bench::peer_value(out, "neighbours: ").c_str(), bench::peer_value(out, "louvain: ").c_str(), theirs,
                bench::peer_value(out, "edges: ").c_str(), bench::peer_value(out, "clusters: ").c_str(), modularity);
    std::printf("modularity ours / igraph: %.4f\n", result.score / modularity);
    std::printf("ratio: %.6f\n", ours / theirs);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return bench::guarded_main("bench_louvain", [&] { return run(argc, argv); });
}
