/*
 * Folds text in one pass over its lower-cased bytes: ASCII other than NUL is copied, two-byte
 * characters are looked up in PlainLetter's tables, and a character without a plain letter is
 * copied unchanged. SubstringIndex runs both its words and its queries through FoldText, so a
 * change here affects both sides of a match.
 */
#include "server/autocomplete/fold_text.h"

#include "peltakit/nimbal/text_case.h"

#include <cstdint>

namespace server::autocomplete {

namespace {

// Plain letter of a lower-case accented Latin letter, or 0. Covers Latin-1
// (U+00E0-U+00FF) and Latin Extended-A (U+0100-U+017F), the letters of the
// Western and Central European languages.
char PlainLetter(std::uint32_t cp) {
    if (cp >= 0xE0 && cp <= 0xFF) {
        static constexpr char kLatin1[] = {
            'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',
            'd', 'n', 'o', 'o', 'o', 'o', 'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 0,   'y',
        };
        // Indexed by distance from the start of the range: é, U+00E9, is entry 9, 'e'.
        return kLatin1[cp - 0xE0];
    }
    if (cp >= 0x100 && cp <= 0x17F) {
        static constexpr char kExtendedA[] = {
            'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c', 'c', 'c', 'c', 'c', 'c', 'c', 'd', 'd', 'd', 'd', 'e',
            'e', 'e', 'e', 'e', 'e', 'e', 'e', 'e', 'e', 'g', 'g', 'g', 'g', 'g', 'g', 'g', 'g', 'h', 'h',
            'h', 'h', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 'i', 0,   0,   'j', 'j', 'k', 'k', 0,
            'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l', 'n', 'n', 'n', 'n', 'n', 'n', 0,   'n', 'n',
            'o', 'o', 'o', 'o', 'o', 'o', 0,   0,   'r', 'r', 'r', 'r', 'r', 'r', 's', 's', 's', 's', 's',
            's', 's', 's', 't', 't', 't', 't', 't', 't', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
            'u', 'u', 'w', 'w', 'y', 'y', 'y', 'z', 'z', 'z', 'z', 'z', 'z', 's',
        };
        // The table needs an entry for each of the 128 code points, as a missing one would shift
        // the letters after it.
        return kExtendedA[cp - 0x100];
    }
    return 0;
}

} // namespace

std::string FoldText(std::string_view text) {
    // Lower-casing comes first because the Latin-1 table starts at U+00E0: É, U+00C9, would miss
    // it.
    const std::string lower = peltakit::nimbal::LowerCase(text);
    std::string out;
    out.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        const auto c = static_cast<unsigned char>(lower[i]);
        if (c < 0x80) {
            if (c != 0) {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // LowerCase emits valid UTF-8 only, so the lead byte gives the length.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (len == 2 && i + 1 < lower.size()) {
            // For é, C3 A9, this gives (3 << 6) | 0x29 = 0xE9. Two bytes reach U+07FF, past both
            // tables, so longer sequences need no look-up.
            const std::uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(lower[i + 1]) & 0x3Fu);
            if (const char plain = PlainLetter(cp); plain != 0) {
                out.push_back(plain);
                i += 2;
                continue;
            }
        }
        out.append(lower, i, len);
        i += len;
    }
    return out;
}

} // namespace server::autocomplete
