#pragma once

#include "server/api/common/handler.h"
#include "server/api/common/response_writer.h"
#include "server/api/common/template_set.h"
#include "server/api/errors/api_error.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace server::api::common {

/// The data of an HTML page template.
struct Page {
    std::string Title;
};

/// A page that could not be rendered. The renderer has already answered 500
/// with the error text as plain text when it throws this.
class RenderError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// Content types the renderer writes.
inline constexpr std::string_view kContentTypeJSON = "application/json; charset=UTF-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=UTF-8";
inline constexpr std::string_view kContentTypeHTML = "text/html; charset=UTF-8";
inline constexpr std::string_view kContentTypeBinary = "application/octet-stream";

/// The response renderer a route group shares. Every method sets the status
/// and content type and writes the body; none takes a lock, and one renderer
/// may serve any number of requests at once.
class Renderer {
public:
    /// A renderer without page templates (JSON, text and bytes only).
    Renderer() = default;
    /// A renderer with the page templates of `templates`.
    explicit Renderer(TemplateSet templates) : my_templates(std::move(templates)) {}

    /// Compact JSON, with "<", ">" and "&" inside strings written as \u003c,
    /// \u003e and \u0026 (and U+2028, U+2029 as \u2028, \u2029); invalid
    /// UTF-8 becomes U+FFFD, NaN and infinities null.
    /// Keys of nlohmann::json come out sorted; use nlohmann::ordered_json for
    /// records whose keys have a fixed order.
    void JSON(ResponseWriter& w, int status, const nlohmann::json& value) const;
    void JSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) const;
    /// JSON text already encoded by the caller (a streaming writer for large
    /// answers); gets the same escaping of "<", ">" and "&" as JSON().
    void JSONEncoded(ResponseWriter& w, int status, std::string encoded) const;
    /// JSON text that `producer` writes through the sink it gets, streamed
    /// to the client as it comes (see ResponseWriter::StreamBody), with the
    /// same escaping as JSONEncoded. Each piece the producer writes must end
    /// between two characters of the text (never inside a UTF-8 sequence).
    void JSONStreamed(ResponseWriter& w, int status, BodyStreamer producer) const;

    /// Plain text.
    void Text(ResponseWriter& w, int status, std::string_view text) const;

    /// Raw bytes: "application/octet-stream" unless the handler has already
    /// set a content type, which is then kept.
    void Data(ResponseWriter& w, int status, std::string_view bytes) const;

    /// The page template `name` with `page`.
    /// @throws RenderError when the template is missing or fails, after
    /// answering 500 with the error text as plain text.
    void HTML(ResponseWriter& w, int status, std::string_view name, const Page& page) const;

private:
    TemplateSet my_templates;
};

/// Rewrites encoded JSON so that it can be embedded in HTML: "<", ">", "&",
/// U+2028 and U+2029 become \u escapes. Outside strings JSON never holds these
/// characters, so the whole text can be rewritten.
void EscapeJSONForHTML(std::string& encoded);

/// Encodes `value` as the renderer does (compact, escaped as above).
std::string EncodeJSON(const nlohmann::json& value);
std::string EncodeJSON(const nlohmann::ordered_json& value);

} // namespace server::api::common
