// Two measurements of the data server.
//
// Feature search: 1,000,000 synthetic features (900,000 peaks named
// "chrN:start-end", 100,000 genes with a name and an id as secondary name)
// are indexed as one dataset of the all-features search (build time), then a
// fixed mix of type-ahead queries (parts of gene names, peak prefixes, ids)
// is answered with a limit of 10 (mean query time, cache lookup included).
// The peer is the plain way: a scan over the lower-cased names for the
// lower-cased query. The last line is "ratio: X" = our mean query time / the
// scan's.
//
// Load run: requests per second for GET /nimbal over 64 concurrent
// keep-alive connections. Starts build/bin/peltaserver (beside this program,
// or in $PELTA_BUILD_BIN) on a free loopback port and measures with wrk when
// it is on PATH, else with a built-in client of 64 threads. BENCH_SECONDS sets
// the length of the run (default 5).
#include "bench/bench_peer.h"
#include "peltakit/nimbal/text_case.h"
#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"
#include "server/autocomplete/feature_search.h"

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kConnections = 64;

std::string ServerPath() {
    if (const char* bin = std::getenv("PELTA_BUILD_BIN"); bin != nullptr && *bin != '\0') {
        return std::string(bin) + "/peltaserver";
    }
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "peltaserver").string();
}

// 32 random bytes as 64 hexadecimal digits.
std::string RandomKeyHex() {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        const auto b = static_cast<unsigned char>(urandom.get());
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return hex;
}

struct Server {
    peltakit::util::sys::Subprocess process;
    int port = -1;
    std::thread drain;
};

// Starts the server with PORT=0 and reads its port; the request log on its
// standard output is read and dropped from then on, so the pipe never fills.
bool Start(Server& server) {
    namespace sys = peltakit::util::sys;
    sys::SpawnOptions options;
    options.environment = std::vector<std::string>{"PORT=0"};
    bool has_key = false;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("PORT=", 0) != 0) {
            options.environment->emplace_back(*e);
        }
        has_key = has_key || std::string(*e).rfind("PELTA_SIGNING_KEY=", 0) == 0;
    }
    if (!has_key) {
        // The server needs a key to start; this benchmark opens no signed file.
        options.environment->push_back("PELTA_SIGNING_KEY=" + RandomKeyHex());
    }
    options.argv = {ServerPath()};
    options.stdout_stream.target = sys::StreamTarget::kPipe;
    try {
        server.process = sys::Subprocess::Spawn(options);
    } catch (const sys::IoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    const int fd = server.process.Stdout().Release();
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    if (std::sscanf(line.c_str(), "PORT %d", &server.port) != 1) {
        ::close(fd);
        return false;
    }
    server.drain = std::thread([fd] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    });
    return true;
}

void Stop(Server& server) {
    if (server.process.Signal(SIGTERM)) {
        server.process.Wait();
    }
    if (server.drain.joinable()) {
        server.drain.join();
    }
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return false;
}

// wrk's "Requests/sec:" figure, or a negative value when it failed.
double RunWrk(int port, int seconds) {
    const std::string command = "wrk -t4 -c" + std::to_string(kConnections) + " -d" + std::to_string(seconds) +
                                "s http://127.0.0.1:" + std::to_string(port) + "/nimbal";
    const std::string out = bench::capture_shell(command).output;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) {
        return -1;
    }
    return std::stod(m[1]);
}

double RunClients(int port, int seconds) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            while (!stop) {
                const auto answer = client.Get("/nimbal");
                if (answer && answer->status == 200) {
                    ++done;
                } else {
                    ++failed;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : clients) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed > 0) {
        std::printf("failed requests: %ld\n", failed.load());
    }
    return static_cast<double>(done) / elapsed;
}

// ---- feature search ----

constexpr std::size_t kFeatures = 1000000;
constexpr std::size_t kGenes = 100000;
constexpr std::size_t kLimit = 10;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

server::autocomplete::FeatureList SyntheticFeatures() {
    std::mt19937_64 rng(20261221);
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    server::autocomplete::FeatureList features;
    features.reserve(kFeatures);
    for (std::size_t i = 0; i < kGenes; ++i) {
        server::autocomplete::NimbalFeature f;
        const std::size_t len = 2 + rng() % 5;
        for (std::size_t k = 0; k < len; ++k) {
            f.Name.push_back(letters[rng() % letters.size()]);
        }
        f.Name += std::to_string(rng() % 100);
        char id[32];
        std::snprintf(id, sizeof id, "ENSG%011zu", 100000 + i * 7);
        f.Id = id;
        f.SecondaryName = id;
        f.Type = "Gene Expression";
        features.push_back(std::move(f));
    }
    for (std::size_t i = kGenes; i < kFeatures; ++i) {
        server::autocomplete::NimbalFeature f;
        const int chrom = 1 + static_cast<int>(rng() % 22);
        const std::uint64_t start = 10000 + rng() % 200000000;
        f.Name = "chr" + std::to_string(chrom) + ":" + std::to_string(start) + "-" +
                 std::to_string(start + 200 + rng() % 800);
        f.Id = f.Name;
        f.Type = "Peaks";
        features.push_back(std::move(f));
    }
    return features;
}

// What a user types: beginnings and middles of gene names, peak prefixes
// and gene ids, from 2 to 9 characters.
std::vector<std::string> QueryMix(const server::autocomplete::FeatureList& features) {
    std::mt19937_64 rng(7);
    std::vector<std::string> queries;
    for (int i = 0; i < 200; ++i) {
        const std::string& name = features[rng() % kGenes].Name;
        const std::size_t len = std::min<std::size_t>(name.size(), 2 + rng() % 3);
        const std::size_t from = i % 2 == 0 ? 0 : rng() % (name.size() - len + 1);
        queries.push_back(name.substr(from, len));
    }
    for (int i = 0; i < 100; ++i) {
        const std::string& name = features[kGenes + rng() % (kFeatures - kGenes)].Name;
        queries.push_back(name.substr(0, std::min<std::size_t>(name.size(), 6 + rng() % 4)));
    }
    for (int i = 0; i < 50; ++i) {
        queries.push_back(features[rng() % kGenes].Id.substr(0, 8 + rng() % 6));
    }
    return queries;
}

struct SearchFigures {
    double build_seconds = 0;
    double ours = 0;   // mean seconds per query
    double theirs = 0; // mean seconds per scan
};

SearchFigures RunSearch() {
    SearchFigures out;
    const server::autocomplete::FeatureList features = SyntheticFeatures();
    const std::vector<std::string> queries = QueryMix(features);
    server::autocomplete::FeatureSearch search(
        [](peltakit::nimbal::NimbalReader&) { return server::autocomplete::FeatureList{}; });
    const std::string path = "/bench/features.nimbal";
    auto t0 = Clock::now();
    search.GetIndexFor(path, [&] { return features; });
    out.build_seconds = Seconds(t0, Clock::now());

    std::size_t found = 0;
    t0 = Clock::now();
    for (const std::string& q : queries) {
        const auto index = search.GetIndexFor(path, [&] { return features; });
        found += index->RankedMatch(q, kLimit).size();
    }
    out.ours = Seconds(t0, Clock::now()) / static_cast<double>(queries.size());

    // The peer: the names lower-cased once beforehand (as a cached list
    // would hold them), each query lower-cased and looked for in every name.
    // A ranked answer needs every match, so the scan does not stop early.
    std::vector<std::string> lowered;
    lowered.reserve(features.size());
    for (const auto& f : features) {
        lowered.push_back(peltakit::nimbal::LowerCase(f.Name));
    }
    std::size_t scanned = 0;
    t0 = Clock::now();
    for (const std::string& q : queries) {
        const std::string lq = peltakit::nimbal::LowerCase(q);
        std::size_t hits = 0;
        for (const std::string& name : lowered) {
            if (name.find(lq) != std::string::npos) {
                ++hits;
            }
        }
        scanned += hits;
    }
    out.theirs = Seconds(t0, Clock::now()) / static_cast<double>(queries.size());
    std::printf("feature search: %zu features, index built in %.3f s; %zu queries: %.1f us per query "
                "(%zu results), linear scan %.1f us per query (%zu results)\n",
                features.size(), out.build_seconds, queries.size(), out.ours * 1e6, found, out.theirs * 1e6, scanned);
    return out;
}

} // namespace

int main() {
    int seconds = 5;
    if (const char* s = std::getenv("BENCH_SECONDS"); s != nullptr && std::atoi(s) > 0) {
        seconds = std::atoi(s);
    }
    const SearchFigures search = RunSearch();
    int status = 0;
    Server server;
    if (!Start(server)) {
        std::fprintf(stderr, "bench_search: peltaserver did not announce its port\n");
        Stop(server);
        status = 1;
    } else {
        const bool wrk = OnPath("wrk");
        const double rate = wrk ? RunWrk(server.port, seconds) : RunClients(server.port, seconds);
        Stop(server);
        if (rate < 0) {
            std::fprintf(stderr, "bench_search: the load run failed\n");
            status = 1;
        } else {
            std::printf("GET /nimbal, %d connections, %d s (%s): %.0f requests/second\n", kConnections, seconds,
                        wrk ? "wrk" : "built-in client", rate);
        }
    }
    std::printf("ratio: %.4f\n", search.ours / search.theirs);
    return status;
}
