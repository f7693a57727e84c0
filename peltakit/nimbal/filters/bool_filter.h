#pragma once

#include "peltakit/error/peltakit_error.h"

// Boolean barcode filters: a named logic tree of comparisons of a
// per-barcode quantity with a number, selectors (track-group membership),
// explicit barcode index lists, and "and", "or" and "not" combinations.
// Filters travel as JSON between the user interface and the server, are
// stored in dataset files and are written to and read from filter files.
//
// JSON form:
//   BoolFilter      {"logic": LogicStatement or null, "name": text, "uuid": text (left out when empty)}
//   LogicStatement  an object with any of the keys "and", "or" (lists of statements), "not" (a
//                   statement), "<", "<=", "==", "!=", ">=", ">" (numeric statements), "of" (a
//                   selector) and "in" (an index statement); a node uses one kind. Absent fields
//                   (and empty lists) are left out when writing.
//   NumericStatement  [selector, number], e.g. [{"feature_id":"CD3E"},1.500000]
//   IndexStatement    [key, list of integers or null], e.g. ["rowid",[4,7]]
//   Selector          an object of texts; the entry "_" is the modifier (e.g. "log2"), the one
//                     other entry is the selector's key and value.
//
// Writing is compact JSON with the keys in the order above. A threshold is
// written with exactly six digits after the decimal point and no exponent
// (0.1234567 becomes 0.123457, 3 becomes 3.000000). A numeric statement keeps
// its selector's key entry and its "_" modifier entry, so a saved "log2"
// filter reads back with the same meaning. Texts are escaped as JSON needs.
// A threshold that is NaN or infinite has no JSON form: writing it throws
// FilterEncodeError.
//
// Reading matches the object keys of BoolFilter and LogicStatement exactly
// first and then without regard to ASCII case, ignores unknown keys, and
// reads null as absent (a null selector inside a numeric statement is a
// selector without entries).

#include "peltakit/nimbal/filters/optional_box.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal::filters {

/// A filter text that cannot be decoded: a statement array of the wrong
/// length ("wrong number of fields in numeric statement", "wrong number of
/// fields in index statement"), text that is not JSON, or a value of the
/// wrong type.
class FilterJSONError : public peltakit::PeltakitError {
public:
    explicit FilterJSONError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// A filter that has no JSON form: "numeric statement threshold is not a
/// finite number: %s".
class FilterEncodeError : public peltakit::PeltakitError {
public:
    explicit FilterEncodeError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// Names a per-barcode quantity or a barcode group: a map of texts whose
/// entry under "_" is the modifier and whose one other entry is the key and
/// value.
struct Selector {
    std::map<std::string, std::string> Entries;

    /// The key of the first entry (in byte order) that is not "_"; empty
    /// when there is none.
    std::string Key() const;
    /// The value of that same entry; empty when there is none.
    std::string Value() const;
    /// The value under "_"; empty when absent.
    std::string Modifier() const;
};

/// A comparison of the selected quantity with `Value`.
struct NumericStatement {
    filters::Selector Selector;
    double Value = 0;

    /// [selector, threshold] as compact JSON. Throws FilterEncodeError.
    std::string MarshalJSON() const;
    /// Replaces this statement by the one `data` holds. Throws FilterJSONError.
    void UnmarshalJSON(std::string_view data);
};

/// An explicit list of barcode indices under a key ("rowid").
struct IndexStatement {
    std::string Key;
    /// Absent reads and writes as null.
    std::optional<std::vector<std::int64_t>> Value;

    /// [key, list] as compact JSON.
    std::string MarshalJSON() const;
    /// Replaces this statement by the one `data` holds. Throws FilterJSONError.
    void UnmarshalJSON(std::string_view data);
};

/// One node of a filter tree. Every field may be absent.
struct LogicStatement {
    std::optional<std::vector<LogicStatement>> And;
    std::optional<std::vector<LogicStatement>> Or;
    OptionalBox<LogicStatement> Not;
    std::optional<NumericStatement> LT;       ///< "<"
    std::optional<NumericStatement> LTE;      ///< "<="
    std::optional<NumericStatement> Equal;    ///< "=="
    std::optional<NumericStatement> NotEqual; ///< "!="
    std::optional<NumericStatement> GTE;      ///< ">="
    std::optional<NumericStatement> GT;       ///< ">"
    std::optional<filters::Selector> Of;      ///< "of"
    std::optional<IndexStatement> In;         ///< "in"

    /// True when any of the six comparisons is present.
    bool IsComparison() const noexcept;
    /// The JSON key of the first present comparison in the order "<", "<=",
    /// "==", "!=", ">=", ">"; empty when there is none.
    std::string GetComparisonOperator() const;
    /// The statement of that same comparison; empty when there is none.
    /// The reference points into this node (or to a shared empty value).
    const std::optional<NumericStatement>& GetComparison() const noexcept;
    bool IsSelector() const noexcept { return Of.has_value(); }
    const std::optional<filters::Selector>& GetSelector() const noexcept { return Of; }
    bool IsIndexFilter() const noexcept { return In.has_value(); }
    const std::optional<IndexStatement>& GetIndexFilter() const noexcept { return In; }

    /// The node as compact JSON. Throws FilterEncodeError.
    std::string MarshalJSON() const;
    /// Appends the node's JSON to `out`. Throws FilterEncodeError.
    void AppendJSON(std::string& out) const;
    /// Replaces this node by the one `data` holds. Throws FilterJSONError.
    void UnmarshalJSON(std::string_view data);
};

/// A named filter.
struct BoolFilter {
    /// Written as null when absent.
    std::optional<LogicStatement> Logic;
    std::string Name;
    /// Left out of the JSON when empty.
    std::string UUID;

    /// The filter as compact JSON. Throws FilterEncodeError.
    std::string MarshalJSON() const;
    /// Appends the filter's JSON to `out`. Throws FilterEncodeError.
    void AppendJSON(std::string& out) const;
    /// Replaces this filter by the one `data` holds. Throws FilterJSONError.
    void UnmarshalJSON(std::string_view data);
};

/// A list of filters as one compact JSON array (the filter-file form).
/// Throws FilterEncodeError.
std::string MarshalBoolFilterList(std::span<const BoolFilter> filters);

/// Reads a JSON array of filters; a JSON null gives none. Throws
/// FilterJSONError, also for a document that is neither an array nor null.
std::optional<std::vector<BoolFilter>> UnmarshalBoolFilterList(std::string_view data);

// Bindings for documents built with nlohmann::json, such as the state
// document. from_json throws FilterJSONError; to_json throws
// FilterEncodeError and stores each threshold as the number its six-digit
// text gives, so a document holds the same values the text writer writes.
void from_json(const nlohmann::json& j, Selector& value);
void from_json(const nlohmann::json& j, NumericStatement& value);
void from_json(const nlohmann::json& j, IndexStatement& value);
void from_json(const nlohmann::json& j, LogicStatement& value);
void from_json(const nlohmann::json& j, BoolFilter& value);
void to_json(nlohmann::json& j, const Selector& value);
void to_json(nlohmann::json& j, const NumericStatement& value);
void to_json(nlohmann::json& j, const IndexStatement& value);
void to_json(nlohmann::json& j, const LogicStatement& value);
void to_json(nlohmann::json& j, const BoolFilter& value);
void from_json(const nlohmann::ordered_json& j, BoolFilter& value);
void to_json(nlohmann::ordered_json& j, const BoolFilter& value);

} // namespace peltakit::nimbal::filters
