// bench_diffexp_route: POST /nimbal/diffexp/track for every cluster of a
// synthetic dataset (20,000 features by 100,000 barcodes, 5% non-zero, 10
// clusters, as bench_diffexp) through a running peltaserver and the real
// analysis server it starts, against the same differential-expression
// request answered in this process by the analysis server's request function
// (get_track_diff_exp_values), without HTTP and gRPC.
//
// Each route request is one libcurl POST (bench::CurlPost, curl_get.h). The
// first request starts the window's analysis server; then R direct calls and
// R steady-state requests take turns. The fastest direct call and the fastest
// steady-state request are compared, which keeps the figure steady on a
// loaded machine. The minor page faults and processor times per direct call
// and per steady-state request of the analysis server and of peltaserver are
// printed beside, and the analysis server's resident memory after it has
// idled a while.
// Last line: "ratio: X" = fastest route time / fastest direct time.
//
// Options: --features N, --cells N, --density D, --clusters K, --rounds R
// (5), --idle S
// (seconds the analysis server idles before its memory is read; 15, 0 skips),
// --answer PATH (writes the steady-state answer there, to compare builds).

#include "vantu/workflow/track_diff_exp.h"

#include "bench/bench_peer.h"
#include "bench/curl_get.h"
#include "bench/diffexp_dataset.h"

#include "peltakit/testing/pelta_file_builder.h"
#include "server/testing/peltaserver_process.h"
#include "testsupport/temp_dir.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef PELTA_BUILD_BIN_DIR
#define PELTA_BUILD_BIN_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

/// Minor page faults and user and system seconds of a process so far.
struct ProcessCounters {
    long minor_faults = 0;
    double user_seconds = 0;
    double system_seconds = 0;

    ProcessCounters operator-(const ProcessCounters& o) const {
        return {minor_faults - o.minor_faults, user_seconds - o.user_seconds, system_seconds - o.system_seconds};
    }
    ProcessCounters operator+(const ProcessCounters& o) const {
        return {minor_faults + o.minor_faults, user_seconds + o.user_seconds, system_seconds + o.system_seconds};
    }
    ProcessCounters operator/(int n) const { return {minor_faults / n, user_seconds / n, system_seconds / n}; }
    void print(const char* what) const {
        std::printf("%s: %ld minor page faults, %.2f s user, %.2f s system\n", what, minor_faults, user_seconds,
                    system_seconds);
    }
};

ProcessCounters self_counters() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return {usage.ru_minflt, seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

/// The fields of /proc/<pid>/stat after the command name (state first).
std::vector<std::string> stat_fields(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(") ");
    std::vector<std::string> fields;
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(line.substr(close + 2));
    for (std::string f; rest >> f;) {
        fields.push_back(f);
    }
    return fields;
}

ProcessCounters counters_of(const std::string& pid) {
    const std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 13) {
        throw std::runtime_error("cannot read the counters of process " + pid);
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {std::stol(f[7]), static_cast<double>(std::stol(f[11])) / tick,
            static_cast<double>(std::stol(f[12])) / tick};
}

/// The analysis server: the child of `parent` named vantu-server.
std::string analysis_server_of(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const std::vector<std::string> f = stat_fields(pid);
        if (name == "vantu-server" && f.size() > 1 && f[1] == std::to_string(parent)) {
            return pid;
        }
    }
    throw std::runtime_error("no analysis server runs under peltaserver");
}

/// Ends the analysis server on destruction: killing peltaserver leaves it
/// running until its idle timeout.
struct AnalysisServerGuard {
    std::string pid;
    AnalysisServerGuard() = default;
    AnalysisServerGuard(const AnalysisServerGuard&) = delete;
    AnalysisServerGuard& operator=(const AnalysisServerGuard&) = delete;
    ~AnalysisServerGuard() {
        if (!pid.empty()) {
            ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        }
    }
};

/// A memory figure of a process in MiB: `field` VmRSS: (resident now) or
/// VmHWM: (peak resident).
double memory_mib(const std::string& pid, const std::string& field) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            return static_cast<double>(std::stol(line.substr(field.size()))) / 1024.0;
        }
    }
    return -1;
}

int Run(int argc, char** argv) {
    bench::DiffExpShape s;
    int idle_seconds = 15;
    int rounds = 5;
    std::string answer_path;
    bench::parse_options(argc, argv,
                         {{"--features", true, [&](const std::string& v) { s.features = std::stoul(v); }},
                          {"--cells", true, [&](const std::string& v) { s.cells = std::stoul(v); }},
                          {"--density", true, [&](const std::string& v) { s.density = std::stod(v); }},
                          {"--clusters", true, [&](const std::string& v) { s.clusters = std::stoul(v); }},
                          {"--rounds", true, [&](const std::string& v) { rounds = std::stoi(v); }},
                          {"--idle", true, [&](const std::string& v) { idle_seconds = std::stoi(v); }},
                          {"--answer", true, [&](const std::string& v) { answer_path = v; }}});
    if (s.features == 0 || s.cells == 0 || s.clusters == 0 || s.clusters > 32767 || !(s.density > 0.0) ||
        !(s.density < 1.0) || rounds < 1) {
        throw std::runtime_error("features, cells, clusters (at most 32767) and rounds must be positive and the "
                                 "density within (0, 1)");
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
    double direct_seconds = 0;
    ProcessCounters direct_counters;
    const auto run_direct = [&](int round) {
        const ProcessCounters before = self_counters();
        const auto d0 = Clock::now();
        const vantu::DiffExpResponse direct = vantu::workflow::get_track_diff_exp_values(request);
        const double seconds = Seconds(d0, Clock::now());
        direct_counters = direct_counters + (self_counters() - before);
        direct_seconds = round == 1 ? seconds : std::min(direct_seconds, seconds);
        std::printf("direct: %d features x %d groups in %.3f s\n", direct.featureindices_size(),
                    direct.groupgenestats_size(), seconds);
        std::fflush(stdout);
    };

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
    // One libcurl request each (curl_get.h), reading the answer in large
    // reads into a buffer reserved for it, as a client of a large document.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + target;
    double route_seconds = 0;
    AnalysisServerGuard analysis_server;
    const std::string data_server = std::to_string(server.Pid());
    ProcessCounters analysis_counters;
    ProcessCounters data_counters;
    const auto run_route = [&](int round) {
        const ProcessCounters analysis_before = round > 0 ? counters_of(analysis_server.pid) : ProcessCounters{};
        const ProcessCounters data_before = counters_of(data_server);
        const auto r0 = Clock::now();
        const bench::CurlAnswer answer = bench::CurlPost(url, body, std::size_t{32} << 20);
        const double seconds = Seconds(r0, Clock::now());
        if (round == 0) {
            analysis_server.pid = analysis_server_of(server.Pid());
        } else {
            analysis_counters = analysis_counters + (counters_of(analysis_server.pid) - analysis_before);
            data_counters = data_counters + (counters_of(data_server) - data_before);
            route_seconds = round == 1 ? seconds : std::min(route_seconds, seconds);
        }
        if (answer.status != 200) {
            throw std::runtime_error("the route failed: " +
                                     (answer.status != 0 ? answer.body : std::string("no answer")));
        }
        const nlohmann::json table = nlohmann::json::parse(answer.body);
        if (round == rounds && !answer_path.empty()) {
            std::ofstream(answer_path, std::ios::binary) << answer.body;
        }
        std::printf("route %s: %zu features x %d groups, %.1f MB of JSON in %.3f s\n",
                    round == 0 ? "(starts the analysis server)" : "(steady state)", table["featureIndices"].size(),
                    table["numGroups"].get<int>(), static_cast<double>(answer.body.size()) / 1e6, seconds);
        std::fflush(stdout);
    };
    // The first request starts the window's analysis server and is not
    // compared. Then direct calls and steady-state requests take turns, so
    // that both meet the machine in the same state: one phase after the
    // other, a change of load between the phases moved the ratio by a
    // quarter from run to run.
    run_route(0);
    for (int round = 1; round <= rounds; ++round) {
        run_direct(round);
        run_route(round);
    }
    (direct_counters / rounds).print("direct, per call");
    (analysis_counters / rounds).print("analysis server, per steady-state request");
    (data_counters / rounds).print("peltaserver, per steady-state request");
    std::printf("analysis server peak resident: %.0f MiB\n", memory_mib(analysis_server.pid, "VmHWM:"));
    if (idle_seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        std::printf("analysis server resident after %d s idle: %.0f MiB\n", idle_seconds,
                    memory_mib(analysis_server.pid, "VmRSS:"));
    }
    std::printf("ratio: %.6f\n", route_seconds / direct_seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return bench::guarded_main("bench_diffexp_route", [&] { return Run(argc, argv); });
}
