/*
 * Exercises the host and dataset summary that accompanies a bug report. The two parsers get canned
 * JSON text, and the dataset lookup gets counting lambdas in place of real readers. The last two
 * tests run the collection on the machine itself, then check the JSON made from it and the file
 * written from it, so their results depend on the host and its environment.
 */
#include "server/api/bugreport/site_check.h"

#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace server::api::bugreport {
namespace {

TEST(ParseStorageDevices, ReadsEntriesAndTreatsBadOutputAsNone) {
    const std::string output = R"({"SPStorageDataType":[
        {"_name":"Macintosh HD","mount_point":"/","file_system":"APFS",
         "free_space_in_bytes":1048576,"size_in_bytes":2097152},
        {"_name":"Other"}]})";
    const std::vector<StorageDevice> devices = ParseStorageDevices(output);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].Name, "Macintosh HD");
    EXPECT_EQ(devices[0].Mount, "/");
    EXPECT_EQ(devices[0].FS, "APFS");
    // Sizes are divided by 1024 * 1024 and printed with two decimals: 1048576 bytes give 1.00 MB,
    // 2097152 bytes give 2.00 MB.
    EXPECT_EQ(devices[0].FreeSpace, "1.00 MB");
    EXPECT_EQ(devices[0].Size, "2.00 MB");
    // An entry without a size field is kept and counts as zero bytes, so it reads "0.00 MB" rather
    // than an empty text.
    EXPECT_EQ(devices[1].FreeSpace, "0.00 MB");
    // The four inputs fail in different ways: no text, malformed text, a string where a number
    // belongs, and an object without the expected key. Each must give an empty list and no
    // exception.
    for (const char* bad : {"", "not json", R"({"SPStorageDataType":[{"size_in_bytes":"big"}]})", "{}"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(ParseStorageDevices(bad).empty());
    }
}

TEST(ParseGraphicsCards, FallbacksNullAndEmpty) {
    const auto cards = ParseGraphicsCards(R"({"SPDisplaysDataType":[
        {"sppci_model":"GPU A","_name":"a","spdisplays_vram":"8 GB"},
        {"_name":"GPU B","spdisplays_vram_shared":"1536 MB"},
        {"_name":"GPU C"}]})");
    ASSERT_TRUE(cards.has_value());
    ASSERT_EQ(cards->size(), 3u);
    EXPECT_EQ((*cards)[0].Name, "GPU A");
    EXPECT_EQ((*cards)[0].Memory, "8 GB");
    // Without "sppci_model" the name falls back to "_name", and the shared memory figure stands in
    // when "spdisplays_vram" is absent.
    EXPECT_EQ((*cards)[1].Name, "GPU B");
    EXPECT_EQ((*cards)[1].Memory, "1536 MB");
    EXPECT_EQ((*cards)[2].Memory, "");
    // Input that cannot be read gives no value at all, also when the JSON is well formed but a
    // name is a number.
    EXPECT_FALSE(ParseGraphicsCards("").has_value());
    EXPECT_FALSE(ParseGraphicsCards("[broken").has_value());
    EXPECT_FALSE(ParseGraphicsCards(R"({"SPDisplaysDataType":[{"_name":1}]})").has_value());
    // An empty list that was read correctly is a value, which keeps "no cards" distinct from
    // "could not tell".
    const auto none = ParseGraphicsCards(R"({"SPDisplaysDataType":[]})");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(GetPeltaInfo, ChoosesTheReaderByNameEnding) {
    // The counters are captured by reference, so the checks below can tell which reader ran and
    // how often.
    int nimbal_calls = 0;
    int trevik_calls = 0;
    DatasetInfoReaders readers;
    readers.nimbal = [&](const std::string&) -> std::optional<FirstRunInfo> {
        ++nimbal_calls;
        return FirstRunInfo{"run", "desc", "Gene Expression", "6.1.0"};
    };
    readers.trevik = [&](const std::string& path) -> std::optional<FirstRunInfo> {
        ++trevik_calls;
        if (path == "/broken.trevik") {
            return std::nullopt;
        }
        return FirstRunInfo{"vdj", "vdj desc", "ignored", "2.0.0"};
    };

    const PeltaInfo nimbal = GetPeltaInfo("/d/sample.nimbal", readers);
    EXPECT_EQ(nimbal.Name, "run");
    EXPECT_EQ(nimbal.Type, "Gene Expression");
    EXPECT_EQ(nimbal.PeltaVersion, "6.1.0");
    // The server version is the same with every reader, and without one, so it does not come from
    // the dataset; the version the reader returns goes to PeltaVersion.
    EXPECT_EQ(nimbal.PeltaserverVersion, "6.3.0");

    const PeltaInfo trevik = GetPeltaInfo("/d/sample.trevik", readers);
    EXPECT_EQ(trevik.Name, "vdj");
    EXPECT_EQ(trevik.Description, "vdj desc");
    // The reader did return a third field, "ignored", but for this ending it is not carried over
    // into Type.
    EXPECT_EQ(trevik.Type, "");
    EXPECT_EQ(trevik.PeltaVersion, "2.0.0");

    const PeltaInfo broken = GetPeltaInfo("/broken.trevik", readers);
    // A reader that returns nothing costs only the dataset's own fields; the path and the server
    // version are still filled in.
    EXPECT_EQ(broken.Path, "/broken.trevik");
    EXPECT_EQ(broken.Name, "");
    EXPECT_EQ(broken.PeltaserverVersion, "6.3.0");
    // Three lookups make one call and two calls: no path reached the reader of the other ending,
    // and the failed read was not tried again.
    EXPECT_EQ(nimbal_calls, 1);
    EXPECT_EQ(trevik_calls, 2);

    // With no ending to go by and no readers set, the lookup must still return a usable result.
    const PeltaInfo nothing = GetPeltaInfo("", DatasetInfoReaders{});
    EXPECT_EQ(nothing.Path, "");
    EXPECT_EQ(nothing.PeltaserverVersion, "6.3.0");
}

TEST(CreateSiteCheck, MissingCommandsLeaveFieldsEmpty) {
    // The path has a known ending but its reader is not set, so the dataset part keeps only the
    // path and the server version, as the last check spells out.
    const SiteCheck check = CreateSiteCheck("/x.nimbal", DatasetInfoReaders{});
    // This machine has uname but neither the macOS sysctl keys nor system_profiler.
    EXPECT_EQ(check.OS, "Linux");
    EXPECT_FALSE(check.OSArch.empty());
    EXPECT_EQ(check.CPUBrand, "");
    EXPECT_EQ(check.Memory, "");
    EXPECT_TRUE(check.StorageDevices.empty());
    EXPECT_FALSE(check.GraphicsCards.has_value());
    // The count is kept as text; atoi yields 0 for text that does not start with a number, so this
    // also rejects an empty or garbled field.
    EXPECT_GT(std::atoi(check.CPUCount.c_str()), 0);
    const nlohmann::ordered_json j = ToJSON(check);
    // The two lists differ when their command is missing: graphics cards become null, storage
    // devices an empty array.
    EXPECT_TRUE(j["graphicsCards"].is_null());
    EXPECT_EQ(j["storageDevices"], nlohmann::ordered_json::array());
    // The order of the keys is part of the format, which is why they are collected in sequence and
    // compared as a list.
    std::vector<std::string> keys;
    for (const auto& item : j.items()) {
        keys.push_back(item.key());
    }
    const std::vector<std::string> expected = {"pelta",          "cpuCount", "cpuBrand",  "graphicsCards",
                                               "storageDevices", "memory",   "buildOS",   "buildArch",
                                               "hostname",       "os",       "osVersion", "osArch"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(
        j["pelta"].dump(),
        R"({"path":"/x.nimbal","name":"","description":"","type":"","peltaVersion":"","peltaserverVersion":"6.3.0"})");
}

TEST(CreateSiteCheckFile, TabIndentedPrivateFileInTheTemporaryFolder) {
    testsupport::TempDir dir;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    // TMPDIR points to the test's own folder only around this call, because the environment is
    // shared by the whole process.
    const std::string path = CreateSiteCheckFile("/a<b>.nimbal", DatasetInfoReaders{});
    ::unsetenv("TMPDIR");
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind(dir.path().string() + "/sitecheck-", 0), 0u);
    EXPECT_EQ(path.substr(path.size() - 5), ".json");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits; what remains must let only the owner read and write.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("{\n\t\"pelta\": {\n\t\t\"path\": \"/a\\u003cb\\u003e.nimbal\",", 0), 0u) << text.str();
    EXPECT_TRUE(nlohmann::json::accept(text.str()));
}

} // namespace
} // namespace server::api::bugreport
