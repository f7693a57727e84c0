#pragma once

// Unicode white space as the CSV writer and the barcode reader use it: the
// characters with the Unicode White_Space property, decoded from UTF-8.

#include <cstddef>
#include <string_view>

namespace peltakit::util::csv {

/// True for a code point with the Unicode White_Space property: U+0009 to
/// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
/// U+2029, U+202F, U+205F and U+3000.
constexpr bool IsWhiteSpaceRune(char32_t c) noexcept {
    switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
    }
}

/// Length in bytes of the white-space character that starts `text`, or 0
/// when `text` is empty or starts with anything else (including bytes that
/// are not valid UTF-8).
std::size_t WhiteSpacePrefixLength(std::string_view text) noexcept;

/// Length in bytes of the white-space character that ends `text`, or 0.
std::size_t WhiteSpaceSuffixLength(std::string_view text) noexcept;

/// True when the first character of `text` is white space.
inline bool StartsWithWhiteSpace(std::string_view text) noexcept { return WhiteSpacePrefixLength(text) != 0; }

/// `text` without leading and trailing white space. The view points into
/// `text`.
std::string_view TrimWhiteSpace(std::string_view text) noexcept;

} // namespace peltakit::util::csv
