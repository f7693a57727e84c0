#pragma once

#include "peltakit/error/client_facing_error.h"

#include <string>

namespace peltakit {

/// A client-facing error with one text, `Message`, that is sent to the client
/// as it is; the log text is the type name, ": " and the message.
///
/// Packages define their own kinds in one line each:
///     class ExpressionError : public MessageError {
///     public:
///         explicit ExpressionError(const std::string& message) : MessageError("ExpressionError", 422, message) {}
///     };
class MessageError : public ClientFacingError {
public:
    MessageError(const std::string& type_name, int status, const std::string& message)
        : ClientFacingError(status, message, type_name + ": " + message), my_message(message) {}

    const std::string& Message() const noexcept { return my_message; }

private:
    std::string my_message;
};

} // namespace peltakit
