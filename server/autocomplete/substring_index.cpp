#include "server/autocomplete/substring_index.h"

#include "server/autocomplete/fold_text.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace server::autocomplete {

namespace {

constexpr std::size_t kPadding = 8;
/// Positions and lengths from this value on are not held in the meta bytes;
/// the text gives them.
constexpr std::uint32_t kMetaCap = 255;

std::uint16_t PackMeta(std::uint32_t position, std::uint32_t length) {
    return static_cast<std::uint16_t>(std::min(position, kMetaCap) | (std::min(length, kMetaCap) << 8));
}

// The 8 bytes at `p` as a big-endian number, so that numeric order is byte
// order.
std::uint64_t LoadKey(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    return v;
}

bool HasZeroByteBefore(std::uint64_t key, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        if (((key >> (56 - 8 * i)) & 0xFF) == 0) {
            return true;
        }
    }
    return false;
}

// Order of the NUL-terminated suffixes at a and b; equal suffixes by offset,
// so the order is total and the build deterministic.
struct SuffixLess {
    const char* text;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
        std::size_t ia = a, ib = b;
        while (true) {
            const std::uint64_t ka = LoadKey(text + ia);
            const std::uint64_t kb = LoadKey(text + ib);
            if (ka != kb) {
                const int d = std::countl_zero(ka ^ kb) / 8;
                // Both ended before the first difference: equal texts.
                if (HasZeroByteBefore(ka, d)) {
                    return a < b;
                }
                return ka < kb;
            }
            if (HasZeroByteBefore(ka, 8)) {
                return a < b;
            }
            ia += 8;
            ib += 8;
        }
    }
};

// The suffix order of SuffixLess, computed fast: a counting sort on the
// first two bytes, then each bucket sorted on its own (in parallel) through
// a local array of the next 8 bytes of every suffix, so that most
// comparisons read that array instead of the text at random.
void SortSuffixes(const char* text, std::vector<std::uint32_t>& suffixes) {
    constexpr std::size_t kBuckets = 1 << 16;
    constexpr std::size_t kLargeBucket = 1 << 16;
    auto bucket_of = [&](std::uint32_t s) -> std::size_t {
        const auto b0 = static_cast<unsigned char>(text[s]);
        const auto b1 = b0 == 0 ? 0 : static_cast<unsigned char>(text[s + 1]);
        return (static_cast<std::size_t>(b0) << 8) | b1;
    };
    std::vector<std::size_t> starts(kBuckets + 1, 0);
    for (std::uint32_t s : suffixes) {
        ++starts[bucket_of(s) + 1];
    }
    for (std::size_t b = 0; b < kBuckets; ++b) {
        starts[b + 1] += starts[b];
    }
    std::vector<std::uint32_t> sorted(suffixes.size());
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (std::uint32_t s : suffixes) {
            sorted[next[bucket_of(s)]++] = s; // stable: offsets ascending
        }
    }
    const SuffixLess less{text};
    tbb::parallel_for(std::size_t{0}, kBuckets, [&](std::size_t b) {
        const std::size_t begin = starts[b];
        const std::size_t end = starts[b + 1];
        // Suffixes that end within their first two bytes are equal and
        // already in offset order.
        if (end - begin < 2 || (b & 0xFF) == 0) {
            return;
        }
        struct Entry {
            std::uint64_t key;
            std::uint32_t offset;
        };
        std::vector<Entry> entries;
        entries.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            entries.push_back({LoadKey(text + sorted[i] + 2), sorted[i]});
        }
        auto entry_less = [&](const Entry& x, const Entry& y) {
            if (x.key != y.key) {
                const int d = std::countl_zero(x.key ^ y.key) / 8;
                if (HasZeroByteBefore(x.key, d)) {
                    return x.offset < y.offset;
                }
                return x.key < y.key;
            }
            if (HasZeroByteBefore(x.key, 8)) {
                return x.offset < y.offset;
            }
            return less(x.offset + 10, y.offset + 10);
        };
        // Names of one form ("chr1:...") crowd a few buckets; those are
        // split further.
        if (entries.size() > kLargeBucket) {
            tbb::parallel_sort(entries.begin(), entries.end(), entry_less);
        } else {
            std::sort(entries.begin(), entries.end(), entry_less);
        }
        for (std::size_t i = begin; i < end; ++i) {
            sorted[i] = entries[i - begin].offset;
        }
    });
    suffixes = std::move(sorted);
}

// Compares the first query.size() bytes of the suffix at `p` with `query`
// (which holds no NUL): negative, zero or positive.
int ComparePrefix(const char* p, std::string_view query) {
    for (std::size_t i = 0; i < query.size(); ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        const auto q = static_cast<unsigned char>(query[i]);
        if (c != q) {
            return c < q ? -1 : 1;
        }
    }
    return 0;
}

} // namespace

SubstringIndex::SubstringIndex(std::span<const std::string> words) {
    my_word_starts.reserve(words.size() + 1);
    std::size_t positions = 0;
    for (const std::string& word : words) {
        const std::string folded = FoldText(word);
        if (my_text.size() + folded.size() + 1 + kPadding > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("search index: the words exceed 4 GiB");
        }
        my_word_starts.push_back(static_cast<std::uint32_t>(my_text.size()));
        my_text += folded;
        my_text.push_back('\0');
        positions += std::max<std::size_t>(folded.size(), 1);
    }
    my_word_starts.push_back(static_cast<std::uint32_t>(my_text.size()));
    my_text.append(kPadding, '\0');

    my_suffixes.reserve(positions);
    std::vector<std::uint16_t> meta_at(my_text.size(), 0);
    for (std::size_t w = 0; w + 1 < my_word_starts.size(); ++w) {
        const std::uint32_t start = my_word_starts[w];
        const std::uint32_t length = my_word_starts[w + 1] - start - 1;
        // An empty word still gets one position, where the empty query
        // occurs.
        for (std::uint32_t p = 0; p < std::max<std::uint32_t>(length, 1); ++p) {
            my_suffixes.push_back(start + p);
            meta_at[start + p] = PackMeta(p, length);
        }
    }
    SortSuffixes(my_text.data(), my_suffixes);
    my_meta.resize(my_suffixes.size());
    for (std::size_t i = 0; i < my_suffixes.size(); ++i) {
        my_meta[i] = meta_at[my_suffixes[i]];
    }
}

std::string_view SubstringIndex::FoldedWord(std::uint32_t i) const {
    const std::uint32_t start = my_word_starts.at(i);
    return std::string_view(my_text).substr(start, my_word_starts.at(i + 1) - start - 1);
}

std::vector<SearchHit> SubstringIndex::Search(std::string_view query, std::size_t max_hits) const {
    std::vector<SearchHit> kept;
    if (max_hits == 0) {
        return kept;
    }
    const std::string folded = FoldText(query);
    const char* text = my_text.data();
    const auto first = std::partition_point(my_suffixes.begin(), my_suffixes.end(),
                                            [&](std::uint32_t s) { return ComparePrefix(text + s, folded) < 0; });
    const auto last = std::partition_point(first, my_suffixes.end(),
                                           [&](std::uint32_t s) { return ComparePrefix(text + s, folded) == 0; });

    double lowest = 0; // lowest score kept, valid while kept is full
    for (auto it = first; it != last; ++it) {
        const std::uint32_t offset = *it;
        const std::uint16_t meta = my_meta[static_cast<std::size_t>(it - my_suffixes.begin())];
        std::uint32_t position = meta & 0xFF;
        std::size_t length = meta >> 8;
        if (position == kMetaCap || length == kMetaCap) {
            // A long word: position and length from the NUL bytes around
            // the occurrence.
            const char* at = text + offset;
            const char* word_begin = at;
            while (word_begin > text && word_begin[-1] != '\0') {
                --word_begin;
            }
            position = static_cast<std::uint32_t>(at - word_begin);
            length = position + std::strlen(at);
        }
        const double score = 1.0 / static_cast<double>(length) - static_cast<double>(position);
        if (kept.size() == max_hits && !(score > lowest)) {
            continue;
        }
        const auto word = static_cast<std::uint32_t>(
            std::upper_bound(my_word_starts.begin(), my_word_starts.end(), offset - position) - my_word_starts.begin() -
            1);
        const bool beaten = std::any_of(kept.begin(), kept.end(),
                                        [&](const SearchHit& h) { return h.Word == word && h.Score >= score; });
        if (beaten) {
            continue;
        }
        if (kept.size() == max_hits) {
            kept.erase(std::min_element(kept.begin(), kept.end(),
                                        [](const SearchHit& a, const SearchHit& b) { return a.Score < b.Score; }));
        }
        kept.push_back({word, position, score});
        if (kept.size() == max_hits) {
            lowest = std::min_element(kept.begin(), kept.end(), [](const SearchHit& a, const SearchHit& b) {
                         return a.Score < b.Score;
                     })->Score;
        }
    }
    std::sort(kept.begin(), kept.end(), [](const SearchHit& a, const SearchHit& b) {
        if (a.Score != b.Score) {
            return a.Score > b.Score;
        }
        if (a.Word != b.Word) {
            return a.Word < b.Word;
        }
        return a.Position < b.Position;
    });
    return kept;
}

} // namespace server::autocomplete
