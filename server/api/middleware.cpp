/*
 * Wraps request handlers in two layers: one turns an exception that escapes into an empty answer
 * plus a logged message and stack, the other prints an access line. Each layer moves the next
 * handler into the closure it returns, so the outermost handler owns the whole chain. Status and
 * byte count come from the response writer, so the access line can only be built after the inner
 * call has returned.
 */
#include "server/api/middleware.h"

#include "server/api/errors/api_error.h"
#include "server/api/errors/client_facing_error.h"
#include "server/api/errors/stack_trace.h"
#include "server/logging/log.h"

#include <ctime>
#include <exception>

namespace server::api {

std::string CommonLogLine(const common::Request& r, int status, std::size_t bytes) {
    const std::time_t start = std::chrono::system_clock::to_time_t(r.start);
    std::tm local{};
    localtime_r(&start, &local);
    char when[64];
    std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);

    std::string line = r.remote_addr.empty() ? "-" : r.remote_addr;
    line += " - - [";
    line += when;
    line += "] \"";
    // The escaping keeps a quote or control byte sent by the client from ending the quoted part
    // early or splitting the line.
    line += logging::Escaped(r.method);
    line += ' ';
    line += logging::Escaped(r.request_uri.empty() ? r.path : r.request_uri);
    line += ' ';
    line += logging::Escaped(r.protocol);
    line += "\" ";
    line += std::to_string(status == 0 ? 200 : status);
    line += ' ';
    line += std::to_string(bytes);
    return line;
}

common::Handler PanicRecovery(common::Handler next) {
    return [next = std::move(next)](common::ResponseWriter& w, const common::Request& r) {
        try {
            next(w, r);
        } catch (...) {
            // Must come before WriteHeader, since the handler may already have set headers or
            // written half a body.
            w.Reset();
            int status = 500;
            std::string text = "unknown error";
            errors::StackTrace stack;
            try {
                // Rethrows the exception in flight so that the clauses below can sort it by type;
                // whatever matches none of them keeps 500 and "unknown error".
                throw;
            } catch (const errors::ClientFacingError& e) {
                text = e.Error();
                stack = e.Stack();
            } catch (const errors::ApiError& e) {
                status = e.ClientErrorType();
                text = e.what();
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
            w.WriteHeader(status);
            logging::Print(text);
            errors::WriteStackTrace(stack, "stack of " + r.method + " " + r.path + ":");
        }
    };
}

common::Handler RequestLog(common::Handler next) {
    return [next = std::move(next)](common::ResponseWriter& w, const common::Request& r) {
        next(w, r);
        logging::PrintStdout(CommonLogLine(r, w.Status(), w.BytesWritten()));
    };
}

} // namespace server::api
