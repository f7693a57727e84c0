/*
 * Tries CheckExportTarget on real files, folders, links and a FIFO in a temporary folder. The
 * fixture creates them before each test; the tests then pass target paths and sources and expect
 * either no exception or a certain type and text. Refusal for the kind of file and refusal for
 * being the dataset are told apart by the message.
 */
#include "peltakit/util/file/export_target.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using peltakit::util::CheckExportTarget;
using peltakit::util::ExportFolderMissingError;
using peltakit::util::ExportTargetError;

class ExportTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir / "data.pelta") << "dataset";
        std::ofstream(dir / "old.csv") << "old";
        fs::create_directory(dir / "folder");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        fs::create_symlink(dir / "old.csv", dir / "link-to-file");
        fs::create_symlink(dir / "folder", dir / "link-to-folder");
        fs::create_symlink(dir / "nothing", dir / "dangling");
        // A hard link shares device and inode with data.pelta, so it counts as the dataset; the
        // symbolic link below has an inode of its own.
        fs::create_hard_link(dir / "data.pelta", dir / "second-name");
        fs::create_symlink(dir / "data.pelta", dir / "data-link");
    }
    std::string P(const char* name) const { return (dir / name).string(); }

    testsupport::TempDir dir;
};

TEST_F(ExportTargetTest, AcceptsFilesAndNewNamesInExistingFolders) {
    const std::string source = P("data.pelta");
    // A link to the dataset is replaced as a link; the dataset stays.
    for (const char* name : {"old.csv", "new.csv", "link-to-file", "dangling", "folder/new.csv", "data-link"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(CheckExportTarget(P(name), {source}));
    }
    // Without a dataset, only the kind of the target counts.
    EXPECT_NO_THROW(CheckExportTarget(P("data.pelta")));
    // With no folder in the path, the check would look at the current directory.
    EXPECT_NO_THROW(CheckExportTarget("relative-new.csv"));
}

TEST_F(ExportTargetTest, RefusesWhatAnExportWouldDestroy) {
    struct Case {
        const char* name;
        const char* message;
    };
    const std::string source = P("data.pelta");
    for (const Case& c : {
             Case{"folder", "is not a regular file"},
             Case{"fifo", "is not a regular file"},
             Case{"link-to-folder", "is not a regular file"},
             Case{"data.pelta", "is the dataset this request reads"},
             Case{"second-name", "is the dataset this request reads"},
         }) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<ExportTargetError>(
            [&] {
                // The empty source is skipped, and the second names no file, so neither stat nor
                // lstat can match it; the loop must still go on to the real dataset.
                CheckExportTarget(P(c.name), {"", P("old.csv-missing"), source});
            },
            "\"" + P(c.name) + "\" " + c.message);
    }
    // The dataset read through a link is the file behind it, and the link
    // itself (replacing it would put the export where the dataset was named).
    for (const char* name : {"data.pelta", "data-link"}) {
        // The target data.pelta matches through stat, which follows the source link, and data-link
        // through lstat, which does not.
        testsupport::expect_error<ExportTargetError>([&] { CheckExportTarget(P(name), {P("data-link")}); },
                                                     "is the dataset");
    }
    try {
        CheckExportTarget(P("fifo"));
        ADD_FAILURE() << "a FIFO was accepted";
    } catch (const ExportTargetError& e) {
        EXPECT_EQ(e.ClientErrorType(), 409);
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

TEST_F(ExportTargetTest, NamesAMissingFolder) {
    // In the first and third names stat finds no folder; in the second, old.csv exists but is a
    // file, which counts as a missing folder too.
    for (const char* name : {"missing/out.csv", "old.csv/out.csv", "missing/deeper/out.csv"}) {
        SCOPED_TRACE(name);
        testsupport::expect_error<ExportFolderMissingError>([&] { CheckExportTarget(P(name)); },
                                                            "cannot export to \"" + P(name) + "\": the folder");
    }
}

} // namespace
