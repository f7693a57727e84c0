/*
 * Turns form text into typed values and gathers a form's pairs by key for FormDecoder. The number
 * conversions share one pattern: drop a plus sign, let from_chars read, insist that the whole text
 * was used, and store the result only then. A failure leaves through ThrowBadValue with the target
 * untouched. Two decoders, strict and lenient, are created on first use and shared by all callers.
 */
#include "server/api/utils/form_decoder.h"

#include "peltakit/util/sys/equal_fold.h"
#include "server/api/utils/path_utils.h"

#include <charconv>
#include <map>

namespace server::api::utils {
namespace detail {
namespace {

// from_chars takes no leading "+"; accept one before a digit.
std::string_view StripPlus(std::string_view text) {
    // A second sign keeps the plus in place, so "+-5" and "++5" fail in from_chars, as does a lone
    // "+".
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1);
    }
    return text;
}

template <class Float_>
void ConvertFloat(const std::string& key, const std::string& text, Float_& out) {
    const std::string_view digits = StripPlus(text);
    Float_ value{};
    // from_chars ignores the locale and skips no leading blanks. It also reads "inf" and "nan" as
    // values.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
        ThrowBadValue(key, text, "value out of range");
    }
    // The end check refuses trailing text: "1.5x" stops at the "x".
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        ThrowBadValue(key, text, "expected a number");
    }
    out = value;
}

} // namespace

void ThrowBadValue(const std::string& key, const std::string& text, std::string_view expected) {
    throw FormDecodeError("form: invalid value \"" + text + "\" for key \"" + key + "\": " + std::string(expected));
}

void ConvertText(const std::string& key, const std::string& text, bool& out) {
    // Spellings match exactly, so "tRUE" fails, and "on" has no counterpart "off". The keys view
    // string literals, which outlive the map.
    static const std::map<std::string_view, bool> spellings = {
        {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},   {"on", true},
        {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false},
    };
    const auto it = spellings.find(text);
    if (it == spellings.end()) {
        ThrowBadValue(key, text, "expected true or false");
    }
    out = it->second;
}

void ConvertText(const std::string& key, const std::string& text, float& out) { ConvertFloat(key, text, out); }
void ConvertText(const std::string& key, const std::string& text, double& out) { ConvertFloat(key, text, out); }
void ConvertText(const std::string& key, const std::string& text, long double& out) { ConvertFloat(key, text, out); }

void ConvertInteger(const std::string& key, const std::string& text, long long& out, long long min, long long max) {
    const std::string_view digits = StripPlus(text);
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // Overflow of long long arrives as an error code, while narrower fields need the comparison:
    // 200 parses well but exceeds the 127 of a signed 8-bit field.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && (value < min || value > max))) {
        ThrowBadValue(key, text, "value out of range");
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        ThrowBadValue(key, text, "expected an integer");
    }
    out = value;
}

void ConvertUnsigned(const std::string& key, const std::string& text, unsigned long long& out, unsigned long long max) {
    const std::string_view digits = StripPlus(text);
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // A minus sign is not part of an unsigned number for from_chars, so "-1" ends in the second
    // message, not in this one.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > max)) {
        ThrowBadValue(key, text, "value out of range");
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        ThrowBadValue(key, text, "expected a non-negative integer");
    }
    out = value;
}

// Lets the ParseRequest template in the header resolve paths without including path_utils.h there.
std::string ResolvePath(std::string_view path) { return RelOrAbsPath(path); }

} // namespace detail

std::vector<std::pair<std::string, std::vector<std::string>>> FormDecoder::GroupByKey(const Form& form) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    // Maps each lower-case key to its place in groups, which keeps the order of first appearance.
    // "Ids=1&limit=5&ids=2" gives "Ids" with 1 and 2, then "limit" with 5.
    std::map<std::string, std::size_t> index_by_folded_key;
    for (const auto& [key, value] : form.Pairs()) {
        std::string folded = peltakit::util::sys::LowerAscii(key);
        // The current size is the index the new group will get. If the key is known, emplace
        // changes nothing and returns the earlier index.
        const auto [it, added] = index_by_folded_key.emplace(std::move(folded), groups.size());
        if (added) {
            groups.emplace_back(key, std::vector<std::string>{});
        }
        groups[it->second].second.push_back(value);
    }
    return groups;
}

const FormDecoder& StrictDecoder() {
    // Initialization of a function-local static is thread-safe, so concurrent first requests get
    // the same finished object.
    static const FormDecoder decoder(FormDecoderOptions{.ignore_unknown_keys = false});
    return decoder;
}

const FormDecoder& LenientDecoder() {
    static const FormDecoder decoder(FormDecoderOptions{.ignore_unknown_keys = true});
    return decoder;
}

// The decoder itself knows nothing of paths; ParseRequest resolves them after decoding.
const FormDecoder& PathAwareDecoder() { return LenientDecoder(); }

} // namespace server::api::utils
