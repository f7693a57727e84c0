/*
 * Builds the PeltaIoError text from operation, path and reason; the reason is strerror's text for
 * an errno value or the caller's own, which stores 0.
 */
#include "peltakit/peltaio/pelta_errors.h"

#include <cstring>

namespace peltakit::peltaio {

PeltaIoError::PeltaIoError(const std::string& operation, const std::string& path, int error_number)
    : peltakit::PeltakitError(operation + " " + path + ": " + std::strerror(error_number)),
      my_error_number(error_number) {}

PeltaIoError::PeltaIoError(const std::string& operation, const std::string& path, const std::string& reason)
    : peltakit::PeltakitError(operation + " " + path + ": " + reason), my_error_number(0) {}

} // namespace peltakit::peltaio
