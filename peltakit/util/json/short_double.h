#pragma once

/// The shortest text of a double that reads back as the same double, as
/// std::to_chars(first, last, value) writes it, found quickly for the values
/// that are short decimals (counts, coordinates on a grid, halves, ...).

#include <cstddef>
#include <cstdint>

namespace peltakit::util::json {

/// Room for the longest text WriteShortDouble writes:
/// "-1.7976931348623157e+308".
constexpr std::size_t kShortDoubleRoom = 32;

/// Writes the decimal digits of `m` at `at` (which has 20 bytes) and
/// returns their end, two digits at a time.
char* WriteUnsigned(char* at, std::uint64_t m);

/// Writes at `at` the text std::to_chars gives for the finite `value` with
/// no format (the shortest round-trip digits, in fixed notation unless the
/// scientific one is shorter) and returns its end. A value that is a decimal
/// of at most 15 significant digits below 10^15 with at most 6 decimals is
/// written here directly; its digits are then the only ones of at most 15
/// that read back as the value, so they are the shortest. Every other value
/// goes to std::to_chars.
char* WriteShortDouble(char* at, double value);

/// As WriteShortDouble, for a run of values: after a few values in a row
/// that are no short decimals, the next ones go straight to std::to_chars
/// for a while, so that a list of arbitrary doubles does not pay for the
/// test. The text is the same either way.
class ShortDoubleWriter {
public:
    char* Write(char* at, double value);

private:
    unsigned my_misses = 0;
    unsigned my_skip = 0;
};

} // namespace peltakit::util::json
