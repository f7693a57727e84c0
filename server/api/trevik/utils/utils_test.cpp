/*
 * The tests pin the exact text of the CSV, number and JSON helpers, the grouping of gem wells
 * under sample names, the sorting of exceptions into handled and passed on, and the life of the
 * store's extracted database copies. ThrownKinds is one table that drives the tests of both frame
 * helpers, so a new kind of failure needs a verdict for each of them. The store tests write
 * datasets that share a file name and modification time but differ in their top frequency, 9 or 8,
 * so a mixed-up copy shows as a wrong number. Counting the entries of the working folder then
 * shows whether copies were shared, kept or removed.
 */
#include "server/api/trevik/utils/export_files.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/trevik/utils/samples.h"
#include "server/api/trevik/utils/store.h"

#include "peltakit/testing/trevik_fixtures.h"
#include "peltakit/trevikds/types.h"
#include "peltakit/trevikfile/sqlite/sql_access.h"
#include "peltakit/trevikfile/trevik_reader.h"
#include "peltakit/util/csv/csv.h"
#include "peltakit/util/file/regular_file.h"
#include "server/api/utils/path_utils.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace server::api::trevik::utils {
namespace {

TEST(CsvTest, QuotesOnlyWhereNeeded) {
    // A leading blank forces quotes but a trailing one does not, and a lone carriage return counts
    // as a line break. Inner quotes are doubled, then the whole field is wrapped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"x\"", "\"say \"\"x\"\"\""},
        {"a\nb", "\"a\nb\""},
        {"a\rb", "\"a\rb\""},
        {" lead", "\" lead\""},
        {"trail ", "trail "},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(CsvRow({in}), out + "\n") << in;
    }
    // An empty field is written as nothing between its commas, so the columns after it keep their
    // positions.
    EXPECT_EQ(CsvRow({"a", "", "b,c"}), "a,,\"b,c\"\n");
}

TEST(CsvTest, WriteCSVReplacesFileAndReadsBack) {
    testsupport::TempDir dir;
    // The stream that seeds the old content is a temporary, so it is flushed and closed before
    // WriteCSV runs. The old text has 44 bytes and the new one 28, so writing over it without
    // truncating would leave 16 stale bytes at the end.
    const std::string path = (dir.path() / "out.csv").string();
    { std::ofstream(path) << "old content that is longer than the new one\n"; }
    WriteCSV(path, {{"h1", "h2"}, {"x,y", "say \"hi\""}, {"", "z"}});
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "h1,h2\n\"x,y\",\"say \"\"hi\"\"\"\n,z\n");
    // Reading the text back must undo the quoting: the doubled quotes become single again and the
    // comma inside "x,y" does not split the field.
    EXPECT_EQ(peltakit::util::csv::ReadAll(text.str()),
              (std::vector<std::vector<std::string>>{{"h1", "h2"}, {"x,y", "say \"hi\""}, {"", "z"}}));
    // No scratch file stays beside the target.
    int files = 0;
    // The iterator also returns dot files, so a hidden temporary file would raise the count above
    // 1.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(CsvTest, TargetThatIsNotARegularFileIsRefused) {
    testsupport::TempDir dir;
    const std::string sub = (dir.path() / "sub").string();
    std::filesystem::create_directory(sub);
    // The directory must survive the refusal: an implementation that removed the target before
    // checking its type would fail the second expectation.
    EXPECT_THROW(WriteCSV(sub, {{"a"}}), overwriteError);
    EXPECT_TRUE(std::filesystem::is_directory(sub));
}

TEST(NumberTextTest, ShortestForms) {
    // The choice between plain and exponent form does not go by length alone: 0.0001 stays plain
    // although "1e-04" is one character shorter. The switch lies between 0.0001 and 1e-05 at the
    // small end, and exponents have at least two digits.
    const std::vector<std::pair<double, std::string>> sci = {
        {3, "3"}, {2.5, "2.5"}, {1e6, "1e+06"}, {1e-5, "1e-05"}, {123456, "123456"}, {0.0001, "0.0001"}, {0, "0"},
    };
    for (const auto& [v, text] : sci) {
        EXPECT_EQ(FormatShortest(v), text) << v;
    }
    // Sixteen digits are the fewest that read back as the same double as 1.0 / 3.
    EXPECT_EQ(FormatFixedShortest(1.0 / 3), "0.3333333333333333");
    // The fixed form writes out the zeros where FormatShortest would turn to an exponent, as it
    // does for 1e-5.
    EXPECT_EQ(FormatFixedShortest(1e-7), "0.0000001");
    // The division yields a NaN at run time; the expected spelling has capitals, unlike the "nan"
    // that printf gives.
    EXPECT_EQ(FormatFixedShortest(0.0 / 0.0), "NaN");
}

TEST(JSONTextTest, PiecesEncodeAsTheRenderersEncoder) {
    // The reference encoder writes compact text, leaves UTF-8 unescaped, and puts the replacement
    // character where bytes are not valid UTF-8. With the library's default strict handler, dump
    // would throw on the "bad\xff\xc3" case instead.
    const auto dump = [](const nlohmann::ordered_json& j) {
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    // Plain barcodes, quotes and backslashes, control bytes, DEL, UTF-8,
    // broken UTF-8, text the HTML escapes rewrite later, and nothing.
    for (const std::string& text :
         {std::string("AAACCTGAGAAGGCCT-1"), std::string("a\"b\\c/d"), std::string("tab\tnl\n\x01\x1f"),
          std::string("del\x7f"), std::string("\xc3\xa9t\xc3\xa9 \xe2\x80\xa8"), std::string("bad\xff\xc3"),
          std::string("</script>&"), std::string()}) {
        SCOPED_TRACE(text);
        // Starting from "x" shows that the helper appends to the buffer and does not overwrite it.
        std::string out = "x";
        AppendJSONString(out, text);
        EXPECT_EQ(out, "x" + dump(text));
    }
    // The smallest 64-bit value has no positive counterpart, so code that negates first and then
    // prints digits would fail here.
    for (const std::int64_t v : {std::int64_t{0}, std::int64_t{-17}, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()}) {
        std::string out;
        AppendJSONInt(out, v);
        EXPECT_EQ(out, dump(v));
    }
    // The object is left open on purpose: AppendJSONMembers puts a comma before each member and
    // writes no braces, so the caller closes it. The empty object must add nothing, since a stray
    // comma before the closing brace would make the text unparsable.
    std::string members = "{\"a\":1";
    AppendJSONMembers(members, nlohmann::ordered_json{{"z", "y"}, {"b", nullptr}});
    AppendJSONMembers(members, nlohmann::ordered_json::object());
    members += '}';
    EXPECT_EQ(nlohmann::ordered_json::parse(members), (nlohmann::ordered_json{{"a", 1}, {"z", "y"}, {"b", nullptr}}));
    // The exact text also fixes the order: "z" comes before "b" because members keep their
    // insertion order and are not sorted.
    EXPECT_EQ(members, R"({"a":1,"z":"y","b":null})");
}

TEST(SampleNamesTest, DonorGrouping) {
    // Wells 1 and 3 share donor A, so both map to index 0 of Ordered, and well 2 maps to index 1
    // for B. Well 4 has an empty donor and so gets neither a name nor an index.
    SortedMetadata m;
    m.Metadata.PerGemWellInfo[3].Donor = "A";
    m.Metadata.PerGemWellInfo[1].Donor = "A";
    m.Metadata.PerGemWellInfo[2].Donor = "B";
    m.Metadata.PerGemWellInfo[4].Donor = "";
    m.Metadata.PerGemWellInfo[4].AdditionalData["Tissue"] = "lung";
    m.GemWells = {1, 2, 3, 4};
    const SortedSampleNames s = SortSampleNames(m, "Donor");
    EXPECT_EQ(s.Ordered, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(s.Names.Names.at("A"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(s.GemWellToIndex, (std::map<std::int64_t, std::size_t>{{1, 0}, {2, 1}, {3, 0}}));
    // A key other than "Donor" is found in AdditionalData. Wells 1 to 3 have no such entry and are
    // left out, so only well 4 is mapped.
    const SortedSampleNames t = SortSampleNames(m, "Tissue");
    EXPECT_EQ(t.Ordered, (std::vector<std::string>{"lung"}));
    EXPECT_EQ(t.GemWellToIndex.size(), 1u);
}

TEST(StoreTest, CopyNamesKeepFoldersApartAndRefuseNonRegularFiles) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "b");
    const std::string a = (dir.path() / "a" / "x.trevik").string();
    const std::string b = (dir.path() / "b" / "x.trevik").string();
    // Both files have the same name and the same single byte, so neither name nor content can be
    // what tells their copies apart. The byte is no dataset either: computing the copy's path must
    // not need a readable one.
    std::ofstream(a) << "x";
    std::ofstream(b) << "x";
    sqliteDBStore store((dir.path() / "wc").string());
    EXPECT_NE(store.calculateSqlitePath(a), store.calculateSqlitePath(b));
    // rfind with position 0 can match only at the start, which makes this a prefix test. The text
    // between the file name and the end of the copy's name is left open.
    EXPECT_EQ(store.calculateSqlitePath(a).rfind((dir.path() / "wc" / "x.trevik.").string(), 0), 0u);
    // A directory is refused with the same exception as a path that does not exist.
    EXPECT_THROW(store.calculateSqlitePath((dir.path() / "a").string()), FileNotFound);
    EXPECT_THROW(store.calculateSqlitePath((dir.path() / "missing").string()), FileNotFound);
    try {
        // The path contains quotes so that the message shows its escaping: each inner quote gets a
        // backslash inside the quoted path.
        store.calculateSqlitePath("/no/such \"file\"");
        FAIL();
    } catch (const FileNotFound& e) {
        EXPECT_STREQ(e.what(), "file not found: \"/no/such \\\"file\\\"\"");
    }
}

/// One kind of failure thrown inside a frame helper, and whether the helper
/// handles it (else it reaches the error layer, which answers 500).
struct ThrownKind {
    const char* name;
    std::function<void()> raise;
    bool handled_by_queries; // RunQueriesOrEndRequest
    bool handled_by_reads;   // OnDatasetReadFailure
};

// Whatever RunQueriesOrEndRequest handles, OnDatasetReadFailure handles too. The reverse does not
// hold: a missing file, an unknown reader and a JSON type error are handled only by the latter.
// The last four rows stand for internal errors that both must let through.
std::vector<ThrownKind> ThrownKinds() {
    return {
        {"SqlError", [] { throw peltakit::trevikfile::sqlite::SqlError("no such table"); }, true, true},
        {"FileFormatError", [] { throw peltakit::trevikfile::FileFormatError("no runs"); }, true, true},
        {"invalidGeneTypeError", [] { throw peltakit::trevikds::invalidGeneTypeError("Q"); }, true, true},
        {"RegularFileError", [] { throw peltakit::util::RegularFileError("not a regular file"); }, true, true},
        {"FileNotFound", [] { throw FileNotFound("/x.trevik"); }, false, true},
        {"UnknownReaderError", [] { throw UnknownReaderError("Nimbal"); }, false, true},
        {"json type_error", [] { (void)nlohmann::json("text").get<int>(); }, false, true},
        {"std::runtime_error", [] { throw std::runtime_error("unknown"); }, false, false},
        {"std::out_of_range", [] { (void)std::vector<int>().at(1); }, false, false},
        {"std::logic_error", [] { throw std::logic_error("bug"); }, false, false},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, false, false},
    };
}

TEST(RunQueriesOrEndRequestTest, DatasetFailuresEndTheRequestOthersGoOn) {
    const common::Request request;
    // A true result tells the caller to go on; the flag proves that the callback really ran before
    // the helper returned.
    bool ran = false;
    EXPECT_TRUE(RunQueriesOrEndRequest(request, [&] { ran = true; }));
    EXPECT_TRUE(ran);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (const ThrownKind& kind : ThrownKinds()) {
        SCOPED_TRACE(kind.name);
        // False means the failure was consumed and the caller must stop. For the other kinds no
        // result comes back, because the exception itself leaves the helper.
        if (kind.handled_by_queries) {
            EXPECT_FALSE(RunQueriesOrEndRequest(request, kind.raise));
        } else {
            // An internal error, not an empty view.
            EXPECT_ANY_THROW(RunQueriesOrEndRequest(request, kind.raise));
        }
    }
    // Both streams are joined because the test does not care which one the log uses. Fetching the
    // text also ends each capture, which has to happen before another one of the same stream can
    // start.
    const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no such table"), std::string::npos) << log;
}

TEST(OnDatasetReadFailureTest, ReadFailuresAreAnsweredOthersGoOn) {
    // Without an exception the value of the read comes back and the failure callback's 2 is not
    // used.
    EXPECT_EQ(OnDatasetReadFailure([] { return 1; }, [](const std::exception&) { return 2; }), 1);
    for (const ThrownKind& kind : ThrownKinds()) {
        SCOPED_TRACE(kind.name);
        std::string seen;
        // Each kind throws, so the return is not reached; it gives the lambda the same int result
        // as the failure callback.
        const auto read = [&] {
            kind.raise();
            return 1;
        };
        const auto failed = [&](const std::exception& e) {
            seen = e.what();
            return 2;
        };
        // The recorded message tells whether the callback ran: it must be filled for handled
        // kinds, and stay empty when the exception passes through.
        if (kind.handled_by_reads) {
            EXPECT_EQ(OnDatasetReadFailure(read, failed), 2);
            EXPECT_FALSE(seen.empty());
        } else {
            EXPECT_ANY_THROW(OnDatasetReadFailure(read, failed));
            EXPECT_TRUE(seen.empty());
        }
    }
}

TEST(PathTest, ResolveRelPath) {
    EXPECT_EQ(ResolveRelPath("/abs/x.trevik"), "/abs/x.trevik");
    // A relative path is resolved against the folder of the executable, not the current working
    // directory.
    EXPECT_EQ(ResolveRelPath("data/x.trevik"), api::utils::JoinPath(api::utils::ExecutableDir(), "data/x.trevik"));
}

} // namespace
} // namespace server::api::trevik::utils

namespace server::api::trevik::utils {
namespace {

// Counts entries of any type in the folder itself without descending. A missing folder makes the
// iterator throw, so callers create it first.
std::size_t CountFiles(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

/// a/x.trevik and b/x.trevik: two datasets that differ in the frequency of
/// their first clonotype (9 and 8), with the same modification second, as
/// two copies made together would have.
std::pair<peltakit::testing::TrevikFixture, peltakit::testing::TrevikFixture>
WriteTwoDatasets(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    std::string other = peltakit::testing::SmallRepertoireText();
    // "frequency: 9" has 12 characters and only its first occurrence changes. If the fixture text
    // lost that phrase, find would return npos and replace would throw std::out_of_range, so the
    // two datasets cannot silently become equal.
    other.replace(other.find("frequency: 9"), 12, "frequency: 8");
    auto a = peltakit::testing::WriteTrevikFixture(dir / "a", "x", peltakit::testing::SmallRepertoireText());
    auto b = peltakit::testing::WriteTrevikFixture(dir / "b", "x", other);
    std::filesystem::last_write_time(b.path, std::filesystem::last_write_time(a.path));
    return {std::move(a), std::move(b)};
}

/// The largest clonotype frequency of the dataset at `path`, through the store.
std::int64_t MaxFrequency(sqliteDBStore& store, const std::string& path) {
    // Each call opens a new reader, which makes the store decide again whether its copy still fits
    // the file. The number is taken before the reader is closed.
    auto reader = store.OpenReader(path);
    const auto n = reader->GetClonotypeListMetrics(nullptr).GetMaxFrequency();
    reader->Close();
    return n;
}

class StoreFixtureTest : public ::testing::Test {
protected:
    // The final 1 overwrites a value already in the environment. The variable is set before the
    // test body creates a store, and it stays set for the rest of the process.
    void SetUp() override { ::setenv("PELTA_SIGNING_KEY", peltakit::testing::TestSigningKeyHex().c_str(), 1); }
};

TEST_F(StoreFixtureTest, SameNameInTwoFoldersAndReplacedFiles) {
    testsupport::TempDir dir;
    const auto wc = dir.path() / "wc";
    std::filesystem::create_directories(wc);
    const auto [a, b] = WriteTwoDatasets(dir.path());
    sqliteDBStore store(wc.string());
    auto max_frequency = [&](const std::string& path) { return MaxFrequency(store, path); };
    EXPECT_EQ(max_frequency(a.path.string()), 9);
    EXPECT_EQ(max_frequency(b.path.string()), 8);
    // Opening the first dataset again after the second shows that the second extraction did not
    // take over its copy.
    EXPECT_EQ(max_frequency(a.path.string()), 9);
    // All readers are closed by now, so closing one does not delete its copy, and three openings
    // of two files left two copies.
    EXPECT_EQ(CountFiles(wc), 2u);
    // A file replaced at the same path is extracted again.
    std::filesystem::copy_file(b.path, a.path, std::filesystem::copy_options::overwrite_existing);
    // The path is unchanged and now holds the second dataset, so a store that went by the path
    // alone would still answer 9.
    EXPECT_EQ(max_frequency(a.path.string()), 8);
    store.ClearDatabases();
    EXPECT_EQ(CountFiles(wc), 0u);
    EXPECT_EQ(store.MappedCount(), 0u);
}

TEST_F(StoreFixtureTest, CopiesFollowTheResolvedFileNotItsSpelling) {
    testsupport::TempDir dir;
    const auto wc = dir.path() / "wc";
    std::filesystem::create_directories(wc);
    std::filesystem::create_directories(dir.path() / "b" / "sub");
    // a/s links to b/sub, so a/s/../x.trevik is b/x.trevik, not a/x.trevik.
    const auto [a, b] = WriteTwoDatasets(dir.path());
    // The first argument is the target and the second the link. The target folder already exists
    // at this point.
    std::filesystem::create_directory_symlink(dir.path() / "b" / "sub", dir.path() / "a" / "s");
    sqliteDBStore store(wc.string());
    auto max_frequency = [&](const std::string& path) { return MaxFrequency(store, path); };
    // Joining paths does not collapse "..", so the link is still in the string. Shortening it as
    // text would give a/x.trevik and the answer 9, while the file system leads to b/x.trevik and
    // 8.
    const std::string through_link = (dir.path() / "a" / "s" / ".." / "x.trevik").string();
    EXPECT_EQ(max_frequency(a.path.string()), 9);
    EXPECT_EQ(max_frequency(through_link), 8);
    EXPECT_EQ(max_frequency(a.path.string()), 9);
    EXPECT_EQ(max_frequency(through_link), 8);
    EXPECT_NE(store.calculateSqlitePath(through_link), store.calculateSqlitePath(a.path.string()));
    EXPECT_EQ(store.calculateSqlitePath(through_link), store.calculateSqlitePath(b.path.string()));

    // A second spelling of a file shares the copy a reader has open: nothing
    // is extracted again and the open reader keeps answering.
    auto held = store.OpenReader(a.path.string());
    const std::string copy = store.calculateSqlitePath(a.path.string());
    // The frequency would be 9 even after a second extraction, so the inode number is compared to
    // show that the copy is still the same file.
    struct stat before {};
    ASSERT_EQ(::stat(copy.c_str(), &before), 0);
    EXPECT_EQ(max_frequency((dir.path() / "a" / "." / "x.trevik").string()), 9);
    EXPECT_EQ(max_frequency((dir.path() / "b" / "sub" / ".." / ".." / "a" / "x.trevik").string()), 9);
    struct stat after {};
    ASSERT_EQ(::stat(copy.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Four different spellings have been opened by now, but they lead to two files, and the store
    // counts the files.
    EXPECT_EQ(store.MappedCount(), 2u);
    EXPECT_EQ(held->GetClonotypeListMetrics(nullptr).GetMaxFrequency(), 9);
    held->Close();

    // A copy that another extraction replaced under the mapped name is not
    // reused: the mapped dataset is extracted again.
    std::filesystem::copy_file(store.calculateSqlitePath(b.path.string()), wc / "other.db");
    // The file moved into place is a valid database of the other dataset, so reusing it would
    // answer 8 where 9 is expected. Being renamed and not copied, it leaves no extra entry in the
    // folder for the final count.
    std::filesystem::rename(wc / "other.db", copy);
    EXPECT_EQ(max_frequency(a.path.string()), 9);
    store.ClearDatabases();
    EXPECT_EQ(CountFiles(wc), 0u);
}

TEST_F(StoreFixtureTest, FailedExtractionLeavesNoCopy) {
    testsupport::TempDir dir;
    const auto wc = dir.path() / "wc";
    std::filesystem::create_directories(wc);
    peltakit::testing::TrevikFixtureOptions options;
    options.database_size_delta = 7; // ArraySize disagrees with the block
    const auto broken =
        peltakit::testing::WriteTrevikFixture(dir.path(), "broken", peltakit::testing::SmallRepertoireText(), options);
    sqliteDBStore store(wc.string());
    try {
        (void)store.OpenReader(broken.path.string());
        FAIL() << "opened";
    } catch (const ReaderError& e) {
        // The message stays general and does not pass on what was wrong inside the file.
        EXPECT_STREQ(e.what(), "could not open trevik file");
    }
    // The extraction fails after the store was given the file, so an empty folder shows that no
    // partial copy stays behind.
    EXPECT_EQ(CountFiles(wc), 0u);
    EXPECT_THROW((void)store.OpenReader((dir.path() / "missing.trevik").string()), FileNotFound);
}

} // namespace
} // namespace server::api::trevik::utils
