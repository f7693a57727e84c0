#pragma once

#include "server/peltaserver/http_server.h"

#include <httplib.h>

#include <cstddef>
#include <string>

namespace server::peltaserver {

class ConnectionStream;

/// cpp-httplib's request parsing and answer writing, with every request
/// routed to one dispatch function. Requests without a body are answered from
/// the pre-routing hook; those with one go through catch-all handlers that read
/// the body first. One engine serves every connection; the handlers of a
/// request run on the thread processing it, which keeps the request and its
/// connection (for its long target, its close marks and streamed answers) in
/// a slot of its own while Process runs.
class HttpEngine : public httplib::Server {
public:
    HttpEngine(HttpServer::Dispatch dispatch, std::size_t max_body);

    /// Parses and answers the next request on `stream`, as
    /// httplib::Server::process_request.
    bool Process(ConnectionStream& stream, bool close_connection, bool& connection_closed);

private:
    static bool HasBodyHandler(const std::string& method);

    // The connection `req` came on, from the calling thread's slot.
    // @throws std::logic_error when this thread is not processing `req`.
    ConnectionStream& ConnectionOf(const httplib::Request& req);
    // An answer of the frame itself, for a request the router never sees;
    // the connection closes after it.
    void Refuse(const httplib::Request& req, httplib::Response& res, int status, const std::string& text);
    void Answer(const httplib::Request& req, std::string body, httplib::Response& res);

    HttpServer::Dispatch my_dispatch;
    std::size_t my_max_body;
};

} // namespace server::peltaserver
