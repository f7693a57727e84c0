#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server::autocomplete {

/// One occurrence of a query inside an indexed word.
struct SearchHit {
    /// Index of the word in the list the index was built from.
    std::uint32_t Word = 0;
    /// Byte position of the occurrence in the folded word (0 at its start).
    std::uint32_t Position = 0;
    /// 1 / L − Position, L the folded word's length in bytes: occurrences at
    /// the start of short words score highest.
    double Score = 0;
};

/// Substring index over a fixed list of words: every position at which a
/// folded query occurs inside a folded word (FoldText). The words are stored
/// once, NUL-terminated, in one text; a suffix array of 32-bit offsets over
/// every position of every word answers a query with two binary searches and
/// a scan of the matching suffixes. Never changed after construction, so any
/// number of threads may query one index at once.
class SubstringIndex {
public:
    /// Folds and indexes `words`.
    /// @throws std::length_error when the folded words exceed 4 GiB.
    explicit SubstringIndex(std::span<const std::string> words);

    /// Number of indexed words.
    std::size_t WordCount() const noexcept { return my_word_starts.size() - 1; }
    /// Word `i` as folded.
    std::string_view FoldedWord(std::uint32_t i) const;

    /// At most `max_hits` occurrences of the folded `query`, the highest
    /// scores first. An occurrence in a word that already has a kept hit is
    /// kept only when it scores higher than that word's best kept hit, so
    /// one word can still appear more than once. An empty query occurs at the
    /// start of every word (and at every other position).
    std::vector<SearchHit> Search(std::string_view query, std::size_t max_hits) const;

private:
    /// The folded words, each followed by a NUL byte, then 8 NUL bytes of
    /// padding so that 8-byte loads at any word position stay inside.
    std::string my_text;
    /// Offset of each word in my_text, plus one past the last word's NUL.
    std::vector<std::uint32_t> my_word_starts;
    /// Offsets of all word positions (one per byte, one for an empty word),
    /// sorted by the NUL-terminated text from there.
    std::vector<std::uint32_t> my_suffixes;
    /// Per entry of my_suffixes: the position in its word (low byte) and the
    /// word's length (high byte), each capped at kMetaCap, so that a query
    /// scores its matches by reading this array in order instead of the
    /// text at random.
    std::vector<std::uint16_t> my_meta;
};

} // namespace server::autocomplete
