/*
 * Builds complete lines in memory and writes each to its stream under one process-wide mutex, then
 * flushes. Escaped shares no state and does nothing by itself: a caller applies it to outside text
 * before passing a line to either print function.
 */
#include "server/logging/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace server::logging {
namespace {

// Built on first use, so logging also works from static initializers in other files.
std::mutex& OutputLock() {
    static std::mutex lock;
    return lock;
}

std::string Timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Timestamp runs before the lock is taken, so it needs localtime_r, which fills a local struct
    // instead of localtime's shared one.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return text;
}

} // namespace

void Print(std::string_view message) {
    std::string line = Timestamp();
    line.append(message);
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
    std::lock_guard<std::mutex> guard(OutputLock());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string Escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed; unsigned, byte 0xe9 shifts to 14 and masks to 9, giving \xe9.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u >= 0x7f) {
            out += "\\x";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void PrintStdout(std::string_view line) {
    std::lock_guard<std::mutex> guard(OutputLock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (line.empty() || line.back() != '\n') {
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

} // namespace server::logging
