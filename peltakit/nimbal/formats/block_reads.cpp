/*
 * Turns a block descriptor into a list of one required element type, or into JSON. Each typed read
 * asks the reader for a decoded variant value, then moves the expected alternative out of it;
 * another alternative becomes a FormatError that names the block by position and kind. The range
 * reads follow the same path for part of a block. The write helpers at the end wrap JSON values in
 * the type and kind that the matching reads expect.
 */
#include "peltakit/nimbal/formats/block_reads.h"

#include "peltakit/peltaio/block_kind.h"

namespace peltakit::nimbal::formats {

namespace {

// Labels a block in error texts: a start of 4096 and kind 25 give "block at 4096 (kind 25)".
std::string What(const peltaio::PeltaBlock& block) {
    return "block at " + std::to_string(block.Start) + " (kind " + std::to_string(block.Kind) + ")";
}

} // namespace

// The result refers into `field` itself, so it is valid only while the record lives and the field
// stays set.
const peltaio::PeltaBlock& RequireBlock(const OptionalBlock& field, std::string_view record, std::string_view name) {
    if (!field) {
        throw FormatError(std::string(record) + ": field \"" + std::string(name) + "\" is missing");
    }
    return *field;
}

std::string_view BlockValueTypeName(const peltaio::BlockValue& value) noexcept {
    // Indexed by the variant's active alternative, so the names must stand in the order of
    // BlockValue's alternatives.
    static constexpr std::string_view kNames[] = {
        "booleans",
        "8-bit integers",
        "16-bit integers",
        "32-bit integers",
        "64-bit integers",
        "bytes",
        "16-bit unsigned integers",
        "32-bit unsigned integers",
        "64-bit unsigned integers",
        "32-bit floats",
        "64-bit floats",
        "texts",
        "a JSON object",
        "a JSON record",
    };
    // Catches an alternative added without a name, but compares counts only; a reordering of the
    // variant must be followed here by hand.
    static_assert(std::size(kNames) == std::variant_size_v<peltaio::BlockValue>);
    return kNames[value.index()];
}

std::vector<std::int64_t> readInt64sFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    // RequireList takes the label as a view; the temporary string from What lives until the whole
    // call has ended, so the view holds.
    return RequireList<std::int64_t>(reader.ReadBlockData(block), What(block), "64-bit integers");
}

std::vector<std::string> readStringsFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    peltaio::BlockValue value = reader.ReadBlockData(block);
    // The kind check keeps this exception narrow: an empty byte list from a block of another kind
    // still fails below as "bytes" instead of "texts". get_if only looks at the value, so it is
    // intact for the later move.
    if (block.Kind == peltaio::KindFixedWidthString) {
        // A string block of width 0 holds no text; it decodes as no bytes.
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value); bytes != nullptr && bytes->empty()) {
            return {};
        }
    }
    return RequireList<std::string>(std::move(value), What(block), "texts");
}

std::vector<double> ReadFloat64sFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    return RequireList<double>(reader.ReadBlockData(block), What(block), "64-bit floats");
}

std::vector<std::int16_t> ReadInt16sFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    return RequireList<std::int16_t>(reader.ReadBlockData(block), What(block), "16-bit integers");
}

std::vector<std::uint32_t> ReadUint32sFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    return RequireList<std::uint32_t>(reader.ReadBlockData(block), What(block), "32-bit unsigned integers");
}

std::vector<std::uint8_t> ReadBytesFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    return RequireList<std::uint8_t>(reader.ReadBlockData(block), What(block), "bytes");
}

nlohmann::json ReadJsonObjectFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    peltaio::BlockValue value = reader.ReadBlockData(block);
    if (auto* json = std::get_if<peltaio::JsonObject>(&value)) {
        // Moves the object out of the local value, which avoids copying the whole JSON tree.
        return std::move(json->Value);
    }
    throw FormatError(What(block) + ": expected a JSON object, block holds " + std::string(BlockValueTypeName(value)));
}

std::vector<std::int64_t> ReadInt64RangeFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block,
                                                  std::int64_t offset, std::int64_t length) {
    return RequireList<std::int64_t>(reader.ReadBlockDataRange(block, offset, length), What(block), "64-bit integers");
}

std::vector<double> ReadFloat64RangeFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block,
                                              std::int64_t offset, std::int64_t length) {
    return RequireList<double>(reader.ReadBlockDataRange(block, offset, length), What(block), "64-bit floats");
}

std::pair<std::vector<double>, std::vector<std::int64_t>>
ReadFloat64AndInt64RangesFromBlocks(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& floats,
                                    const peltaio::PeltaBlock& integers, std::int64_t offset, std::int64_t length) {
    // The ranges point at the caller's descriptors, and their order fixes which result is which:
    // floats at 0, integers at 1.
    const peltaio::BlockRange ranges[] = {{&floats, offset, length}, {&integers, offset, length}};
    std::vector<peltaio::BlockValue> values = reader.ReadBlockDataRanges(ranges);
    // Braced initialisers are evaluated left to right, so when both blocks hold the wrong type the
    // error names the float block.
    return {RequireList<double>(std::move(values[0]), What(floats), "64-bit floats"),
            RequireList<std::int64_t>(std::move(values[1]), What(integers), "64-bit integers")};
}

std::vector<peltaio::BlockValue> ReadMultiBlockData(peltaio::PeltaReader& reader,
                                                    std::span<const peltaio::PeltaBlock> blocks) {
    std::vector<peltaio::BlockValue> values;
    values.reserve(blocks.size());
    // Results keep the order of `blocks`, which callers rely on to pick values by index.
    for (const peltaio::PeltaBlock& block : blocks) {
        values.push_back(reader.ReadBlockData(block));
    }
    return values;
}

namespace detail {

// The ordered_json type is what keeps the members in insertion order; plain nlohmann::json, used
// for objects below, sorts them by key.
peltaio::PeltaBlock WriteJsonRecordBlock(peltaio::PeltaWriter& writer, nlohmann::ordered_json value) {
    return writer.WriteGZipCompressedBlock(peltaio::JsonRecord{std::move(value)}, peltaio::KindJSONRecord, 0, 0);
}

peltaio::PeltaBlock WriteJsonObjectBlock(peltaio::PeltaWriter& writer, nlohmann::json value) {
    return writer.WriteGZipCompressedBlock(peltaio::JsonObject{std::move(value)}, peltaio::KindJSONObject, 0, 0);
}

} // namespace detail

} // namespace peltakit::nimbal::formats
