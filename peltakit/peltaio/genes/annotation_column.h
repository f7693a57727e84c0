#pragma once

/// The JSON form of the annotation tables' columns, for their Bind lists,
/// and the row operations those lists drive: row checks, swaps and sorting
/// cover every per-row column the list names.

#include "peltakit/peltaio/genes/annotation_json.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/json/checked_number.h"
#include "peltakit/util/json/binder.h"
#include "peltakit/util/json/find_field.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace peltakit::peltaio::genes::detail {

/// Which rows a column holds entries for.
enum class ColumnRows {
    Each,       ///< one entry per row
    EachOrNone, ///< one entry per row, or no entries at all
    Dictionary, ///< entries the rows point into, not one per row
};

/// A column: a JSON list of texts, or of integers that must fit the column's
/// width (taken exactly, never through a double). Strands and types are
/// written as numbers.
struct Column {
    ColumnRows Rows = ColumnRows::Each;

    /// @throws PeltaFormatError (through the table's OnJsonFailure) when `j`
    /// is not such a list.
    template <class T_>
    void Read(const nlohmann::json& j, std::vector<T_>& out, const util::json::Where& where) const {
        using util::json::JsonProblem;
        if (!j.is_array()) {
            where.Fail(JsonProblem::NotList, "is not a list", j.type_name());
        }
        std::vector<T_> column;
        column.reserve(j.size());
        for (const nlohmann::json& v : j) {
            if constexpr (std::is_same_v<T_, std::string>) {
                if (!v.is_string()) {
                    where.Fail(JsonProblem::NotString, "holds a value that is not a string", v.type_name());
                }
                column.push_back(v.get_ref<const std::string&>());
            } else {
                static_assert(std::is_integral_v<T_>);
                column.push_back(ReadInteger<T_>(v, where));
            }
        }
        out = std::move(column);
    }

    template <class T_>
    nlohmann::ordered_json Write(const std::vector<T_>& column) const {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const T_& v : column) {
            if constexpr (std::is_same_v<T_, std::int8_t>) {
                list.push_back(static_cast<int>(v)); // a number, not a character
            } else {
                list.push_back(v);
            }
        }
        return list;
    }

private:
    template <class T_>
    static T_ ReadInteger(const nlohmann::json& v, const util::json::Where& where) {
        using util::json::JsonProblem;
        if (!v.is_number_integer()) { // also unsigned; a written fraction or exponent is refused
            where.Fail(JsonProblem::NotInteger, "holds a value that is not an integer", v.type_name());
        }
        T_ out{};
        if (util::json::ConvertNumber(v, out) != util::json::NumberProblem::None) {
            where.Fail(JsonProblem::OutOfRange, "holds an integer out of range", v.type_name());
        }
        return out;
    }
};

/// Calls `f(key, column, rows)` for every column of a table's Bind list
/// that holds one entry per row, in the listed order.
template <class F_>
class RowColumnVisitor {
public:
    explicit RowColumnVisitor(F_& f) : my_f(f) {}

    template <class T_>
    void operator()(std::string_view, T_&) {} // not a column

    template <class T_>
    void operator()(std::string_view key, T_& column, const Column& codec) {
        if (codec.Rows != ColumnRows::Dictionary) {
            my_f(key, column, codec.Rows);
        }
    }

private:
    F_& my_f;
};

template <class Table_, class F_>
void ForEachRowColumn(Table_& table, F_ f) {
    RowColumnVisitor<F_> visitor(f);
    std::remove_const_t<Table_>::Bind(visitor, table);
}

/// Fails unless every per-row column has an entry for `row` (a column that
/// may be empty only when it is not).
/// @throws AnnotationError
template <class Table_>
void RequireRow(const Table_& table, std::size_t row) {
    ForEachRowColumn(table, [&](std::string_view key, const auto& column, ColumnRows rows) {
        if (rows == ColumnRows::EachOrNone && column.empty()) {
            return;
        }
        RequireEntry(column.size(), row, Table_::kJsonName, key);
    });
}

/// Row order: by ref, then start, then end.
/// @throws AnnotationError when a row lacks one of the three.
template <class Table_>
bool LessRow(const Table_& table, std::size_t i, std::size_t j) {
    for (std::size_t row : {i, j}) {
        RequireEntry(table.Refs.size(), row, Table_::kJsonName, "refs");
        RequireEntry(table.Starts.size(), row, Table_::kJsonName, "starts");
        RequireEntry(table.Ends.size(), row, Table_::kJsonName, "ends");
    }
    if (table.Refs[i] != table.Refs[j]) {
        return table.Refs[i] < table.Refs[j];
    }
    if (table.Starts[i] != table.Starts[j]) {
        return table.Starts[i] < table.Starts[j];
    }
    return table.Ends[i] < table.Ends[j];
}

/// Exchanges rows i and j in every per-row column; a column that may be
/// empty only when it holds one entry per row.
/// @throws AnnotationError, before moving anything, when a column that must
/// hold every row lacks one of the two.
template <class Table_>
void SwapRows(Table_& table, std::size_t i, std::size_t j) {
    for (std::size_t row : {i, j}) {
        ForEachRowColumn(table, [&](std::string_view key, const auto& column, ColumnRows rows) {
            if (rows == ColumnRows::Each) {
                RequireEntry(column.size(), row, Table_::kJsonName, key);
            }
        });
    }
    const std::size_t len = table.Len();
    ForEachRowColumn(table, [&](std::string_view, auto& column, ColumnRows rows) {
        if (rows == ColumnRows::Each || column.size() == len) {
            std::swap(column[i], column[j]);
        }
    });
}

/// Sorts the rows in the order of LessRow (rows equal in all three keys keep
/// no defined order).
/// @throws AnnotationError, before moving anything, when a column that must
/// hold every row is shorter than the table.
template <class Table_>
void SortRows(Table_& table) {
    const std::size_t len = table.Len();
    if (len == 0) {
        return;
    }
    // Checking the last row covers every row of a column.
    ForEachRowColumn(table, [&](std::string_view key, const auto& column, ColumnRows rows) {
        if (rows == ColumnRows::Each) {
            RequireEntry(column.size(), len - 1, Table_::kJsonName, key);
        }
    });
    const std::vector<std::size_t> order = SortedOrder(table.Refs, table.Starts, table.Ends, len);
    ForEachRowColumn(table, [&](std::string_view, auto& column, ColumnRows rows) {
        if (rows == ColumnRows::Each || column.size() == len) {
            ApplyOrder(column, order);
        }
    });
}

/// Throws the PeltaFormatError of a table member that does not fit:
/// "<table>: \"<key>\" <problem>", or "<table>: not a JSON object".
[[noreturn]] void FailTable(const util::json::FieldFailure& failure);

/// Lists in `absent` the keys of the columns that a table's Bind list names
/// and `object` lacks or holds as null.
class AbsentColumns {
public:
    AbsentColumns(const nlohmann::json& object, std::set<std::string>& absent) : my_object(object), my_absent(absent) {}

    template <class T_>
    void operator()(std::string_view, const T_&) {} // not a column

    template <class T_>
    void operator()(std::string_view key, const std::vector<T_>&, const Column&) {
        const nlohmann::json* member = util::json::FindField(my_object, key);
        if (member == nullptr || member->is_null()) {
            my_absent.emplace(key);
        }
    }

private:
    const nlohmann::json& my_object;
    std::set<std::string>& my_absent;
};

/// Reads a table from its stored JSON object; the columns it lacks or holds
/// as null go to its AbsentKeys.
/// @throws PeltaFormatError
template <class Table_>
Table_ ReadTable(const nlohmann::json& j) {
    Table_ table = util::json::ReadRecord<Table_>(j);
    AbsentColumns absent(j, table.AbsentKeys);
    Table_::Bind(absent, table);
    return table;
}

/// The stored JSON object of a table: a column that was absent when read is
/// written as null while it is still empty, so that the content hash stays
/// that of the stored text.
template <class Table_>
nlohmann::ordered_json WriteTable(const Table_& table) {
    nlohmann::ordered_json j = util::json::WriteRecord(table);
    for (const std::string& key : table.AbsentKeys) {
        if (auto it = j.find(key); it != j.end() && it->is_array() && it->empty()) {
            *it = nullptr;
        }
    }
    return j;
}

} // namespace peltakit::peltaio::genes::detail
