/*
 * Scans JSON text once, character by character, and tracks the bracket depth without building a
 * tree or recursing, so its own stack use does not grow with the nesting.
 */
#include "peltakit/util/json/json_nesting.h"

namespace peltakit::util::json {

bool JsonNestingWithin(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash never ends the string: in "\\" the second backslash
            // is consumed here and the last quote closes.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            // Counting before comparing makes a limit of 0 refuse any container; "[[" with limit 1
            // stops at the second bracket.
            if (++depth > limit) {
                return false;
            }
            break;
        case ']':
        case '}':
            // Unbalanced closers are the parser's to report.
            if (depth > 0) {
                --depth;
            }
            break;
        default: break;
        }
    }
    return true;
}

bool JsonNestingWithin(std::span<const std::uint8_t> bytes, std::size_t limit) noexcept {
    return JsonNestingWithin(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limit);
}

std::string JsonTooDeepMessage() { return "JSON nested more than " + std::to_string(kMaxJsonNesting) + " levels deep"; }

} // namespace peltakit::util::json
