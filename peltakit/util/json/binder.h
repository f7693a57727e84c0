#pragma once

/// The one JSON record binder: a record lists its fields once and the list
/// drives reading, writing into a JSON tree and writing straight into a
/// JsonStream.
///
/// A record lists its fields in a static member template
///
///     template <class Binder_, class Self_>
///     static void Bind(Binder_& b, Self_& self) {
///         b("Name", self.Name);
///         b("Dims", self.Dims);
///         b("pca_params", self.PcaParams, WhenAbsent::Omit);
///         b("Audience", self.Audience, EnumText{kAudienceTexts});  // a field codec
///     }
///
/// plus `static constexpr std::string_view kJsonName` (the record's name in
/// messages). FieldReader reads the list, FieldWriter writes it into an
/// nlohmann::ordered_json, StreamWriter writes it into a JsonStream; the
/// three cannot drift apart.
///
/// Reading:
///  - keys are matched exactly first, then without regard to ASCII case;
///    keys the record does not list are ignored;
///  - a missing member and a JSON null leave the field at its default value
///    (empty text, 0, false, no value, std::nullopt, nullptr, empty list);
///  - [] gives an empty list and {} an empty map, so a field declared as
///    std::optional<list or map> tells absent or null (std::nullopt) from
///    empty (an engaged empty value);
///  - a member of the wrong JSON type, a number outside the field's range
///    (an integer beyond its width, 1e40 for a float), a fraction for an
///    integer field or a list longer than a fixed-size field fails with
///    RecordJSONError (numbers convert through ConvertNumber, and a refused
///    number is named in the text as NumberProblemText names it);
///  - integers are taken exactly, never through a double;
///  - after its fields, a record's `void AfterRead()` runs when it has one.
///
/// Writing emits the keys in the listed order. A field without a value
/// (std::nullopt, nullptr) is written as null, or left out when the record
/// declares it WhenAbsent::Omit. Plain lists are written as [] when empty.
/// Non-finite floats are written as null (JSON has no form for them). The
/// stream writer gives the same JSON values as the tree writer; numbers take
/// JsonStream's shortest forms, and lists of numbers, texts and booleans go
/// through its bulk (and, when long, parallel) paths.
///
/// Extension points:
///  - JsonCodec<T>: the JSON form of a type the binder does not know,
///    specialised beside the type (in its own package):
///
///        template <> struct peltakit::util::json::JsonCodec<Version> {
///            template <class Json_>
///            static void Read(const Json_& j, Version& out, const Where& where);
///            static nlohmann::ordered_json Write(const Version& value);
///            static void Stream(JsonStream& out, const Version& value); // optional
///            static bool Absent(const Version& value);                 // optional
///        };
///
///    Read is not called for null (the field keeps its default). Without
///    Stream the stream writer writes Write's tree; Absent tells when a
///    WhenAbsent::Omit field is left out.
///  - A field codec: any object with the same members, given as the third
///    argument of one field, `b("key", self.Field, Codec{...})`, optionally
///    followed by WhenAbsent. It replaces the field type's own form for that
///    field only (enum texts, counts with their own range texts, maps whose
///    keys are checked, lists with a special element form).
///  - Failure texts: a record may declare
///    `static void OnJsonFailure(const FieldFailure& failure)`, which throws
///    the record's own error with its own text. It receives every failure
///    met while reading the record's members (nested values included; a
///    nested record with its own handler handles its own members) and the
///    record's own "not an object". Without it RecordJSONError is thrown
///    with "<record>: \"<key>\" <problem>".
///    Codecs report through `where.Fail(problem, text, value)` so that the
///    handler applies to them too.

#include "peltakit/error/peltakit_error.h"
#include "peltakit/util/json/checked_number.h"
#include "peltakit/util/json/find_field.h"
#include "peltakit/util/json/json_nesting.h"
#include "peltakit/util/json/json_stream.h"
#include "peltakit/util/json/outside_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace peltakit::util::json {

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

/// What is wrong with a value that is read.
enum class JsonProblem {
    NotJson,    ///< the text is not JSON
    TooDeep,    ///< the text nests deeper than kMaxJsonNesting
    NotObject,  ///< a record's or map's value is not an object
    NotString,  ///< a text field holds another JSON type
    NotBoolean, ///< a boolean field holds another JSON type
    NotInteger, ///< an integer field holds another JSON type or a fraction
    NotNumber,  ///< a float field holds another JSON type
    NotList,    ///< a list field holds another JSON type
    OutOfRange, ///< a number outside the field's range
    TooLong,    ///< a list longer than a fixed-size field
    Invalid,    ///< a codec refused the value
};

/// One failure met while reading, for a record's OnJsonFailure.
struct FieldFailure {
    /// kJsonName of the record whose member failed (or the name given to
    /// FromJsonValue).
    std::string_view Record;
    /// The member's key; empty for the record's own value.
    std::string_view Key;
    JsonProblem Problem = JsonProblem::Invalid;
    /// The problem in the binder's words: "is not a string", "is out of
    /// range: 300", "not a JSON object", ...
    std::string Text;
    /// The JSON type of the refused value ("number", "array", ...); empty
    /// for text that is not JSON.
    std::string_view TypeName;
    /// For NotObject: kJsonName of the record that was expected.
    std::string_view Expected;
    /// The failure is about the whole text or value, not one member: the
    /// default message is "<record>: <text>".
    bool Whole = false;
};

/// Throws the error for a failure; must not return.
using FailureHandler = void (*)(const FieldFailure&);

/// Throws the failure through `handler`, or as RecordJSONError.
[[noreturn]] inline void ThrowFailure(const FieldFailure& failure, FailureHandler handler) {
    if (handler != nullptr) {
        handler(failure);
    }
    if (failure.Whole) {
        throw RecordJSONError(std::string(failure.Record) + ": " + failure.Text);
    }
    throw RecordJSONError(std::string(failure.Record) + ": \"" + std::string(failure.Key) + "\" " + failure.Text);
}

/// Where a value sits, for messages: record name, key and the record's
/// failure handler.
struct Where {
    std::string_view Record;
    std::string_view Key;
    FailureHandler OnFailure = nullptr;

    /// Fails the value at this place; `type_name` is the refused value's
    /// JSON type.
    [[noreturn]] void Fail(JsonProblem problem, std::string text, std::string_view type_name = {}) const {
        FieldFailure failure;
        failure.Record = Record;
        failure.Key = Key;
        failure.Problem = problem;
        failure.Text = std::move(text);
        failure.TypeName = type_name;
        ThrowFailure(failure, OnFailure);
    }
};

/// The JSON form of a type the binder does not know; see the header's
/// comment. The primary template marks "no codec".
template <class T_>
struct JsonCodec {
    using Undefined = void;
};

template <class T_>
concept HasJsonCodec = !requires { typename JsonCodec<T_>::Undefined; };

/// A per-field codec for a field of type T_.
template <class C_, class T_>
concept FieldCodec = !
std::is_same_v<std::remove_cvref_t<C_>, WhenAbsent>&& requires(const C_& c, const T_& v) {
                                                          { c.Write(v) } -> std::convertible_to<nlohmann::ordered_json>;
                                                      };

namespace binder_detail {

template <class T_>
struct IsOptional : std::false_type {};
template <class T_>
struct IsOptional<std::optional<T_>> : std::true_type {};

template <class T_>
struct IsUniquePtr : std::false_type {};
template <class T_>
struct IsUniquePtr<std::unique_ptr<T_>> : std::true_type {};

template <class T_>
struct IsPair : std::false_type {};
template <class A_, class B_>
struct IsPair<std::pair<A_, B_>> : std::true_type {};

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

/// The failure handler a record declares, or none.
template <class T_>
constexpr FailureHandler HandlerOf() {
    if constexpr (requires(const FieldFailure& f) { T_::OnJsonFailure(f); }) {
        return &T_::OnJsonFailure;
    } else {
        return nullptr;
    }
}

template <class Json_, class T_>
void Decode(const Json_& j, T_& out, const Where& where);

template <BoundRecord T_, class Json_>
T_ ReadRecordAt(const Json_& j, const Where& where);

/// An integer or floating-point field: numbers convert through
/// ConvertNumber, anything else is the wrong type.
template <class Json_, class T_>
void DecodeNumber(const Json_& j, T_& out, const Where& where) {
    const NumberProblem problem = j.is_number() ? ConvertNumber(j, out) : NumberProblem::NotNumber;
    if (problem == NumberProblem::OutOfRange) {
        where.Fail(JsonProblem::OutOfRange, NumberProblemText(problem, j), j.type_name());
    }
    if (problem == NumberProblem::Fraction) {
        where.Fail(JsonProblem::NotInteger, NumberProblemText(problem, j), j.type_name());
    }
    if (problem != NumberProblem::None) {
        if constexpr (std::is_integral_v<T_>) {
            where.Fail(JsonProblem::NotInteger, "is not an integer", j.type_name());
        } else {
            where.Fail(JsonProblem::NotNumber, "is not a number", j.type_name());
        }
    }
}

template <class Json_, class T_>
void Decode(const Json_& j, T_& out, const Where& where) {
    if (j.is_null()) {
        return; // null keeps the zero value, also inside lists
    }
    if constexpr (HasJsonCodec<T_>) {
        JsonCodec<T_>::Read(j, out, where);
    } else if constexpr (std::is_same_v<T_, std::string>) {
        if (!j.is_string()) {
            where.Fail(JsonProblem::NotString, "is not a string", j.type_name());
        }
        out = j.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T_, bool>) {
        if (!j.is_boolean()) {
            where.Fail(JsonProblem::NotBoolean, "is not a boolean", j.type_name());
        }
        out = j.template get<bool>();
    } else if constexpr (std::is_arithmetic_v<T_>) {
        DecodeNumber(j, out, where);
    } else if constexpr (IsOptional<T_>::value) {
        typename T_::value_type value{};
        Decode(j, value, where);
        out = std::move(value);
    } else if constexpr (IsUniquePtr<T_>::value) {
        auto value = std::make_unique<typename T_::element_type>();
        Decode(j, *value, where);
        out = std::move(value);
    } else if constexpr (IsPair<T_>::value) {
        if (!j.is_array()) {
            where.Fail(JsonProblem::NotList, "is not a list", j.type_name());
        }
        if (j.size() > 2) {
            where.Fail(JsonProblem::TooLong, "has more than 2 elements", j.type_name());
        }
        T_ value{};
        if (j.size() > 0) {
            Decode(j[0], value.first, where);
        }
        if (j.size() > 1) {
            Decode(j[1], value.second, where);
        }
        out = std::move(value);
    } else if constexpr (IsVector<T_>::value) {
        if (!j.is_array()) {
            where.Fail(JsonProblem::NotList, "is not a list", j.type_name());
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
            where.Fail(JsonProblem::NotObject, "is not an object", j.type_name());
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
            where.Fail(JsonProblem::NotList, "is not a list", j.type_name());
        }
        if (j.size() > out.size()) {
            where.Fail(JsonProblem::TooLong, "has more than " + std::to_string(out.size()) + " elements",
                       j.type_name());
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
    } else if constexpr (std::is_same_v<Json_, nlohmann::json>) {
        // Types with their own JSON form (scaffolds, filters, run metadata).
        out = j.template get<T_>();
    } else {
        out = nlohmann::json(j).template get<T_>();
    }
}

template <class T_>
bool HasNoValue(const T_& value) {
    if constexpr (HasJsonCodec<T_> && requires { JsonCodec<T_>::Absent(value); }) {
        return JsonCodec<T_>::Absent(value);
    } else if constexpr (IsOptional<T_>::value) {
        return !value.has_value();
    } else if constexpr (IsUniquePtr<T_>::value) {
        return value == nullptr;
    } else {
        return false;
    }
}

template <class C_, class T_>
bool HasNoValueFor(const C_& codec, const T_& value) {
    if constexpr (requires { codec.Absent(value); }) {
        return codec.Absent(value);
    } else {
        return HasNoValue(value);
    }
}

template <class T_>
nlohmann::ordered_json Encode(const T_& value);

template <class T_>
void Stream(JsonStream& out, const T_& value);

template <class C_, class T_>
void StreamWith(const C_& codec, JsonStream& out, const T_& value) {
    if constexpr (requires { codec.Stream(out, value); }) {
        codec.Stream(out, value);
    } else {
        out.Value(codec.Write(value));
    }
}

} // namespace binder_detail

/// Reads the listed fields of a record from a JSON object.
template <class Json_>
class FieldReader {
public:
    FieldReader(const Json_& object, std::string_view record, FailureHandler on_failure = nullptr)
        : my_object(object), my_record(record), my_on_failure(on_failure) {}

    template <class T_>
    void operator()(std::string_view key, T_& field, WhenAbsent = WhenAbsent::Null) {
        if (const Json_* value = Member(key)) {
            binder_detail::Decode(*value, field, Where{my_record, key, my_on_failure});
        }
    }

    template <class T_, class C_>
        requires FieldCodec<C_, T_>
    void operator()(std::string_view key, T_& field, const C_& codec, WhenAbsent = WhenAbsent::Null) {
        if (const Json_* value = Member(key)) {
            codec.Read(*value, field, Where{my_record, key, my_on_failure});
        }
    }

private:
    /// The member `key`, or nullptr when it is missing or null.
    const Json_* Member(std::string_view key) const {
        const Json_* value = FindField(my_object, key);
        return value == nullptr || value->is_null() ? nullptr : value;
    }

    const Json_& my_object;
    std::string_view my_record;
    FailureHandler my_on_failure;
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

    template <class T_, class C_>
        requires FieldCodec<C_, T_>
    void operator()(std::string_view key, const T_& field, const C_& codec, WhenAbsent absent = WhenAbsent::Null) {
        if (absent == WhenAbsent::Omit && binder_detail::HasNoValueFor(codec, field)) {
            return;
        }
        my_object[std::string(key)] = nlohmann::ordered_json(codec.Write(field));
    }

private:
    nlohmann::ordered_json& my_object;
};

/// Writes the listed fields of a record into an object the caller has
/// opened in a JsonStream, in order.
class StreamWriter {
public:
    explicit StreamWriter(JsonStream& out) : my_out(out) {}

    template <class T_>
    void operator()(std::string_view key, const T_& field, WhenAbsent absent = WhenAbsent::Null) {
        if (absent == WhenAbsent::Omit && binder_detail::HasNoValue(field)) {
            return;
        }
        my_out.Key(key);
        binder_detail::Stream(my_out, field);
    }

    template <class T_, class C_>
        requires FieldCodec<C_, T_>
    void operator()(std::string_view key, const T_& field, const C_& codec, WhenAbsent absent = WhenAbsent::Null) {
        if (absent == WhenAbsent::Omit && binder_detail::HasNoValueFor(codec, field)) {
            return;
        }
        my_out.Key(key);
        binder_detail::StreamWith(codec, my_out, field);
    }

private:
    JsonStream& my_out;
};

namespace binder_detail {

template <BoundRecord T_, class Json_>
T_ ReadRecordAt(const Json_& j, const Where& where) {
    constexpr FailureHandler own = HandlerOf<T_>();
    if (!j.is_object()) {
        FieldFailure failure;
        failure.Problem = JsonProblem::NotObject;
        failure.TypeName = j.type_name();
        failure.Expected = T_::kJsonName;
        if (where.Key.empty()) {
            failure.Record = T_::kJsonName;
            failure.Text = "not a JSON object";
            failure.Whole = true;
            ThrowFailure(failure, own != nullptr ? own : where.OnFailure);
        }
        failure.Record = where.Record;
        failure.Key = where.Key;
        failure.Text = "is not an object";
        ThrowFailure(failure, where.OnFailure);
    }
    T_ record{};
    // A record without a handler of its own reports as the enclosing one.
    FieldReader<Json_> reader(j, T_::kJsonName, own != nullptr ? own : where.OnFailure);
    T_::Bind(reader, record);
    if constexpr (requires { record.AfterRead(); }) {
        record.AfterRead();
    }
    return record;
}

template <class T_>
nlohmann::ordered_json Encode(const T_& value) {
    if constexpr (HasJsonCodec<T_>) {
        return nlohmann::ordered_json(JsonCodec<T_>::Write(value));
    } else if constexpr (std::is_same_v<T_, std::string> || std::is_same_v<T_, bool> || std::is_integral_v<T_>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (std::is_floating_point_v<T_>) {
        if (!std::isfinite(value)) {
            return nlohmann::ordered_json(nullptr);
        }
        return nlohmann::ordered_json(value);
    } else if constexpr (IsOptional<T_>::value || IsUniquePtr<T_>::value) {
        return value ? Encode(*value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (IsPair<T_>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        out.push_back(Encode(value.first));
        out.push_back(Encode(value.second));
        return out;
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
    } else if constexpr (requires(nlohmann::ordered_json & j) { to_json(j, value); }) {
        nlohmann::ordered_json out;
        to_json(out, value);
        return out;
    } else {
        return nlohmann::ordered_json(nlohmann::json(value));
    }
}

/// Whether a list of T_ goes through one of JsonStream's bulk paths.
template <class T_>
constexpr bool kBulkElement =
    std::is_same_v<T_, double> || std::is_same_v<T_, std::int64_t> || std::is_same_v<T_, std::uint32_t> ||
    std::is_same_v<T_, std::int16_t> || std::is_same_v<T_, std::string>;

template <class T_>
constexpr bool IsBulkList() {
    if constexpr (IsVector<T_>::value || IsStdArray<T_>::value) {
        return kBulkElement<typename T_::value_type>;
    } else {
        return false;
    }
}

template <class T_>
void BulkList(JsonStream& out, std::span<const T_> values) {
    if constexpr (std::is_same_v<T_, double>) {
        out.Doubles(values);
    } else if constexpr (std::is_same_v<T_, std::int64_t>) {
        out.Int64s(values);
    } else if constexpr (std::is_same_v<T_, std::uint32_t>) {
        out.UInt32s(values);
    } else if constexpr (std::is_same_v<T_, std::int16_t>) {
        out.Int16s(values);
    } else {
        out.Strings(values);
    }
}

template <class T_>
void Stream(JsonStream& out, const T_& value) {
    if constexpr (HasJsonCodec<T_>) {
        StreamWith(JsonCodec<T_>{}, out, value);
    } else if constexpr (std::is_same_v<T_, std::string>) {
        out.String(value);
    } else if constexpr (std::is_same_v<T_, bool>) {
        out.Bool(value);
    } else if constexpr (std::is_integral_v<T_> && std::is_signed_v<T_>) {
        out.Int(value);
    } else if constexpr (std::is_integral_v<T_>) {
        out.UInt(value);
    } else if constexpr (std::is_floating_point_v<T_>) {
        out.Double(static_cast<double>(value)); // null when not finite
    } else if constexpr (IsOptional<T_>::value || IsUniquePtr<T_>::value) {
        if (value) {
            Stream(out, *value);
        } else {
            out.Null();
        }
    } else if constexpr (IsPair<T_>::value) {
        out.BeginArray();
        Stream(out, value.first);
        Stream(out, value.second);
        out.EndArray();
    } else if constexpr (std::is_same_v<T_, std::vector<bool>>) {
        out.Bools(value);
    } else if constexpr (IsBulkList<T_>()) {
        BulkList(out, std::span<const typename T_::value_type>(value.data(), value.size()));
    } else if constexpr (IsVector<T_>::value || IsStdArray<T_>::value) {
        out.BeginArray();
        for (const auto& element : value) {
            Stream(out, element);
        }
        out.EndArray();
    } else if constexpr (IsStringMap<T_>::value) {
        out.BeginObject();
        for (const auto& [k, v] : value) {
            out.Key(k);
            Stream(out, v);
        }
        out.EndObject();
    } else if constexpr (IsJson<T_>::value) {
        out.Value(value);
    } else if constexpr (BoundRecord<T_>) {
        out.BeginObject();
        StreamWriter writer(out);
        T_::Bind(writer, value);
        out.EndObject();
    } else {
        out.Value(Encode(value));
    }
}

} // namespace binder_detail

/// Reads a record from a JSON object.
/// @throws RecordJSONError (or the record's own error, see OnJsonFailure)
/// when `j` is not an object or a member does not fit its field.
template <BoundRecord T_, class Json_>
T_ ReadRecord(const Json_& j) {
    return binder_detail::ReadRecordAt<T_>(j, Where{T_::kJsonName, {}, binder_detail::HandlerOf<T_>()});
}

/// Reads a record from JSON text.
/// @throws RecordJSONError for text that is not JSON or nests deeper than
/// kMaxJsonNesting, and as ReadRecord.
template <BoundRecord T_>
T_ ParseRecord(std::string_view text) {
    FieldFailure failure;
    failure.Record = T_::kJsonName;
    failure.Whole = true;
    nlohmann::json j;
    try {
        j = ParseOutsideJson(text, {});
    } catch (const OutsideJsonError& e) {
        failure.Problem = e.TooDeep() ? JsonProblem::TooDeep : JsonProblem::NotJson;
        failure.Text = e.TooDeep() ? JsonTooDeepMessage() : std::string("not valid JSON");
        ThrowFailure(failure, binder_detail::HandlerOf<T_>());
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
    binder_detail::Decode(j, value, Where{what, {}});
    return value;
}

/// Reads a value the way a field of its type is read, for codecs that
/// change only how a value is written (or when it counts as absent). Null
/// leaves `out` as it is.
/// @throws RecordJSONError (or the record's own error) as a field would.
template <class Json_, class T_>
void ReadValue(const Json_& j, T_& out, const Where& where) {
    binder_detail::Decode(j, out, where);
}

/// Writes a record as one object into `out`.
template <BoundRecord T_>
void StreamRecord(JsonStream& out, const T_& record) {
    binder_detail::Stream(out, record);
}

/// Writes any bindable value into `out`: the same JSON value as ToJsonValue.
template <class T_>
void StreamValue(JsonStream& out, const T_& value) {
    binder_detail::Stream(out, value);
}

// nlohmann::json interoperation for every bound record: j.get<Record>(),
// nlohmann::ordered_json(record), and records nested in other documents.
// A package brings these into its records' namespace with using-declarations
// so that argument-dependent lookup finds them.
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

} // namespace peltakit::util::json
