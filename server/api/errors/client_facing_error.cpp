/*
 * Keeps the two texts apart: log_text becomes what(), while client_message is stored separately.
 */
#include "server/api/errors/client_facing_error.h"

#include <utility>

namespace server::api::errors {

ClientFacingError::ClientFacingError(int status, std::string client_message, const std::string& log_text)
    : std::runtime_error(log_text), my_status(status), my_client_message(std::move(client_message)) {}

} // namespace server::api::errors
