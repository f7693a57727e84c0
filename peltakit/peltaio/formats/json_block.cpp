#include "peltakit/peltaio/formats/json_block.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/json/json_nesting.h"

#include <string>
#include <variant>
#include <vector>

namespace peltakit::peltaio::formats::detail {

nlohmann::json ReadJsonBytesBlock(PeltaReader& reader, const PeltaBlock& block, std::string_view what) {
    const BlockValue value = reader.ReadBlockData(block);
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value);
    if (bytes == nullptr) {
        throw PeltaFormatError(std::string(what) + ": block does not hold a byte array");
    }
    if (!util::json::JsonNestingWithin(*bytes)) {
        throw PeltaFormatError(std::string(what) + ": " + util::json::JsonTooDeepMessage());
    }
    try {
        return nlohmann::json::parse(bytes->begin(), bytes->end());
    } catch (const nlohmann::json::parse_error& e) {
        throw PeltaFormatError(std::string(what) + ": " + e.what());
    }
}

} // namespace peltakit::peltaio::formats::detail
