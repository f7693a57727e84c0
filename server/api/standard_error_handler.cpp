/*
 * Wraps a handler so that three kinds of exception become a JSON error answer, a log line and a
 * stack trace. A request that succeeds passes through with its answer unchanged, and an exception
 * of another type leaves the wrapper as it was thrown.
 */
#include "server/api/standard_error_handler.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/client_facing_error.h"
#include "server/api/errors/stack_trace.h"
#include "server/api/utils/response_utils.h"
#include "server/logging/log.h"

namespace server::api {
namespace {

void Answer(const common::Renderer& renderer, common::ResponseWriter& w, int status, const std::string& message) {
    // Drops status, headers and body written before the failure, so the error does not follow half
    // an answer.
    w.Reset();
    try {
        utils::RenderErrorJSON(renderer, w, status, message);
    } catch (...) {
        // Nothing better can be sent when the error answer itself fails.
    }
}

} // namespace

common::Handler StandardErrorHandler(common::Handler next, common::RendererPtr renderer) {
    return
        [next = std::move(next), renderer = std::move(renderer)](common::ResponseWriter& w, const common::Request& r) {
            const std::string where = "stack of " + r.method + " " + r.path + ":";
            try {
                next(w, r);
            } catch (const peltakit::peltaio::OldFileVersionError& e) {
                logging::Print(e.what());
                errors::WriteStackTrace(errors::StackTrace(), where);
                Answer(*renderer, w, 415, e.what());
            } catch (const peltakit::peltaio::FileSequenceError& e) {
                logging::Printf("FileSequenceError: {}", e.mode());
                errors::WriteStackTrace(errors::StackTrace(), where);
                Answer(*renderer, w, 401, "File format unknown.");
            } catch (const errors::ClientFacingError& e) {
                logging::Print(e.Error());
                // This error brings its own stack and picks its own status and client text; the
                // full Error() text goes only to the log.
                errors::WriteStackTrace(e.Stack(), where);
                Answer(*renderer, w, e.ClientErrorType(), e.ClientMessage());
            }
        };
}

} // namespace server::api
