#pragma once

// Requests for the router and handler tests that call a handler directly,
// without a server.

#include "server/api/common/request.h"

#include <string>
#include <utility>

namespace server::testing {

/// A request from the loopback client with a loopback Host header.
inline api::common::Request MakeRequest(std::string method, std::string path, std::string query = "") {
    api::common::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    r.request_uri = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
    r.remote_addr = "127.0.0.1";
    r.headers.Set("Host", "127.0.0.1:8123");
    return r;
}

} // namespace server::testing
