/*
 * Collects clause texts and their bound values in builders, then renders them as one SQL text and
 * one flat argument list. The Add methods append in call order and do not check the SQL, and the
 * text is put together when GetQueryString is called. Placeholders are positional, so
 * GetQueryString and GetArgs must walk the clauses in the same order; a change to one needs the
 * same change in the other. A subquery is rendered at once when it is added, while the members of
 * a union stay builders until the union itself is rendered.
 */
#include "peltakit/trevikfile/sqlite/query_builder.h"

namespace peltakit::trevikfile::sqlite {

namespace {

std::string JoinItems(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += items[i];
    }
    return out;
}

void Append(Args& to, const Args& from) { to.insert(to.end(), from.begin(), from.end()); }

/// GROUP BY, ORDER BY, LIMIT and the alias, shared by both builders.
std::string Tail(std::string text, const std::vector<std::string>& group_by, const std::vector<std::string>& order_by,
                 const std::optional<LimitClause>& limit, const std::string& as) {
    if (!group_by.empty()) {
        text += " GROUP BY " + JoinItems(group_by, ", ");
    }
    if (!order_by.empty()) {
        text += " ORDER BY " + JoinItems(order_by, ", ");
    }
    if (limit) {
        text += " LIMIT ? OFFSET ?";
    }
    // The brackets go on last so that they enclose the grouping, order and limit too.
    if (!as.empty()) {
        text = "(" + text + ") AS " + as;
    }
    return text;
}

// Mirrors the LIMIT ? OFFSET ? text of Tail: row count first, then offset, and nothing when no
// limit is set.
void AppendLimit(Args& args, const std::optional<LimitClause>& limit) {
    if (limit) {
        args.emplace_back(limit->Limit);
        args.emplace_back(limit->Offset);
    }
}

} // namespace

SelectQuery& SelectQuery::AddSelect(std::string item) {
    Select.push_back(std::move(item));
    return *this;
}
SelectQuery& SelectQuery::AddFrom(std::string item, Args args) {
    From.Clauses.push_back(std::move(item));
    Append(From.Arguments, args);
    return *this;
}
// Joins are rendered in the order they were added, so a clause may rely on aliases from earlier
// calls.
SelectQuery& SelectQuery::AddJoin(const std::string& join_type, const std::string& clause, Args args) {
    Join.Clauses.push_back(join_type + " JOIN " + clause);
    Append(Join.Arguments, args);
    return *this;
}
SelectQuery& SelectQuery::AddJoinSubquery(const std::string& join_type, const SelectQuery& sub,
                                          const std::string& on_clause) {
    Join.Clauses.push_back(join_type + " JOIN (" + sub.GetQueryString() + ") " + on_clause);
    // The subquery's values go in at the position its text takes among the joins, so earlier and
    // later joins keep their own values.
    Append(Join.Arguments, sub.GetArgs());
    return *this;
}
// Conditions are joined by AND without added brackets, so one with OR at its top level must bring
// its own, as makeGeneIdFilter does.
SelectQuery& SelectQuery::AddWhere(std::string condition, Args args) {
    Where.Clauses.push_back(std::move(condition));
    Append(Where.Arguments, args);
    return *this;
}
SelectQuery& SelectQuery::AddNumericOperatorWhere(const std::string& field, const NumericOperator& op) {
    return AddWhere("(" + field + " " + op.SQLOperator() + " ?)", {op.SQLValue()});
}
SelectQuery& SelectQuery::AddWhereInSubquery(const std::string& column, const SelectQuery& sub) {
    return AddWhere(column + " IN (" + sub.GetQueryString() + ")", sub.GetArgs());
}
SelectQuery& SelectQuery::AddGroupBy(std::vector<std::string> items) {
    GroupBy.insert(GroupBy.end(), items.begin(), items.end());
    return *this;
}
SelectQuery& SelectQuery::AddOrderBy(std::vector<std::string> items) {
    OrderBy.insert(OrderBy.end(), items.begin(), items.end());
    return *this;
}
SelectQuery& SelectQuery::AddLimit(std::int64_t limit, std::int64_t offset) {
    Limit = LimitClause{limit, offset};
    return *this;
}

// Without select items the result is an empty text, although GetArgs still returns whatever was
// bound.
std::string SelectQuery::GetQueryString() const {
    if (Select.empty()) {
        return {};
    }
    std::string text = "SELECT " + JoinItems(Select, ", ");
    if (!From.Clauses.empty()) {
        text += " FROM " + JoinItems(From.Clauses, ", ");
    }
    for (const std::string& j : Join.Clauses) {
        text += " " + j;
    }
    if (!Where.Clauses.empty()) {
        text += " WHERE " + JoinItems(Where.Clauses, " AND ");
    }
    return Tail(std::move(text), GroupBy, OrderBy, Limit, As);
}

// Follows the order of the placeholders in the text. With 1 bound in From, 2 in Join, 3 in Where
// and a limit of 10 from offset 0, the list is 1, 2, 3, 10, 0. Select, GROUP BY and ORDER BY items
// carry no arguments, so they must not contain placeholders.
Args SelectQuery::GetArgs() const {
    Args args = From.Arguments;
    Append(args, Join.Arguments);
    Append(args, Where.Arguments);
    AppendLimit(args, Limit);
    return args;
}

UnionQuery& UnionQuery::AddQuery(std::vector<SelectQuery> queries) {
    for (SelectQuery& q : queries) {
        Queries.push_back(std::move(q));
    }
    return *this;
}
UnionQuery& UnionQuery::AddGroupBy(std::vector<std::string> items) {
    GroupBy.insert(GroupBy.end(), items.begin(), items.end());
    return *this;
}
UnionQuery& UnionQuery::AddOrderBy(std::vector<std::string> items) {
    OrderBy.insert(OrderBy.end(), items.begin(), items.end());
    return *this;
}
UnionQuery& UnionQuery::AddLimit(std::int64_t limit, std::int64_t offset) {
    Limit = LimitClause{limit, offset};
    return *this;
}

// Plain UNION also removes duplicate rows across members. SQLite accepts ORDER BY and LIMIT only
// after the last member, so set them on the union and not on the queries inside it.
std::string UnionQuery::GetQueryString() const {
    std::string text;
    for (std::size_t i = 0; i < Queries.size(); ++i) {
        if (i > 0) {
            text += " UNION ";
        }
        text += Queries[i].GetQueryString();
    }
    return Tail(std::move(text), GroupBy, OrderBy, Limit, As);
}

// Values follow member by member, as the texts do, and the union's own limit comes last.
Args UnionQuery::GetArgs() const {
    Args args;
    for (const SelectQuery& q : Queries) {
        Append(args, q.GetArgs());
    }
    AppendLimit(args, Limit);
    return args;
}

std::string inQuestionMarks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += i == 0 ? "?" : ",?";
    }
    return out;
}

// Text and arguments are rendered by two separate calls on a const query, so the order in which
// they are evaluated does not matter.
Rows ExecuteQuery(const Query& query, Database& db) { return db.Query(query.GetQueryString(), query.GetArgs()); }

} // namespace peltakit::trevikfile::sqlite
