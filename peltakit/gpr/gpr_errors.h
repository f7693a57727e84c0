#pragma once

#include "peltakit/error/peltakit_error.h"

// Client-facing errors of the slide layout readers. Each answers 400 with
// {"error": message}; the log text names the kind.

#include "peltakit/error/client_facing_error.h"
#include "peltakit/error/message_error.h"

#include <string>

namespace peltakit::gpr {

/// A GPR file, or the shared ATF header block of either file kind, that is
/// not laid out as expected.
class GPRFormatError : public peltakit::MessageError {
public:
    explicit GPRFormatError(const std::string& message) : MessageError("GPRFormatError", 400, message) {}
};

/// A GAL file that is not laid out as expected.
class GALFormatError : public peltakit::MessageError {
public:
    explicit GALFormatError(const std::string& message) : MessageError("GALFormatError", 400, message) {}
};

/// A capture-area name that the slide's block maps lack.
class InvalidAreaError : public peltakit::ClientFacingError {
public:
    explicit InvalidAreaError(const std::string& area)
        : ClientFacingError(400, Text(area), Text(area)), my_area(area) {}
    const std::string& Area() const noexcept { return my_area; }

private:
    static std::string Text(const std::string& area) {
        return "The specified area is invalid for the slide version: " + area;
    }
    std::string my_area;
};

/// A number field of a layout file that does not convert; not client-facing.
class NumberFormatError : public peltakit::PeltakitError {
public:
    using peltakit::PeltakitError::PeltakitError;
};

} // namespace peltakit::gpr
