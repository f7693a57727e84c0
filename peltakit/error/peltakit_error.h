#pragma once

#include <stdexcept>

namespace peltakit {

/// Base of every exception the dataset library throws: format faults,
/// I/O failures, bad records, bad barcodes. A caller that turns the
/// library's failures into an answer catches this kind; anything else
/// (std::bad_alloc, a logic error) is not the library's verdict on the
/// input and is left to reach the caller's own error layer.
class PeltakitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace peltakit
