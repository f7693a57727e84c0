/*
 * Reads JSON text on demand: the caller asks for one value, key or element at a time and no
 * document tree is built. All methods share the cursor my_pos, which moves only forward, and
 * my_first, a stack with one entry per open object or array. peek() finds the kind of the next
 * value without consuming it, and the method for that kind then reads it. A container is opened
 * with begin_object or begin_array and walked with next_key or next_element until that returns
 * false, with each value read or skipped in between. Errors leave as JsonError through fail_at.
 */
#include "vantu/pelta/json_reader.h"

#include "vantu/pelta/error.h"
#include "vantu/pelta/utf8.h"

#include <charconv>
#include <cstdlib>

namespace vantu::pelta {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Splits the code point into groups of 6 bits behind a lead byte: 0xE9 becomes 0xC3 0xA9.
// Surrogates are not checked here; parse_string has already rejected or combined them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

void JsonReader::fail_at(std::size_t pos, const std::string& reason) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = pos < my_text.size() ? pos : my_text.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (my_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    throw JsonError(reason, line, end - line_start);
}

void JsonReader::fail(const std::string& reason) const { fail_at(my_pos, reason); }

void JsonReader::skip_blank() noexcept {
    while (my_pos < my_text.size() && is_blank(my_text[my_pos])) {
        ++my_pos;
    }
}

// Leaves my_pos on the value's first byte, which is why the read methods may index the text right
// afterwards without a bounds check. The kind is judged by that byte alone; the rest of the value
// is still unchecked.
JsonReader::Kind JsonReader::peek() {
    skip_blank();
    if (my_pos >= my_text.size()) {
        fail("EOF while parsing a value");
    }
    switch (my_text[my_pos]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
        if (my_text[my_pos] == '-' || is_digit(my_text[my_pos])) {
            return Kind::Number;
        }
        fail_at(my_pos + 1, "expected value");
    }
}

// Checks just the letters of the word. In "nullx" the x is left for the next structural check or
// finish() to reject.
void JsonReader::expect_literal(std::string_view word) {
    for (char c : word) {
        if (my_pos >= my_text.size()) {
            fail("EOF while parsing a value");
        }
        if (my_text[my_pos] != c) {
            fail_at(my_pos + 1, "expected ident");
        }
        ++my_pos;
    }
}

bool JsonReader::consume_null() {
    if (peek() != Kind::Null) {
        return false;
    }
    expect_literal("null");
    return true;
}

std::string JsonReader::read_string(std::string_view expected) {
    if (peek() != Kind::String) {
        fail_invalid_type(expected);
    }
    return parse_string();
}

bool JsonReader::read_bool() {
    if (peek() != Kind::Bool) {
        fail_invalid_type("a boolean");
    }
    if (my_text[my_pos] == 't') {
        expect_literal("true");
        return true;
    }
    expect_literal("false");
    return false;
}

// A container's flag is true until its first entry is reached, and the number of flags is the
// nesting depth. Checking the limit before the push also bounds the recursion in skip_value. The
// bracket is stepped over unseen, so the caller must have found it with peek().
void JsonReader::enter() {
    if (my_first.size() >= kMaxDepth) {
        fail_at(my_pos + 1, "recursion limit exceeded");
    }
    ++my_pos; // the '{' or '['
    my_first.push_back(true);
}

void JsonReader::leave() noexcept {
    ++my_pos; // the '}' or ']'
    my_first.pop_back();
}

void JsonReader::begin_object() { enter(); }
void JsonReader::begin_array() { enter(); }

// Stops after the colon, so the caller has to consume the value before the next call; otherwise
// that value is met where a comma or brace is expected. When the object ends, its flag is popped
// and key keeps its old content. A further call would then act on the enclosing container.
bool JsonReader::next_key(std::string& key) {
    skip_blank();
    if (my_pos >= my_text.size()) {
        fail("EOF while parsing an object");
    }
    const bool first = my_first.back();
    if (my_text[my_pos] == '}') {
        leave();
        return false;
    }
    if (!first) {
        if (my_text[my_pos] != ',') {
            fail_at(my_pos + 1, "expected `,` or `}`");
        }
        ++my_pos;
        skip_blank();
        if (my_pos >= my_text.size()) {
            fail("EOF while parsing an object");
        }
        // Only a brace right after a comma gets here, since a plain closing brace has already
        // returned above.
        if (my_text[my_pos] == '}') {
            fail_at(my_pos + 1, "trailing comma");
        }
    }
    my_first.back() = false;
    if (my_text[my_pos] != '"') {
        fail_at(my_pos + 1, "key must be a string");
    }
    key = parse_string();
    skip_blank();
    if (my_pos >= my_text.size()) {
        fail("EOF while parsing an object");
    }
    if (my_text[my_pos] != ':') {
        fail_at(my_pos + 1, "expected `:`");
    }
    ++my_pos;
    return true;
}

bool JsonReader::next_element() {
    skip_blank();
    if (my_pos >= my_text.size()) {
        fail("EOF while parsing a list");
    }
    if (my_text[my_pos] == ']') {
        leave();
        return false;
    }
    if (!my_first.back()) {
        if (my_text[my_pos] != ',') {
            fail_at(my_pos + 1, "expected `,` or `]`");
        }
        ++my_pos;
        skip_blank();
        if (my_pos >= my_text.size()) {
            fail("EOF while parsing a list");
        }
        if (my_text[my_pos] == ']') {
            fail_at(my_pos + 1, "trailing comma");
        }
    }
    my_first.back() = false;
    return true;
}

// Skipped values pass through the same parsers as wanted ones, so a syntax error inside an ignored
// field still fails the document.
void JsonReader::skip_value() {
    switch (peek()) {
    case Kind::Null: expect_literal("null"); return;
    case Kind::Bool: read_bool(); return;
    case Kind::Number: parse_number(); return;
    case Kind::String: parse_string(); return;
    case Kind::Array:
        begin_array();
        while (next_element()) {
            skip_value();
        }
        return;
    case Kind::Object: {
        begin_object();
        std::string key;
        while (next_key(key)) {
            skip_value();
        }
        return;
    }
    }
}

void JsonReader::finish() {
    skip_blank();
    if (my_pos < my_text.size()) {
        fail_trailing();
    }
}

void JsonReader::fail_trailing() {
    skip_blank();
    fail_at(my_pos + 1, "trailing characters");
}

// Must start on a '-' or a digit, as peek() ensures. The magnitude has meaning only when
// number.integer is set; otherwise callers have to go by the text.
JsonReader::Number JsonReader::parse_number() {
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const std::size_t start = my_pos;
    Number number;
    if (my_text[my_pos] == '-') {
        number.negative = true;
        ++my_pos;
    }
    if (my_pos >= my_text.size()) {
        fail("EOF while parsing a value");
    }
    if (!is_digit(my_text[my_pos])) {
        fail_at(my_pos + 1, "invalid number");
    }
    bool overflow = false;
    if (my_text[my_pos] == '0') {
        ++my_pos;
        if (my_pos < my_text.size() && is_digit(my_text[my_pos])) {
            fail_at(my_pos + 1, "invalid number");
        }
    } else {
        while (my_pos < my_text.size() && is_digit(my_text[my_pos])) {
            const std::uint64_t digit = static_cast<std::uint64_t>(my_text[my_pos] - '0');
            // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so
            // far, a 5 still fits and gives the largest 64-bit value, while a 6 lowers the bound
            // to 1844674407370955160 and sets overflow. The remaining digits are still consumed to
            // find the number's end.
            if (number.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            } else {
                number.magnitude = number.magnitude * 10 + digit;
            }
            ++my_pos;
        }
    }
    bool fraction = false;
    if (my_pos < my_text.size() && my_text[my_pos] == '.') {
        fraction = true;
        ++my_pos;
        if (my_pos >= my_text.size()) {
            fail("EOF while parsing a value");
        }
        if (!is_digit(my_text[my_pos])) {
            fail_at(my_pos + 1, "invalid number");
        }
        while (my_pos < my_text.size() && is_digit(my_text[my_pos])) {
            ++my_pos;
        }
    }
    if (my_pos < my_text.size() && (my_text[my_pos] == 'e' || my_text[my_pos] == 'E')) {
        fraction = true;
        ++my_pos;
        if (my_pos < my_text.size() && (my_text[my_pos] == '+' || my_text[my_pos] == '-')) {
            ++my_pos;
        }
        if (my_pos >= my_text.size()) {
            fail("EOF while parsing a value");
        }
        if (!is_digit(my_text[my_pos])) {
            fail_at(my_pos + 1, "invalid number");
        }
        while (my_pos < my_text.size() && is_digit(my_text[my_pos])) {
            ++my_pos;
        }
    }
    number.text = my_text.substr(start, my_pos - start);
    const std::uint64_t negative_limit = std::uint64_t{1} << 63;
    // A fraction or exponent rules out an integer even when the value is whole, as in 1.0 or 1e2.
    // Negative numbers may go down to -9223372036854775808, whose magnitude is exactly the limit.
    number.integer = !fraction && !overflow && (!number.negative || number.magnitude <= negative_limit);
    return number;
}

// Integers outside the 64-bit range are reported in the second form, because parse_number does not
// mark them as integers. The copy gives strtod the terminating zero it needs, and 1e999 is shown
// as inf.
void JsonReader::fail_integer(const Number& number, std::string_view type_name) const {
    if (number.integer) {
        fail("invalid value: integer `" + std::string(number.text) + "`, expected " + std::string(type_name));
    }
    // Describe the value as the double it reads as (2.50 and 25e-1 both as 2.5).
    const std::string text(number.text);
    const double value = std::strtod(text.c_str(), nullptr);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    fail("invalid type: floating point `" + std::string(buffer, result.ptr) + "`, expected " + std::string(type_name));
}

void JsonReader::parse_hex4(std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
        if (my_pos >= my_text.size()) {
            fail("EOF while parsing a string");
        }
        const char c = my_text[my_pos++];
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            fail("invalid escape");
        }
        value = value * 16 + digit;
    }
}

// Expects my_pos on the opening quote and leaves it after the closing one. Each round copies one
// plain run and then handles the byte that ended it: a quote, an escape or a forbidden control
// character.
std::string JsonReader::parse_string() {
    ++my_pos; // the opening quote
    std::string out;
    while (true) {
        // Copy the run of plain bytes up to the next quote, backslash or
        // control character in one go.
        const std::size_t run_start = my_pos;
        while (my_pos < my_text.size()) {
            // Without the unsigned cast, bytes from 0x80 up could be negative and would be taken
            // for control characters.
            const unsigned char c = static_cast<unsigned char>(my_text[my_pos]);
            if (c == '"' || c == '\\' || c < 0x20) {
                break;
            }
            ++my_pos;
        }
        const std::string_view run = my_text.substr(run_start, my_pos - run_start);
        // A run can be checked on its own: the bytes that end it are ASCII, so they never split a
        // valid multi-byte sequence.
        const std::size_t valid = detail::valid_utf8_prefix(run);
        if (valid != run.size()) {
            fail_at(run_start + valid + 1, "invalid unicode code point");
        }
        out.append(run);
        if (my_pos >= my_text.size()) {
            fail("EOF while parsing a string");
        }
        const char c = my_text[my_pos];
        if (c == '"') {
            ++my_pos;
            return out;
        }
        if (c != '\\') {
            fail_at(my_pos + 1, "control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++my_pos;
        if (my_pos >= my_text.size()) {
            fail("EOF while parsing a string");
        }
        const char e = my_text[my_pos++];
        switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::uint32_t cp;
            parse_hex4(cp);
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                fail("lone trailing surrogate in hex escape");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (my_pos + 1 >= my_text.size() || my_text[my_pos] != '\\' || my_text[my_pos + 1] != 'u') {
                    fail("unexpected end of hex escape");
                }
                my_pos += 2;
                std::uint32_t low;
                parse_hex4(low);
                if (low < 0xDC00 || low > 0xDFFF) {
                    fail("lone leading surrogate in hex escape");
                }
                // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default: fail("invalid escape");
        }
    }
}

// Consumes a scalar whole but steps only over the bracket of an array or object. The cursor is
// thus no longer usable for reading the value, which is fine for fail_invalid_type, as it always
// throws.
std::string JsonReader::describe_next() {
    switch (peek()) {
    case Kind::Null: expect_literal("null"); return "null";
    case Kind::Bool: return read_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
        const Number number = parse_number();
        if (number.integer) {
            return "integer `" + std::string(number.text) + "`";
        }
        const std::string text(number.text);
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::strtod(text.c_str(), nullptr));
        return "floating point `" + std::string(buffer, result.ptr) + "`";
    }
    case Kind::String: {
        const std::string text = parse_string();
        return "string \"" + text + "\"";
    }
    case Kind::Array: ++my_pos; return "sequence";
    case Kind::Object: ++my_pos; return "map";
    }
    return "value";
}

void JsonReader::fail_invalid_type(std::string_view expected) {
    // Runs before fail() because it moves my_pos, so the error points to the end of the scalar. If
    // the value itself is malformed, its syntax error is thrown instead.
    const std::string what = describe_next();
    fail("invalid type: " + what + ", expected " + std::string(expected));
}

} // namespace vantu::pelta
