#include "server/autocomplete/substring_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <string>
#include <vector>

namespace server::autocomplete {
namespace {

TEST(SubstringIndex, FindsEveryWordContainingTheQueryWithScores) {
    const std::vector<std::string> words = {"MS4A1", "CD3E", "Abcd3", "cd3", "NKG7"};
    const SubstringIndex index(words);
    EXPECT_EQ(index.WordCount(), 5u);
    EXPECT_EQ(index.FoldedWord(2), "abcd3");
    const std::vector<SearchHit> hits = index.Search("Cd3", 10);
    ASSERT_EQ(hits.size(), 3u);
    // Highest score first: "cd3" (1/3), "cd3e" (1/4), "abcd3" (1/5 - 2).
    EXPECT_EQ(hits[0].Word, 3u);
    EXPECT_DOUBLE_EQ(hits[0].Score, 1.0 / 3);
    EXPECT_EQ(hits[1].Word, 1u);
    EXPECT_EQ(hits[2].Word, 2u);
    EXPECT_EQ(hits[2].Position, 2u);
    EXPECT_DOUBLE_EQ(hits[2].Score, 1.0 / 5 - 2);
    EXPECT_TRUE(index.Search("cd3x", 10).empty());
    EXPECT_TRUE(index.Search("cd3", 0).empty());
}

TEST(SubstringIndex, KeepsALaterHitOfAWordOnlyWhenItScoresHigher) {
    // Suffixes are visited in text order. In "aab" the start ("aab") comes
    // before "ab", whose lower score is then dropped; in "aba" the end ("a")
    // comes first and the better start ("aba") is kept besides it.
    const std::vector<std::string> words = {"aab", "aba", "xyz"};
    const SubstringIndex index(words);
    const std::vector<SearchHit> all = index.Search("a", 10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Word, 0u);
    EXPECT_EQ(all[0].Position, 0u);
    EXPECT_EQ(all[1].Word, 1u);
    EXPECT_EQ(all[1].Position, 0u);
    EXPECT_EQ(all[2].Word, 1u);
    EXPECT_EQ(all[2].Position, 2u);
    // The limit keeps the best hits.
    const std::vector<SearchHit> two = index.Search("a", 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].Position, 0u);
    EXPECT_EQ(two[1].Position, 0u);
}

TEST(SubstringIndex, MatchesWithinWordsOnlyAndAcrossAccents) {
    // A query must not match across the end of one word into the next.
    const std::vector<std::string> words = {"ab", "cd", "Caf\xC3\xA9"};
    const SubstringIndex index(words);
    EXPECT_TRUE(index.Search("bc", 10).empty());
    const std::vector<SearchHit> hits = index.Search("CAFE", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].Word, 2u);
}

TEST(SubstringIndex, EmptyQueryPrefersTheStartsOfTheShortestWords) {
    const std::vector<std::string> words = {"bbbb", "a", "eeeee", "cc", "ddd", ""};
    const SubstringIndex index(words);
    const std::vector<SearchHit> hits = index.Search("", 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].Word, 5u); // the empty word: 1/0
    EXPECT_EQ(hits[1].Word, 1u);
    EXPECT_EQ(hits[2].Word, 3u);
}

TEST(SubstringIndex, ScoresOccurrencesInLongWords) {
    // Positions and lengths past 254 bytes take the slow path.
    const std::vector<std::string> words = {std::string(300, 'a') + "xyz", "xyzw"};
    const SubstringIndex index(words);
    const std::vector<SearchHit> hits = index.Search("XYZ", 5);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].Word, 1u);
    EXPECT_EQ(hits[1].Word, 0u);
    EXPECT_EQ(hits[1].Position, 300u);
    EXPECT_DOUBLE_EQ(hits[1].Score, 1.0 / 303 - 300);
}

TEST(SubstringIndex, AgreesWithABruteForceScan) {
    // Random words over a small alphabet share many long prefixes, which is
    // where the suffix order is easiest to get wrong.
    std::mt19937 rng(42);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string w;
        const int length = static_cast<int>(rng() % 12);
        for (int k = 0; k < length; ++k) {
            w.push_back("abc"[rng() % 3]);
        }
        words.push_back(w);
    }
    const SubstringIndex index(words);
    std::vector<std::string> queries = {""};
    for (int length = 1; length <= 4; ++length) {
        for (int i = 0; i < 20; ++i) {
            std::string q;
            for (int k = 0; k < length; ++k) {
                q.push_back("abc"[rng() % 3]);
            }
            queries.push_back(q);
        }
    }
    for (const std::string& q : queries) {
        SCOPED_TRACE(q);
        const std::vector<SearchHit> hits = index.Search(q, 100000);
        for (const SearchHit& h : hits) {
            ASSERT_LT(h.Word, words.size());
            EXPECT_EQ(words[h.Word].compare(h.Position, q.size(), q), 0);
            EXPECT_DOUBLE_EQ(h.Score, 1.0 / static_cast<double>(words[h.Word].size()) - h.Position);
        }
        EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                                   [](const SearchHit& a, const SearchHit& b) { return a.Score > b.Score; }));
        // Every word holding the query is found at its first occurrence.
        for (std::uint32_t w = 0; w < words.size(); ++w) {
            const auto first = words[w].find(q);
            if (first == std::string::npos) {
                continue;
            }
            const bool found = std::any_of(hits.begin(), hits.end(),
                                           [&](const SearchHit& h) { return h.Word == w && h.Position == first; });
            EXPECT_TRUE(found) << "word " << w << " \"" << words[w] << "\"";
        }
        // A limit keeps the best of them.
        const std::vector<SearchHit> top = index.Search(q, 5);
        ASSERT_EQ(top.size(), std::min<std::size_t>(5, hits.size()));
        if (!top.empty()) {
            EXPECT_DOUBLE_EQ(top.front().Score, hits.front().Score);
        }
    }
}

TEST(SubstringIndex, EmptyWordListFindsNothing) {
    const SubstringIndex index(std::vector<std::string>{});
    EXPECT_EQ(index.WordCount(), 0u);
    EXPECT_TRUE(index.Search("", 5).empty());
    EXPECT_TRUE(index.Search("a", 5).empty());
}

} // namespace
} // namespace server::autocomplete
