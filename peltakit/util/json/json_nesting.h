#pragma once

/// A bound on how deeply JSON read from files and requests may nest. The
/// records decoded from such JSON are copied, compared and destroyed by
/// recursive code, so text nested without limit would overflow the stack;
/// every parse of outside JSON checks the text first, before any tree is
/// built from it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace peltakit::util::json {

/// Deepest nesting of arrays and objects accepted in outside JSON. Real
/// documents nest a handful of levels; boolean filters and image settings
/// nest a few more.
inline constexpr std::size_t kMaxJsonNesting = 1024;

/// Whether the arrays and objects of `text` nest at most `limit` levels
/// deep. Brackets inside strings (with their escapes) do not count. The text
/// is not validated otherwise: malformed text is left to the parser.
bool JsonNestingWithin(std::string_view text, std::size_t limit = kMaxJsonNesting) noexcept;
bool JsonNestingWithin(std::span<const std::uint8_t> bytes, std::size_t limit = kMaxJsonNesting) noexcept;

/// The message for text refused by JsonNestingWithin with the default limit.
std::string JsonTooDeepMessage();

} // namespace peltakit::util::json
