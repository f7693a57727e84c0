/*
 * Checks how versions and block descriptors pass through the record binder, using a small record
 * that has one version, one optional block and a list of versions. Text is parsed into the record
 * and written back both as a JSON value and as streamed text, and the two outputs must agree.
 * Versions of the wrong shape must fail with a message naming the record and the field.
 */
#include "peltakit/nimbal/json_binder.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace peltakit::nimbal {
namespace {

// The binder itself is tested with its own package; here the container's
// values it reads and writes for the dataset model: versions and blocks.
struct Sample {
    // Appears as the prefix of the error messages expected below, as in "Sample: ...".
    static constexpr std::string_view kJsonName = "Sample";
    peltaio::SemanticVersion Version;
    std::optional<peltaio::PeltaBlock> Block;
    std::vector<peltaio::SemanticVersion> Versions;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        // The order of these calls is the key order of the written record, which the exact texts
        // below depend on.
        b("Version", s.Version);
        b("Block", s.Block);
        b("Versions", s.Versions);
    }
};

Sample Parse(const char* text) { return ParseRecord<Sample>(text); }

std::string Streamed(const Sample& s) {
    util::json::JsonStream out;
    StreamRecord(out, s);
    return out.Take();
}

TEST(JsonBinder, VersionsAndBlocksReadAndWriteBack) {
    // Two keys are missing and one is null, yet parsing succeeds: the version becomes 0.0.0 and
    // the list is empty.
    const Sample absent = Parse(R"({"Block": null})");
    EXPECT_FALSE(absent.Block.has_value());
    EXPECT_EQ(WriteRecord(absent).dump(), R"({"Version":"0.0.0","Block":null,"Versions":[]})");
    EXPECT_EQ(Streamed(absent), R"({"Version":"0.0.0","Block":null,"Versions":[]})");

    const Sample s = Parse(R"({"Version":"2.1.0-rc.1","Block":{"Start":10,"End":20,"Kind":6,"ArraySize":1},)"
                           R"("Versions":["1.0.0",null]})");
    EXPECT_EQ(s.Version, peltaio::SemanticVersion::Parse("2.1.0-rc.1"));
    ASSERT_TRUE(s.Block.has_value());
    EXPECT_EQ(s.Block->End, 20);
    ASSERT_EQ(s.Versions.size(), 2u);
    // A null inside the list still takes up a place and reads as the default version.
    EXPECT_EQ(s.Versions[1], peltaio::SemanticVersion());
    const Sample back = ReadRecord<Sample>(WriteRecord(s));
    EXPECT_EQ(WriteRecord(back), WriteRecord(s));
    // Both sides become nlohmann::json, which sorts its keys, so this compares content and not key
    // order.
    EXPECT_EQ(nlohmann::json::parse(Streamed(s)), nlohmann::json(WriteRecord(s)));
    EXPECT_EQ(ParseRecord<Sample>(Streamed(s)).Block->Start, 10);
}

TEST(JsonBinder, VersionsOfTheWrongShapeFail) {
    struct Case {
        const char* json;
        const char* message;
    };
    for (const Case& c : {
             // "1.0" is a text with too few parts, while the number 1 is not a text at all, so the
             // messages differ. For a list the message names the field without the position of the
             // bad element.
             Case{R"({"Version": "1.0"})", "Sample: \"Version\" is not a semantic version"},
             Case{R"({"Version": 1})", "Sample: \"Version\" is not a version text"},
             Case{R"({"Versions": ["1.0.0", "x"]})", "Sample: \"Versions\" is not a semantic version"},
         }) {
        SCOPED_TRACE(c.json);
        testsupport::expect_error<RecordJSONError>([&] { Parse(c.json); }, c.message);
    }
}

} // namespace
} // namespace peltakit::nimbal
