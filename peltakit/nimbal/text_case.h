#pragma once

#include <string>
#include <string_view>

namespace peltakit::nimbal {

/// `text` (UTF-8) with every code point replaced by its simple Unicode
/// lower-case mapping; a byte that is not valid UTF-8 becomes U+FFFD. Feature
/// lookups lower-case both the stored names and the query with this one
/// function, so they always agree.
std::string LowerCase(std::string_view text);

} // namespace peltakit::nimbal
