#include "peltakit/imaging/encoders.h"

#include "peltakit/imaging/png_writer.h"
#include "peltakit/util/sys/io_error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace peltakit::imaging {
namespace {

// TIFF field types.
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kRational = 5;
/// Pixel data starts right after the 8-byte header.
constexpr std::uint32_t kPixelOffset = 8;

bool Opaque(const Image& image) {
    const int c = Channels(image.kind);
    if (c != 4 || image.kind == PixelKind::CMYK8) return image.kind != PixelKind::Alpha8 && image.kind != PixelKind::Alpha16;
    const std::uint64_t n = image.PixelCount();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (Is16Bit(image.kind) ? image.pix16[i * 4 + 3] != 0xffff : image.pix8[i * 4 + 3] != 0xff) return false;
    }
    return true;
}

/// Non-premultiplied interleaved samples ready for an encoder: grey kinds
/// as they are, others as RGB (or RGBA when `alpha`).
struct Planar {
    std::vector<std::uint8_t> bytes; // 8-bit samples, or 16-bit native
    int channels = 1;
    int depth = 8;
};

Planar Prepare(const Image& image, bool& alpha) {
    Planar p;
    if (image.kind == PixelKind::Gray8 || image.kind == PixelKind::Gray16) {
        alpha = false;
        p.depth = image.kind == PixelKind::Gray16 ? 16 : 8;
        if (p.depth == 16) {
            p.bytes.resize(image.pix16.size() * 2);
            std::memcpy(p.bytes.data(), image.pix16.data(), p.bytes.size());
        } else {
            p.bytes.assign(image.pix8.begin(), image.pix8.end());
        }
        return p;
    }
    alpha = !Opaque(image);
    p.channels = alpha ? 4 : 3;
    const std::uint64_t n = image.PixelCount();
    if (image.kind == PixelKind::RGBA16 || image.kind == PixelKind::NRGBA16 || image.kind == PixelKind::Alpha16) {
        p.depth = 16;
        p.bytes.resize(n * p.channels * 2);
        auto* out = reinterpret_cast<std::uint16_t*>(p.bytes.data());
        const int c = Channels(image.kind);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint16_t* s = &image.pix16[i * c];
            std::uint32_t r, g, b, a;
            if (c == 1) { r = g = b = 0xffff; a = s[0]; }
            else { r = s[0]; g = s[1]; b = s[2]; a = s[3]; }
            if (image.kind != PixelKind::NRGBA16 && a != 0xffff && a != 0) {
                r = r * 0xffff / a; g = g * 0xffff / a; b = b * 0xffff / a;
            }
            std::uint16_t* d = out + i * p.channels;
            d[0] = static_cast<std::uint16_t>(r); d[1] = static_cast<std::uint16_t>(g); d[2] = static_cast<std::uint16_t>(b);
            if (alpha) d[3] = static_cast<std::uint16_t>(a);
        }
        return p;
    }
    const Image rgba = image.kind == PixelKind::NRGBA8 ? image : ToRGBA8(image);
    const bool premultiplied = image.kind != PixelKind::NRGBA8;
    p.bytes.resize(n * p.channels);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t* s = &rgba.pix8[i * 4];
        std::uint32_t r = s[0], g = s[1], b = s[2];
        const std::uint32_t a = s[3];
        if (premultiplied && a != 255 && a != 0) {
            r = std::min<std::uint32_t>(255, r * 255 / a);
            g = std::min<std::uint32_t>(255, g * 255 / a);
            b = std::min<std::uint32_t>(255, b * 255 / a);
        }
        std::uint8_t* d = &p.bytes[i * p.channels];
        d[0] = static_cast<std::uint8_t>(r); d[1] = static_cast<std::uint8_t>(g); d[2] = static_cast<std::uint8_t>(b);
        if (alpha) d[3] = static_cast<std::uint8_t>(a);
    }
    return p;
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

} // namespace

std::string EncodePNG(const Image& image) {
    bool alpha = false;
    Planar p = Prepare(image, alpha);
    const int colorType = p.channels == 1 ? kPNGGray : alpha ? kPNGRGBA : kPNGRGB;
    if (p.depth == 16) { // PNG stores 16-bit samples big-endian
        for (std::size_t i = 0; i + 1 < p.bytes.size(); i += 2) std::swap(p.bytes[i], p.bytes[i + 1]);
    }
    const std::size_t stride = std::size_t{image.width} * p.channels * (p.depth / 8);
    return WritePNG(image.width, image.height, p.depth, colorType, p.bytes, stride);
}

void WriteStripTIFF(std::FILE* file, std::uint32_t width, std::uint32_t height, int samplesPerPixel,
                    int bitsPerSample, int photometric, bool alpha, std::span<const std::uint8_t> bytes) {
    const std::uint64_t pixelBytes = bytes.size();
    if (pixelBytes != std::uint64_t{width} * height * samplesPerPixel * (bitsPerSample / 8)) {
        throw std::runtime_error("TIFF pixel data does not match its size");
    }
    // Offsets and counts are 32-bit; the directory follows the pixels.
    if (pixelBytes + kPixelOffset + (pixelBytes % 2) > 0xffffffffULL - 512) {
        throw std::runtime_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels is too large for a TIFF file with 32-bit offsets");
    }
    const auto ifdOffset = static_cast<std::uint32_t>(kPixelOffset + pixelBytes + (pixelBytes % 2));
    const bool wide = width > 0xffff || height > 0xffff;
    const std::uint16_t count = static_cast<std::uint16_t>(12 + (alpha ? 1 : 0));
    // Out-of-line values follow the directory: BitsPerSample (when several
    // samples), then the two rationals.
    std::uint32_t extra = ifdOffset + 2 + 12u * count + 4;
    std::vector<std::uint8_t> ifd;
    std::vector<std::uint8_t> tail;
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t n, std::uint32_t value) {
        Put16(ifd, tag);
        Put16(ifd, type);
        Put32(ifd, n);
        if (type == kShort && n == 1) {
            Put16(ifd, static_cast<std::uint16_t>(value));
            Put16(ifd, 0);
        } else {
            Put32(ifd, value);
        }
    };
    Put16(ifd, count);
    const std::uint16_t sizeType = wide ? kLong : kShort;
    entry(256, sizeType, 1, width);
    entry(257, sizeType, 1, height);
    if (samplesPerPixel == 1) {
        entry(258, kShort, 1, static_cast<std::uint32_t>(bitsPerSample));
    } else if (samplesPerPixel == 2) {
        entry(258, kShort, 2, static_cast<std::uint32_t>(bitsPerSample) | (static_cast<std::uint32_t>(bitsPerSample) << 16));
    } else {
        entry(258, kShort, static_cast<std::uint32_t>(samplesPerPixel), extra);
        for (int i = 0; i < samplesPerPixel; ++i) Put16(tail, static_cast<std::uint16_t>(bitsPerSample));
        extra += 2u * samplesPerPixel;
    }
    entry(259, kShort, 1, 1);
    entry(262, kShort, 1, static_cast<std::uint32_t>(photometric));
    entry(273, kLong, 1, kPixelOffset);
    entry(277, kShort, 1, static_cast<std::uint32_t>(samplesPerPixel));
    entry(278, sizeType, 1, height);
    entry(279, kLong, 1, static_cast<std::uint32_t>(pixelBytes));
    entry(282, kRational, 1, extra);
    entry(283, kRational, 1, extra + 8);
    for (int i = 0; i < 2; ++i) { Put32(tail, 72); Put32(tail, 1); }
    entry(296, kShort, 1, 2);
    if (alpha) entry(338, kShort, 1, 2); // unassociated alpha
    Put32(ifd, 0);

    std::vector<std::uint8_t> header = {'I', 'I', 42, 0};
    Put32(header, ifdOffset);
    auto write = [&](const void* data, std::size_t size) {
        if (size != 0 && std::fwrite(data, 1, size, file) != size) {
            throw util::sys::IoError("write", "a TIFF image", errno);
        }
    };
    write(header.data(), header.size());
    write(bytes.data(), bytes.size());
    if (pixelBytes % 2) write("\0", 1);
    write(ifd.data(), ifd.size());
    write(tail.data(), tail.size());
}

std::string EncodeTIFF(const Image& image) {
    bool alpha = false;
    const Planar p = Prepare(image, alpha);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) throw util::sys::IoError("create", "a temporary file", errno);
    std::string out;
    try {
        WriteStripTIFF(file, image.width, image.height, p.channels, p.depth, p.channels == 1 ? 1 : 2, alpha, p.bytes);
        const long size = std::ftell(file);
        std::rewind(file);
        out.resize(static_cast<std::size_t>(size));
        if (std::fread(out.data(), 1, out.size(), file) != out.size()) {
            // A short read without an error is a file that shrank underneath.
            throw util::sys::IoError("read back", "a TIFF image", std::ferror(file) != 0 ? errno : EIO);
        }
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    return out;
}

std::string Base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8) |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (i < bytes.size()) {
        std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

} // namespace peltakit::imaging
