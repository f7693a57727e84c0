#pragma once

// Plain display form of a double in log lines: the shortest digits that read
// back as the same value, in positional notation (no exponent), "NaN", "inf"
// and "-inf" for the special values; 1.0 shows as "1", 1e-5 as "0.00001".

#include <charconv>
#include <cmath>
#include <string>

namespace tessik {

inline std::string display_double(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buffer[400]; // the longest positional double (denormals) has 327 characters
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

} // namespace tessik
