#pragma once

#include "peltakit/error/peltakit_error.h"

/// The SQL access layer over SQLite 3 that the working-database queries use:
/// one connection per handle, statements run with positional arguments, a
/// row cursor whose columns are read by result-column name (the alias, or
/// the bare column name without its table prefix, compared in lower case),
/// and list expansion of "IN (?)" placeholders.
///
/// Every connection gets our own like() (two and three arguments): ASCII
/// letters match without regard to case, "%" any run of characters, "_" one
/// character, and BLOB values are matched by their bytes, so the CDR3
/// columns (stored as blobs) match text patterns.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace peltakit::trevikfile::sqlite {

/// SQL NULL as an argument.
struct Null {
    friend bool operator==(Null, Null) { return true; }
};
/// Bytes bound as a BLOB.
struct Blob {
    std::string Bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};
/// A list of integers standing for one "?" before list expansion.
using IntList = std::vector<std::int64_t>;

/// One argument value.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob, IntList>;
using Args = std::vector<Value>;

/// A failure of the database engine or of this layer; the text is the
/// engine's message, or this layer's.
class SqlError : public peltakit::PeltakitError {
public:
    explicit SqlError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// A get that found no row: "sql: no rows in result set".
class NoRowsError : public SqlError {
public:
    NoRowsError() : SqlError("sql: no rows in result set") {}
};

/// Replaces the "?" that stands for each IntList argument by one placeholder
/// per value, joined by ", ", and splices the values into the arguments.
/// @throws SqlError "sql: cannot expand an empty list" for an empty list,
/// "sql: more arguments than placeholders" when the text runs out of "?".
std::pair<std::string, Args> ExpandLists(std::string_view text, const Args& args);

class Database;

/// A row cursor over one statement. Columns are read by result name; a name
/// the result does not have leaves the target unchanged (a field without a
/// column keeps its zero value). Reading NULL into a target that cannot hold
/// it throws SqlError. Closed by its destructor or Close.
class Rows {
public:
    Rows(Rows&& other) noexcept;
    Rows& operator=(Rows&& other) noexcept;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows();

    /// Advances to the next row; false at the end.
    /// @throws SqlError for the engine's step errors.
    bool Next();
    void Close() noexcept;

    int ColumnCount() const;
    /// Index of the result column named `name` (lower case), or -1.
    int ColumnIndex(std::string_view name) const;

    // By position.
    bool IsNull(int col) const;
    std::int64_t Int(int col) const;
    double Real(int col) const;
    /// Text or blob bytes.
    std::string Text(int col) const;
    std::optional<std::int64_t> OptInt(int col) const;
    std::optional<std::string> OptText(int col) const;

    // By name: set `out` from the named column when the result has it.
    void Scan(std::string_view name, std::int64_t& out) const;
    void Scan(std::string_view name, double& out) const;
    void Scan(std::string_view name, bool& out) const;
    void Scan(std::string_view name, std::string& out) const;
    void Scan(std::string_view name, std::optional<std::int64_t>& out) const;
    void Scan(std::string_view name, std::optional<std::string>& out) const;

private:
    friend class Database;
    explicit Rows(sqlite3_stmt* stmt);
    [[noreturn]] void NullError(int col, const char* type) const;

    sqlite3_stmt* my_stmt = nullptr;
    std::vector<std::string> my_names;
};

/// One open SQLite connection.
class Database {
public:
    /// Opens `path` as the data source (no URI form). Read-only handles are
    /// opened SQLITE_OPEN_READONLY with SQLITE_DBCONFIG_DEFENSIVE; writable
    /// ones create the file when missing. like() is registered on both.
    /// @throws SqlError with the engine's message; nothing stays open.
    static std::unique_ptr<Database> Open(const std::string& path, bool read_only);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    /// Runs `sql` with `args` and returns the cursor.
    /// @throws SqlError for prepare and bind failures, for an IntList that
    /// was not expanded, and for more arguments than the engine's variable
    /// limit (with both numbers in the text).
    Rows Query(std::string_view sql, const Args& args = {});
    /// Runs a statement to its end; returns the last inserted row id.
    std::int64_t Exec(std::string_view sql, const Args& args = {});
    /// Runs several statements without arguments (schema scripts).
    /// @throws SqlError with the engine's message.
    void ExecScript(const std::string& sql);
    /// The first row's first column as an integer.
    /// @throws NoRowsError, SqlError for a NULL.
    std::int64_t GetInt(std::string_view sql, const Args& args = {});
    std::int64_t LastInsertRowId() const;
    /// The engine's limit on "?" per statement.
    int VariableLimit() const;
    void Close() noexcept;
    sqlite3* Handle() const noexcept { return my_db; }

private:
    explicit Database(sqlite3* db) : my_db(db) {}
    sqlite3_stmt* Prepare(std::string_view sql, const Args& args);
    sqlite3* my_db = nullptr;
};

} // namespace peltakit::trevikfile::sqlite
