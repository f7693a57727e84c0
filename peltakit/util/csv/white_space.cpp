#include "peltakit/util/csv/white_space.h"

namespace peltakit::util::csv {
namespace {

// Every white-space character is one, two or three bytes in UTF-8; decode
// the one that starts at `p` (with `n` bytes available), 0 when it is none.
std::size_t WhiteSpaceAt(const unsigned char* p, std::size_t n) noexcept {
    if (n == 0) {
        return 0;
    }
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        return IsWhiteSpaceRune(b0) ? 1 : 0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (n < 2 || (p[1] & 0xC0) != 0x80) {
            return 0;
        }
        const char32_t c = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return c >= 0x80 && IsWhiteSpaceRune(c) ? 2 : 0;
    }
    if ((b0 & 0xF0) == 0xE0) {
        if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) {
            return 0;
        }
        const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return c >= 0x800 && IsWhiteSpaceRune(c) ? 3 : 0;
    }
    return 0;
}

} // namespace

std::size_t WhiteSpacePrefixLength(std::string_view text) noexcept {
    return WhiteSpaceAt(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::size_t WhiteSpaceSuffixLength(std::string_view text) noexcept {
    // A white-space character ends the text when one starts 1, 2 or 3 bytes
    // before its end and covers exactly the rest.
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        if (WhiteSpaceAt(data + text.size() - len, len) == len) {
            return len;
        }
    }
    return 0;
}

std::string_view TrimWhiteSpace(std::string_view text) noexcept {
    while (std::size_t n = WhiteSpacePrefixLength(text)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = WhiteSpaceSuffixLength(text)) {
        text.remove_suffix(n);
    }
    return text;
}

} // namespace peltakit::util::csv
