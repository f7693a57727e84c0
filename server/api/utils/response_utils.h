#pragma once

#include "server/api/common/renderer.h"
#include "server/api/common/response_writer.h"

#include <string>
#include <string_view>

namespace server::api::utils {

/// Sets the answer's "Content-Type" header to `content_type`.
void SetContentType(common::ResponseWriter& w, std::string_view content_type);

/// Answers `status` with the JSON object {"error": message}.
void RenderErrorJSON(const common::Renderer& renderer, common::ResponseWriter& w, int status,
                     const std::string& message);

} // namespace server::api::utils
