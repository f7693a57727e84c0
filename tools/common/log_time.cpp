/*
 * Formats the local clock as a log prefix or gives its year, reading it anew on each call.
 */
#include "tools/common/log_time.h"

#include <ctime>

namespace tools::common {

namespace {

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

} // namespace

std::string LogTimePrefix() {
    const std::tm local = LocalNow();
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return text;
}

// tm_year counts from 1900, so 100 means 2000.
int CurrentLocalYear() { return LocalNow().tm_year + 1900; }

} // namespace tools::common
