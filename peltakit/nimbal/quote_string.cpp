#include "peltakit/nimbal/quote_string.h"

#include <cstdint>

namespace peltakit::nimbal {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void PutHexByte(std::string& out, unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
}

/// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when
/// the bytes there are not valid UTF-8.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2, cp = b0 & 0x1fu, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3, cp = b0 & 0x0fu, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        // Not a lead byte: continuation bytes, 0xc0 and 0xc1, which could only start overlong
        // forms, and 0xf5 upward, beyond U+10FFFF.
        return 0;
    }
    // Must precede the loop, which reads n - 1 further bytes.
    if (i + n > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: c3 a9 gives 0x03 << 6 | 0x29 = 0xe9.
        cp = (cp << 6) | (b & 0x3fu);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range; e0 80 80 decodes to 0,
    // below its min of 0x800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return n;
}

} // namespace

std::string QuoteString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    PutHexByte(out, c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = DecodeUtf8(text, i, cp);
        if (n == 0) {
            PutHexByte(out, c);
            // Skips just the bad byte, so a valid character right after it is still kept.
            ++i;
            continue;
        }
        if (cp <= 0x9f) {
            out += "\\u00";
            out.push_back(kHex[cp >> 4]);
            out.push_back(kHex[cp & 0x0f]);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

} // namespace peltakit::nimbal
