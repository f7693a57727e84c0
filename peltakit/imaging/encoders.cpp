/*
 * Turns images into PNG or TIFF bytes, and bytes into Base64 text. Both image encoders first fix a
 * layout of channels, depth and alpha, then get an 8-bit RGBA source where the kind needs one,
 * then lay out rows: PNG row by row in a callback, TIFF into one buffer that passes through a
 * temporary file. Base64 stands apart and spreads large inputs over threads that fill separate
 * parts of one string.
 */
#include "peltakit/imaging/encoders.h"

#include "peltakit/imaging/png_writer.h"
#include "peltakit/util/sys/io_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace peltakit::imaging {
namespace {

// TIFF field types.
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kRational = 5;
/// Pixel data starts right after the 8-byte header.
constexpr std::uint32_t kPixelOffset = 8;

// Decides whether alpha can be dropped. Four-channel kinds are searched until a pixel below full
// alpha turns up, except CMYK8, whose fourth channel is black ink. The others are answered from
// the kind alone, without reading pixels.
bool Opaque(const Image& image) {
    const int c = Channels(image.kind);
    if (c != 4 || image.kind == PixelKind::CMYK8) {
        return image.kind != PixelKind::Alpha8 && image.kind != PixelKind::Alpha16;
    }
    const std::uint64_t n = image.PixelCount();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (Is16Bit(image.kind) ? image.pix16[i * 4 + 3] != 0xffff : image.pix8[i * 4 + 3] != 0xff) {
            return false;
        }
    }
    return true;
}

/// How an encoder lays out an image's samples: grey kinds as they are,
/// others non-premultiplied RGB (or RGBA when `alpha`).
struct Layout {
    int channels = 1;
    int depth = 8; // 16: native-order samples
    bool alpha = false;

    // Five 16-bit RGB pixels take 5 * 3 * 2 = 30 bytes; rows have no padding.
    std::size_t RowBytes(std::uint32_t width) const {
        return std::size_t{width} * static_cast<std::size_t>(channels) * static_cast<std::size_t>(depth / 8);
    }
};

bool IsGreyKind(PixelKind kind) { return kind == PixelKind::Gray8 || kind == PixelKind::Gray16; }
bool IsDeepColour(PixelKind kind) {
    return kind == PixelKind::RGBA16 || kind == PixelKind::NRGBA16 || kind == PixelKind::Alpha16;
}

Layout LayoutOf(const Image& image) {
    Layout l;
    if (IsGreyKind(image.kind)) {
        l.depth = image.kind == PixelKind::Gray16 ? 16 : 8;
        return l;
    }
    l.alpha = !Opaque(image);
    l.channels = l.alpha ? 4 : 3;
    l.depth = IsDeepColour(image.kind) ? 16 : 8;
    return l;
}

/// The 8-bit RGBA source of the kinds laid out from 8-bit RGBA: the image
/// itself when it is RGBA8 or NRGBA8, else its conversion into `converted`.
const Image& RGBA8Source(const Image& image, Image& converted) {
    // Grey and 16-bit kinds come back unchanged because PrepareRow reads them from `image` and
    // leaves the 8-bit source alone. The result refers to one of the arguments, so both must
    // outlive it.
    if (IsGreyKind(image.kind) || IsDeepColour(image.kind) || image.kind == PixelKind::RGBA8 ||
        image.kind == PixelKind::NRGBA8) {
        return image;
    }
    converted = ToRGBA8(image);
    return converted;
}

/// Row `y` of `image` in layout `l` into `out` (l.RowBytes bytes); `rgba`
/// is RGBA8Source's.
void PrepareRow(const Image& image, const Image& rgba, const Layout& l, std::uint32_t y, std::uint8_t* out) {
    const std::uint64_t first = std::uint64_t{y} * image.width;
    if (IsGreyKind(image.kind)) {
        if (l.depth == 16) {
            std::memcpy(out, image.pix16.data() + first, l.RowBytes(image.width));
        } else {
            std::memcpy(out, image.pix8.data() + first, l.RowBytes(image.width));
        }
        return;
    }
    if (l.depth == 16) {
        auto* d16 = reinterpret_cast<std::uint16_t*>(out);
        const int c = Channels(image.kind);
        for (std::uint64_t i = first; i < first + image.width; ++i) {
            const std::uint16_t* s = &image.pix16[i * c];
            std::uint32_t r, g, b, a;
            if (c == 1) {
                r = g = b = 0xffff;
                a = s[0];
            } else {
                r = s[0];
                g = s[1];
                b = s[2];
                a = s[3];
            }
            if (image.kind != PixelKind::NRGBA16 && a != 0xffff && a != 0) {
                r = r * 0xffff / a;
                g = g * 0xffff / a;
                b = b * 0xffff / a;
            }
            // Source and output steps can differ: an opaque four-channel image is read four
            // samples at a time but written three at a time.
            std::uint16_t* d = d16 + (i - first) * l.channels;
            d[0] = static_cast<std::uint16_t>(r);
            d[1] = static_cast<std::uint16_t>(g);
            d[2] = static_cast<std::uint16_t>(b);
            if (l.alpha) {
                d[3] = static_cast<std::uint16_t>(a);
            }
        }
        return;
    }
    // The other kinds that get here are premultiplied, since ToRGBA8 yields that form for the
    // converted ones.
    const bool premultiplied = image.kind != PixelKind::NRGBA8;
    for (std::uint64_t i = first; i < first + image.width; ++i) {
        const std::uint8_t* s = &rgba.pix8[i * 4];
        std::uint32_t r = s[0], g = s[1], b = s[2];
        const std::uint32_t a = s[3];
        // Undoes the premultiplication: 64 at alpha 128 gives 64 * 255 / 128 = 127. Alpha 0 would
        // divide by zero. The cap catches a colour larger than its alpha, such as 200 at alpha
        // 100, which would give 510.
        if (premultiplied && a != 255 && a != 0) {
            r = std::min<std::uint32_t>(255, r * 255 / a);
            g = std::min<std::uint32_t>(255, g * 255 / a);
            b = std::min<std::uint32_t>(255, b * 255 / a);
        }
        std::uint8_t* d = out + (i - first) * l.channels;
        d[0] = static_cast<std::uint8_t>(r);
        d[1] = static_cast<std::uint8_t>(g);
        d[2] = static_cast<std::uint8_t>(b);
        if (l.alpha) {
            d[3] = static_cast<std::uint8_t>(a);
        }
    }
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
    }
}

} // namespace

std::string EncodePNG(const Image& image) {
    const Layout l = LayoutOf(image);
    Image converted;
    // The row callback reads `converted` through `rgba`, so both have to live until the last row
    // is written.
    const Image& rgba = RGBA8Source(image, converted);
    const int colorType = l.channels == 1 ? kPNGGray : l.alpha ? kPNGRGBA : kPNGRGB;
    // Rows are laid out as they are deflated: no copy of the whole image.
    return WritePNGRows(image.width, image.height, l.depth, colorType, l.RowBytes(image.width),
                        [&](std::uint32_t y, std::uint8_t* out) {
                            PrepareRow(image, rgba, l, y, out);
                            if (l.depth == 16) { // PNG stores 16-bit samples big-endian
                                const std::size_t n = l.RowBytes(image.width);
                                for (std::size_t i = 0; i + 1 < n; i += 2) {
                                    std::swap(out[i], out[i + 1]);
                                }
                            }
                        });
}

// Writes header, pixels, directory and out-of-line values in one forward pass, so the offsets are
// worked out before the first write. They count from the start of the file, where `file` must
// stand. `bytes` goes out unchanged: 16-bit samples must already be low byte first.
void WriteStripTIFF(std::FILE* file, std::uint32_t width, std::uint32_t height, int samplesPerPixel, int bitsPerSample,
                    int photometric, bool alpha, std::span<const std::uint8_t> bytes) {
    const std::uint64_t pixelBytes = bytes.size();
    if (pixelBytes != std::uint64_t{width} * height * samplesPerPixel * (bitsPerSample / 8)) {
        throw std::runtime_error("TIFF pixel data does not match its size");
    }
    // Offsets and counts are 32-bit; the directory follows the pixels.
    if (pixelBytes + kPixelOffset + (pixelBytes % 2) > 0xffffffffULL - 512) {
        // The 512 bytes held back cover the directory and its values: four samples with alpha need
        // 162 + 24 = 186.
        throw std::runtime_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels is too large for a TIFF file with 32-bit offsets");
    }
    // An odd byte count gets one pad byte, because TIFF wants the directory on an even offset. For
    // 3 x 1 pixels of 8-bit RGB, 8 + 9 = 17 is rounded up to 18.
    const auto ifdOffset = static_cast<std::uint32_t>(kPixelOffset + pixelBytes + (pixelBytes % 2));
    const bool wide = width > 0xffff || height > 0xffff;
    // Must equal the number of entry calls below. A new tag has to be counted here too, because
    // `extra` is derived from it.
    const std::uint16_t count = static_cast<std::uint16_t>(12 + (alpha ? 1 : 0));
    // Out-of-line values follow the directory: BitsPerSample (when several
    // samples), then the two rationals.
    std::uint32_t extra = ifdOffset + 2 + 12u * count + 4;
    std::vector<std::uint8_t> ifd;
    std::vector<std::uint8_t> tail;
    // Appends one 12-byte entry. A single SHORT takes the first two bytes of the value field, with
    // zeros after it; otherwise the field holds `value` whole, which may be an offset into the
    // tail. TIFF requires the calls in ascending tag order.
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
        // Two SHORTs just fit the four-byte field: 8 bits each are packed as 0x00080008.
        entry(258, kShort, 2,
              static_cast<std::uint32_t>(bitsPerSample) | (static_cast<std::uint32_t>(bitsPerSample) << 16));
    } else {
        // Three or more SHORTs do not fit, so they open the tail and `extra` moves past them. In
        // the 3 x 1 RGB example they sit at 18 + 2 + 144 + 4 = 168, and the first rational at 174.
        entry(258, kShort, static_cast<std::uint32_t>(samplesPerPixel), extra);
        for (int i = 0; i < samplesPerPixel; ++i) {
            Put16(tail, static_cast<std::uint16_t>(bitsPerSample));
        }
        extra += 2u * samplesPerPixel;
    }
    entry(259, kShort, 1, 1);
    entry(262, kShort, 1, static_cast<std::uint32_t>(photometric));
    entry(273, kLong, 1, kPixelOffset);
    entry(277, kShort, 1, static_cast<std::uint32_t>(samplesPerPixel));
    entry(278, sizeType, 1, height);
    entry(279, kLong, 1, static_cast<std::uint32_t>(pixelBytes));
    // A rational takes 8 bytes, so both go to the tail, in the order the loop below appends them.
    entry(282, kRational, 1, extra);
    entry(283, kRational, 1, extra + 8);
    for (int i = 0; i < 2; ++i) {
        Put32(tail, 72);
        Put32(tail, 1);
    }
    entry(296, kShort, 1, 2);
    if (alpha) {
        entry(338, kShort, 1, 2); // unassociated alpha
    }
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
    if (pixelBytes % 2) {
        write("\0", 1);
    }
    write(ifd.data(), ifd.size());
    write(tail.data(), tail.size());
}

std::string EncodeTIFF(const Image& image) {
    const Layout l = LayoutOf(image);
    Image converted;
    const Image& rgba = RGBA8Source(image, converted);
    const std::size_t rowBytes = l.RowBytes(image.width);
    std::vector<std::uint8_t> bytes(rowBytes * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        PrepareRow(image, rgba, l, y, bytes.data() + rowBytes * y);
    }
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        throw util::sys::IoError("create", "a temporary file", errno);
    }
    std::string out;
    try {
        WriteStripTIFF(file, image.width, image.height, l.channels, l.depth, l.channels == 1 ? 1 : 2, l.alpha, bytes);
        // The last write left the position at the end, so it equals the file size. C streams also
        // need a repositioning, here the rewind, between writing and reading.
        const long size = std::ftell(file);
        std::rewind(file);
        out.resize(static_cast<std::size_t>(size));
        if (std::fread(out.data(), 1, out.size(), file) != out.size()) {
            // A short read without an error is a file that shrank underneath.
            throw util::sys::IoError("read back", "a TIFF image", std::ferror(file) != 0 ? errno : EIO);
        }
    } catch (...) {
        // Closing a file from tmpfile also deletes it, so the failure path has to close it as
        // well.
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    return out;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The Base64 of whole groups of three bytes: 4 * size / 3 characters.
void Base64Groups(const std::uint8_t* in, std::size_t size, char* out) {
    // Each group forms a 24-bit number that is cut into four 6-bit indexes: 4D 61 6E gives 19, 22,
    // 5, 46, which is TWFu. One or two leftover bytes are not touched.
    for (std::size_t i = 0; i + 2 < size; i += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[0] = kBase64Alphabet[(v >> 18) & 63];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = kBase64Alphabet[(v >> 6) & 63];
        out[3] = kBase64Alphabet[v & 63];
    }
}

/// Inputs from which Base64 is split across threads.
constexpr std::size_t kParallelBase64Bytes = std::size_t{4} << 20;

} // namespace

std::string Base64Encode(std::string_view bytes) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t groups = bytes.size() / 3;
    // Rounds up to whole sets of four characters, so 4 bytes give 8. The '=' fill puts the padding
    // in place beforehand; later steps overwrite the characters that carry data.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    // Every group of three bytes maps to its own four characters: the
    // groups are split into runs that threads encode side by side.
    const unsigned threads =
        bytes.size() < kParallelBase64Bytes ? 1 : std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
    // Rounded up so that no group is left over: 10 groups on 4 threads make runs of 3, 3, 3 and 1.
    const std::size_t perThread = (groups + threads - 1) / threads;
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) {
        const std::size_t first = std::min(groups, t * perThread);
        const std::size_t last = std::min(groups, first + perThread);
        // The runs do not overlap and `out` is not resized meanwhile, so the threads need no lock.
        workers.emplace_back(Base64Groups, in + first * 3, (last - first) * 3, out.data() + first * 4);
    }
    Base64Groups(in, std::min(groups, perThread) * 3, out.data());
    for (auto& w : workers) {
        w.join();
    }
    // One leftover byte gives two characters and two '=', two give three characters and one '='.
    // Missing bits count as zero: a lone 4D becomes TQ==.
    const std::size_t i = groups * 3;
    if (i < bytes.size()) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (i + 1 < bytes.size()) {
            v |= std::uint32_t{in[i + 1]} << 8;
        }
        char* tail = out.data() + groups * 4;
        tail[0] = kBase64Alphabet[(v >> 18) & 63];
        tail[1] = kBase64Alphabet[(v >> 12) & 63];
        if (i + 1 < bytes.size()) {
            tail[2] = kBase64Alphabet[(v >> 6) & 63];
        }
    }
    return out;
}

} // namespace peltakit::imaging
