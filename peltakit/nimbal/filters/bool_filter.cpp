/*
 * Turns filter trees into compact JSON and back. Reading has two stages: Parse makes a document
 * from the text, then the Read functions walk it and fill plain structs, throwing at the first
 * value of the wrong shape. Writing goes straight to text: the Append functions add to one string
 * passed down the tree, which fixes the key order and the threshold digits. The kComparisons table
 * drives lookup, reading and writing of the comparison fields, so the three agree on keys and
 * order. The nlohmann bindings at the end reuse both halves.
 */
#include "peltakit/nimbal/filters/bool_filter.h"

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/util/json/outside_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace peltakit::nimbal::filters {

using nlohmann::json;

// ---------------------------------------------------------------- model

std::string Selector::Key() const {
    // The map is sorted, so the result does not depend on insertion order:
    // {"b":"2","a":"1","_":"log2"} gives "a".
    for (const auto& [key, value] : Entries) {
        if (key != "_") {
            return key;
        }
    }
    return {};
}

std::string Selector::Value() const {
    // Must skip entries exactly as Key() does, or the two would describe different entries.
    for (const auto& [key, value] : Entries) {
        if (key != "_") {
            return value;
        }
    }
    return {};
}

std::string Selector::Modifier() const {
    // A missing modifier and one stored as empty text look the same to the caller.
    auto it = Entries.find("_");
    return it == Entries.end() ? std::string() : it->second;
}

namespace {

/// The comparisons in the order that decides which one a node reports.
struct Comparison {
    std::string_view key;
    // A pointer to member lets one loop test, read or fill whichever optional the row names,
    // through node.*c.field.
    std::optional<NumericStatement> LogicStatement::*field;
};
// Row order is both the precedence of the lookups and the order of writing: a node with ">" and
// "<" set reports "<" and writes "<" first. Moving a row changes both.
constexpr std::array<Comparison, 6> kComparisons = {{
    {"<", &LogicStatement::LT},
    {"<=", &LogicStatement::LTE},
    {"==", &LogicStatement::Equal},
    {"!=", &LogicStatement::NotEqual},
    {">=", &LogicStatement::GTE},
    {">", &LogicStatement::GT},
}};

// Lives at namespace scope because GetComparison returns a reference; a local empty value would
// dangle.
const std::optional<NumericStatement> kNoComparison;

} // namespace

bool LogicStatement::IsComparison() const noexcept {
    for (const Comparison& c : kComparisons) {
        if ((this->*c.field).has_value()) {
            return true;
        }
    }
    return false;
}

std::string LogicStatement::GetComparisonOperator() const {
    for (const Comparison& c : kComparisons) {
        if ((this->*c.field).has_value()) {
            return std::string(c.key);
        }
    }
    return {};
}

// The reference is valid only as long as this node lives and the field is not replaced.
const std::optional<NumericStatement>& LogicStatement::GetComparison() const noexcept {
    for (const Comparison& c : kComparisons) {
        if ((this->*c.field).has_value()) {
            return this->*c.field;
        }
    }
    return kNoComparison;
}

// ---------------------------------------------------------------- reading

namespace {

/// Deepest nesting of statements a filter may have. Real filters are a few
/// levels deep; the bound keeps the recursive decoder's stack use small
/// whatever a file holds.
constexpr int kMaxDepth = 1000;

// Marked noreturn so that Parse may end in a catch block without a return value, and so that code
// after a failed check can rely on the check.
[[noreturn]] void Fail(const std::string& message) { throw FilterJSONError(message); }

// Translates the parser helper's exception into FilterJSONError, so the Unmarshal functions report
// malformed text and wrong shapes with one type.
json Parse(std::string_view data) {
    try {
        return util::json::ParseOutsideJson(data, "invalid filter JSON");
    } catch (const util::json::OutsideJsonError& e) {
        Fail(e.what());
    }
}

/// The member of `object` under `key`: an exact match first, else the first
/// key equal to it without regard to ASCII case; nullptr when there is none.
const json* Member(const json& object, std::string_view key) { return peltaio::FindField(object, key); }

const char* TypeName(const json& j) { return j.type_name(); }

// Null reads as empty text, which makes "name": null equal to leaving the name out. `what` only
// names the field in the error message.
std::string ReadText(const json& j, std::string_view what) {
    if (j.is_null()) {
        return {};
    }
    if (!j.is_string()) {
        Fail("invalid filter JSON: " + std::string(what) + " must be a string, not " + TypeName(j));
    }
    return j.get<std::string>();
}

// The number of entries is not checked: {} and objects with several keys besides "_" are accepted,
// and each entry is kept.
Selector ReadSelector(const json& j) {
    Selector selector;
    if (j.is_null()) {
        return selector;
    }
    if (!j.is_object()) {
        Fail(std::string("invalid filter JSON: a selector must be an object of strings, not ") + TypeName(j));
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it->is_string()) {
            Fail("invalid filter JSON: selector entry \"" + it.key() + "\" must be a string, not " + TypeName(*it));
        }
        selector.Entries[it.key()] = it->get<std::string>();
    }
    return selector;
}

NumericStatement ReadNumeric(const json& j) {
    // Null passes this test on purpose of the next one: its size is 0, so it is reported as a
    // wrong number of fields.
    if (!j.is_array() && !j.is_null()) {
        Fail(std::string("invalid filter JSON: a numeric statement must be an array, not ") + TypeName(j));
    }
    // Must come before j[0] and j[1], since indexing a const nlohmann array past its end is
    // undefined.
    if (j.size() != 2) {
        Fail("wrong number of fields in numeric statement");
    }
    NumericStatement statement;
    statement.Selector = ReadSelector(j[0]);
    // Integers and fractions both count as numbers, so 2 is stored as 2.0; the text "2" and null
    // are refused.
    if (!j[1].is_number()) {
        Fail(std::string("invalid filter JSON: a numeric statement threshold must be a number, not ") + TypeName(j[1]));
    }
    statement.Value = j[1].get<double>();
    return statement;
}

IndexStatement ReadIndex(const json& j) {
    if (!j.is_array() && !j.is_null()) {
        Fail(std::string("invalid filter JSON: an index statement must be an array, not ") + TypeName(j));
    }
    // As in ReadNumeric, null counts as size 0 and fails here, before either element is touched.
    if (j.size() != 2) {
        Fail("wrong number of fields in index statement");
    }
    IndexStatement statement;
    if (!j[0].is_string()) {
        Fail(std::string("invalid filter JSON: an index statement key must be a string, not ") + TypeName(j[0]));
    }
    statement.Key = j[0].get<std::string>();
    const json& list = j[1];
    // Leaves Value absent. An empty array instead gives a present, empty list, and AppendIndex
    // writes the two differently.
    if (list.is_null()) {
        return statement;
    }
    if (!list.is_array()) {
        Fail(std::string("invalid filter JSON: index statement values must be an array, not ") + TypeName(list));
    }
    std::vector<std::int64_t>& values = statement.Value.emplace();
    values.reserve(list.size());
    for (const json& item : list) {
        // This test must come first, because is_number_integer is true for unsigned values too.
        // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here
        // and is refused; converted directly it would turn negative.
        if (item.is_number_unsigned()) {
            const auto u = item.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                Fail("invalid filter JSON: index " + item.dump() + " does not fit a 64-bit integer");
            }
            values.push_back(static_cast<std::int64_t>(u));
        } else if (item.is_number_integer()) {
            values.push_back(item.get<std::int64_t>());
        } else {
            // Fractions end here, and so does 1.0, which the parser stores as floating point.
            Fail("invalid filter JSON: index statement values must be integers, not " + item.dump());
        }
    }
    return statement;
}

// Declared ahead because ReadLogicList and ReadLogic call each other.
void ReadLogic(const json& j, LogicStatement& out, int depth);

// `depth` is the level of the node that owns the list; the elements are one level further down.
std::optional<std::vector<LogicStatement>> ReadLogicList(const json& j, std::string_view key, int depth) {
    if (j.is_null()) {
        return std::nullopt;
    }
    if (!j.is_array()) {
        Fail("invalid filter JSON: \"" + std::string(key) + "\" must be an array, not " + TypeName(j));
    }
    // Sized up front so that each element is decoded in place rather than built and moved. A null
    // element stays a statement with no fields.
    std::vector<LogicStatement> list(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
        ReadLogic(j[i], list[i], depth + 1);
    }
    return list;
}

// Decodes into `out` directly, so an exception leaves it partly filled. Callers that replace an
// existing node therefore decode into a local first.
void ReadLogic(const json& j, LogicStatement& out, int depth) {
    // The root statement has depth 1, so 1000 nested statements pass and the 1001st fails. Testing
    // on entry stops the recursion before it goes deeper.
    if (depth > kMaxDepth) {
        Fail("invalid filter JSON: statements nested more than " + std::to_string(kMaxDepth) + " deep");
    }
    out = LogicStatement{};
    if (j.is_null()) {
        return;
    }
    if (!j.is_object()) {
        Fail(std::string("invalid filter JSON: a logic statement must be an object, not ") + TypeName(j));
    }
    if (const json* v = Member(j, "and")) {
        out.And = ReadLogicList(*v, "and", depth);
    }
    if (const json* v = Member(j, "or")) {
        out.Or = ReadLogicList(*v, "or", depth);
    }
    // Null has to be ruled out before emplace, which would otherwise create a present but empty
    // negation.
    if (const json* v = Member(j, "not"); v != nullptr && !v->is_null()) {
        ReadLogic(*v, out.Not.emplace(), depth + 1);
    }
    // Each comparison found is kept, so a node given both "<" and ">" holds both and writes both
    // back.
    for (const Comparison& c : kComparisons) {
        if (const json* v = Member(j, c.key); v != nullptr && !v->is_null()) {
            out.*c.field = ReadNumeric(*v);
        }
    }
    if (const json* v = Member(j, "of"); v != nullptr && !v->is_null()) {
        out.Of = ReadSelector(*v);
    }
    if (const json* v = Member(j, "in"); v != nullptr && !v->is_null()) {
        out.In = ReadIndex(*v);
    }
}

// Null gives a filter without logic, name or uuid, so a null element of a filter list still takes
// up a place in the result.
BoolFilter ReadFilter(const json& j) {
    BoolFilter filter;
    if (j.is_null()) {
        return filter;
    }
    if (!j.is_object()) {
        Fail(std::string("invalid filter JSON: a filter must be an object, not ") + TypeName(j));
    }
    if (const json* v = Member(j, "logic"); v != nullptr && !v->is_null()) {
        ReadLogic(*v, filter.Logic.emplace(), 1);
    }
    if (const json* v = Member(j, "name")) {
        filter.Name = ReadText(*v, "\"name\"");
    }
    if (const json* v = Member(j, "uuid")) {
        filter.UUID = ReadText(*v, "\"uuid\"");
    }
    return filter;
}

// ---------------------------------------------------------------- writing

/// Appends `text` as a JSON string. Bytes that are not UTF-8 become U+FFFD,
/// so the output is always valid JSON.
void AppendString(std::string& out, std::string_view text) {
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

/// Appends a threshold as "%f" would print it: six digits after the decimal
/// point, no exponent. std::to_chars gives the same digits without depending
/// on the process locale.
void AppendThreshold(std::string& out, double value) {
    // Checked first because to_chars would format these values as words such as "nan" or "inf",
    // which JSON does not allow.
    if (!std::isfinite(value)) {
        throw FilterEncodeError(std::string("numeric statement threshold is not a finite number: ") +
                                (std::isnan(value) ? "NaN"
                                 : value > 0       ? "+Inf"
                                                   : "-Inf"));
    }
    // The largest double has 309 digits before the point.
    std::array<char, 400> buffer;
    // A sign, 309 digits, the point and six decimals make at most 317 characters, which fits the
    // buffer. Small negative values keep their sign: -2.5e-7 gives -0.000000.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc()) {
        throw FilterEncodeError("numeric statement threshold cannot be formatted");
    }
    // to_chars writes no terminating zero, so result.ptr marks the end of the text.
    out.append(buffer.data(), result.ptr);
}

// Writes each entry of the selector, unlike AppendNumeric, which keeps only the key entry and the
// modifier.
void AppendSelectorObject(std::string& out, const Selector& selector) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : selector.Entries) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        AppendString(out, key);
        out.push_back(':');
        AppendString(out, value);
    }
    out.push_back('}');
}

void AppendNumeric(std::string& out, const NumericStatement& statement) {
    // The selector's key entry and its modifier; any further entries carry
    // no meaning and are not written.
    const std::string key = statement.Selector.Key();
    bool has_key = false;
    for (const auto& [k, v] : statement.Selector.Entries) {
        if (k != "_") {
            has_key = true;
            break;
        }
    }
    out += "[{";
    bool first = true;
    // Walking the map keeps byte order: with entries "_", "a" and "b" this writes "_" and then
    // "a", and drops "b". A selector without entries becomes {}.
    for (const auto& [k, v] : statement.Selector.Entries) {
        if (k == "_" || (has_key && k == key)) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            AppendString(out, k);
            out.push_back(':');
            AppendString(out, v);
        }
    }
    out += "},";
    AppendThreshold(out, statement.Value);
    out.push_back(']');
}

void AppendIndex(std::string& out, const IndexStatement& statement) {
    out.push_back('[');
    AppendString(out, statement.Key);
    out.push_back(',');
    // Keeps absent and empty apart, so null and [] both survive a round trip.
    if (!statement.Value) {
        out += "null";
    } else {
        out.push_back('[');
        bool first = true;
        for (std::int64_t v : *statement.Value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            out += std::to_string(v);
        }
        out.push_back(']');
    }
    out.push_back(']');
}

// Declared ahead because lists and statements write each other recursively.
void AppendLogic(std::string& out, const LogicStatement& statement);

void AppendLogicList(std::string& out, const std::vector<LogicStatement>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        AppendLogic(out, list[i]);
    }
    out.push_back(']');
}

void AppendLogic(std::string& out, const LogicStatement& statement) {
    out.push_back('{');
    bool first = true;
    // Writes the separating comma, the key and the colon, so each branch below adds only its value
    // and need not know whether an earlier branch wrote anything.
    auto key = [&](std::string_view name) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        AppendString(out, name);
        out.push_back(':');
    };
    // A present but empty list is dropped like an absent one, so {"and":[]} is written as {} and
    // reads back with no And.
    if (statement.And && !statement.And->empty()) {
        key("and");
        AppendLogicList(out, *statement.And);
    }
    if (statement.Or && !statement.Or->empty()) {
        key("or");
        AppendLogicList(out, *statement.Or);
    }
    if (statement.Not) {
        key("not");
        AppendLogic(out, *statement.Not);
    }
    for (const Comparison& c : kComparisons) {
        if (const auto& comparison = statement.*c.field) {
            key(c.key);
            AppendNumeric(out, *comparison);
        }
    }
    if (statement.Of) {
        key("of");
        AppendSelectorObject(out, *statement.Of);
    }
    if (statement.In) {
        key("in");
        AppendIndex(out, *statement.In);
    }
    out.push_back('}');
}

// "logic" and "name" are written even when absent or empty; only the uuid can be missing from the
// object.
void AppendFilter(std::string& out, const BoolFilter& filter) {
    out += "{\"logic\":";
    if (filter.Logic) {
        AppendLogic(out, *filter.Logic);
    } else {
        out += "null";
    }
    out += ",\"name\":";
    AppendString(out, filter.Name);
    if (!filter.UUID.empty()) {
        out += ",\"uuid\":";
        AppendString(out, filter.UUID);
    }
    out.push_back('}');
}

} // namespace

std::string NumericStatement::MarshalJSON() const {
    std::string out;
    AppendNumeric(out, *this);
    return out;
}

// The new statement is complete before the assignment, so an exception leaves this one unchanged.
void NumericStatement::UnmarshalJSON(std::string_view data) { *this = ReadNumeric(Parse(data)); }

std::string IndexStatement::MarshalJSON() const {
    std::string out;
    AppendIndex(out, *this);
    return out;
}

void IndexStatement::UnmarshalJSON(std::string_view data) { *this = ReadIndex(Parse(data)); }

std::string LogicStatement::MarshalJSON() const {
    std::string out;
    AppendLogic(out, *this);
    return out;
}

// If a threshold cannot be written, the exception leaves the text appended so far in `out`.
void LogicStatement::AppendJSON(std::string& out) const { AppendLogic(out, *this); }

void LogicStatement::UnmarshalJSON(std::string_view data) {
    // ReadLogic fills its target step by step, so decoding into a local keeps this node unchanged
    // when the text is refused.
    LogicStatement decoded;
    ReadLogic(Parse(data), decoded, 1);
    *this = std::move(decoded);
}

std::string BoolFilter::MarshalJSON() const {
    std::string out;
    AppendFilter(out, *this);
    return out;
}

void BoolFilter::AppendJSON(std::string& out) const { AppendFilter(out, *this); }

void BoolFilter::UnmarshalJSON(std::string_view data) { *this = ReadFilter(Parse(data)); }

std::string MarshalBoolFilterList(std::span<const BoolFilter> filters) {
    std::string out = "[";
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        AppendFilter(out, filters[i]);
    }
    out.push_back(']');
    return out;
}

// A null document gives nullopt and [] gives an empty vector. One bad element fails the whole
// list.
std::optional<std::vector<BoolFilter>> UnmarshalBoolFilterList(std::string_view data) {
    const json j = Parse(data);
    if (j.is_null()) {
        return std::nullopt;
    }
    if (!j.is_array()) {
        Fail(std::string("invalid filter JSON: a filter list must be an array, not ") + TypeName(j));
    }
    std::vector<BoolFilter> filters;
    filters.reserve(j.size());
    for (const json& item : j) {
        filters.push_back(ReadFilter(item));
    }
    return filters;
}

// ---------------------------------------------------------------- nlohmann bindings

void from_json(const json& j, Selector& value) { value = ReadSelector(j); }
// These bindings pass document values straight to the Read functions, so no text is parsed again
// and the same shape rules apply.
void from_json(const json& j, NumericStatement& value) { value = ReadNumeric(j); }
void from_json(const json& j, IndexStatement& value) { value = ReadIndex(j); }
void from_json(const json& j, LogicStatement& value) {
    // A local again, so that a failed decode does not leave `value` half filled.
    LogicStatement decoded;
    ReadLogic(j, decoded, 1);
    value = std::move(decoded);
}
void from_json(const json& j, BoolFilter& value) { value = ReadFilter(j); }

// Selector has no MarshalJSON of its own, so its text is built here.
void to_json(json& j, const Selector& value) {
    std::string text;
    AppendSelectorObject(text, value);
    j = json::parse(text);
}
// Going through the text also fixes the number type: a threshold of 3 is written as 3.000000 and
// so is stored as floating point, not as an integer.
void to_json(json& j, const NumericStatement& value) { j = json::parse(value.MarshalJSON()); }
void to_json(json& j, const IndexStatement& value) { j = json::parse(value.MarshalJSON()); }
void to_json(json& j, const LogicStatement& value) { j = json::parse(value.MarshalJSON()); }
void to_json(json& j, const BoolFilter& value) { j = json::parse(value.MarshalJSON()); }

void from_json(const nlohmann::ordered_json& j, BoolFilter& value) {
    // The Read functions take the plain json type, so the ordered document is converted by way of
    // text. Replacing bad UTF-8 keeps dump from throwing its own exception type.
    value = ReadFilter(json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace)));
}
void to_json(nlohmann::ordered_json& j, const BoolFilter& value) {
    // Parsing into ordered_json keeps the writer's key order; plain json sorts its keys and would
    // put "<" before "and".
    j = nlohmann::ordered_json::parse(value.MarshalJSON());
}

} // namespace peltakit::nimbal::filters
