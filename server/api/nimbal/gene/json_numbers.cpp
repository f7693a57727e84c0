#include "server/api/nimbal/gene/json_numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

namespace server::api::nimbal::gene {

namespace {

/// Integral doubles below this magnitude are written with integer digits.
constexpr double kIntegralLimit = 9007199254740992.0; // 2^53
/// Room for one number and its comma: the shortest form of a double takes
/// at most 24 characters.
constexpr std::size_t kMaxNumberChars = 25;

/// Writes a non-negative integer below 10^9 (the usual counts) digit by digit.
char* WriteSmall(char* p, std::uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

} // namespace

void AppendJsonNumbers(std::string& out, std::span<const double> values) {
    // An uninitialised scratch buffer: filling a string of the worst-case
    // size with zeros first would cost as much as writing the numbers.
    const std::unique_ptr<char[]> buffer(new char[values.size() * kMaxNumberChars + 2]);
    char* p = buffer.get();
    *p++ = '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            *p++ = ',';
        }
        const double v = values[i];
        if (v >= 0 && v < 1e9 && v == static_cast<double>(static_cast<std::uint32_t>(v))) {
            p = WriteSmall(p, static_cast<std::uint32_t>(v));
        } else if (!std::isfinite(v)) {
            *p++ = 'n', *p++ = 'u', *p++ = 'l', *p++ = 'l';
        } else if (std::fabs(v) < kIntegralLimit && v == std::trunc(v)) {
            p = std::to_chars(p, p + kMaxNumberChars, static_cast<std::int64_t>(v)).ptr;
        } else {
            p = std::to_chars(p, p + kMaxNumberChars, v).ptr;
        }
    }
    *p++ = ']';
    out.append(buffer.get(), static_cast<std::size_t>(p - buffer.get()));
}

} // namespace server::api::nimbal::gene
