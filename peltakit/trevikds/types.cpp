/*
 * Holds the non-template half of the repertoire vocabulary: enumeration texts and range checks,
 * the decimal-key form of starred ids, the window size calculation and the message texts of the
 * error types. The functions keep no state. The JSON helpers are reached through the Bind lists in
 * the header, and the errors build their whole message in the constructor.
 */
#include "peltakit/trevikds/types.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace peltakit::trevikds {

// There is no default case, so a compiler can warn when a new enumerator is left out. The filters'
// SQLOperator returns this text.
std::string String(NumericFilterOperator op) {
    switch (op) {
    case NumericFilterOperator::Invalid: return "Invalid";
    case NumericFilterOperator::Equal: return "=";
    case NumericFilterOperator::Greater: return ">";
    case NumericFilterOperator::GreaterOrEqual: return ">=";
    case NumericFilterOperator::Less: return "<";
    case NumericFilterOperator::LessOrEqual: return "<=";
    }
    throw invalidFilterValueError("numeric filter operator " + std::to_string(static_cast<std::uint64_t>(op)) +
                                  " is not valid");
}

// The default value 0 is not valid, so a filter that was never set fails this check.
bool Valid(EvidenceType t) noexcept {
    const auto v = static_cast<std::uint64_t>(t);
    return v >= 1 && v <= 4;
}

bool Valid(FeatureMetricType t) noexcept {
    const auto v = static_cast<std::uint64_t>(t);
    return v >= 1 && v <= 3;
}

std::string String(AlignmentType t) {
    // The enumeration has no named values, so the switch works on the number.
    switch (static_cast<std::int64_t>(t)) {
    case 1: return "universal";
    case 2: return "consensus";
    default: return "unknown";
    }
}

std::string String(SequenceType t) {
    switch (static_cast<std::int64_t>(t)) {
    case 1: return "NT";
    case 2: return "AA";
    default: return "unknown";
    }
}

// ---------------------------------------------------------------- JSON

nlohmann::ordered_json json_forms::DecimalKeys::Write(const std::map<std::int64_t, std::int64_t>& values) const {
    // Starting from an object makes an empty map come out as {} and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The map runs in numeric order and ordered_json keeps insertion order, so 2 is written before
    // 10, which sorting by text would reverse.
    for (const auto& [id, value] : values) {
        out[std::to_string(id)] = value;
    }
    return out;
}

std::int64_t json_forms::DecimalKeys::DecimalKey(const std::string& key) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // Both checks are needed: the first refuses an empty key or one beyond 64 bits, the second a
    // key with trailing text such as "12x", where parsing stops after 12. Leading zeros pass, so
    // "007" and "7" are the same id.
    if (ec != std::errc() || end != key.data() + key.size()) {
        throw invalidFilterValueError("starred exact clonotype id is not a decimal integer: " + key);
    }
    return id;
}

ClientState ClientStateFromJson(const nlohmann::ordered_json& j) { return util::json::ReadRecord<ClientState>(j); }

// ---------------------------------------------------------------- errors

std::int64_t InclusiveWindowSize(std::int64_t start, std::int64_t end) {
    std::int64_t size = 0;
    // The addition runs only if the subtraction fitted. [3, 7] gives 5 and [5, 3] gives -1; [0,
    // INT64_MAX] overflows on the addition and yields the largest size.
    if (__builtin_sub_overflow(end, start, &size) || __builtin_add_overflow(size, 1, &size)) {
        return start > end ? 0 : std::numeric_limits<std::int64_t>::max();
    }
    return size;
}

// The base class is initialized first, so `message` is copied into the text before it is moved
// into my_message.
invalidIndexError::invalidIndexError(std::string message, std::int64_t start, std::int64_t end)
    : peltakit::PeltakitError("TrevikDSReadError: " + message + "\n Start index: " + std::to_string(start) +
                              ", End index: " + std::to_string(end)),
      my_message(std::move(message)), my_start(start), my_end(end) {}

invalidWriteValueError::invalidWriteValueError(const std::string& type, const std::string& field,
                                               const std::string& value)
    : peltakit::PeltakitError(
          "TrevikDSWriteError: Encountered invalid value while writing Trevik file.\n\t\tData type: " + type +
          ", Field name: " + field + ", Field value: " + value) {}

invalidStringPositionError::invalidStringPositionError(const std::string& table, const std::string& str_name,
                                                       std::int64_t str_len, std::int64_t start, std::int64_t end)
    : peltakit::PeltakitError("TrevikDSWriteError: In table " + table + ", string " + str_name + " length " +
                              std::to_string(str_len) + " not within position bounds:\n\t\tStart position: " +
                              std::to_string(start) + ", End position: " + std::to_string(end)) {}

// String gives "unknown" for a bad value instead of throwing, so 7 reads "alignment type unknown
// (7) is invalid".
invalidAlignmentType::invalidAlignmentType(AlignmentType t)
    : peltakit::PeltakitError("alignment type " + String(t) + " (" + std::to_string(static_cast<std::int64_t>(t)) +
                              ") is invalid") {}

// Both places carry the number, unlike the alignment error: 3 reads "sequence type 3 (3) is
// invalid".
invalidSequenceType::invalidSequenceType(SequenceType t)
    : peltakit::PeltakitError("sequence type " + std::to_string(static_cast<std::int64_t>(t)) + " (" +
                              std::to_string(static_cast<std::int64_t>(t)) + ") is invalid") {}

invalidGeneTypeError::invalidGeneTypeError(const std::string& gene_type)
    : peltakit::PeltakitError("TrevikDSReadError: Gene type " + gene_type + " not valid. Must be V, D, J, or C.\n") {}

} // namespace peltakit::trevikds
