#pragma once

#include "server/api/common/handler.h"
#include "server/api/common/template_set.h"
#include "server/api/router.h"

#include <string>
#include <vector>

namespace server::api {

/// One route of a group's table. The tables themselves, which name every
/// handler, are composed by the program (server/peltaserver/route_table.cpp)
/// and given to NewRouter; the frame only attaches them.
///
/// To add a route, add one line to the group's table in
/// server/peltaserver/route_table.cpp:
///     {{"GET"}, "/load", nimbal::fileio::LoadFile},
///     {{"DELETE"}, "/analysis/recluster", nimbal::analysis::ReclusterCancel, "NimbalAnalysisReclusterCancel"},
///     {{"POST"}, "/peaks/fragments/set", [](const api::common::RendererPtr& r) { return utils::setFragmentsPath("file", r); }},
/// and the handler's library to the DEPS of server_peltaserver
/// (server/peltaserver/CMakeLists.txt).
/// The factory is called once, at start-up, with the group's renderer.
struct RouteEntry {
    /// Methods in upper case, e.g. {"GET"} or {"GET", "POST"}.
    std::vector<std::string> methods;
    /// Path below the group path, e.g. "/spatial/tile_files/{zoom}/{tilename}".
    std::string path;
    /// Builds the handler around the group's renderer.
    common::HandlerFactory factory;
    /// Optional route name.
    std::string name = {};
};

/// Fills the "/nimbal" group: a renderer with `templates`, the test route,
/// "/app" ("Pelta Cell Browser"), with a non-empty `debug_root` the "/debug/"
/// files and "/tracer", then the routes of `table` in its order. Page render
/// errors are dropped after the renderer's 500 answer.
void AttachNimbalRoutes(RouteGroup& group, const common::TemplateSet& templates, const std::string& debug_root,
                        const std::vector<RouteEntry>& table);

/// Fills the "/trevik" group the same way ("Pelta VDJ Browser", the routes of
/// `table`); page render errors are also thrown on.
void AttachTrevikRoutes(RouteGroup& group, const common::TemplateSet& templates, const std::string& debug_root,
                        const std::vector<RouteEntry>& table);

} // namespace server::api
