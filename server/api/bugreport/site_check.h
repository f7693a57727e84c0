#pragma once

#include "server/api/bugreport/dataset_info.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace server::api::bugreport {

/// The server version every report names.
inline constexpr const char* kPeltaserverVersion = "6.3.0";

struct PeltaInfo {
    std::string Path;
    std::string Name;
    std::string Description;
    std::string Type;
    std::string PeltaVersion;
    std::string PeltaserverVersion;
};

struct GraphicsCard {
    std::string Name;
    std::string Memory;
};

struct StorageDevice {
    std::string Name;
    std::string Mount;
    std::string FS;
    std::string FreeSpace;
    std::string Size;
};

/// A description of the machine and of the open dataset.
struct SiteCheck {
    PeltaInfo Pelta;
    std::string CPUCount;
    std::string CPUBrand;
    /// nullopt (JSON null) when the display query gave nothing readable.
    std::optional<std::vector<GraphicsCard>> GraphicsCards;
    std::vector<StorageDevice> StorageDevices;
    std::string Memory;
    /// Operating system and processor architecture this program was built for.
    std::string BuildOS;
    std::string BuildArch;
    std::string Hostname;
    std::string OS;
    std::string OSVersion;
    std::string OSArch;
};

/// JSON forms with the keys in report order.
nlohmann::ordered_json ToJSON(const PeltaInfo& info);
nlohmann::ordered_json ToJSON(const SiteCheck& check);

/// The path, the server version and what `readers` tell about the dataset
/// (a path ending in "trevik" is a Trevik file, any other a Nimbal file).
PeltaInfo GetPeltaInfo(const std::string& path, const DatasetInfoReaders& readers);

/// The machine's host name, "" when unavailable.
std::string GetHostname();

/// The storage devices in the output of "system_profiler -json
/// SPStorageDataType"; [] when the output is empty or does not decode.
std::vector<StorageDevice> ParseStorageDevices(const std::string& output);

/// The graphics cards in the output of "system_profiler -json
/// SPDisplaysDataType"; nullopt when the output is empty or does not decode.
std::optional<std::vector<GraphicsCard>> ParseGraphicsCards(const std::string& output);

/// Describes the machine (through sysctl, uname and system_profiler; a
/// field whose command is missing or fails stays "") and the dataset.
SiteCheck CreateSiteCheck(const std::string& dataset_path, const DatasetInfoReaders& readers);

/// Writes CreateSiteCheck as tab-indented JSON to a new file
/// "sitecheck-<random>.json" in the temporary folder ($TMPDIR, else /tmp) and
/// returns its path. The file is kept.
/// @throws std::runtime_error when the file cannot be created or written.
std::string CreateSiteCheckFile(const std::string& dataset_path, const DatasetInfoReaders& readers);

} // namespace server::api::bugreport
