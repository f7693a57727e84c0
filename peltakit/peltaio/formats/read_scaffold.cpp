/*
 * Reads a block's JSON text and converts it to a Scaffold.
 */
#include "peltakit/peltaio/formats/read_scaffold.h"

#include "peltakit/peltaio/formats/json_block.h"
#include "peltakit/peltaio/pelta_errors.h"

namespace peltakit::peltaio::formats {

Scaffold ReadScaffoldFromSpec(PeltaReader& reader, const PeltaBlock& block) {
    return detail::ReadJsonBytesBlock(reader, block, "scaffold").get<Scaffold>();
}

// Checks that a block is present, then dereferences it, which selects the overload above rather
// than calling itself again.
Scaffold ReadScaffoldFromSpec(PeltaReader& reader, const std::optional<PeltaBlock>& block) {
    if (!block) {
        throw PeltaFormatError("scaffold block missing");
    }
    return ReadScaffoldFromSpec(reader, *block);
}

} // namespace peltakit::peltaio::formats
