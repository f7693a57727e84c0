/*
 * Builds the exception for a failed system call, either composing its text from the parts or
 * taking a fixed one.
 */
#include "peltakit/util/sys/io_error.h"

#include <cstring>
#include <utility>

namespace peltakit::util::sys {
namespace {

// Runs while the base class is initialised, before the parts are moved into the members, so both
// strings are still whole here.
std::string IoErrorText(const std::string& operation, const std::string& path, int error_number) {
    std::string text = "cannot " + operation;
    if (!path.empty()) {
        text += " " + path;
    }
    return text + ": " + std::strerror(error_number);
}

} // namespace

IoError::IoError(std::string operation, std::string path, int error_number)
    : PeltakitError(IoErrorText(operation, path, error_number)), my_operation(std::move(operation)),
      my_path(std::move(path)), my_error_number(error_number) {}

IoError::IoError(const std::string& text, std::string operation, std::string path, int error_number)
    : PeltakitError(text), my_operation(std::move(operation)), my_path(std::move(path)), my_error_number(error_number) {
}

} // namespace peltakit::util::sys
