#pragma once

// Helpers shared by the query files of this package; not part of its API.

#include "peltakit/trevikfile/sqlite/trevik_db_info.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peltakit::trevikfile::sqlite::internal {

/// One result column and the field of a row record it is scanned into.
template <class Owner_, class Field_>
struct Column {
    std::string_view Name;
    Field_ Owner_::*Field;
};

/// A column named `name` scanned into `field`.
template <class Owner_, class Field_>
constexpr Column<Owner_, Field_> Col(std::string_view name, Field_ Owner_::*field) {
    return {name, field};
}

/// Every row of the cursor as a Row_, each listed column scanned into its
/// field by name (fields not listed keep their default value).
template <class Row_, class... Columns_>
std::vector<Row_> ScanAll(Rows rows, const Columns_&... columns) {
    std::vector<Row_> out;
    while (rows.Next()) {
        Row_ row{};
        (rows.Scan(columns.Name, row.*(columns.Field)), ...);
        out.push_back(std::move(row));
    }
    return out;
}

/// Every row of the cursor into ClonotypeChain records, by column name.
ClonotypeChainList ReadClonotypeChains(Rows rows);

/// A GROUP_CONCAT text split at every ",".
std::vector<std::string> SplitComma(const std::string& text);

} // namespace peltakit::trevikfile::sqlite::internal
