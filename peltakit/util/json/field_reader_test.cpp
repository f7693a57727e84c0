/*
 * Exercises ReadField and PresentField on small parsed objects: how a member is found, what a
 * missing or null one does, and what is thrown when a value does not fit. Values set before a read
 * show whether the field was written. Refusals are checked by message, first with the default
 * RecordJSONError and then with a handler that throws its own type.
 */
#include "peltakit/util/json/field_reader.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace peltakit::util::json {
namespace {

// A type of its own lets the test tell the handler's exception from RecordJSONError.
class HandledError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Handle(const FieldFailure& f) {
    throw HandledError(std::string(f.Record) + "|" + std::string(f.Key) + "|" + f.Text);
}

TEST(FieldReader, FindsReadsAndLeavesMissingMembers) {
    const nlohmann::json j = nlohmann::json::parse(R"({"Count": 3, "count": 4, "NAME": "n", "gone": null,
        "list": [1, 2], "map": {"a": "b"}, "opt": 7})");
    std::int32_t count = 0;
    EXPECT_TRUE(ReadField(j, "Count", count, "rec"));
    EXPECT_EQ(count, 3); // the exact key wins
    std::string name;
    // No member is spelled "name", so FindField falls back to comparing without case and finds
    // "NAME".
    EXPECT_TRUE(ReadField(j, "name", name, "rec"));
    EXPECT_EQ(name, "n");
    std::int64_t kept = 9;
    EXPECT_FALSE(ReadField(j, "gone", kept, "rec"));
    EXPECT_FALSE(ReadField(j, "missing", kept, "rec"));
    EXPECT_EQ(kept, 9);
    EXPECT_EQ(PresentField(j, "gone"), nullptr);
    std::vector<std::uint8_t> list;
    std::map<std::string, std::string> map;
    std::optional<std::int16_t> opt;
    ReadField(j, "list", list, "rec");
    ReadField(j, "map", map, "rec");
    ReadField(j, "opt", opt, "rec");
    EXPECT_EQ(list, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(map.at("a"), "b");
    EXPECT_EQ(opt, std::optional<std::int16_t>(7));
}

// A refused value leaves the field as it was; the text names the record,
// the key and the refused number.
TEST(FieldReader, ValuesThatDoNotFitAreRefused) {
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"v": -1})", "rec: \"v\" is out of range: -1"},
        {R"({"v": 1.5})", "rec: \"v\" is not an integer: 1.5"},
        {R"({"v": "1"})", "rec: \"v\" is not an integer"},
        {R"({"v": [1, 300]})", "rec: \"v\" is out of range: 300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const nlohmann::json j = nlohmann::json::parse(c.json);
        if (j["v"].is_array()) {
            std::vector<std::uint8_t> out{5};
            testsupport::expect_error_exact<RecordJSONError>([&] { ReadField(j, "v", out, "rec"); }, c.message);
            // The 1 fits and the 300 does not; ReadField fills a local first and moves it out only
            // on success, so no half-read list replaces {5}.
            EXPECT_EQ(out, std::vector<std::uint8_t>{5});
        } else {
            std::uint8_t out = 5;
            testsupport::expect_error_exact<RecordJSONError>([&] { ReadField(j, "v", out, "rec"); }, c.message);
            EXPECT_EQ(out, 5);
        }
    }
    std::string text;
    testsupport::expect_error_exact<HandledError>(
        [&] {
            // The handler gets record, key and problem separately, so the text has no "rec: "t""
            // prefix as the default message would.
            ReadField(nlohmann::json{{"t", 1}}, "t", text, "rec", &Handle);
        },
        "rec|t|is not a string");
}

} // namespace
} // namespace peltakit::util::json
