#pragma once

#include "server/api/bugreport/dataset_info.h"
#include "server/api/route_groups.h"
#include "server/api/router.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace server::api {

/// What the router takes from the environment.
struct RouterConfig {
    /// Template folder of the HTML pages; "" means the folder "templates"
    /// below the working directory.
    std::string web_root;
    /// Folder served under "<group>/debug/"; "" means no debug routes.
    std::string debug_root;
    /// Describe the open dataset in bug reports.
    bugreport::DatasetInfoReaders dataset_info_readers;
    /// Called with the router after every route is registered and before the
    /// middleware is installed; test programs add their routes here.
    std::function<void(Router&)> extra_routes;
    /// The handler routes of the "/nimbal" and "/trevik" groups, in
    /// registration order (after each group's pages). The program composes
    /// them (server/peltaserver/route_table.h); the frame names no handler.
    std::vector<RouteEntry> nimbal_routes;
    std::vector<RouteEntry> trevik_routes;

    /// WEB_ROOT and DEBUG_ROOT as cleaned paths (an empty value stays empty).
    static RouterConfig FromEnvironment();
};

/// Builds the whole HTTP surface: POST "/bugreport", the "/nimbal" and
/// "/trevik" groups (pages, then the config's route tables), and the
/// middleware chain (panic recovery, error
/// translation, request log, outermost first) around every route.
/// @throws common::TemplateError when a template file cannot be read or parsed.
std::unique_ptr<Router> NewRouter(const RouterConfig& config);

} // namespace server::api
