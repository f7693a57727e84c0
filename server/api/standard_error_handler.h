#pragma once

#include "server/api/common/handler.h"

namespace server::api {

/// The error translation layer, between panic recovery and the request log.
/// Runs `next`; when it throws, the answer written so far is dropped and, in
/// this order of tests:
/// - peltaio::OldFileVersionError: its text is logged, 415 {"error": its text};
/// - peltaio::FileSequenceError: "FileSequenceError: <mode>" is logged,
///   401 {"error": "File format unknown."};
/// - errors::ClientFacingError: its Error() is logged, its ClientErrorType()
///   with {"error": ClientMessage()};
/// each with the stack trace on standard error. Anything else is thrown on
/// unchanged to the recovery layer (empty 500).
/// `renderer` renders the JSON answers.
common::Handler StandardErrorHandler(common::Handler next, common::RendererPtr renderer);

} // namespace server::api
