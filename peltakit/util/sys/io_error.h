#pragma once

#include "peltakit/error/peltakit_error.h"

#include <string>

namespace peltakit::util::sys {

/// A system call on a file, pipe or process failed. The text is
/// "cannot <operation> <path>: <strerror(errno)>", or
/// "cannot <operation>: <strerror(errno)>" when there is no path; the parts
/// stay readable for callers that word their own message.
class IoError : public PeltakitError {
public:
    IoError(std::string operation, std::string path, int error_number);
    /// The same failure worded as `text`, for the places whose message is
    /// fixed (a text the user or a peer reads as it stands); the parts stay
    /// as given.
    IoError(const std::string& text, std::string operation, std::string path, int error_number);

    const std::string& operation() const noexcept { return my_operation; }
    const std::string& path() const noexcept { return my_path; }
    int error_number() const noexcept { return my_error_number; }

private:
    std::string my_operation;
    std::string my_path;
    int my_error_number;
};

} // namespace peltakit::util::sys
