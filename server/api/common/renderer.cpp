/*
 * Writes JSON, text, bytes and HTML pages as answers to a ResponseWriter, in the order content
 * type, status, body. JSON gets its HTML escaping on every route: Encode and JSONEncoded treat the
 * whole text, JSONStreamed treats each piece as it passes. The escaping scans quickly first and
 * rewrites only where that scan finds a candidate byte.
 */
#include "server/api/common/renderer.h"

#include <algorithm>

namespace server::api::common {
namespace {

template <class Json_>
std::string Encode(const Json_& value) {
    // Indent -1 means compact, false leaves characters beyond ASCII as UTF-8, and the replace
    // handler substitutes invalid bytes where the default would throw.
    std::string out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EscapeJSONForHTML(out);
    return out;
}

void Answer(ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
    w.Header().Set("Content-Type", std::string(content_type));
    w.WriteHeader(status);
    w.Write(body);
}

// Chosen for temporaries and moved strings: the buffer is handed on instead of being passed as a
// view.
void Answer(ResponseWriter& w, int status, std::string_view content_type, std::string&& body) {
    w.Header().Set("Content-Type", std::string(content_type));
    w.WriteHeader(status);
    w.WriteOwned(std::move(body));
}

/// Whether the text holds a byte EscapeJSONForHTML may rewrite. The text is
/// scanned in blocks with a loop free of branches inside a block, which the
/// compiler turns into vector compares: one pass at memory speed, where a
/// byte-by-byte test costs a few nanoseconds per byte of a large answer.
bool MayNeedHTMLEscape(std::string_view bytes) {
    constexpr std::size_t kBlock = 256;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t stop = std::min(n, at + kBlock);
        unsigned char hit = 0;
        for (std::size_t i = at; i < stop; ++i) {
            const unsigned char c = p[i];
            // 0xE2 is the first byte of U+2028 and U+2029 (E2 80 A8 and E2 80 A9) but also of
            // other characters such as the euro sign, so a hit means only "perhaps".
            hit |= static_cast<unsigned char>((c == '<') | (c == '>') | (c == '&') | (c == 0xE2));
        }
        if (hit != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void EscapeJSONForHTML(std::string& encoded) {
    if (!MayNeedHTMLEscape(encoded)) {
        return;
    }
    // The first pass works out the growth: one byte becoming six adds 5, three bytes becoming six
    // add 3. For "a<b" the result has 3 + 5 = 8 bytes.
    std::size_t extra = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '<' || c == '>' || c == '&') {
            extra += 5;
        } else if (c == '\xE2' && i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
                   (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
            extra += 3;
        }
    }
    // Reached when each 0xE2 found belonged to some other character; the text is then left as it
    // is.
    if (extra == 0) {
        return;
    }
    std::string out;
    // The exact final size is known, so appending does not reallocate.
    out.reserve(encoded.size() + extra);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        // The continue in each case belongs to the for loop and moves on to the next byte.
        switch (c) {
        case '<': out += "\\u003c"; continue;
        case '>': out += "\\u003e"; continue;
        case '&': out += "\\u0026"; continue;
        default: break;
        }
        // The test on i + 2 comes first so that a sequence cut off at the end is not read past;
        // such bytes are copied as they are. It must match the condition of the counting pass.
        if (c == '\xE2' && i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
            (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
            out += encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Together with the loop's own step this passes all three bytes.
            i += 2;
            continue;
        }
        out += c;
    }
    encoded = std::move(out);
}

std::string EncodeJSON(const nlohmann::json& value) { return Encode(value); }
std::string EncodeJSON(const nlohmann::ordered_json& value) { return Encode(value); }

void Renderer::JSON(ResponseWriter& w, int status, const nlohmann::json& value) const {
    Answer(w, status, kContentTypeJSON, Encode(value));
}

void Renderer::JSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) const {
    Answer(w, status, kContentTypeJSON, Encode(value));
}

void Renderer::JSONEncoded(ResponseWriter& w, int status, std::string encoded) const {
    EscapeJSONForHTML(encoded);
    Answer(w, status, kContentTypeJSON, std::move(encoded));
}

void Renderer::JSONStreamed(ResponseWriter& w, int status, BodyStreamer producer) const {
    w.Header().Set("Content-Type", std::string(kContentTypeJSON));
    w.WriteHeader(status);
    w.StreamBody([producer = std::move(producer)](const BodySink& sink) {
        // Reused from piece to piece to save allocations, so the bytes given to the sink stay
        // valid only until the next piece.
        std::string piece;
        producer([&](std::string_view bytes) {
            // Most pieces hold nothing to escape: those go out uncopied.
            if (!MayNeedHTMLEscape(bytes)) {
                return sink(bytes);
            }
            // The view cannot be changed in place. Each piece is escaped alone, so a U+2028 split
            // across two pieces would go unnoticed.
            piece.assign(bytes);
            EscapeJSONForHTML(piece);
            return sink(piece);
        });
    });
}

void Renderer::Text(ResponseWriter& w, int status, std::string_view text) const {
    Answer(w, status, kContentTypeText, text);
}

void Renderer::Data(ResponseWriter& w, int status, std::string_view bytes) const {
    if (!w.Header().Has("Content-Type")) {
        w.Header().Set("Content-Type", std::string(kContentTypeBinary));
    }
    w.WriteHeader(status);
    w.Write(bytes);
}

void Renderer::HTML(ResponseWriter& w, int status, std::string_view name, const Page& page) const {
    std::string body;
    // The page is rendered completely before anything is written, so a template error can still be
    // answered with 500 instead of the given status.
    try {
        body = my_templates.Execute(name, {{"Title", page.Title}});
    } catch (const TemplateError& e) {
        Text(w, 500, e.what());
        // Thrown after the answer is written, so the caller learns of the failure while the
        // response is already set.
        throw RenderError(e.what());
    }
    Answer(w, status, kContentTypeHTML, body);
}

} // namespace server::api::common
