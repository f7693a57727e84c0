/*
 * Answers requests for tiled images from section 0 of a dataset: one route describes an image's
 * tile pyramid, the other returns the bytes of a single tile. Both handlers are built by one
 * template that decodes the form and opens the dataset, then passes the reader to a route-specific
 * function. The descriptor combines the image record, which gives the dimensions, with the tile
 * set whose parent is that image; a tile needs just the tile set. Lookups that find nothing throw
 * instead of returning an empty answer.
 */
#include "server/api/nimbal/spatial/tiles.h"

#include "peltakit/nimbal/formats/content_codecs.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form.h"
#include "server/api/utils/response_utils.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace server::api::nimbal::spatial {

namespace nb = peltakit::nimbal;

namespace {

// The result points into the section passed in and must not outlive it. The scan goes on after a
// match, so the last of several tile sets with the same parent wins; null means there is none.
const nb::NimbalSpatialImageTiles* LastTileSet(const nb::NimbalSection& section, const std::string& uuid) {
    const nb::NimbalSpatialImageTiles* found = nullptr;
    for (const nb::NimbalSpatialImageTiles& tiles : section.SpatialImageTiles) {
        if (tiles.ParentUuid == uuid) {
            found = &tiles;
        }
    }
    return found;
}

bool IsZoomLevel(const std::string& zoom) {
    // The parameter is unsigned char because isdigit is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes. "12" passes; "", "-1" and "1.5" do not.
    return !zoom.empty() && std::all_of(zoom.begin(), zoom.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Keeps the name a single path component, as it is joined to the zoom level with a slash to form
// the tile key.
bool IsTileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

template <class Answer_>
common::Handler TileHandler(const common::RendererPtr& renderer, std::string_view content_type, Answer_ answer) {
    // The content type is captured as a view, not a copy, so its text must live as long as the
    // handler; a string literal does.
    return [renderer, content_type, answer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, content_type);
        DZIForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        const auto reader = utils::GetLoadReaderFromForm(form.Path);
        // The reader belongs to this call, so the answer function must finish with it before
        // returning.
        answer(w, r, *reader, form);
    };
}

} // namespace

const api::utils::FormFields<DZIForm>& DZIForm::Fields() {
    static const api::utils::FormFields<DZIForm> fields{
        api::utils::Field("Path", &DZIForm::Path),
        api::utils::Field("ImageUuid", &DZIForm::ImageUuid),
    };
    return fields;
}

nlohmann::ordered_json ToJson(const DZI& dzi) {
    // The ordered JSON type keeps keys in insertion order, so the order of these assignments is
    // the order in the output.
    nlohmann::ordered_json size = nlohmann::ordered_json::object();
    size["Height"] = std::to_string(dzi.Image.Size.Height);
    size["Width"] = std::to_string(dzi.Image.Size.Width);
    nlohmann::ordered_json image = nlohmann::ordered_json::object();
    image["xmlns"] = dzi.Image.XMLNamespace;
    image["Format"] = dzi.Image.Format;
    image["Overlap"] = std::to_string(dzi.Image.Overlap);
    image["TileSize"] = std::to_string(dzi.Image.TileSize);
    image["Size"] = std::move(size);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["Image"] = std::move(image);
    return out;
}

DZI LoadDZI(nb::NimbalReader& reader, const std::string& imageUuid) {
    const nb::NimbalSection section = reader.GetSection(0);
    const nb::NimbalSpatialImage* image = nullptr;
    // Iterating by reference matters: the address kept below must point into the local section,
    // not at a loop copy. As in LastTileSet, the last match wins.
    for (const nb::NimbalSpatialImage& candidate : section.SpatialImages) {
        if (candidate.Uuid == imageUuid) {
            image = &candidate;
        }
    }
    if (image == nullptr) {
        throw std::runtime_error("invalid image uuid: " + imageUuid);
    }
    const nb::NimbalSpatialImageTiles* tiles = LastTileSet(section, imageUuid);
    if (tiles == nullptr) {
        throw std::runtime_error("invalid image uuid for Tiles: " + imageUuid);
    }
    // Guards the two index accesses below, covering both absent dimensions and a list that is too
    // short.
    if (!image->Dims || image->Dims->size() < 2) {
        throw std::runtime_error("spatial image " + imageUuid + " has fewer than two dimensions");
    }
    DZI dzi;
    dzi.Image.XMLNamespace = peltakit::imaging::DZIXMLNamespace;
    dzi.Image.Format = tiles->Format;
    dzi.Image.Overlap = tiles->TileOverlap;
    dzi.Image.TileSize = tiles->TileSize;
    // Width comes first in the stored dimensions: {600, 400} gives Width 600 and Height 400.
    dzi.Image.Size.Height = (*image->Dims)[1];
    dzi.Image.Size.Width = (*image->Dims)[0];
    return dzi;
}

std::vector<std::uint8_t> LoadTile(nb::NimbalReader& reader, const std::string& imageUuid, const std::string& zoom,
                                   const std::string& tilename) {
    const nb::NimbalSection section = reader.GetSection(0);
    const nb::NimbalSpatialImageTiles* tiles = LastTileSet(section, imageUuid);
    if (tiles == nullptr) {
        throw std::runtime_error("Invalid image uuid for Tiles: " + imageUuid);
    }
    // Runs before the key is built, so a malformed level or name never reaches the tile lookup.
    // Level "3" and name "0_1.png" pass and become "3/0_1.png".
    if (!IsZoomLevel(zoom) || !IsTileName(tilename)) {
        throw std::runtime_error("tile not stored: " + zoom + "/" + tilename);
    }
    return peltakit::nimbal::formats::ReadSpatialTile(reader, *tiles, zoom + "/" + tilename);
}

common::Handler LoadDZIHandler(const common::RendererPtr& renderer) {
    return TileHandler(
        renderer, common::kContentTypeBinary,
        [renderer](common::ResponseWriter& w, const common::Request&, nb::NimbalReader& reader, const DZIForm& form) {
            renderer->JSON(w, 200, ToJson(LoadDZI(reader, form.ImageUuid)));
        });
}

common::Handler LoadTileHandler(const common::RendererPtr& renderer) {
    return TileHandler(
        renderer, "image/png",
        [renderer](common::ResponseWriter& w, const common::Request& r, nb::NimbalReader& reader, const DZIForm& form) {
            // Level and name come from the route's path, while the image identifier comes from the
            // form. The bytes stay in this local because the view passed on below does not own
            // them.
            const std::vector<std::uint8_t> bytes = LoadTile(reader, form.ImageUuid, r.Var("zoom"), r.Var("tilename"));
            renderer->Data(w, 200, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        });
}

} // namespace server::api::nimbal::spatial
