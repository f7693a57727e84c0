#pragma once

#include "server/api/common/handler.h"

#include <string>

namespace server::api {

/// The test route of a group: 200 with the plain text "This works!".
common::Handler TestRouteHandler(const common::RendererPtr& renderer);

/// A page: the template `template_name` with a Page of title `title`, 200.
/// When the template is missing or fails, the renderer answers 500 with the
/// error text; with `raise_render_errors` the error is then thrown on as well
/// (so the recovery layer logs it), otherwise it is dropped.
common::Handler PageHandler(const common::RendererPtr& renderer, std::string template_name, std::string title,
                            bool raise_render_errors);

/// Serves the files below `root` for request paths that begin with
/// `url_prefix` (ending in "/"): the rest of the path names the file. A folder
/// answers its index.html or a listing; a folder asked for without its
/// trailing slash is redirected to it; a missing file answers 404.
common::Handler StaticFilesHandler(std::string root, std::string url_prefix);

} // namespace server::api
