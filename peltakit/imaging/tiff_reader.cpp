#include "peltakit/imaging/tiff_reader.h"

#include "peltakit/util/file/regular_file.h"
#include "peltakit/util/sys/io_error.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>
#include <memory>
#include <vector>

namespace peltakit::imaging {
namespace {

constexpr std::size_t kMessageSize = 1024;

int KeepError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    char buffer[kMessageSize];
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    auto* target = static_cast<std::string*>(user);
    *target = module != nullptr && *module != '\0' ? std::string(module) + ": " + buffer : std::string(buffer);
    return 1; // handled: the process-wide handlers never see it
}

int DropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};

/// Bits per sample and photometric interpretation as libtiff's RGBA reader
/// sees them; nullopt when it cannot be set up for the page.
struct RGBAKind {
    std::uint16_t bits = 0;
    std::uint16_t photometric = 0;
};

std::optional<RGBAKind> ProbeRGBA(TIFF* tif) {
    char message[kMessageSize] = {0};
    TIFFRGBAImage img;
    if (TIFFRGBAImageOK(tif, message) && TIFFRGBAImageBegin(&img, tif, 0, message)) {
        RGBAKind kind{img.bitspersample, img.photometric};
        TIFFRGBAImageEnd(&img);
        return kind;
    }
    TIFFErrorExtR(tif, TIFFFileName(tif), "%s", message);
    return std::nullopt;
}

int TestKind(TIFF* tif, bool (*match)(const RGBAKind&)) {
    const auto kind = ProbeRGBA(tif);
    if (!kind) {
        return 2;
    }
    return match(*kind) ? 1 : 0;
}

bool IsGreyPhotometric(std::uint16_t p) { return p == PHOTOMETRIC_MINISWHITE || p == PHOTOMETRIC_MINISBLACK; }

std::uint32_t Grey16Value(const TIFFRGBAImage* img, std::uint16_t v) {
    return img->photometric == PHOTOMETRIC_MINISWHITE ? 65535u - v : v;
}

// Contiguous samples: the first 16-bit sample of every pixel.
void put16bithightile(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t, std::uint32_t w,
                      std::uint32_t h, std::int32_t fromskew, std::int32_t toskew, unsigned char* pp) {
    const int spp = img->samplesperpixel;
    const auto* wp = reinterpret_cast<const std::uint16_t*>(pp);
    for (; h > 0; --h) {
        for (std::uint32_t x = w; x > 0; --x) {
            *cp++ = Grey16Value(img, *wp);
            wp += spp;
        }
        cp += toskew;
        wp += static_cast<std::ptrdiff_t>(fromskew) * spp;
    }
}

// Separate planes: the grey samples are the first plane.
void put16bithighseparate(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t, std::uint32_t w,
                          std::uint32_t h, std::int32_t fromskew, std::int32_t toskew, unsigned char* r, unsigned char*,
                          unsigned char*, unsigned char*) {
    const auto* wp = reinterpret_cast<const std::uint16_t*>(r);
    for (; h > 0; --h) {
        for (std::uint32_t x = w; x > 0; --x) {
            *cp++ = Grey16Value(img, *wp++);
        }
        cp += toskew;
        wp += fromskew;
    }
}

/// Keeps all 16 bits of a 16-bit grey page in the raster's low half.
void UseGrey16Put(TIFFRGBAImage& img) {
    if (img.bitspersample == 16 && IsGreyPhotometric(img.photometric)) {
        if (img.isContig) {
            img.put.contig = put16bithightile;
        } else {
            img.put.separate = put16bithighseparate;
        }
    }
}

/// Whether libtiff's RGBA reader turns the page upside down for a top-left
/// raster: it then writes the file's rows of a call from the bottom up.
bool FlipsVertically(std::uint16_t orientation) {
    switch (orientation) {
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_RIGHTBOT:
    case ORIENTATION_LEFTBOT: return true;
    default: return false;
    }
}

struct RGBAImageEnd {
    void operator()(TIFFRGBAImage* img) const noexcept { TIFFRGBAImageEnd(img); }
};

} // namespace

int getWH(TIFF* tif, std::uint32_t* width, std::uint32_t* height) {
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width) != 1) {
        return 1;
    }
    if (TIFFGetField(tif, TIFFTAG_IMAGELENGTH, height) != 1) {
        return 2;
    }
    return 0;
}

int TIFFIsGray16(TIFF* tif) {
    return TestKind(tif, [](const RGBAKind& k) { return k.bits == 16 && IsGreyPhotometric(k.photometric); });
}
int TIFFIsGray8(TIFF* tif) {
    return TestKind(tif, [](const RGBAKind& k) { return k.bits == 8 && IsGreyPhotometric(k.photometric); });
}
int TIFFIsColor8(TIFF* tif) {
    return TestKind(tif, [](const RGBAKind& k) { return k.bits == 8 && k.photometric >= 2; });
}

int TIFFReadGrayscaleImageOriented(TIFF* tif, std::uint32_t width, std::uint32_t height, std::uint16_t* out,
                                   int orientation, int stopOnError) {
    char message[kMessageSize] = {0};
    const std::uint64_t words = std::uint64_t{width} * height;
    std::vector<std::uint32_t> raster;
    try {
        raster.resize(words);
    } catch (const std::bad_alloc&) {
        TIFFErrorExtR(tif, TIFFFileName(tif), "%s", "No space for raster buffer");
        return 0;
    }
    TIFFRGBAImage img;
    int ok = 0;
    if (TIFFRGBAImageOK(tif, message) && TIFFRGBAImageBegin(&img, tif, stopOnError, message)) {
        img.req_orientation = static_cast<std::uint16_t>(orientation);
        UseGrey16Put(img);
        ok = TIFFRGBAImageGet(&img, raster.data() + (height - img.height) * std::uint64_t{width}, width, img.height);
        TIFFRGBAImageEnd(&img);
        if (ok) {
            for (std::uint64_t i = 0; i < words; ++i) {
                out[i] = static_cast<std::uint16_t>(raster[i] & 0xffff);
            }
        }
    } else {
        TIFFErrorExtR(tif, TIFFFileName(tif), "%s", message);
    }
    return ok ? 1 : 0;
}

int TIFFReadDirectorySilent(TIFF* tif) { return TIFFReadDirectory(tif); }

util::sys::UniqueFd OpenImageDescriptor(const std::string& path) {
    try {
        return util::OpenRegularFile(path, "image file");
    } catch (const util::RegularFileError& e) {
        if (e.error_number() != 0) {
            throw util::sys::IoError("open", path, e.error_number());
        }
        throw;
    }
}

CTiff CTiff::LibTIFFOpen(const std::string& path, bool mapped) {
    auto error = std::make_unique<std::string>();
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options) {
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kTIFFMaxSingleAlloc));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepError, error.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), DropWarning, nullptr);
    util::sys::UniqueFd fd;
    try {
        fd = OpenImageDescriptor(path);
    } catch (const peltakit::PeltakitError&) {
        throw TIFFError("Error opening file: " + path);
    }
    TIFF* tif = TIFFFdOpenExt(fd.get(), path.c_str(), mapped ? "r" : "rm", options.get());
    if (tif == nullptr) {
        throw TIFFError("Error opening file: " + path);
    }
    fd.Release(); // TIFFClose closes it
    return CTiff(tif, path, std::move(error));
}

CTiff::CTiff(CTiff&& other) noexcept
    : my_tif(std::exchange(other.my_tif, nullptr)), my_path(std::move(other.my_path)),
      my_error(std::move(other.my_error)) {}

CTiff& CTiff::operator=(CTiff&& other) noexcept {
    if (this != &other) {
        Close();
        my_tif = std::exchange(other.my_tif, nullptr);
        my_path = std::move(other.my_path);
        my_error = std::move(other.my_error);
    }
    return *this;
}

CTiff::~CTiff() { Close(); }

void CTiff::Close() noexcept {
    if (my_tif != nullptr) {
        TIFFClose(my_tif);
        my_tif = nullptr;
    }
}

int CTiff::Iter(const std::function<bool(int page)>& callback) {
    int calls = 0;
    while (true) {
        ++calls;
        if (!callback(calls - 1)) {
            break;
        }
        if (TIFFReadDirectorySilent(my_tif) != 1) {
            break;
        }
    }
    return calls;
}

namespace {
bool Checked(int result) {
    if (result == 2) {
        throw TIFFError("Error reading image type from TIFF file");
    }
    return result == 1;
}
} // namespace

bool CTiff::IsGray16() { return Checked(TIFFIsGray16(my_tif)); }
bool CTiff::IsGray8() { return Checked(TIFFIsGray8(my_tif)); }
bool CTiff::IsColor8() { return Checked(TIFFIsColor8(my_tif)); }

ColorModel CTiff::GetColorModel() {
    // One probe answers all three tests: they read the same page state.
    const auto kind = ProbeRGBA(my_tif);
    if (!kind) {
        throw TIFFError("Error reading image type from TIFF file");
    }
    if (kind->bits == 16 && IsGreyPhotometric(kind->photometric)) {
        return ColorModel::Gray16;
    }
    if (kind->bits == 8 && IsGreyPhotometric(kind->photometric)) {
        return ColorModel::Gray8;
    }
    if (kind->bits == 8 && kind->photometric >= 2) {
        return ColorModel::RGBA8;
    }
    throw TIFFError("TIFF has unsupported color type - must be 8-bit per component RGB or 8/16-bit gray");
}

void CTiff::PageSize(std::uint32_t& width, std::uint32_t& height) {
    const int code = getWH(my_tif, &width, &height);
    if (code != 0) {
        throw TIFFError("Error getting image width/height: " + std::to_string(code));
    }
    if (width == 0 || height == 0) {
        throw TIFFError("TIFF page of " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels has no pixels to read");
    }
    // libtiff's RGBA reader indexes its raster with 32-bit arithmetic.
    if (std::uint64_t{width} * height > 0xffffffffULL) {
        throw TIFFError("TIFF page of " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels is too large to decode");
    }
}

Image CTiff::GetGray16() {
    std::uint32_t width = 0, height = 0;
    PageSize(width, height);
    Image image = Image::Make(PixelKind::Gray16, width, height);
    if (TIFFReadGrayscaleImageOriented(my_tif, width, height, image.pix16.data(), ORIENTATION_TOPLEFT, 0) == 0) {
        throw TIFFError("Error reading image data from libtiff");
    }
    return image;
}

Image CTiff::GetRGBA() {
    std::uint32_t width = 0, height = 0;
    PageSize(width, height);
    Image image = Image::Make(PixelKind::RGBA8, width, height);
    // libtiff's packed ABGR words are R, G, B, A bytes on a little-endian
    // machine; the buffer of operator new is aligned for them.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "RGBA bytes assume a little-endian host");
    auto* raster = reinterpret_cast<std::uint32_t*>(image.pix8.data());
    if (TIFFReadRGBAImageOriented(my_tif, width, height, raster, ORIENTATION_TOPLEFT, 0) == 0) {
        throw TIFFError("Error reading image data from libtiff");
    }
    return image;
}

namespace {

/// libtiff's RGBA reader set up once for one handle's current page, then
/// asked for bands of rows. Each handle has its own: libtiff keeps the
/// file position and strip buffers per handle.
class BandDecoder {
public:
    BandDecoder(TIFF* tif, bool grey16) : my_grey16(grey16) {
        char message[kMessageSize] = {0};
        if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&my_img, tif, 0, message)) {
            TIFFErrorExtR(tif, TIFFFileName(tif), "%s", message);
            throw TIFFError("Error reading image data from libtiff");
        }
        my_img.req_orientation = ORIENTATION_TOPLEFT;
        if (grey16) {
            UseGrey16Put(my_img);
        }
    }
    BandDecoder(const BandDecoder&) = delete;
    BandDecoder& operator=(const BandDecoder&) = delete;
    ~BandDecoder() { TIFFRGBAImageEnd(&my_img); }

    std::uint16_t Orientation() const noexcept { return my_img.orientation; }

    /// The file rows [row, row + n) into `band` (reused when its height is n).
    Image Decode(std::uint32_t row, std::uint32_t n, std::uint32_t width, Image band) {
        if (band.height != n) {
            band = Image::Allocate(my_grey16 ? PixelKind::Gray16 : PixelKind::RGBA8, width, n);
        }
        std::uint32_t* raster = nullptr;
        if (my_grey16) { // 16-bit grey comes through a 32-bit raster
            my_scratch.resize(std::size_t{width} * n);
            raster = my_scratch.data();
        } else {
            raster = reinterpret_cast<std::uint32_t*>(band.pix8.data()); // as GetRGBA: R, G, B, A bytes
        }
        my_img.row_offset = static_cast<int>(row);
        if (TIFFRGBAImageGet(&my_img, raster, width, n) == 0) {
            throw TIFFError("Error reading image data from libtiff");
        }
        if (my_grey16) {
            for (std::size_t k = 0; k < my_scratch.size(); ++k) {
                band.pix16[k] = static_cast<std::uint16_t>(my_scratch[k] & 0xffff);
            }
        }
        return band;
    }

private:
    TIFFRGBAImage my_img{};
    bool my_grey16 = false;
    std::vector<std::uint32_t> my_scratch;
};

} // namespace

void CTiff::DecodeBands(const std::function<void(const Image& band)>& consume, unsigned decoders,
                        const std::function<Image(const Image& band)>& transform) {
    const bool grey16 = IsGray16();
    std::uint32_t width = 0, height = 0;
    PageSize(width, height);
    // A stripped page is read unmapped: the mapped pages of the file would
    // stay resident as they are decoded, costing the file's size on top of
    // the bands. Tiles stay mapped: unmapped, libtiff refuses uncompressed
    // tiles whose size is not a whole number of KiB.
    const bool tiled = TIFFIsTiled(my_tif) != 0;
    std::vector<CTiff> handles; // one per decoder
    std::vector<std::unique_ptr<BandDecoder>> decoder;
    const auto open = [&] {
        CTiff other = LibTIFFOpen(my_path, tiled);
        bool same = TIFFSetDirectory(other.my_tif, TIFFCurrentDirectory(my_tif)) == 1 && other.IsGray16() == grey16;
        if (same) {
            std::uint32_t w = 0, h = 0;
            other.PageSize(w, h);
            same = w == width && h == height;
        }
        if (!same) {
            throw TIFFError("TIFF file " + my_path + " changed while it was read");
        }
        decoder.push_back(std::make_unique<BandDecoder>(other.my_tif, grey16));
        handles.push_back(std::move(other));
    };
    open();
    // Bands start on a strip or tile row, so that each is decoded once and a
    // subsampled strip is never entered in its middle.
    std::uint32_t unit = 0;
    if (TIFFIsTiled(my_tif) != 0) {
        TIFFGetField(my_tif, TIFFTAG_TILELENGTH, &unit);
    } else {
        TIFFGetFieldDefaulted(my_tif, TIFFTAG_ROWSPERSTRIP, &unit);
    }
    unit = std::clamp<std::uint32_t>(unit, 1, height);
    const std::uint32_t bandRows = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((std::uint64_t{kBandRows} + unit - 1) / unit * unit, height));
    const std::uint32_t bands = (height - 1) / bandRows + 1;
    const bool flip = FlipsVertically(decoder.front()->Orientation());
    const unsigned count = std::clamp<unsigned>(decoders, 1, bands);
    while (decoder.size() < count) {
        open();
    }

    // Band `i` from the top. A flipped page is read from the file's last
    // band: the file rows [row, row + n) are then the page rows
    // [height - row - n, height - row), already top down in the raster.
    // With a transform the decoded buffers stay with their decoders.
    std::vector<Image> kept(count);
    auto decode = [&](unsigned k, std::uint32_t i, Image band) {
        const std::uint32_t row = (flip ? bands - 1 - i : i) * bandRows;
        if (!transform) {
            return decoder[k]->Decode(row, std::min(bandRows, height - row), width, std::move(band));
        }
        kept[k] = decoder[k]->Decode(row, std::min(bandRows, height - row), width, std::move(kept[k]));
        return transform(kept[k]);
    };
    // Band i is decoder i % count's; the decoders run ahead while bands are
    // consumed in order. The futures are joined before the decoders end,
    // also when `consume` throws.
    std::vector<std::future<Image>> slots(count);
    for (unsigned k = 0; k < count; ++k) {
        slots[k] = std::async(std::launch::async, decode, k, k, Image{});
    }
    Image spare;
    for (std::uint32_t i = 0; i < bands; ++i) {
        const unsigned k = i % count;
        Image band = slots[k].get();
        if (i + count < bands) { // into the last consumed band's buffer; none with a transform
            slots[k] = std::async(std::launch::async, decode, k, i + count, std::exchange(spare, Image{}));
        }
        consume(band);
        if (!transform) {
            spare = std::move(band);
        }
    }
}

PageConfig DecodeLibtiffPageConfig(const std::string& path, int page) {
    CTiff tiff = CTiff::LibTIFFOpen(path);
    PageConfig config;
    tiff.Iter([&](int number) {
        if (number != page) {
            return true;
        }
        const int code = getWH(tiff.Handle(), &config.width, &config.height);
        if (code != 0) {
            throw TIFFError("TIFF file " + path + ": could not read width/height: " + std::to_string(code));
        }
        config.model = tiff.GetColorModel();
        return false;
    });
    if (!config.model) {
        config = PageConfig{};
    }
    return config;
}

Image openTIFFPageFromPath(const std::string& path, int page) {
    CTiff tiff = CTiff::LibTIFFOpen(path);
    std::optional<Image> image;
    tiff.Iter([&](int number) {
        if (number != page) {
            return true;
        }
        image = tiff.IsGray16() ? tiff.GetGray16() : tiff.GetRGBA();
        return false;
    });
    if (!image) {
        throw TIFFError("TIFF file " + path + " has no page " + std::to_string(page));
    }
    return std::move(*image);
}

} // namespace peltakit::imaging
