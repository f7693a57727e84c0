#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server::api::bugreport {

/// A unit of byte counts: its size in bytes and its short name.
struct ByteUnit {
    std::uint64_t Base;
    std::string_view Name;
};

inline constexpr ByteUnit Bytes{1, "Bytes"};
inline constexpr ByteUnit KB{std::uint64_t{1} << 10, "KB"};
inline constexpr ByteUnit MB{std::uint64_t{1} << 20, "MB"};
inline constexpr ByteUnit GB{std::uint64_t{1} << 30, "GB"};
inline constexpr ByteUnit TB{std::uint64_t{1} << 40, "TB"};

/// "%.2f %s": `count` in `in` units shown in `out` units with two decimals,
/// e.g. FormatBytes(1572864, Bytes, MB) is "1.50 MB".
std::string FormatBytes(std::int64_t count, ByteUnit in, ByteUnit out);

/// FormatBytes of a decimal text; "" when the text is not an integer.
std::string FormatBytesFromStr(std::string_view text, ByteUnit in, ByteUnit out);

} // namespace server::api::bugreport
