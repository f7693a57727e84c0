/*
 * Decodes small bodies into a record with preset values, so a field left alone can be told from
 * one that was read.
 */
#include "server/api/utils/json_body.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace server::api::utils {
namespace {

struct Target {
    std::string Name = "default";
    std::vector<std::string> Paths;
    int Count = 1;
};

// Must stay in Target's namespace, where UnmarshalJSONFromBody finds it by argument-dependent
// lookup.
void from_json(const nlohmann::json& j, Target& t) {
    ReadKey(j, "name", t.Name);
    ReadKey(j, "paths", t.Paths);
    ReadKey(j, "count", t.Count);
}

Target Decode(std::string body) {
    common::Request r;
    r.body = std::move(body);
    Target t;
    UnmarshalJSONFromBody(r, t);
    return t;
}

TEST(UnmarshalJSONFromBody, KeysExactFirstThenIgnoringCase) {
    EXPECT_EQ(Decode("").Name, "default");
    // Both keys match without regard to case, so "a" shows that the exact key wins.
    EXPECT_EQ(Decode(R"({"NAME":"b","name":"a"})").Name, "a");
    const Target t = Decode(R"({"Name":"b","PATHS":["x"],"count":null,"extra":true})");
    EXPECT_EQ(t.Name, "b");
    EXPECT_EQ(t.Paths, std::vector<std::string>{"x"});
    // The null leaves the preset 1 in place.
    EXPECT_EQ(t.Count, 1);
}

TEST(UnmarshalJSONFromBody, MalformedOrMistypedBodies) {
    testsupport::expect_error<JSONDecodeError>([] { Decode("{"); }, "json: ");
    testsupport::expect_error<JSONDecodeError>([] { Decode(R"({"count":"x"})"); }, "cannot read \"count\"");
}

} // namespace
} // namespace server::api::utils
