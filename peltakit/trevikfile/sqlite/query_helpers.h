#pragma once

// Helpers shared by the query files of this package; not part of its API.

#include "peltakit/trevikfile/sqlite/trevik_db_info.h"

#include <string>
#include <vector>

namespace peltakit::trevikfile::sqlite::internal {

/// Every row of the cursor into ClonotypeChain records, by column name.
ClonotypeChainList readClonotypeChains(Rows rows);

/// A GROUP_CONCAT text split at every ",".
std::vector<std::string> splitComma(const std::string& text);

} // namespace peltakit::trevikfile::sqlite::internal
