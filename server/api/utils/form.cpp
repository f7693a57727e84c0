/*
 * Splits URL queries and form-encoded bodies into an ordered list of decoded key and value pairs.
 * ParseForm runs the body and then the query through ParseQueryInto into one Form, so Get prefers
 * a body value over a query value of the same key. Text is split before it is unescaped, which
 * keeps an escaped "&" or "=" as data. An error throws and the partly filled Form is lost.
 */
#include "server/api/utils/form.h"

#include "peltakit/util/sys/equal_fold.h"
#include "server/api/common/headers.h"

namespace server::api::utils {
namespace {

// The media type of a Content-Type value: before any ";", trimmed, lower case.
std::string MediaType(std::string_view content_type) {
    // Without a semicolon, find returns npos and substr takes the whole value.
    const auto semicolon = content_type.find(';');
    std::string_view type = content_type.substr(0, semicolon);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
        type.remove_prefix(1);
    }
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return peltakit::util::sys::LowerAscii(type);
}

void ParseQueryInto(std::string_view text, Form& form) {
    while (!text.empty()) {
        const auto amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // The check sees the raw text, so "%3B" passes and decodes to a semicolon inside the
        // value.
        if (pair.find(';') != std::string_view::npos) {
            throw FormParseError("invalid semicolon separator in query");
        }
        // Doubled or trailing separators add nothing: "a=1&&b=2&" gives two pairs.
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". A pair without one is
        // a key with an empty value.
        const auto equals = pair.find('=');
        std::string key = QueryUnescape(pair.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(equals + 1));
        form.Add(std::move(key), std::move(value));
    }
}

} // namespace

std::vector<std::string> Form::Values(std::string_view key) const {
    std::vector<std::string> out;
    for (const Pair& p : my_pairs) {
        // The comparison is case-sensitive here; FormDecoder is what folds case.
        if (p.first == key) {
            out.push_back(p.second);
        }
    }
    return out;
}

// An absent key and a key with an empty value look the same to the caller.
std::string Form::Get(std::string_view key) const {
    for (const Pair& p : my_pairs) {
        if (p.first == key) {
            return p.second;
        }
    }
    return "";
}

std::string QueryUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // A digit beyond the end counts as invalid, so a trailing "%4" is refused and not read
            // past the text.
            const int hi = i + 1 < text.size() ? peltakit::util::sys::HexDigitValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? peltakit::util::sys::HexDigitValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                throw FormParseError("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
            }
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step then moves past the
            // last digit.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Form ParseQuery(std::string_view text) {
    Form form;
    ParseQueryInto(text, form);
    return form;
}

Form ParseForm(const common::Request& request) {
    Form form;
    const std::string& method = request.method;
    if ((method == "POST" || method == "PUT" || method == "PATCH") &&
        MediaType(request.headers.Get("Content-Type")) == "application/x-www-form-urlencoded") {
        // A body of exactly the limit is still parsed; the size is checked before any pair is
        // built.
        if (request.body.size() > kMaxFormBodyBytes) {
            throw FormParseError("http: POST too large");
        }
        ParseQueryInto(request.body, form);
    }
    ParseQueryInto(request.raw_query, form);
    return form;
}

} // namespace server::api::utils
