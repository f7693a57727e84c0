/*
 * Builds real archives in a temporary folder and checks them from outside, with the system's gzip
 * and tar commands, so that the format is judged by other readers. The error cases each put an
 * obstacle in the file system: a regular file where a folder is needed, a socket as a member, or a
 * folder where the tar file should go. They compare the whole message, and the last test also
 * looks at the fields of the IoError behind it.
 */
#include "server/api/bugreport/archive.h"

#include "peltakit/util/sys/io_error.h"
#include "testsupport/expect_error.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace server::api::bugreport {
namespace {

using testsupport::RunCommand;

TEST(CreateBugReportArchive, GzippedTarOfBaseNamesWithMissingFilesLeftOut) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    // Two files share a base name but differ in content, so that extraction below can tell which
    // one comes first.
    std::ofstream(dir / "a/log.txt") << "first";
    std::ofstream(dir / "b/log.txt") << "second!";
    std::ofstream(dir / "c.json") << "{}";
    const std::string app = (dir / "app").string();

    // The missing path stands between existing ones, which shows that leaving it out does not end
    // the packing early.
    const std::string archive = CreateBugReportArchive("report",
                                                       {(dir / "a/log.txt").string(), (dir / "missing").string(),
                                                        (dir / "b/log.txt").string(), (dir / "c.json").string()},
                                                       app);
    EXPECT_EQ(archive, app + "/bugreports/report.tar.gz");
    EXPECT_FALSE(std::filesystem::exists(app + "/bugreports/report.tar"));

    // With standard error merged in and the exit status echoed, a bare "0" means that gzip
    // accepted the file and printed no message.
    EXPECT_EQ(RunCommand("gzip -t " + archive + " 2>&1; echo $?"), "0\n");
    EXPECT_EQ(RunCommand("tar -tzf " + archive), "log.txt\nlog.txt\nc.json\n");
    EXPECT_NE(RunCommand("tar -tzvf " + archive).find("-rw-------"), std::string::npos);
    // The members in order: both files of the same base name are kept.
    EXPECT_EQ(RunCommand("tar -xzOf " + archive + " --occurrence=1 log.txt"), "first");
    EXPECT_EQ(RunCommand("tar -xzOf " + archive + " --occurrence=2 log.txt"), "second!");
    // The gzip header carries the archive's own name.
    EXPECT_NE(RunCommand("gzip -lN " + archive).find("report.tar.gz"), std::string::npos);
    // The tar stream ends with two zero blocks after the padded members.
    const std::string tar = RunCommand("gzip -dc " + archive);
    // Each of the three members takes one 512-byte header and one 512-byte data block, since 5, 7
    // and 2 bytes are each padded to 512. With the two closing blocks that makes 8 * 512 = 4096
    // bytes, so padding to a larger tar record would fail here.
    ASSERT_EQ(tar.size(), 512u * (3 * 2 + 2));
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
}

TEST(CreateBugReportArchive, FolderThatCannotBeCreated) {
    testsupport::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // The application folder is a regular file, so nothing can be created below it, whatever
    // rights the test runs with.
    const std::string app = (dir / "file").string();
    testsupport::expect_error_exact<std::runtime_error>([&] { CreateBugReportArchive("r", {}, app); },
                                                        "Could not create bug report directory: " + app +
                                                            "/bugreports\n");
}

TEST(CreateBugReportArchive, MemberThatCannotBeOpenedFails) {
    // A socket has a status but cannot be opened, even by root.
    testsupport::TempDir dir;
    const std::string socket_path = (dir / "sock").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // Binding is what creates the socket's entry in the file system; nobody needs to listen on it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    testsupport::expect_error_exact<std::runtime_error>(
        [&] { CreateBugReportArchive("r", {socket_path}, dir.path().string()); },
        "Could not open file for tar: " + socket_path + "\n");
    ::close(fd);
}

TEST(CreateBugReportArchive, FailuresCarryTheSystemCause) {
    // The message stays the fixed one; the failed call, its file and errno
    // come along for callers that look at them.
    testsupport::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // A folder where the archive's tar file would go.
    const std::string tar_path = (dir / "app/bugreports/r.tar").string();
    // This also makes the parent "bugreports", so the folder step succeeds and the failure comes
    // from opening the tar file.
    std::filesystem::create_directories(tar_path);
    struct Case {
        std::string app;
        std::string text;
        std::string operation;
        std::string path;
        int error_number;
    };
    // A regular file as a path component gives ENOTDIR, while creating a file over an existing
    // folder gives EISDIR.
    const std::string folder = (dir / "file").string() + "/bugreports";
    for (const Case& c : {Case{(dir / "file").string(), "Could not create bug report directory: " + folder + "\n",
                               "create", folder, ENOTDIR},
                          Case{(dir / "app").string(), "Could not open tarfile for writing: " + tar_path, "create",
                               tar_path, EISDIR}}) {
        SCOPED_TRACE(c.text);
        try {
            CreateBugReportArchive("r", {}, c.app);
            // ADD_FAILURE does not leave the test, so the remaining case still runs.
            ADD_FAILURE() << "no error";
        } catch (const peltakit::util::sys::IoError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(e.operation(), c.operation);
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(e.error_number(), c.error_number) << std::strerror(e.error_number());
        }
    }
}

} // namespace
} // namespace server::api::bugreport
