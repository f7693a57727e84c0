#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace peltakit::peltaio {

/// The fixed-width form of `strings` (kind 24): each string's bytes, then NUL
/// bytes up to `width`. A string exactly `width` bytes long gets no NUL.
/// @throws PeltaError when `width` is negative or a string is longer than
/// `width` (it would spill into its neighbour).
std::vector<std::uint8_t> StringArrayToFixedWidthByteArray(std::span<const std::string> strings, std::int64_t width);

/// The strings of a fixed-width array: bytes.size() / width slots, each read
/// up to its first NUL (or whole when it has none); trailing bytes short of a
/// slot are ignored.
/// @throws PeltaError when `width` is not positive.
std::vector<std::string> FixedWidthByteArrayToStringArray(std::span<const std::uint8_t> bytes, std::int64_t width);

/// A list of signed 64-bit integers ordered ascending by value.
struct Int64Slice {
    std::vector<std::int64_t> Values;

    std::size_t Len() const noexcept { return Values.size(); }
    bool Less(std::size_t i, std::size_t j) const { return Values.at(i) < Values.at(j); }
    void Swap(std::size_t i, std::size_t j) { std::swap(Values.at(i), Values.at(j)); }
    /// Sorts ascending.
    void Sort();
    /// The smallest value; 9223372036854775807 for an empty list.
    std::int64_t Min() const noexcept;
    /// The largest value; -9223372036854775808 for an empty list.
    std::int64_t Max() const noexcept;
};

/// The distinct values present in every one of `lists`, in no particular
/// order; no lists give an empty result.
std::vector<std::int64_t> Intersection(std::span<const std::vector<std::int64_t>> lists);

/// The order of genome features by start ascending, ties by end ascending.
/// A feature is anything with GetStart()/GetEnd() member functions or Start
/// and End data members.
struct ByFeatureStart {
    template <class Feature_>
    bool operator()(const Feature_& a, const Feature_& b) const {
        const auto a_start = StartOf(a);
        const auto b_start = StartOf(b);
        if (a_start != b_start) {
            return a_start < b_start;
        }
        return EndOf(a) < EndOf(b);
    }

private:
    template <class Feature_>
    static auto StartOf(const Feature_& f) {
        if constexpr (requires { f.GetStart(); }) {
            return f.GetStart();
        } else {
            return f.Start;
        }
    }
    template <class Feature_>
    static auto EndOf(const Feature_& f) {
        if constexpr (requires { f.GetEnd(); }) {
            return f.GetEnd();
        } else {
            return f.End;
        }
    }
};

} // namespace peltakit::peltaio
