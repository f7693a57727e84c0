#pragma once

#include "server/api/common/request.h"

#include <string>

namespace server::api::test_request {

/// A request from the loopback client with a loopback Host header.
inline common::Request Make(std::string method, std::string path, std::string query = "") {
    common::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    r.request_uri = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
    r.remote_addr = "127.0.0.1";
    r.headers.Set("Host", "127.0.0.1:8123");
    return r;
}

} // namespace server::api::test_request
