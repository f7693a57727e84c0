#include "server/autocomplete/lru_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace server::autocomplete {
namespace {

TEST(LruCache, EvictsLeastRecentlyUsed) {
    LruCache<std::string, int> cache(3);
    cache.Add("a", 1);
    cache.Add("b", 2);
    cache.Add("c", 3);
    EXPECT_EQ(cache.Get("a"), 1);  // a is now the most recent, b the least
    cache.Add("d", 4);
    EXPECT_FALSE(cache.Contains("b"));
    EXPECT_TRUE(cache.Contains("a"));
    EXPECT_TRUE(cache.Contains("c"));
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Get("b"), std::nullopt);
}

TEST(LruCache, AddUnderExistingKeyReplacesAndRefreshes) {
    LruCache<std::string, int> cache(2);
    cache.Add("a", 1);
    cache.Add("b", 2);
    cache.Add("a", 10);  // replaces, and a becomes the most recent
    cache.Add("c", 3);
    EXPECT_EQ(cache.Get("a"), 10);
    EXPECT_FALSE(cache.Contains("b"));
    EXPECT_EQ(cache.Size(), 2u);
}

} // namespace
} // namespace server::autocomplete
