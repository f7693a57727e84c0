#include "server/logging/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace server::logging {
namespace {

std::mutex& OutputLock() {
    static std::mutex lock;
    return lock;
}

std::string Timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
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

void PrintStdout(std::string_view line) {
    std::lock_guard<std::mutex> guard(OutputLock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (line.empty() || line.back() != '\n') {
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

} // namespace server::logging
