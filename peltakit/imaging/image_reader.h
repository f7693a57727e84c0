#pragma once

#include "peltakit/error/peltakit_error.h"

// Tissue images: the format from the file name, the full-size pages of a
// TIFF or QPTIFF, decoding one page, and the memory estimate of a load and
// downsize. JPEG and PNG files have the single page index 0.

#include "peltakit/imaging/image.h"
#include "peltakit/imaging/tiff_reader.h"
#include "peltakit/error/client_facing_error.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace peltakit::imaging {

enum ImageFormat : int { FormatUnknown = 0, FormatJPEG = 1, FormatTIFF = 2, FormatPNG = 3, FormatQPTIFF = 4 };

/// "unknown", "jpg", "tiff", "png", "qptiff"; codes above 4 are "unknown".
std::string ImageFormatName(int format);

/// The extension of a path: from its last "." to the end when no "/"
/// follows that dot, else "".
std::string PathExtension(const std::string& path);

class UnrecognizedImageFormatError : public peltakit::PeltakitError {
public:
    UnrecognizedImageFormatError(const std::string& format, const std::string& message)
        : peltakit::PeltakitError("Unrecognized image format: " + format + ". " + message), my_format(format),
          my_message(message) {}
    const std::string& Format() const noexcept { return my_format; }
    const std::string& Message() const noexcept { return my_message; }

private:
    std::string my_format;
    std::string my_message;
};

/// An image whose processing would likely need more than 3 GB; 202.
class LargeImageError : public peltakit::ClientFacingError {
public:
    explicit LargeImageError(const std::string& message)
        : ClientFacingError(202, message, "LargeImageError: " + message) {}
};

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct OpenedImage {
    FileHandle file;
    ImageFormat format = FormatUnknown;
};

/// Opens the file with OpenImageDescriptor (an open failure first, a FIFO or
/// device refused at once), then maps its extension.
/// @throws std::runtime_error for the open, UnrecognizedImageFormatError.
OpenedImage OpenImageFile(const std::string& path);

std::int64_t GetNumFullSizePages(const std::string& path);
/// Directory numbers of the pages with the largest area above 0.
/// @throws TIFFError, std::runtime_error for the two consistency rules.
std::vector<int> GetFullSizeTIFFPageIndices(const std::string& path);
Image OpenFullSizeTIFFImageFromPath(const std::string& path, std::int64_t pageIndex);

struct ReadImage {
    Image image;
    ImageSize size;
    ImageFormat format = FormatUnknown;
};
/// @throws "invalid page index: %d" and the decoders' failures.
ReadImage ReadImageFile(const std::string& path, std::int64_t pageIndex);

/// A page read and downsized in one pass.
struct DownsizedImage {
    Image image;    ///< the downsized page, or the page itself
    ImageSize size; ///< the full-size page's
    ImageFormat format = FormatUnknown;
    float scale = 1;
};
/// The page of ReadImageFile resized as Resize does to long side `longSide`
/// when that is above 0 and at most the page's long side; else the page
/// itself with scale 1. A TIFF page goes through the resizer a band of rows
/// at a time, so the full-size page is never held. `threads` as RowResizer's.
/// @throws ReadImageFile's errors.
DownsizedImage ReadDownsizedImageFile(const std::string& path, std::int64_t pageIndex, std::int64_t longSide,
                                      unsigned threads = 0);

/// A request beyond what this server takes for one image (its estimated
/// memory above the limit, a long side out of range); 400.
class ImageLimitError : public peltakit::ClientFacingError {
public:
    explicit ImageLimitError(const std::string& message) : ClientFacingError(400, message, message) {}
};

/// The largest long side a downsized image may ask for.
inline constexpr std::int64_t kMaxLongSide = std::int64_t{1} << 20;

/// Estimated bytes to load a page and downsize it to long side `longSide`.
/// @throws ImageLimitError for a long side above kMaxLongSide, and the
/// header readers' failures.
std::int64_t GetResampleMemoryRequirement(const std::string& path, std::int64_t longSide, std::int64_t bytesPerPixel);
/// @throws GetResampleMemoryRequirement's errors; LargeImageError above 3 GB
/// unless `overrideWarning`; then CheckImageMemoryLimit's, which the flag
/// cannot lift.
void CheckResampleMemoryRequirement(const std::string& path, std::int64_t longSide, bool overrideWarning);

/// The most memory one image may be estimated to need: the setting
/// PELTA_IMAGE_MEMORY_LIMIT in bytes, else (unset or empty) the machine's
/// physical memory.
/// @throws std::runtime_error naming the setting when it is not a positive
/// whole number.
std::int64_t ImageMemoryLimit();
/// @throws ImageLimitError when `estimate` (bytes) exceeds ImageMemoryLimit().
void CheckImageMemoryLimit(std::int64_t estimate);

/// Header-only facts of an image file.
struct ImageHeaderInfo {
    std::int64_t fileSize = 0;
    ImageFormat format = FormatUnknown;
    std::int64_t pages = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<ColorModel> model;
};
ImageHeaderInfo ReadImageHeaderInfo(const std::string& path);

/// The memory estimate of GetResampleMemoryRequirement from header facts;
/// a result beyond 64 bits is INT64_MAX.
std::int64_t EstimateResampleMemory(const ImageHeaderInfo& info, std::int64_t longSide, std::int64_t bytesPerPixel);

/// The working memory libjpeg may use to decode a `width` x `height` JPEG
/// file of `fileSize` bytes: the memory estimate of the image with its sides
/// rounded up to whole 16-pixel blocks (a progressive file keeps 2 bytes per
/// sample of every block, at most 8 per pixel), plus 1 GiB for the rows and
/// tables being worked on. Only a ceiling: libjpeg allocates what it needs.
std::int64_t JPEGMemoryLimit(std::uint32_t width, std::uint32_t height, std::int64_t fileSize);

/// Decoders of the other formats (the file positioned at its start).
Image DecodeJPEG(std::FILE* file);
Image DecodePNG(std::FILE* file);

} // namespace peltakit::imaging
