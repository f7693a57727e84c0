#pragma once

#include <functional>
#include <optional>
#include <string>

namespace server::api::bugreport {

/// What a bug report tells about the dataset open in the user interface.
struct FirstRunInfo {
    /// Name, description and type of the dataset's first run (type: Nimbal only).
    std::string Name;
    std::string Description;
    std::string Type;
    /// The dataset's format version as semantic-version text.
    std::string FormatVersion;
};

/// Opens the dataset at a path, reads its first run and format version and
/// closes it again; nullopt when the file cannot be opened or read, or lists
/// no run. Must not throw.
using DatasetInfoReader = std::function<std::optional<FirstRunInfo>(const std::string& path)>;

/// The readers of the two file families. An empty reader describes nothing:
/// the report then holds only the path and the server version, as for a file
/// that cannot be opened.
struct DatasetInfoReaders {
    /// For Nimbal files: run name, description and type from section 0, the
    /// version from the first section header ("0.0.0" when there is none).
    DatasetInfoReader nimbal;
    /// For Trevik files (paths ending in "trevik"): run name and description
    /// and "FormatVersion" from the JSON of section 0.
    DatasetInfoReader trevik;
};

} // namespace server::api::bugreport
