/*
 * Answers a bug report request: the JSON body is decoded, the name checked, a site check file
 * written and packed with the requested files, and the archive's path sent back. The name is
 * checked before any file is written, because it becomes part of a path. Failures leave the
 * handler as exceptions.
 */
#include "server/api/bugreport/bug_report.h"

#include "server/api/bugreport/archive.h"
#include "server/api/bugreport/site_check.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/server_error.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

namespace server::api::bugreport {

void from_json(const nlohmann::json& j, BugReportRequest& request) {
    if (!j.is_object()) {
        throw utils::JSONDecodeError("json: a bug report request must be an object");
    }
    utils::ReadKey(j, "name", request.Name);
    utils::ReadKey(j, "paths", request.Paths);
    utils::ReadKey(j, "appPath", request.AppPath);
    utils::ReadKey(j, "peltaPath", request.PeltaPath);
}

bool IsValidReportName(const std::string& name) {
    // A NUL would cut the path short in system calls that take C strings. The test for ".." is
    // broad and refuses "x..y" too.
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.find("..") == std::string::npos;
}

common::Handler Handler(const common::RendererPtr& renderer, DatasetInfoReaders readers) {
    // The handler outlives this call, so it keeps its own renderer pointer and readers.
    return [renderer, readers = std::move(readers)](common::ResponseWriter& w, const common::Request& r) {
        utils::SetContentType(w, "application/json");
        BugReportRequest request;
        utils::UnmarshalJSONFromBody(r, request);
        if (!IsValidReportName(request.Name)) {
            throw errors::ServerError(errors::ServerErrorBadInput,
                                      "bug report name must be a plain file name: \"" + request.Name + "\"");
        }
        std::vector<std::string> paths = request.Paths;
        // The site check is added last and so follows the requested files in the archive.
        paths.push_back(CreateSiteCheckFile(request.PeltaPath, readers));
        const std::string archive = CreateBugReportArchive(request.Name, paths, request.AppPath);
        renderer->JSON(w, 200, nlohmann::ordered_json{{"path", archive}});
    };
}

} // namespace server::api::bugreport
