#pragma once

/// Column reading and writing shared by the two annotation tables.

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/scaffold.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace peltakit::peltaio::genes::detail {

/// Reads the column `key` of `table` into `out`: a missing or null member
/// gives an empty column and records `key` in `absent`.
/// @throws PeltaFormatError when the member is not a list of `T_`.
template <class T_>
void ReadColumn(const nlohmann::json& table, std::string_view key, std::string_view what, std::vector<T_>& out,
                std::set<std::string>& absent) {
    out.clear();
    const nlohmann::json* column = FindField(table, key);
    if (column == nullptr || column->is_null()) {
        absent.emplace(key);
        return;
    }
    auto fail = [&](const char* problem) {
        throw PeltaFormatError(std::string(what) + ": \"" + std::string(key) + "\" " + problem);
    };
    if (!column->is_array()) {
        fail("is not a list");
    }
    out.reserve(column->size());
    for (const nlohmann::json& v : *column) {
        if constexpr (std::is_same_v<T_, std::string>) {
            if (!v.is_string()) {
                fail("holds a value that is not a string");
            }
            out.push_back(v.get_ref<const std::string&>());
        } else {
            static_assert(std::is_integral_v<T_>);
            // Integers are taken exactly and must fit the column's width.
            if (v.is_number_unsigned()) {
                const auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<T_>::max())) {
                    fail("holds an integer out of range");
                }
                out.push_back(static_cast<T_>(u));
            } else if (v.is_number_integer()) {
                const auto s = v.get<std::int64_t>();
                if (s < static_cast<std::int64_t>(std::numeric_limits<T_>::min()) ||
                    (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T_>::max()))) {
                    fail("holds an integer out of range");
                }
                out.push_back(static_cast<T_>(s));
            } else {
                fail("holds a value that is not an integer");
            }
        }
    }
}

/// The table's scaffold member; an empty scaffold when missing or null.
Scaffold ReadScaffoldMember(const nlohmann::json& table);

/// Writes a column, as null when it is empty and was absent when read.
template <class T_>
void WriteColumn(nlohmann::ordered_json& table, const char* key, const std::vector<T_>& column,
                 const std::set<std::string>& absent) {
    if (column.empty() && absent.count(key) > 0) {
        table[key] = nullptr;
        return;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const T_& v : column) {
        if constexpr (std::is_same_v<T_, std::int8_t>) {
            list.push_back(static_cast<int>(v)); // a number, not a character
        } else {
            list.push_back(v);
        }
    }
    table[key] = std::move(list);
}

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
