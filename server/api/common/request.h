#pragma once

#include "server/api/common/headers.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace server::api::common {

/// One HTTP request as the handlers see it. The server fills it completely
/// (the body is read before the handler runs); the router adds the path
/// variables of the matched route.
struct Request {
    /// Method as sent, e.g. "GET".
    std::string method;
    /// Percent-decoded path, e.g. "/nimbal/load".
    std::string path;
    /// Undecoded text after the first "?" of the request target ("" if none).
    std::string raw_query;
    /// The request target exactly as sent, e.g. "/nimbal/load?Path=a%20b".
    std::string request_uri;
    /// Protocol, e.g. "HTTP/1.1".
    std::string protocol = "HTTP/1.1";
    Headers headers;
    std::string body;
    /// Address of the client, without the port.
    std::string remote_addr;
    int remote_port = 0;
    /// When the request arrived.
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
    /// Path variables of the matched route, by name ("{zoom}" gives "zoom").
    std::map<std::string, std::string, std::less<>> vars;

    /// The value of path variable `name`, or "" when the route has none.
    std::string Var(std::string_view name) const;
};

} // namespace server::api::common
