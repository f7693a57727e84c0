#pragma once

#include <string>
#include <string_view>

namespace peltakit::util::sys {

/// `c` with an ASCII capital turned into its small letter; every other byte
/// as it is (no locale is consulted).
constexpr char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with every ASCII capital turned into its small letter.
inline std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = LowerAscii(c);
    }
    return out;
}

/// Whether `a` and `b` are equal when ASCII letters are compared without
/// regard to case; other bytes must match exactly (no locale is consulted,
/// so the answer is the same on every machine).
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::string_view::size_type i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

/// The value of the ASCII hexadecimal digit `c` (either case), or -1 when
/// `c` is not one.
constexpr int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace peltakit::util::sys
