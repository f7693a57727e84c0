/*
 * Converts byte counts between units and prints them with two decimals, from a number or from
 * decimal text.
 */
#include "server/api/bugreport/byte_units.h"

#include <charconv>
#include <cstdio>

namespace server::api::bugreport {

std::string FormatBytes(std::int64_t count, ByteUnit in, ByteUnit out) {
    const double value = static_cast<double>(count) * static_cast<double>(in.Base) / static_cast<double>(out.Base);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f ", value);
    return std::string(text) + std::string(out.Name);
}

std::string FormatBytesFromStr(std::string_view text, ByteUnit in, ByteUnit out) {
    // from_chars accepts a minus but no plus, so one plus is dropped: "+5" reads as 5, while "+-5"
    // is still refused.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return "";
    }
    return FormatBytes(count, in, out);
}

} // namespace server::api::bugreport
