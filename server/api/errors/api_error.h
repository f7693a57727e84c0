#pragma once

#include <stdexcept>
#include <string>

namespace server::api::errors {

/// Base of the errors the data server's own request code raises for input it
/// cannot decode or state it cannot find: forms, JSON bodies, gene queries,
/// templates, the run record, the working-copy store. Callers catch the kind
/// they handle; a kind nobody handles reaches the error layer, which answers
/// `ClientErrorType()` with an empty body and writes what() to the log.
///
/// Kinds whose text is fit for the client derive from ClientFacingError
/// instead; these carry no client text, and every kind so far is answered 500.
class ApiError : public std::runtime_error {
public:
    /// @param message Log text, returned by what().
    /// @param status  HTTP status of the answer when the error is not handled.
    explicit ApiError(const std::string& message, int status = 500) : std::runtime_error(message), my_status(status) {}

    /// The HTTP status of the answer when the error reaches the error layer.
    int ClientErrorType() const noexcept { return my_status; }

private:
    int my_status;
};

} // namespace server::api::errors
