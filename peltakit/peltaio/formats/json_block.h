#pragma once

#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/pelta_reader.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace peltakit::peltaio::formats::detail {

/// Reads `block` whole and parses the byte list it must decode to as JSON.
/// `what` names the content in messages.
/// @throws PeltaFormatError when the block does not hold bytes or the text is
/// not JSON; the block read's failures.
nlohmann::json ReadJsonBytesBlock(PeltaReader& reader, const PeltaBlock& block, std::string_view what);

} // namespace peltakit::peltaio::formats::detail
