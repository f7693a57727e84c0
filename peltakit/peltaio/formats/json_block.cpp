/*
 * Reads a block whole, insists on a byte list and hands it to the JSON parser.
 */
#include "peltakit/peltaio/formats/json_block.h"

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/peltaio/pelta_errors.h"

#include <string>
#include <variant>
#include <vector>

namespace peltakit::peltaio::formats::detail {

nlohmann::json ReadJsonBytesBlock(PeltaReader& reader, const PeltaBlock& block, std::string_view what) {
    const BlockValue value = reader.ReadBlockData(block);
    // The pointer refers into value, which must therefore live until parsing is done.
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value);
    if (bytes == nullptr) {
        throw PeltaFormatError(std::string(what) + ": block does not hold a byte array");
    }
    return ParseStoredJson(*bytes, what);
}

} // namespace peltakit::peltaio::formats::detail
