#pragma once

/// A streaming JSON writer for large answers: values are appended to one
/// text as they are produced, so arrays of millions of numbers are never
/// copied into a JSON document tree first.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::util::json {

/// Thrown by a JsonStream whose sink refused bytes (the reader went away):
/// the writing stops there.
class JsonStreamAborted : public std::runtime_error {
public:
    JsonStreamAborted() : std::runtime_error("the reader of the JSON stream went away") {}
};

/// Appends compact JSON to a text. Commas between members and elements are
/// placed by the writer; the caller only opens, fills and closes containers.
/// Non-finite floats are written as null (JSON has no form for them).
/// Strings are escaped as JSON requires; invalid UTF-8 bytes are replaced by
/// U+FFFD so the result is always valid JSON. Numbers take their shortest
/// form (std::to_chars); arrays of many numbers are formatted on several
/// threads, in pieces joined in order.
///
/// With a sink, the text is handed to it whenever it passes `flush_bytes`
/// (always after a whole value, never inside one) and at Flush(), so a large
/// document is never held whole.
class JsonStream {
public:
    /// Takes the next piece of text; false stops the writing
    /// (JsonStreamAborted).
    using Sink = std::function<bool(std::string_view)>;

    /// The longest text one number takes (the shortest form of a double
    /// needs at most 24 characters, a 64-bit integer 20).
    static constexpr std::size_t kMaxNumberText = 24;

    JsonStream() { my_first.reserve(32); }
    explicit JsonStream(Sink sink, std::size_t flush_bytes = std::size_t{1} << 20)
        : my_sink(std::move(sink)), my_flush_bytes(flush_bytes) {
        my_first.reserve(32);
        my_text.reserve(flush_bytes + (flush_bytes >> 2));
    }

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
    /// A value given as its finished compact JSON text, written as it is: a
    /// part of a document another JsonStream wrote (for parts written on
    /// several threads and joined in order).
    void Raw(std::string_view json);
    /// A small value given as a JSON tree (records with their own JSON form).
    void Value(const nlohmann::ordered_json& value);
    void Value(const nlohmann::json& value);

    /// Arrays of plain values.
    void Doubles(std::span<const double> values);
    void Int16s(std::span<const std::int16_t> values);
    void Int64s(std::span<const std::int64_t> values);
    void UInt32s(std::span<const std::uint32_t> values);
    void Strings(std::span<const std::string> values);
    /// An array of `count` texts, text_at(i) giving the i-th, so the texts
    /// need never be held as strings. Long arrays are escaped on several
    /// threads, so text_at must be safe to call from several at once.
    void StringsOf(std::size_t count, const std::function<std::string_view(std::size_t)>& text_at);
    void Bools(const std::vector<bool>& values);

    /// Reserves room for `bytes` of text, so that a large document is not
    /// copied each time the text outgrows its buffer.
    void Reserve(std::size_t bytes) { my_text.reserve(bytes); }

    /// The text written so far (since the last piece handed to the sink).
    const std::string& Text() const noexcept { return my_text; }
    std::string Take() noexcept { return std::move(my_text); }

    /// Hands the text held to the sink, if there is one.
    /// @throws JsonStreamAborted when the sink refuses it.
    void Flush();

private:
    /// Flushes once the text passes flush_bytes.
    void MaybeFlush() {
        if (my_sink && my_text.size() >= my_flush_bytes) {
            Flush();
        }
    }
    /// The elements [0, count) of a large array: format(text, begin, end)
    /// appends elements [begin, end) joined by commas to `text`. Pieces are
    /// formatted on several threads while this one hands the finished ones
    /// on in order.
    template <class Format_>
    void InParallel(std::size_t count, const Format_& format);
    /// Hands on one formatted piece of an array: straight to the sink when
    /// there is one (after the text before it), else into the text.
    void AppendPiece(const std::string& piece);
    /// An array of numbers.
    template <class T_>
    void Numbers(std::span<const T_> values);

    /// Writes the comma before a value when one is due.
    void Separate();
    void AppendEscaped(std::string_view value);

    std::string my_text;
    Sink my_sink;
    std::size_t my_flush_bytes = 0;
    /// Per open container: whether nothing has been written into it yet.
    std::vector<bool> my_first;
    /// A key was just written: the next value follows it without a comma.
    bool my_after_key = false;
    /// Text of the pieces of a large array formatted side by side.
    std::vector<std::string> my_pieces;
};

} // namespace peltakit::util::json
