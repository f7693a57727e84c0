#include "server/api/middleware.h"

#include "server/api/errors/client_facing_error.h"
#include "server/api/errors/stack_trace.h"
#include "server/logging/log.h"

#include <ctime>
#include <exception>

namespace server::api {
namespace {

// Quotes the way the log format expects: backslash and double quote escaped,
// control and non-ASCII bytes as \xNN, so that one request is one line.
void AppendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u >= 0x7f) {
            out += "\\x";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
}

} // namespace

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
    AppendEscaped(line, r.method);
    line += ' ';
    AppendEscaped(line, r.request_uri.empty() ? r.path : r.request_uri);
    line += ' ';
    AppendEscaped(line, r.protocol);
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
            w.Reset();
            w.WriteHeader(500);
            std::string text = "unknown error";
            errors::StackTrace stack;
            try {
                throw;
            } catch (const errors::ClientFacingError& e) {
                text = e.Error();
                stack = e.Stack();
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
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
