// The clonotype list page of the repertoire store against the sqlite3 shell.
//
// A working database of 1,000,000 clonotypes (3 chains each: 3,000,000
// clonotype chains and 3,000,000 exact chains, one exact subclonotype of two
// barcodes per clonotype) is generated with SQL. The page asks for rows
// [0, 1000) under a CDR3 amino-acid filter that one chain in twenty passes.
// Ours: TrevikDBInfo::GetClonotypeSummaryList on a read-only connection
// (statement preparation, our like(), the scan into records). Theirs: the
// same statement text, values inlined, run by the sqlite3 shell on the same
// file, timed by the shell's own ".timer on" (so its process start is not
// counted). CDR3s are stored as text here so that the shell's built-in LIKE
// and ours select the same rows. Best of BENCH_REPEATS runs (default 3).
//
// Then the database is wrapped as the database block of a signed Trevik file
// and the first open (extraction into the working copy) is timed.
//
// Last line: "ratio: X" = our page time / the shell's.
#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/testing/trevik_fixtures.h"
#include "peltakit/trevikfile/ds/reader.h"
#include "peltakit/trevikfile/sqlite/schema.h"
#include "peltakit/trevikfile/sqlite/trevik_db_info.h"
#include "bench/bench_peer.h"
#include "bench/trevik_bench_db.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace peltakit;
using Clock = std::chrono::steady_clock;

std::string CaptureExpanded(trevikfile::sqlite::Database& db) {
    static std::string last;
    sqlite3_trace_v2(
        db.Handle(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void* p, void*) {
            char* e = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
            last = e == nullptr ? "" : e;
            sqlite3_free(e);
            return 0;
        },
        nullptr);
    return last;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

int main() {
    const int repeats = std::getenv("BENCH_REPEATS") ? std::atoi(std::getenv("BENCH_REPEATS")) : 3;
    std::string pattern = (fs::temp_directory_path() / "bench-clonotype-page-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path db_path = dir / "repertoire.db";

    auto t0 = Clock::now();
    bench::WriteBenchRepertoireDatabase(db_path.string());
    std::printf("generated %s: %.1f MB in %.1f s\n", db_path.c_str(), fs::file_size(db_path) / 1e6,
                Seconds(Clock::now() - t0));

    trevikds::ClonotypeListFilters filters;
    filters.StartIdx = 0;
    filters.EndIdx = 1000;
    filters.Cdr3Aa = "CA.K"; // %CA_K%: the fourth letter K, one chain in twenty

    auto db = trevikfile::sqlite::TrevikDBInfo::OpenTrevikDBInfo(db_path.string());
    CaptureExpanded(db->GetDB());
    double ours = 1e300;
    std::int64_t rows = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        const auto page = db->GetClonotypeSummaryList(&filters);
        ours = std::min(ours, Seconds(Clock::now() - start));
        rows = page.GetLength();
    }
    const std::string sql = CaptureExpanded(db->GetDB());
    db->Close();

    const fs::path script = dir / "page.sql", out = dir / "page.out";
    std::ofstream(script) << ".timer on\n" << sql << ";\n";
    double theirs = 1e300;
    std::int64_t shell_rows = 0;
    const std::regex timer(R"(Run Time: real ([0-9.]+))");
    for (int r = 0; r < repeats; ++r) {
        const std::string command =
            "sqlite3 -batch -readonly '" + db_path.string() + "' < '" + script.string() + "' > '" + out.string() + "'";
        if (!bench::run_shell(command)) {
            std::fprintf(stderr, "sqlite3 shell failed\n");
            return 1;
        }
        std::ifstream in(out);
        std::string line;
        shell_rows = 0;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_search(line, m, timer)) {
                theirs = std::min(theirs, std::stod(m[1]));
            } else {
                ++shell_rows;
            }
        }
    }
    std::printf("clonotype page (1000 rows, CDR3 filter) over 1,000,000 clonotypes / 3,000,000 chains\n");
    std::printf("  ours:        %.4f s (%lld rows)\n", ours, static_cast<long long>(rows));
    std::printf("  sqlite3:     %.4f s (%lld rows)\n", theirs, static_cast<long long>(shell_rows));

    // First open: extraction of the database block into a working copy.
    ::setenv("PELTA_SIGNING_KEY", testing::TestSigningKeyHex().c_str(), 1);
    const fs::path trevik = dir / "repertoire.trevik";
    {
        testing::PeltaFileBuilder b;
        b.BeginSection();
        const testing::Bytes bytes = testing::ReadFile(db_path);
        nlohmann::ordered_json section = testing::SectionObject("5f0c3a1e-0d3b-4c55-8f7e-1a2b3c4d5e6f", "5.0.0");
        section["Runs"] = nlohmann::ordered_json::array();
        section["Databases"] =
            nlohmann::ordered_json::array({{{"Name", "db"},
                                            {"Database", b.AddBlock(bytes, 28, static_cast<std::int64_t>(bytes.size()),
                                                                    0, testing::Compression::Raw)}}});
        testing::SectionOptions options;
        options.version = "5.0.0";
        b.EndSection(section, options);
        b.WriteTo(trevik);
    }
    const auto x0 = Clock::now();
    auto reader = trevikfile::ds::NewReader(trevik.string(), (dir / "copy.db").string());
    const double extraction = Seconds(Clock::now() - x0);
    reader->Close();
    std::printf("  first-open extraction of the working database (%.1f MB): %.3f s\n",
                fs::file_size(dir / "copy.db") / 1e6, extraction);

    std::error_code ec;
    fs::remove_all(dir, ec);
    if (rows != shell_rows) {
        std::fprintf(stderr, "row counts differ: %lld against %lld\n", static_cast<long long>(rows),
                     static_cast<long long>(shell_rows));
        return 1;
    }
    std::printf("ratio: %.3f\n", ours / theirs);
    return 0;
}
