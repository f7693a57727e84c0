#pragma once

/// The tissue-image tile pyramids stored in spatial datasets: the
/// deep-zoom descriptor of an image and its individual tiles, answered
/// straight from the dataset's immutable section.

#include "peltakit/imaging/image.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/common/handler.h"
#include "server/api/utils/form_decoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace server::api::nimbal::spatial {

/// Form of both routes; unknown keys fail.
struct DZIForm {
    std::string Path;
    std::string ImageUuid;
    static const api::utils::FormFields<DZIForm>& Fields();
};

// The descriptor's records and its namespace are the imaging module's.
using peltakit::imaging::DZIImage;
using peltakit::imaging::ImageSize;

/// {"Image": {"xmlns", "Format", "Overlap", "TileSize", "Size": {"Height",
/// "Width"}}}, the integers as decimal strings.
struct DZI {
    DZIImage Image;
};
nlohmann::ordered_json ToJson(const DZI& dzi);

/// @throws std::runtime_error "invalid image uuid: <uuid>", "invalid image
/// uuid for Tiles: <uuid>", and for an image with fewer than two dimensions.
DZI LoadDZI(peltakit::nimbal::NimbalReader& reader, const std::string& imageUuid);

/// The stored bytes of tile `tilename` of level `zoom`. Both are only looked
/// up among the stored tile keys: a zoom that is not a decimal level or a
/// name with a path separator is refused.
/// @throws std::runtime_error "Invalid image uuid for Tiles: <uuid>", "tile
/// not stored: <zoom>/<name>".
std::vector<std::uint8_t> LoadTile(peltakit::nimbal::NimbalReader& reader, const std::string& imageUuid,
                                   const std::string& zoom, const std::string& tilename);

/// GET /spatial/tile.
common::Handler LoadDZIHandler(const common::RendererPtr& renderer);
/// GET /spatial/tile_files/{zoom}/{tilename}.
common::Handler LoadTileHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::spatial
