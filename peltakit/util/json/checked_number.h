#pragma once

/// The one conversion of a JSON number into a C++ arithmetic field, shared by
/// every reader of outside JSON. nlohmann::json's own get<T>() wraps and
/// truncates (-1 read as 4294967295, 1.7 read as 1, 1e40 read into a float as
/// infinity); this conversion refuses a number the field cannot hold.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace peltakit::util::json {

/// Why a JSON number does not fit a field.
enum class NumberProblem {
    None,       ///< converted
    NotNumber,  ///< the value is not a JSON number
    Fraction,   ///< an integer field and a number with a fraction
    OutOfRange, ///< outside the field's range
};

/// Converts the JSON number `j` into `out`. An integer field takes JSON
/// integers within its range and numbers written with a fraction part or an
/// exponent whose value is a whole number within its range (2.0, 1e3); a
/// floating-point field takes any number whose value is within its finite
/// range (rounded to the nearest value the type holds). `out` is left as it
/// was unless the answer is NumberProblem::None.
template <class T_, class Json_>
    requires std::is_arithmetic_v<T_> && (!std::is_same_v<T_, bool>)
NumberProblem ConvertNumber(const Json_& j, T_& out) noexcept {
    using Limits = std::numeric_limits<T_>;
    if (j.is_number_unsigned()) {
        const auto u = j.template get<std::uint64_t>();
        if constexpr (std::is_integral_v<T_>) {
            if (u > static_cast<std::uint64_t>(Limits::max())) {
                return NumberProblem::OutOfRange;
            }
        }
        out = static_cast<T_>(u);
        return NumberProblem::None;
    }
    if (j.is_number_integer()) {
        const auto s = j.template get<std::int64_t>();
        if constexpr (std::is_integral_v<T_> && std::is_unsigned_v<T_>) {
            if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(Limits::max())) {
                return NumberProblem::OutOfRange;
            }
        } else if constexpr (std::is_integral_v<T_>) {
            if (s < static_cast<std::int64_t>(Limits::min()) || s > static_cast<std::int64_t>(Limits::max())) {
                return NumberProblem::OutOfRange;
            }
        }
        out = static_cast<T_>(s);
        return NumberProblem::None;
    }
    if (!j.is_number_float()) {
        return NumberProblem::NotNumber;
    }
    const double d = j.template get<double>();
    if (!std::isfinite(d)) {
        return NumberProblem::OutOfRange;
    }
    if constexpr (std::is_integral_v<T_>) {
        if (d != std::trunc(d)) {
            return NumberProblem::Fraction;
        }
        // Both bounds as doubles: min() is a power of two (or 0) and exact;
        // max() + 1 is a power of two and exact, so the comparison is too.
        const double low = static_cast<double>(Limits::min());
        const double high = std::ldexp(1.0, Limits::digits);
        if (d < low || d >= high) {
            return NumberProblem::OutOfRange;
        }
        out = static_cast<T_>(d);
    } else {
        if (std::fabs(d) > static_cast<double>(Limits::max())) {
            return NumberProblem::OutOfRange;
        }
        out = static_cast<T_>(d);
    }
    return NumberProblem::None;
}

/// The problem in words, with the refused value: "is not an integer: 1.7",
/// "is out of range: -1", "is not a number".
template <class Json_>
std::string NumberProblemText(NumberProblem problem, const Json_& j) {
    switch (problem) {
    case NumberProblem::None: return {};
    case NumberProblem::NotNumber: return "is not a number";
    case NumberProblem::Fraction: return "is not an integer: " + j.dump();
    case NumberProblem::OutOfRange: return "is out of range: " + j.dump();
    }
    return {};
}

} // namespace peltakit::util::json
