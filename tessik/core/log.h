#pragma once

#include <functional>
#include <string_view>

namespace tessik::log {

/// Severity of a log record.
enum class Level { Error, Warn, Info, Debug, Trace };

/// The source file and line that wrote a record.
struct Place {
    const char* file = "";
    int line = 0;
};

/// The caller's place, as a default argument: there the compiler fills in
/// the file and line of the call that leaves the argument out.
constexpr Place here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) { return Place{file, line}; }

/// Receives every log record of the analysis algorithms: its level, its
/// target (the module path, e.g. "tessik::merge_clusters"), its text and the
/// source file and line that wrote it. May be called from any worker thread
/// at once.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message, const Place& where)>;

/// Installs the process-wide sink; an empty function discards every record
/// (the default, as when the server runs without a logging configuration).
/// Safe to call while other threads log.
void set_sink(Sink sink);

/// Hands one record to the installed sink, if any; `where` is the caller's
/// place unless a logging helper passes on its own caller's.
void write(Level level, std::string_view target, std::string_view message, const Place& where = here());

/// write() at level Info.
inline void info(std::string_view target, std::string_view message, const Place& where = here()) {
    write(Level::Info, target, message, where);
}

} // namespace tessik::log
