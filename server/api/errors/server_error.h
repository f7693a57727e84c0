#pragma once

#include "server/api/errors/client_facing_error.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace server::api::errors {

/// The kind of a ServerError. Any 64-bit value may be carried; values other
/// than the ten named ones have the text "Internal Server Error".
enum ServerErrorType : std::int64_t {
    ServerErrorInternal = 0,
    ServerErrorReclusterVantu = 1,
    ServerErrorCancelReclusterVantu = 2,
    ServerErrorRecluster = 3,
    ServerErrorDiffExpVantu = 4,
    ServerErrorDiffExp = 5,
    ServerErrorDiffExpData = 6,
    ServerErrorExportCSV = 7,
    ServerErrorBadInput = 8,
    ServerErrorPeltaIO = 9,
};

/// The text of a kind, e.g. "Bad Input Parameters (PeltaServer)".
std::string_view ServerErrorTypeText(ServerErrorType kind) noexcept;

/// The log text of any error: `Error()` for a client-facing error, else what().
std::string ErrorText(const std::exception_ptr& error);

/// A failure inside the server, wrapping the error that caused it. The client
/// sees only the kind's text; the cause goes to the log.
/// Status 400 for ServerErrorBadInput, 500 for every other kind.
class ServerError : public ClientFacingError {
public:
    /// @param kind  What failed.
    /// @param cause The error that caused it; must not be empty.
    ServerError(ServerErrorType kind, std::exception_ptr cause);
    /// The same with a plain error of text `cause` as the cause.
    ServerError(ServerErrorType kind, const std::string& cause);

    /// The cause's text at the time of raising.
    const std::string& Message() const noexcept { return my_message; }
    /// The cause.
    const std::exception_ptr& Err() const noexcept { return my_err; }
    /// The kind.
    ServerErrorType ErrType() const noexcept { return my_err_type; }

private:
    ServerError(ServerErrorType kind, std::exception_ptr cause, std::string cause_text);

    std::string my_message;
    std::exception_ptr my_err;
    ServerErrorType my_err_type;
};

/// Runs `fn` and turns anything it throws into a ServerError of `kind` with
/// the thrown error as its cause; returns what `fn` returns.
///     auto form = RaiseAs(ServerErrorBadInput, [&] { return DecodeMyForm(request); });
template <class Fn_>
decltype(auto) RaiseAs(ServerErrorType kind, Fn_&& fn) {
    try {
        return std::forward<Fn_>(fn)();
    } catch (...) {
        throw ServerError(kind, std::current_exception());
    }
}

} // namespace server::api::errors
