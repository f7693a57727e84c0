/*
 * Runs the regular-file helpers against real files, symlinks, a FIFO and a device, the created
 * ones in a temporary directory. ReadRegularFile has to return the bytes unchanged within its size
 * cap. It and OpenRegularFile have to refuse the same paths with the same text, built from the
 * caller's label and the path as given. The last test inspects the opened descriptor itself.
 */
#include "peltakit/util/file/regular_file.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

namespace peltakit::util {
namespace {

// Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
// closed before the caller reads it.
void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadRegularFile, ReadsRegularFilesWhole) {
    const testsupport::TempDir dir;
    std::string big(200000, 'x');
    // A NUL in the middle exposes C-string handling, which would cut the text to 123456 bytes.
    big[123456] = '\0';
    Write(dir / "big.csv", big);
    Write(dir / "empty.csv", "");
    std::filesystem::create_symlink(dir / "big.csv", dir / "link.csv");
    EXPECT_EQ(ReadRegularFile((dir / "big.csv").string(), "barcode file"), big);
    EXPECT_EQ(ReadRegularFile((dir / "empty.csv").string(), "barcode file"), "");
    EXPECT_EQ(ReadRegularFile((dir / "link.csv").string(), "barcode file"), big);
    // The cap is inclusive: a file of exactly that size is still read, while 11 bytes under a cap
    // of 10 are refused in the next test.
    EXPECT_EQ(ReadRegularFile((dir / "big.csv").string(), "barcode file", big.size()), big);
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileOrTooLarge) {
    // Devices and FIFOs would never end or never start: refused at once.
    const testsupport::TempDir dir;
    // Nothing opens the writing end, so a plain blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The type that counts is the link target's, but the message names the link.
    std::filesystem::create_symlink("/dev/zero", dir / "zeros.csv");
    Write(dir / "eleven.csv", "01234567890");
    const std::string d = dir.path().string();
    struct Case {
        std::string path;
        std::size_t cap;
        std::string message;
    };
    const std::vector<Case> cases = {
        {d + "/missing.csv", kMaxImportFileBytes, "cannot open gene list file: " + d + "/missing.csv"},
        {d, kMaxImportFileBytes, "cannot read gene list file: " + d + " is not a regular file"},
        {"/dev/zero", kMaxImportFileBytes, "cannot read gene list file: /dev/zero is not a regular file"},
        {d + "/zeros.csv", kMaxImportFileBytes,
         "cannot read gene list file: " + d + "/zeros.csv is not a regular file"},
        {d + "/fifo", kMaxImportFileBytes, "cannot read gene list file: " + d + "/fifo is not a regular file"},
        {d + "/eleven.csv", 10, "cannot read gene list file: " + d + "/eleven.csv holds more than 10 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        testsupport::expect_error_exact<RegularFileError>([&] { ReadRegularFile(c.path, "gene list file", c.cap); },
                                                          c.message);
        // The open alone refuses the same files with the same text.
        if (c.cap == kMaxImportFileBytes) {
            testsupport::expect_error_exact<RegularFileError>([&] { OpenRegularFile(c.path, "gene list file"); },
                                                              c.message);
        }
    }
    try {
        OpenRegularFile(d + "/missing.csv", "gene list file");
        ADD_FAILURE() << "opened a missing file";
    } catch (const RegularFileError& e) {
        EXPECT_EQ(e.error_number(), ENOENT); // callers word their own open errors from it
    }
}

TEST(OpenRegularFile, ReturnsABlockingDescriptor) {
    const testsupport::TempDir dir;
    Write(dir / "a.txt", "abc");
    const sys::UniqueFd fd = OpenRegularFile((dir / "a.txt").string(), "image file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Status flags and descriptor flags are separate sets, hence F_GETFL here and F_GETFD for
    // close-on-exec.
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    // Three bytes are read into four zeroed ones, so the text stays terminated for the string
    // comparison.
    char text[4] = {0};
    EXPECT_EQ(::read(fd.get(), text, sizeof text), 3);
    EXPECT_STREQ(text, "abc");
}

} // namespace
} // namespace peltakit::util
