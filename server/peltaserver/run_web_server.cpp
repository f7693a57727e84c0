#include "server/peltaserver/run_web_server.h"

#include "peltakit/peltaio/signing_key.h"
#include "peltakit/util/sys/positive_setting.h"
#include "server/api/new_router.h"
#include "server/api/utils/path_utils.h"
#include "server/logging/log.h"
#include "server/peltaserver/command_line.h"
#include "server/peltaserver/http_server.h"
#include "server/peltaserver/route_table.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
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

// The longest head time-out taken: a day.
constexpr std::size_t kMaxHeadTimeoutSeconds = 86400;

// The value of setting `name`, a positive whole number of `unit` up to
// `most`; `fallback` when unset or empty. Anything else stops start-up.
std::size_t PositiveSetting(const char* name, const char* unit, std::size_t fallback,
                            std::size_t most = std::numeric_limits<std::size_t>::max()) {
    try {
        return peltakit::util::sys::PositiveSetting(name, fallback, unit, most);
    } catch (const std::invalid_argument& e) {
        logging::Print(e.what());
        Exit(1);
    }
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
    options.max_body_bytes = PositiveSetting("PELTA_MAX_BODY_BYTES", "bytes", options.max_body_bytes);
    options.max_waiting_connections =
        PositiveSetting("PELTA_MAX_WAITING_CONNECTIONS", "connections", options.max_waiting_connections);
    options.head_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        PositiveSetting("PELTA_HEAD_TIMEOUT_SECONDS", "seconds", static_cast<std::size_t>(options.head_timeout.count()),
                        kMaxHeadTimeoutSeconds)));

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
