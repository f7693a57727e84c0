/*
 * Checks how raw query text and form bodies are split into ordered key and value pairs. ParseQuery
 * is tested on text alone, ParseForm on whole requests, where method, content type and body size
 * decide whether the body counts.
 */
#include "server/api/utils/form.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace server::api::utils {
namespace {

TEST(ParseQuery, DecodesPairsInOrder) {
    // The empty piece between the two ampersands yields no pair, while flag and e= both yield an
    // empty value.
    const Form form = ParseQuery("a=1&b=x+y%21&a=2&&flag&e=");
    const std::vector<Form::Pair> expected = {{"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"flag", ""}, {"e", ""}};
    EXPECT_EQ(form.Pairs(), expected);
    EXPECT_EQ(form.Values("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(form.Get("missing"), "");
}

TEST(ParseQuery, RejectsBadEscapesAndSemicolons) {
    testsupport::expect_error_exact<FormParseError>([] { ParseQuery("a=%zz"); }, "invalid URL escape \"%zz\"");
    testsupport::expect_error_exact<FormParseError>([] { ParseQuery("a=%4"); }, "invalid URL escape \"%4\"");
    testsupport::expect_error_exact<FormParseError>([] { ParseQuery("a=1;b=2"); },
                                                    "invalid semicolon separator in query");
}

TEST(ParseForm, FormBodyComesFirstAndOnlyForFormPosts) {
    common::Request post;
    post.method = "POST";
    post.raw_query = "a=query";
    post.body = "a=body&b=2";
    post.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(ParseForm(post).Values("a"), (std::vector<std::string>{"body", "query"}));

    post.headers.Set("Content-Type", "application/json");
    EXPECT_EQ(ParseForm(post).Values("a"), (std::vector<std::string>{"query"}));

    // The copy restores the form content type, so the method is the one reason left for ignoring
    // the body.
    common::Request get = post;
    get.method = "GET";
    get.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(ParseForm(get).Values("b"), std::vector<std::string>{});

    common::Request large = post;
    large.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    // One byte over the limit fails; exactly the limit passes below. That body has no = and makes
    // one pair with an empty value, and the query adds the second.
    large.body.assign(kMaxFormBodyBytes + 1, 'a');
    testsupport::expect_error_exact<FormParseError>([&] { ParseForm(large); }, "http: POST too large");
    large.body.resize(kMaxFormBodyBytes);
    EXPECT_EQ(ParseForm(large).Pairs().size(), 2u);
}

} // namespace
} // namespace server::api::utils
