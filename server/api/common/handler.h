#pragma once

#include "server/api/common/request.h"
#include "server/api/common/response_writer.h"

#include <functional>
#include <memory>

namespace server::api::common {

class Renderer;

/// A request handler: writes the answer to `w`. A handler ends a failed
/// request by throwing; the error layer turns the exception into the answer
/// (see server/api/errors). It never composes error answers itself.
using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

/// Wraps a handler in another (request log, error translation, ...).
using Middleware = std::function<Handler(Handler)>;

/// The renderer of a route group, shared by all its handlers and kept alive
/// by every handler that holds it.
using RendererPtr = std::shared_ptr<const Renderer>;

/// Builds the handler of one route around the renderer of its group. Every
/// endpoint has such a constructor:
///     common::Handler LoadFile(const common::RendererPtr& renderer) {
///         return [renderer](common::ResponseWriter& w, const common::Request& r) {
///             utils::SetContentType(w, "application/json");
///             ...
///             renderer->JSON(w, 200, answer);
///         };
///     }
using HandlerFactory = std::function<Handler(const RendererPtr& renderer)>;

} // namespace server::api::common
