#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

/// Standard output of a shell command line that a test builds from fixed
/// text and paths it made itself (never from outside input).
inline std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

} // namespace testsupport
