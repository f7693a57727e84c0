/*
 * Passes the log text to the base as what() and keeps the client's answer separately.
 */
#include "peltakit/error/client_facing_error.h"

#include <utility>

namespace peltakit {

ClientFacingError::ClientFacingError(int status, std::string client_message, const std::string& log_text)
    : PeltakitError(log_text), my_status(status), my_client_message(std::move(client_message)) {}

} // namespace peltakit
