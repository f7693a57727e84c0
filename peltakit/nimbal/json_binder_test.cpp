#include "peltakit/nimbal/json_binder.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace peltakit::nimbal {
namespace {

struct Inner {
    static constexpr std::string_view kJsonName = "Inner";
    std::int64_t Value = 0;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("value", s.Value);
    }
};

struct Sample {
    static constexpr std::string_view kJsonName = "Sample";
    std::string Name;
    std::int32_t Count = 0;
    double Score = 0;
    bool Flag = false;
    peltaio::SemanticVersion Version;
    std::optional<peltaio::PeltaBlock> Block;
    std::vector<std::int64_t> Plain;
    std::optional<std::vector<std::int64_t>> Maybe;
    std::optional<std::map<std::string, std::int64_t>> Table;
    std::optional<Inner> Nested;
    std::optional<Inner> Omitted;
    std::array<std::int64_t, 3> Triple{};

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("Name", s.Name);
        b("Count", s.Count);
        b("Score", s.Score);
        b("Flag", s.Flag);
        b("Version", s.Version);
        b("Block", s.Block);
        b("Plain", s.Plain);
        b("Maybe", s.Maybe);
        b("Table", s.Table);
        b("Nested", s.Nested);
        b("Omitted", s.Omitted, WhenAbsent::Omit);
        b("Triple", s.Triple);
    }
};

Sample Parse(const char* text) { return ParseRecord<Sample>(text); }

TEST(JsonBinder, KeysMatchExactlyFirstThenWithoutCase) {
    EXPECT_EQ(Parse(R"({"name": "folded"})").Name, "folded");
    EXPECT_EQ(Parse(R"({"nAmE": "x", "Name": "exact"})").Name, "exact");
    EXPECT_EQ(Parse(R"({"Unknown": 1, "Count": 3})").Count, 3);
}

TEST(JsonBinder, AbsentNullEmptyListAndEmptyMapStayApart) {
    const Sample absent = Parse("{}");
    EXPECT_FALSE(absent.Maybe.has_value());
    EXPECT_FALSE(absent.Table.has_value());
    EXPECT_FALSE(absent.Block.has_value());
    EXPECT_FALSE(absent.Nested.has_value());

    const Sample null = Parse(R"({"Maybe": null, "Table": null, "Block": null, "Nested": null, "Plain": null})");
    EXPECT_FALSE(null.Maybe.has_value());
    EXPECT_FALSE(null.Table.has_value());
    EXPECT_FALSE(null.Block.has_value());
    EXPECT_TRUE(null.Plain.empty());

    const Sample empty = Parse(R"({"Maybe": [], "Table": {}, "Nested": {}})");
    ASSERT_TRUE(empty.Maybe.has_value());
    EXPECT_TRUE(empty.Maybe->empty());
    ASSERT_TRUE(empty.Table.has_value());
    EXPECT_TRUE(empty.Table->empty());
    ASSERT_TRUE(empty.Nested.has_value());

    EXPECT_EQ(WriteRecord(absent).dump(),
              R"({"Name":"","Count":0,"Score":0.0,"Flag":false,"Version":"0.0.0","Block":null,"Plain":[],)"
              R"("Maybe":null,"Table":null,"Nested":null,"Triple":[0,0,0]})");
    EXPECT_EQ(WriteRecord(empty).dump(),
              R"({"Name":"","Count":0,"Score":0.0,"Flag":false,"Version":"0.0.0","Block":null,"Plain":[],)"
              R"("Maybe":[],"Table":{},"Nested":{"value":0},"Triple":[0,0,0]})");
}

TEST(JsonBinder, ReadsAndWritesEveryFieldKind) {
    const Sample s = Parse(R"({"Name":"n","Count":-7,"Score":1.5,"Flag":true,"Version":"2.1.0-rc.1",)"
                           R"("Block":{"Start":10,"End":20,"Kind":6,"ArraySize":1},"Plain":[9007199254740993],)"
                           R"("Table":{"b":2,"a":1},"Omitted":{"value":4},"Triple":[1,2]})");
    EXPECT_EQ(s.Count, -7);
    EXPECT_EQ(s.Version, peltaio::SemanticVersion::Parse("2.1.0-rc.1"));
    ASSERT_TRUE(s.Block.has_value());
    EXPECT_EQ(s.Block->End, 20);
    EXPECT_EQ(s.Plain, std::vector<std::int64_t>{9007199254740993}); // exact, not through a double
    EXPECT_EQ(s.Triple, (std::array<std::int64_t, 3>{1, 2, 0}));
    const Sample back = ReadRecord<Sample>(WriteRecord(s));
    EXPECT_EQ(WriteRecord(back), WriteRecord(s));
    EXPECT_EQ(WriteRecord(s)["Omitted"]["value"], 4);
}

TEST(JsonBinder, MembersOfTheWrongShapeFail) {
    struct Case {
        const char* json;
        const char* message;
    };
    for (const Case& c : {
             Case{R"({"Name": 3})", "Sample: \"Name\" is not a string"},
             Case{R"({"Count": 2147483648})", "Sample: \"Count\" is out of range: 2147483648"},
             Case{R"({"Count": 1.5})", "Sample: \"Count\" is not an integer"},
             Case{R"({"Flag": 1})", "Sample: \"Flag\" is not a boolean"},
             Case{R"({"Plain": {}})", "Sample: \"Plain\" is not a list"},
             Case{R"({"Table": []})", "Sample: \"Table\" is not an object"},
             Case{R"({"Nested": 5})", "Sample: \"Nested\" is not an object"},
             Case{R"({"Triple": [1, 2, 3, 4]})", "Sample: \"Triple\" has more than 3 elements"},
             Case{R"({"Version": "1.0"})", "Sample: \"Version\" is not a semantic version"},
             Case{R"([1])", "Sample: not a JSON object"},
             Case{R"({"Name": )", "Sample: not valid JSON"},
         }) {
        SCOPED_TRACE(c.json);
        testsupport::expect_error<RecordJSONError>([&] { Parse(c.json); }, c.message);
    }
}

TEST(JsonBinder, NonFiniteFloatsAreWrittenAsNull) {
    Sample s;
    s.Score = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(WriteRecord(s)["Score"].is_null());
}

TEST(JsonBinder, TextNestedTooDeeplyIsRefusedBeforeDecoding) {
    // Deep values anywhere in the text, also under keys the record ignores.
    for (const std::size_t depth : {std::size_t{1025}, std::size_t{200000}}) {
        SCOPED_TRACE(depth);
        const std::string deep = std::string(depth, '[') + std::string(depth, ']');
        testsupport::expect_error<RecordJSONError>([&] { Parse(("{\"Name\":\"x\",\"Extra\":" + deep + "}").c_str()); },
                                                   "Sample: JSON nested more than 1024 levels deep");
        testsupport::expect_error<RecordJSONError>([&] { Parse(("{\"Plain\":" + deep + "}").c_str()); },
                                                   "nested more than");
    }
    EXPECT_EQ(Parse(R"({"Name":"x","Extra":[[[[{"a":[1]}]]]]})").Name, "x");
}

} // namespace
} // namespace peltakit::nimbal
