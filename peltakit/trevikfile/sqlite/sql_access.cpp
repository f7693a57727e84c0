/*
 * Runs SQL on one SQLite connection and turns the engine's result codes into SqlError. A statement
 * goes through Database::Prepare, which checks the argument count and binds each value, and then
 * belongs to a Rows cursor that steps it and finalizes it. ExpandLists has to run before that,
 * because Bind refuses a list argument. Open also replaces the engine's like() with LikeFunction,
 * so each LIKE on the connection is answered by LikeMatch.
 */
#include "peltakit/trevikfile/sqlite/sql_access.h"

#include "peltakit/util/sys/equal_fold.h"

#include <sqlite3.h>

namespace peltakit::trevikfile::sqlite {

namespace {

// Adds 32 to an upper-case letter, so 'A' (65) becomes 'a' (97). Bytes from 0x80 up pass
// unchanged, so accented letters do not fold.
unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

/// Length of the UTF-8 character starting at s[i] (at least 1).
std::size_t CharLength(std::string_view s, std::size_t i) {
    std::size_t n = 1;
    // Continuation bytes have the form 10xxxxxx. For the two bytes C3 A9 the second one passes
    // this test and the length is 2.
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) {
        ++n;
    }
    return n;
}

/// LIKE matching: "%" any run, "_" one UTF-8 character, `escape` (when
/// set) makes the next pattern character literal; ASCII letters fold.
/// Backtracks only to the last "%", which is exact for these wildcards.
bool LikeMatch(std::string_view pattern, std::string_view text, std::optional<unsigned char> escape) {
    std::size_t p = 0, t = 0;
    // Where to resume after the last "%": star_p is the pattern position behind it, star_t the
    // text position its run has reached. npos means no "%" has been met.
    std::size_t star_p = std::string_view::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const unsigned char pc = static_cast<unsigned char>(pattern[p]);
            // When the escaped character does not match, control falls through to the backtracking
            // below instead of trying the character as a wildcard.
            if (escape && pc == *escape && p + 1 < pattern.size()) {
                if (FoldAscii(static_cast<unsigned char>(pattern[p + 1])) ==
                    FoldAscii(static_cast<unsigned char>(text[t]))) {
                    p += 2;
                    t += 1;
                    continue;
                }
            } else if (pc == '%') {
                // The "%" first stands for an empty run; each later mismatch lengthens that run by
                // one character.
                star_p = ++p;
                star_t = t;
                continue;
            } else if (pc == '_') {
                p += 1;
                t += CharLength(text, t);
                continue;
            } else if (FoldAscii(pc) == FoldAscii(static_cast<unsigned char>(text[t]))) {
                p += 1;
                t += 1;
                continue;
            }
        }
        if (star_p == std::string_view::npos) {
            return false;
        }
        // Let the last "%" swallow one more character and retry. For "%as%" on "CASSF", 'a' fails
        // against 'C', star_t moves to 1, and "AS" then matches.
        star_t += CharLength(text, star_t);
        t = star_t;
        p = star_p;
    }
    // The text is used up, so what is left of the pattern may only be "%" signs, which match an
    // empty run.
    while (p < pattern.size() && pattern[p] == '%') {
        ++p;
    }
    return p == pattern.size();
}

std::string_view ValueBytes(sqlite3_value* v) {
    // The text call comes first because it may convert the value, and the byte count must describe
    // the converted form. The view points into the engine's memory and holds only until the value
    // is converted again or freed.
    const unsigned char* s = sqlite3_value_text(v);
    const int n = sqlite3_value_bytes(v);
    return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s), n);
}

void LikeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // like(pattern, text [, escape]): "text LIKE pattern" calls it so.
    for (int i = 0; i < argc; ++i) {
        // A NULL operand makes the answer NULL rather than 0, so NOT LIKE does not pick rows with
        // NULL either.
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
            sqlite3_result_null(ctx);
            return;
        }
    }
    const std::string_view pattern = ValueBytes(argv[0]);
    // The value -1 asks for the limit without changing it.
    const int max_len = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (static_cast<long long>(pattern.size()) > max_len) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    std::optional<unsigned char> escape;
    if (argc == 3) {
        const std::string_view e = ValueBytes(argv[2]);
        // Counted in bytes, so an escape character outside ASCII is refused as well.
        if (e.size() != 1) {
            sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
            return;
        }
        escape = static_cast<unsigned char>(e[0]);
    }
    // Copy the pattern before reading the text: value_text may convert.
    const std::string pattern_copy(pattern);
    sqlite3_result_int(ctx, LikeMatch(pattern_copy, ValueBytes(argv[1]), escape) ? 1 : 0);
}

// Parameter indexes start at 1. SQLITE_TRANSIENT makes the engine copy the bytes, so the arguments
// may be destroyed while the cursor is still being read.
void Bind(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<Null>(v)) {
        rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, index, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
        rc = sqlite3_bind_blob64(stmt, index, b->Bytes.data(), b->Bytes.size(), SQLITE_TRANSIENT);
    } else {
        throw SqlError("sql: a list argument must be expanded before the statement runs");
    }
    if (rc != SQLITE_OK) {
        throw SqlError(sqlite3_errmsg(db));
    }
}

} // namespace

// Each argument takes the next unquoted "?". With arguments 1 and {4, 5}, "a = ? AND b IN (?)"
// becomes "a = ? AND b IN (?, ?)" with 1, 4, 5. Placeholders left over stay in the text, and
// Prepare then reports the count mismatch.
std::pair<std::string, Args> ExpandLists(std::string_view text, const Args& args) {
    std::string out;
    Args out_args;
    std::size_t pos = 0;
    for (const Value& arg : args) {
        // Find the next placeholder outside quoted literals.
        std::size_t q = pos;
        // Starting unquoted is right for each argument, because the previous scan stopped just
        // behind a "?" outside quotes. A doubled quote closes and reopens the literal, so it needs
        // no case of its own.
        char quote = 0;
        for (; q < text.size(); ++q) {
            const char c = text[q];
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                }
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '?') {
                break;
            }
        }
        if (q >= text.size()) {
            throw SqlError("sql: more arguments than placeholders");
        }
        out.append(text.substr(pos, q - pos));
        if (const auto* list = std::get_if<IntList>(&arg)) {
            if (list->empty()) {
                throw SqlError("sql: cannot expand an empty list");
            }
            for (std::size_t i = 0; i < list->size(); ++i) {
                out += i == 0 ? "?" : ", ?";
                out_args.emplace_back((*list)[i]);
            }
        } else {
            out += '?';
            out_args.push_back(arg);
        }
        pos = q + 1;
    }
    out.append(text.substr(pos));
    return {std::move(out), std::move(out_args)};
}

// ---------------------------------------------------------------- Rows

Rows::Rows(sqlite3_stmt* stmt) : my_stmt(stmt) {
    const int n = sqlite3_column_count(stmt);
    my_names.reserve(n);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        // Names are lowered once here, so ColumnIndex can compare exactly; a caller asking for a
        // name with capitals finds nothing.
        my_names.push_back(util::sys::LowerAscii(name == nullptr ? "" : name));
    }
}
Rows::Rows(Rows&& other) noexcept
    : my_stmt(std::exchange(other.my_stmt, nullptr)), my_names(std::move(other.my_names)) {}
Rows& Rows::operator=(Rows&& other) noexcept {
    if (this != &other) {
        // The statement already held has to be finalized before the pointer is overwritten, or it
        // would leak.
        Close();
        my_stmt = std::exchange(other.my_stmt, nullptr);
        my_names = std::move(other.my_names);
    }
    return *this;
}
Rows::~Rows() { Close(); }

void Rows::Close() noexcept {
    if (my_stmt != nullptr) {
        sqlite3_finalize(my_stmt);
        my_stmt = nullptr;
    }
}

bool Rows::Next() {
    if (my_stmt == nullptr) {
        return false;
    }
    const int rc = sqlite3_step(my_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // The message has to be copied before Close, since the connection is reached through the
    // statement.
    const std::string message = sqlite3_errmsg(sqlite3_db_handle(my_stmt));
    Close();
    throw SqlError(message);
}

int Rows::ColumnCount() const { return static_cast<int>(my_names.size()); }

int Rows::ColumnIndex(std::string_view name) const {
    for (std::size_t i = 0; i < my_names.size(); ++i) {
        if (my_names[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void Rows::NullError(int col, const char* type) const {
    throw SqlError("sql: Scan error on column index " + std::to_string(col) + ", name \"" + my_names.at(col) +
                   "\": converting NULL to " + type + " is unsupported");
}

bool Rows::IsNull(int col) const { return sqlite3_column_type(my_stmt, col) == SQLITE_NULL; }

std::int64_t Rows::Int(int col) const {
    // The engine would return 0 for a NULL, which a caller could not tell from a stored zero.
    if (IsNull(col)) {
        NullError(col, "int64");
    }
    return sqlite3_column_int64(my_stmt, col);
}
double Rows::Real(int col) const {
    if (IsNull(col)) {
        NullError(col, "float64");
    }
    return sqlite3_column_double(my_stmt, col);
}
std::string Rows::Text(int col) const {
    if (IsNull(col)) {
        NullError(col, "string");
    }
    // Reading as a blob returns text and blob bytes alike, zero bytes included, and renders
    // numbers as text. A null pointer here means a value of length zero, as NULL was refused
    // above.
    const void* p = sqlite3_column_blob(my_stmt, col);
    const int n = sqlite3_column_bytes(my_stmt, col);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}
std::optional<std::int64_t> Rows::OptInt(int col) const {
    if (IsNull(col)) {
        return std::nullopt;
    }
    return sqlite3_column_int64(my_stmt, col);
}
std::optional<std::string> Rows::OptText(int col) const {
    if (IsNull(col)) {
        return std::nullopt;
    }
    return Text(col);
}

void Rows::Scan(std::string_view name, std::int64_t& out) const {
    if (const int c = ColumnIndex(name); c >= 0) {
        out = Int(c);
    }
}
void Rows::Scan(std::string_view name, double& out) const {
    if (const int c = ColumnIndex(name); c >= 0) {
        out = Real(c);
    }
}
void Rows::Scan(std::string_view name, bool& out) const {
    if (const int c = ColumnIndex(name); c >= 0) {
        if (IsNull(c)) {
            NullError(c, "bool");
        }
        out = sqlite3_column_int64(my_stmt, c) != 0;
    }
}
void Rows::Scan(std::string_view name, std::string& out) const {
    if (const int c = ColumnIndex(name); c >= 0) {
        out = Text(c);
    }
}
void Rows::Scan(std::string_view name, std::optional<std::int64_t>& out) const {
    if (const int c = ColumnIndex(name); c >= 0) {
        out = OptInt(c);
    }
}
void Rows::Scan(std::string_view name, std::optional<std::string>& out) const {
    if (const int c = ColumnIndex(name); c >= 0) {
        out = OptText(c);
    }
}

// ---------------------------------------------------------------- Database

std::unique_ptr<Database> Database::Open(const std::string& path, bool read_only) {
    sqlite3* db = nullptr;
    const int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // SQLITE_OPEN_NOMUTEX drops the engine's own locking of the connection, so two threads must
    // not use one Database at the same time.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still return a handle, which carries the message and has to be closed.
        // With no handle the text comes from the code alone.
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw SqlError(message);
    }
    // Owned from here on, so an exception from the registration below closes the connection.
    std::unique_ptr<Database> out(new Database(db));
    if (read_only) {
        // The database came out of a file: no statement may corrupt it.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    }
    // The engine looks functions up by argument count: two for plain LIKE, three for LIKE with
    // ESCAPE.
    for (int argc : {2, 3}) {
        if (sqlite3_create_function_v2(db, "like", argc, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, LikeFunction,
                                       nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw SqlError(sqlite3_errmsg(db));
        }
    }
    return out;
}

Database::~Database() { Close(); }

void Database::Close() noexcept {
    if (my_db != nullptr) {
        // With statements still open, sqlite3_close_v2 postpones the real close until the last is
        // finalized, so a Rows may outlive its Database.
        sqlite3_close_v2(my_db);
        my_db = nullptr;
    }
}

int Database::VariableLimit() const { return sqlite3_limit(my_db, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

sqlite3_stmt* Database::Prepare(std::string_view sql, const Args& args) {
    if (my_db == nullptr) {
        throw SqlError("sql: database is closed");
    }
    const int limit = VariableLimit();
    // Checked before preparing, so the message can give both numbers.
    if (static_cast<long long>(args.size()) > limit) {
        throw SqlError("sql: " + std::to_string(args.size()) + " arguments exceed the database's limit of " +
                       std::to_string(limit) + " variables");
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(my_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        throw SqlError(sqlite3_errmsg(my_db));
    }
    // Until a Rows takes the statement over, nothing else would finalize it when a bind fails.
    try {
        const int expected = sqlite3_bind_parameter_count(stmt);
        if (expected != static_cast<int>(args.size())) {
            throw SqlError("sql: expected " + std::to_string(expected) + " arguments, got " +
                           std::to_string(args.size()));
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            Bind(my_db, stmt, static_cast<int>(i + 1), args[i]);
        }
    } catch (...) {
        sqlite3_finalize(stmt);
        throw;
    }
    return stmt;
}

// Nothing is stepped yet, so errors raised while running appear at the first Next.
Rows Database::Query(std::string_view sql, const Args& args) { return Rows(Prepare(sql, args)); }

std::int64_t Database::Exec(std::string_view sql, const Args& args) {
    Rows rows(Prepare(sql, args));
    while (rows.Next()) {
    }
    // The row id belongs to the connection, so after a statement that inserts nothing this is the
    // id of an earlier insert.
    return LastInsertRowId();
}

void Database::ExecScript(const std::string& sql) {
    if (my_db == nullptr) {
        throw SqlError("sql: database is closed");
    }
    char* error = nullptr;
    if (sqlite3_exec(my_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : sqlite3_errmsg(my_db);
        sqlite3_free(error);
        throw SqlError(message);
    }
}

std::int64_t Database::GetInt(std::string_view sql, const Args& args) {
    Rows rows = Query(sql, args);
    if (!rows.Next()) {
        throw NoRowsError();
    }
    return rows.Int(0);
}

std::int64_t Database::LastInsertRowId() const { return sqlite3_last_insert_rowid(my_db); }

} // namespace peltakit::trevikfile::sqlite
