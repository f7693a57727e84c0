/*
 * Checks the eviction order of LruCache and the build-on-miss of LockedLruCache with caches of two
 * or three entries, small enough that one more key forces an eviction. All of it runs on one
 * thread.
 */
#include "server/autocomplete/lru_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace server::autocomplete {
namespace {

TEST(LruCache, EvictsLeastRecentlyUsed) {
    LruCache<std::string, int> cache(3);
    cache.Add("a", 1);
    cache.Add("b", 2);
    cache.Add("c", 3);
    EXPECT_EQ(cache.Get("a"), 1); // a is now the most recent, b the least
    cache.Add("d", 4);
    // Contains does not count as a use, so these checks leave the order as it was.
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
    cache.Add("a", 10); // replaces, and a becomes the most recent
    cache.Add("c", 3);
    EXPECT_EQ(cache.Get("a"), 10);
    EXPECT_FALSE(cache.Contains("b"));
    EXPECT_EQ(cache.Size(), 2u);
}

TEST(LockedLruCache, BuildsOnceAndStoresNothingWhenTheBuildFails) {
    LockedLruCache<std::string, int> cache(2);
    int builds = 0;
    // Returns 10, 20, 30 and so on, so a value tells which run made it.
    const auto build = [&] { return ++builds * 10; };
    EXPECT_EQ(cache.GetOrBuild("a", build), 10);
    EXPECT_EQ(cache.GetOrBuild("a", build), 10);
    EXPECT_EQ(builds, 1);
    EXPECT_THROW(cache.GetOrBuild("b", []() -> int { throw std::runtime_error("unreadable"); }), std::runtime_error);
    EXPECT_EQ(cache.GetOrBuild("b", build), 20);
    cache.GetOrBuild("c", build); // evicts "a", the least recently used
    // The fourth run: "b" took the second and "c" the third, while the failed build never touched
    // the counter.
    EXPECT_EQ(cache.GetOrBuild("a", build), 40);
}

} // namespace
} // namespace server::autocomplete
