#include "peltakit/nimbal/formats/fragments_multipart.h"

#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/util/sys/equal_fold.h"

#include <algorithm>
#include <cstring>

namespace peltakit::nimbal::formats {
namespace {

// RFC 2045 tspecials and the characters a token may not hold.
bool IsTokenChar(char c) noexcept {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        return false;
    }
    return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool IsLinearSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLinearSpace(std::string_view s) noexcept {
    while (!s.empty() && IsLinearSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsLinearSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view TakeToken(std::string_view& s) noexcept {
    std::size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) {
        ++n;
    }
    const std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

std::string Lower(std::string_view s) { return util::sys::LowerAscii(s); }

/// A parameter value: a token or a quoted string (with backslash escapes).
bool TakeValue(std::string_view& s, std::string& value) {
    if (!s.empty() && s.front() == '"') {
        value.clear();
        for (std::size_t i = 1; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                s.remove_prefix(i + 1);
                return true;
            }
            if (c == '\\' && i + 1 < s.size()) {
                value.push_back(s[++i]);
            } else {
                value.push_back(c);
            }
        }
        return false; // no closing quote
    }
    const std::string_view token = TakeToken(s);
    if (token.empty()) {
        return false;
    }
    value.assign(token);
    return true;
}

std::string_view AsText(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

MediaType ParseMediaType(std::string_view value) {
    std::string_view rest = value;
    const std::size_t semicolon = rest.find(';');
    std::string_view type = TrimLinearSpace(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon);

    MediaType out;
    const std::string_view major = TakeToken(type);
    if (major.empty()) {
        throw FragmentsError("mime: no media type");
    }
    out.Type = Lower(major);
    if (!type.empty()) {
        if (type.front() != '/') {
            throw FragmentsError("mime: expected slash after first token");
        }
        type.remove_prefix(1);
        const std::string_view minor = TakeToken(type);
        if (minor.empty()) {
            throw FragmentsError("mime: expected token after slash");
        }
        if (!type.empty()) {
            throw FragmentsError("mime: unexpected content after media subtype");
        }
        out.Type.push_back('/');
        out.Type += Lower(minor);
    }

    for (;;) {
        rest = TrimLinearSpace(rest);
        if (rest.empty()) {
            break;
        }
        if (rest.front() != ';') {
            throw FragmentsError("mime: invalid media parameter");
        }
        rest.remove_prefix(1);
        rest = TrimLinearSpace(rest);
        if (rest.empty()) {
            break; // a trailing semicolon is tolerated
        }
        const std::string_view name = TakeToken(rest);
        rest = TrimLinearSpace(rest);
        if (name.empty() || rest.empty() || rest.front() != '=') {
            throw FragmentsError("mime: invalid media parameter");
        }
        rest.remove_prefix(1);
        rest = TrimLinearSpace(rest);
        std::string v;
        if (!TakeValue(rest, v)) {
            throw FragmentsError("mime: invalid media parameter");
        }
        if (!out.Parameters.emplace(Lower(name), std::move(v)).second) {
            throw FragmentsError("mime: duplicate parameter name");
        }
    }
    return out;
}

std::vector<std::span<const std::uint8_t>> SplitMultipart(std::span<const std::uint8_t> body,
                                                          std::string_view boundary) {
    if (boundary.empty()) {
        throw FragmentsError("multipart: boundary is empty");
    }
    const std::string_view text = AsText(body);
    const std::string delimiter = "--" + std::string(boundary);

    // The first delimiter starts the body or a line (a preamble before it is
    // ignored).
    std::size_t at = std::string_view::npos;
    for (std::size_t p = text.find(delimiter); p != std::string_view::npos; p = text.find(delimiter, p + 1)) {
        if (p == 0 || text[p - 1] == '\n') {
            at = p;
            break;
        }
    }
    if (at == std::string_view::npos) {
        throw FragmentsError("multipart: no delimiter \"" + delimiter + "\" in the body");
    }

    std::vector<std::span<const std::uint8_t>> parts;
    for (;;) {
        at += delimiter.size();
        if (text.substr(at, 2) == "--") {
            return parts; // closing delimiter
        }
        // The rest of the delimiter line (transport padding) ends at its line feed.
        const std::size_t line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) {
            throw FragmentsError("multipart: body ends inside a delimiter line");
        }
        // Part headers end at the first empty line.
        std::size_t content = line_end + 1;
        for (;;) {
            const std::size_t eol = text.find('\n', content);
            if (eol == std::string_view::npos) {
                throw FragmentsError("multipart: part headers are not ended by a blank line");
            }
            const std::string_view header = text.substr(content, eol - content);
            content = eol + 1;
            if (header.empty() || header == "\r") {
                break;
            }
        }
        // The content ends at the line break before the next delimiter.
        const std::string next = "\n" + delimiter;
        // An empty part: the delimiter follows the blank line at once.
        const std::size_t stop =
            text.compare(content, delimiter.size(), delimiter) == 0 ? content - 1 : text.find(next, content);
        if (stop == std::string_view::npos) {
            throw FragmentsError("multipart: body ends before the closing delimiter");
        }
        std::size_t content_end = std::max(stop, content);
        if (content_end > content && text[content_end - 1] == '\r') {
            --content_end;
        }
        parts.push_back(body.subspan(content, content_end - content));
        at = stop + 1;
    }
}

} // namespace peltakit::nimbal::formats
