#pragma once

#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/scaffold.h"

#include <optional>

namespace peltakit::peltaio::formats {

/// Reads a run's scaffold block: the whole block, which must decode to a
/// byte list holding the scaffold's JSON form.
/// @throws the block read's failures; PeltaFormatError when the block does
/// not hold bytes or its text is not a scaffold.
Scaffold ReadScaffoldFromSpec(PeltaReader& reader, const PeltaBlock& block);

/// As above for a record's optional block.
/// @throws PeltaFormatError "scaffold block missing" when there is none.
Scaffold ReadScaffoldFromSpec(PeltaReader& reader, const std::optional<PeltaBlock>& block);

} // namespace peltakit::peltaio::formats
