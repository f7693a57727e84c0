#pragma once

/// The one conversion of a JSON number into a C++ arithmetic field, shared by
/// every reader of outside JSON. nlohmann::json's own get<T>() wraps and
/// truncates (-1 read as 4294967295, 1.7 read as 1, 1e40 read into a float as
/// infinity); this conversion refuses a number the field cannot hold.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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

namespace checked_detail {

// Also the binder's: one definition of which types are optionals and lists.

template <class T_>
struct IsOptional : std::false_type {};
template <class T_>
struct IsOptional<std::optional<T_>> : std::true_type {};

template <class T_>
struct IsVector : std::false_type {};
template <class T_, class A_>
struct IsVector<std::vector<T_, A_>> : std::true_type {};

} // namespace checked_detail

/// Reads `j` into `out` the way nlohmann::json's get_to does, except that
/// every JSON number met on the way to an arithmetic field (the value
/// itself, the value of an optional, the elements of a vector, also nested)
/// goes through ConvertNumber. Answers the problem in words
/// (NumberProblemText) for the first number that does not fit, else "".
/// Other values, and numbers read into other types, take get_to's
/// conversion and its exceptions.
template <class Json_, class T_>
std::string GetChecked(const Json_& j, T_& out) {
    if constexpr (std::is_arithmetic_v<T_> && !std::is_same_v<T_, bool>) {
        if (j.is_number()) {
            return NumberProblemText(ConvertNumber(j, out), j);
        }
        j.get_to(out);
    } else if constexpr (checked_detail::IsOptional<T_>::value) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        typename T_::value_type value{};
        std::string problem = GetChecked(j, value);
        if (problem.empty()) {
            out = std::move(value);
        }
        return problem;
    } else if constexpr (checked_detail::IsVector<T_>::value && !std::is_same_v<T_, std::vector<bool>>) {
        if (!j.is_array()) {
            j.get_to(out); // the conversion's own type error
            return {};
        }
        T_ values;
        values.reserve(j.size());
        for (const auto& element : j) {
            typename T_::value_type value{};
            std::string problem = GetChecked(element, value);
            if (!problem.empty()) {
                return problem;
            }
            values.push_back(std::move(value));
        }
        out = std::move(values);
    } else {
        j.get_to(out);
    }
    return {};
}

} // namespace peltakit::util::json
