#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace peltakit::peltaio {

/// The decoded object of a kind 27 block: a map from string to any JSON
/// value (keys in sorted order). Also accepted by the block writers, which
/// then write the keys in ascending byte order.
struct JsonObject {
    nlohmann::json Value;
    friend bool operator==(const JsonObject& a, const JsonObject& b) { return a.Value == b.Value; }
};

/// A JSON value a block writer encodes with its members in the order they
/// were built: records (kind 25) and section objects, whose key order is part
/// of their format. Never produced by a read.
struct JsonRecord {
    nlohmann::ordered_json Value;
    friend bool operator==(const JsonRecord& a, const JsonRecord& b) { return a.Value == b.Value; }
};

/// The result of a block read, and the value handed to a block writer: one
/// alternative per element form. Kinds map to alternatives as follows:
///  - 1 bool: std::vector<bool>
///  - 3, 4, 5, 6: std::vector<int8_t / int16_t / int32_t / int64_t>
///  - 8 uint8, 25 JSON record text, 28 bytes, and 24 with "ArrayWidth" 0:
///    std::vector<uint8_t>
///  - 9, 10, 11: std::vector<uint16_t / uint32_t / uint64_t>
///  - 13, 14: std::vector<float / double>
///  - 24 with "ArrayWidth" above 0: std::vector<std::string>
///  - 27: JsonObject (an object when read)
///  - writers only: JsonObject or JsonRecord for kinds 25 and 27
/// Callers check the alternative they expect with std::get_if.
using BlockValue =
    std::variant<std::vector<bool>, std::vector<std::int8_t>, std::vector<std::int16_t>, std::vector<std::int32_t>,
                 std::vector<std::int64_t>, std::vector<std::uint8_t>, std::vector<std::uint16_t>,
                 std::vector<std::uint32_t>, std::vector<std::uint64_t>, std::vector<float>, std::vector<double>,
                 std::vector<std::string>, JsonObject, JsonRecord>;

/// Number of elements held: list length, or the number of members of a JSON
/// value.
std::size_t BlockValueSize(const BlockValue& value);

} // namespace peltakit::peltaio
