#pragma once

#include "peltakit/error/client_facing_error.h"
#include "server/api/errors/stack_trace.h"

namespace server::api::errors {

// The base of every error that knows its own HTTP answer; it sits in the
// dataset library so that library errors can carry their answer too.
using peltakit::ClientFacingError;

} // namespace server::api::errors
