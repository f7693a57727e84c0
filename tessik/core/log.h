#pragma once

#include <functional>
#include <string_view>

namespace tessik::log {

/// Severity of a log record.
enum class Level { Error, Warn, Info, Debug, Trace };

/// Receives every log record of the analysis algorithms: its level, its
/// target (the module path, e.g. "tessik::merge_clusters") and its text.
/// May be called from any worker thread at once.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

/// Installs the process-wide sink; an empty function discards every record
/// (the default, as when the server runs without a logging configuration).
/// Safe to call while other threads log.
void set_sink(Sink sink);

/// Hands one record to the installed sink, if any.
void write(Level level, std::string_view target, std::string_view message);

/// write() at level Info.
inline void info(std::string_view target, std::string_view message) {
    write(Level::Info, target, message);
}

} // namespace tessik::log
