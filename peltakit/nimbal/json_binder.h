#pragma once

#include "peltakit/error/peltakit_error.h"

/// The one JSON field binder of the dataset records.
///
/// A record lists its fields once, in a static member template
///
///     template <class Binder_, class Self_>
///     static void Bind(Binder_& b, Self_& self) {
///         b("Name", self.Name);
///         b("Dims", self.Dims);
///         b("pca_params", self.PcaParams, WhenAbsent::Omit);
///     }
///
/// plus `static constexpr std::string_view kJsonName` (the record's name in
/// messages). The same list drives reading (FieldReader) and writing
/// (FieldWriter), so the two cannot drift apart.
///
/// Reading:
///  - keys are matched exactly first, then without regard to ASCII case;
///    keys the record does not list are ignored;
///  - a missing member and a JSON null leave the field at its default value
///    (empty text, 0, false, 0.0.0, no block, std::nullopt, empty list);
///  - [] gives an empty list and {} an empty map, so a field declared as
///    std::optional<list or map> tells absent or null (std::nullopt) from
///    empty (an engaged empty value);
///  - a member of the wrong JSON type, an integer outside the field's width
///    or a list longer than a fixed-size field fails with RecordJSONError;
///  - integers are taken exactly, never through a double.
///
/// Writing emits the keys in the listed order. A field without a value
/// (std::nullopt, an absent block) is written as null, or left out when the
/// record declares it WhenAbsent::Omit. Plain lists are written as [] when
/// empty. Non-finite floats are written as null (JSON has no form for them).

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/peltaio/json_nesting.h"
#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/semantic_version.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace peltakit::nimbal {

/// Stored JSON that does not fit the record it is read into: a member of the
/// wrong type, an integer out of range, text that is not JSON. The text
/// names the record and the key.
class RecordJSONError : public peltakit::PeltakitError {
public:
    explicit RecordJSONError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// How a field without a value is written.
enum class WhenAbsent {
    Null, ///< as null
    Omit, ///< left out of the object
};

/// A type that lists its JSON fields through the binder.
template <class T_>
concept BoundRecord = requires {
    { T_::kJsonName } -> std::convertible_to<std::string_view>;
};

namespace binder_detail {

template <class T_>
struct IsOptional : std::false_type {};
template <class T_>
struct IsOptional<std::optional<T_>> : std::true_type {};

template <class T_>
struct IsVector : std::false_type {};
template <class T_, class A_>
struct IsVector<std::vector<T_, A_>> : std::true_type {};

template <class T_>
struct IsStringMap : std::false_type {};
template <class T_, class C_, class A_>
struct IsStringMap<std::map<std::string, T_, C_, A_>> : std::true_type {};

template <class T_>
struct IsStdArray : std::false_type {};
template <class T_, std::size_t N_>
struct IsStdArray<std::array<T_, N_>> : std::true_type {};

template <class T_>
struct IsJson : std::false_type {};
template <>
struct IsJson<nlohmann::json> : std::true_type {};
template <>
struct IsJson<nlohmann::ordered_json> : std::true_type {};

/// Where a value sits, for messages: record name and key.
struct Where {
    std::string_view Record;
    std::string_view Key;
};

[[noreturn]] inline void Fail(const Where& where, const std::string& problem) {
    throw RecordJSONError(std::string(where.Record) + ": \"" + std::string(where.Key) + "\" " + problem);
}

template <class Json_, class T_>
void Decode(const Json_& j, T_& out, const Where& where);

template <BoundRecord T_, class Json_>
T_ ReadRecordAt(const Json_& j, const Where& where);

template <class Json_, class T_>
void DecodeInteger(const Json_& j, T_& out, const Where& where) {
    if (j.is_number_unsigned()) {
        const auto u = j.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T_>::max())) {
            Fail(where, "is out of range: " + std::to_string(u));
        }
        out = static_cast<T_>(u);
        return;
    }
    if (j.is_number_integer()) {
        const auto s = j.template get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T_>) {
            if (s < 0) {
                Fail(where, "is out of range: " + std::to_string(s));
            }
            if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T_>::max())) {
                Fail(where, "is out of range: " + std::to_string(s));
            }
        } else {
            if (s < static_cast<std::int64_t>(std::numeric_limits<T_>::min()) ||
                s > static_cast<std::int64_t>(std::numeric_limits<T_>::max())) {
                Fail(where, "is out of range: " + std::to_string(s));
            }
        }
        out = static_cast<T_>(s);
        return;
    }
    Fail(where, "is not an integer");
}

template <class Json_, class T_>
void Decode(const Json_& j, T_& out, const Where& where) {
    if (j.is_null()) {
        return; // null keeps the zero value, also inside lists
    }
    if constexpr (std::is_same_v<T_, std::string>) {
        if (!j.is_string()) {
            Fail(where, "is not a string");
        }
        out = j.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T_, bool>) {
        if (!j.is_boolean()) {
            Fail(where, "is not a boolean");
        }
        out = j.template get<bool>();
    } else if constexpr (std::is_integral_v<T_>) {
        DecodeInteger(j, out, where);
    } else if constexpr (std::is_floating_point_v<T_>) {
        if (!j.is_number()) {
            Fail(where, "is not a number");
        }
        out = j.template get<T_>();
    } else if constexpr (std::is_same_v<T_, peltaio::SemanticVersion>) {
        if (!j.is_string()) {
            Fail(where, "is not a version text");
        }
        try {
            out = peltaio::SemanticVersion::Parse(j.template get_ref<const std::string&>());
        } catch (const peltaio::SemanticVersionError& e) {
            Fail(where, std::string("is not a semantic version: ") + e.what());
        }
    } else if constexpr (std::is_same_v<T_, peltaio::PeltaBlock>) {
        out = peltaio::PeltaBlock::FromJson(j);
    } else if constexpr (IsOptional<T_>::value) {
        typename T_::value_type value{};
        Decode(j, value, where);
        out = std::move(value);
    } else if constexpr (IsVector<T_>::value) {
        if (!j.is_array()) {
            Fail(where, "is not a list");
        }
        T_ values;
        values.reserve(j.size());
        for (const auto& element : j) {
            typename T_::value_type value{};
            Decode(element, value, where);
            values.push_back(std::move(value));
        }
        out = std::move(values);
    } else if constexpr (IsStringMap<T_>::value) {
        if (!j.is_object()) {
            Fail(where, "is not an object");
        }
        T_ values;
        for (auto it = j.begin(); it != j.end(); ++it) {
            typename T_::mapped_type value{};
            Decode(it.value(), value, where);
            values.insert_or_assign(it.key(), std::move(value));
        }
        out = std::move(values);
    } else if constexpr (IsStdArray<T_>::value) {
        if (!j.is_array()) {
            Fail(where, "is not a list");
        }
        if (j.size() > out.size()) {
            Fail(where, "has more than " + std::to_string(out.size()) + " elements");
        }
        T_ values{};
        std::size_t i = 0;
        for (const auto& element : j) {
            Decode(element, values[i++], where);
        }
        out = values;
    } else if constexpr (IsJson<T_>::value) {
        out = T_(j);
    } else if constexpr (BoundRecord<T_>) {
        out = ReadRecordAt<T_>(j, where);
    } else {
        // Types with their own JSON form (scaffolds, filters, run metadata).
        out = nlohmann::json(j).template get<T_>();
    }
}

template <class T_>
nlohmann::ordered_json Encode(const T_& value);

template <class T_>
bool HasNoValue(const T_& value) {
    if constexpr (IsOptional<T_>::value) {
        return !value.has_value();
    } else {
        return false;
    }
}

} // namespace binder_detail

/// Reads the listed fields of a record from a JSON object.
template <class Json_>
class FieldReader {
public:
    FieldReader(const Json_& object, std::string_view record) : my_object(object), my_record(record) {}

    template <class T_>
    void operator()(std::string_view key, T_& field, WhenAbsent = WhenAbsent::Null) {
        const Json_* value = peltaio::FindField(my_object, key);
        if (value == nullptr || value->is_null()) {
            return;
        }
        binder_detail::Decode(*value, field, binder_detail::Where{my_record, key});
    }

private:
    const Json_& my_object;
    std::string_view my_record;
};

/// Writes the listed fields of a record into a JSON object, in order.
class FieldWriter {
public:
    explicit FieldWriter(nlohmann::ordered_json& object) : my_object(object) {}

    template <class T_>
    void operator()(std::string_view key, const T_& field, WhenAbsent absent = WhenAbsent::Null) {
        if (absent == WhenAbsent::Omit && binder_detail::HasNoValue(field)) {
            return;
        }
        my_object[std::string(key)] = binder_detail::Encode(field);
    }

private:
    nlohmann::ordered_json& my_object;
};

namespace binder_detail {

template <BoundRecord T_, class Json_>
T_ ReadRecordAt(const Json_& j, const Where& where) {
    if (!j.is_object()) {
        if (where.Key.empty()) {
            throw RecordJSONError(std::string(T_::kJsonName) + ": not a JSON object");
        }
        Fail(where, "is not an object");
    }
    T_ record{};
    FieldReader<Json_> reader(j, T_::kJsonName);
    T_::Bind(reader, record);
    if constexpr (requires { record.AfterRead(); }) {
        record.AfterRead();
    }
    return record;
}

template <class T_>
nlohmann::ordered_json Encode(const T_& value) {
    if constexpr (std::is_same_v<T_, std::string> || std::is_same_v<T_, bool> || std::is_integral_v<T_>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (std::is_floating_point_v<T_>) {
        if (!std::isfinite(value)) {
            return nlohmann::ordered_json(nullptr);
        }
        return nlohmann::ordered_json(value);
    } else if constexpr (std::is_same_v<T_, peltaio::SemanticVersion>) {
        return nlohmann::ordered_json(value.String());
    } else if constexpr (std::is_same_v<T_, peltaio::PeltaBlock>) {
        return value.ToJson();
    } else if constexpr (IsOptional<T_>::value) {
        return value.has_value() ? Encode(*value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (IsVector<T_>::value || IsStdArray<T_>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& element : value) {
            out.push_back(Encode(static_cast<const typename T_::value_type&>(element)));
        }
        return out;
    } else if constexpr (IsStringMap<T_>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [k, v] : value) {
            out[k] = Encode(v);
        }
        return out;
    } else if constexpr (IsJson<T_>::value) {
        return nlohmann::ordered_json(value);
    } else if constexpr (BoundRecord<T_>) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        FieldWriter writer(out);
        T_::Bind(writer, value);
        return out;
    } else if constexpr (requires(nlohmann::ordered_json& j) { to_json(j, value); }) {
        nlohmann::ordered_json out;
        to_json(out, value);
        return out;
    } else {
        return nlohmann::ordered_json(nlohmann::json(value));
    }
}

} // namespace binder_detail

/// Reads a record from a JSON object.
/// @throws RecordJSONError when `j` is not an object or a member does not fit
/// its field; peltaio::PeltaFormatError for a malformed block descriptor.
template <BoundRecord T_, class Json_>
T_ ReadRecord(const Json_& j) {
    return binder_detail::ReadRecordAt<T_>(j, binder_detail::Where{T_::kJsonName, {}});
}

/// Reads a record from JSON text.
/// @throws RecordJSONError for text that is not JSON or nests deeper than
/// peltaio::kMaxJsonNesting, and as ReadRecord.
template <BoundRecord T_>
T_ ParseRecord(std::string_view text) {
    if (!peltaio::JsonNestingWithin(text)) {
        throw RecordJSONError(std::string(T_::kJsonName) + ": " + peltaio::JsonTooDeepMessage());
    }
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) {
        throw RecordJSONError(std::string(T_::kJsonName) + ": not valid JSON");
    }
    return ReadRecord<T_>(j);
}

/// The record as a JSON object with its keys in the listed order.
template <BoundRecord T_>
nlohmann::ordered_json WriteRecord(const T_& record) {
    return binder_detail::Encode(record);
}

/// Any bindable value (record, list of records, optional, scalar) as JSON.
template <class T_>
nlohmann::ordered_json ToJsonValue(const T_& value) {
    return binder_detail::Encode(value);
}

/// Decodes a bindable value from JSON; `what` names it in messages.
/// @throws RecordJSONError
template <class T_, class Json_>
T_ FromJsonValue(const Json_& j, std::string_view what) {
    T_ value{};
    binder_detail::Decode(j, value, binder_detail::Where{what, {}});
    return value;
}

// nlohmann::json interoperation for every bound record: j.get<NimbalRun>(),
// nlohmann::ordered_json(record), and records nested in other documents.
template <class Json_, BoundRecord T_>
    requires binder_detail::IsJson<Json_>::value
void from_json(const Json_& j, T_& record) {
    record = ReadRecord<T_>(j);
}

template <class Json_, BoundRecord T_>
    requires binder_detail::IsJson<Json_>::value
void to_json(Json_& j, const T_& record) {
    j = Json_(WriteRecord(record));
}

} // namespace peltakit::nimbal
