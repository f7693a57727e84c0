/*
 * Assembles the router from a configuration: templates are loaded first, then routes are
 * registered group by group, and the middleware goes on last. A template that cannot be parsed
 * therefore stops construction before any route exists. The loaded set is shared by the bug report
 * page and both groups, while error answers use a renderer built without templates.
 */
#include "server/api/new_router.h"

#include "server/api/bugreport/bug_report.h"
#include "server/api/common/renderer.h"
#include "server/api/common/template_set.h"
#include "server/api/middleware.h"
#include "server/api/route_groups.h"
#include "server/api/standard_error_handler.h"
#include "server/api/utils/path_utils.h"

#include <cstdlib>

namespace server::api {
namespace {

// An unset and an empty variable both give "", which the router reads as not configured.
std::string CleanedEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return "";
    }
    return utils::CleanPath(value);
}

} // namespace

RouterConfig RouterConfig::FromEnvironment() {
    RouterConfig config;
    config.web_root = CleanedEnvironment("WEB_ROOT");
    config.debug_root = CleanedEnvironment("DEBUG_ROOT");
    return config;
}

std::unique_ptr<Router> NewRouter(const RouterConfig& config) {
    const std::string template_folder = config.web_root.empty() ? "templates" : config.web_root;
    // Every renderer gets the templates as they were at start-up.
    const common::TemplateSet templates = common::TemplateSet::Load(template_folder);

    auto router = std::make_unique<Router>();
    const auto bug_report_renderer = std::make_shared<const common::Renderer>(templates);
    router->Handle({"POST"}, "/bugreport", bugreport::Handler(bug_report_renderer, config.dataset_info_readers));

    RouteGroup nimbal(*router, "/nimbal");
    AttachNimbalRoutes(nimbal, templates, config.debug_root, config.nimbal_routes);
    RouteGroup trevik(*router, "/trevik");
    AttachTrevikRoutes(trevik, templates, config.debug_root, config.trevik_routes);

    if (config.extra_routes) {
        config.extra_routes(*router);
    }

    const auto error_renderer = std::make_shared<const common::Renderer>();
    // The first layer installed is the outermost, so recovery also catches what error translation
    // lets through. The request log goes last: it sits next to the handler and sees its exceptions
    // before they are translated.
    router->Use(PanicRecovery);
    router->Use(
        [error_renderer](common::Handler next) { return StandardErrorHandler(std::move(next), error_renderer); });
    router->Use(RequestLog);
    return router;
}

} // namespace server::api
