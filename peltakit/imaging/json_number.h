#pragma once

// Numbers as the alignment answers write them: the shortest decimal text
// that reads back as the same value ("1", not "1.0"; 0.1f as "0.1").

#include <charconv>
#include <cmath>
#include <string>

namespace peltakit::imaging {

/// Shortest text of a 32-bit float; "null" for non-finite values.
inline std::string ShortestFloat32(float value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

/// The double that prints as ShortestFloat32(value) in shortest double form.
inline double Float32AsDouble(float value) {
    if (!std::isfinite(value)) {
        return static_cast<double>(value);
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    double out = 0;
    std::from_chars(buffer, result.ptr, out);
    return out;
}

} // namespace peltakit::imaging
