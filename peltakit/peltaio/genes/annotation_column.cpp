/*
 * Turns a JSON field failure into a PeltaFormatError, quoting the key unless the failure concerns
 * the whole value.
 */
#include "peltakit/peltaio/genes/annotation_column.h"

namespace peltakit::peltaio::genes::detail {

void FailTable(const util::json::FieldFailure& failure) {
    if (failure.Whole) {
        throw PeltaFormatError(std::string(failure.Record) + ": " + failure.Text);
    }
    throw PeltaFormatError(std::string(failure.Record) + ": \"" + std::string(failure.Key) + "\" " + failure.Text);
}

} // namespace peltakit::peltaio::genes::detail
