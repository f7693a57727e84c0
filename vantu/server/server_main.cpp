/*
 * Reads the command line, sets up logging and runs the analyzer's gRPC service on the loopback
 * address until the process ends. Logging is settled before the first record is written, and the
 * numbers are parsed before serve builds anything. serve starts two detached threads beside the
 * server: watchdog ends the process when the shared idle flag stays set for a whole interval, and
 * announce prints the port once the service answers a ping. Either may finish the process through
 * end_process, so serve returns only on failure.
 */
#include "vantu/server/server_main.h"

#include "fennick/registration.h"
#include "proto/vantu.grpc.pb.h"
#include "vantu/server/analyzer_service.h"
#include "vantu/server/log_config.h"
#include "vantu/server/wire_decoder.h"

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantu::server {
namespace {

/// The number syntax of the options and VANTU_PORT: an optional "+" and
/// one or more ASCII digits, at most `max`.
std::uint64_t parse_number(const std::string& text, std::uint64_t max, const char* what) {
    // A lone "+" leaves no digits and is reported as empty, just like "".
    std::size_t i = text.starts_with('+') ? 1 : 0;
    if (i == text.size()) {
        throw std::runtime_error(std::string(what) + ": cannot parse integer from empty string");
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            throw std::runtime_error(std::string(what) + ": invalid digit found in string");
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, so value never passes max. With max 65535,
        // "65535" reaches 6553 against (65535 - 5) / 10 = 6553 and goes on, while "65536" compares
        // 6553 with 6552 and throws. max must be at least 9, or max - d would wrap.
        if (value > (max - d) / 10) {
            throw std::runtime_error(std::string(what) + ": number too large to fit in target type");
        }
        value = value * 10 + d;
    }
    return value;
}

// _Exit runs no destructors or exit handlers, so the other threads never see globals being torn
// down under them. It also flushes nothing, hence the flushes by hand; the logger's flush reaches
// the sinks that the algorithms' records share.
[[noreturn]] void end_process(int status) {
    if (auto logger = spdlog::default_logger()) {
        logger->flush();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

/// Sleeps `seconds` whole seconds. Any count the option accepts is waited in
/// full: std::chrono::seconds holds a signed count, so a count of 2^63 or
/// more must not reach it in one piece (it would turn negative and return at
/// once).
void sleep_seconds(std::uint64_t seconds) {
    // About 68 years per piece: far from every overflow.
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 31;
    while (seconds > 0) {
        // A count of 2^31 + 5 is slept as 2^31 and then 5 seconds; zero returns at once.
        const std::uint64_t piece = std::min(seconds, kPiece);
        std::this_thread::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(piece)));
        seconds -= piece;
    }
}

// The process ends when the flag set at one wake is still set at the next. With a ttl of 30 and
// nothing clearing it, the first wake sets it at 30 s and the second exits at 60 s. Activity just
// after a wake therefore buys nearly two intervals. A ttl of 0 does not sleep at all, so an
// uncleared flag ends the process on the second pass.
void watchdog(std::uint64_t ttl, std::shared_ptr<std::atomic<bool>> idle) {
    for (;;) {
        sleep_seconds(ttl);
        if (idle->load()) {
            SPDLOG_INFO("Idle for {}s, exiting...", ttl);
            end_process(0);
        }
        idle->store(true);
    }
}

void announce(int port) {
    const auto start = std::chrono::steady_clock::now();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    for (;;) {
        // Comes before the first attempt too, giving the server a moment to start, and is the
        // one-second wait the warning below speaks of.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        grpc::ChannelArguments args;
        // A fresh connection for every attempt.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
        auto stub = ::vantu::Analyzer::NewStub(channel);
        grpc::ClientContext context;
        // Bounded so that a listener that never answers still ends the
        // attempts within the start-up limit.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        ::vantu::Unit reply;
        const grpc::Status status = stub->Ping(&context, ::vantu::Unit{}, &reply);
        if (status.ok()) {
            std::printf("VANTU_PORT:%d\n", port);
            // Standard output is fully buffered when it is a pipe, so a parent process waiting for
            // this line would not see it without the flush.
            std::fflush(stdout);
            return;
        }
        SPDLOG_WARN("failed to ping, (Status {{ code: {}, message: \"{}\" }}), reattempting in 1s",
                    static_cast<int>(status.error_code()), status.error_message());
        // Checked only after a failed attempt, so one begun shortly before 12 seconds still runs
        // to its own deadline.
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(12)) {
            SPDLOG_ERROR("Failed to initialize gRPC service, exiting...");
            end_process(1);
        }
    }
}

int serve(std::uint64_t ttl, std::uint16_t port) {
    // Shared ownership keeps the flag alive for the detached watchdog, whatever happens to the
    // service state.
    auto idle = std::make_shared<std::atomic<bool>>(false);
    workflow::DatabaseImpl db;
    workflow::set_startup_inputs(db);
    auto state = std::make_shared<VantuAnalyzer>();
    state->database = std::make_shared<workflow::LockedDatabase>(std::move(db));
    state->idle = idle;
    fennick::register_image_io_factories();
    state->register_images = fennick::register_images;

    std::thread(watchdog, ttl, idle).detach();

    AnalyzerServer service(state);
    grpc::ServerBuilder builder;
    // Filled in by BuildAndStart with the port really in use. With port 0 the system picks a free
    // one, so announce must be given this value and not the requested port.
    int bound = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
    // -1 lifts the size limit; gRPC otherwise refuses received messages above 4 MB.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 4194304);
    // No compression: a compressed request frame is answered with status 12.
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    // A port in use must fail the bind, not be shared.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterCallbackGenericService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || bound == 0) {
        std::fprintf(stderr, "Error: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(port));
        return 1;
    }
    std::thread(announce, bound).detach();
    // Blocks for as long as the server runs. The regular end is the watchdog's exit with status 0,
    // so getting past this line counts as an error.
    server->Wait();
    std::fprintf(stderr, "Error: serving ended\n");
    return 1;
}

} // namespace

int server_main(int argc, char** argv) {
    CLI::App app("", "vantu-server");
    // Kept as text so that parse_number's rules apply instead of the option library's, and
    // optional so that an absent option differs from an empty one.
    std::optional<std::string> ttl_text;
    std::optional<std::string> port_text;
    std::optional<std::string> config;
    app.add_option("-t,--time-to-live", ttl_text, "the process will die if idle for this amount of in time in minutes");
    app.add_option("-n,--port", port_text, "port optional");
    app.add_option("-c,--config-file", config, "full path of the config file");
    app.set_version_flag("-V,--version", "vantu-server ");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help, version or error text. It returns 0 for help and version; every
        // other code is reduced to 1.
        const int code = app.exit(e);
        return code == 0 ? 0 : 1;
    }

    if (config) {
        try {
            configure_logging(*config);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Error: %s\n", e.what());
            return 1;
        }
    } else {
        disable_logging();
    }
    {
        // The error_code overload does not throw, so an unreadable working directory is only
        // logged and start-up goes on.
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (ec) {
            SPDLOG_INFO("cwd: Err(\"{}\")", ec.message());
        } else {
            SPDLOG_INFO("cwd: Ok(\"{}\")", cwd.string());
        }
    }
    try {
        const std::uint64_t ttl = ttl_text ? parse_number(*ttl_text, UINT64_MAX, "time-to-live") : 30;
        std::uint64_t port = 0;
        // A given option wins outright: VANTU_PORT is then not read, and a malformed value in it
        // cannot stop the start. With neither, the port stays 0.
        if (port_text) {
            port = parse_number(*port_text, 65535, "port");
        } else if (const char* env = std::getenv("VANTU_PORT"); env != nullptr && valid_utf8(env)) {
            // A value that is not valid UTF-8 counts as absent.
            port = parse_number(env, 65535, "VANTU_PORT");
        }
        // The narrowing loses nothing, since both sources were limited to 65535.
        return serve(ttl, static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}

} // namespace vantu::server
