/*
 * Compares two strings byte by byte, folding only A to Z, so bytes outside ASCII must match
 * exactly and strings of different lengths never match.
 */
#include "peltakit/peltaio/json_fields.h"

namespace peltakit::peltaio {

bool EqualFoldAscii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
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

} // namespace peltakit::peltaio
