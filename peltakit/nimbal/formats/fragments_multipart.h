#pragma once

/// The two readers remote fragment reads need for ranged HTTP answers: a
/// media-type parser (RFC 2045 syntax: type "/" subtype, then
/// ";"-separated parameters whose values are tokens or quoted strings) and
/// a splitter of multipart bodies (RFC 2046: parts between "--boundary"
/// delimiter lines, each with its own header block).

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal::formats {

/// A parsed Content-Type value.
struct MediaType {
    /// "type/subtype" in lower case.
    std::string Type;
    /// Parameters by lower-case name, values as given (quotes removed).
    std::map<std::string, std::string> Parameters;
};

/// Parses a media type.
/// @throws FragmentsError "mime: no media type", "mime: expected token after
/// slash", "mime: unexpected content after media subtype", "mime: invalid
/// media parameter" or "mime: duplicate parameter name".
MediaType ParseMediaType(std::string_view value);

/// The contents of every part of a multipart `body` delimited by
/// `boundary`, in order; each part's headers are dropped. The views point
/// into `body`.
/// @throws FragmentsError "multipart: ..." for an empty boundary, a body
/// without a first delimiter, a part without the blank line that ends its
/// headers, or a body that ends before the closing delimiter.
std::vector<std::span<const std::uint8_t>> SplitMultipart(std::span<const std::uint8_t> body,
                                                          std::string_view boundary);

} // namespace peltakit::nimbal::formats
