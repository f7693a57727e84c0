#include "peltakit/util/json/json_stream.h"

#include "peltakit/util/json/short_double.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

namespace peltakit::util::json {

namespace {

/// Arrays at least this long are formatted on several threads.
constexpr std::size_t kParallelFrom = std::size_t{1} << 15;

/// Appends `value` as a JSON string (see AppendEscaped).
void AppendEscapedTo(std::string& out, std::string_view value);

/// Room for the longest number text: "-1.7976931348623157e+308" and
/// "-9223372036854775808" both fit.
constexpr std::size_t kNumberRoom = 32;

static_assert(kShortDoubleRoom <= kNumberRoom);

/// The texts of 0 .. 999, four bytes each (digits, then padding), and their
/// lengths: small non-negative integers (group ids, counts) are copied from
/// here.
struct SmallNumberTexts {
    char text[1000][4] = {};
    unsigned char length[1000] = {};
    constexpr SmallNumberTexts() {
        for (int v = 0; v < 1000; ++v) {
            const int n = v < 10 ? 1 : v < 100 ? 2 : 3;
            for (int i = n - 1, rest = v; i >= 0; --i, rest /= 10) {
                text[v][i] = static_cast<char>('0' + rest % 10);
            }
            length[v] = static_cast<unsigned char>(n);
        }
    }
};
constexpr SmallNumberTexts kSmallNumbers;

/// Writes the JSON form of one number at `at` (which has kNumberRoom bytes)
/// and returns the end: shortest round-trip text for doubles (null when not
/// finite), decimal for integers. `doubles` writes the doubles of a run.
template <class T_>
char* WriteNumber(char* at, T_ value, ShortDoubleWriter& doubles) {
    if constexpr (std::is_floating_point_v<T_>) {
        if (!std::isfinite(value)) {
            std::memcpy(at, "null", 4);
            return at + 4;
        }
        return doubles.Write(at, value);
    } else {
        if (value >= 0 && value < 1000) {
            const auto v = static_cast<std::size_t>(value);
            std::memcpy(at, kSmallNumbers.text[v], 4);
            return at + kSmallNumbers.length[v];
        }
        return std::to_chars(at, at + kNumberRoom, value).ptr;
    }
}

template <class T_>
void AppendNumber(std::string& out, T_ value) {
    char buffer[kNumberRoom];
    ShortDoubleWriter doubles;
    out.append(buffer, WriteNumber(buffer, value, doubles));
}

/// "v1,v2,...": the elements of `values` joined by commas, formatted into a
/// local buffer that is appended whenever it fills, so the text grows a few
/// kilobytes at a time instead of one character at a time.
template <class T_>
void AppendJoined(std::string& out, std::span<const T_> values) {
    char buffer[8192];
    char* at = buffer;
    char* const full = buffer + sizeof buffer - kNumberRoom - 1;
    ShortDoubleWriter doubles;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (at > full) {
            out.append(buffer, at);
            at = buffer;
        }
        if (i > 0) {
            *at++ = ',';
        }
        at = WriteNumber(at, values[i], doubles);
    }
    out.append(buffer, at);
}

} // namespace

void JsonStream::Separate() {
    if (my_after_key) {
        my_after_key = false;
        return;
    }
    if (!my_first.empty()) {
        if (!my_first.back()) {
            my_text.push_back(',');
        }
        my_first.back() = false;
    }
}

void JsonStream::BeginObject() {
    Separate();
    my_text.push_back('{');
    my_first.push_back(true);
}

void JsonStream::EndObject() {
    my_text.push_back('}');
    my_first.pop_back();
    MaybeFlush();
}

void JsonStream::BeginArray() {
    Separate();
    my_text.push_back('[');
    my_first.push_back(true);
}

void JsonStream::EndArray() {
    my_text.push_back(']');
    my_first.pop_back();
    MaybeFlush();
}

void JsonStream::Key(std::string_view key) {
    Separate();
    AppendEscaped(key);
    my_text.push_back(':');
    my_after_key = true;
}

void JsonStream::String(std::string_view value) {
    Separate();
    AppendEscaped(value);
}

void JsonStream::Int(std::int64_t value) {
    Separate();
    AppendNumber(my_text, value);
}

void JsonStream::UInt(std::uint64_t value) {
    Separate();
    AppendNumber(my_text, value);
}

void JsonStream::Double(double value) {
    Separate();
    // Shortest text that reads back as the same double.
    AppendNumber(my_text, value);
}

void JsonStream::Bool(bool value) {
    Separate();
    my_text.append(value ? "true" : "false");
}

void JsonStream::Null() {
    Separate();
    my_text.append("null");
}

void JsonStream::Raw(std::string_view json) {
    Separate();
    my_text.append(json);
    MaybeFlush();
}

void JsonStream::Value(const nlohmann::ordered_json& value) {
    Separate();
    my_text.append(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void JsonStream::Value(const nlohmann::json& value) {
    Separate();
    my_text.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JsonStream::Flush() {
    if (!my_sink || my_text.empty()) {
        return;
    }
    if (!my_sink(my_text)) {
        my_text.clear();
        throw JsonStreamAborted();
    }
    my_text.clear();
}

void JsonStream::AppendPiece(const std::string& piece) {
    if (!my_sink) {
        my_text.append(piece);
        return;
    }
    // Large pieces go out as they are instead of being copied into the text.
    Flush();
    if (!piece.empty() && !my_sink(piece)) {
        throw JsonStreamAborted();
    }
}

template <class Format_>
void JsonStream::InParallel(std::size_t count, const Format_& format) {
    // Workers claim pieces in order and format each into a slot of a ring;
    // this thread takes the slots in order and hands each on while the
    // workers go on with the next ones. A worker claims a piece only when
    // its slot has been handed on, so at most `ring` pieces are held. The
    // text is the same as one thread would write: pieces are joined in
    // order, each but the first starting with its comma.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const std::size_t piece = kParallelFrom * 2;
    const std::size_t pieces = (count + piece - 1) / piece;
    const std::size_t ring = threads + 2;
    // The slots stay with the writer, so the next array formats into
    // memory that is already mapped instead of faulting in fresh pages.
    std::vector<std::string>& texts = my_pieces;
    if (texts.size() < ring) {
        texts.resize(ring);
    }
    const auto format_piece = [&](std::size_t p) {
        std::string& text = texts[p % ring];
        text.clear();
        if (p > 0) {
            text.push_back(',');
        }
        format(text, p * piece, std::min(count, (p + 1) * piece));
    };

    // Workers wait for a free slot, this thread for the next piece: two
    // conditions, so that each change wakes only a thread it concerns.
    std::mutex mutex;
    std::condition_variable slot_free;
    std::condition_variable piece_ready;
    std::vector<char> ready(ring, 0);
    std::size_t next = 0;
    std::size_t handed_on = 0;
    bool stop = false;
    const auto work = [&] {
        for (;;) {
            std::size_t p = 0;
            {
                std::unique_lock lock(mutex);
                slot_free.wait(lock, [&] { return stop || next >= pieces || next < handed_on + ring; });
                if (stop || next >= pieces) {
                    return;
                }
                p = next++;
            }
            format_piece(p);
            {
                const std::lock_guard lock(mutex);
                ready[p % ring] = 1;
            }
            piece_ready.notify_one();
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < std::min(threads, pieces); ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break; // no thread to spare: those started (or this one) do the rest
        }
    }
    // The workers stop and are joined on every way out, a refusing sink's
    // exception included.
    struct Join {
        std::vector<std::thread>& workers;
        std::mutex& mutex;
        std::condition_variable& slot_free;
        bool& stop;
        ~Join() {
            {
                const std::lock_guard lock(mutex);
                stop = true;
            }
            slot_free.notify_all();
            for (std::thread& t : workers) {
                t.join();
            }
        }
    } join{workers, mutex, slot_free, stop};

    for (std::size_t p = 0; p < pieces; ++p) {
        if (workers.empty()) {
            format_piece(p);
        } else {
            std::unique_lock lock(mutex);
            piece_ready.wait(lock, [&] { return ready[p % ring] != 0; });
        }
        AppendPiece(texts[p % ring]);
        {
            const std::lock_guard lock(mutex);
            ready[p % ring] = 0;
            ++handed_on;
        }
        slot_free.notify_one();
    }
}

/// The most characters one element of T_ takes, its comma included.
template <class T_>
constexpr std::size_t kMaxElementChars =
    std::is_floating_point_v<T_> ? kShortDoubleRoom : std::numeric_limits<T_>::digits10 + 3;

template <class T_>
void JsonStream::Numbers(std::span<const T_> values) {
    BeginArray();
    if (values.size() >= kParallelFrom) {
        InParallel(values.size(), [values](std::string& text, std::size_t begin, std::size_t end) {
            // Room for the longest text up front: a slot that grew as it
            // filled would copy itself into fresh memory at each doubling.
            text.reserve(text.size() + (end - begin) * kMaxElementChars<T_>);
            AppendJoined(text, values.subspan(begin, end - begin));
        });
    } else {
        AppendJoined(my_text, values);
    }
    EndArray();
}

void JsonStream::Doubles(std::span<const double> values) { Numbers(values); }
void JsonStream::Int16s(std::span<const std::int16_t> values) { Numbers(values); }
void JsonStream::Int64s(std::span<const std::int64_t> values) { Numbers(values); }
void JsonStream::UInt32s(std::span<const std::uint32_t> values) { Numbers(values); }

void JsonStream::Strings(std::span<const std::string> values) {
    StringsOf(values.size(), [values](std::size_t i) -> std::string_view { return values[i]; });
}

void JsonStream::StringsOf(std::size_t count, const std::function<std::string_view(std::size_t)>& text_at) {
    BeginArray();
    if (count >= kParallelFrom) {
        InParallel(count, [&text_at](std::string& text, std::size_t begin, std::size_t end) {
            // Room guessed from the first text, the quotes and the comma.
            text.reserve(text.size() + (end - begin) * (text_at(begin).size() + 3));
            for (std::size_t i = begin; i < end; ++i) {
                if (i > begin) {
                    text.push_back(',');
                }
                AppendEscapedTo(text, text_at(i));
            }
        });
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            String(text_at(i));
            MaybeFlush();
        }
    }
    EndArray();
}

void JsonStream::Bools(const std::vector<bool>& values) {
    BeginArray();
    for (const bool v : values) {
        Bool(v);
        MaybeFlush();
    }
    EndArray();
}

namespace {
/// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return n;
}
/// Whether any of the 8 bytes at `p` is a control character, a quote, a
/// backslash or not ASCII: the exact answer of a byte-by-byte test, from
/// word arithmetic (a byte below n sets its high bit in x - n, unless it
/// was set in x already).
bool AnyNeedsEscape(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t x = 0;
    std::memcpy(&x, p, sizeof x);
    const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - n * kOnes) & ~v & kHigh; };
    return ((x & kHigh) | below(x, 0x20) | below(x ^ ('"' * kOnes), 1) | below(x ^ ('\\' * kOnes), 1)) != 0;
}

void AppendEscapedTo(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < value.size()) {
        // A run of printable ASCII that needs no escape goes in at once;
        // it is found eight bytes at a time, then byte by byte.
        std::size_t plain = i;
        while (plain + 8 <= value.size() && !AnyNeedsEscape(value.data() + plain)) {
            plain += 8;
        }
        while (plain < value.size()) {
            const auto c = static_cast<unsigned char>(value[plain]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
                break;
            }
            ++plain;
        }
        out.append(value.data() + i, plain - i);
        i = plain;
        if (i == value.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const std::size_t n = Utf8Length(value, i);
            if (n == 0) {
                out.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out.append(value.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        ++i;
    }
    out.push_back('"');
}

} // namespace

void JsonStream::AppendEscaped(std::string_view value) { AppendEscapedTo(my_text, value); }

} // namespace peltakit::util::json
