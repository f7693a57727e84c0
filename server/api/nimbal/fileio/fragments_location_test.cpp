/*
 * Exercises the locations store and its window check in-process, on small datasets that the
 * fixture writes and opens through a reader. A test places candidates beside the dataset, or names
 * a local path or a URL served by a local HTTP server, and then asks the store again to see what
 * it remembered. The stores are built inside the tests, one per case where cases must not
 * influence each other, so no entry carries over; only the last test touches the process-wide one.
 * Remote tests also look at the ranges the HTTP server recorded, which shows whether a request was
 * sent at all.
 */
#include "server/api/nimbal/fileio/fragments_location.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/testing/ranged_http_server.h"
#include "server/api/nimbal/fileio/fragments_location_test_fixture.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace server::api::nimbal::fileio {
namespace {

using namespace test;
namespace nbf = peltakit::nimbal::formats;

// GoogleTest builds a new fixture object for each test, so `my_dir` is a new folder every time and
// tests can reuse dataset names.
class FragmentsLocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Files().Ready) {
            GTEST_SKIP() << "bgzip and tabix (Debian package tabix) are needed";
        }
    }

    /// A dataset in its own folder `name` of the temporary folder.
    std::unique_ptr<peltakit::nimbal::NimbalReader>
    Dataset(const std::string& name, const Peaks& peaks = ChromatinPeaks(), const DatasetParts& parts = {}) {
        // Each dataset needs its own folder, since probing looks for fixed file names beside the
        // dataset; two datasets in one folder would find each other's fragments.
        const fs::path folder = my_dir / name;
        fs::create_directories(folder);
        return peltakit::nimbal::NewNimbalReader(
            WriteFragmentsDataset(folder / "dataset.nimbal", peaks, parts).string());
    }
    fs::path Folder(const std::string& name) const { return my_dir / name; }

    // Takes the total limit as a parameter because a test with a silent server has to wait it out
    // in full, while the others only need it as an upper bound.
    static nbf::FragmentsHttpOptions Quick(std::chrono::milliseconds total) {
        nbf::FragmentsHttpOptions options;
        options.ConnectTimeout = std::chrono::seconds(2);
        options.TotalTimeout = total;
        return options;
    }

    testsupport::TempDir my_dir;
};

TEST_F(FragmentsLocationTest, DescriptorJsonKeys) {
    // ordered_json keeps the order of insertion, so "type" comes first in the text. A plain
    // nlohmann::json sorts its keys and would put "path" first.
    const nlohmann::ordered_json j = PathDescriptor{"file", "/a/b.tsv.gz"};
    EXPECT_EQ(j.dump(), R"({"type":"file","path":"/a/b.tsv.gz"})");
    EXPECT_EQ(nlohmann::ordered_json(PathDescriptor{}).dump(), R"({"type":"","path":""})");
}

// Probing the default names beside the dataset: the first that exists is the
// only one tried, and the answer (also "none") is remembered.
TEST_F(FragmentsLocationTest, ProbesDefaultNamesOnceAndRemembers) {
    struct Case {
        const char* name;
        bool atac; // atac_fragments.tsv.gz: 0 absent, else present
        bool atac_good;
        bool plain;           // fragments.tsv.gz (always a good copy)
        const char* expected; // file name found, "" for none
    };
    // The last two rows fix the order and the lack of a fallback. In "both" the atac name wins
    // over an equally good file. In "atac-wrong" the first name exists but does not verify, so the
    // answer is empty although a good fragments.tsv.gz lies beside it.
    const Case cases[] = {
        {"none", false, false, false, ""},
        {"atac-only", true, true, false, "atac_fragments.tsv.gz"},
        {"plain-only", false, false, true, "fragments.tsv.gz"},
        {"both", true, true, true, "atac_fragments.tsv.gz"},
        {"atac-wrong", true, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store per case, so the first question below is certain to probe.
        FragmentsLocationStore store;
        const auto reader = Dataset(c.name);
        if (c.atac) {
            if (c.atac_good) {
                fs::copy_file(GoodFragments(), Folder(c.name) / "atac_fragments.tsv.gz");
            } else {
                OtherFragments(Folder(c.name), "atac_fragments.tsv.gz");
            }
        }
        if (c.plain) {
            fs::copy_file(GoodFragments(), Folder(c.name) / "fragments.tsv.gz");
        }
        const PathDescriptor got = store.GetFragmentsPath(*reader);
        if (*c.expected == '\0') {
            EXPECT_EQ(got, PathDescriptor{});
        } else {
            EXPECT_EQ(got, (PathDescriptor{"file", (Folder(c.name) / c.expected).string()}));
        }
        // Remembered: removing or adding files changes nothing until unset.
        fs::remove(Folder(c.name) / "atac_fragments.tsv.gz");
        // Removing a file that is absent just returns false, so the same lines serve every row.
        // The removal has to come before the copy, because copy_file fails when its target exists.
        fs::remove(Folder(c.name) / "fragments.tsv.gz");
        fs::copy_file(GoodFragments(), Folder(c.name) / "fragments.tsv.gz");
        // A good fragments.tsv.gz now exists in every case, so an unchanged answer can only come
        // from memory: "none" still gives the empty descriptor, and "both" still names the atac
        // file that was just deleted.
        EXPECT_EQ(store.GetFragmentsPath(*reader), got);
        store.UnsetFragmentsPath(*reader);
        EXPECT_EQ(store.GetFragmentsPath(*reader),
                  (PathDescriptor{"file", (Folder(c.name) / "fragments.tsv.gz").string()}));
    }
}

TEST_F(FragmentsLocationTest, SetLocalFileVerifiesAndKeepsPreviousOnFailure) {
    FragmentsLocationStore store;
    const auto reader = Dataset("set");
    // Makes the store remember "none" first, so the set that follows also shows that a remembered
    // empty entry is replaced.
    EXPECT_EQ(store.GetFragmentsPath(*reader), PathDescriptor{});

    const PathDescriptor good{"file", GoodFragments().string()};
    EXPECT_EQ(store.SetFragmentsPath(*reader, "file", good.Path), good);
    EXPECT_EQ(store.GetFragmentsPath(*reader), good);

    // A missing file: 404 with the fixed text.
    try {
        store.SetFragmentsPath(*reader, "file", (Folder("set") / "missing.tsv.gz").string());
        ADD_FAILURE() << "no error";
    } catch (const FragmentsIOError& e) {
        EXPECT_EQ(e.ClientErrorType(), 404);
        EXPECT_EQ(e.ClientMessage(), "The specified fragments file could not be accessed.");
        EXPECT_EQ(e.Error(), "FragmentsIOError: The specified fragments file could not be accessed.");
    }
    testsupport::expect_error<FragmentsIOError>([&] { store.SetFragmentsPath(*reader, "file", ""); },
                                                "could not be accessed");
    // The path is the good file's name, a NUL byte and an "x". Cut off at the NUL, as a C string
    // would be, it would name the good file and pass.
    testsupport::expect_error<FragmentsIOError>(
        [&] { store.SetFragmentsPath(*reader, "file", GoodFragments().string() + std::string(1, '\0') + "x"); },
        "could not be accessed");

    // A FIFO without a writer or a device is refused at once, not waited on.
    const fs::path fifo = Folder("set") / "fifo.tsv.gz";
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends.
    // Both exist, so their status can be read and the error is the PeltaIoError from opening, not
    // FragmentsIOError.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
        testsupport::expect_error_exact<peltakit::peltaio::PeltaIoError>(
            [&] { store.SetFragmentsPath(*reader, "file", path); }, "open " + path + ": not a regular file");
    }

    // Files that are not this dataset's: another dataset's fragments, plain
    // text, an unknown type.
    const fs::path text = Folder("set") / "notes.txt";
    ptest::WriteFile(text, nbf::test::AsBytes("not fragments\n"));
    // The last two rows name the good file, so nothing but the type can cause their rejection.
    const std::vector<std::pair<std::string, std::string>> wrong = {
        {"file", OtherFragments(Folder("set")).string()},
        {"file", text.string()},
        {"file", Files().Tsv.string()},
        {"ftp", GoodFragments().string()},
        {"", GoodFragments().string()},
    };
    for (const auto& [type, path] : wrong) {
        SCOPED_TRACE(type + " " + path);
        try {
            store.SetFragmentsPath(*reader, type, path);
            ADD_FAILURE() << "no error";
        } catch (const InvalidFragmentsError& e) {
            EXPECT_EQ(e.ClientErrorType(), 400);
            EXPECT_EQ(e.ClientMessage(), "The specified fragments file is not from this dataset.");
        }
    }
    // None of the failures above, whether in status, opening or verification, has replaced the
    // entry set at the start.
    EXPECT_EQ(store.GetFragmentsPath(*reader), good);
}

// The test window: the middle peak (n / 2 rounded down) and up to nine
// following peaks on its contig. The fragments file covers chr1 up to about
// 3 Mb and chr2 up to about 600 kb; 50 Mb is past both.
TEST_F(FragmentsLocationTest, WindowFromTheMiddlePeak) {
    constexpr std::uint32_t kFar = 50000000;
    struct Case {
        const char* name;
        Peaks peaks;
        bool verified;
    };
    // Each `Peaks` value lists contigs, starts and ends. With three peaks the middle is index 3 /
    // 2 = 1: in "three-middle-far" that is contig 0 at 50 Mb, and the near peaks on contig 1 do
    // not help. With two peaks it is index 1, which starts at 1000. In "three-middle-near" the
    // window starts at 1000, and the far peak after it does no harm. Without peaks the result is
    // false, not an error.
    const Case cases[] = {
        {"no-peaks", {{}, {}, {}}, false},
        {"one-peak", {{0}, {801}, {1000}}, true},
        {"three-middle-far", {{1, 0, 1}, {100, kFar, 100}, {200, kFar + 100, 200}}, false},
        {"two-second-is-middle", {{0, 0}, {kFar, 1000}, {kFar + 100, 1100}}, true},
        {"three-middle-near", {{0, 0, 0}, {kFar, 1000, kFar}, {kFar + 100, 1100, kFar + 100}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reader = Dataset(c.name, c.peaks);
        EXPECT_EQ(verifyFragmentsPath(*reader, {"file", GoodFragments().string()}), c.verified);
    }
}

// A dataset that cannot be checked fails with a plain error and stores
// nothing, for probing and for setting.
TEST_F(FragmentsLocationTest, DatasetWithoutWhatVerificationNeedsIsAnError) {
    struct Case {
        const char* name;
        DatasetParts parts;
        const char* message;
    };
    // Here "no-peaks" drops the peak locations themselves, which is an error; locations that are
    // present but empty merely fail to verify.
    const Case cases[] = {
        {"no-run", {.Run = false}, "no run"},
        {"no-index", {.FragmentsIndex = false}, "no fragments index"},
        {"no-peaks", {.PeakLocations = false}, "no peak locations"},
        {"short-scaffold", {.ShortRunScaffold = true}, "outside the run's scaffold"},
    };
    // Middle peak on contig 1, which the short run scaffold lacks.
    const Peaks peaks{{0, 1, 1}, {801, 1, 201}, {1000, 100, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentsLocationStore store;
        const auto reader = Dataset(c.name, peaks, c.parts);
        // Probing needs a candidate to reach verification. Without this file GetFragmentsPath
        // would remember the empty descriptor and throw nothing.
        fs::copy_file(GoodFragments(), Folder(c.name) / "fragments.tsv.gz");
        testsupport::expect_error<std::runtime_error>([&] { store.GetFragmentsPath(*reader); }, c.message);
        testsupport::expect_error<std::runtime_error>(
            [&] { store.SetFragmentsPath(*reader, "file", GoodFragments().string()); }, c.message);
        // Nothing was remembered: the next question probes (and fails) again.
        testsupport::expect_error<std::runtime_error>([&] { store.GetFragmentsPath(*reader); }, c.message);
    }
}

TEST_F(FragmentsLocationTest, UrlVerifiedWithRangedReadsOverHttpOnly) {
    peltakit::testing::RangedHttpServer server(ptest::ReadFile(GoodFragments()));
    FragmentsLocationStore store(Quick(std::chrono::seconds(5)));
    const auto reader = Dataset("url");

    for (const char* path : {"/partial", "/multipart"}) {
        SCOPED_TRACE(path);
        const PathDescriptor set = store.SetFragmentsPath(*reader, "url", server.Url(path));
        EXPECT_EQ(set, (PathDescriptor{"url", server.Url(path)}));
        EXPECT_EQ(store.GetFragmentsPath(*reader), set);
    }
    ASSERT_FALSE(server.Ranges().empty());
    EXPECT_EQ(server.Ranges().front().rfind("bytes=", 0), 0u);

    // Counted after the accepted URLs, so the difference at the end belongs to the rejected ones
    // alone.
    const std::size_t requests = server.Ranges().size();
    const std::vector<std::string> rejected = {
        server.Url("/whole"),        // 200 instead of partial content
        server.Url("/redirect-ftp"), // redirect away from http
        "ftp://127.0.0.1/fragments.tsv.gz",
        "file://" + GoodFragments().string(),
        "FILE://" + GoodFragments().string(),
        server.Url("/partial") + "\r\nX-Injected: 1",
        "http://",
        "",
    };
    for (const std::string& url : rejected) {
        SCOPED_TRACE(url);
        testsupport::expect_error<InvalidFragmentsError>([&] { store.SetFragmentsPath(*reader, "url", url); },
                                                         "is not from this dataset");
    }
    // Only the two http answers above were asked for.
    EXPECT_EQ(server.Ranges().size(), requests + 2);
    EXPECT_EQ(store.GetFragmentsPath(*reader), (PathDescriptor{"url", server.Url("/multipart")}));
}

// A fragments server that never answers: the read ends at its time-out, and
// while it waits the store serves every other request.
TEST_F(FragmentsLocationTest, SilentServerTimesOutWithoutBlockingTheStore) {
    peltakit::testing::RangedHttpServer server(ptest::ReadFile(GoodFragments()));
    // The limit has to be long enough for the calls on the other dataset to finish while the
    // stalled read is still waiting.
    FragmentsLocationStore store(Quick(std::chrono::seconds(3)));
    const auto stalled = Dataset("stalled");
    const auto other = Dataset("other");

    // `done` is atomic because this thread polls it while the setter runs. `rejected` can be a
    // plain bool, as it is read only after join().
    std::atomic<bool> done{false};
    bool rejected = false;
    std::thread setter([&] {
        try {
            store.SetFragmentsPath(*stalled, "url", server.Url("/stall"));
        } catch (const InvalidFragmentsError&) {
            rejected = true;
        }
        done = true;
    });
    // Waits until the server has recorded the request, so the calls below really overlap the
    // stalled read. Checking `done` ends the loop if the setter finishes without sending one.
    while (server.Ranges().empty() && !done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(store.GetFragmentsPath(*other), PathDescriptor{});
    EXPECT_EQ(store.SetFragmentsPath(*other, "file", GoodFragments().string()),
              (PathDescriptor{"file", GoodFragments().string()}));
    store.UnsetFragmentsPath(*stalled);
    // If the store held its mutex during the remote read, the calls above would have waited for
    // the time-out and `done` would normally be true by now.
    EXPECT_FALSE(done) << "the store waited for the silent server";
    setter.join();
    EXPECT_TRUE(rejected);
    // The timed-out set stored nothing, and no default file lies beside this dataset, so the new
    // probe finds none.
    EXPECT_EQ(store.GetFragmentsPath(*stalled), PathDescriptor{});
}

TEST_F(FragmentsLocationTest, SingletonIsOneStore) {
    FragmentsLocationStore* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        // The capture refers to the array element itself, so it stays valid after the loop moves
        // on. Each thread writes its own slot, and the slots are read only after the joins, so no
        // lock is needed.
        threads.emplace_back([&slot] { slot = &FragmentsFileStore(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto* s : seen) {
        EXPECT_EQ(s, &FragmentsFileStore());
    }
}

} // namespace
} // namespace server::api::nimbal::fileio
