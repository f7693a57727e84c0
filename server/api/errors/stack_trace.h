#pragma once

#include "peltakit/error/stack_trace.h"

namespace server::api::errors {

// The stack kept by every client-facing error, and its writer; the server's
// names for them.
using peltakit::StackTrace;
using peltakit::WriteStackTrace;

} // namespace server::api::errors
