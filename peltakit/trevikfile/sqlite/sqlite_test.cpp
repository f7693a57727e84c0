/*
 * Tests the SQL builders, the access layer, the read queries and the writer on real database
 * files. The query tests share one small repertoire written once per suite, each through its own
 * read-only connection, with a StatementTrace recording what the engine ran so that text and rows
 * can be checked against the sqlite3 shell. The writer tests create the schema in an empty file,
 * insert protobuf messages given as text, and read the rows back through the shell, so that an
 * error in our own reading code cannot hide one in the writing. Further tests build small
 * databases by hand. The sqlite3 program has to be on the path.
 */
#include "peltakit/testing/trevik_fixtures.h"
#include "peltakit/trevikconverter/protoio/quellon_types/types.pb.h"
#include "peltakit/trevikfile/sqlite/schema.h"
#include "peltakit/trevikfile/sqlite/trevik_db_info.h"
#include "testsupport/expect_error.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <tuple>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace peltakit::trevikfile::sqlite {
namespace {

namespace qt = quellon::types;
using trevikds::ClonotypeListFilters;
using trevikds::IntNumericFilter;
using trevikds::NumericFilterOperator;

// ---------------------------------------------------------------- helpers

/// Rows of a statement as the sqlite3 shell prints them in list mode:
/// columns joined by "|", NULL as empty text, one line per row.
std::string FormatRows(Rows rows) {
    std::string out;
    // The cursor is taken by value, so its statement is finalized when this function returns.
    while (rows.Next()) {
        for (int c = 0; c < rows.ColumnCount(); ++c) {
            if (c > 0) {
                out += '|';
            }
            // Rows::Text throws on NULL, so such a cell is skipped and only its separator remains,
            // as the shell prints it.
            if (rows.IsNull(c)) {
                continue;
            }
            out += rows.Text(c);
        }
        out += '\n';
    }
    return out;
}

/// The runs of one clonotype each in the rows of a page, as
/// GetClonotypeSummaryListRuns gives them.
std::vector<ClonotypeRowRun> RunsOfRows(const ClonotypeChainList& rows) {
    std::vector<ClonotypeRowRun> out;
    for (std::int64_t i = 0; i < rows.GetLength(); ++i) {
        // Compares with the last run only, so the rows 3, 3, 1, 1 give two runs of 2. A clonotype
        // whose rows were split by another's would show up as two runs and fail the comparison.
        if (out.empty() || out.back().ClonotypeId != rows.GetClonotypeId(i)) {
            // The chain count comes from the stored column, while Rows starts at 0 and counts what
            // the page holds; the two may differ.
            out.push_back({rows.GetClonotypeId(i), rows.GetClonotypeChainCount(i), 0});
        }
        ++out.back().Rows;
    }
    return out;
}

/// Every field of every row of a page, a line per row.
std::string RowsText(const ClonotypeChainList& rows) {
    std::string out;
    for (std::int64_t i = 0; i < rows.GetLength(); ++i) {
        // Chain id and CDR3 are included, so two pages that agree on clonotypes but order the
        // chains of one differently give different texts.
        out += std::to_string(rows.GetClonotypeId(i)) + " " + std::to_string(rows.GetFrequency(i)) + " " +
               std::to_string(rows.GetClonotypeChainCount(i)) + " " + std::to_string(rows.GetChainId(i)) + " " +
               rows.GetChainType(i) + " " + rows.GetVGene(i) + " " + rows.GetDGene(i) + " " + rows.GetJGene(i) + " " +
               rows.GetCDR3AaSequence(i) + "\n";
    }
    return out;
}

/// The sqlite3 shell's answer to `sql` (a complete statement with its
/// values inlined) on the database at `db`.
std::string ShellAnswer(const std::filesystem::path& dir, const std::filesystem::path& db, const std::string& sql) {
    const auto script = dir / "query.sql";
    // The SQL goes through a file because it contains quotes that the command line would
    // interpret. The temporary stream is destroyed at the end of this statement, so the text is on
    // disk before the shell starts. Each call overwrites the previous script.
    std::ofstream(script) << sql << ";\n";
    return testsupport::RunCommand("sqlite3 -batch -readonly '" + db.string() + "' < '" + script.string() + "'");
}

/// Statement texts a connection runs, as prepared and with values inlined.
struct StatementTrace {
    // Entry i of both vectors describes the same run: here the text with its "?" placeholders, in
    // expanded the same text with the bound values written in.
    std::vector<std::string> sql;
    std::vector<std::string> expanded;

    static int Callback(unsigned type, void* ctx, void* p, void*) {
        // For this event the third argument is the statement that begins to run. A statement that
        // was prepared but never stepped is not recorded, nor is one that failed to prepare.
        if (type == SQLITE_TRACE_STMT) {
            auto* self = static_cast<StatementTrace*>(ctx);
            auto* stmt = static_cast<sqlite3_stmt*>(p);
            self->sql.emplace_back(sqlite3_sql(stmt));
            // The engine allocates this string and leaves it to the caller, hence the sqlite3_free
            // below. It returns null when it cannot build the text.
            char* e = sqlite3_expanded_sql(stmt);
            self->expanded.emplace_back(e == nullptr ? "" : e);
            sqlite3_free(e);
        }
        return 0;
    }
    // The connection keeps the address of this object, so the object must stay in place for as
    // long as statements run on it. A connection has one trace callback; attaching another
    // replaces it.
    void Attach(Database& db) { sqlite3_trace_v2(db.Handle(), SQLITE_TRACE_STMT, Callback, this); }
    void Clear() {
        sql.clear();
        expanded.clear();
    }
};

// Tests over one shared repertoire. Clonotypes 0, 1 and 2 have 9, 5 and 5 barcodes and 2, 2 and 1
// chains, and the expected numbers below follow from that. Tests open the file read-only, so they
// cannot disturb one another.
class RepertoireDatabase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held by pointer so that TearDownTestSuite decides when the directory goes, after the
        // fixture that lies in it.
        dir = new testsupport::TempDir();
        testing::TrevikFixtureOptions options;
        // Two features, but antigen metadata only for ag1. The counts name exact subclonotypes 0
        // and 2, and ag9 is counted without being a feature, so the readers can be seen to handle
        // a missing partner on either side.
        options.features = {{"ag1", "Antigen one", "Antigen Capture"}, {"ag2", "Antigen two", "Antigen Capture"}};
        options.antigen_metadata = {{"ag1", "", "", "A*02:01", true}};
        options.exact_clonotype_antigen_counts = {{0, "ag1", 12.0, 0.9}, {2, "ag1", 3.0, 0.2}, {2, "ag9", 1.0, 0.1}};
        fixture = new testing::TrevikFixture(
            testing::WriteTrevikFixture(dir->path(), "small", testing::SmallRepertoireText(), options));
    }
    static void TearDownTestSuite() {
        delete fixture;
        delete dir;
    }
    void SetUp() override {
        db = TrevikDBInfo::OpenTrevikDBInfo(fixture->db_path.string());
        // Attached before the test body runs, so the first statement a test causes is already
        // recorded.
        trace.Attach(db->GetDB());
    }

    /// The last statement run: its text must be `expected`, and its rows
    /// (run by our layer) must equal the sqlite3 shell's.
    void ExpectLastStatement(const std::string& expected) {
        // Without a recorded statement the back() calls below would be undefined, so the check has
        // to end the function.
        ASSERT_FALSE(trace.sql.empty());
        EXPECT_EQ(trace.sql.back(), expected);
        // The expanded text needs no arguments, so both our layer and the shell can run it as it
        // stands. This run is traced as well, and its entry carries the same text, so back() on
        // the next line still gives the right statement.
        const std::string ours = FormatRows(db->GetDB().Query(trace.expanded.back()));
        EXPECT_EQ(ours, ShellAnswer(dir->path(), fixture->db_path, trace.expanded.back()));
        EXPECT_FALSE(ours.empty()) << "a comparison of empty answers shows nothing";
    }

    static testsupport::TempDir* dir;
    static testing::TrevikFixture* fixture;
    std::unique_ptr<TrevikDBInfo> db;
    StatementTrace trace;
};
// Static members need a definition outside the class; SetUpTestSuite fills them before the first
// test.
testsupport::TempDir* RepertoireDatabase::dir = nullptr;
testing::TrevikFixture* RepertoireDatabase::fixture = nullptr;

// ---------------------------------------------------------------- builder

TEST(SelectQuery, RendersClausesInOrderWithArgumentsFromJoinWhereLimit) {
    SelectQuery sub;
    sub.AddSelect("x").AddFrom("t").AddWhere("y = ?", {std::int64_t{7}});
    SelectQuery q;
    // FROM carries an argument too, which lets the check below show that arguments follow the
    // order of the clauses and not the order of the calls.
    q.AddSelect("a").AddSelect("b").AddFrom("f", {std::string("from-arg")}).AddWhere("c = ?", {std::int64_t{1}});
    // The subquery is joined after WHERE was added, yet its 7 has to come before the 1 of the
    // outer WHERE, since JOIN stands before WHERE in the text.
    q.AddJoinSubquery("LEFT", sub, "s ON s.x = a").AddJoin("", "j ON j.id = a");
    // The second AddLimit replaces the first: 25 and 0 are the values expected, and 10 and 5 are
    // gone.
    q.AddGroupBy({"a"}).AddOrderBy({"b DESC"}).AddLimit(10, 5).AddLimit(25, 0);
    sub.AddWhere("z = ?", {std::int64_t{99}}); // later changes do not reach q
    // An empty join kind still leaves its blank, which is why two spaces stand before the second
    // JOIN. The comparison is exact, so spacing counts.
    EXPECT_EQ(q.GetQueryString(), "SELECT a, b FROM f LEFT JOIN (SELECT x FROM t WHERE y = ?) s ON s.x = a  JOIN j ON "
                                  "j.id = a WHERE c = ? GROUP BY a ORDER BY b DESC LIMIT ? OFFSET ?");
    EXPECT_EQ(q.GetArgs(),
              (Args{std::string("from-arg"), std::int64_t{7}, std::int64_t{1}, std::int64_t{25}, std::int64_t{0}}));
    // Naming the query wraps the whole of it in parentheses, LIMIT included, so it can stand in a
    // FROM clause.
    q.AddAs("genes");
    EXPECT_EQ(q.GetQueryString().substr(0, 8), "(SELECT ");
    EXPECT_TRUE(q.GetQueryString().ends_with("LIMIT ? OFFSET ?) AS genes"));

    // Without a SELECT part the query counts as empty and renders no text, although its arguments
    // are still returned.
    SelectQuery no_select;
    no_select.AddFrom("t").AddWhere("a = ?", {std::int64_t{3}});
    EXPECT_TRUE(no_select.IsEmpty());
    EXPECT_EQ(no_select.GetQueryString(), "");
    EXPECT_EQ(no_select.GetArgs(), (Args{std::int64_t{3}}));

    UnionQuery u;
    // By now sub has its second condition, so the union of this one query carries 7 and 99 ahead
    // of the limit and offset. With a single member no UNION appears, and ORDER BY and LIMIT
    // follow it directly.
    u.AddQuery({sub}).AddOrderBy({"name"}).AddLimit(25, 0);
    EXPECT_EQ(u.GetQueryString(), "SELECT x FROM t WHERE y = ? AND z = ? ORDER BY name LIMIT ? OFFSET ?");
    EXPECT_EQ(u.GetArgs(), (Args{std::int64_t{7}, std::int64_t{99}, std::int64_t{25}, std::int64_t{0}}));
}

TEST(SelectQuery, QuestionMarksAndListExpansion) {
    EXPECT_EQ(inQuestionMarks(0), "");
    EXPECT_EQ(inQuestionMarks(1), "?");
    EXPECT_EQ(inQuestionMarks(3), "?,?,?");
    // Three values turn one "?" into three, and the quoted '?' is left alone. Were it counted as a
    // placeholder, the text would ask for one argument more than there is.
    auto [text, args] = ExpandLists("a = ? AND b IN (?) AND c = '?'", {std::int64_t{1}, IntList{4, 5, 6}});
    EXPECT_EQ(text, "a = ? AND b IN (?, ?, ?) AND c = '?'");
    EXPECT_EQ(args, (Args{std::int64_t{1}, std::int64_t{4}, std::int64_t{5}, std::int64_t{6}}));
    testsupport::expect_error<SqlError>([] { ExpandLists("b IN (?)", {IntList{}}); }, "empty list");
}

TEST(ClonotypeFilters, Cdr3GeneAndAntigenFiltersBuildTheirSqlArgsAndIsotypeCountsOnlyAtFourBytes) {
    // The search text becomes a LIKE pattern: "." turns into "_", "*" is dropped, and "%" on both
    // ends lets the text match anywhere in the sequence.
    EXPECT_EQ(convertCdr3Search("CA.S*F"), "%CA_SF%");
    // Groups are joined by AND and the genes in a group by OR. The empty middle group adds no
    // condition, as an empty IN list would match nothing.
    auto [genes, gene_args] = makeGeneIdFilter({{3, 5}, {}, {7}});
    EXPECT_EQ(genes, "(cc2.v IN (?,?) OR cc2.d IN (?,?) OR cc2.j IN (?,?)) AND (cc2.v IN (?) OR cc2.d IN (?) OR "
                     "cc2.j IN (?))");
    Args expected;
    // Each group's ids are bound three times, once each for v, d and j: 3, 5 three times over,
    // then 7 three times, which makes nine arguments.
    for (std::int64_t v : {3, 5, 3, 5, 3, 5, 7, 7, 7}) {
        expected.emplace_back(v);
    }
    EXPECT_EQ(gene_args, expected);

    ClonotypeListFilters f;
    // agB has no condition, yet it still gets its own join and argument.
    f.AgUmiCounts = {{"agA", {{NumericFilterOperator::Greater, 2}}}, {"agB", {}}};
    f.AgSpecificityScores = {{"agC", {{NumericFilterOperator::LessOrEqual, 0.5}}}};
    // The threshold of 3 does not appear among the expected arguments of this query.
    f.NClonotypeBarcodes = {{NumericFilterOperator::GreaterOrEqual, 3}};
    const SelectQuery ecq = createExactClonotypeQuery(&f);
    const std::string text = ecq.GetQueryString();
    for (const char* alias : {"AS ag_counts_0 ON", "AS ag_counts_1 ON", "AS ag_specificity_scores0 ON"}) {
        EXPECT_NE(text.find(alias), std::string::npos) << alias;
    }
    EXPECT_NE(text.find("(COALESCE(ag_counts_0.median_count, 0) > ?)"), std::string::npos);
    // The antigen ids come first, because they are bound in the joins; the compared values 2 and
    // 0.5 belong to WHERE and follow.
    EXPECT_EQ(ecq.GetArgs(), (Args{std::string("agA"), std::string("agB"), std::string("agC"), std::int64_t{2}, 0.5}));

    // Isotypes count only at exactly four bytes; evidence only at 1 to 4.
    struct Case {
        std::string isotype;
        std::uint64_t evidence;
        bool present;
    };
    for (const Case& c : {Case{"IGH", 0, false}, Case{"IGHG1", 5, false}, Case{"IGHG", 0, true}, Case{"", 4, true}}) {
        ClonotypeListFilters g;
        g.Isotype = c.isotype;
        // The cast lets the test set evidence numbers that the enumeration may not name, such as
        // 5.
        g.TypeEvidence = static_cast<trevikds::EvidenceType>(c.evidence);
        EXPECT_EQ(hasExactClonotypeFilter(&g), c.present) << c.isotype << " " << c.evidence;
    }
    EXPECT_FALSE(hasExactClonotypeFilter(nullptr));
}

// ---------------------------------------------------------------- access layer

TEST(Access, OpenRefusesDirectoriesAndMissingFiles) {
    testsupport::TempDir dir;
    // The refusal for a directory comes with its own text, so the whole message is compared. For
    // the missing file only the system's part of the message is looked for.
    testsupport::expect_error_exact<SqlError>([&] { TrevikDBInfo::OpenTrevikDBInfo(dir.path().string()); },
                                              "\"" + dir.path().string() + "\" is not a regular file");
    testsupport::expect_error<SqlError>([&] { TrevikDBInfo::OpenTrevikDBInfo((dir / "nope.db").string()); },
                                        "No such file or directory");
}

TEST(Access, OurLikeMatchesBlobsWhereTheEngineDoesNot) {
    testsupport::TempDir dir;
    const auto path = dir / "like.db";
    {
        // The writing handle lives in its own block, so the file is closed before the shell and
        // the read-only handle open it.
        auto w = TrevikDBInfo::OpenTrevikDBInfoForWriting(path.string());
        // The values cover a blob, a text in lower case, a NULL and a blob of no bytes.
        w->GetDB().ExecScript("CREATE TABLE t (s BLOB); INSERT INTO t VALUES (CAST('CASSF' AS BLOB)), ('cqqy'), "
                              "(NULL), (CAST('' AS BLOB));");
    }
    // The shell uses the engine's own LIKE, which on this build never
    // matches a BLOB; that is why our own like() is registered.
    EXPECT_EQ(ShellAnswer(dir.path(), path, "SELECT count(*) FROM t WHERE s LIKE '%AS%'"), "0\n");
    auto db = TrevikDBInfo::OpenTrevikDBInfo(path.string());
    struct Case {
        const char* pattern;
        const char* expected;
    };
    // "%" finds 3 of the 4 rows because LIKE on NULL is NULL, not true. "CASS" finds none, since
    // without a closing "%" the pattern must reach the end of "CASSF". "%Q_Y" finds "cqqy": the
    // run takes 'c', "_" takes the second 'q', and the letters fold.
    for (const Case& c : {Case{"%CA_SF%", "1\n"}, Case{"%as%", "1\n"}, Case{"CQQY", "1\n"}, Case{"%", "3\n"},
                          Case{"_", "0\n"}, Case{"%Q_Y", "1\n"}, Case{"C%F", "1\n"}, Case{"CASS", "0\n"}}) {
        EXPECT_EQ(FormatRows(db->GetDB().Query("SELECT count(*) FROM t WHERE s LIKE ?", {std::string(c.pattern)})),
                  c.expected)
            << c.pattern;
    }
    // With "!" as escape the "%" is literal, so 'axb' no longer matches. This form calls the
    // three-argument like().
    EXPECT_EQ(FormatRows(db->GetDB().Query("SELECT 'a%b' LIKE 'a!%b' ESCAPE '!', 'axb' LIKE 'a!%b' ESCAPE '!'")),
              "1|0\n");
    // Read-only: writes fail.
    testsupport::expect_error<SqlError>([&] { db->GetDB().Exec("INSERT INTO t VALUES ('x')"); }, "readonly");
}

TEST(Access, ListsBeyondTheVariableLimitAreRefused) {
    testsupport::TempDir dir;
    auto db = TrevikDBInfo::OpenTrevikDBInfoForWriting((dir / "v.db").string());
    // The limit is asked of the engine because it depends on how SQLite was built.
    const int limit = db->GetDB().VariableLimit();
    // One id more than the limit. The file has no tables, so the expected message also shows that
    // the arguments are counted before the statement is prepared; otherwise the missing table
    // would be reported.
    IntList ids(static_cast<std::size_t>(limit) + 1, 1);
    testsupport::expect_error<SqlError>([&] { db->GetClonotypeChainsById(ids); },
                                        "exceed the database's limit of " + std::to_string(limit) + " variables");
}

// ---------------------------------------------------------------- queries

TEST_F(RepertoireDatabase, PageTextArgumentsAndRows) {
    ClonotypeListFilters f;
    f.StartIdx = 0;
    f.EndIdx = 50;
    const ClonotypeChainList page = db->GetClonotypeSummaryList(&f);
    // The page asks for rows from StartIdx up to but not including EndIdx, so 0 and 50 become
    // LIMIT 50 OFFSET 0.
    EXPECT_NE(trace.expanded.back().find("LIMIT 50 OFFSET 0"), std::string::npos);
    // A page counts chains, not clonotypes: 2 + 2 + 1 rows for the three clonotypes, the largest
    // first.
    ASSERT_EQ(page.GetLength(), 5);
    EXPECT_EQ(page.GetClonotypeId(0), 0);
    EXPECT_EQ(page.GetFrequency(0), 9);
    EXPECT_EQ(page.GetClonotypeChainCount(0), 2);
    EXPECT_EQ(page.GetVGene(0), "IGHV1");
    EXPECT_EQ(page.GetDGene(0), "IGHD2");
    EXPECT_EQ(page.GetDGene(2), "");
    EXPECT_EQ(page.GetCDR3AaSequence(0), "CASSF");
    EXPECT_EQ(page.GetClonotypeId(4), 2);

    f.StartIdx = 1;
    f.EndIdx = 3;
    // From 1 to 3 is two rows, starting at the second chain of clonotype 0. That the first row
    // equals row 1 of the full page shows that the order is stable between calls.
    const ClonotypeChainList window = db->GetClonotypeSummaryList(&f);
    ASSERT_EQ(window.GetLength(), 2);
    EXPECT_EQ(window.GetChainId(0), page.GetChainId(1));

    // The runs of the rows: the clonotype, chain count and row count of each
    // run of the page's rows, unfiltered, in a window and through an
    // exact-clonotype filter; the same index errors.
    for (const auto& [start, end, cdr3] :
         {std::tuple<std::int64_t, std::int64_t, const char*>{0, 50, ""}, {1, 3, ""}, {0, 10, "ca.s*f"}}) {
        ClonotypeListFilters g;
        g.StartIdx = start;
        g.EndIdx = end;
        g.Cdr3Aa = cdr3;
        // Runs and page are asked with the same filter, so any difference lies in how the runs are
        // counted.
        EXPECT_EQ(db->GetClonotypeSummaryListRuns(&g), RunsOfRows(db->GetClonotypeSummaryList(&g)))
            << start << " " << end << " " << cdr3;
    }
    f.StartIdx = 4;
    f.EndIdx = 2;
    // The runs check the indexes as the page does, though no page is read.
    EXPECT_THROW(db->GetClonotypeSummaryListRuns(&f), trevikds::invalidIndexError);
}

TEST(SummaryListRuns, CountThePageRowsAndReadThePageThroughThem) {
    // Frequency ties (ordered by id), stored chain counts above and below the
    // rows, a clonotype without chains, a chain whose V gene is not in the
    // reference and barcodes that recount the frequencies under a filter.
    testsupport::TempDir dir;
    const auto path = dir / "runs.db";
    {
        auto w = TrevikDBInfo::OpenTrevikDBInfoForWriting(path.string());
        // The schema has to exist before the rows below are inserted; both scripts run through
        // ExecScript because each holds several statements.
        w->GetDB().ExecScript(SchemaSQL());
        // Stored frequencies order the clonotypes 3, 1, 4, 0, 2, 5, the ties 7 and 5 being broken
        // by id. Clonotype 1 stores 3 chains but has 2 rows, clonotype 2 stores 1 but has 3, and
        // clonotype 5 has none. Chain 13 names V gene 9, which the reference lacks.
        w->GetDB().ExecScript(R"sql(
INSERT INTO universal_reference VALUES (0, 'IGHV1', 'V', 0, 0), (1, 'IGHJ4', 'J', 0, 0), (2, 'IGKV3', 'V', 0, 0);
INSERT INTO clonotype VALUES (0, 5, 2), (1, 7, 3), (2, 5, 1), (3, 9, 2), (4, 7, 2), (5, 1, 1);
INSERT INTO clonotype_chain (id, clonotype_id, v, j, v_end_ref, j_start_ref, seq_start, seq_end,
    universal_aln_start, donor_aln_start, v_start, v_end, j_start, j_end, cdr3_start, cdr3_end, chain_type,
    cdr3_seq_aa) VALUES
    (10, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGH', 'CARF'),
    (11, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGK', 'CQQF'),
    (12, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGH', 'CARW'),
    (13, 3, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGK', 'CQQW'),
    (14, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGK', 'CQQY'),
    (15, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGH', 'CARY'),
    (16, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGH', 'CASF'),
    (17, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGK', 'CQSF'),
    (18, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGK', 'CQSW'),
    (19, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'IGH', 'CASW');
INSERT INTO exact_clonotype VALUES (0, 0, 0, 0), (1, 1, 0, 0), (2, 2, 0, 0), (3, 3, 0, 0), (4, 4, 0, 0);
INSERT INTO exact_clonotype_barcode VALUES (0, 'AAAC-1', 1), (0, 'AAAG-1', 1), (1, 'AAAC-1', 1), (2, 'AAAT-1', 1),
    (2, 'AAAC-1', 1), (2, 'AACC-1', 1), (3, 'AAAG-1', 1), (4, 'AAAC-1', 1);
)sql");
    }
    auto db = TrevikDBInfo::OpenTrevikDBInfo(path.string());
    struct Case {
        const char* name;
        std::int64_t start, end;
        // Changes the filter after its window has been set, so each case states only what is
        // special to it.
        std::function<void(ClonotypeListFilters&)> set;
    };
    const auto none = [](ClonotypeListFilters&) {};
    // Unfiltered, the ten rows fall out as clonotype 3 at 0 and 1, clonotype 1 at 2 and 3,
    // clonotype 4 at 4, clonotype 0 at 5 and 6, and clonotype 2 at 7 to 9. The window 1 to 8
    // therefore begins on the second row of clonotype 3 and ends on the first row of clonotype 2,
    // and 10 to 20 lies past the last row.
    const std::vector<Case> cases = {
        {"every row", 0, 100, none},
        {"the window cuts clonotypes at both ends", 1, 8, none},
        {"a window inside one clonotype", 4, 5, none},
        {"a window from the second row of a clonotype", 8, 10, none},
        {"a window beyond the rows", 10, 20, none},
        {"frequency at least 7", 0, 100,
         [](ClonotypeListFilters& f) {
             // Stored frequencies 9, 7 and 7 pass, which leaves clonotypes 3, 1 and 4.
             f.NClonotypeBarcodes = {IntNumericFilter{NumericFilterOperator::GreaterOrEqual, 7}};
         }},
        {"a V gene", 1, 100, [](ClonotypeListFilters& f) { f.VGeneIDs = {2}; }},
        {"a barcode recounts the frequencies", 0, 100, [](ClonotypeListFilters& f) { f.Barcode = "AAAC-1"; }},
        {"gem wells with a threshold", 2, 7,
         [](ClonotypeListFilters& f) {
             f.GemWells = {1};
             // Clonotype 3 has stored frequency 9 and only one barcode row, so it shows whether
             // the threshold looks at the stored number or at the recount.
             f.NClonotypeBarcodes = {IntNumericFilter{NumericFilterOperator::Less, 9}};
         }},
    };
    for (const Case& c : cases) {
        ClonotypeListFilters f;
        f.StartIdx = c.start;
        f.EndIdx = c.end;
        c.set(f);
        const ClonotypeChainList page = db->GetClonotypeSummaryList(&f);
        const std::vector<ClonotypeRowRun> runs = db->GetClonotypeSummaryListRuns(&f);
        EXPECT_EQ(runs, RunsOfRows(page)) << c.name;
        // The page read through the runs from row 0: the same rows in the
        // same order, chains of one clonotype included.
        ClonotypeListFilters from_0 = f;
        // The runs have to start at row 0, because the page finds its first row by counting
        // through them. Passing runs that begin at StartIdx would shift the page.
        from_0.StartIdx = 0;
        // Compared as text with all fields, since equal runs alone would not notice two chains of
        // one clonotype changing places.
        EXPECT_EQ(RowsText(db->GetClonotypeSummaryListFromRuns(&f, db->GetClonotypeSummaryListRuns(&from_0))),
                  RowsText(page))
            << c.name;
        if (std::string(c.name) == "every row") {
            // Clonotype 5 has no chain; the chain with an unknown V gene
            // still counts.
            EXPECT_EQ(runs, (std::vector<ClonotypeRowRun>{{3, 2, 2}, {1, 3, 2}, {4, 2, 1}, {0, 2, 2}, {2, 1, 3}}));
        }
    }
}

TEST_F(RepertoireDatabase, PageIndexErrorsHaveExactTexts) {
    struct Case {
        std::int64_t start, end;
        const char* text;
    };
    // An empty range such as 0 to 0 is refused with the same words as a reversed one, and a
    // negative index gets its own message even when the end lies above the start.
    for (const Case& c : {Case{0, 0,
                               "TrevikDSReadError: List start index greater than end index.\n Start index: 0, "
                               "End index: 0"},
                          Case{-1, 5,
                               "TrevikDSReadError: At least one clonotype list index is negative.\n Start "
                               "index: -1, End index: 5"},
                          Case{4, 2,
                               "TrevikDSReadError: List start index greater than end index.\n Start index: 4, "
                               "End index: 2"}}) {
        ClonotypeListFilters f;
        f.StartIdx = c.start;
        f.EndIdx = c.end;
        testsupport::expect_error_exact<trevikds::invalidIndexError>([&] { db->GetClonotypeSummaryList(&f); }, c.text);
    }
    // Without a filter object there is no window to read, so the call fails instead of returning
    // the whole list, and the message shows both indexes as 0.
    testsupport::expect_error_exact<trevikds::invalidIndexError>(
        [&] { db->GetClonotypeSummaryList(nullptr); },
        "TrevikDSReadError: No indexes provided for clonotype list\n Start index: 0, End index: 0");
}

TEST_F(RepertoireDatabase, Cdr3FilterMatchesStoredBlobsAndCountsPassingBarcodes) {
    ClonotypeListFilters f;
    f.EndIdx = 10;
    f.Cdr3Aa = "ca.s*f"; // case folds, "." is one letter, "*" is dropped
    const ClonotypeChainList page = db->GetClonotypeSummaryList(&f);
    ASSERT_EQ(page.GetLength(), 2); // both chains of clonotype 0
    EXPECT_EQ(page.GetClonotypeId(0), 0);
    EXPECT_EQ(page.GetFrequency(0), 9); // 6 + 3 distinct passing barcodes
    // The pattern reaches the engine in the user's own letter case; it is our like() that folds it
    // when comparing with the stored blobs.
    EXPECT_NE(trace.expanded.back().find("ecc.cdr3_seq_aa LIKE '%ca_sf%'"), std::string::npos);

    f.Cdr3Aa.clear();
    f.Isotype = "IGHM";
    const ClonotypeChainList igm = db->GetClonotypeSummaryList(&f);
    ASSERT_EQ(igm.GetLength(), 2);
    // Under a filter the frequency counts only barcodes of passing exact subclonotypes: of the 9
    // barcodes of clonotype 0, 3 belong to the IGHM one.
    EXPECT_EQ(igm.GetFrequency(0), 3);
    // A stored-frequency threshold still compares the clonotype's size.
    f.NClonotypeBarcodes = {{NumericFilterOperator::Greater, 8}};
    // The stored size 9 is above 8, so both chains stay, even though the page shows a frequency of
    // 3. Comparing the 3 would turn this result and the next one around.
    EXPECT_EQ(db->GetClonotypeSummaryList(&f).GetLength(), 2);
    f.NClonotypeBarcodes = {{NumericFilterOperator::Less, 8}};
    EXPECT_EQ(db->GetClonotypeSummaryList(&f).GetLength(), 0);
    // Operator 0 renders "Invalid", which the engine refuses.
    f.NClonotypeBarcodes = {{NumericFilterOperator::Invalid, 8}};
    // The message comes from preparing the statement, so a bad operator is reported as an error
    // and does not silently give an unfiltered page.
    testsupport::expect_error<SqlError>([&] { db->GetClonotypeSummaryList(&f); }, "syntax error");
}

TEST_F(RepertoireDatabase, EvidenceGemWellAndGeneFilters) {
    struct Case {
        const char* name;
        ClonotypeListFilters filter;
        // In page order, so a case checks the ranking as well as the selection.
        std::vector<std::int64_t> clonotypes; // distinct, in page order
    };
    // Builds a filter with a window of 100 rows, more than the repertoire holds, and lets the case
    // add its own condition. Without an EndIdx the call would be refused for its indexes.
    auto with = [](auto set) {
        ClonotypeListFilters f;
        f.EndIdx = 100;
        set(f);
        return f;
    };
    // In gem well 2 clonotype 2 has 5 barcodes and clonotype 0 has 3, so the order is 2, 0, the
    // reverse of their stored sizes. Exact subclonotypes 2 and 3 belong to clonotypes 1 and 2.
    const std::vector<Case> cases = {
        {"neither evidence", with([](auto& f) { f.TypeEvidence = trevikds::EvidenceType{1}; }), {2}},
        {"iNKT", with([](auto& f) { f.TypeEvidence = trevikds::EvidenceType{2}; }), {1}},
        {"MAIT", with([](auto& f) { f.TypeEvidence = trevikds::EvidenceType{3}; }), {0}},
        {"evidence 5 adds nothing", with([](auto& f) { f.TypeEvidence = trevikds::EvidenceType{5}; }), {0, 1, 2}},
        {"gem well 2 (ranked by passing barcodes)", with([](auto& f) { f.GemWells = {2}; }), {2, 0}},
        {"exact ids",
         with([](auto& f) {
             f.ExactClonotypeIds = {2, 3};
         }),
         {1, 2}},
        {"V gene IGKV3 and J gene IGKJ1", with([](auto& f) { f.VGeneIDs = {4}, f.JGeneIDs = {5}; }), {0, 1, 2}},
        {"J gene IGHJ4 (clonotype 2 has no heavy chain)", with([](auto& f) { f.JGeneIDs = {2}; }), {0, 1}},
        {"gene group D", with([](auto& f) { f.GeneIds = {{1}}; }), {0}},
        {"empty gene group", with([](auto& f) { f.GeneIds = {{}}; }), {0, 1, 2}},
        {"umi above 10 on ag1",
         with([](auto& f) {
             // Subclonotype 0 has a median of 12 on ag1 and passes; subclonotype 2 has only 3, so
             // clonotype 1 is left out.
             f.AgUmiCounts = {{"ag1", {{NumericFilterOperator::Greater, 10}}}};
         }),
         {0}},
        {"no counts read as 0",
         with([](auto& f) {
             // A subclonotype without a count row is compared as 0. Clonotype 0 still qualifies
             // through its second subclonotype, but with that one's 3 barcodes, so it ranks behind
             // clonotype 2 with 5. Clonotype 1 drops out because its count is 3.
             f.AgUmiCounts = {{"ag1", {{NumericFilterOperator::Equal, 0}}}};
         }),
         {2, 0}},
    };
    for (const Case& c : cases) {
        const ClonotypeChainList page = db->GetClonotypeSummaryList(&c.filter);
        std::vector<std::int64_t> ids;
        for (std::int64_t i = 0; i < page.GetLength(); ++i) {
            // Collapses neighbouring rows only. Chains of one clonotype that did not stand
            // together would list its id twice and fail the case.
            if (ids.empty() || ids.back() != page.GetClonotypeId(i)) {
                ids.push_back(page.GetClonotypeId(i));
            }
        }
        EXPECT_EQ(ids, c.clonotypes) << c.name;
    }
}

TEST_F(RepertoireDatabase, MetricsBarcodesAndGroups) {
    const ClonotypeListSummaryMetrics all = db->GetClonotypeListMetrics(nullptr);
    EXPECT_EQ(all.GetClonotypeCount(), 3);
    // The totals follow from the stored columns: 2 + 2 + 1 chains, 9 + 5 + 5 = 19 barcodes and a
    // largest clonotype of 9.
    EXPECT_EQ(all.GetChainCount(), 5);
    EXPECT_EQ(all.GetBarcodeCount(), 19);
    EXPECT_EQ(all.GetMaxFrequency(), 9);

    ClonotypeListFilters none;
    none.Barcode = "NOTABARCODE";
    // SUM and MAX over no rows are NULL in SQL, so this checks that a filter without matches is
    // reported as zeros and not as an error.
    const ClonotypeListSummaryMetrics empty = db->GetClonotypeListMetrics(&none);
    EXPECT_EQ(empty.GetClonotypeCount(), 0);
    EXPECT_EQ(empty.GetChainCount(), 0);
    EXPECT_EQ(empty.GetBarcodeCount(), 0);
    EXPECT_EQ(empty.GetMaxFrequency(), 0);

    ClonotypeListFilters well1;
    well1.GemWells = {1};
    // One group for each clonotype with a barcode in well 1: 6 of clonotype 0 and all 5 of
    // clonotype 1. Clonotype 2 lies wholly in well 2 and gets no group.
    const auto groups = db->GetClonotypeBarcodeGroups(&well1);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].Barcodes.size(), 6u);
    EXPECT_EQ(groups[1].Barcodes.size(), 5u);
    const auto flat = db->GetAllClonotypeListBarcodes(&well1);
    // The flat list holds the same barcodes as the groups, 6 + 5 = 11.
    ASSERT_EQ(flat.Barcodes.size(), 11u);
    EXPECT_EQ(flat.Barcodes[0].ChainCount, 2);
    EXPECT_EQ(db->GetBarcodesInClonotype(0, &well1).size(), 6u);
    // Without a filter both wells count, so clonotype 0 has 6 + 3 = 9 barcodes.
    EXPECT_EQ(db->GetBarcodesInClonotype(0, nullptr).size(), 9u);
}

TEST_F(RepertoireDatabase, ExportQueryKeepsEveryTypedChainOfPassingClonotypes) {
    ClonotypeListFilters f;
    f.VGeneIDs = {0};
    const SelectQuery q = db->GetClonotypeSummaryListWithChainsForExportQuery(&f);
    const std::string ours = FormatRows(db->ExecuteQuery(q));
    // Cleared so that the entry read below can only come from the next run of the export query.
    trace.Clear();
    auto rows = db->ExecuteQuery(q);
    // One step is enough: the trace event arrives when the statement starts to run, and preparing
    // it alone would record nothing.
    ASSERT_TRUE(rows.Next());
    rows.Close();
    // Both chains of clonotypes 0 and 1 (the IGK chains did not match the
    // V gene themselves), ordered by frequency, clonotype, chain type, id.
    EXPECT_EQ(ours.substr(0, 6), "0|IGH|");
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 4);
    EXPECT_EQ(ours, ShellAnswer(dir->path(), fixture->db_path, trace.expanded.back()));
}

TEST_F(RepertoireDatabase, ChainAndGeneQueries) {
    // Clonotype 9 does not exist and is passed over without an error, which leaves the single
    // chain of clonotype 2.
    const ClonotypeChainList chains = db->GetClonotypeChainsById({2, 9});
    ASSERT_EQ(chains.GetLength(), 1);
    // This statement selects no frequency column, so the field keeps its default of 0; it says
    // nothing about the clonotype's real size.
    EXPECT_EQ(chains.GetFrequency(0), 0);
    EXPECT_EQ(chains.GetCDR3AaSequence(0), "CQQY");
    // An empty list fails in ExpandLists, so callers have to check for it before they ask.
    testsupport::expect_error<SqlError>([&] { db->GetClonotypeChainsById({}); }, "empty list");

    EXPECT_EQ(db->GetBarcodesInExactClonotype(1).size(), 3u);
    // An unknown id gives an empty list, unlike the one-row lookup, which throws when it finds
    // nothing.
    EXPECT_TRUE(db->GetBarcodesInExactClonotype(77).empty());

    const RefGeneList refs = db->GetReferenceGeneList("igk");
    // The lower-case text finds names in upper case, one V and one J gene, because LIKE folds
    // ASCII letters.
    ASSERT_EQ(refs.GetLength(), 2);
    EXPECT_EQ(refs.GetGeneName(0), "IGKV3");

    EXPECT_TRUE(db->GetClonotypeGenes({false, false, "ig"}).empty());
    // With neither V nor J wanted there is no member query to unite, so no UNION statement may
    // have reached the engine.
    EXPECT_TRUE(trace.sql.empty() || trace.sql.back().find("UNION") == std::string::npos);
    const auto genes = db->GetClonotypeGenes({true, true, "igk"});
    ASSERT_EQ(genes.size(), 2u);
    // The result is ordered by name across both regions, so the J gene comes before the V gene.
    EXPECT_EQ(genes[0].Name, "IGKJ1");
    EXPECT_EQ(genes[0].Region, "J");
    EXPECT_EQ(genes[1].Name, "IGKV3");
    // TRBV9 is in the reference but no chain uses it.
    EXPECT_TRUE(db->GetClonotypeGenes({true, false, "TRB"}).empty());
    db->GetClonotypeGenes({true, true, "IG"});
}

TEST_F(RepertoireDatabase, SummaryTextsAndAnswers) {
    const auto top = db->GetTopClonotypes(2);
    // Frequencies 9, 5, 5: count 2 picks clonotypes 0 and 1 (ties by id).
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[0].ClonotypeId, 0);
    EXPECT_EQ(top[3].ClonotypeId, 1);
    // The statement behind this call has no C gene column, so the optional stays unset. The gem
    // well variant below does select one.
    EXPECT_FALSE(top[0].CGene.has_value());
    EXPECT_EQ(top[2].DGene, std::nullopt);

    const auto wells = db->GetTopClonotypesForGemWells(10, {2});
    EXPECT_NE(trace.expanded.back().find("gem_group IN (2)"), std::string::npos);
    EXPECT_NE(trace.expanded.back().find("LIMIT 10 OFFSET 0"), std::string::npos);
    // Clonotype 2 brings one chain and clonotype 0 two; clonotype 1 has no barcode in well 2.
    ASSERT_EQ(wells.size(), 3u);
    EXPECT_EQ(wells[0].ClonotypeId, 2); // 5 barcodes in well 2 against clonotype 0's 3
    EXPECT_EQ(wells[0].Frequency, 5);
    EXPECT_EQ(wells[1].CGene, "IGHG1");

    const auto cdr3s = db->GetTopCdr3s(5, "IGK");
    ASSERT_EQ(cdr3s.size(), 2u);
    EXPECT_EQ(cdr3s[0].Cdr3Aa, "CQQY");
    // Counts distinct barcodes that carry this sequence, not chains: 6 of clonotype 0 and 5 of
    // clonotype 1.
    EXPECT_EQ(cdr3s[0].Frequency, 11);
    EXPECT_EQ(db->GetTopCdr3Count("IGK"), 2);
    EXPECT_EQ(db->GetTopCdr3Count("TRA"), 0);
    // One pass counts each chain type as its own query does, in groups of 16:
    // IGK and the second IGH fall in the second group.
    std::vector<std::string> types = {"IGH"};
    types.insert(types.end(), 16, "TRB");
    // Twenty entries in all. The first sixteen are IGH and fifteen TRB, so the second group starts
    // with the last TRB. The repeated types check that answers are placed by position and not by
    // type.
    types.insert(types.end(), {"IGK", "TRA", "IGH"});
    std::vector<std::int64_t> one_by_one;
    for (const std::string& type : types) {
        one_by_one.push_back(db->GetTopCdr3Count(type));
    }
    // Guards the comparison below, which would also hold if both ways of counting returned only
    // zeros.
    EXPECT_GT(one_by_one.front(), 0);
    EXPECT_EQ(db->GetTopCdr3Counts(types), one_by_one);
    EXPECT_TRUE(db->GetTopCdr3Counts({}).empty());

    // V and v give the same answer; a clonotype counts once per gene.
    const auto v_upper = db->GetGeneCounts("V", "");
    const auto v_lower = db->GetGeneCounts("v", "");
    ASSERT_EQ(v_upper.size(), 2u);
    EXPECT_EQ(v_upper[0].Gene, "IGHV1");
    // The sizes of clonotypes 0 and 1, 9 + 5 = 14. The other V gene occurs in all three clonotypes
    // and gets 19.
    EXPECT_EQ(v_upper[0].Frequency, 14);
    EXPECT_EQ(v_upper[1].Frequency, 19);
    EXPECT_EQ(v_lower.size(), v_upper.size());
    const auto c_genes = db->GetGeneCounts("c", "IGH");
    ASSERT_EQ(c_genes.size(), 2u);
    EXPECT_EQ(c_genes[0].Gene, "IGHG1");
    // C genes are counted by barcode on the exact chains, so the 3 IGHM barcodes of clonotype 0
    // are left out of this 11.
    EXPECT_EQ(c_genes[0].Frequency, 11);
    for (const char* bad : {"X", "vj", ""}) {
        std::string lowered(bad);
        for (char& ch : lowered) {
            // The message shows the gene type in lower case, so the expected text is lowered too.
            // The cast is needed because std::tolower is undefined for negative values.
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        testsupport::expect_error_exact<trevikds::invalidGeneTypeError>([&] { db->GetGeneCounts(bad, ""); },
                                                                        "TrevikDSReadError: Gene type " + lowered +
                                                                            " not valid. Must be V, D, J, or C.\n");
        testsupport::expect_error<trevikds::invalidGeneTypeError>([&] { db->GetGeneCountsWithWell(bad, ""); },
                                                                  "not valid");
    }
    // The letter check sits in the gene subquery itself.
    testsupport::expect_error<trevikds::invalidGeneTypeError>([&] { db->GetClonotypeGeneQuery("v = 1 OR 1", ""); },
                                                              "not valid");
    const auto wells_j = db->GetGeneCountsWithWell("J", "IGK");
    ASSERT_FALSE(wells_j.empty());

    const auto pairs = db->GetVJPairs("");
    ASSERT_EQ(pairs.size(), 2u);
    // Pairs are ordered by J gene from the end of the alphabet, so IGKJ1 stands before IGHJ4.
    EXPECT_EQ(pairs[0].JGene, "IGKJ1");
    EXPECT_EQ(pairs[0].Frequency, 19);

    // IGHG1 + IGKC in one exact subclonotype: its barcodes count under both.
    const auto isotypes = db->GetIsotypeCounts();
    std::map<std::string, std::int64_t> by_isotype;
    for (const auto& c : isotypes) {
        // Collected in a map because the statement has no ORDER BY, and the order of its rows is
        // not promised.
        by_isotype[c.Isotype] = c.Frequency;
    }
    // The sum, 25, exceeds the 19 barcodes because a barcode counts once under each isotype of its
    // exact subclonotype.
    EXPECT_EQ(by_isotype, (std::map<std::string, std::int64_t>{{"IGHG", 11}, {"IGHM", 3}, {"IGKC", 11}}));
    EXPECT_EQ(db->GetIsotypesByExactClonotype().size(), 5u);
    db->GetIsotypeCountsByGemWell();
    // Only the beginning and the end are compared here, which fixes the selected columns and the
    // grouping, surrounding whitespace included.
    EXPECT_EQ(trace.sql.back().substr(0, 60), "\n\t\tSELECT isos.isotype, ecb.gem_group AS gemwell, COUNT(ecb.");
    EXPECT_TRUE(trace.sql.back().ends_with("\n\t\tGROUP BY isos.isotype, ecb.gem_group\n\t"));
    EXPECT_EQ(db->GetExactIsotypesByGemWell().size(), 5u);

    const auto abundance = db->GetClonotypeAbundanceByGemWell();
    // One row for each pair of well and clonotype that occurs: 6 and 5 in well 1, 5 and 3 in well
    // 2. The largest comes first.
    ASSERT_EQ(abundance.size(), 4u);
    EXPECT_EQ(abundance[0].Abundance, 6);
}

TEST_F(RepertoireDatabase, StatementTextsRunAsWrittenAndMatchTheShell) {
    // Each operation's statement text, exactly; its rows as our layer reads
    // them must equal the sqlite3 shell's for the same text and values.
    struct Case {
        const char* name;
        // The call whose statement is examined; its result is thrown away, since the rows are
        // compared from the traced text.
        std::function<void()> run;
        std::string text;
    };
    ClonotypeListFilters page;
    // A page needs a valid window, so this is set even for the case without filters.
    page.EndIdx = 50;
    // The texts are compared byte for byte, tabs and line breaks included, so a change in how a
    // query is laid out has to be repeated here. Columns are read by result name, so the aliases
    // in these texts must keep matching the names the readers scan.
    const std::vector<Case> cases = {
        {"page without filters", [&] { db->GetClonotypeSummaryList(&page); },
         "SELECT cc.clonotype_id,\n\t\tchain_count,\n\t\tcc.id AS chain_id,\n\t\tcc.chain_type,\n\t\turv.display_name "
         "AS vname,\n\t\turd.display_name AS dname,\n\t\turj.display_name AS jname,\n\t\tcc.cdr3_seq_aa, cl.frequency "
         "FROM clonotype_chain cc  JOIN clonotype cl ON cc.clonotype_id = cl.id LEFT JOIN universal_reference urv ON "
         "cc.v = urv.id LEFT JOIN universal_reference urd ON cc.d = urd.id LEFT JOIN universal_reference urj ON cc.j = "
         "urj.id ORDER BY frequency DESC, cl.id ASC LIMIT ? OFFSET ?"},
        {"list metrics without filters", [&] { db->GetClonotypeListMetrics(nullptr); },
         "SELECT COUNT(DISTINCT cl.id) AS clonotypes,\n\t\tSUM(cl.chain_count) AS chains, "
         "SUM(frequency) AS barcodes,\n\t\t\tMAX(frequency) AS max_frequency FROM clonotype cl"},
        {"reference genes containing a text", [&] { db->GetReferenceGeneList("igk"); },
         "SELECT id, name\n\t\tFROM universal_reference, (\n\t\t\tSELECT DISTINCT display_name AS "
         "name\n\t\t\tFROM universal_reference\n\t\t\tWHERE region IN ('V','D','J')\n\t\tAND "
         "display_name LIKE ?\n\t\tLIMIT 25\n\t\t) AS names\n\t\tWHERE display_name = name"},
        {"genes used by chains, V then J",
         [&] {
             db->GetClonotypeGenes({true, true, "IG"});
         },
         "SELECT DISTINCT universal_reference.id AS id, universal_reference.display_name AS name, "
         "universal_reference.region AS region FROM universal_reference INNER JOIN clonotype_chain ON "
         "clonotype_chain.V = universal_reference.id WHERE universal_reference.region = ? AND "
         "lower(universal_reference.display_name) LIKE lower(?) UNION SELECT DISTINCT universal_reference.id AS id, "
         "universal_reference.display_name AS name, universal_reference.region AS region FROM universal_reference "
         "INNER JOIN clonotype_chain ON clonotype_chain.J = universal_reference.id WHERE universal_reference.region = "
         "? AND lower(universal_reference.display_name) LIKE lower(?) ORDER BY name LIMIT ? OFFSET ?"},
        {"top clonotypes", [&] { db->GetTopClonotypes(2); },
         "SELECT cl.id AS clonotypeid,\n\t\t\tcl.frequency,\n\t\t\tcc.chain_type AS chaintype,\n\t\t\turv.display_name "
         "AS vgene,\n\t\t\turd.display_name AS dgene,\n\t\t\turj.display_name AS jgene\n\t\tFROM clonotype_chain cc, "
         "(SELECT id, frequency\n\t\t\tFROM clonotype\n\t\t\tORDER BY frequency DESC, id ASC\n\t\t\tLIMIT ?) AS "
         "cl\n\t\tLEFT JOIN universal_reference urv ON cc.v = urv.id\n\t\tLEFT JOIN universal_reference urd ON cc.d = "
         "urd.id\n\t\tLEFT JOIN universal_reference urj ON cc.j = urj.id\n\t\tWHERE cc.clonotype_id = "
         "cl.id\n\t\tORDER BY cl.frequency DESC, cl.id ASC\n\t\t"},
        {"top CDR3s", [&] { db->GetTopCdr3s(5, "IGK"); },
         "SELECT COUNT(DISTINCT ecb.barcode) AS frequency,\n\t\tecc.cdr3_seq_aa AS cdr3aa\n\t\tFROM "
         "exact_clonotype_chain ecc\n\t\tJOIN clonotype_chain cc ON ecc.clonotype_chain_id = cc.id\n\t\tJOIN "
         "exact_clonotype_barcode ecb ON ecc.exact_clonotype_id = ecb.exact_clonotype_id\n\t\tWHERE cc.chain_type = ? "
         "AND ecc.cdr3_seq_aa IS NOT NULL AND ecc.cdr3_seq_aa != \"\"\n\t\tGROUP BY cdr3aa\n\t\tORDER BY frequency "
         "DESC\n\t\tLIMIT ?\n\t\t"},
        {"V gene counts", [&] { db->GetGeneCounts("v", ""); },
         "SELECT genes.gene, SUM(cl.frequency) AS frequency FROM clonotype cl, (SELECT DISTINCT "
         "display_name as gene, clonotype_id FROM clonotype_chain cc  JOIN universal_reference ur ON "
         "cc.v = ur.id) AS genes WHERE cl.id = genes.clonotype_id GROUP BY gene ORDER BY gene ASC"},
        {"C gene counts of one chain type", [&] { db->GetGeneCounts("c", "IGH"); },
         "SELECT ur.display_name AS gene,\n\t\tCOUNT(DISTINCT ecb.barcode) AS frequency FROM "
         "exact_clonotype_chain ecc  JOIN exact_clonotype_barcode ecb ON ecc.exact_clonotype_id = "
         "ecb.exact_clonotype_id  JOIN universal_reference ur ON ecc.c = ur.id  JOIN clonotype_chain cc "
         "ON ecc.clonotype_chain_id = cc.id WHERE cc.chain_type = ? GROUP BY gene ORDER BY gene ASC"},
        {"J gene counts per gem well", [&] { db->GetGeneCountsWithWell("J", "IGK"); },
         "SELECT genes.gene,\n\t\tecb.gem_group as gemwell,\n\t\tCOUNT(ecb.barcode) AS frequency FROM "
         "exact_clonotype ec, (SELECT DISTINCT display_name as gene, clonotype_id FROM clonotype_chain "
         "cc  JOIN universal_reference ur ON cc.j = ur.id WHERE cc.chain_type = ?) AS genes  JOIN "
         "exact_clonotype_barcode ecb ON ec.id = ecb.exact_clonotype_id WHERE ec.clonotype_id = "
         "genes.clonotype_id GROUP BY gene, gemwell ORDER BY gene ASC"},
        {"V-J pairs", [&] { db->GetVJPairs(""); },
         "SELECT vj.vgene,\n\t\tvj.jgene,\n\t\tSUM(cl.frequency) AS frequency FROM clonotype cl  JOIN "
         "(SELECT DISTINCT urv.display_name AS vgene,\n\t\turj.display_name AS jgene,\n\t\tcc.clonotype_id "
         "FROM clonotype_chain cc  JOIN universal_reference urv ON cc.v = urv.id  JOIN "
         "universal_reference urj ON cc.j = urj.id) vj ON cl.id = vj.clonotype_id GROUP BY vgene, jgene "
         "ORDER BY jgene DESC, vgene ASC"},
        {"isotype counts", [&] { db->GetIsotypeCounts(); },
         "SELECT isos.isotype,\n\t\t\tCOUNT(ecb.barcode) AS frequency\n\t\tFROM exact_clonotype_barcode ecb\n\t\tJOIN "
         "(SELECT DISTINCT SUBSTR(urc.display_name, 1, 4) AS isotype,\n\t\t\tecc.exact_clonotype_id\n\t\t\tFROM "
         "exact_clonotype_chain ecc\n\t\t\tJOIN universal_reference urc ON ecc.c = urc.id\n\t\t) isos ON "
         "ecb.exact_clonotype_id = isos.exact_clonotype_id\n\t\tGROUP BY isotype"},
        {"abundance per gem well", [&] { db->GetClonotypeAbundanceByGemWell(); },
         "SELECT ecb.gem_group AS gemwell,\n\t\t\tec.clonotype_id AS clonotypeid,\n\t\t\tCOUNT(ecb.barcode) "
         "AS abundance\n\t\tFROM exact_clonotype_barcode ecb\n\t\tJOIN exact_clonotype ec ON "
         "ecb.exact_clonotype_id = ec.id\n\t\tGROUP BY gemwell, clonotypeid\n\t\tORDER BY abundance DESC"},
        {"count of top CDR3s", [&] { db->GetTopCdr3Count("IGH"); },
         "SELECT COUNT(DISTINCT ecc.cdr3_seq_aa)\n\t\tFROM exact_clonotype_chain ecc\n\t\tJOIN clonotype_chain cc ON "
         "ecc.clonotype_chain_id = cc.id\n\t\tWHERE cc.chain_type = ? AND ecc.cdr3_seq_aa IS NOT NULL AND "
         "ecc.cdr3_seq_aa != \"\"\n\t\t"},
        {"chains by clonotype id",
         [&] {
             // Two ids show the list expansion in the finished text: the single placeholder has
             // become "?, ?".
             db->GetClonotypeChainsById({0, 2});
         },
         "\n\t\tSELECT cc.clonotype_id,\n\t\t\tcc.id AS chain_id,\n\t\t\tcc.chain_type,\n\t\t\turv.display_name AS "
         "vname,\n\t\t\turd.display_name AS dname,\n\t\t\turj.display_name AS jname,\n\t\t\tcc.cdr3_seq_aa\n\t\tFROM "
         "clonotype_chain cc\n\t\tJOIN clonotype cl ON cc.clonotype_id = cl.id\n\t\tLEFT JOIN universal_reference urv "
         "ON cc.v = urv.id\n\t\tLEFT JOIN universal_reference urd ON cc.d = urd.id\n\t\tLEFT JOIN universal_reference "
         "urj ON cc.j = urj.id\n\t\tWHERE cl.id IN (?, ?)\n\t\t"},
        {"barcodes of an exact subclonotype", [&] { db->GetBarcodesInExactClonotype(0); },
         "SELECT barcode FROM exact_clonotype_barcode\n\t\tWHERE exact_clonotype_id = ?"},
        {"isotypes by exact subclonotype", [&] { db->GetIsotypesByExactClonotype(); },
         "SELECT isos.exact_clonotype_id AS exactclonotypeid,\n\t\t\tisos.isotype,\n\t\t\tCOUNT(ecb.barcode) AS "
         "frequency\n\t\tFROM exact_clonotype_barcode ecb\n\t\tJOIN (SELECT DISTINCT SUBSTR(urc.display_name, 1, 4) AS "
         "isotype,\n\t\t\tecc.exact_clonotype_id\n\t\t\tFROM exact_clonotype_chain ecc\n\t\t\tJOIN universal_reference "
         "urc ON ecc.c = urc.id\n\t\t) isos ON ecb.exact_clonotype_id = isos.exact_clonotype_id\n\t\tGROUP BY "
         "isos.exact_clonotype_id, isos.isotype"},
        {"exact isotypes per gem well", [&] { db->GetExactIsotypesByGemWell(); },
         "\n\t\tSELECT isos.exact_clonotype_id AS exactclonotypeid,\n\t\t\tisos.isotype,\n\t\t\tecb.gem_group AS "
         "gemwell,\n\t\t\tCOUNT(ecb.barcode) AS frequency\n\t\tFROM exact_clonotype_barcode ecb\n\t\tJOIN (SELECT "
         "DISTINCT SUBSTR(urc.display_name, 1, 4) AS isotype,\n\t\t\tecc.exact_clonotype_id\n\t\t\tFROM "
         "exact_clonotype_chain ecc\n\t\t\tJOIN universal_reference urc ON ecc.c = urc.id\n\t\t) isos ON "
         "ecb.exact_clonotype_id = isos.exact_clonotype_id\n\t\t\n\t\tGROUP BY isos.exact_clonotype_id, isos.isotype, "
         "ecb.gem_group\n\t"},
        {"top clonotypes of gem wells",
         [&] {
             // Four values are bound here in the order of their placeholders: wells 1 and 2 inside
             // the subquery, then limit 10 and offset 0.
             db->GetTopClonotypesForGemWells(10, {1, 2});
         },
         "SELECT cl.clonotype_id AS clonotypeid,\n\t\tcl.barcode_count AS frequency,\n\t\tcc.chain_type AS "
         "chaintype,\n\t\turv.display_name AS vgene,\n\t\turd.display_name AS dgene,\n\t\turj.display_name AS "
         "jgene,\n\t\turc.display_name AS cgene,\n\t\tcc.cdr3_seq_aa AS cdr3aa FROM clonotype_chain cc  JOIN (SELECT "
         "ec.clonotype_id,\n\t\tCOUNT(DISTINCT ecb.barcode) AS barcode_count FROM exact_clonotype_barcode ecb  JOIN "
         "exact_clonotype ec ON ecb.exact_clonotype_id = ec.id WHERE gem_group IN (?, ?) GROUP BY ec.clonotype_id ORDER "
         "BY barcode_count DESC, clonotype_id ASC LIMIT ? OFFSET ?) cl ON cc.clonotype_id = cl.clonotype_id LEFT JOIN "
         "universal_reference urv ON cc.v = urv.id LEFT JOIN universal_reference urd ON cc.d = urd.id LEFT JOIN "
         "universal_reference urj ON cc.j = urj.id LEFT JOIN universal_reference urc ON cc.c = urc.id ORDER BY "
         "cl.barcode_count DESC, cl.clonotype_id ASC"},
    };
    for (const Case& c : cases) {
        // Adds the case name to failures reported from inside ExpectLastStatement, whose own line
        // number would not tell which case failed.
        SCOPED_TRACE(c.name);
        // Cleared for each case, so a call that runs no statement fails the check instead of being
        // judged by the statement before it.
        trace.Clear();
        c.run();
        ExpectLastStatement(c.text);
    }
}

TEST_F(RepertoireDatabase, AntigenReaders) {
    const auto metrics = db->GetAntigenFeaturesWithMetrics();
    ASSERT_EQ(metrics.size(), 1u); // ag2 has no antigen_metadata row
    EXPECT_EQ(metrics[0].ID, "ag1");
    // The maximum over the medians 12 and 3 of the two subclonotypes counted for ag1.
    EXPECT_EQ(metrics[0].MaxUmi, 12.0);
    EXPECT_EQ(metrics[0].MaxSpecificityScore, 0.9);
    EXPECT_EQ(metrics[0].Allele, "A*02:01");
    EXPECT_TRUE(metrics[0].Targeting);

    EXPECT_EQ(db->GetFeatures({"", "", "Antigen Capture"}).size(), 2u);
    EXPECT_EQ(db->GetFeatures({"ag2", "", ""}).size(), 1u);
    EXPECT_EQ(db->GetAntigenFeatures({}).size(), 1u);

    const auto per_barcode = db->GetExactSubClonotypeFeatureMetrics("ag2", trevikds::FeatureMetricType{1});
    // One entry for each of the 19 barcodes, although ag2 has no counts: a missing count is
    // reported as 0 and the barcode is not left out.
    EXPECT_EQ(per_barcode.size(), 19u);
    for (const auto& m : per_barcode) {
        EXPECT_EQ(m.Value, 0.0);
    }
    // An unknown metric type is the caller's mistake and is thrown as std::invalid_argument, not
    // as a database error.
    testsupport::expect_error_exact<std::invalid_argument>(
        [&] { db->GetExactSubClonotypeFeatureMetrics("ag1", trevikds::FeatureMetricType{3}); },
        "unrecognized metric type");

    ExactClonotypeFilterOptions options;
    options.ClonotypeID = 1;
    // ag9 is no feature, yet its count is returned here, because this reader matches the ids in
    // the count table itself.
    options.FeatureIDs = {"ag1", "ag9"};
    const auto counts = db->GetExactClonotypeAntigenCounts(options);
    EXPECT_NE(trace.expanded.back().find("ec.clonotype_id = 1 AND ecac.antigen_id IN ('ag1', 'ag9')"),
              std::string::npos);
    // Both rows belong to exact subclonotype 2, the one of clonotype 1 that has counts.
    EXPECT_EQ(counts.size(), 2u);

    // The export lists every feature and passes over an antigen id that
    // names no feature (ag9).
    const auto exported = db->GetClonotypeChainFeatureMetricsForExport(1);
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported[0].FeatureID, "ag1");
    // The map is keyed by exact subclonotype, and in clonotype 1 only subclonotype 2 has a count
    // for ag1. A feature without counts is still listed, with an empty map.
    EXPECT_EQ(exported[0].CountsByExactClonotypeID.size(), 1u);
    EXPECT_TRUE(exported[1].CountsByExactClonotypeID.empty());
    EXPECT_EQ(db->GetClonotypeChainFeatureMetricsForExport(2)[0].CountsByExactClonotypeID.size(), 0u);
}

TEST(AntigenRecords, TextForms) {
    // A quote inside a value is escaped with a backslash. In the second form the score is printed
    // with six decimals and a comma stands before the closing brace.
    EXPECT_EQ((Feature{"a\"1", "n", "t"}.String()), "{ID: \"a\\\"1\", Name: \"n\", FeatureType: \"t\"}");
    EXPECT_EQ((AntigenCount{"ag", "AC-1", 3, 0.5}.String()),
              "{AntigenID: \"ag\", Barcode: \"AC-1\", Count: 3, SpecificityScore: 0.500000,}");
}

// ---------------------------------------------------------------- writer

namespace writer {

qt::Clonotype ClonotypeFromText(const std::string& text) {
    qt::Clonotype c;
    google::protobuf::TextFormat::Parser parser;
    // Lets a test leave out fields the message type requires, so each text states only what
    // matters to it.
    parser.AllowPartialMessage(true);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a message.
    EXPECT_TRUE(parser.ParseFromString(text, &c)) << text;
    return c;
}

/// One chain "NT:AA" with CDR3 [3, 9) of a 12-base sequence.
const char* kChain = R"pb(chains { nt_sequence: "AAATGTGCCTTT" v_idx: 0 j_idx: 1 v_start: 0 cdr3_start: 3
    cdr3_end: 9 chain_type: "IGH" aa_sequence: "KCAF" universal_reference_aln { ref_start: 4 cigar: "12M" } })pb";

// The extra text lands inside the inner chain message, where a repeated field is appended to:
// "read_counts: 5" makes three read counts against two UMI counts. Without extra the totals are 3
// + 4 = 7 and 10 + 20 = 30.
std::string ExactChainText(const char* extra = "") {
    return std::string(R"pb(chains { index: 0 chain { nt_sequence: "AAATGTGCCTTT" aa_sequence: "KCAF" v_start: 0
        cdr3_start: 3 cdr3_end: 9 umi_counts: 3 umi_counts: 4 read_counts: 10 read_counts: 20 )pb") +
           extra + " } }";
}

// Tests that start from an empty database with the schema in place and one inserter. The shell
// reads the file from another process while the connection is open, so it sees only what has been
// committed.
class Writer : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir / "w.db";
        db = TrevikDBInfo::OpenTrevikDBInfoForWriting(path.string());
        // The tables have to exist before the inserter is made and used.
        db->GetDB().ExecScript(SchemaSQL());
        insert = db->InitializeClonotypeCounts();
    }
    std::string Shell(const std::string& sql) { return ShellAnswer(dir.path(), path, sql); }

    // Members are destroyed in reverse order: the inserter goes before the connection, and the
    // connection before the directory that holds its file.
    testsupport::TempDir dir;
    std::filesystem::path path;
    std::unique_ptr<TrevikDBInfo> db;
    std::unique_ptr<ClonotypeInserter> insert;
};

TEST_F(Writer, IdsCountOnAndRangesAreAdjacent) {
    // Two consensus chains and one exact subclonotype with two barcodes. The first barcode has a
    // gem group suffix, the second has none.
    const auto first =
        (*insert)(ClonotypeFromText(std::string(kChain) + kChain + "exact_clonotypes { " + ExactChainText() +
                                    R"( cell_barcodes: "ACGTACGTACGTACGT-12"
        cell_barcodes: "ACGTACGTACGTACGT" } frequency: 2)"));
    EXPECT_EQ(first.ClonotypesWritten, 1);
    EXPECT_EQ(first.ChainTypes, std::set<std::string>{"IGH"});
    const auto second = (*insert)(ClonotypeFromText(std::string(kChain) + "frequency: 1"));
    // ClonotypesWritten is a running total for the inserter and not the count of this call.
    EXPECT_EQ(second.ClonotypesWritten, 2);
    EXPECT_EQ(Shell("select id, chain_count, frequency from clonotype"), "0|2|2\n1|1|1\n");
    // Record lengths: 12 + 4 + 0 + 3 + 0 + 0 + 5 dividers = 24 per consensus
    // chain; 12 + 4 + 0 + 0 + 0 + 4 = 20 per exact chain.
    EXPECT_EQ(Shell("select id, clonotype_id, seq_start, seq_end, universal_aln_start, d is null, "
                    "hex(cdr3_seq_aa) from clonotype_chain"),
              "0|0|0|24|4|1|4341\n1|0|24|48|4|1|4341\n2|1|68|92|4|1|4341\n");
    // Bases 3 to 9 of the sequence are TGTGCC, and the totals are the sums 7 and 30. The evidence
    // was not given and is stored as NULL.
    EXPECT_EQ(
        Shell(
            "select exact_clonotype_chain.id, clonotype_chain_id, seq_start, seq_end, cast(cdr3_seq_nt as text), umi_total, "
            "read_total, inkt_evidence is null from exact_clonotype_chain, exact_clonotype "
            "where exact_clonotype.id = exact_clonotype_id"),
        "0|0|48|68|TGTGCC|7|30|1\n");
    // The number behind the dash becomes the gem group, and a barcode without one gets NULL and
    // not 0.
    EXPECT_EQ(Shell("select barcode, coalesce(gem_group, 'NULL') from exact_clonotype_barcode"),
              "ACGTACGTACGTACGT-12|12\nACGTACGTACGTACGT|NULL\n");
    // The offset stands at the end of the last record, 68 + 24, where the next one will begin.
    EXPECT_EQ(insert->SequenceOffset(), 92);
}

TEST_F(Writer, AFailedClonotypeLeavesNoRowsAndNoUsedIds) {
    (*insert)(ClonotypeFromText(std::string(kChain) + "frequency: 1"));
    // The second exact subclonotype names a consensus chain that does not exist.
    const std::string bad = std::string(kChain) + "exact_clonotypes { " + ExactChainText() +
                            R"( cell_barcodes: "ACGTACGTACGTACGT-1" } exact_clonotypes { chains { index: 3 chain {
        nt_sequence: "A" } } } frequency: 4)";
    // The failure comes after the first exact subclonotype of the message was accepted, so there
    // is partial work to undo.
    testsupport::expect_error_exact<trevikds::invalidWriteValueError>(
        [&] { (*insert)(ClonotypeFromText(bad)); },
        "TrevikDSWriteError: Encountered invalid value while writing Trevik file.\n\t\tData type: exact clonotype "
        "chain, Field name: clonotype chain index, Field value: 3");
    // Only the one chain of the earlier clonotype remains; the chain and barcode of the refused
    // message are gone with it.
    EXPECT_EQ(Shell("select count(*) from clonotype_chain; select count(*) from exact_clonotype; "
                    "select count(*) from exact_clonotype_barcode"),
              "1\n0\n0\n");
    // The counters live in memory and are not covered by a database rollback, so they have to be
    // put back separately. Otherwise the next ids and sequence ranges would leave gaps.
    EXPECT_EQ(insert->ChainCounter(), 1);
    EXPECT_EQ(insert->ExactClonotypeCounter(), 0);
    EXPECT_EQ(insert->SequenceOffset(), 24);
    const auto next = (*insert)(ClonotypeFromText(std::string(kChain) + "frequency: 3"));
    EXPECT_EQ(next.ClonotypesWritten, 2);
    // The next clonotype takes id 1 and offset 24, just as if the refused one had never been
    // passed in.
    EXPECT_EQ(Shell("select id, clonotype_id, seq_start from clonotype_chain"), "0|0|0\n1|1|24\n");
}

TEST_F(Writer, RefusalsHaveExactTexts) {
    struct Case {
        std::string name;
        // Holds the message in protobuf text form that is inserted; the error expected for it is
        // in text.
        std::string message;
        std::string text;
    };
    // The "counts" case has two UMI counts against three read counts. In "nt cut" the CDR3 would
    // end at 9 in a sequence of 4 bases. In "aa start below 0" the start is (0 - 3) / 3 = -1. The
    // last gem group is 2 to the power 32, one more than 32 bits can hold.
    const std::vector<Case> cases = {
        {"no index", R"(exact_clonotypes { chains { chain { nt_sequence: "A" } } })",
         "TrevikDSWriteError: Encountered invalid value while writing Trevik file.\n\t\tData type: exact clonotype "
         "chain, Field name: clonotype chain index, Field value: null"},
        {"counts", "exact_clonotypes { " + ExactChainText("read_counts: 5") + " }",
         "TrevikDSWriteError: Encountered invalid value while writing Trevik file.\n\t\tData type: exact clonotype "
         "chain, Field name: umi/read counts, Field value: counts length umi: 2 read: 3"},
        {"nt cut",
         R"(exact_clonotypes { chains { index: 0 chain { nt_sequence: "AAAT" cdr3_start: 3 cdr3_end: 9 } } })",
         "TrevikDSWriteError: In table exact_clonotype_chain, string cdr3 nt length 4 not within position "
         "bounds:\n\t\tStart position: 3, End position: 9"},
        {"aa start below 0", R"(chains { v_start: 3 cdr3_start: 0 cdr3_end: 3 aa_sequence: "KC" })",
         "TrevikDSWriteError: In table clonotype_chain, string cdr3 aa length 2 not within position "
         "bounds:\n\t\tStart position: -1, End position: 0"},
        {"short barcode", R"(exact_clonotypes { cell_barcodes: "ACGTACGTACGTA" })", "Invalid barcode: ACGTACGTACGTA"},
        {"gem group beyond 32 bits", R"(exact_clonotypes { cell_barcodes: "ACGTACGTACGTACGT-4294967296" })",
         "TrevikDSWriteError: Encountered invalid value while writing Trevik file.\n\t\tData type: exact clonotype "
         "barcode, Field name: gem group, Field value: ACGTACGTACGTACGT-4294967296"},
    };
    for (const Case& c : cases) {
        // The cases about exact subclonotypes need consensus chain 0 to refer to. The excepted
        // case brings a faulty consensus chain of its own, and another one in front would only
        // blur what is tested.
        const std::string prefix = c.name == "aa start below 0" ? "" : kChain;
        testsupport::expect_error_exact<std::runtime_error>([&] { (*insert)(ClonotypeFromText(prefix + c.message)); },
                                                            c.text);
    }
    // cdr3_start = v_start - 2 truncates toward zero to amino acid 0.
    EXPECT_NO_THROW(
        (*insert)(ClonotypeFromText(R"(chains { v_start: 2 cdr3_start: 0 cdr3_end: 5 aa_sequence: "K" })")));
    // The one row is the clonotype accepted just above; none of the refused messages left anything
    // behind.
    EXPECT_EQ(Shell("select count(*) from clonotype"), "1\n");
}

TEST_F(Writer, TotalsAreSummedIn64Bits) {
    (*insert)(ClonotypeFromText(std::string(kChain) + "exact_clonotypes { " +
                                ExactChainText("umi_counts: 4294967295 read_counts: 4294967295") + " }"));
    // 4294967295 is the largest 32-bit count; adding 7 and 30 to it gives the two numbers here,
    // which a 32-bit sum would have wrapped to 6 and 29.
    EXPECT_EQ(Shell("select umi_total, read_total from exact_clonotype_chain"), "4294967302|4294967325\n");
}

TEST_F(Writer, ReferencesAndRegionTexts) {
    qt::UniversalReference universal;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    ASSERT_TRUE(parser.ParseFromString(
        R"pb(items { display_name: "IGHV1" region: V nt_sequence: "ACGT" }
             items { display_name: "IGHC" region: C nt_sequence: "GG" })pb",
        &universal));
    // A region number outside the enumeration stays in the unknown fields
    // and is stored as its decimal text (field 3, value 7).
    qt::UniversalReferenceItem odd;
    odd.set_display_name("ODD");
    odd.set_nt_sequence("T");
    // The Partial form serializes the item although its region is not set. The byte 0x18 is the
    // tag of field 3 with a varint value, and the length 2 is given so that the bytes are taken as
    // they are.
    std::string wire = odd.SerializePartialAsString() + std::string("\x18\x07", 2);
    ASSERT_TRUE(universal.add_items()->ParsePartialFromString(wire));
    // Three items were added with ids 0, 1 and 2; the call returns 2, the last id and not the
    // count.
    EXPECT_EQ(db->AddUniversalReference(universal), 2);
    // The sequences are laid end to end: 4 bases, then 2, then 1, so each start equals the end
    // before it.
    EXPECT_EQ(Shell("select id, display_name, region, seq_start, seq_end from universal_reference"),
              "0|IGHV1|V|0|4\n1|IGHC|C|4|6\n2|ODD|7|6|7\n");
    qt::DonorReference donor;
    ASSERT_TRUE(parser.ParseFromString(
        R"pb(items { universal_idx: 0 donor_idx: 1 display_name: "IGHV1" region: V nt_sequence: "ACGA"
                     universal_aln { ref_start: 2 cigar: "4M" } }
             items { universal_idx: 0 display_name: "EMPTY" region: V universal_aln { cigar: "" } })pb",
        &donor));
    // Returns the last id again, 1 for two items.
    EXPECT_EQ(db->AddDonorReference(donor), 1);
    // The second item has nothing to store, so its range starts and ends at 7, and its missing
    // donor index and alignment start are stored as 0.
    EXPECT_EQ(Shell("select id, universal_id, donor_id, universal_aln_start, seq_start, seq_end from donor_reference"),
              "0|0|1|2|0|7\n1|0|0|0|7|7\n");
    // With no items the result is 0, the same as for a single item, so the return value alone does
    // not tell whether anything was written.
    EXPECT_EQ(db->AddUniversalReference({}), 0);
    EXPECT_EQ(db->AddDonorReference({}), 0);
}

TEST_F(Writer, BatchInsertSplitsIntoThousandRowStatements) {
    StatementTrace trace;
    trace.Attach(db->GetDB());
    std::vector<AntigenCount> counts;
    for (int i = 0; i < 2500; ++i) {
        // The counts run from 0 to 2499, so their sum below shows that no row was lost or written
        // twice where the batches meet.
        counts.push_back({"ag1", "ACGTACGTACGTACGT-" + std::to_string(i), i, 0.5});
    }
    const auto [rows, last] = db->InsertAntigenCounts(counts);
    EXPECT_EQ(rows, 2500);
    // The table has no integer key of its own, so the engine numbers the rows from 1 and the last
    // row id equals the number of rows.
    EXPECT_EQ(last, 2500);
    // 1000 + 1000 + 500 rows. Splitting keeps the number of bound values per statement bounded,
    // here to 4000, because each row binds four.
    ASSERT_EQ(trace.sql.size(), 3u);
    // One parenthesis opens the column list and 500 open the rows of the last, shorter batch.
    EXPECT_EQ(std::count(trace.sql[2].begin(), trace.sql[2].end(), '('), 1 + 500);
    EXPECT_TRUE(trace.sql[2].starts_with(
        "INSERT INTO antigen_counts (antigen_id, barcode, count, specificity_score) VALUES (?, ?, ?, ?),(?, ?, ?, ?)"));
    EXPECT_EQ(Shell("select count(*), sum(count) from antigen_counts"), "2500|3123750\n");
    testsupport::expect_error_exact<std::invalid_argument>(
        [&] {
            // Seven values cannot be shared out evenly over two rows, so the call is refused
            // before a statement is built with the wrong number of values.
            db->BatchInsert("INSERT INTO features VALUES %s", {"(?)", "(?)"}, Args(7, std::int64_t{1}));
        },
        "num of questions must evenly divide the num of values");
    // With nothing to insert no row id exists, which the -1 reports.
    EXPECT_EQ(db->InsertFeatures({}), (std::pair<std::int64_t, std::int64_t>{0, -1}));
}

TEST_F(Writer, NullChainTypesAndGemGroupsFailTheQueriesThatCannotHoldThem) {
    (*insert)(ClonotypeFromText(R"(chains { nt_sequence: "AAATGTGCCTTT" aa_sequence: "KCAF" cdr3_start: 3
        cdr3_end: 9 } exact_clonotypes { cell_barcodes: "ACGTACGTACGTACGT" } frequency: 1)"));
    // The writing connection is closed before the file is opened again for reading.
    db->Close();
    auto reading = TrevikDBInfo::OpenTrevikDBInfo(path.string());
    ClonotypeListFilters f;
    f.EndIdx = 5;
    const ClonotypeChainList page = reading->GetClonotypeSummaryList(&f);
    ASSERT_EQ(page.GetLength(), 1);
    // The page accepts the missing chain type and shows it as empty text, while the summary
    // queries below read the same column into a plain string and fail.
    EXPECT_EQ(page.GetChainType(0), "");
    EXPECT_EQ(page.GetCDR3AaSequence(0), "CA");
    // The statement itself runs; the error comes from the cursor when it scans the NULL chain
    // type. One such row therefore fails the whole call.
    testsupport::expect_error<SqlError>([&] { reading->GetTopClonotypes(1); }, "converting NULL to string");
    // The barcode has no suffix, so its gem group is NULL, which an integer field cannot hold.
    testsupport::expect_error<SqlError>([&] { reading->GetClonotypeAbundanceByGemWell(); }, "converting NULL to int64");
    // The export leaves out chains without a chain type.
    EXPECT_FALSE(reading->ExecuteQuery(reading->GetClonotypeSummaryListWithChainsForExportQuery(nullptr)).Next());
}

TEST_F(Writer, OneRowLookup) {
    (*insert)(ClonotypeFromText(std::string(kChain) + R"(exact_clonotypes { cell_barcodes: "ACGTACGTACGTACGT" }
        exact_clonotypes { cell_barcodes: "TTTTACGTACGTACGT-3" })"));
    // The second exact subclonotype gets id 1, as ids start at 0.
    EXPECT_EQ(db->GetExactClonotypeIDForBarcode("TTTTACGTACGTACGT-3"), 1);
    // A barcode that is not in the table has its own error type, so a caller can tell "not found"
    // from a failing database.
    testsupport::expect_error_exact<NoRowsError>([&] { db->GetExactClonotypeIDForBarcode("nope"); },
                                                 "sql: no rows in result set");
    // This barcode does exist, but its row holds a NULL gem group that is read as a plain integer,
    // so the error is the conversion and not the missing row.
    testsupport::expect_error<SqlError>([&] { db->GetExactClonotypeIDForBarcode("ACGTACGTACGTACGT"); },
                                        "converting NULL to int64 is unsupported");
}

} // namespace writer

} // namespace
} // namespace peltakit::trevikfile::sqlite
