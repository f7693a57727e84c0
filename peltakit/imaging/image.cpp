/*
 * Creates images, describes their kinds and sizes, and converts pixels to premultiplied 8-bit
 * RGBA. The pixel kind ties the parts together: it gives the channel count and sample width, which
 * decide which sample buffer is filled and how it is stepped through, and it selects the
 * conversion in ToRGBA8. The JSON functions build on each other, the size being nested in the DZI
 * description.
 */
#include "peltakit/imaging/image.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace peltakit::imaging {

const char* PixelKindName(PixelKind kind) noexcept {
    switch (kind) {
    case PixelKind::Gray8: return "Gray8";
    case PixelKind::Gray16: return "Gray16";
    case PixelKind::Alpha8: return "Alpha8";
    case PixelKind::Alpha16: return "Alpha16";
    case PixelKind::RGBA8: return "RGBA8";
    case PixelKind::NRGBA8: return "NRGBA8";
    case PixelKind::RGBA16: return "RGBA16";
    case PixelKind::NRGBA16: return "NRGBA16";
    case PixelKind::CMYK8: return "CMYK8";
    case PixelKind::YCbCr8: return "YCbCr8";
    case PixelKind::Paletted: return "Paletted";
    }
    return "unknown";
}

// Samples stored per pixel. Paletted has one, its palette index. A kind not listed here counts as
// four, so a new kind with fewer channels needs its own case.
int Channels(PixelKind kind) noexcept {
    switch (kind) {
    case PixelKind::Gray8:
    case PixelKind::Gray16:
    case PixelKind::Alpha8:
    case PixelKind::Alpha16:
    case PixelKind::Paletted: return 1;
    case PixelKind::YCbCr8: return 3;
    default: return 4;
    }
}

bool Is16Bit(PixelKind kind) noexcept {
    return kind == PixelKind::Gray16 || kind == PixelKind::Alpha16 || kind == PixelKind::RGBA16 ||
           kind == PixelKind::NRGBA16;
}

// Sizes just the buffer that matches the sample width and leaves the other empty, which ToRGBA8
// relies on. Width and height are set before the pixel count is taken.
Image Image::Allocate(PixelKind kind, std::uint32_t width, std::uint32_t height) {
    Image image;
    image.kind = kind;
    image.width = width;
    image.height = height;
    const std::uint64_t samples = image.PixelCount() * static_cast<std::uint64_t>(Channels(kind));
    if (Is16Bit(kind)) {
        image.pix16.resize(samples);
    } else {
        image.pix8.resize(samples);
    }
    return image;
}

// Zeroes the samples explicitly, so callers need not depend on what Allocate leaves in them.
Image Image::Make(PixelKind kind, std::uint32_t width, std::uint32_t height) {
    Image image = Allocate(kind, width, height);
    std::fill(image.pix8.begin(), image.pix8.end(), std::uint8_t{0});
    std::fill(image.pix16.begin(), image.pix16.end(), std::uint16_t{0});
    return image;
}

ImageSize GetImageSize(const Image& image) noexcept { return ImageSize{image.height, image.width}; }

// Numbers are written as strings and keys keep their order: 300 high and 400 wide gives
// {"Height":"300","Width":"400"}.
std::string EncodeImageSizeJSON(const ImageSize& size) {
    return nlohmann::ordered_json{{"Height", std::to_string(size.Height)}, {"Width", std::to_string(size.Width)}}
        .dump();
}

// The size text is parsed again so that it nests as an object, not as a quoted string. Invalid
// UTF-8 is replaced on output, where the default handler would throw.
std::string EncodeDZIImageJSON(const DZIImage& image) {
    const nlohmann::ordered_json json = {{"xmlns", image.XMLNamespace},
                                         {"Format", image.Format},
                                         {"Overlap", std::to_string(image.Overlap)},
                                         {"TileSize", std::to_string(image.TileSize)},
                                         {"Size", nlohmann::ordered_json::parse(EncodeImageSizeJSON(image.Size))}};
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Counts the alpha-only kinds as well, unlike the encoders' IsGreyKind, so the two tests are not
// interchangeable.
bool IsGrayscale(const Image& image) noexcept {
    return image.kind == PixelKind::Gray8 || image.kind == PixelKind::Gray16 || image.kind == PixelKind::Alpha8 ||
           image.kind == PixelKind::Alpha16;
}

Image CloneImage(const Image& image) { return image; }

std::array<std::uint8_t, 3> YCbCrToRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) noexcept {
    // JFIF, in 16.16 fixed point as the common decoders compute it.
    const std::int32_t yy = static_cast<std::int32_t>(y) * 0x10101;
    const std::int32_t cb1 = static_cast<std::int32_t>(cb) - 128;
    const std::int32_t cr1 = static_cast<std::int32_t>(cr) - 128;
    // A bit set in the top byte means the value left the range 0 to 0xffffff: negative becomes 0,
    // too large becomes 255. With y 200, cb 128 and cr 255, red reaches 24827487 and is capped,
    // while green is 7214746 >> 16 = 110.
    auto clamp = [](std::int32_t v) -> std::uint8_t {
        if (static_cast<std::uint32_t>(v) & 0xff000000u) {
            return v < 0 ? 0 : 0xff;
        }
        return static_cast<std::uint8_t>(v >> 16);
    };
    const std::int32_t r = yy + 91881 * cr1;
    const std::int32_t g = yy - 22554 * cb1 - 46802 * cr1;
    const std::int32_t b = yy + 116130 * cb1;
    return {clamp(r), clamp(g), clamp(b)};
}

// Scales to 16 bits by 0x101, multiplies the inverted ink by the inverted black, and keeps the
// high byte. Ink 128 without black gives (65535 - 32896) >> 8 = 127; full black makes `w` zero and
// all channels 0.
std::array<std::uint8_t, 3> CMYKToRGB(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) noexcept {
    const std::uint32_t w = 0xffff - std::uint32_t{k} * 0x101;
    const auto one = [w](std::uint8_t v) {
        return static_cast<std::uint8_t>((((0xffff - std::uint32_t{v} * 0x101) * w / 0xffff) >> 8));
    };
    return {one(c), one(m), one(y)};
}

// Samples of 16 bits keep their high byte, and kinds without alpha get 255. An RGBA8 input is
// returned as a plain copy, so its switch case is not reached.
Image ToRGBA8(const Image& image) {
    if (image.kind == PixelKind::RGBA8) {
        return image;
    }
    Image out = Image::Make(PixelKind::RGBA8, image.width, image.height);
    const std::uint64_t n = image.PixelCount();
    const int c = Channels(image.kind);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint8_t* d = &out.pix8[i * 4];
        const std::uint8_t* s8 = image.pix8.empty() ? nullptr : &image.pix8[i * c];
        const std::uint16_t* s16 = image.pix16.empty() ? nullptr : &image.pix16[i * c];
        std::array<std::uint8_t, 4> px{0, 0, 0, 255};
        bool premultiply = false;
        switch (image.kind) {
        case PixelKind::Gray8: px = {s8[0], s8[0], s8[0], 255}; break;
        case PixelKind::Gray16: {
            const auto v = static_cast<std::uint8_t>(s16[0] >> 8);
            px = {v, v, v, 255};
            break;
        }
        case PixelKind::Alpha8: px = {s8[0], s8[0], s8[0], s8[0]}; break;
        case PixelKind::Alpha16: {
            const auto v = static_cast<std::uint8_t>(s16[0] >> 8);
            px = {v, v, v, v};
            break;
        }
        case PixelKind::NRGBA8:
            px = {s8[0], s8[1], s8[2], s8[3]};
            premultiply = true;
            break;
        case PixelKind::RGBA16:
            px = {static_cast<std::uint8_t>(s16[0] >> 8), static_cast<std::uint8_t>(s16[1] >> 8),
                  static_cast<std::uint8_t>(s16[2] >> 8), static_cast<std::uint8_t>(s16[3] >> 8)};
            break;
        case PixelKind::NRGBA16:
            px = {static_cast<std::uint8_t>(s16[0] >> 8), static_cast<std::uint8_t>(s16[1] >> 8),
                  static_cast<std::uint8_t>(s16[2] >> 8), static_cast<std::uint8_t>(s16[3] >> 8)};
            premultiply = true;
            break;
        case PixelKind::CMYK8: {
            const auto rgb = CMYKToRGB(s8[0], s8[1], s8[2], s8[3]);
            px = {rgb[0], rgb[1], rgb[2], 255};
            break;
        }
        case PixelKind::YCbCr8: {
            const auto rgb = YCbCrToRGB(s8[0], s8[1], s8[2]);
            px = {rgb[0], rgb[1], rgb[2], 255};
            break;
        }
        case PixelKind::Paletted:
            // An index beyond the palette becomes opaque black instead of reading past its end.
            if (s8[0] < image.palette.size()) {
                px = image.palette[s8[0]];
            } else {
                px = {0, 0, 0, 255};
            }
            premultiply = true;
            break;
        case PixelKind::RGBA8: break;
        }
        // Adding 127 rounds to nearest: 201 at alpha 128 gives (25728 + 127) / 255 = 101, where
        // plain division gives 100.
        if (premultiply && px[3] != 255) {
            for (int k = 0; k < 3; ++k) {
                px[k] = static_cast<std::uint8_t>((px[k] * px[3] + 127) / 255);
            }
        }
        std::copy(px.begin(), px.end(), d);
    }
    return out;
}

} // namespace peltakit::imaging
