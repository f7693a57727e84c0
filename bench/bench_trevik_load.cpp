// POST /trevik/load of a running peltaserver against the sqlite3 shell.
//
// The working database of bench/trevik_bench_db.h (1,000,000 clonotypes,
// 3,000,000 chains, 2,000,000 barcodes) is wrapped as the database block of
// a signed Trevik file. Ours: POST /trevik/load on 127.0.0.1 with the body
// {"startIdx": 0, "endIdx": 1000}, the whole answer read (HTTP and JSON
// included): once on a fresh server (the first open extracts the database
// into the working copy) and then warm, best of BENCH_REPEATS (default 3).
// Theirs: the statements of the reference load on the working database (the page,
// the totals, the offsets over every chain row, the barcode groups and the
// CDR3 counts per chain type), captured with their values from our own
// query layer and run by the sqlite3 shell on the same file with ".timer
// on"; the run times of one script are summed, best of BENCH_REPEATS.
// Beside them, for comparison only, the shell's time for the statements the
// server's load runs now (one row per clonotype in place of the offsets
// over every chain row, the page read through those rows, and one pass for
// the CDR3 counts of both chain types).
//
// Last line: "ratio: X" = our warm load / the shell's queries.
#include "bench/bench_peer.h"
#include "bench/trevik_bench_db.h"
#include "peltakit/testing/trevik_fixtures.h"
#include "peltakit/trevikfile/ds/reader.h"
#include "server/testing/peltaserver_process.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace peltakit;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string>& Captured() {
    static std::vector<std::string> statements;
    return statements;
}

/// Records every statement `db` runs into Captured(), as the engine
/// expanded it.
void Capture(trevikfile::sqlite::TrevikDBInfo& db) {
    sqlite3_trace_v2(
        db.GetDB().Handle(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void* p, void*) {
            char* e = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
            if (e != nullptr) {
                Captured().push_back(e);
            }
            sqlite3_free(e);
            return 0;
        },
        nullptr);
}

/// The statements a load runs on the database at `db_path`, as the engine
/// expanded them: `list` (the list's queries for the page of the first 1000
/// rows), the barcode groups, then `cdr3s` (the CDR3 counts per chain type).
std::vector<std::string> LoadStatements(
    const std::string& db_path,
    const std::function<void(trevikfile::sqlite::TrevikDBInfo&, const trevikds::ClonotypeListFilters&)>& list,
    const std::function<void(trevikfile::sqlite::TrevikDBInfo&)>& cdr3s) {
    Captured().clear();
    auto db = trevikfile::sqlite::TrevikDBInfo::OpenTrevikDBInfo(db_path);
    Capture(*db);
    trevikds::ClonotypeListFilters page;
    page.EndIdx = 1000;
    list(*db, page);
    (void)db->GetClonotypeBarcodeGroups(&page);
    cdr3s(*db);
    db->Close();
    return Captured();
}

/// The reference load's list: the page, the totals and the offsets over
/// every chain row.
void ReferenceList(trevikfile::sqlite::TrevikDBInfo& db, const trevikds::ClonotypeListFilters& page) {
    (void)db.GetClonotypeSummaryList(&page);
    const auto totals = db.GetClonotypeListMetrics(&page);
    trevikds::ClonotypeListFilters all;
    all.EndIdx = totals.GetChainCount();
    (void)db.GetClonotypeSummaryList(&all);
}

/// The reference load's CDR3 counts: one query per chain type.
void ReferenceCdr3s(trevikfile::sqlite::TrevikDBInfo& db) {
    for (const char* chain : {"IGH", "IGK"}) {
        (void)db.GetTopCdr3Count(chain);
    }
}

/// The server's CDR3 counts now: one pass for both chain types.
void ServerCdr3s(trevikfile::sqlite::TrevikDBInfo& db) { (void)db.GetTopCdr3Counts({"IGH", "IGK"}); }

/// The list as the server's load reads it now: the totals, one row per
/// clonotype with its chain rows, and the page read through them.
void ServerList(trevikfile::sqlite::TrevikDBInfo& db, const trevikds::ClonotypeListFilters& page) {
    const auto totals = db.GetClonotypeListMetrics(&page);
    trevikds::ClonotypeListFilters all;
    all.EndIdx = std::max(totals.GetChainCount(), page.EndIdx);
    const auto runs = db.GetClonotypeSummaryListRuns(&all);
    (void)db.GetClonotypeSummaryListFromRuns(&page, runs);
}

/// The shell's time of each statement of the last run, in order.
std::vector<double>& StatementSeconds() {
    static std::vector<double> seconds;
    return seconds;
}

double ShellSeconds(const fs::path& db_path, const fs::path& script, const fs::path& out) {
    const std::string command =
        "sqlite3 -batch -readonly '" + db_path.string() + "' < '" + script.string() + "' > '" + out.string() + "'";
    if (!bench::run_shell(command)) {
        throw std::runtime_error("sqlite3 shell failed");
    }
    std::ifstream in(out);
    static const std::regex timer(R"(Run Time: real ([0-9.]+))");
    double total = 0;
    StatementSeconds().clear();
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, timer)) {
            total += std::stod(m[1]);
            StatementSeconds().push_back(std::stod(m[1]));
        }
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int repeats = std::getenv("BENCH_REPEATS") ? std::atoi(std::getenv("BENCH_REPEATS")) : 3;
    std::string pattern = (fs::temp_directory_path() / "bench-trevik-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path db_path = dir / "repertoire.db";
    auto t0 = Clock::now();
    bench::WriteBenchRepertoireDatabase(db_path.string());
    std::printf("generated %s: %.1f MB in %.1f s\n", db_path.c_str(), fs::file_size(db_path) / 1e6,
                Seconds(Clock::now() - t0));

    ::setenv("PELTA_SIGNING_KEY", peltakit::testing::TestSigningKeyHex().c_str(), 1);
    peltakit::testing::TrevikFixtureOptions options;
    options.chains = {"IGH", "IGK"};
    options.database_file = db_path;
    const fs::path trevik =
        peltakit::testing::WriteTrevikFixture(dir, "big", peltakit::testing::SmallRepertoireText(), options).path;
    const fs::path working = dir / "wc";
    fs::create_directories(working);
    ::setenv("TREVIK_DB_DIR", working.c_str(), 1);

    const std::string target = "/trevik/load" + server::testing::Query({{"Path", trevik.string()}});
    const std::string body = R"({"startIdx":0,"endIdx":1000})";
    double first = 0, warm = 1e300;
    std::size_t answer_bytes = 0;
    {
        server::testing::PeltaServer server(dir);
        // The answer of a million clonotypes takes longer than the test
        // client waits.
        httplib::Client client("127.0.0.1", server.Port());
        client.set_read_timeout(1800, 0);
        client.set_url_encode(false);
        auto post = [&] { return client.Post(target, {{"Host", "127.0.0.1"}}, body, "application/json"); };
        const auto f0 = Clock::now();
        auto res = post();
        first = Seconds(Clock::now() - f0);
        if (!res || res->status != 200) {
            std::fprintf(stderr, "load failed: %d\n", res ? res->status : -1);
            return 1;
        }
        for (int r = 0; r < repeats; ++r) {
            const auto w0 = Clock::now();
            res = post();
            warm = std::min(warm, Seconds(Clock::now() - w0));
            if (!res || res->status != 200) {
                return 1;
            }
            answer_bytes = res->body.size();
        }
    }

    // The shell runs each script with its own connection settings.
    auto best_of = [&](const std::vector<std::string>& statements, const char* name,
                       std::vector<double>& per_statement) {
        const fs::path script = dir / (std::string(name) + ".sql"), out = dir / (std::string(name) + ".out");
        {
            std::ofstream s(script);
            s << ".timer on\n";
            for (const std::string& st : statements) {
                s << st << ";\n";
            }
        }
        double best = 1e300;
        for (int r = 0; r < repeats; ++r) {
            const double run = ShellSeconds(db_path, script, out);
            if (run < best) {
                best = run;
                per_statement = StatementSeconds();
            }
        }
        return best;
    };
    const std::vector<std::string> statements = LoadStatements(db_path.string(), ReferenceList, ReferenceCdr3s);
    std::vector<double> per_statement;
    const double theirs = best_of(statements, "load", per_statement);
    const std::vector<std::string> server_statements = LoadStatements(db_path.string(), ServerList, ServerCdr3s);
    std::vector<double> server_per_statement;
    const double server_queries = best_of(server_statements, "server", server_per_statement);

    std::printf("POST /trevik/load over 1,000,000 clonotypes / 3,000,000 chains (answer %.1f MB)\n",
                answer_bytes / 1e6);
    std::printf("  ours, first open (extraction included): %.3f s\n", first);
    std::printf("  ours, warm:                             %.3f s\n", warm);
    auto print_statements = [](const std::vector<std::string>& list, const std::vector<double>& times) {
        for (std::size_t i = 0; i < times.size() && i < list.size(); ++i) {
            std::string head = list[i].substr(0, 60);
            std::replace(head.begin(), head.end(), '\n', ' ');
            std::replace(head.begin(), head.end(), '\t', ' ');
            std::printf("    %7.3f s  %s\n", times[i], head.c_str());
        }
    };
    std::printf("  sqlite3 shell, the load's %zu queries:  %.3f s\n", statements.size(), theirs);
    print_statements(statements, per_statement);
    std::printf("  sqlite3 shell, the %zu queries the server's load runs now: %.3f s (ours / these: %.3f)\n",
                server_statements.size(), server_queries, warm / server_queries);
    print_statements(server_statements, server_per_statement);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("ratio: %.3f\n", warm / theirs);
    return 0;
}
