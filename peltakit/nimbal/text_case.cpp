#include "peltakit/nimbal/text_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace peltakit::nimbal {

std::string LowerCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            // ASCII fast path: feature ids and names are nearly always ASCII.
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
            ++i;
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            c = 0xfffd;
        } else {
            c = u_tolower(c);
        }
        char buffer[4];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), n, 4, c, error);
        if (error) {
            // Cannot happen for a valid code point in a 4-byte buffer.
            out += "\xef\xbf\xbd";
            continue;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace peltakit::nimbal
