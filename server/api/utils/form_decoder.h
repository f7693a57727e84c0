#pragma once

#include "server/api/common/headers.h"
#include "server/api/common/request.h"
#include "server/api/errors/api_error.h"
#include "server/api/utils/form.h"

#include <concepts>
#include <functional>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace server::api::utils {

/// Form values that do not fit the record: a value that does not convert to
/// its field's type, a key that matches no field (strict decoders), or a
/// path-tagged field that is not text.
class FormDecodeError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// The tag of a form field. `Path` marks a text field that names a file;
/// ParseRequest makes it absolute with RelOrAbsPath.
enum class FormParam { None, Path };

template <class Record_>
class FormFields;

/// A record that form values can be decoded into: it lists its fields in a
/// static function `Fields()`:
///
///     struct GeneForm {
///         std::string Path;
///         std::int64_t Limit = 10;
///         std::vector<std::string> Ids;
///         static const utils::FormFields<GeneForm>& Fields() {
///             static const utils::FormFields<GeneForm> fields{
///                 utils::Field("Path", &GeneForm::Path, utils::FormParam::Path),
///                 utils::Field("Limit", &GeneForm::Limit),
///                 utils::Field("Ids", &GeneForm::Ids),
///             };
///             return fields;
///         }
///     };
///
/// The name given to Field is the form key, matched without regard to case.
/// Field types: std::string, bool, any integer or floating-point type,
/// std::vector of those (filled from a repeated key), and nested records
/// (themselves FormRecords, addressed by dotted keys "Outer.Inner").
template <class T>
concept FormRecord = std::is_class_v<T> && requires {
                                               { T::Fields() } -> std::same_as<const FormFields<T>&>;
                                           };

namespace detail {

[[noreturn]] void ThrowBadValue(const std::string& key, const std::string& text, std::string_view expected);
void ConvertText(const std::string& key, const std::string& text, bool& out);
void ConvertText(const std::string& key, const std::string& text, double& out);
void ConvertText(const std::string& key, const std::string& text, float& out);
void ConvertText(const std::string& key, const std::string& text, long double& out);
void ConvertInteger(const std::string& key, const std::string& text, long long& out, long long min, long long max);
void ConvertUnsigned(const std::string& key, const std::string& text, unsigned long long& out, unsigned long long max);

template <class Value_>
void ConvertScalar(const std::string& key, const std::string& text, Value_& out) {
    if constexpr (std::is_same_v<Value_, std::string>) {
        out = text;
    } else if constexpr (std::is_same_v<Value_, bool> || std::is_floating_point_v<Value_>) {
        ConvertText(key, text, out);
    } else if constexpr (std::is_integral_v<Value_> && std::is_signed_v<Value_>) {
        long long value = 0;
        ConvertInteger(key, text, value, std::numeric_limits<Value_>::min(), std::numeric_limits<Value_>::max());
        out = static_cast<Value_>(value);
    } else if constexpr (std::is_integral_v<Value_>) {
        unsigned long long value = 0;
        ConvertUnsigned(key, text, value, std::numeric_limits<Value_>::max());
        out = static_cast<Value_>(value);
    } else {
        static_assert(std::is_same_v<Value_, std::string>, "form fields are text, bool, numbers or lists of them");
    }
}

// Scalars take the first value; an empty value leaves a non-text field as it was.
template <class Value_>
void AssignValues(const std::string& key, const std::vector<std::string>& values, Value_& out) {
    if (values.empty()) {
        return;
    }
    if constexpr (!std::is_same_v<Value_, std::string>) {
        if (values.front().empty()) {
            return;
        }
    }
    ConvertScalar(key, values.front(), out);
}

template <class Value_>
void AssignValues(const std::string& key, const std::vector<std::string>& values, std::vector<Value_>& out) {
    out.clear();
    for (const std::string& text : values) {
        if constexpr (!std::is_same_v<Value_, std::string>) {
            if (text.empty()) {
                continue;
            }
        }
        Value_ value{};
        ConvertScalar(key, text, value);
        out.push_back(std::move(value));
    }
}

} // namespace detail

/// The field list of a form record (see FormRecord).
template <class Record_>
class FormFields {
public:
    struct Entry {
        /// Form key, matched without regard to case.
        std::string name;
        FormParam param = FormParam::None;
        /// Decodes the values of a key naming this field (not for nested records).
        std::function<void(Record_&, const std::vector<std::string>& values, const std::string& key)> assign;
        /// Decodes the rest of a dotted key into a nested record; false when it names nothing.
        std::function<bool(Record_&, std::string_view rest, const std::vector<std::string>& values,
                           const std::string& key)>
            nested;
        /// The field itself when it is text.
        std::function<std::string*(Record_&)> text;
    };

    FormFields(std::initializer_list<Entry> entries) : my_entries(entries) {}

    const std::vector<Entry>& Entries() const noexcept { return my_entries; }

    /// Decodes the values of `key` (`full_key` for messages) into `record`;
    /// false when the key names no field.
    bool DecodeKey(Record_& record, std::string_view key, const std::vector<std::string>& values,
                   const std::string& full_key) const {
        const auto dot = key.find('.');
        const std::string_view head = key.substr(0, dot);
        for (const Entry& entry : my_entries) {
            if (!common::EqualFold(entry.name, head)) {
                continue;
            }
            if (dot == std::string_view::npos) {
                if (!entry.assign) {
                    return false;
                }
                entry.assign(record, values, full_key);
                return true;
            }
            return entry.nested && entry.nested(record, key.substr(dot + 1), values, full_key);
        }
        return false;
    }

private:
    std::vector<Entry> my_entries;
};

/// One entry of a FormFields list: form key `name` for `member`.
template <class Record_, class Value_>
typename FormFields<Record_>::Entry Field(std::string name, Value_ Record_::*member,
                                          FormParam param = FormParam::None) {
    typename FormFields<Record_>::Entry entry;
    entry.name = std::move(name);
    entry.param = param;
    if constexpr (FormRecord<Value_>) {
        entry.nested = [member](Record_& record, std::string_view rest, const std::vector<std::string>& values,
                                const std::string& key) {
            return Value_::Fields().DecodeKey(record.*member, rest, values, key);
        };
    } else {
        entry.assign = [member](Record_& record, const std::vector<std::string>& values, const std::string& key) {
            detail::AssignValues(key, values, record.*member);
        };
    }
    if constexpr (std::is_same_v<Value_, std::string>) {
        entry.text = [member](Record_& record) { return &(record.*member); };
    }
    return entry;
}

/// Settings of a form decoder.
struct FormDecoderOptions {
    /// Whether a key that names no field is skipped (true) or fails the
    /// decoding (false).
    bool ignore_unknown_keys = false;
};

/// Decodes form values into form records. Keys are matched without regard to
/// case; when a field is named by several spellings of its key, their values
/// are taken together in order. Immutable: one decoder may serve any number
/// of requests at once.
class FormDecoder {
public:
    explicit FormDecoder(FormDecoderOptions options = {}) : my_options(options) {}

    /// @throws FormDecodeError when a value does not convert, or (strict) a key
    /// names no field: "form: unknown key \"Foo\"".
    template <FormRecord Record_>
    void Decode(const Form& form, Record_& record) const {
        for (const auto& [key, values] : GroupByKey(form)) {
            if (!Record_::Fields().DecodeKey(record, key, values, key) && !my_options.ignore_unknown_keys) {
                throw FormDecodeError("form: unknown key \"" + key + "\"");
            }
        }
    }

private:
    static std::vector<std::pair<std::string, std::vector<std::string>>> GroupByKey(const Form& form);

    FormDecoderOptions my_options;
};

/// The process-wide strict decoder: a key that names no field fails the
/// decoding with FormDecodeError.
const FormDecoder& StrictDecoder();
/// The process-wide lenient decoder: keys that name no field are skipped.
const FormDecoder& LenientDecoder();
/// The decoder of ParseRequest, LenientDecoder.
const FormDecoder& PathAwareDecoder();

/// Parses the request's form and decodes it into `record` with `decoder`.
/// Every failure is thrown as it is (FormParseError, FormDecodeError); not
/// being client-facing, it ends in an empty 500 answer.
template <FormRecord Record_>
void ParseAndDecodeFormOrPanic(const common::Request& request, const FormDecoder& decoder, Record_& record) {
    decoder.Decode(ParseForm(request), record);
}

/// Decodes the request's form with PathAwareDecoder, then makes every
/// top-level field tagged FormParam::Path absolute with RelOrAbsPath (an
/// absent or empty one becomes the program's folder). Fields of nested
/// records are not visited.
/// @throws FormParseError, FormDecodeError; a path-tagged field that is not
/// text gives "cannot process query param <name>: expected a string".
/// Callers that answer bad input with 400 wrap the call:
///     errors::RaiseAs(errors::ServerErrorBadInput, [&] { utils::ParseRequest(r, form); });
template <FormRecord Record_>
void ParseRequest(const common::Request& request, Record_& record);

namespace detail {
std::string ResolvePath(std::string_view path);
}

template <FormRecord Record_>
void ParseRequest(const common::Request& request, Record_& record) {
    PathAwareDecoder().Decode(ParseForm(request), record);
    for (const auto& entry : Record_::Fields().Entries()) {
        if (entry.param != FormParam::Path) {
            continue;
        }
        if (!entry.text) {
            throw FormDecodeError("cannot process query param " + entry.name + ": expected a string");
        }
        std::string* text = entry.text(record);
        *text = detail::ResolvePath(*text);
    }
}

} // namespace server::api::utils
