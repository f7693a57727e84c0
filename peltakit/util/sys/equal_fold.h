#pragma once

#include <string_view>

namespace peltakit::util::sys {

/// Whether `a` and `b` are equal when ASCII letters are compared without
/// regard to case; other bytes must match exactly (no locale is consulted,
/// so the answer is the same on every machine).
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::string_view::size_type i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace peltakit::util::sys
