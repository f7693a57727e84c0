#pragma once

#include "peltakit/error/peltakit_error.h"

#include <stdexcept>
#include <string>

namespace peltakit::peltaio::genes {

/// An annotation table that cannot answer: a row outside the table, a column
/// shorter than "refs", a reference outside the scaffold or a dictionary, or
/// a table that cannot be encoded for its hash.
class AnnotationError : public peltakit::PeltakitError {
public:
    explicit AnnotationError(const std::string& message) : peltakit::PeltakitError(message) {}
};

} // namespace peltakit::peltaio::genes
