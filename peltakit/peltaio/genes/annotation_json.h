#pragma once

/// Hashing, row checks and ordering shared by the two annotation tables.

#include "peltakit/peltaio/scaffold.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::peltaio::genes::detail {

/// MD5 of the compact JSON text of `table` as 32 lower-case hexadecimal digits.
/// @throws AnnotationError when the table cannot be encoded (invalid UTF-8).
std::string HashJson(const nlohmann::ordered_json& table);

/// The contig name of reference `ref`, checked against the scaffold.
/// @throws AnnotationError naming `what` and row `row`.
const std::string& ContigName(const Scaffold& scaffold, std::int64_t ref, std::string_view what, std::size_t row);

/// Fails unless `column` has an entry for row `row`.
/// @throws AnnotationError
void RequireEntry(std::size_t size, std::size_t row, std::string_view what, std::string_view key);

/// The permutation that orders rows by ref, then start, then end.
std::vector<std::size_t> SortedOrder(const std::vector<std::int64_t>& refs, const std::vector<std::int64_t>& starts,
                                     const std::vector<std::int64_t>& ends, std::size_t rows);

/// Reorders the first order.size() entries of `column` so that entry k
/// becomes the old entry order[k].
template <class T_>
void ApplyOrder(std::vector<T_>& column, const std::vector<std::size_t>& order) {
    std::vector<T_> sorted;
    sorted.reserve(order.size());
    for (std::size_t k : order) {
        sorted.push_back(std::move(column[k]));
    }
    std::move(sorted.begin(), sorted.end(), column.begin());
}

} // namespace peltakit::peltaio::genes::detail
