/*
 * Cuts text into tab-separated records and converts single fields to numbers. AtfReader walks the
 * text once, forward only: Next picks up at the position the last call left, collects characters
 * in one field buffer and stops after the line end, while the line count follows along for Fail's
 * messages. The free functions hold no state; the integer and float parsers take a field as a
 * whole, so leftover characters count as a failure.
 */
#include "peltakit/gpr/atf_reader.h"

#include "peltakit/gpr/gpr_errors.h"
#include "peltakit/nimbal/quote_string.h"
#include "peltakit/util/csv/white_space.h"

#include <charconv>

namespace peltakit::gpr {

// The line is the one reached so far: in a quoted field that spans lines it includes the line
// feeds already read.
void AtfReader::Fail(const char* reason) const {
    throw AtfReadError("record on line " + std::to_string(my_line) + ": " + reason);
}

// A returned record has at least one field, so callers may use front() at once. The fields are
// cleared even when the result is false.
bool AtfReader::Next(std::vector<std::string>& fields) {
    fields.clear();
    const std::size_t n = my_text.size();
    // Skip empty lines (a lone CR before LF counts as empty).
    while (my_pos < n) {
        if (my_text[my_pos] == '\n') {
            ++my_pos;
            ++my_line;
        } else if (my_text[my_pos] == '\r' && my_pos + 1 < n && my_text[my_pos + 1] == '\n') {
            my_pos += 2;
            ++my_line;
        } else {
            break;
        }
    }
    if (my_pos >= n) {
        return false;
    }
    std::string field;
    while (true) {
        field.clear();
        if (my_pos < n && my_text[my_pos] == '"') {
            ++my_pos;
            while (true) {
                if (my_pos >= n) {
                    Fail("extraneous or missing \" in quoted field");
                }
                const char c = my_text[my_pos];
                if (c == '"') {
                    if (my_pos + 1 < n && my_text[my_pos + 1] == '"') {
                        field.push_back('"');
                        my_pos += 2;
                        continue;
                    }
                    ++my_pos;
                    break;
                }
                // Only the CR is stepped over here; the next turn stores the LF and counts the
                // line.
                if (c == '\r' && my_pos + 1 < n && my_text[my_pos + 1] == '\n') {
                    ++my_pos;
                    continue;
                }
                if (c == '\n') {
                    ++my_line;
                }
                field.push_back(c);
                ++my_pos;
            }
            // After the closing quote: a tab, the line end or the text end.
            if (my_pos < n && my_text[my_pos] != '\t' && my_text[my_pos] != '\n' &&
                !(my_text[my_pos] == '\r' && (my_pos + 1 == n || my_text[my_pos + 1] == '\n'))) {
                Fail("extraneous or missing \" in quoted field");
            }
        } else {
            while (my_pos < n) {
                const char c = my_text[my_pos];
                if (c == '\t' || c == '\n') {
                    break;
                }
                if (c == '\r' && (my_pos + 1 == n || my_text[my_pos + 1] == '\n')) {
                    break;
                }
                if (c == '"') {
                    Fail("bare \" in non-quoted field");
                }
                field.push_back(c);
                ++my_pos;
            }
        }
        fields.push_back(field);
        if (my_pos >= n) {
            return true;
        }
        // Going round again after a tab yields a trailing empty field: a text that ends in "a" and
        // a tab reads as "a" and "".
        if (my_text[my_pos] == '\t') {
            ++my_pos;
            continue;
        }
        if (my_text[my_pos] == '\r') {
            ++my_pos;
        }
        if (my_pos < n && my_text[my_pos] == '\n') {
            ++my_pos;
            ++my_line;
        }
        return true;
    }
}

std::string QuoteText(std::string_view text) { return nimbal::QuoteString(text); }

std::string_view TrimSpace(std::string_view text) noexcept { return util::csv::TrimWhiteSpace(text); }

// The pieces are views into text and stay valid only as long as it does. The separator must not be
// empty, or find would match at start again and again without moving on.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// On false, out may already be changed: "12x" leaves 12 in it. A number too large for long long
// also gives false.
bool TryParseInteger(std::string_view text, long long& out) noexcept {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes no leading plus, so it is skipped here; the second sign check keeps "+-5"
    // from being read as -5.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && (*first == '-' || *first == '+')) {
            return false;
        }
    }
    const auto result = std::from_chars(first, last, out);
    return first != last && result.ec == std::errc() && result.ptr == last;
}

long long ParseInteger(std::string_view text) {
    long long value = 0;
    if (!TryParseInteger(text, value)) {
        throw NumberFormatError("parsing " + QuoteText(text) + ": invalid integer");
    }
    return value;
}

float ParseFloat32(std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && (*first == '-' || *first == '+')) {
            // Emptying the range sends "+-1" to the throw below.
            first = last;
        }
    }
    float value = 0;
    const auto result = std::from_chars(first, last, value);
    if (first == last || result.ec != std::errc() || result.ptr != last) {
        throw NumberFormatError("parsing " + QuoteText(text) + ": invalid number");
    }
    return value;
}

} // namespace peltakit::gpr
