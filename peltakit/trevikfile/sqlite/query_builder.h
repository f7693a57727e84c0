#pragma once

/// Builders of the working-database statements. A builder keeps each clause
/// as a list of texts with its positional arguments beside it, and renders
/// one SQL text plus one argument list in placeholder order:
///
///     SELECT <select, joined by ", ">
///     [ FROM <from, joined by ", ">]
///     [ <join>]...                 (each join text already holds its keyword)
///     [ WHERE <where, joined by " AND ">]
///     [ GROUP BY <items>] [ ORDER BY <items>] [ LIMIT ? OFFSET ?]
///
/// and, with an alias, "(<text>) AS <alias>". Arguments come From, Join,
/// Where, then limit and offset. Clause texts are trusted: only fixed texts,
/// numbers formatted here and validated letters go into them; every value
/// from a client is an argument.

#include "peltakit/trevikfile/sqlite/sql_access.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peltakit::trevikfile::sqlite {

struct ClauseWithArgs {
    std::vector<std::string> Clauses;
    Args Arguments;
};

struct LimitClause {
    std::int64_t Limit = 0;  ///< row count
    std::int64_t Offset = 0; ///< rows skipped
};

/// What both builders offer.
class Query {
public:
    virtual ~Query() = default;
    virtual Args GetArgs() const = 0;
    virtual std::string GetQueryString() const = 0;
    std::pair<std::string, Args> GetQuery() const { return {GetQueryString(), GetArgs()}; }
};

/// A numeric threshold: its comparison text and the value to bind.
class NumericOperator {
public:
    virtual ~NumericOperator() = default;
    virtual std::string SQLOperator() const = 0;
    virtual Value SQLValue() const = 0;
};

class SelectQuery final : public Query {
public:
    std::vector<std::string> Select;
    ClauseWithArgs From;
    ClauseWithArgs Join;
    ClauseWithArgs Where;
    std::vector<std::string> GroupBy;
    std::vector<std::string> OrderBy;
    std::optional<LimitClause> Limit;
    std::string As;

    SelectQuery& AddSelect(std::string item);
    SelectQuery& AddFrom(std::string item, Args args = {});
    /// Appends join type + " JOIN " + clause (an empty type gives a plain join
    /// whose text starts with a blank).
    SelectQuery& AddJoin(const std::string& join_type, const std::string& clause, Args args = {});
    /// Appends join type + " JOIN (" + subquery text + ") " + on-clause and a
    /// copy of the subquery's arguments; later changes to `sub` do not reach
    /// this query.
    SelectQuery& AddJoinSubquery(const std::string& join_type, const SelectQuery& sub, const std::string& on_clause);
    SelectQuery& AddWhere(std::string condition, Args args = {});
    /// "(" + field + " " + SQLOperator() + " ?)" with SQLValue() bound.
    SelectQuery& AddNumericOperatorWhere(const std::string& field, const NumericOperator& op);
    /// column + " IN (" + subquery text + ")" with a copy of its arguments.
    SelectQuery& AddWhereInSubquery(const std::string& column, const SelectQuery& sub);
    SelectQuery& AddGroupBy(std::vector<std::string> items);
    SelectQuery& AddOrderBy(std::vector<std::string> items);
    /// Sets the limit, replacing any earlier one.
    SelectQuery& AddLimit(std::int64_t limit, std::int64_t offset);
    void AddAs(std::string alias) { As = std::move(alias); }
    bool IsEmpty() const noexcept { return Select.empty(); }

    std::string GetQueryString() const override;
    Args GetArgs() const override;
};

class UnionQuery final : public Query {
public:
    std::vector<SelectQuery> Queries;
    std::vector<std::string> GroupBy;
    std::vector<std::string> OrderBy;
    std::optional<LimitClause> Limit;
    std::string As;

    UnionQuery& AddQuery(std::vector<SelectQuery> queries);
    UnionQuery& AddGroupBy(std::vector<std::string> items);
    UnionQuery& AddOrderBy(std::vector<std::string> items);
    UnionQuery& AddLimit(std::int64_t limit, std::int64_t offset);
    void AddAs(std::string alias) { As = std::move(alias); }
    bool IsEmpty() const noexcept { return Queries.empty(); }

    /// Member texts joined by " UNION ", then the union's own GROUP BY,
    /// ORDER BY, LIMIT and alias.
    std::string GetQueryString() const override;
    Args GetArgs() const override;
};

/// n placeholders joined by commas without blanks: "?,?,?"; "" for 0.
std::string inQuestionMarks(std::size_t n);

/// Runs the query's text with its arguments.
Rows ExecuteQuery(const Query& query, Database& db);

} // namespace peltakit::trevikfile::sqlite
