/*
 * Builds spdlog sinks from a YAML or JSON file and sends both the server's own records and those
 * of the tessik algorithms to them. A load parses the file, creates the sinks, swaps them into one
 * process-wide distributing sink and sets the level; the logger itself is created by the first
 * load only. configure_logging does that first load on the calling thread, so its errors reach the
 * caller, and then leaves any repeats to a detached thread. That thread and the algorithms'
 * callback share the logger through atomic loads and stores of g_logger.
 */
#include "vantu/server/log_config.h"

#include "tessik/core/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantu::server {
namespace {

// Takes a copy so it can lower the case in place: "WARN" and "warn" are equal, while "warning"
// throws. The cast to unsigned char is needed because std::tolower is undefined for negative
// values.
spdlog::level::level_enum level_of(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (text == "error") {
        return spdlog::level::err;
    }
    if (text == "warn") {
        return spdlog::level::warn;
    }
    if (text == "info") {
        return spdlog::level::info;
    }
    if (text == "debug") {
        return spdlog::level::debug;
    }
    if (text == "trace") {
        return spdlog::level::trace;
    }
    if (text == "off") {
        return spdlog::level::off;
    }
    throw std::runtime_error("unknown log level \"" + text + "\"");
}

/// "10 mb", "512 kb", "1000" -> bytes.
std::size_t size_of(const std::string& text) {
    std::size_t pos = 0;
    // stoull stops at the first character that is not part of the number and leaves its position
    // in pos. For "10 mb" that is 2, the rest " mb" is stripped to "mb", and the result is 10 <<
    // 20 = 10485760. Text that does not start with a number makes stoull throw.
    const unsigned long long n = std::stoull(text, &pos);
    std::string unit = text.substr(pos);
    std::erase_if(unit, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    for (char& c : unit) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (unit.empty() || unit == "b") {
        return n;
    }
    if (unit == "kb") {
        return n << 10;
    }
    if (unit == "mb") {
        return n << 20;
    }
    if (unit == "gb") {
        return n << 30;
    }
    throw std::runtime_error("unknown size unit in \"" + text + "\"");
}

/// Our pattern placeholders in spdlog's form.
std::string pattern_of(const YAML::Node& encoder) {
    if (encoder && encoder["kind"] && encoder["kind"].as<std::string>() == "json") {
        return R"({"time":"%Y-%m-%dT%H:%M:%S.%e%z","level":"%l","target":"%n","file":"%s","line":%#,"message":"%v"})";
    }
    std::string p =
        encoder && encoder["pattern"] ? encoder["pattern"].as<std::string>() : std::string("{d} {l} {t} - {m}{n}");
    const std::pair<const char*, const char*> kMap[] = {
        {"{d}", "%Y-%m-%dT%H:%M:%S%z"},
        {"{l}", "%l"},
        {"{t}", "%n"},
        {"{f}", "%s"},
        {"{L}", "%#"},
        {"{m}", "%v"},
        {"{n}", ""},
    };
    for (const auto& [from, to] : kMap) {
        // The search resumes after the inserted text, so a replacement is never scanned again. {n}
        // maps to nothing because spdlog ends each record with a line break itself. The default
        // pattern turns into "%Y-%m-%dT%H:%M:%S%z %l %n - %v", and a placeholder outside the table
        // stays as literal text.
        for (std::size_t at = p.find(from); at != std::string::npos; at = p.find(from, at + std::strlen(to))) {
            p.replace(at, std::strlen(from), to);
        }
    }
    return p;
}

// Returns null only when spdlog cannot open the output. Mistakes in the configuration, such as an
// unknown kind or a file appender without a path, throw and fail the whole load.
spdlog::sink_ptr make_sink(const std::string& name, const YAML::Node& node) {
    const std::string kind = node["kind"] ? node["kind"].as<std::string>() : "console";
    spdlog::sink_ptr sink;
    try {
        if (kind == "console") {
            // Standard error keeps log lines apart from the VANTU_PORT line, which announce prints
            // to standard output.
            sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        } else if (kind == "file") {
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(node["path"].as<std::string>());
        } else if (kind == "rolling_file") {
            const YAML::Node policy = node["policy"];
            std::size_t limit = 10u << 20;
            // Zero keeps no rolled files, so the log starts afresh on reaching the limit. Only a
            // fixed_window roller changes this, and it keeps one old file when no count is given.
            std::size_t count = 0;
            if (policy && policy["trigger"] && policy["trigger"]["limit"]) {
                limit = size_of(policy["trigger"]["limit"].as<std::string>());
            }
            if (policy && policy["roller"] && policy["roller"]["kind"] &&
                policy["roller"]["kind"].as<std::string>() == "fixed_window") {
                count = policy["roller"]["count"] ? policy["roller"]["count"].as<std::size_t>() : 1;
            }
            sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(node["path"].as<std::string>(), limit, count);
        } else {
            throw std::runtime_error("unknown appender kind \"" + kind + "\"");
        }
    } catch (const spdlog::spdlog_ex& e) {
        // An output that cannot be opened is left out; the others go on.
        std::fprintf(stderr, "log appender %s left out: %s\n", name.c_str(), e.what());
        return nullptr;
    }
    sink->set_pattern(pattern_of(node["encoder"]));
    // Without its own level a sink accepts everything, and only the logger's level filters.
    if (node["level"]) {
        sink->set_level(level_of(node["level"].as<std::string>()));
    }
    return sink;
}

// Null until the first load has succeeded. Access it only through std::atomic_load and
// std::atomic_store, since logging threads read it while a reload may be running.
std::shared_ptr<spdlog::logger> g_logger;

/// The sinks of the process's one logger. A reload of the file swaps the
/// sinks behind this distributing sink (which takes its own lock) instead of
/// installing a new logger: threads that log while the file is read again
/// (the idle watchdog, the handlers) may hold the logger, never a freed one.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& process_sinks() {
    static const auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

spdlog::level::level_enum to_spdlog(tessik::log::Level level) {
    switch (level) {
    case tessik::log::Level::Error: return spdlog::level::err;
    case tessik::log::Level::Warn: return spdlog::level::warn;
    case tessik::log::Level::Info: return spdlog::level::info;
    case tessik::log::Level::Debug: return spdlog::level::debug;
    case tessik::log::Level::Trace: return spdlog::level::trace;
    }
    // Reached only by a value outside the listed enumerators.
    return spdlog::level::info;
}

/// Seconds of "30 seconds", "2 minutes", "45 s", "10".
std::uint64_t interval_of(const std::string& text) {
    std::size_t pos = 0;
    const unsigned long long n = std::stoull(text, &pos);
    std::string unit = text.substr(pos);
    std::erase_if(unit, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    // Unlike the size units, these are matched with their case: "2 minutes" gives 120, but "2
    // Minutes" throws. A plain "0" yields 0, which the callers take as no refresh.
    if (unit.empty() || unit == "s" || unit == "second" || unit == "seconds") {
        return n;
    }
    if (unit == "m" || unit == "minute" || unit == "minutes") {
        return n * 60;
    }
    if (unit == "h" || unit == "hour" || unit == "hours") {
        return n * 3600;
    }
    throw std::runtime_error("unknown refresh interval \"" + text + "\"");
}

/// Reads the file and installs its logger; returns the refresh interval in
/// seconds (0: none).
std::uint64_t load_logging(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext != ".yaml" && ext != ".yml" && ext != ".json") {
        throw std::runtime_error("logging configuration " + path +
                                 ": only YAML and JSON files (.yaml, .yml, .json) are read");
    }
    YAML::Node root;
    try {
        // One parser serves both formats, since JSON reads as YAML. A missing file also arrives as
        // a YAML::Exception and is rethrown with the path in its message.
        root = YAML::LoadFile(path);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error("logging configuration " + path + ": " + e.what());
    }
    std::vector<spdlog::sink_ptr> sinks;
    try {
        const YAML::Node appenders = root["appenders"];
        const YAML::Node top = root["root"];
        std::vector<std::string> names;
        // The root's list decides which appenders are used, and in what order. Without that list
        // every defined appender is used; an empty list leaves the logger without outputs.
        if (top && top["appenders"]) {
            names = top["appenders"].as<std::vector<std::string>>();
        } else if (appenders) {
            for (const auto& kv : appenders) {
                names.push_back(kv.first.as<std::string>());
            }
        }
        for (const std::string& name : names) {
            if (!appenders || !appenders[name]) {
                throw std::runtime_error("unknown appender \"" + name + "\"");
            }
            if (spdlog::sink_ptr s = make_sink(name, appenders[name])) {
                sinks.push_back(std::move(s));
            }
        }
        // The level is worked out before the sinks are swapped, so a bad level or an unknown
        // appender throws while the previous sinks are still attached.
        const spdlog::level::level_enum level =
            top && top["level"] ? level_of(top["level"].as<std::string>()) : spdlog::level::info;
        process_sinks()->set_sinks(std::move(sinks));
        std::shared_ptr<spdlog::logger> logger = std::atomic_load(&g_logger);
        if (!logger) {
            // The first load, at start-up before any other thread logs.
            logger = std::make_shared<spdlog::logger>("vantu_server", process_sinks());
            // Flushes after every record, so a log file is current even while little is being
            // written.
            logger->flush_on(spdlog::level::trace);
            std::atomic_store(&g_logger, logger);
            spdlog::set_default_logger(logger);
        }
        // Runs on every load, as a reload keeps the existing logger and would otherwise keep its
        // old level.
        logger->set_level(level);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error("logging configuration " + path + ": " + e.what());
    }
    std::uint64_t refresh = 0;
    try {
        if (root["refresh_rate"]) {
            refresh = interval_of(root["refresh_rate"].as<std::string>());
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("logging configuration " + path + ": " + e.what());
    }
    // The algorithms' records carry their own target as the logger name.
    tessik::log::set_sink([](tessik::log::Level level, std::string_view target, std::string_view message,
                             const tessik::log::Place& where) {
        const std::shared_ptr<spdlog::logger> base = std::atomic_load(&g_logger);
        // Filtering comes first, so a suppressed record does not pay for building a logger below.
        if (!base || !base->should_log(to_spdlog(level))) {
            return;
        }
        // The logger name is what %n prints, so a short-lived logger is made for each record to
        // carry the target. It writes to the same sinks as the server's logger.
        spdlog::logger named(std::string(target), base->sinks().begin(), base->sinks().end());
        // A new spdlog logger starts at info and would drop debug and trace records that have
        // already passed the check above.
        named.set_level(spdlog::level::trace);
        named.log(spdlog::source_loc{where.file, where.line, ""}, to_spdlog(level), message);
    });
    return refresh;
}

} // namespace

void configure_logging(const std::string& path) {
    const std::uint64_t refresh = load_logging(path);
    if (refresh == 0) {
        return;
    }
    // The file is read again at its refresh interval; a version that cannot
    // be used leaves the running configuration in place.
    std::thread([path, refresh] {
        std::uint64_t every = refresh;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(every));
            try {
                const std::uint64_t next = load_logging(path);
                // If a later version of the file drops its refresh rate, the interval from
                // start-up applies again, so further edits are still noticed. Started at 30
                // seconds, a change to "2 minutes" gives 120, and removing the entry gives 30.
                // After a failed load the last interval stays in use.
                every = next == 0 ? refresh : next;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "logging configuration not reloaded: %s\n", e.what());
            }
        }
    }).detach();
}

void disable_logging() {
    // Without this, spdlog's built-in default logger would print the SPDLOG_ macros' records to
    // standard output.
    auto logger = std::make_shared<spdlog::logger>("vantu_server", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
    spdlog::set_default_logger(logger);
    tessik::log::set_sink({});
}

} // namespace vantu::server
