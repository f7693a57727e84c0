/*
 * Small helpers for answers: one sets the content type header, the other passes a one-member error
 * object and the status to the renderer.
 */
#include "server/api/utils/response_utils.h"

namespace server::api::utils {

void SetContentType(common::ResponseWriter& w, std::string_view content_type) {
    w.Header().Set("Content-Type", std::string(content_type));
}

void RenderErrorJSON(const common::Renderer& renderer, common::ResponseWriter& w, int status,
                     const std::string& message) {
    renderer.JSON(w, status, nlohmann::ordered_json{{"error", message}});
}

} // namespace server::api::utils
