#pragma once

#include "peltakit/error/peltakit_error.h"

/// The shared steps of every record-field read: take the field's
/// descriptor, read the whole block (or an element range) and require the
/// element type the field must hold.

#include "peltakit/nimbal/json_binder.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/peltaio/block_value.h"
#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/pelta_writer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peltakit::nimbal::formats {

/// A record field that cannot be read as its record needs: a required field
/// the record lacks, a block of another element type, or stored indices and
/// lengths that do not fit each other (pointers out of order or outside
/// their block, indices outside the feature or barcode count, lists of
/// unequal length). The text names the record and the field.
class FormatError : public peltakit::PeltakitError {
public:
    explicit FormatError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// The descriptor of a required field.
/// @throws FormatError "<record>: field \"<field>\" is missing".
const peltaio::PeltaBlock& RequireBlock(const OptionalBlock& field, std::string_view record, std::string_view name);

/// A short name of the element type `value` holds ("64-bit integers", ...).
std::string_view BlockValueTypeName(const peltaio::BlockValue& value) noexcept;

/// Moves the list of type T_ out of `value`.
/// @throws FormatError "<what>: expected <type>, block holds <type>".
template <class T_>
std::vector<T_> RequireList(peltaio::BlockValue&& value, std::string_view what, std::string_view expected) {
    if (auto* list = std::get_if<std::vector<T_>>(&value)) {
        return std::move(*list);
    }
    throw FormatError(std::string(what) + ": expected " + std::string(expected) + ", block holds " +
                      std::string(BlockValueTypeName(value)));
}

/// The whole block as 64-bit integers / texts. An empty kind-24 block (width
/// 0) reads as no texts.
/// @throws FormatError for another element type; the block read's failures.
std::vector<std::int64_t> readInt64sFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block);
std::vector<std::string> readStringsFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block);

// Further whole-block reads of one element type.
std::vector<double> ReadFloat64sFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block);
std::vector<std::int16_t> ReadInt16sFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block);
std::vector<std::uint32_t> ReadUint32sFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block);
/// Bytes: kinds 8, 25 (JSON text) and 28.
std::vector<std::uint8_t> ReadBytesFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block);
/// A kind-27 block: its JSON object (members in sorted order).
nlohmann::json ReadJsonObjectFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block);
/// A kind-25 block decoded as the bound record T_.
/// @throws RecordJSONError when the text does not fit T_.
template <BoundRecord T_>
T_ ReadJsonRecordFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    const std::vector<std::uint8_t> text = ReadBytesFromBlock(reader, block);
    return ParseRecord<T_>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// Element-range reads [offset, offset + length) of a raw or BGZF block.
std::vector<std::int64_t> ReadInt64RangeFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block,
                                                  std::int64_t offset, std::int64_t length);
std::vector<double> ReadFloat64RangeFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block,
                                              std::int64_t offset, std::int64_t length);
/// ReadFloat64RangeFromBlock of `floats` and ReadInt64RangeFromBlock of
/// `integers` for the same range, read together (PeltaReader's
/// ReadBlockDataRanges): the same lists and the same first failure.
std::pair<std::vector<double>, std::vector<std::int64_t>>
ReadFloat64AndInt64RangesFromBlocks(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& floats,
                                    const peltaio::PeltaBlock& integers, std::int64_t offset, std::int64_t length);

/// Each descriptor read whole, in order; the first failure ends the read.
std::vector<peltaio::BlockValue> ReadMultiBlockData(peltaio::PeltaReader& reader,
                                                    std::span<const peltaio::PeltaBlock> blocks);

namespace detail {

/// Runs `write` for block `block` of `record`, turning its failure into
/// BlockWriteError (record name, UUID, block name, cause text).
template <class Record_, class Write_>
peltaio::PeltaBlock WriteRecordBlock(const Record_& record, std::string_view block, Write_&& write) {
    try {
        return write();
    } catch (const std::exception& e) {
        throw peltaio::BlockWriteError(record.Name, record.Uuid, std::string(block), e.what());
    }
}

/// `value` as a gzip kind-25 block, members in the order built.
peltaio::PeltaBlock WriteJsonRecordBlock(peltaio::PeltaWriter& writer, nlohmann::ordered_json value);
/// `value` as a gzip kind-27 block, members in ascending byte order.
peltaio::PeltaBlock WriteJsonObjectBlock(peltaio::PeltaWriter& writer, nlohmann::json value);

} // namespace detail

} // namespace peltakit::nimbal::formats
