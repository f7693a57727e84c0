/*
 * Checks how query text becomes a typed form struct by two routes: the strict decoder, which
 * rejects unknown keys, and ParseRequest, which skips them and resolves path fields. The sample
 * structs tie keys to members through a static Fields() table. The tests wrap a raw query in a GET
 * request, decode it into a struct holding its defaults, and compare the members or the error
 * thrown.
 */
#include "server/api/utils/form_decoder.h"

#include "server/api/utils/path_utils.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace server::api::utils {
namespace {

// Nested in SampleForm, so its members are reached with dotted keys such as Range.Start.
struct Window {
    std::int64_t Start = 0;
    std::int64_t End = 0;
    static const FormFields<Window>& Fields() {
        static const FormFields<Window> fields{Field("Start", &Window::Start), Field("End", &Window::End)};
        return fields;
    }
};

// Name, Limit and Scale have non-zero defaults so that a test can tell a member left alone from
// one overwritten with an empty or zero value.
struct SampleForm {
    std::string Path;
    std::string Name = "keep";
    std::int64_t Limit = 10;
    std::int8_t Small = 0;
    std::uint32_t Count = 0;
    double Scale = 1.0;
    bool Flag = false;
    std::vector<std::string> Ids;
    std::vector<int> Numbers;
    Window Range;
    static const FormFields<SampleForm>& Fields() {
        static const FormFields<SampleForm> fields{
            Field("Path", &SampleForm::Path, FormParam::Path),
            Field("Name", &SampleForm::Name),
            Field("Limit", &SampleForm::Limit),
            Field("Small", &SampleForm::Small),
            Field("Count", &SampleForm::Count),
            Field("Scale", &SampleForm::Scale),
            Field("Flag", &SampleForm::Flag),
            Field("Ids", &SampleForm::Ids),
            Field("Numbers", &SampleForm::Numbers),
            Field("Range", &SampleForm::Range),
        };
        return fields;
    }
};

// A path parameter on an integer member compiles and registers; the mismatch shows up as an error
// when a request is decoded.
struct BadPathForm {
    std::int64_t Path = 0;
    static const FormFields<BadPathForm>& Fields() {
        static const FormFields<BadPathForm> fields{Field("Path", &BadPathForm::Path, FormParam::Path)};
        return fields;
    }
};

common::Request Get(std::string query) {
    common::Request r;
    r.method = "GET";
    r.raw_query = std::move(query);
    return r;
}

// Lets decode errors through, which the error tests rely on. The form starts from its defaults on
// each call, so nothing carries over between cases.
SampleForm DecodeStrict(std::string query) {
    SampleForm form;
    ParseAndDecodeFormOrPanic(Get(std::move(query)), FormDecoder(), form);
    return form;
}

TEST(FormDecoder, KeysIgnoreCaseAndValuesConvert) {
    // %2B7 is an escaped plus sign, since a bare + would decode to a space. 4000000000 is above
    // the signed 32-bit maximum of 2147483647 but fits the unsigned Count.
    const SampleForm form = DecodeStrict("PATH=a.nimbal&limit=-5&SMALL=%2B7&count=4000000000&scale=2.5e1&flag=on"
                                         "&ids=x&IDS=y&Ids=&numbers=1&numbers=&numbers=3&range.start=5&Range.END=9");
    EXPECT_EQ(form.Path, "a.nimbal");
    EXPECT_EQ(form.Name, "keep");
    EXPECT_EQ(form.Limit, -5);
    EXPECT_EQ(form.Small, 7);
    EXPECT_EQ(form.Count, 4000000000u);
    EXPECT_EQ(form.Scale, 25.0);
    EXPECT_TRUE(form.Flag);
    // Repeated keys append in query order whatever their case. An empty value is kept in a text
    // list but skipped in a number list, so three numbers keys give just 1 and 3.
    EXPECT_EQ(form.Ids, (std::vector<std::string>{"x", "y", ""}));
    EXPECT_EQ(form.Numbers, (std::vector<int>{1, 3}));
    EXPECT_EQ(form.Range.Start, 5);
    EXPECT_EQ(form.Range.End, 9);
}

TEST(FormDecoder, BooleanSpellings) {
    const std::pair<const char*, bool> cases[] = {{"1", true},  {"t", true},      {"TRUE", true},  {"True", true},
                                                  {"on", true}, {"0", false},     {"f", false},    {"false", false},
                                                  {"F", false}, {"FALSE", false}, {"False", false}};
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        // The trailing Flag=0 shows that the first of repeated keys wins: for the true spellings,
        // a last-wins rule would give false.
        EXPECT_EQ(DecodeStrict(std::string("Flag=") + text + "&Flag=0").Flag, value);
    }
}

TEST(FormDecoder, EmptyValuesLeaveNonTextFieldsAlone) {
    const SampleForm form = DecodeStrict("Limit=&Flag=&Scale=&Name=");
    EXPECT_EQ(form.Limit, 10);
    EXPECT_FALSE(form.Flag);
    EXPECT_EQ(form.Scale, 1.0);
    EXPECT_EQ(form.Name, "");
}

TEST(FormDecoder, BadValuesAndUnknownKeys) {
    struct Case {
        const char* query;
        const char* message;
    };
    // 300 exceeds the 8-bit maximum of 127, so it fails on range and not on syntax. One bad
    // element fails a whole list. Range alone names a struct and Limit.x goes below a plain
    // member, so both count as unknown keys.
    const Case cases[] = {
        {"Limit=abc", "form: invalid value \"abc\" for key \"Limit\": expected an integer"},
        {"Limit=12x", "form: invalid value \"12x\" for key \"Limit\": expected an integer"},
        {"Small=300", "form: invalid value \"300\" for key \"Small\": value out of range"},
        {"Count=-1", "form: invalid value \"-1\" for key \"Count\": expected a non-negative integer"},
        {"Limit=99999999999999999999", "value out of range"},
        {"Scale=1.2.3", "form: invalid value \"1.2.3\" for key \"Scale\": expected a number"},
        {"Flag=yes", "form: invalid value \"yes\" for key \"Flag\": expected true or false"},
        {"numbers=1&numbers=two", "for key \"numbers\": expected an integer"},
        {"Unknown=1", "form: unknown key \"Unknown\""},
        {"Range.Middle=1", "form: unknown key \"Range.Middle\""},
        {"Range=1", "form: unknown key \"Range\""},
        {"Limit.x=1", "form: unknown key \"Limit.x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        testsupport::expect_error<FormDecodeError>([&] { DecodeStrict(c.query); }, c.message);
    }
}

TEST(ParseRequest, IgnoresUnknownKeysAndResolvesPathFields) {
    struct Case {
        const char* query;
        std::string path;
    };
    // Expected paths are built at run time because relative ones are joined to the executable's
    // directory. Absolute paths pass unchanged, and a missing key still resolves, to the directory
    // itself.
    const Case cases[] = {
        {"Path=data/x.nimbal&Other=1", ExecutableDir() + "/data/x.nimbal"},
        {"path=/tmp/x.nimbal", "/tmp/x.nimbal"},
        {"", ExecutableDir()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        SampleForm form;
        ParseRequest(Get(c.query), form);
        EXPECT_EQ(form.Path, c.path);
    }
    BadPathForm bad;
    testsupport::expect_error_exact<FormDecodeError>([&] { ParseRequest(Get("Path=3"), bad); },
                                                     "cannot process query param Path: expected a string");
    // Conversion errors still fail the lenient decoder.
    SampleForm form;
    testsupport::expect_error<FormDecodeError>([&] { ParseRequest(Get("Limit=x"), form); }, "expected an integer");
}

} // namespace
} // namespace server::api::utils
