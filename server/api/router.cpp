/*
 * Decides for one request whether it is refused, redirected, answered with an error or passed to a
 * registered handler. Registration keeps each handler twice, bare and wrapped in the middleware
 * known so far, so that serving only has to compare and call. ServeHTTP checks the Host first,
 * then Origin and Sec-Fetch-Site, then the canonical path, and searches the routes last, so
 * handlers see canonical paths alone. The route and middleware lists are read without a lock, so
 * registration must end before serving starts.
 */
#include "server/api/router.h"

#include "server/api/common/headers.h"
#include "server/api/utils/path_utils.h"

#include <algorithm>

namespace server::api {
namespace {

// Changes ASCII letters only, whatever the locale, so a method has the same form at registration
// and at lookup.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Accepts nothing at all, or a colon followed by one to five digits: ":8080" passes, a bare ":"
// and ":1234567" fail. The empty case returns first because rest[0] needs a character.
bool IsPortSuffix(std::string_view rest) {
    if (rest.empty()) {
        return true;
    }
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) {
        return false;
    }
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A leading slash gives an empty first segment and a trailing slash an empty last one, so "/a/"
// becomes "", "a", "" and differs from "/a". The views point into the text behind `path`, which
// must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The `<=` allows one more turn when a slash ends the path; that turn adds the empty last
    // segment.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        out.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

} // namespace

bool IsLoopbackHost(std::string_view host) {
    for (std::string_view name :
         {std::string_view("127.0.0.1"), std::string_view("localhost"), std::string_view("[::1]")}) {
        // What follows the name must be a port, so "127.0.0.1.evil.example" fails on
        // ".evil.example" although its start matches.
        if (host.size() >= name.size() && common::EqualFold(host.substr(0, name.size()), name) &&
            IsPortSuffix(host.substr(name.size()))) {
            return true;
        }
    }
    return false;
}

bool IsForeignWebOrigin(std::string_view origin) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() >= scheme.size() && common::EqualFold(origin.substr(0, scheme.size()), scheme)) {
            return !IsLoopbackHost(origin.substr(scheme.size()));
        }
    }
    return false;
}

bool IsCrossSiteFetch(std::string_view sec_fetch_site) {
    return common::EqualFold(sec_fetch_site, "cross-site") || common::EqualFold(sec_fetch_site, "same-site");
}

std::string CanonicalRequestPath(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    std::string rooted;
    if (path[0] != '/') {
        rooted.push_back('/');
    }
    rooted.append(path);
    std::string clean = utils::CleanPath(rooted);
    // Routing tells "/nimbal/" from "/nimbal", so the slash is put back after cleaning. The root
    // is left out, or "/" would turn into "//".
    if (rooted.back() == '/' && clean != "/") {
        clean.push_back('/');
    }
    return clean;
}

std::string EscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        // Where char is signed, a byte above 127 would be negative and the shift below would index
        // outside kHex. A space, 0x20, becomes "%20".
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

void Router::Handle(std::vector<std::string> methods, std::string path, common::Handler handler, std::string name) {
    Route route;
    for (std::string& m : methods) {
        route.methods.push_back(Upper(m));
    }
    for (std::string_view part : SplitSegments(path)) {
        Segment segment;
        if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
            segment.is_variable = true;
            segment.text = std::string(part.substr(1, part.size() - 2));
        } else {
            segment.text = std::string(part);
        }
        route.segments.push_back(std::move(segment));
    }
    // The path may be moved only now, because the segments above were cut from views into it.
    route.path = std::move(path);
    route.name = std::move(name);
    route.handler = std::move(handler);
    Wrap(route);
    my_routes.push_back(std::move(route));
}

void Router::HandlePrefix(std::vector<std::string> methods, std::string prefix, common::Handler handler,
                          std::string name) {
    Route route;
    for (std::string& m : methods) {
        route.methods.push_back(Upper(m));
    }
    // The prefix is compared as plain text: braces have no meaning in it, and no segments are
    // stored.
    route.path = std::move(prefix);
    route.is_prefix = true;
    route.name = std::move(name);
    route.handler = std::move(handler);
    Wrap(route);
    my_routes.push_back(std::move(route));
}

void Router::Use(common::Middleware middleware) {
    my_middleware.push_back(std::move(middleware));
    for (Route& route : my_routes) {
        Wrap(route);
    }
}

// Starts from the bare handler each time, so wrapping again after Use does not nest a middleware
// twice. Going backwards applies the first one added last: with outer and inner stored, the result
// is outer(inner(handler)).
void Router::Wrap(Route& route) const {
    common::Handler wrapped = route.handler;
    for (auto it = my_middleware.rbegin(); it != my_middleware.rend(); ++it) {
        wrapped = (*it)(std::move(wrapped));
    }
    route.wrapped = std::move(wrapped);
}

Router::Match Router::MatchRoute(const Route& route, std::string_view method, std::string_view path,
                                 std::map<std::string, std::string, std::less<>>* vars) const {
    if (route.is_prefix) {
        // For a path shorter than the prefix, substr returns the whole path, which then compares
        // unequal.
        if (path.substr(0, route.path.size()) != route.path) {
            return Match::None;
        }
    } else {
        const std::vector<std::string_view> parts = SplitSegments(path);
        if (parts.size() != route.segments.size()) {
            return Match::None;
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Segment& segment = route.segments[i];
            if (segment.is_variable ? parts[i].empty() : parts[i] != segment.text) {
                return Match::None;
            }
        }
        if (vars != nullptr) {
            // Variables are stored before the method is looked at, so this drops what an earlier
            // route with a fitting path but another method left behind.
            vars->clear();
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (route.segments[i].is_variable) {
                    (*vars)[route.segments[i].text] = std::string(parts[i]);
                }
            }
        }
    }
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
        return Match::PathOnly;
    }
    return Match::Full;
}

// A PathOnly result does not end the search, since a later route may have the same path with the
// right method; `method_mismatch` can therefore be true beside a found route. The returned pointer
// refers into my_routes and holds only until another route is added.
const Router::Route* Router::Find(std::string_view method, std::string_view path, bool& method_mismatch,
                                  std::map<std::string, std::string, std::less<>>* vars) const {
    const std::string upper = Upper(method);
    method_mismatch = false;
    for (const Route& route : my_routes) {
        switch (MatchRoute(route, upper, path, vars)) {
        case Match::Full: return &route;
        case Match::PathOnly: method_mismatch = true; break;
        case Match::None: break;
        }
    }
    return nullptr;
}

std::string Router::RouteName(std::string_view method, std::string_view path) const {
    bool mismatch = false;
    const Route* route = Find(method, path, mismatch, nullptr);
    return route == nullptr ? "" : route->name;
}

void Router::ServeHTTP(common::ResponseWriter& w, common::Request& r) const {
    if (!IsLoopbackHost(r.headers.Get("Host"))) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(403);
        w.Write("403 forbidden: the Host header must name 127.0.0.1, localhost or [::1]\n");
        return;
    }
    if ((r.headers.Has("Origin") && IsForeignWebOrigin(r.headers.Get("Origin"))) ||
        IsCrossSiteFetch(r.headers.Get("Sec-Fetch-Site"))) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(403);
        w.Write("403 forbidden: requests from web pages of other sites are refused\n");
        return;
    }
    const std::string canonical = CanonicalRequestPath(r.path);
    if (canonical != r.path) {
        // The path is escaped for the header, but the query is appended as it came, because it is
        // still in its encoded form.
        std::string location = EscapePath(canonical);
        if (!r.raw_query.empty()) {
            location += "?" + r.raw_query;
        }
        w.Header().Set("Location", location);
        w.WriteHeader(301);
        return;
    }
    bool method_mismatch = false;
    const Route* route = Find(r.method, r.path, method_mismatch, &r.vars);
    if (route != nullptr) {
        route->wrapped(w, r);
        return;
    }
    // Looked at only after the whole search failed, so a path registered for GET and DELETE
    // separately gives 405 just for the other methods.
    if (method_mismatch) {
        w.WriteHeader(405);
        return;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
}

} // namespace server::api
