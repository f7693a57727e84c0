#pragma once

#include <string>
#include <string_view>

namespace peltakit::nimbal {

/// `text` inside double quotes with C-style escapes, the "%q" form of the
/// checksum messages: \" \\ \a \b \f \n \r \t \v, other control bytes and
/// bytes that are not valid UTF-8 as \xNN, non-printing code points U+0080
/// to U+009F as \u00NN; printable UTF-8 is kept as is.
std::string QuoteString(std::string_view text);

} // namespace peltakit::nimbal
