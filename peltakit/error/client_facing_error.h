#pragma once

#include "peltakit/error/peltakit_error.h"
#include "peltakit/error/stack_trace.h"

#include <string>

namespace peltakit {

/// An error that knows its own HTTP answer. Library and handler code raise it
/// (or a class derived from it) and the server's error layer answers the
/// status `ClientErrorType()` with {"error": `ClientMessage()`} and writes
/// `Error()` to the log.
///
/// what() is the log text, `Error()`. The stack at construction is kept for
/// the log. Like every error of the dataset library it is a PeltakitError.
///
/// To add an error kind of your own, derive from this class (or from
/// `MessageError` for the common "Type: message" shape) and pass the three
/// texts to the constructor.
class ClientFacingError : public PeltakitError {
public:
    /// @param status         HTTP status of the answer.
    /// @param client_message Text sent to the client.
    /// @param log_text       Text written to the log (and returned by what()).
    ClientFacingError(int status, std::string client_message, const std::string& log_text);

    /// The HTTP status of the answer.
    int ClientErrorType() const noexcept { return my_status; }
    /// The text sent to the client.
    const std::string& ClientMessage() const noexcept { return my_client_message; }
    /// The text written to the log.
    std::string Error() const { return what(); }
    /// Where the error was made.
    const StackTrace& Stack() const noexcept { return my_stack; }

private:
    int my_status;
    std::string my_client_message;
    StackTrace my_stack;
};

} // namespace peltakit
