#pragma once

/// The JSON form of the annotation tables' columns, for their Bind lists.

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/json/binder.h"
#include "peltakit/util/json/find_field.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace peltakit::peltaio::genes::detail {

/// A column: a JSON list of texts, or of integers that must fit the column's
/// width (taken exactly, never through a double). Strands and types are
/// written as numbers.
struct Column {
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
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T_>::max())) {
                where.Fail(JsonProblem::OutOfRange, "holds an integer out of range", v.type_name());
            }
            return static_cast<T_>(u);
        }
        if (v.is_number_integer()) {
            const auto s = v.get<std::int64_t>();
            if (s < static_cast<std::int64_t>(std::numeric_limits<T_>::min()) ||
                (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T_>::max()))) {
                where.Fail(JsonProblem::OutOfRange, "holds an integer out of range", v.type_name());
            }
            return static_cast<T_>(s);
        }
        where.Fail(JsonProblem::NotInteger, "holds a value that is not an integer", v.type_name());
    }
};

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
