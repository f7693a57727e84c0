#pragma once

// Image registration: both images become temporary 16-bit grey TIFF files
// (the fixed one downsized to a long side of 6000 and, for fluorescence
// images, merged into one inverted grey picture), the analysis server
// registers them from an initial transform, and the transform is scaled
// between the full-size and the downsized fixed image on the way out and
// back.

#include "peltakit/imaging/image.h"
#include "proto/vantu.pb.h"
#include "server/api/common/handler.h"
#include "server/vantuproto/vantu_client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace server::api::nimbal::align {

/// Long side of the fixed image sent for registration.
inline constexpr std::int64_t kRegistrationLongSide = 6000;

/// One 16-bit grey channel with its origin at (0, 0).
using ChannelImage = peltakit::imaging::Image;

/// A temporary "img_*.tiff" file, removed when the owner goes away.
class TempTIFF {
public:
    TempTIFF() = default;
    explicit TempTIFF(std::string path) : my_path(std::move(path)) {}
    TempTIFF(TempTIFF&& other) noexcept : my_path(std::exchange(other.my_path, {})) {}
    TempTIFF& operator=(TempTIFF&& other) noexcept;
    TempTIFF(const TempTIFF&) = delete;
    TempTIFF& operator=(const TempTIFF&) = delete;
    ~TempTIFF();
    const std::string& Path() const noexcept { return my_path; }

private:
    std::string my_path;
};

struct DownsizedPage {
    peltakit::imaging::Image image;
    float scale = 1;
};

DownsizedPage ReadAndResizeFromPath(const std::string& path, std::int64_t page, std::int64_t longSide);
/// Every full-size page downsized; the scale is the last page's (0 without pages).
std::vector<peltakit::imaging::Image> ReadAndResizeAllPagesFromPath(const std::string& path, std::int64_t longSide,
                                                                    float& scale);

/// The channels of an image as 16-bit grey images (8-bit samples unscaled).
/// @throws std::runtime_error "cannot extract image channels: unknown type %s".
std::vector<ChannelImage> ExtractImageChannels(const peltakit::imaging::Image& image);

/// Writes the only channel of `image`, else its second, to a new temporary
/// TIFF made with mkstemps (0600); the file is removed again when anything
/// fails.
TempTIFF NormalizeImageToGray16Tiff(const peltakit::imaging::Image& image);
TempTIFF NormalizeImageToGray16TiffFromPath(const std::string& path, std::int64_t page);

/// Rows of doubles; row r, column c is the pixel at x = c, y = r.
struct PixelMatrix {
    std::vector<std::vector<double>> Pixels;
    std::size_t Rows() const noexcept { return Pixels.size(); }
    std::size_t Cols() const noexcept { return Pixels.empty() ? 0 : Pixels.front().size(); }
    PixelMatrix Map(const std::function<double(double)>& f) const;
    std::vector<double> Filter(const std::function<bool(double)>& p) const;
    ChannelImage ConvertToGray16() const;
};

PixelMatrix NewPixelMatrixFromGray16(const ChannelImage& channel);
PixelMatrix ProcessFLChannel(const PixelMatrix& m);
PixelMatrix ProcessMultipleFLChannels(const std::vector<PixelMatrix>& list);

/// One grey picture from fluorescence pages: the first channel of each page
/// (all channels of a single page), each log-scaled and stretched between
/// its smallest non-zero value and its 0.99 quantile, the brightest taken
/// per pixel, inverted. Gives the same values as ProcessMultipleFLChannels
/// over the matrices, computed with a log table and a histogram.
/// @throws std::runtime_error for no pages or channels of differing sizes.
ChannelImage EnhanceIFImage(const std::vector<peltakit::imaging::Image>& pages);

/// The request body.
struct RegisterImagesBody {
    vantu::RegisterImagesReq req;
    bool isIF = false;
    std::int64_t fixedImagePage = 0;
    std::int64_t movingImagePage = 0;
};
/// @throws utils::JSONDecodeError for values of the wrong type.
RegisterImagesBody ParseRegisterImagesBody(const nlohmann::json& body);

/// The analysis client the handler calls; the data server's is
/// GetDefaultVantuClient(0).
using VantuClientSource = std::function<vantuproto::VantuClientAPI&()>;

common::Handler RegisterImagesHandler(const common::RendererPtr& renderer);
common::Handler RegisterImagesHandlerWith(const common::RendererPtr& renderer, VantuClientSource client);

} // namespace server::api::nimbal::align
