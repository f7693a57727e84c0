#pragma once

#include "server/api/bugreport/dataset_info.h"
#include "server/api/common/handler.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace server::api::bugreport {

/// The JSON body of POST "/bugreport".
struct BugReportRequest {
    /// Base name of the archive, without extension ("name").
    std::string Name;
    /// Files to include ("paths").
    std::vector<std::string> Paths;
    /// Folder under which "bugreports" is made ("appPath").
    std::string AppPath;
    /// Dataset described in the site check ("peltaPath").
    std::string PeltaPath;
};

void from_json(const nlohmann::json& j, BugReportRequest& request);

/// Whether `name` can name the archive: no "/" (nor NUL), and no "..", so
/// that the archive cannot land outside the bugreports folder.
bool IsValidReportName(const std::string& name);

/// The handler of POST "/bugreport": writes the site check of `PeltaPath`,
/// packs `Paths` and the site check into <AppPath>/bugreports/<Name>.tar.gz
/// and answers 200 {"path": <archive path>}. A body that does not decode and
/// every archive failure are thrown as plain errors (empty 500); a name that
/// is not a plain file name is bad input (400).
/// @param readers Describe the open dataset in the site check.
common::Handler Handler(const common::RendererPtr& renderer, DatasetInfoReaders readers);

} // namespace server::api::bugreport
