// Load run of the data server: requests per second for GET /nimbal over 64
// concurrent keep-alive connections. Starts build/bin/peltaserver (beside
// this program, or in $PELTA_BUILD_BIN) on a free loopback port and measures
// with wrk when it is on PATH, else with a built-in client of 64 threads.
// BENCH_SECONDS sets the length of the run (default 5).
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

struct Server {
    pid_t pid = -1;
    int port = -1;
    std::thread drain;
};

// Starts the server with PORT=0 and reads its port; the request log on its
// standard output is read and dropped from then on, so the pipe never fills.
bool Start(Server& server) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text = {"PORT=0"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("PORT=", 0) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = ServerPath();
    char* argv[] = {path.data(), nullptr};
    const int rc = ::posix_spawn(&server.pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", path.c_str());
        return false;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    if (std::sscanf(line.c_str(), "PORT %d", &server.port) != 1) return false;
    const int fd = out[0];
    server.drain = std::thread([fd] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    });
    return true;
}

void Stop(Server& server) {
    if (server.pid > 0) {
        ::kill(server.pid, SIGTERM);
        int status = 0;
        ::waitpid(server.pid, &status, 0);
    }
    if (server.drain.joinable()) server.drain.join();
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

// wrk's "Requests/sec:" figure, or a negative value when it failed.
double RunWrk(int port, int seconds) {
    const std::string command = "wrk -t4 -c" + std::to_string(kConnections) + " -d" + std::to_string(seconds) +
                                "s http://127.0.0.1:" + std::to_string(port) + "/nimbal";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) return -1;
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
                if (answer && answer->status == 200) ++done; else ++failed;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed > 0) std::printf("failed requests: %ld\n", failed.load());
    return static_cast<double>(done) / elapsed;
}

} // namespace

int main() {
    int seconds = 5;
    if (const char* s = std::getenv("BENCH_SECONDS"); s != nullptr && std::atoi(s) > 0) seconds = std::atoi(s);
    Server server;
    if (!Start(server)) {
        std::fprintf(stderr, "bench_search: peltaserver did not announce its port\n");
        Stop(server);
        return 1;
    }
    const bool wrk = OnPath("wrk");
    const double rate = wrk ? RunWrk(server.port, seconds) : RunClients(server.port, seconds);
    Stop(server);
    if (rate < 0) {
        std::fprintf(stderr, "bench_search: the load run failed\n");
        return 1;
    }
    std::printf("GET /nimbal, %d connections, %d s (%s): %.0f requests/second\n", kConnections, seconds,
                wrk ? "wrk" : "built-in client", rate);
    return 0;
}
