#pragma once

/// A streaming JSON writer for large answers: values are appended to one
/// text as they are produced, so arrays of millions of numbers are never
/// copied into a JSON document tree first.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server::api::nimbal::fileio {

/// Appends compact JSON to a text. Commas between members and elements are
/// placed by the writer; the caller only opens, fills and closes containers.
/// Non-finite floats are written as null (JSON has no form for them).
/// Strings are escaped as JSON requires; invalid UTF-8 bytes are replaced by
/// U+FFFD so the result is always valid JSON.
class JsonStream {
public:
    JsonStream() { my_first.reserve(32); }

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    /// The key of the next member; must be inside an object.
    void Key(std::string_view key);

    void String(std::string_view value);
    void Int(std::int64_t value);
    void UInt(std::uint64_t value);
    void Double(double value);
    void Bool(bool value);
    void Null();
    /// A small value given as a JSON tree (records with their own JSON form).
    void Value(const nlohmann::ordered_json& value);
    void Value(const nlohmann::json& value);

    /// Arrays of plain values.
    void Doubles(std::span<const double> values);
    void Int16s(std::span<const std::int16_t> values);
    void Int64s(std::span<const std::int64_t> values);
    void UInt32s(std::span<const std::uint32_t> values);
    void Strings(std::span<const std::string> values);
    void Bools(const std::vector<bool>& values);

    /// Reserves room for `bytes` of text, so that a large document is not
    /// copied each time the text outgrows its buffer.
    void Reserve(std::size_t bytes) { my_text.reserve(bytes); }

    /// The text written so far.
    const std::string& Text() const noexcept { return my_text; }
    std::string Take() noexcept { return std::move(my_text); }

private:
    /// Writes the comma before a value when one is due.
    void Separate();
    void AppendEscaped(std::string_view value);

    std::string my_text;
    /// Per open container: whether nothing has been written into it yet.
    std::vector<bool> my_first;
    /// A key was just written: the next value follows it without a comma.
    bool my_after_key = false;
};

} // namespace server::api::nimbal::fileio
