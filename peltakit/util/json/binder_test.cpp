/*
 * Exercises the record binder by sending sample records through both writers and both ways of
 * reading, as text and as a tree. Sample covers the field kinds with default behaviour and a
 * type-level codec; Settings adds field codecs, a failure handler and a hook after reading. The
 * two writers are compared with each other and with fixed texts, and written records are read
 * back. The remaining tests feed in JSON that does not fit and check which error type and text
 * come out.
 */
#include "peltakit/util/json/binder.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace peltakit::util::json {

/// A value type with a codec of its own: "a.b" text.
struct Dotted {
    std::int64_t Major = 0;
    std::int64_t Minor = 0;
    bool operator==(const Dotted&) const = default;
};

// Having no Undefined member is what makes HasJsonCodec true for this type. There is no Stream
// member either, so the stream writer falls back to the tree that Write returns.
template <>
struct JsonCodec<Dotted> {
    template <class Json_>
    static void Read(const Json_& j, Dotted& out, const Where& where) {
        if (!j.is_string()) {
            where.Fail(JsonProblem::NotString, "is not a dotted text", j.type_name());
        }
        const std::string& text = j.template get_ref<const std::string&>();
        const auto dot = text.find('.');
        // A dot at either end leaves an empty half, on which std::stoll would throw its own
        // exception instead of a failure naming the record and key. So "2", ".5" and "2." are
        // refused here.
        if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) {
            where.Fail(JsonProblem::Invalid, "is not \"a.b\": " + text, j.type_name());
        }
        out = Dotted{std::stoll(text.substr(0, dot)), std::stoll(text.substr(dot + 1))};
    }
    // The result is text, not a number, so {2, 10} becomes "2.10" and keeps its last zero.
    static nlohmann::ordered_json Write(const Dotted& value) {
        return std::to_string(value.Major) + "." + std::to_string(value.Minor);
    }
    // 0.0 counts as absent. Leaving it out loses nothing, because a missing key reads back as the
    // same default.
    static bool Absent(const Dotted& value) { return value == Dotted{}; }
};

namespace {

// Declares no OnJsonFailure, so a bad member is reported through the enclosing record's handler,
// or as RecordJSONError under the name Inner when there is none.
struct Inner {
    static constexpr std::string_view kJsonName = "Inner";
    std::int64_t Value = 0;
    // Self_ is deduced as const when writing and non-const when reading, which lets one list serve
    // both directions.
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("value", s.Value);
    }
};

/// Every value kind the binder knows.
struct Sample {
    static constexpr std::string_view kJsonName = "Sample";
    std::string Name;
    std::int32_t Count = 0;
    std::uint64_t Big = 0;
    double Score = 0;
    float Ratio = 0;
    bool Flag = false;
    std::vector<std::int64_t> Plain;
    std::vector<double> Doubles;
    std::vector<std::uint32_t> Indices;
    std::vector<std::int16_t> Labels;
    std::vector<std::string> Texts;
    // std::vector<bool> offers no contiguous bools to span, so the stream writer has a separate
    // branch for it ahead of the bulk lists.
    std::vector<bool> Bools;
    // The outer list takes the element-by-element path, and each inner row then takes the bulk
    // path for doubles.
    std::vector<std::vector<double>> Rows;
    std::optional<std::vector<std::int64_t>> Maybe;
    std::optional<std::map<std::string, std::int64_t>> Table;
    std::optional<Inner> Nested;
    // Same type as Nested; the difference is WhenAbsent::Omit in Bind, so an empty value drops the
    // key instead of writing null.
    std::optional<Inner> Omitted;
    std::vector<Inner> Records;
    // The unique_ptr makes Sample move-only, so tests must hold samples by reference or move them.
    std::unique_ptr<Inner> Owned;
    std::array<std::int64_t, 3> Triple{};
    std::vector<std::pair<std::string, std::string>> Pairs;
    nlohmann::json Tree;
    Dotted Version;

    // The order of these calls is the order of the written keys. The fixed text for an empty
    // Sample depends on it, so a new field has to be added there too.
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("Name", s.Name);
        b("Count", s.Count);
        b("Big", s.Big);
        b("Score", s.Score);
        b("Ratio", s.Ratio);
        b("Flag", s.Flag);
        b("Plain", s.Plain);
        b("Doubles", s.Doubles);
        b("Indices", s.Indices);
        b("Labels", s.Labels);
        b("Texts", s.Texts);
        b("Bools", s.Bools);
        b("Rows", s.Rows);
        b("Maybe", s.Maybe);
        b("Table", s.Table);
        b("Nested", s.Nested);
        b("Omitted", s.Omitted, WhenAbsent::Omit);
        b("Records", s.Records);
        b("Owned", s.Owned);
        b("Triple", s.Triple);
        b("Pairs", s.Pairs);
        b("Tree", s.Tree);
        b("Version", s.Version, WhenAbsent::Omit);
    }
};

Sample Parse(const char* text) { return ParseRecord<Sample>(text); }

// Goes through StreamValue rather than StreamRecord, so lists, optionals and bare numbers can be
// passed as well as records.
std::string Streamed(const auto& value) {
    JsonStream out;
    StreamValue(out, value);
    return out.Take();
}

/// A Sample with every field set, lists long enough for the parallel paths.
Sample Full() {
    Sample s;
    s.Name = "n\"\n";
    s.Count = -7;
    s.Big = std::numeric_limits<std::uint64_t>::max();
    s.Score = 1.5;
    // 0.1F is not exactly 0.1. Both writers widen it to double before writing, so they have to
    // agree on the widened value.
    s.Ratio = 0.1F;
    s.Flag = true;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through one would give
    // 9007199254740992.
    s.Plain = {9007199254740993, -1};
    s.Doubles.resize(70000);
    for (std::size_t i = 0; i < s.Doubles.size(); ++i) {
        s.Doubles[i] = static_cast<double>(i) / 7;
    }
    // Written as null, and null inside a list reads back as 0, so this element does not survive a
    // round trip.
    s.Doubles[3] = std::numeric_limits<double>::quiet_NaN();
    s.Indices = {0, 4294967295U};
    s.Labels.assign(40000, -1);
    s.Texts = {"a", "", "\xc3\xa9"};
    s.Bools = {true, false};
    s.Rows = {{1, 2}, {}, {std::numeric_limits<double>::infinity()}};
    // Engaged but empty, so it must be written as [] and not as null.
    s.Maybe = std::vector<std::int64_t>{};
    // std::map sorts its keys, so "a" is written before "b" whatever the order given here.
    s.Table = std::map<std::string, std::int64_t>{{"b", 2}, {"a", 1}};
    s.Nested = Inner{3};
    s.Omitted = Inner{4};
    s.Records = {Inner{1}, Inner{2}};
    s.Owned = std::make_unique<Inner>(Inner{5});
    s.Triple = {1, 2, 3};
    s.Pairs = {{"id", "name"}};
    s.Tree = nlohmann::json::parse(R"({"x":[1,{"y":null}]})");
    s.Version = Dotted{2, 10};
    return s;
}

TEST(Binder, KeysMatchExactlyFirstThenWithoutCase) {
    EXPECT_EQ(Parse(R"({"name": "folded"})").Name, "folded");
    // Both keys match once case is ignored; the exact spelling has to win.
    EXPECT_EQ(Parse(R"({"nAmE": "x", "Name": "exact"})").Name, "exact");
    EXPECT_EQ(Parse(R"({"Unknown": 1, "Count": 3})").Count, 3);
}

TEST(Binder, AbsentNullEmptyListAndEmptyMapStayApart) {
    const Sample absent = Parse("{}");
    EXPECT_FALSE(absent.Maybe.has_value());
    EXPECT_FALSE(absent.Table.has_value());
    EXPECT_FALSE(absent.Nested.has_value());
    EXPECT_EQ(absent.Owned, nullptr);

    // FieldReader treats null like a missing key and skips decoding, so each field keeps its
    // default.
    const Sample null = Parse(R"({"Maybe": null, "Table": null, "Nested": null, "Plain": null, "Owned": null})");
    EXPECT_FALSE(null.Maybe.has_value());
    EXPECT_FALSE(null.Table.has_value());
    EXPECT_EQ(null.Owned, nullptr);
    EXPECT_TRUE(null.Plain.empty());

    // An empty object still creates the nested record, with its members at their defaults. That is
    // why Owned is later written as {"value":0}.
    const Sample empty = Parse(R"({"Maybe": [], "Table": {}, "Nested": {}, "Owned": {}})");
    ASSERT_TRUE(empty.Maybe.has_value());
    EXPECT_TRUE(empty.Maybe->empty());
    ASSERT_TRUE(empty.Table.has_value());
    EXPECT_TRUE(empty.Table->empty());
    ASSERT_TRUE(empty.Nested.has_value());
    ASSERT_NE(empty.Owned, nullptr);

    // Absent values are null, or left out under Omit (a codec says when its
    // value is absent); plain lists are [].
    const char* absent_json = R"({"Name":"","Count":0,"Big":0,"Score":0,"Ratio":0,"Flag":false,"Plain":[],)"
                              R"("Doubles":[],"Indices":[],"Labels":[],"Texts":[],"Bools":[],"Rows":[],)"
                              R"("Maybe":null,"Table":null,"Nested":null,"Records":[],"Owned":null,)"
                              R"("Triple":[0,0,0],"Pairs":[],"Tree":null})";
    // Compared as text, which pins key order and number form as well as values. Omitted and
    // Version are left out.
    EXPECT_EQ(Streamed(absent), absent_json);
    // Compared as parsed values, because the tree holds Score as a floating-point 0 while the text
    // has a plain 0; nlohmann::json treats the two as equal.
    EXPECT_EQ(nlohmann::json(WriteRecord(absent)), nlohmann::json::parse(absent_json));
    const nlohmann::json written_empty = nlohmann::json::parse(Streamed(empty));
    EXPECT_EQ(written_empty["Maybe"], nlohmann::json::array());
    EXPECT_EQ(written_empty["Table"], nlohmann::json::object());
    EXPECT_EQ(written_empty["Owned"], nlohmann::json({{"value", 0}}));
}

TEST(Binder, StreamWriterWritesWhatTheTreeWriterWrites) {
    const Sample s = Full();
    const std::string streamed = Streamed(s);
    // Converting to nlohmann::json sorts the keys, so this compares values alone; the listed order
    // needs the separate check that follows.
    EXPECT_EQ(nlohmann::json::parse(streamed), nlohmann::json(WriteRecord(s)));
    // Keys in the listed order in both forms.
    const nlohmann::ordered_json stream_form = nlohmann::ordered_json::parse(streamed);
    const nlohmann::ordered_json tree_form = WriteRecord(s);
    std::vector<std::string> stream_keys;
    for (const auto& [key, value] : stream_form.items()) {
        stream_keys.push_back(key);
    }
    std::vector<std::string> tree_keys;
    for (const auto& [key, value] : tree_form.items()) {
        tree_keys.push_back(key);
    }
    EXPECT_EQ(stream_keys, tree_keys);
    // Non-finite floats are null, in lists too.
    const nlohmann::json j = nlohmann::json::parse(streamed);
    EXPECT_TRUE(j["Doubles"][3].is_null());
    EXPECT_TRUE(j["Rows"][2][0].is_null());
    EXPECT_EQ(j["Version"], "2.10");
    // Values outside records take the same forms.
    EXPECT_EQ(nlohmann::json::parse(Streamed(s.Records)), nlohmann::json(ToJsonValue(s.Records)));
    // WhenAbsent belongs to a record's field, so an empty optional on its own is written as null.
    EXPECT_EQ(Streamed(std::optional<double>{}), "null");
    EXPECT_EQ(Streamed(std::numeric_limits<double>::infinity()), "null");
}

TEST(Binder, WrittenRecordsReadBack) {
    const Sample s = Full();
    // One copy goes through text and the other through an ordered_json tree, so the reader runs on
    // both JSON types. The loop binds by reference because a Sample cannot be copied.
    for (const Sample& back : {ParseRecord<Sample>(Streamed(s)), ReadRecord<Sample>(WriteRecord(s))}) {
        EXPECT_EQ(back.Name, s.Name);
        EXPECT_EQ(back.Big, s.Big);
        EXPECT_EQ(back.Plain, s.Plain); // exact, not through a double
        // The lists are not compared whole, since the NaN at index 3 comes back as 0. Element 5 is
        // 5/7, which has no finite decimal form and so tests that the written digits restore the
        // exact double.
        EXPECT_EQ(back.Doubles.size(), s.Doubles.size());
        EXPECT_EQ(back.Doubles[5], s.Doubles[5]);
        EXPECT_EQ(back.Indices, s.Indices);
        EXPECT_EQ(back.Labels, s.Labels);
        EXPECT_EQ(back.Bools, s.Bools);
        EXPECT_EQ(back.Table, s.Table);
        ASSERT_NE(back.Owned, nullptr);
        EXPECT_EQ(back.Owned->Value, 5);
        EXPECT_EQ(back.Triple, s.Triple);
        EXPECT_EQ(back.Pairs, s.Pairs);
        EXPECT_EQ(back.Tree, s.Tree);
        EXPECT_EQ(back.Version, s.Version);
        // Compares the copy with its own second round trip, not with s: the NaN and the infinity
        // have already turned into 0, and from then on the text must stay stable.
        EXPECT_EQ(Streamed(back), Streamed(ParseRecord<Sample>(Streamed(back))));
    }
}

TEST(Binder, MembersOfTheWrongShapeFail) {
    struct Case {
        const char* json;
        const char* message;
    };
    for (const Case& c : {
             // The first refused number is one above the int32 maximum of 2147483647. 3e9 is whole
             // but stored as floating point, so it fails on range and not as a fraction. List
             // elements are reported under the list's key, without an index, whereas a member of a
             // nested record is reported under that record's name.
             Case{R"({"Name": 3})", "Sample: \"Name\" is not a string"},
             Case{R"({"Count": 2147483648})", "Sample: \"Count\" is out of range: 2147483648"},
             Case{R"({"Big": -1})", "Sample: \"Big\" is out of range: -1"},
             Case{R"({"Count": 1.5})", "Sample: \"Count\" is not an integer"},
             Case{R"({"Indices": [1, -1]})", "Sample: \"Indices\" is out of range: -1"},
             Case{R"({"Count": 3e9})", "Sample: \"Count\" is out of range: 3000000000.0"},
             Case{R"({"Ratio": 1e40})", "Sample: \"Ratio\" is out of range: 1e+40"},
             Case{R"({"Flag": 1})", "Sample: \"Flag\" is not a boolean"},
             Case{R"({"Score": "1"})", "Sample: \"Score\" is not a number"},
             Case{R"({"Plain": {}})", "Sample: \"Plain\" is not a list"},
             Case{R"({"Table": []})", "Sample: \"Table\" is not an object"},
             Case{R"({"Nested": 5})", "Sample: \"Nested\" is not an object"},
             Case{R"({"Records": [{"value": 1.5}]})", "Inner: \"value\" is not an integer"},
             Case{R"({"Triple": [1, 2, 3, 4]})", "Sample: \"Triple\" has more than 3 elements"},
             Case{R"({"Pairs": [["a", "b", "c"]]})", "Sample: \"Pairs\" has more than 2 elements"},
             Case{R"({"Version": 2})", "Sample: \"Version\" is not a dotted text"},
             Case{R"({"Version": "2"})", "Sample: \"Version\" is not \"a.b\": 2"},
             Case{R"([1])", "Sample: not a JSON object"},
             Case{R"({"Name": )", "Sample: not valid JSON"},
         }) {
        SCOPED_TRACE(c.json);
        testsupport::expect_error<RecordJSONError>([&] { Parse(c.json); }, c.message);
    }
}

TEST(Binder, TextNestedTooDeeplyIsRefusedBeforeDecoding) {
    // Deep values anywhere in the text, also under keys the record ignores.
    for (const std::size_t depth : {std::size_t{1025}, std::size_t{200000}}) {
        SCOPED_TRACE(depth);
        // The brackets balance, so the text is valid JSON and depth is the one reason to refuse
        // it. 1025 arrays pass the limit of 1024 even without counting the enclosing object.
        const std::string deep = std::string(depth, '[') + std::string(depth, ']');
        testsupport::expect_error<RecordJSONError>([&] { Parse(("{\"Name\":\"x\",\"Extra\":" + deep + "}").c_str()); },
                                                   "Sample: JSON nested more than 1024 levels deep");
        // Plain holds integers, so decoding would complain about the element type; getting the
        // nesting message shows that the depth check comes first.
        testsupport::expect_error<RecordJSONError>([&] { Parse(("{\"Plain\":" + deep + "}").c_str()); },
                                                   "nested more than");
    }
    // Seven levels under an ignored key are well within the limit and must not disturb the other
    // fields.
    EXPECT_EQ(Parse(R"({"Name":"x","Extra":[[[[{"a":[1]}]]]]})").Name, "x");
}

// ---- A record with its own error texts, field codecs and a hook after reading.

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An enum stored as a small number; the range text is the record's own.
struct SmallEnum {
    template <class Json_, class T_>
    void Read(const Json_& j, T_& out, const Where& where) const {
        // The type test must come first: it turns away text, fractions and negative numbers, on
        // which the conversion to uint64 could throw or give a wrong value. The error is thrown
        // directly, so the record's OnJsonFailure is not involved.
        if (!j.is_number_unsigned() || j.template get<std::uint64_t>() > 3) {
            throw SettingsError("\"" + std::string(where.Key) + "\" must be 0 to 3, not " + j.dump());
        }
        out = static_cast<T_>(j.template get<std::uint64_t>());
    }
    template <class T_>
    nlohmann::ordered_json Write(const T_& value) const {
        return static_cast<unsigned>(value);
    }
};

/// A text written only when not empty.
struct OmitEmpty {
    template <class Json_>
    void Read(const Json_& j, std::string& out, const Where& where) const {
        // Reports through where.Fail, unlike SmallEnum, so the record's handler chooses the error
        // type and wording.
        if (!j.is_string()) {
            where.Fail(JsonProblem::NotString, "is not a string", j.type_name());
        }
        out = j.template get<std::string>();
    }
    nlohmann::ordered_json Write(const std::string& value) const { return value; }
    // With this member present the stream writer sends the text straight out instead of building a
    // JSON value from Write first.
    void Stream(JsonStream& out, const std::string& value) const { out.String(value); }
    // Consulted when the field is also declared WhenAbsent::Omit; without that flag an empty text
    // would be written as "".
    bool Absent(const std::string& value) const { return value.empty(); }
};

enum class Mode : std::uint8_t { Off, On, Auto };

struct Settings {
    static constexpr std::string_view kJsonName = "settings";
    Mode Current = Mode::Off;
    std::string Label;
    std::int64_t Level = 0;
    std::optional<Inner> Child;
    // Not listed in Bind, so it is neither read nor written; AfterRead alone sets it.
    bool Checked = false;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("mode", s.Current, SmallEnum{});
        b("label", s.Label, OmitEmpty{}, WhenAbsent::Omit);
        b("level", s.Level);
        b("child", s.Child);
    }
    // Runs once all listed fields have been read. A field that fails throws first, and the hook is
    // then skipped.
    void AfterRead() { Checked = true; }

    // Must throw: if it returned, ThrowFailure would go on to throw RecordJSONError instead.
    [[noreturn]] static void OnJsonFailure(const FieldFailure& f) {
        // An empty key means the record's own value was not an object. A bad child also arrives as
        // NotObject, but with its key set, and takes the wording below.
        if (f.Problem == JsonProblem::NotObject && f.Key.empty()) {
            throw SettingsError(std::string(f.Expected) + " must be an object, not " + std::string(f.TypeName));
        }
        const char* wanted = f.Problem == JsonProblem::NotObject ? "an object" : "valid";
        throw SettingsError("\"" + std::string(f.Key) + "\" must be " + wanted + ", not " + std::string(f.TypeName));
    }
};

TEST(Binder, FieldCodecsAndFailureHandlerGiveTheRecordsOwnForms) {
    const Settings s = ParseRecord<Settings>(R"({"mode": 2, "label": "x", "level": 4})");
    EXPECT_EQ(s.Current, Mode::Auto);
    EXPECT_EQ(s.Label, "x");
    EXPECT_TRUE(s.Checked);

    Settings blank;
    blank.Current = Mode::On;
    // The empty label is dropped under Omit, while child has no such flag and is written as null.
    EXPECT_EQ(Streamed(blank), R"({"mode":1,"level":0,"child":null})");
    EXPECT_EQ(WriteRecord(blank).dump(), R"({"mode":1,"level":0,"child":null})");
    blank.Label = "shown";
    EXPECT_EQ(Streamed(blank), R"({"mode":1,"label":"shown","level":0,"child":null})");

    struct Case {
        const char* json;
        const char* message;
    };
    for (const Case& c : {
             // The text for mode comes from its codec, the others from OnJsonFailure. A failure
             // inside child names the inner key "value", not "child".
             Case{R"({"mode": 9})", "\"mode\" must be 0 to 3, not 9"},
             Case{R"({"level": "high"})", "\"level\" must be valid, not string"},
             Case{R"({"label": 1})", "\"label\" must be valid, not number"},
             // A nested record without a handler reports through the enclosing one.
             Case{R"({"child": {"value": true}})", "\"value\" must be valid, not boolean"},
             Case{R"({"child": []})", "\"child\" must be an object, not array"},
             Case{R"([])", "settings must be an object, not array"},
         }) {
        SCOPED_TRACE(c.json);
        testsupport::expect_error<SettingsError>([&] { ParseRecord<Settings>(c.json); }, c.message);
    }
}

} // namespace
} // namespace peltakit::util::json
