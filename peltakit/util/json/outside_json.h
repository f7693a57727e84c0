#pragma once

/// The one door for JSON that comes from outside the process: request
/// bodies, files a user names, records stored in datasets. The text's
/// nesting is checked before any tree is built (see json_nesting.h), then it
/// is parsed; both failures throw one error kind.

#include "peltakit/error/peltakit_error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace peltakit::util::json {

/// Outside text that is not JSON or nests too deeply. The text is
/// "<what>: <reason>" (only the reason when `what` is empty).
class OutsideJsonError : public peltakit::PeltakitError {
public:
    OutsideJsonError(const std::string& message, bool too_deep)
        : peltakit::PeltakitError(message), my_too_deep(too_deep) {}
    /// The text nests too deeply (it was not parsed).
    bool TooDeep() const noexcept { return my_too_deep; }

private:
    bool my_too_deep;
};

/// Parses outside JSON; `what` names the text in messages ("filter JSON").
/// @throws OutsideJsonError "<what>: JSON nested more than 1024 levels deep"
/// or "<what>: <the parser's message>".
nlohmann::json ParseOutsideJson(std::string_view text, std::string_view what);
nlohmann::json ParseOutsideJson(std::span<const std::uint8_t> bytes, std::string_view what);
/// The same, keeping the members in the order of the text.
nlohmann::ordered_json ParseOutsideOrderedJson(std::string_view text, std::string_view what);

} // namespace peltakit::util::json
