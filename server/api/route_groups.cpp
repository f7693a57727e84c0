/*
 * Fills a route group with the shared page routes, followed by the routes of a table supplied by
 * the caller. Each attach call makes one renderer, which all handlers of that group share. The two
 * groups differ in their title and in whether render errors are thrown on.
 */
#include "server/api/route_groups.h"

#include "server/api/common/renderer.h"
#include "server/api/pages.h"

#include <memory>

namespace server::api {
namespace {

void AttachPages(RouteGroup& group, const common::RendererPtr& renderer, const std::string& debug_root,
                 const std::string& app_title, bool raise_render_errors) {
    group.Handle({"GET"}, "", TestRouteHandler(renderer));
    group.Handle({"GET"}, "/app", PageHandler(renderer, "app", app_title, raise_render_errors));
    // An empty root leaves out the tracer page as well as the debug files.
    if (!debug_root.empty()) {
        // The route path is relative to the group, but the handler cuts its prefix off the full
        // request path, hence "/nimbal/debug/" for a group at "/nimbal".
        group.HandlePrefix({}, "/debug/", StaticFilesHandler(debug_root, group.Prefix() + "/debug/"));
        group.Handle({"GET"}, "/tracer", PageHandler(renderer, "debug", "Debugger", raise_render_errors));
    }
}

void AttachTable(RouteGroup& group, const common::RendererPtr& renderer, const std::vector<RouteEntry>& table) {
    for (const RouteEntry& entry : table) {
        // The factory runs now, while attaching, and the group receives the finished handler.
        group.Handle(entry.methods, entry.path, entry.factory(renderer), entry.name);
    }
}

} // namespace

void AttachNimbalRoutes(RouteGroup& group, const common::TemplateSet& templates, const std::string& debug_root,
                        const std::vector<RouteEntry>& table) {
    const auto renderer = std::make_shared<const common::Renderer>(templates);
    AttachPages(group, renderer, debug_root, "Pelta Cell Browser", false);
    AttachTable(group, renderer, table);
}

void AttachTrevikRoutes(RouteGroup& group, const common::TemplateSet& templates, const std::string& debug_root,
                        const std::vector<RouteEntry>& table) {
    const auto renderer = std::make_shared<const common::Renderer>(templates);
    AttachPages(group, renderer, debug_root, "Pelta VDJ Browser", true);
    AttachTable(group, renderer, table);
}

} // namespace server::api
