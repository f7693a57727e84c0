#pragma once

#include <string>
#include <string_view>

namespace server::autocomplete {

/// The form in which search words and queries are compared: every character
/// lower-cased (Unicode simple mapping) and the common accented Latin letters
/// replaced by their plain letters, so "Élan" and "elan" fold alike. NUL bytes
/// are dropped, since the index uses NUL to end its words.
std::string FoldText(std::string_view text);

} // namespace server::autocomplete
