#include "peltakit/util/json/json_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>
#include <type_traits>

namespace peltakit::util::json {

namespace {

/// Arrays at least this long are formatted on several threads.
constexpr std::size_t kParallelFrom = std::size_t{1} << 15;

/// Appends the JSON form of one number: shortest round-trip text for
/// doubles (null when not finite), decimal for integers.
template <class T_>
void AppendNumber(std::string& out, T_ value) {
    char buffer[32];
    if constexpr (std::is_floating_point_v<T_>) {
        if (!std::isfinite(value)) {
            out.append("null");
            return;
        }
    }
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

/// "v1,v2,...": the elements of `values` joined by commas.
template <class T_>
void AppendJoined(std::string& out, std::span<const T_> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        AppendNumber(out, values[i]);
    }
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

template <class T_>
void JsonStream::NumbersInParallel(std::span<const T_> values) {
    // Pieces of the array formatted side by side; within a round they are
    // joined in order, and the text is flushed between rounds, so at most
    // one round's text is held besides the writer's own.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const std::size_t piece = kParallelFrom * 2;
    const std::size_t round = piece * threads;
    // The piece buffers stay with the writer, so the next array formats into
    // memory that is already mapped instead of faulting in fresh pages.
    std::vector<std::string>& texts = my_pieces;
    if (texts.size() < threads) {
        texts.resize(threads);
    }
    for (std::size_t start = 0; start < values.size(); start += round) {
        const std::span<const T_> part = values.subspan(start, std::min(round, values.size() - start));
        const std::size_t pieces = (part.size() + piece - 1) / piece;
        std::vector<std::thread> workers;
        workers.reserve(pieces);
        for (std::size_t p = 0; p < pieces; ++p) {
            const std::span<const T_> slice = part.subspan(p * piece, std::min(piece, part.size() - p * piece));
            texts[p].clear();
            try {
                workers.emplace_back([&text = texts[p], slice] { AppendJoined(text, slice); });
            } catch (const std::system_error&) {
                AppendJoined(texts[p], slice); // no thread to spare: here
            }
        }
        for (std::thread& t : workers) {
            t.join();
        }
        for (std::size_t p = 0; p < pieces; ++p) {
            if (start > 0 || p > 0) {
                my_text.push_back(',');
            }
            my_text.append(texts[p]);
            MaybeFlush();
        }
    }
}

template <class T_>
void JsonStream::Numbers(std::span<const T_> values) {
    BeginArray();
    if (values.size() >= kParallelFrom) {
        NumbersInParallel(values);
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
    BeginArray();
    for (const std::string& v : values) {
        String(v);
        MaybeFlush();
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
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        code = (code << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return n;
}
} // namespace

void JsonStream::AppendEscaped(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    my_text.push_back('"');
    std::size_t i = 0;
    while (i < value.size()) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const std::size_t n = Utf8Length(value, i);
            if (n == 0) {
                my_text.append("\xEF\xBF\xBD");
                ++i;
            } else {
                my_text.append(value.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': my_text.append("\\\""); break;
        case '\\': my_text.append("\\\\"); break;
        case '\n': my_text.append("\\n"); break;
        case '\r': my_text.append("\\r"); break;
        case '\t': my_text.append("\\t"); break;
        case '\b': my_text.append("\\b"); break;
        case '\f': my_text.append("\\f"); break;
        default:
            if (c < 0x20) {
                my_text.append("\\u00");
                my_text.push_back(kHex[c >> 4]);
                my_text.push_back(kHex[c & 0xF]);
            } else {
                my_text.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    my_text.push_back('"');
}

} // namespace peltakit::util::json
