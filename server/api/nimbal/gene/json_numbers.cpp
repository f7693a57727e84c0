#include "server/api/nimbal/gene/json_numbers.h"

#include "peltakit/util/json/short_double.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace server::api::nimbal::gene {

namespace {

/// Integral doubles below this magnitude are written with integer digits.
constexpr double kIntegralLimit = 9007199254740992.0; // 2^53
/// Room for one number and its comma: the shortest form of a double takes
/// at most 24 characters.
constexpr std::size_t kMaxNumberChars = 25;
/// Values written into the scratch buffer at a time, then appended: the
/// buffer stays small however long the list is.
constexpr std::size_t kPieceValues = 4096;
/// Lists at least this long are written in parts on several threads.
constexpr std::size_t kParallelValues = std::size_t{1} << 17;
/// The smallest part a thread writes.
constexpr std::size_t kPartValues = std::size_t{1} << 16;

/// Writes a non-negative integer below 10^9 (the usual counts).
char* WriteSmall(char* p, std::uint32_t v) {
    if (v < 10) {
        *p++ = static_cast<char>('0' + v);
        return p;
    }
    return peltakit::util::json::WriteUnsigned(p, v);
}

char* WriteNumber(char* p, double v) {
    if (v >= 0 && v < 1e9 && v == static_cast<double>(static_cast<std::uint32_t>(v))) {
        return WriteSmall(p, static_cast<std::uint32_t>(v));
    }
    if (!std::isfinite(v)) {
        *p++ = 'n', *p++ = 'u', *p++ = 'l', *p++ = 'l';
        return p;
    }
    if (std::fabs(v) < kIntegralLimit && v == std::trunc(v)) {
        return std::to_chars(p, p + kMaxNumberChars, static_cast<std::int64_t>(v)).ptr;
    }
    return std::to_chars(p, p + kMaxNumberChars, v).ptr;
}

/// Appends the values, each followed by a comma.
void AppendWithCommas(std::string& out, std::span<const double> values) {
    // An uninitialised scratch buffer: filling a string of the worst-case
    // size with zeros first would cost as much as writing the numbers.
    const std::unique_ptr<char[]> buffer(new char[kPieceValues * kMaxNumberChars]);
    for (std::size_t at = 0; at < values.size(); at += kPieceValues) {
        const std::size_t stop = std::min(values.size(), at + kPieceValues);
        char* p = buffer.get();
        for (std::size_t i = at; i < stop; ++i) {
            p = WriteNumber(p, values[i]);
            *p++ = ',';
        }
        out.append(buffer.get(), static_cast<std::size_t>(p - buffer.get()));
    }
}

/// Zeros of a short gap between stored values, written all at once.
constexpr char kZeros[] = "0,0,0,0,0,0,0,0,";
constexpr std::size_t kShortGap = 8;
/// Room kept free at the end of the scratch buffer: a short gap's zeros and
/// one number with its comma.
constexpr std::size_t kSparseRoom = 2 * kShortGap + kMaxNumberChars;

} // namespace

namespace {

/// Appends the text of the barcodes [at, stop) of a sparse list, each value
/// followed by a comma: values[k] at indices[k] (rising strictly, inside the
/// range), 0 elsewhere.
void AppendSparseWithCommas(std::string& out, std::size_t at, std::size_t stop, std::span<const std::int64_t> indices,
                            std::span<const double> values) {
    constexpr std::size_t kBufferChars = kPieceValues * kMaxNumberChars;
    const std::unique_ptr<char[]> buffer(new char[kBufferChars]);
    char* const begin = buffer.get();
    char* const full = begin + kBufferChars - kSparseRoom;
    char* p = begin;
    const auto flush = [&] {
        out.append(begin, static_cast<std::size_t>(p - begin));
        p = begin;
    };
    // Zeros for the barcodes [from, next), in buffer-sized runs.
    const auto zeros = [&](std::size_t from, std::size_t next) {
        while (from < next) {
            if (p > full) {
                flush();
            }
            const std::size_t run = std::min(next - from, static_cast<std::size_t>(full - p) / 2 + 1);
            for (std::size_t i = 0; i < run; ++i) {
                std::memcpy(p + 2 * i, kZeros, 2);
            }
            p += 2 * run;
            from += run;
        }
    };
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (p > full) {
            flush();
        }
        const auto next = static_cast<std::size_t>(indices[k]);
        const std::size_t gap = next - at;
        if (gap <= kShortGap) {
            // The usual short gap: the same stores whatever its length, so
            // the loop does not branch on it.
            std::memcpy(p, kZeros, 2 * kShortGap);
            p += 2 * gap;
        } else {
            zeros(at, next);
        }
        p = WriteNumber(p, values[k]);
        *p++ = ',';
        at = next + 1;
    }
    zeros(at, stop);
    flush();
}

/// The number of parts a list of `count` values is written in: one when it
/// is short or a single thread is asked for, else parts of at least
/// kPartValues, at most `threads` of them (0: no limit).
std::size_t PartsFor(std::size_t count, unsigned threads) {
    if (count < kParallelValues || threads == 1) {
        return 1;
    }
    const std::size_t parts = (count + kPartValues - 1) / kPartValues;
    return threads != 0 ? std::min<std::size_t>(parts, threads) : parts;
}

/// Appends the texts write(k, text) gives for the parts k in [0, parts),
/// written on several threads and joined in order, so the result is the
/// same however the threads run.
template <class Write_>
void AppendParts(std::string& out, std::size_t parts, Write_&& write) {
    std::vector<std::string> texts(parts);
    tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t k) { write(k, texts[k]); });
    std::size_t total = 0;
    for (const std::string& t : texts) {
        total += t.size();
    }
    out.reserve(out.size() + total + 1);
    for (std::string& t : texts) {
        out += t;
        std::string().swap(t);
    }
}

} // namespace

void AppendSparseJsonNumbers(std::string& out, std::size_t count, std::span<const std::int64_t> indices,
                             std::span<const double> values, unsigned threads) {
    out += '[';
    if (count == 0) {
        out += ']';
        return;
    }
    const std::size_t parts = PartsFor(count, threads);
    if (parts == 1) {
        // Zeros take two characters, a stored count at least two.
        out.reserve(out.size() + 2 * count + values.size() + 1);
        AppendSparseWithCommas(out, 0, count, indices, values);
    } else {
        // Part k holds the barcodes [k per_part, (k + 1) per_part) and the
        // stored entries among them, found by search in the rising indices.
        const std::size_t per_part = (count + parts - 1) / parts;
        const auto entry_at = [&](std::size_t barcode) {
            return static_cast<std::size_t>(
                std::lower_bound(indices.begin(), indices.end(), static_cast<std::int64_t>(barcode)) - indices.begin());
        };
        AppendParts(out, parts, [&](std::size_t k, std::string& text) {
            const std::size_t at = k * per_part;
            const std::size_t stop = std::min(count, at + per_part);
            const std::size_t first = entry_at(at);
            const std::size_t last = entry_at(stop);
            text.reserve(2 * (stop - at) + (last - first));
            AppendSparseWithCommas(text, at, stop, indices.subspan(first, last - first),
                                   values.subspan(first, last - first));
        });
    }
    out.back() = ']'; // the last comma
}

void AppendJsonNumbers(std::string& out, std::span<const double> values, unsigned threads) {
    out += '[';
    if (values.empty()) {
        out += ']';
        return;
    }
    const std::size_t parts = PartsFor(values.size(), threads);
    if (parts == 1) {
        out.reserve(out.size() + 2 * values.size() + 1);
        AppendWithCommas(out, values);
    } else {
        // The parts are fixed by the list alone.
        const std::size_t per_part = (values.size() + parts - 1) / parts;
        AppendParts(out, parts, [&](std::size_t k, std::string& text) {
            const std::size_t first = k * per_part;
            const std::size_t count = std::min(per_part, values.size() - first);
            text.reserve(2 * count);
            AppendWithCommas(text, values.subspan(first, count));
        });
    }
    out.back() = ']'; // the last comma
}

} // namespace server::api::nimbal::gene
