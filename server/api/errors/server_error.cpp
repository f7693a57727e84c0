/*
 * Builds errors that show the client a fixed text per kind and keep the cause for the log. Both
 * public constructors reduce their argument to an exception pointer plus its text and delegate to
 * the private one, which sets the status and both messages. ErrorText has to rethrow the pointer
 * to read it, as an exception_ptr gives no direct access to its object.
 */
#include "server/api/errors/server_error.h"

#include <stdexcept>

namespace server::api::errors {

std::string_view ServerErrorTypeText(ServerErrorType kind) noexcept {
    switch (kind) {
    case ServerErrorInternal: return "Internal Peltaserver error";
    case ServerErrorReclusterVantu: return "Reclustering failed (Vantu)";
    case ServerErrorCancelReclusterVantu: return "Cancel Reclustering failed (Vantu)";
    case ServerErrorRecluster: return "Reclustering failed (PeltaServer)";
    case ServerErrorDiffExpVantu: return "DiffExpression Failed (Vantu)";
    case ServerErrorDiffExp: return "DiffExpression Failed (PeltaServer)";
    case ServerErrorDiffExpData: return "Failed to get DiffExpression data (PeltaServer)";
    case ServerErrorExportCSV: return "Export to CSV Failed (PeltaServer)";
    case ServerErrorBadInput: return "Bad Input Parameters (PeltaServer)";
    case ServerErrorPeltaIO: return "Pelta IO error";
    }
    // The switch has no default, so values without a name, such as 42 or -1, end up here.
    return "Internal Server Error";
}

std::string ErrorText(const std::exception_ptr& error) {
    if (!error) {
        return "";
    }
    // ClientFacingError derives from std::runtime_error, so its clause must come before the one
    // for std::exception to be reached.
    try {
        std::rethrow_exception(error);
    } catch (const ClientFacingError& e) {
        return e.Error();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

ServerError::ServerError(ServerErrorType kind, std::exception_ptr cause) : ServerError(kind, cause, ErrorText(cause)) {}

ServerError::ServerError(ServerErrorType kind, const std::string& cause)
    : ServerError(kind, std::make_exception_ptr(std::runtime_error(cause)), cause) {}

// The base is initialised before the members, so cause_text is still whole when the log text is
// built and may be moved afterwards.
ServerError::ServerError(ServerErrorType kind, std::exception_ptr cause, std::string cause_text)
    : ClientFacingError(kind == ServerErrorBadInput ? 400 : 500, std::string(ServerErrorTypeText(kind)),
                        "ErrorType: " + std::string(ServerErrorTypeText(kind)) + " ServerError: " + cause_text),
      my_message(std::move(cause_text)), my_err(std::move(cause)), my_err_type(kind) {
    // Tests my_err because cause has already been moved from.
    if (!my_err) {
        throw std::invalid_argument("ServerError needs a cause");
    }
}

} // namespace server::api::errors
