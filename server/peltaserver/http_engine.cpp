#include "server/peltaserver/http_engine.h"

#include "server/api/common/headers.h"
#include "server/peltaserver/http_stream.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace server::peltaserver {
namespace {

namespace common = api::common;

// Keep-alive requests per connection: effectively unlimited.
constexpr std::size_t kKeepAliveMaxCount = 1000000;

// The request this thread is processing and the connection it came on.
struct InProgress {
    const httplib::Request* request = nullptr;
    ConnectionStream* connection = nullptr;
};
thread_local InProgress t_in_progress;

// Whether the request's transfer coding is chunked alone, the one coding
// whose end can be told.
bool IsChunked(const httplib::Request& req) {
    return common::EqualFold(req.get_header_value("Transfer-Encoding"), "chunked");
}

std::string TooLarge(std::size_t max_body) {
    return "413 request entity too large: the body holds more than " + std::to_string(max_body) + " bytes\n";
}

bool IsServerSetHeader(const std::string& name) {
    for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        if (name == own) {
            return true;
        }
    }
    return false;
}

// Answers without a content type get one from their first bytes.
std::string SniffContentType(const std::string& body) {
    const std::size_t probe = std::min<std::size_t>(body.size(), 512);
    const std::string_view head(body.data(), probe);
    if (head.find("<!DOCTYPE html") == 0 || head.find("<html") == 0) {
        return "text/html; charset=utf-8";
    }
    const bool text = std::none_of(head.begin(), head.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
    });
    return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

} // namespace

HttpEngine::HttpEngine(HttpServer::Dispatch dispatch, std::size_t max_body)
    : my_dispatch(std::move(dispatch)), my_max_body(max_body) {
    set_keep_alive_max_count(kKeepAliveMaxCount);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!HasBodyHandler(req.method)) {
            // Such a request is answered without reading a body, so one
            // sent with it would be read as the next request.
            if (req.has_header("Transfer-Encoding") ||
                (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
                Refuse(req, res, 400, "400 bad request: a " + req.method + " request takes no body\n");
                return HandlerResponse::Handled;
            }
            Answer(req, std::string(req.body), res);
            return HandlerResponse::Handled;
        }
        // HTTP/1.1 framing: a request with neither a length nor a
        // transfer coding has no body (it is not read until the client
        // closes).
        const bool has_length = req.has_header("Content-Length");
        const bool has_coding = req.has_header("Transfer-Encoding");
        if (has_coding && !IsChunked(req)) {
            Refuse(req, res, 400, "400 bad request: the only transfer coding taken is chunked\n");
            return HandlerResponse::Handled;
        }
        if (!has_coding && !has_length) {
            Answer(req, std::string(), res);
            return HandlerResponse::Handled;
        }
        if (!has_coding) {
            const std::string length = req.get_header_value("Content-Length");
            std::uint64_t bytes = 0;
            const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bytes);
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && bytes > my_max_body)) {
                Refuse(req, res, 413, TooLarge(my_max_body));
                return HandlerResponse::Handled;
            }
            if (ec != std::errc() || end != length.data() + length.size()) {
                Refuse(req, res, 400, "400 bad request: malformed Content-Length\n");
                return HandlerResponse::Handled;
            }
        }
        return HandlerResponse::Unhandled;
    });
    const auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        std::string body;
        bool too_large = false;
        if (req.is_multipart_form_data()) {
            // No route takes multipart bodies: read and drop it, so the
            // connection stays usable, up to the cap (a chunked one has
            // no length to refuse up front). Parts count with their
            // header fields.
            std::size_t taken = 0;
            const auto take = [&](std::size_t length) {
                too_large = too_large || length > my_max_body - taken;
                taken += too_large ? 0 : length;
                return !too_large;
            };
            const bool read = reader(
                [&](const httplib::MultipartFormData& part) {
                    return take(part.name.size() + part.filename.size() + part.content_type.size());
                },
                [&](const char*, std::size_t length) { return take(length); });
            if (!read && !too_large) {
                Refuse(req, res, 400, "400 bad request: malformed multipart body\n");
                return;
            }
        } else {
            reader([&](const char* data, std::size_t length) {
                // A chunked body has no length to refuse up front.
                if (length > my_max_body - body.size()) {
                    too_large = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
        }
        if (too_large) {
            Refuse(req, res, 413, TooLarge(my_max_body));
            return;
        }
        Answer(req, std::move(body), res);
    };
    const auto with_body = [this](const httplib::Request& req, httplib::Response& res) {
        Answer(req, std::string(req.body), res);
    };
    // "[\s\S]*" rather than ".*": decoded paths may hold line feeds.
    const std::string any = "[\\s\\S]*";
    Post(any, with_reader);
    Put(any, with_reader);
    Patch(any, with_reader);
    Delete(any, with_reader);
    Delete(any, with_body);
}

bool HttpEngine::Process(ConnectionStream& stream, bool close_connection, bool& connection_closed) {
    // The library runs the handlers of a request on the thread that called
    // process_request, before it returns: the slot of this thread names the
    // request and its connection for as long as the call lasts.
    struct Clear {
        ~Clear() { t_in_progress = InProgress{}; }
    } clear;
    return process_request(stream, close_connection, connection_closed, [&](httplib::Request& req) {
        // Answers are the handlers' own: no byte ranges, no compression.
        req.ranges.clear();
        req.headers.erase("Range");
        req.headers.erase("Accept-Encoding");
        t_in_progress = InProgress{&req, &stream};
    });
}

bool HttpEngine::HasBodyHandler(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

ConnectionStream& HttpEngine::ConnectionOf(const httplib::Request& req) {
    if (t_in_progress.request != &req || t_in_progress.connection == nullptr) {
        throw std::logic_error("HTTP handler run outside the processing of its request");
    }
    return *t_in_progress.connection;
}

void HttpEngine::Refuse(const httplib::Request& req, httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.headers.clear();
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.set_header("Connection", "close");
    res.body = text;
    ConnectionOf(req).CloseAfterAnswer(true);
}

void HttpEngine::Answer(const httplib::Request& req, std::string body, httplib::Response& res) {
    common::Request request;
    request.method = req.method;
    request.path = req.path;
    request.request_uri = req.target;
    ConnectionStream& connection = ConnectionOf(req);
    const std::string* long_target = connection.LongTarget();
    if (long_target != nullptr && req.target == kLongTargetStandIn) {
        request.request_uri = *long_target;
        request.path = httplib::detail::decode_url(request.request_uri.substr(0, request.request_uri.find('?')), false);
    }
    const auto question = request.request_uri.find('?');
    if (question != std::string::npos) {
        request.raw_query = request.request_uri.substr(question + 1);
    }
    request.protocol = req.version;
    for (const auto& [name, value] : req.headers) {
        if (!IsServerSetHeader(name)) {
            request.headers.Add(name, value);
        }
    }
    request.body = std::move(body);
    request.remote_addr = req.remote_addr;
    request.remote_port = req.remote_port;
    request.start = std::chrono::system_clock::now();

    common::ResponseWriter w;
    my_dispatch(w, request);

    res.status = w.Status() == 0 ? 200 : w.Status();
    for (const auto& [name, value] : w.Header().Fields()) {
        if (common::EqualFold(name, "Content-Length") || common::EqualFold(name, "Transfer-Encoding") ||
            common::EqualFold(name, "Connection")) {
            continue;
        }
        res.headers.emplace(name, value);
    }
    if (w.Streamed()) {
        connection.WriteStreamedAnswer(req, res, w.TakeStreamer());
        return;
    }
    res.body = w.TakeBody();
    if (!res.body.empty() && !res.has_header("Content-Type")) {
        res.headers.emplace("Content-Type", SniffContentType(res.body));
    }
}

} // namespace server::peltaserver
