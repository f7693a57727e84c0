/*
 * Gathers a description of the machine and the open dataset and saves it as JSON in a new
 * temporary file. CreateSiteCheckFile drives the work: CreateSiteCheck fills the structure from
 * the dataset readers, system calls and external commands, and ToJSON fixes the key order. A
 * source that yields nothing leaves an empty text, an empty list or null, so the report is still
 * made; failing to create or write the file is thrown.
 */
#include "server/api/bugreport/site_check.h"

#include "server/api/bugreport/byte_units.h"
#include "server/api/bugreport/exec_cmd.h"
#include "server/api/common/renderer.h"
#include "peltakit/util/sys/io_error.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace server::api::bugreport {
namespace {

// The build target in the names the report has always used.
#if defined(__APPLE__)
constexpr const char* kBuildOS = "darwin";
#elif defined(__linux__)
constexpr const char* kBuildOS = "linux";
#else
constexpr const char* kBuildOS = "unknown";
#endif
#if defined(__x86_64__)
constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "arm64";
#else
constexpr const char* kBuildArch = "unknown";
#endif

// A missing or null field reads as "", but a value of another type throws, which the parsers below
// catch.
std::string TextOf(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
        return "";
    }
    // A field of another type makes the whole output unreadable.
    return it->get<std::string>();
}

std::int64_t IntegerOf(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
        return 0;
    }
    // get would silently cut a fraction, turning 1.5 into 1, so anything but an integer is refused
    // first.
    if (!it->is_number_integer()) {
        throw std::runtime_error("not an integer");
    }
    return it->get<std::int64_t>();
}

std::string CPUCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, so a process pinned to 2 of 8 reports 2. The
    // number of online processors serves only when the call fails.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::to_string(CPU_COUNT(&set));
    }
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
}

} // namespace

nlohmann::ordered_json ToJSON(const PeltaInfo& info) {
    return nlohmann::ordered_json{
        {"path", info.Path},
        {"name", info.Name},
        {"description", info.Description},
        {"type", info.Type},
        {"peltaVersion", info.PeltaVersion},
        {"peltaserverVersion", info.PeltaserverVersion},
    };
}

nlohmann::ordered_json ToJSON(const SiteCheck& check) {
    // Starts as null so that an absent list stays null, while a list that was read but holds no
    // cards becomes [].
    nlohmann::ordered_json cards = nullptr;
    if (check.GraphicsCards) {
        cards = nlohmann::ordered_json::array();
        for (const GraphicsCard& card : *check.GraphicsCards) {
            cards.push_back({{"Name", card.Name}, {"Memory", card.Memory}});
        }
    }
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const StorageDevice& d : check.StorageDevices) {
        devices.push_back(
            {{"Name", d.Name}, {"Mount", d.Mount}, {"FS", d.FS}, {"FreeSpace", d.FreeSpace}, {"Size", d.Size}});
    }
    return nlohmann::ordered_json{
        {"pelta", ToJSON(check.Pelta)}, {"cpuCount", check.CPUCount},
        {"cpuBrand", check.CPUBrand},   {"graphicsCards", cards},
        {"storageDevices", devices},    {"memory", check.Memory},
        {"buildOS", check.BuildOS},     {"buildArch", check.BuildArch},
        {"hostname", check.Hostname},   {"os", check.OS},
        {"osVersion", check.OSVersion}, {"osArch", check.OSArch},
    };
}

PeltaInfo GetPeltaInfo(const std::string& path, const DatasetInfoReaders& readers) {
    PeltaInfo info;
    info.Path = path;
    // Path and version are set before any early return, so even a dataset that cannot be read is
    // named in the report.
    info.PeltaserverVersion = kPeltaserverVersion;
    // The length is tested first because size() - 6 would wrap around for a shorter path. The
    // comparison is case-sensitive.
    const bool trevik = path.size() >= 6 && path.compare(path.size() - 6, 6, "trevik") == 0;
    const DatasetInfoReader& reader = trevik ? readers.trevik : readers.nimbal;
    if (!reader) {
        return info;
    }
    std::optional<FirstRunInfo> run;
    // A reader that throws costs only the dataset details, not the whole report.
    try {
        run = reader(path);
    } catch (...) {
        return info;
    }
    if (!run) {
        return info;
    }
    info.Name = run->Name;
    info.Description = run->Description;
    if (!trevik) {
        info.Type = run->Type;
    }
    info.PeltaVersion = run->FormatVersion;
    return info;
}

std::string GetHostname() {
    // The buffer is zeroed and its last byte is kept from gethostname, so the name is terminated
    // even if the call cuts it off.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::vector<StorageDevice> ParseStorageDevices(const std::string& output) {
    std::vector<StorageDevice> devices;
    if (output.empty()) {
        return devices;
    }
    try {
        const nlohmann::json document = nlohmann::json::parse(output);
        const auto list = document.find("SPStorageDataType");
        if (list == document.end() || list->is_null()) {
            return devices;
        }
        // get_ref throws when the value is not an array, which ends in the empty result below.
        for (const nlohmann::json& entry : list->get_ref<const nlohmann::json::array_t&>()) {
            StorageDevice d;
            d.Name = TextOf(entry, "_name");
            d.Mount = TextOf(entry, "mount_point");
            d.FS = TextOf(entry, "file_system");
            // A count of 1572864 becomes "1.50 MB", and a missing one "0.00 MB".
            d.FreeSpace = FormatBytes(IntegerOf(entry, "free_space_in_bytes"), Bytes, MB);
            d.Size = FormatBytes(IntegerOf(entry, "size_in_bytes"), Bytes, MB);
            devices.push_back(std::move(d));
        }
    } catch (const std::exception&) {
        // One bad entry discards the devices already read as well, so the list is never partial.
        return {};
    }
    return devices;
}

std::optional<std::vector<GraphicsCard>> ParseGraphicsCards(const std::string& output) {
    if (output.empty()) {
        return std::nullopt;
    }
    try {
        const nlohmann::json document = nlohmann::json::parse(output);
        const auto list = document.find("SPDisplaysDataType");
        // Unlike the storage list, a missing list here gives nullopt; a present but empty one
        // gives an empty vector, which ToJSON keeps apart.
        if (list == document.end() || list->is_null()) {
            return std::nullopt;
        }
        std::vector<GraphicsCard> cards;
        for (const nlohmann::json& entry : list->get_ref<const nlohmann::json::array_t&>()) {
            GraphicsCard card;
            card.Name = TextOf(entry, "sppci_model");
            if (card.Name.empty()) {
                card.Name = TextOf(entry, "_name");
            }
            // The first key with a non-empty text wins; if none has one, the memory stays "".
            for (const char* key : {"spdisplays_vram", "_spdisplays_vram", "spdisplays_vram_shared"}) {
                card.Memory = TextOf(entry, key);
                if (!card.Memory.empty()) {
                    break;
                }
            }
            cards.push_back(std::move(card));
        }
        return cards;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SiteCheck CreateSiteCheck(const std::string& dataset_path, const DatasetInfoReaders& readers) {
    SiteCheck check;
    check.Pelta = GetPeltaInfo(dataset_path, readers);
    check.CPUCount = CPUCount();
    check.CPUBrand = ExecCmd("sysctl", {"-n", "machdep.cpu.brand_string"});
    // When sysctl fails, ExecCmd gives "" and the conversion passes it on as "", so an unknown
    // size does not appear as "0.00 MB".
    check.Memory = FormatBytesFromStr(ExecCmd("sysctl", {"-n", "hw.memsize"}), Bytes, MB);
    check.StorageDevices = ParseStorageDevices(ExecCmd("system_profiler", {"-json", "SPStorageDataType"}));
    check.GraphicsCards = ParseGraphicsCards(ExecCmd("system_profiler", {"-json", "SPDisplaysDataType"}));
    check.BuildOS = kBuildOS;
    check.BuildArch = kBuildArch;
    check.Hostname = GetHostname();
    check.OS = ExecCmd("uname", {"-s"});
    check.OSVersion = ExecCmd("uname", {"-r"});
    check.OSArch = ExecCmd("uname", {"-m"});
    return check;
}

std::string CreateSiteCheckFile(const std::string& dataset_path, const DatasetInfoReaders& readers) {
    // Indents by one tab per level. With the replace handler, invalid UTF-8, say in a device name,
    // turns into replacement characters; the default handler would throw and lose the report.
    std::string text =
        ToJSON(CreateSiteCheck(dataset_path, readers)).dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
    common::EscapeJSONForHTML(text);

    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the file would land in the root folder.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sitecheck-XXXXXX.json";
    // The 5 is the length of ".json", which must stay after the random part. The call overwrites
    // the six X in place, so from here on pattern holds the real path that is returned.
    const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
    if (fd < 0) {
        throw peltakit::util::sys::IoError("create site check file", pattern, errno);
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // errno is saved first because close may change it.
            const int error = errno;
            ::close(fd);
            throw peltakit::util::sys::IoError("write site check file", pattern, error);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts as part of
    // writing.
    if (::close(fd) != 0) {
        throw peltakit::util::sys::IoError("write site check file", pattern, errno);
    }
    return pattern;
}

} // namespace server::api::bugreport
