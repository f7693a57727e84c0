// bench_diffexp_route: POST /nimbal/diffexp/track for every cluster of a
// synthetic dataset (20,000 features by 100,000 barcodes, 5% non-zero, 10
// clusters, as bench_diffexp) through a running peltaserver and the real
// analysis server it starts, against the same differential-expression
// request answered in this process by the analysis server's request function
// (get_track_diff_exp_values), without HTTP and gRPC.
//
// The route is timed twice: the first request also starts the window's
// analysis server; the second is the steady state and is the one compared.
// Last line: "ratio: X" = route time / direct time.
//
// Options: --features N, --cells N, --density D, --clusters K.

#include "vantu/workflow/track_diff_exp.h"

#include "bench/bench_peer.h"
#include "bench/diffexp_dataset.h"

#include "peltakit/testing/pelta_file_builder.h"
#include "server/testing/peltaserver_process.h"
#include "testsupport/temp_dir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef PELTA_BUILD_BIN_DIR
#define PELTA_BUILD_BIN_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int Run(int argc, char** argv) {
    bench::DiffExpShape s;
    bench::parse_options(argc, argv,
                         {{"--features", true, [&](const std::string& v) { s.features = std::stoul(v); }},
                          {"--cells", true, [&](const std::string& v) { s.cells = std::stoul(v); }},
                          {"--density", true, [&](const std::string& v) { s.density = std::stod(v); }},
                          {"--clusters", true, [&](const std::string& v) { s.clusters = std::stoul(v); }}});
    if (s.features == 0 || s.cells == 0 || s.clusters == 0 || s.clusters > 32767 || !(s.density > 0.0) ||
        !(s.density < 1.0)) {
        throw std::runtime_error("features, cells and clusters (at most 32767) must be positive and the density "
                                 "within (0, 1)");
    }
    std::printf("bench_diffexp_route: %zu features x %zu cells, %.0f%% non-zero, %zu clusters\n", s.features, s.cells,
                100.0 * s.density, s.clusters);
    std::fflush(stdout);

    testsupport::TempDir dir;
    const std::filesystem::path dataset = dir / "diffexp.nimbal";
    const auto g0 = Clock::now();
    const std::size_t nnz = bench::write_diffexp_dataset(s, dataset, {}, true);
    std::printf("generated %zu stored counts, %.2f GB, in %.1f s\n", nnz,
                static_cast<double>(std::filesystem::file_size(dataset)) / 1e9, Seconds(g0, Clock::now()));

    // The grouping: cluster c mod K, every barcode taking part.
    std::vector<std::vector<std::uint32_t>> clusters(s.clusters);
    std::vector<std::int16_t> assignments(s.cells);
    for (std::size_t c = 0; c < s.cells; ++c) {
        const std::size_t k = bench::diffexp_cluster_of(c, s);
        clusters[k].push_back(static_cast<std::uint32_t>(c));
        assignments[c] = static_cast<std::int16_t>(k);
    }

    // Direct: the request the route sends, answered in this process.
    vantu::DiffExpRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename(dataset.string());
    for (std::size_t c = 0; c < s.cells; ++c) {
        request.mutable_matrixpointer()->add_cellselection(static_cast<std::uint32_t>(c));
    }
    request.set_clustername("Clusters");
    request.set_librarytype("Gene Expression");
    request.set_use_umi(true);
    for (std::size_t k = 0; k < s.clusters; ++k) {
        request.add_clusterindices(static_cast<std::uint32_t>(k));
        request.mutable_track()->add_groupclusters()->mutable_groupclusters()->Add(clusters[k].begin(),
                                                                                   clusters[k].end());
    }
    const auto d0 = Clock::now();
    const vantu::DiffExpResponse direct = vantu::workflow::get_track_diff_exp_values(request);
    const double direct_seconds = Seconds(d0, Clock::now());
    std::printf("direct: %d features x %d groups in %.3f s\n", direct.featureindices_size(),
                direct.groupgenestats_size(), direct_seconds);
    std::fflush(stdout);

    // Route.
    peltakit::testing::UseTestSigningKey();
    ::setenv("VANTU_PATH", PELTA_BUILD_BIN_DIR, 1);
    ::setenv("PELTA_BUILD_BIN", PELTA_BUILD_BIN_DIR, 1);
    server::testing::PeltaServer server(dir.path());
    if (server.Port() <= 0) {
        throw std::runtime_error("peltaserver did not start");
    }
    nlohmann::json track = {{"name", "Clusters"},
                            {"assignments", assignments},
                            {"clusters", clusters},
                            {"colors", nlohmann::json::array()},
                            {"uuid", "bench"},
                            {"overrideUUID", ""},
                            {"NullIndices", nlohmann::json::array()}};
    nlohmann::json names = nlohmann::json::array();
    std::vector<std::pair<std::string, std::string>> query = {{"Path", dataset.string()}, {"WindowID", "1"}};
    for (std::size_t k = 0; k < s.clusters; ++k) {
        names.push_back("Cluster " + std::to_string(k + 1));
        query.emplace_back("Checked", "true");
    }
    track["names"] = names;
    const std::string body = track.dump();
    const std::string target = "/nimbal/diffexp/track" + server::testing::Query(query);
    server.Client().set_read_timeout(3600, 0);
    double route_seconds = 0;
    for (int round = 0; round < 2; ++round) {
        const auto r0 = Clock::now();
        const auto answer = server.Post(target, body);
        route_seconds = Seconds(r0, Clock::now());
        if (!answer || answer->status != 200) {
            throw std::runtime_error("the route failed: " + (answer ? answer->body : std::string("no answer")));
        }
        const nlohmann::json table = nlohmann::json::parse(answer->body);
        std::printf("route %s: %zu features x %d groups, %.1f MB of JSON in %.3f s\n",
                    round == 0 ? "(starts the analysis server)" : "(steady state)", table["featureIndices"].size(),
                    table["numGroups"].get<int>(), static_cast<double>(answer->body.size()) / 1e6, route_seconds);
        std::fflush(stdout);
    }
    std::printf("ratio: %.6f\n", route_seconds / direct_seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return bench::guarded_main("bench_diffexp_route", [&] { return Run(argc, argv); });
}
