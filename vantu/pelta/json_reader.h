#pragma once

// A strict pull reader of one JSON document (RFC 8259), and the binder that
// reads a record from it. Every record of a dataset file (section headers,
// block descriptors, the section object, label classes) is read through it.
//
// Unlike a DOM parser it fails on what a record cannot hold: a key given twice
// in one object, a required key missing, an integer outside its type, a number
// with a fraction where an integer is wanted. Every failure is a JsonError
// whose text ends with " at line L column C", L counted from 1 and C being the
// number of bytes of that line read when reading stopped.
//
// Reading a record:
//
//   JsonReader in(text);
//   static constexpr JsonField kFields[] = {{"Name", true}, {"Size", false}};
//   read_json_record(in, kFields, "struct Thing", "struct Thing with 2 elements",
//                    [&](std::size_t field) {
//                        if (field == 0) thing.name = in.read_string();
//                        else thing.size = in.read_integer<std::int32_t>();
//                    });
//   in.finish();

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vantu::pelta {

class JsonReader {
public:
    /// Containers nested deeper than this are refused ("recursion limit
    /// exceeded"), so that a hostile document cannot exhaust the stack.
    static constexpr std::size_t kMaxDepth = 128;

    enum class Kind { Null, Bool, Number, String, Array, Object };

    /// Reads `text`, which is borrowed and must outlive the reader.
    explicit JsonReader(std::string_view text) : my_text(text) {}

    /// The kind of the next value (whitespace skipped). Fails at the end of
    /// the text ("EOF while parsing a value") and on a character that starts
    /// no value ("expected value").
    Kind peek();

    /// Consumes the next value when it is null and says whether it was.
    bool consume_null();

    /// Reads a string. Fails with "invalid type: ..., expected
    /// <expected>" when the next value is not a string.
    std::string read_string(std::string_view expected = "a string");

    /// Reads true or false ("invalid type: ..., expected a boolean" else).
    bool read_bool();

    /// Reads an integer that fits T_. A number with a fraction or an exponent
    /// is an invalid type; an integer outside T_ an invalid value; both name
    /// T_ as "i32", "i64", "u64" and so on.
    template <class T_>
    T_ read_integer();

    /// Consumes the '{' of an object (the caller has peeked it).
    void begin_object();
    /// Next key of the current object: false once its '}' is consumed;
    /// otherwise the key is stored in `key` and the ':' after it consumed.
    bool next_key(std::string& key);

    /// Consumes the '[' of an array (the caller has peeked it).
    void begin_array();
    /// Whether the current array has another element (its ']' is consumed
    /// when it has none).
    bool next_element();

    /// Reads and drops the next value, checking that it is well formed.
    void skip_value();

    /// Ends the document: only whitespace may follow ("trailing characters").
    void finish();

    /// Fails with `reason` at the current position.
    [[noreturn]] void fail(const std::string& reason) const;

    /// Fails with "invalid type: <the next value>, expected <expected>",
    /// describing the next value as null, boolean `true`, integer `5`,
    /// floating point `2.5`, string "text", sequence or map.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    /// Fails with "trailing characters" at the next non-blank character.
    [[noreturn]] void fail_trailing();

private:
    struct Number {
        bool integer = false; // no fraction, no exponent, and fits 64 bits
        bool negative = false;
        std::uint64_t magnitude = 0; // of an integer
        std::string_view text;
    };

    [[noreturn]] void fail_at(std::size_t pos, const std::string& reason) const;
    [[noreturn]] void fail_integer(const Number& number, std::string_view type_name) const;
    void skip_blank() noexcept;
    void expect_literal(std::string_view word);
    void enter();
    void leave() noexcept;
    Number parse_number();
    std::string parse_string();
    void parse_hex4(std::uint32_t& value);
    std::string describe_next();

    template <class T_>
    static constexpr std::string_view integer_name();

    std::string_view my_text;
    std::size_t my_pos = 0;
    // One entry per open container: whether its first member is still to come.
    std::vector<bool> my_first;
};

/// One field of a record read by read_json_record.
struct JsonField {
    /// The JSON key in object form (matched exactly, case included).
    std::string_view key;
    /// Object form: a missing key fails the read ("missing field `key`").
    bool required = false;
    /// Array form: the array may end before this value (it then keeps its
    /// default and the next value is read from the same place).
    bool may_end_before = false;
};

/// Reads one record, given as an object (keys in any order, unknown keys
/// skipped, a repeated key is "duplicate field `key`", required keys checked
/// in declaration order after the '}') or as an array of its values in
/// declaration order (too few is "invalid length N, expected
/// <array_expectation>", too many "trailing characters"). Any other value is
/// "invalid type: ..., expected <name>". `read_field(i)` reads the value of
/// field i from `in`; fields never read keep the caller's defaults.
template <class ReadField_>
void read_json_record(JsonReader& in, std::span<const JsonField> fields, std::string_view name,
                      std::string_view array_expectation, ReadField_&& read_field) {
    const JsonReader::Kind kind = in.peek();
    if (kind == JsonReader::Kind::Object) {
        in.begin_object();
        // Records have few fields; a bit per field tells a repeat.
        std::vector<bool> seen(fields.size(), false);
        std::string key;
        while (in.next_key(key)) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].key != key) {
                ++i;
            }
            if (i == fields.size()) {
                in.skip_value();
                continue;
            }
            if (seen[i]) {
                in.fail("duplicate field `" + key + "`");
            }
            seen[i] = true;
            read_field(i);
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) {
                in.fail("missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return;
    }
    if (kind == JsonReader::Kind::Array) {
        in.begin_array();
        bool ended = false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!ended && in.next_element()) {
                read_field(i);
                continue;
            }
            ended = true;
            if (!fields[i].may_end_before) {
                in.fail("invalid length " + std::to_string(i) + ", expected " + std::string(array_expectation));
            }
        }
        if (!ended && in.next_element()) {
            in.fail_trailing();
        }
        return;
    }
    in.fail_invalid_type(name);
}

/// Reads a JSON array, calling `read_element()` once per element (which must
/// consume it). Anything else is "invalid type: ..., expected a sequence".
template <class ReadElement_>
void read_json_list(JsonReader& in, ReadElement_&& read_element) {
    if (in.peek() != JsonReader::Kind::Array) {
        in.fail_invalid_type("a sequence");
    }
    in.begin_array();
    while (in.next_element()) {
        read_element();
    }
}

template <class T_>
constexpr std::string_view JsonReader::integer_name() {
    if constexpr (std::is_same_v<T_, std::int8_t>) {
        return "i8";
    } else if constexpr (std::is_same_v<T_, std::int16_t>) {
        return "i16";
    } else if constexpr (std::is_same_v<T_, std::int32_t>) {
        return "i32";
    } else if constexpr (std::is_same_v<T_, std::int64_t>) {
        return "i64";
    } else if constexpr (std::is_same_v<T_, std::uint8_t>) {
        return "u8";
    } else if constexpr (std::is_same_v<T_, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::is_same_v<T_, std::uint32_t>) {
        return "u32";
    } else {
        return "u64";
    }
}

template <class T_>
T_ JsonReader::read_integer() {
    static_assert(std::is_integral_v<T_> && !std::is_same_v<T_, bool> && sizeof(T_) <= 8);
    if (peek() != Kind::Number) {
        fail_invalid_type(integer_name<T_>());
    }
    const Number number = parse_number();
    if (!number.integer) {
        fail_integer(number, integer_name<T_>());
    }
    if (number.negative) {
        // magnitude <= 2^63 for a parsed negative integer
        if constexpr (std::is_signed_v<T_>) {
            const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T_>::max()) + 1;
            if (number.magnitude <= limit) {
                return static_cast<T_>(-static_cast<std::int64_t>(number.magnitude - 1) - 1);
            }
        }
        fail_integer(number, integer_name<T_>());
    }
    if (number.magnitude > static_cast<std::uint64_t>(std::numeric_limits<T_>::max())) {
        fail_integer(number, integer_name<T_>());
    }
    return static_cast<T_>(number.magnitude);
}

} // namespace vantu::pelta
