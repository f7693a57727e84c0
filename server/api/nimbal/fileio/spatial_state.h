#pragma once

/// Spatial images, spatial enrichment and linked immune-repertoire files of
/// the state document.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/errors/message_errors.h"
#include "server/api/nimbal/fileio/state_records.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server::api::nimbal::fileio {

/// An image problem the user can see: "ImageFileIOError: %s", 400.
class ImageFileIOError : public errors::MessageError {
public:
    explicit ImageFileIOError(const std::string& message) : MessageError("ImageFileIOError", 400, message) {}
};

/// The extension of linked repertoire files, compared exactly.
inline constexpr std::string_view kTrevikExtension = ".trevik";

/// @throws ImageFileIOError "No spatial image in Nimbal of type spatial."
/// when section 0 holds no image.
std::vector<NimbalSpatialImageState> GetSpatialImageState(peltakit::nimbal::NimbalReader& reader);
/// The last saved settings of the image, else the pipeline's, else none.
std::optional<nlohmann::json> GetSpatialImageSettings(peltakit::nimbal::NimbalReader& reader,
                                                      const std::string& image_uuid);
std::optional<nlohmann::json> getSettingsForImage(peltakit::nimbal::NimbalReader& reader,
                                                  const peltakit::nimbal::NimbalSection& section,
                                                  const std::string& image_uuid);
std::optional<std::vector<std::string>> getTileKeysForImage(const peltakit::nimbal::NimbalSection& section,
                                                            const std::string& image_uuid);
/// (lowest, highest) zoom level of the image's tiles: (0, 0) without a tile
/// set, (-1, -1) for a tile set without tiles.
std::pair<std::int64_t, std::int64_t> getDziZoomForImage(const peltakit::nimbal::NimbalSection& section,
                                                         const std::string& image_uuid);
/// The enriched features (I >= 0.05 and adjusted p <= 0.05), or none.
std::optional<NimbalSpatialEnrichmentState> GetSpatialEnrichmentState(peltakit::nimbal::NimbalReader& reader);
/// The linked repertoire files with where each was found; none when the
/// dataset links no file.
std::optional<std::vector<ClonotypeFileInfo>> GetClonotypeFiles(peltakit::nimbal::NimbalReader& reader,
                                                                const std::string& dataset_path);

} // namespace server::api::nimbal::fileio
