/*
 * Follows one field through adding, replacing and deleting, changing the letter case of its name
 * between steps to show that lookups and edits ignore it.
 */
#include "server/api/common/headers.h"

#include <gtest/gtest.h>

namespace server::api::common {
namespace {

TEST(Headers, NamesIgnoreCaseAndSetReplacesEveryValue) {
    Headers h;
    h.Add("Accept", "a");
    h.Add("ACCEPT", "b");
    EXPECT_EQ(h.Get("accept"), "a");
    EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
    h.Set("accept", "c");
    EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"c"}));
    h.Del("ACCEPT");
    EXPECT_FALSE(h.Has("Accept"));
    EXPECT_EQ(h.Get("Accept"), "");
}

} // namespace
} // namespace server::api::common
