/*
 * Checks JSON reading through the values and error texts obtained when two records,
 * NimbalClusteringMetadata and PeltaBlock, are read from short documents. The error and integer
 * tests are tables walked by a loop, so a new failing case needs only a row. The other tests cover
 * string decoding, skipping of unknown keys and the exact depth at which nesting is refused.
 * Positions in the messages are byte counts, so changing an input text or a key name shifts them.
 */
#include "vantu/pelta/json_reader.h"

#include "vantu/pelta/error.h"
#include "vantu/pelta/nimbal_section.h"
#include "vantu/pelta/pelta_header.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <string>

namespace vantu::pelta {
namespace {

// Reads one whole document: read_json takes a single value, and finish then fails if anything but
// whitespace follows it.
PeltaBlock parse_block(const std::string& text) {
    JsonReader in(text);
    PeltaBlock b = PeltaBlock::read_json(in);
    in.finish();
    return b;
}

// The record binder's error forms, each with the position where reading
// stopped: these texts go back to the analysis server's callers unchanged.
TEST(JsonRecord, ErrorFormsCarryLineAndColumn) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The column shows the order of the checks. A missing key is noticed only after the '}', hence
    // 19 for the 19 bytes of the first text. A duplicate is noticed once the ':' after the
    // repeated key is consumed: 19 bytes through the comma, 13 for the quoted key and 1 for the
    // colon give 33. The two rows of malformed UTF-8, a stray 0xFF and the overlong pair 0xC0
    // 0xAF, both stop at the first bad byte, column 17.
    const Case cases[] = {
        {R"({"clusterType":"x"})", "missing field `groups` at line 1 column 19"},
        {"{\n  \"groups\": []\n}", "missing field `clusterType` at line 3 column 1"},
        {R"({"clusterType":"x","clusterType":"y","groups":[]})", "duplicate field `clusterType` at line 1 column 33"},
        {R"(["x"])", "invalid length 1, expected struct NimbalClusteringMetadata with 2 elements at line 1 column 5"},
        {R"(["x",[],1])", "trailing characters at line 1 column 9"},
        {R"({"clusterType":5,"groups":[]})", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"({"clusterType":"x","groups":null})", "invalid type: null, expected a sequence at line 1 column 32"},
        {R"({"clusterType":"x","groups":[true]})",
         "invalid type: boolean `true`, expected a string at line 1 column 33"},
        {"5", "invalid type: integer `5`, expected struct NimbalClusteringMetadata at line 1 column 1"},
        {R"("text")", "invalid type: string \"text\", expected struct NimbalClusteringMetadata at line 1 column 6"},
        {R"({"clusterType":"x","groups":[]} x)", "trailing characters at line 1 column 33"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"clusterType":"x")", "EOF while parsing an object at line 1 column 18"},
        {R"({"clusterType" "x"})", "expected `:` at line 1 column 16"},
        {R"({"clusterType":"x",})", "trailing comma at line 1 column 20"},
        {R"({clusterType:"x"})", "key must be a string at line 1 column 2"},
        {R"({"clusterType":"x" "groups":[]})", "expected `,` or `}` at line 1 column 20"},
        {R"({"clusterType":"x","groups":[],"other":[1,}]})", "expected value at line 1 column 43"},
        {R"({"clusterType":"x","groups":[],"other":[1,]})", "trailing comma at line 1 column 43"},
        {R"({"clusterType":"x","groups":[],"other":tru})", "expected ident at line 1 column 43"},
        {R"({"clusterType":"x","groups":[],"other":01})", "invalid number at line 1 column 41"},
        {R"({"clusterType":"x","groups":[],"other":-})", "invalid number at line 1 column 41"},
        {R"({"clusterType":"x","groups":[],"other":1.})", "invalid number at line 1 column 42"},
        {"{\"clusterType\":\"a\tb\",\"groups\":[]}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        {R"({"clusterType":"\q","groups":[]})", "invalid escape at line 1 column 18"},
        {R"({"clusterType":"\ud800","groups":[]})", "unexpected end of hex escape at line 1 column 22"},
        {R"({"clusterType":"\udc00","groups":[]})", "lone trailing surrogate in hex escape at line 1 column 22"},
        {"{\"clusterType\":\"\xff\",\"groups\":[]}", "invalid unicode code point at line 1 column 17"},
        {"{\"clusterType\":\"\xc0\xaf\",\"groups\":[]}", "invalid unicode code point at line 1 column 17"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure report, since all rows share one assertion.
        SCOPED_TRACE(c.text);
        testsupport::expect_error_exact<JsonError>([&] { NimbalClusteringMetadata::from_json(c.text); }, c.message);
    }
}

TEST(JsonRecord, IntegersMustFitTheirField) {
    // Supplies the record's other keys and the closing brace, so the text of each case must leave
    // its object open.
    const std::string tail = R"(,"End":0,"ArraySize":0,"ArrayWidth":0,"CompressionType":0})";
    struct Case {
        std::string fields;
        std::string message; // empty: accepted
    };
    // Kind is read as i32 and Start as i64, and the rows sit on and just past their limits.
    // -9223372036854775809 does not fit 64 bits, so it counts as floating point and is an invalid
    // type, printed as the nearest double; 9223372036854775808 still fits an unsigned 64-bit
    // magnitude and is therefore an integer of invalid value. 1e3 is refused for its exponent
    // although it is whole.
    const Case cases[] = {
        {R"({"Kind":2147483647,"Start":-9223372036854775808)", ""},
        {R"({"Kind":2147483648,"Start":0)", "invalid value: integer `2147483648`, expected i32"},
        {R"({"Kind":-2147483649,"Start":0)", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"Kind":2.5,"Start":0)", "invalid type: floating point `2.5`, expected i32"},
        {R"({"Kind":1e3,"Start":0)", "invalid type: floating point `1000`, expected i32"},
        {R"({"Kind":1,"Start":9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"Kind":1,"Start":-9223372036854775809)",
         "invalid type: floating point `-9223372036854775808`, expected i64"},
        {R"({"Kind":"3","Start":0)", "invalid type: string \"3\", expected i32"},
        {R"({"Kind":null,"Start":0)", "invalid type: null, expected i32"},
        {R"({"Kind":[],"Start":0)", "invalid type: sequence, expected i32"},
        {R"({"Kind":{},"Start":0)", "invalid type: map, expected i32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        if (c.message.empty()) {
            const PeltaBlock b = parse_block(c.fields + tail);
            // These values belong to the single accepted row; another accepted row would need
            // expectations of its own.
            EXPECT_EQ(b.Kind, 2147483647);
            EXPECT_EQ(b.Start, INT64_MIN);
        } else {
            // The expected texts here leave out the position that ends every JsonError message.
            testsupport::expect_error<JsonError>([&] { parse_block(c.fields + tail); }, c.message);
        }
    }
}

TEST(JsonReader, DecodesEscapesAndSkipsUnknownValues) {
    // The unknown key comes first, so the known keys are read correctly only if skipping stops
    // exactly after its nested value. The raw literal hands the backslashes to the reader
    // undecoded.
    const std::string text = R"({"other": {"a": [1, -2.5e+3, "x", null, true, false, {"deep": [[]]}]},
        "clusterType": "caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t",
        "groups": ["é", ""]})";
    const NimbalClusteringMetadata m = NimbalClusteringMetadata::from_json(text);
    // The surrogate pair d83d de00 joins into U+1F600, which is the four bytes f0 9f 98 80 in
    // UTF-8.
    EXPECT_EQ(m.clusterType, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ / \b\f\n\r\t");
    EXPECT_EQ(m.groups, (std::vector<std::string>{"\xc3\xa9", ""}));
}

TEST(JsonReader, RefusesNestingBeyondTheLimit) {
    // Unknown keys are skipped recursively; a hostile document must not
    // exhaust the stack.
    std::string deep(JsonReader::kMaxDepth, '[');
    deep += std::string(JsonReader::kMaxDepth, ']');
    // Dropping one bracket at each end leaves 127 arrays, which with the enclosing object make 128
    // open containers, exactly kMaxDepth.
    const std::string ok = R"({"clusterType":"x","groups":[],"o":)" + deep.substr(1, deep.size() - 2) + "}";
    EXPECT_NO_THROW(NimbalClusteringMetadata::from_json(ok));
    // Here the object and 128 arrays make 129. The text before the brackets is 35 bytes long, so
    // the refused 128th '[' is byte 163; the `groups` array is closed by then and does not count.
    const std::string too_deep = R"({"clusterType":"x","groups":[],"o":)" + deep + "}";
    testsupport::expect_error<JsonError>([&] { NimbalClusteringMetadata::from_json(too_deep); },
                                         "recursion limit exceeded at line 1 column 163");
}

} // namespace
} // namespace vantu::pelta
