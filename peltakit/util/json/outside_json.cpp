/*
 * Turns outside text into a JSON tree: the public functions differ only in input form and tree
 * type, and share one template that checks nesting, parses, and reports either failure through one
 * throwing helper.
 */
#include "peltakit/util/json/outside_json.h"

#include "peltakit/util/json/json_nesting.h"

namespace peltakit::util::json {
namespace {

// Must never return: Parse has no return statement after its catch block.
[[noreturn]] void Fail(std::string_view what, const std::string& reason, bool too_deep) {
    if (what.empty()) {
        throw OutsideJsonError(reason, too_deep);
    }
    std::string message(what);
    message += ": ";
    message += reason;
    throw OutsideJsonError(message, too_deep);
}

template <class Json_>
Json_ Parse(std::string_view text, std::string_view what) {
    if (!JsonNestingWithin(text)) {
        Fail(what, JsonTooDeepMessage(), true);
    }
    try {
        return Json_::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // Translates the parser's exceptions; others, such as std::bad_alloc, pass through
        // unchanged.
        Fail(what, e.what(), false);
    }
}

} // namespace

nlohmann::json ParseOutsideJson(std::string_view text, std::string_view what) {
    return Parse<nlohmann::json>(text, what);
}

nlohmann::json ParseOutsideJson(std::span<const std::uint8_t> bytes, std::string_view what) {
    // Views the same bytes as char, without copying them.
    return Parse<nlohmann::json>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), what);
}

nlohmann::ordered_json ParseOutsideOrderedJson(std::string_view text, std::string_view what) {
    return Parse<nlohmann::ordered_json>(text, what);
}

} // namespace peltakit::util::json
