/*
 * Packs strings into equal slots, unpacks them again, and holds helpers for integer lists. The two
 * string functions mirror each other: slot i starts at i * width, and a NUL marks the end only of
 * a string shorter than its slot. A string that itself contains a NUL is therefore cut there when
 * read back. Nothing here keeps state between calls.
 */
#include "peltakit/peltaio/list_utils.h"

#include "peltakit/peltaio/pelta_errors.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace peltakit::peltaio {

std::vector<std::uint8_t> StringArrayToFixedWidthByteArray(std::span<const std::string> strings, std::int64_t width) {
    if (width < 0) {
        throw PeltaError("fixed-width strings: negative width " + std::to_string(width));
    }
    const auto w = static_cast<std::size_t>(width);
    // Dividing the limit finds an oversized product before strings.size() * w can wrap round to a
    // buffer that is too small; testing w first avoids division by zero.
    if (w != 0 && strings.size() > std::numeric_limits<std::size_t>::max() / w) {
        throw PeltaError("fixed-width strings: array too large");
    }
    std::vector<std::uint8_t> out(strings.size() * w, 0);
    for (std::size_t i = 0; i < strings.size(); ++i) {
        const std::string& s = strings[i];
        if (s.size() > w) {
            throw PeltaError("fixed-width strings: string " + std::to_string(i) + " has " + std::to_string(s.size()) +
                             " bytes, more than the width " + std::to_string(width));
        }
        // The buffer is already zeroed, so copying only the string's own bytes leaves the padding
        // in place.
        if (!s.empty()) {
            std::memcpy(out.data() + i * w, s.data(), s.size());
        }
    }
    return out;
}

std::vector<std::string> FixedWidthByteArrayToStringArray(std::span<const std::uint8_t> bytes, std::int64_t width) {
    if (width <= 0) {
        throw PeltaError("fixed-width strings: width must be positive, not " + std::to_string(width));
    }
    const auto w = static_cast<std::size_t>(width);
    const std::size_t n = bytes.size() / w;
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto* slot = reinterpret_cast<const char*>(bytes.data() + i * w);
        // The search is bounded by w because a full slot has no NUL, and the next slot's bytes
        // must not be taken in.
        const void* nul = std::memchr(slot, 0, w);
        const std::size_t length = nul == nullptr ? w : static_cast<std::size_t>(static_cast<const char*>(nul) - slot);
        out.emplace_back(slot, length);
    }
    return out;
}

void Int64Slice::Sort() { std::sort(Values.begin(), Values.end()); }

std::int64_t Int64Slice::Min() const noexcept {
    std::int64_t m = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t v : Values) {
        m = std::min(m, v);
    }
    return m;
}

std::int64_t Int64Slice::Max() const noexcept {
    std::int64_t m = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t v : Values) {
        m = std::max(m, v);
    }
    return m;
}

std::vector<std::int64_t> Intersection(std::span<const std::vector<std::int64_t>> lists) {
    if (lists.empty()) {
        return {};
    }
    // Count, per value, the lists it appears in (each list counted once).
    std::unordered_map<std::int64_t, std::size_t> seen_in;
    for (const auto& list : lists) {
        std::unordered_set<std::int64_t> distinct(list.begin(), list.end());
        for (std::int64_t v : distinct) {
            ++seen_in[v];
        }
    }
    std::vector<std::int64_t> out;
    for (const auto& [value, count] : seen_in) {
        // Each list adds at most one to a value's count, so a count equal to the number of lists
        // means the value is in all of them.
        if (count == lists.size()) {
            out.push_back(value);
        }
    }
    return out;
}

} // namespace peltakit::peltaio
