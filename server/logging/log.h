#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace server::logging {

/// Writes one diagnostic line to standard error with a local date and time
/// prefix ("2006/01/02 15:04:05 "), as every diagnostic of the data server
/// is written. Lines from concurrent tasks never interleave. A missing final
/// line feed is added.
void Print(std::string_view message);

/// Print with fmt formatting.
template <typename... Args_>
void Printf(fmt::format_string<Args_...> format, Args_&&... args) {
    Print(fmt::format(format, std::forward<Args_>(args)...));
}

/// Writes a line to standard output as it is (request log, readiness line),
/// under the same lock as Print, and flushes.
void PrintStdout(std::string_view line);

/// `text` made safe to print inside one line: backslash and double quote
/// escaped with a backslash, control and non-ASCII bytes as \xNN, so that
/// outside text can neither break the line nor pass for another one.
std::string Escaped(std::string_view text);

} // namespace server::logging
