// bench_concurrent_load: GET /nimbal/load of a running peltaserver on the
// small gene-expression dataset of the tests (written once into /tmp), driven
// by wrk (4 threads) for a bounded time at 64 and 256 connections, each kept
// alive and with "Connection: close" (a new connection per request).
//
// Prints, per run, requests/s, the p50 and p99 latency, the non-2xx answers
// and wrk's socket errors; the last line is "ratio: X" = requests/s at 64
// kept-alive connections / requests/s at 256 kept-alive connections (each
// the mean of two runs).
//
// Options: --seconds N (per run, default 10), --server PATH (another
// peltaserver to measure).
#include "bench/bench_peer.h"
#include "bench/bench_server.h"
#include "peltakit/testing/nimbal_fixtures.h"

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Run {
    double requests_per_second = 0;
    std::string p50, p99;
    long long non_2xx = 0;
    std::string socket_errors = "none";
};

// The figure after `label` in wrk's report, or "" when absent.
std::string Field(const std::string& report, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(report, match, std::regex(pattern)) ? match[1].str() : "";
}

Run RunWrk(int port, const std::string& target, int connections, bool close, int seconds) {
    std::ostringstream command;
    command << "wrk -t4 -c" << connections << " -d" << seconds << "s --latency -H 'Host: 127.0.0.1'"
            << (close ? " -H 'Connection: close'" : "") << " "
            << bench::shell_quote("http://127.0.0.1:" + std::to_string(port) + target) << " 2>&1";
    const peltakit::util::sys::CapturedRun run = bench::capture_shell(command.str());
    if (run.exit_code != 0) {
        throw std::runtime_error("wrk failed (is the wrk package installed?): " + run.output);
    }
    Run r;
    const std::string rate = Field(run.output, "Requests/sec:\\s*([0-9.]+)");
    if (rate.empty()) {
        throw std::runtime_error("no request rate in wrk's report: " + run.output);
    }
    r.requests_per_second = std::stod(rate);
    r.p50 = Field(run.output, "\\n\\s*50%\\s+(\\S+)");
    r.p99 = Field(run.output, "\\n\\s*99%\\s+(\\S+)");
    const std::string non_2xx = Field(run.output, "Non-2xx or 3xx responses:\\s*([0-9]+)");
    r.non_2xx = non_2xx.empty() ? 0 : std::stoll(non_2xx);
    const std::string errors = Field(run.output, "Socket errors:\\s*([^\\n]+)");
    if (!errors.empty()) {
        r.socket_errors = errors;
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    std::string server_path = PELTASERVER_PATH;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::stoi(argv[i + 1]);
        } else if (option == "--server") {
            server_path = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (seconds < 1 || seconds > 120) {
        std::fprintf(stderr, "--seconds must be from 1 to 120\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / "pelta-bench-concurrent-load";
    fs::create_directories(dir);
    const fs::path dataset = dir / "small.nimbal";
    peltakit::testing::WriteGeneExpressionDataset(dataset);

    bench::ServerProcess server(server_path);
    const std::string target = "/nimbal/load?Path=" + httplib::detail::encode_query_param(dataset.string());
    httplib::Client client("127.0.0.1", server.port);
    const auto first = client.Get(target, {{"Host", "127.0.0.1"}});
    if (!first || first->status != 200) {
        std::fprintf(stderr, "the load failed: %d\n", first ? first->status : -1);
        return 1;
    }
    std::printf("GET /nimbal/load of a small dataset (%zu bytes answered), wrk -t4 for %d s per run\n",
                first->body.size(), seconds);
    // The kept-alive runs go 64, 256, 256, 64 and the ratio takes the mean
    // of each side, so that a load of the machine that drifts during the
    // runs weighs on both alike.
    struct Setting {
        int connections;
        bool close;
    };
    const Setting settings[] = {{64, false}, {256, false}, {256, false}, {64, false}, {64, true}, {256, true}};
    double kept_64 = 0, kept_256 = 0;
    for (const Setting& setting : settings) {
        const Run r = RunWrk(server.port, target, setting.connections, setting.close, seconds);
        std::printf("%3d connections, %-10s: %9.1f requests/s, p50 %s, p99 %s, non-2xx %lld, socket errors %s\n",
                    setting.connections, setting.close ? "close" : "keep-alive", r.requests_per_second, r.p50.c_str(),
                    r.p99.c_str(), r.non_2xx, r.socket_errors.c_str());
        std::fflush(stdout);
        if (!setting.close) {
            (setting.connections == 64 ? kept_64 : kept_256) += r.requests_per_second / 2;
        }
    }
    std::printf("ratio: %.3f\n", kept_64 / kept_256);
    return 0;
}
