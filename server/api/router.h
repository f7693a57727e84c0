#pragma once

#include "server/api/common/handler.h"
#include "server/api/common/request.h"
#include "server/api/common/response_writer.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace server::api {

/// Whether `host` (a Host header value) names this machine's loopback
/// interface: "127.0.0.1", "localhost" (any case) or "[::1]", each with or
/// without ":<port>". Anything else is refused, so that a web page reaching
/// the server through a rebound DNS name gets no answer.
bool IsLoopbackHost(std::string_view host);

/// Whether an `Origin` header names a web origin (http or https, any case)
/// whose host is not a loopback name as IsLoopbackHost takes it. Such a
/// request comes from a page of another site in the user's browser, which
/// may send a simple cross-site POST without asking first; it is refused.
/// No header, and origins of other schemes, are not foreign web origins.
bool IsForeignWebOrigin(std::string_view origin);

/// Whether a `Sec-Fetch-Site` header says the request comes from a page of
/// another site ("cross-site" or "same-site", any case). Browsers send it on
/// every request, those made by image and script tags included, which carry
/// no `Origin`; such a request is refused. "same-origin", "none" and no
/// header are served.
bool IsCrossSiteFetch(std::string_view sec_fetch_site);

/// The canonical form of a request path: "/" first, repeated slashes, "."
/// and ".." segments removed, a trailing slash kept.
std::string CanonicalRequestPath(std::string_view path);

/// Percent-escapes a path for a Location header.
std::string EscapePath(std::string_view path);

/// Matches requests to routes and runs the matched route's handler inside the
/// middleware chain.
///
/// Before matching: a request whose Host header is not loopback is answered
/// 403; a path that is not canonical is answered 301 with a Location naming
/// the canonical path (query kept). Routes are tried in registration order; a
/// path matches a route exactly ("{name}" matching one non-empty segment), or
/// begins with the path of a prefix route; methods compare in upper case. No
/// match answers 404 "404 page not found"; a path match with another method
/// answers 405 with an empty body. These answers bypass the middleware.
///
/// Built once before serving and only read afterwards.
class Router {
public:
    /// Registers `handler` for `methods` ({"GET"}, {"GET", "POST"}; empty =
    /// any method) at `path`, e.g. "/nimbal/spatial/tile_files/{zoom}/{tilename}".
    void Handle(std::vector<std::string> methods, std::string path, common::Handler handler, std::string name = "");

    /// Registers `handler` for every path that begins with `prefix`.
    void HandlePrefix(std::vector<std::string> methods, std::string prefix, common::Handler handler,
                      std::string name = "");

    /// Adds a middleware around every route's handler, inside those added
    /// before it (the first one added is the outermost).
    void Use(common::Middleware middleware);

    /// Answers one request. Fills `r.vars` with the matched route's variables.
    void ServeHTTP(common::ResponseWriter& w, common::Request& r) const;

    /// The name of the route `method` and `path` reach, "" when unnamed or
    /// unmatched (for tests and diagnostics).
    std::string RouteName(std::string_view method, std::string_view path) const;

private:
    struct Segment {
        std::string text;
        bool is_variable = false;
    };
    struct Route {
        std::vector<std::string> methods;
        std::string path;
        bool is_prefix = false;
        std::vector<Segment> segments;
        std::string name;
        common::Handler handler;
        common::Handler wrapped;
    };
    enum class Match { None, PathOnly, Full };

    Match MatchRoute(const Route& route, std::string_view method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>* vars) const;
    void Wrap(Route& route) const;
    const Route* Find(std::string_view method, std::string_view path, bool& method_mismatch,
                      std::map<std::string, std::string, std::less<>>* vars) const;

    std::vector<Route> my_routes;
    std::vector<common::Middleware> my_middleware;
};

/// Registers routes below a path prefix ("/nimbal"): a route path "" is the
/// group path itself.
class RouteGroup {
public:
    RouteGroup(Router& router, std::string prefix) : my_router(router), my_prefix(std::move(prefix)) {}

    void Handle(std::vector<std::string> methods, const std::string& path, common::Handler handler,
                std::string name = "") {
        my_router.Handle(std::move(methods), my_prefix + path, std::move(handler), std::move(name));
    }
    void HandlePrefix(std::vector<std::string> methods, const std::string& prefix, common::Handler handler) {
        my_router.HandlePrefix(std::move(methods), my_prefix + prefix, std::move(handler));
    }
    const std::string& Prefix() const noexcept { return my_prefix; }

private:
    Router& my_router;
    std::string my_prefix;
};

} // namespace server::api
