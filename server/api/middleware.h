#pragma once

#include "server/api/common/handler.h"
#include "server/api/common/request.h"

#include <cstddef>
#include <string>

namespace server::api {

/// The outermost layer: runs `next` and, when it throws anything the inner
/// layers did not answer, drops whatever the handler had written, answers
/// 500 with an empty body, and writes the error through the process logger
/// and its stack trace to standard error.
common::Handler PanicRecovery(common::Handler next);

/// The innermost layer: runs `next` and, when it returns normally, writes one
/// Common Log Format line for the request to standard output. A request whose
/// handler throws gets no line.
common::Handler RequestLog(common::Handler next);

/// The Common Log Format line of a request without the line feed:
/// host - - [day/Mon/year:hour:minute:second zone] "METHOD uri PROTO" status bytes
/// with status 200 when `status` is 0.
std::string CommonLogLine(const common::Request& r, int status, std::size_t bytes);

} // namespace server::api
