#include "server/peltaserver/run_web_server.h"

#include "peltakit/peltaio/signing_key.h"
#include "server/api/new_router.h"
#include "server/api/utils/path_utils.h"
#include "server/logging/log.h"
#include "server/peltaserver/command_line.h"
#include "server/peltaserver/http_server.h"
#include "server/peltaserver/route_table.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

namespace server::peltaserver {
namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

[[noreturn]] void Exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still run: leave without running destructors.
    std::_Exit(status);
}

/// Large answers hold buffers of a few to a few tens of MB (decoded arrays,
/// per-barcode vectors, the answer's text). The allocator keeps those in its
/// heaps between requests rather than mapping fresh pages for each: every
/// fresh page costs a fault, and the faults of parallel decoders queue on the
/// process's one memory map. These are the largest thresholds glibc's own
/// adjustment reaches after the first large free; fixing them from the start
/// makes a route's speed independent of which buffers it and the routes
/// before it happened to free. Streamed answers still give their memory back
/// when they end (malloc_trim).
void KeepLargeBuffers() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Waits for SIGINT or SIGTERM, then shuts the server down and ends the
// process. The two signals stay blocked in every thread, so a second one
// during shutdown waits unseen.
void SignalTask(HttpServer& server, std::function<void()> clear_working_copies, std::chrono::seconds deadline) {
    const sigset_t signals = TerminationSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    const std::string error = server.Shutdown(std::chrono::steady_clock::now() + deadline);
    // Only now that no request runs any more are the working copies deleted.
    if (clear_working_copies) {
        clear_working_copies();
    }
    if (!error.empty()) {
        const std::string line = "Graceful server shutdown error: " + error;
        std::fwrite(line.data(), 1, line.size(), stdout);
        Exit(1);
    }
    Exit(0);
}

} // namespace

int PortFromAddress(const std::string& address) {
    const auto colon = address.find(':');
    if (colon == std::string::npos) {
        return -1;
    }
    const std::string piece = address.substr(colon + 1, address.find(':', colon + 1) - colon - 1);
    int port = -1;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), port);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || port < 0 || port > 65535) {
        return -1;
    }
    return port;
}

void RunWebServer(const api::Router& router, const StartupHooks& hooks) {
    // Unset or empty: the system picks a free port.
    const std::string port_setting = Environment("PORT");
    const std::string port_text = port_setting.empty() ? std::string(1, '0') : port_setting;
    std::string working_copy_folder = Environment("TREVIK_DB_DIR");
    if (working_copy_folder.empty()) {
        working_copy_folder = api::utils::ExecutableDir();
    }

    HttpServerOptions options;
    if (const std::string cap = Environment("PELTA_MAX_BODY_BYTES"); !cap.empty()) {
        std::size_t bytes = 0;
        const auto [end, ec] = std::from_chars(cap.data(), cap.data() + cap.size(), bytes);
        if (ec != std::errc() || end != cap.data() + cap.size() || bytes == 0) {
            logging::Print("PELTA_MAX_BODY_BYTES must be a positive whole number of bytes");
            Exit(1);
        }
        options.max_body_bytes = bytes;
    }

    // The server lives until the process ends, which the signal task decides.
    static std::unique_ptr<HttpServer> server;
    server = std::make_unique<HttpServer>(
        [&router](api::common::ResponseWriter& w, api::common::Request& r) { router.ServeHTTP(w, r); }, options);
    std::string address;
    try {
        address = server->Listen("127.0.0.1", port_text);
    } catch (const ListenError& e) {
        logging::Print(e.what());
        Exit(1);
    }
    const int port = PortFromAddress(address);
    if (port < 0) {
        logging::Print("Can't understand my own port");
        Exit(1);
    }
    logging::PrintStdout("PORT " + std::to_string(port));
    std::fputs(("Pelta Server " + std::string(kVersion) + "\n").c_str(), stderr);
    std::fflush(stderr);

    std::function<void()> clear_working_copies;
    if (hooks.create_working_copy_store) {
        clear_working_copies = hooks.create_working_copy_store(working_copy_folder);
    }
    std::thread(SignalTask, std::ref(*server), clear_working_copies, hooks.shutdown_deadline).detach();
    for (const auto& create : hooks.create_stores) {
        create();
    }
    try {
        server->Serve();
    } catch (const std::exception& e) {
        logging::Print(e.what());
        Exit(1);
    }
}

int Main(int argc, const char* const* argv, StartupHooks hooks) {
    // Before any thread starts: the termination signals are for the signal
    // task only, and a write to a closed connection must not end the process.
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    KeepLargeBuffers();
    // Taken now, while the working directory is the one the program started in.
    (void)api::utils::ExecutableDir();

    api::RouterConfig config = api::RouterConfig::FromEnvironment();

    const int status = ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (status >= 0) {
        return status;
    }
    try {
        (void)peltakit::peltaio::SectionSigningKey();
    } catch (const std::exception& e) {
        logging::Print(e.what());
        return 1;
    }

    config.dataset_info_readers = hooks.dataset_info_readers;
    config.extra_routes = hooks.extra_routes;
    config.nimbal_routes = NimbalRouteTable();
    config.trevik_routes = TrevikRouteTable();
    std::unique_ptr<api::Router> router;
    try {
        router = api::NewRouter(config);
    } catch (const std::exception& e) {
        logging::Print(e.what());
        return 1;
    }
    RunWebServer(*router, hooks);
    // Serving ended because shutdown began: the signal task decides the status.
    for (;;) {
        ::pause();
    }
}

} // namespace server::peltaserver
