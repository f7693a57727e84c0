/*
 * Builds an archive with TarWriter and lets the system's tar command list and unpack it, so the
 * format is judged by an independent reader. A single source of ten bytes serves every member; the
 * declared size alone makes it look unchanged, grown or shrunk.
 */
#include "server/api/bugreport/tar_writer.h"

#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace server::api::bugreport {
namespace {

using testsupport::RunCommand;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteMember(TarWriter& tar, const std::string& name, const std::string& source, std::uint64_t size,
                 std::uint64_t expect_filled) {
    const int fd = ::open(source.c_str(), O_RDONLY);
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_GE(fd, 0);
    tar.WriteHeader(name, 0600, 1700000000, size);
    EXPECT_EQ(tar.CopyContent(fd, size), expect_filled);
    ::close(fd);
}

TEST(TarWriter, GnuTarReadsMembersIncludingLongNames) {
    testsupport::TempDir dir;
    const std::string source = (dir / "src.txt").string();
    std::ofstream(source) << "0123456789";
    // 134 bytes, past the 100 of the name field, so this member needs a pax "path" record.
    const std::string long_name = std::string(130, 'n') + ".log";
    const std::string tar_path = (dir / "a.tar").string();
    {
        const int fd = ::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        TarWriter tar(fd);
        WriteMember(tar, "short.txt", source, 10, 0);
        WriteMember(tar, long_name, source, 4, 0);     // grew since its size was taken: first 4 bytes only
        WriteMember(tar, "shrunk.txt", source, 16, 6); // shrank: zeros after the 10 bytes
        tar.Finish();
        ::close(fd);
    }
    const std::string tar = ReadFile(tar_path);
    // The members take 2, 4 and 2 blocks, the long name costing two more for its pax header and
    // records; with the two final blocks that makes 10 * 512 = 5120 bytes.
    ASSERT_EQ(tar.size() % 512, 0u);
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));

    EXPECT_EQ(RunCommand("tar -tf " + tar_path), "short.txt\n" + long_name + "\nshrunk.txt\n");
    // Numeric owners and UTC keep the listing independent of the machine's user names and time
    // zone.
    const std::string verbose = RunCommand("tar --numeric-owner --utc -tvf " + tar_path);
    EXPECT_NE(verbose.find("-rw------- 0/0"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("2023-11-14 22:13"), std::string::npos) << verbose;

    const std::string out = (dir / "out").string();
    ASSERT_EQ(std::system(("mkdir " + out + " && tar -xf " + tar_path + " -C " + out).c_str()), 0);
    EXPECT_EQ(ReadFile(out + "/short.txt"), "0123456789");
    EXPECT_EQ(ReadFile(out + "/" + long_name), "0123");
    EXPECT_EQ(ReadFile(out + "/shrunk.txt"), std::string("0123456789") + std::string(6, '\0'));
}

} // namespace
} // namespace server::api::bugreport
