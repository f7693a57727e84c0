#pragma once

#include "peltakit/error/peltakit_error.h"

// A thin layer over libtiff: open quietly, walk the pages, tell a page's
// pixel kind, and decode a page as 16-bit grey (all 16 bits kept) or as
// 8-bit premultiplied RGBA, top-left first. Only 16-bit grey, 8-bit grey and
// 8-bit colour pages are accepted.
//
// Every handle has its own libtiff warning and error handlers (libtiff's
// open options), so concurrent requests never share handler state: warnings
// are dropped, errors are kept on the handle for the failure texts.

#include "peltakit/imaging/image.h"
#include "peltakit/util/sys/unique_fd.h"

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace peltakit::imaging {

/// The image file at `path` opened for reading through the regular-file
/// open that every client-named file goes through: a FIFO or a device is
/// refused at once instead of holding the request.
/// @throws util::sys::IoError "cannot open <path>: <reason>" when it cannot
/// be opened; util::RegularFileError "cannot read image file: <path> is not a
/// regular file".
util::sys::UniqueFd OpenImageDescriptor(const std::string& path);

/// Largest single allocation libtiff may make for one handle.
inline constexpr std::int64_t kTIFFMaxSingleAlloc = 4LL << 30;

/// A failure of the TIFF layer; not client-facing.
class TIFFError : public peltakit::PeltakitError {
public:
    using peltakit::PeltakitError::PeltakitError;
};

enum class ColorModel { Gray16, Gray8, RGBA8 };

/// libtiff-level tests. 0 when both sizes were read, 1 when ImageWidth is
/// missing, 2 when ImageLength is.
int getWH(TIFF* tif, std::uint32_t* width, std::uint32_t* height);
/// 1 when the current page is 16-bit grey (min-is-white or min-is-black),
/// 0 when not, 2 when libtiff's RGBA reader cannot be set up for it.
int TIFFIsGray16(TIFF* tif);
int TIFFIsGray8(TIFF* tif);
int TIFFIsColor8(TIFF* tif);
/// Reads the current page as 16-bit grey into `out` (width × height samples,
/// native byte order; min-is-white inverted so 0 is black); 1 on success.
int TIFFReadGrayscaleImageOriented(TIFF* tif, std::uint32_t width, std::uint32_t height, std::uint16_t* out,
                                   int orientation, int stopOnError);
/// Moves to the next page; 1 when one was read.
int TIFFReadDirectorySilent(TIFF* tif);

/// One open TIFF file, positioned on one page at a time. Move-only.
class CTiff {
public:
    /// Opens with OpenImageDescriptor; `mapped` false reads with read(2)
    /// instead of mapping the file.
    /// @throws TIFFError "Error opening file: %s".
    static CTiff LibTIFFOpen(const std::string& path, bool mapped = true);

    CTiff(CTiff&& other) noexcept;
    CTiff& operator=(CTiff&& other) noexcept;
    CTiff(const CTiff&) = delete;
    CTiff& operator=(const CTiff&) = delete;
    ~CTiff();

    void Close() noexcept;
    TIFF* Handle() const noexcept { return my_tif; }
    const std::string& Path() const noexcept { return my_path; }
    /// The last error libtiff reported on this handle.
    const std::string& LastError() const noexcept { return *my_error; }

    /// Calls `callback` with page numbers 0, 1, ... from the current page
    /// until no next page can be read; returns the number of calls. The
    /// callback returns false to stop early.
    int Iter(const std::function<bool(int page)>& callback);

    bool IsGray16();
    bool IsGray8();
    bool IsColor8();
    /// @throws TIFFError "Error reading image type from TIFF file" or "TIFF
    /// has unsupported color type - must be 8-bit per component RGB or 8/16-bit gray".
    ColorModel GetColorModel();
    /// The current page as Gray16 / RGBA8.
    /// @throws TIFFError; std::bad_alloc when the page does not fit.
    Image GetGray16();
    Image GetRGBA();
    /// The current page as GetGray16 or GetRGBA decodes it, handed to
    /// `consume` a band of rows at a time from the top (whole strips or
    /// tile rows, about kBandRows), each band of the page's width and
    /// kind. `decoders` threads (at least 1), each with a handle of its own
    /// on the file, decode the next bands while `consume` runs; the bands are
    /// the same for any number. A band lives only for its call; at most
    /// `decoders` + 1 bands are held.
    /// With `transform`, each decoder passes its bands through it on its own
    /// thread and `consume` gets what it returns in their place.
    /// @throws TIFFError as GetGray16 and GetRGBA, and when the file changes
    /// between the opens of the decoders' handles; what `consume` or
    /// `transform` throws.
    void DecodeBands(const std::function<void(const Image& band)>& consume, unsigned decoders = 1,
                     const std::function<Image(const Image& band)>& transform = {});
    /// Width and height of the current page, checked to be decodable.
    /// @throws TIFFError for a missing size, no pixels, or a page beyond
    /// libtiff's 32-bit raster.
    void PageSize(std::uint32_t& width, std::uint32_t& height);

    /// Rows decoded per band at least (unless the page is shorter).
    static constexpr std::uint32_t kBandRows = 512;

private:
    CTiff(TIFF* tif, std::string path, std::unique_ptr<std::string> error)
        : my_tif(tif), my_path(std::move(path)), my_error(std::move(error)) {}

    TIFF* my_tif = nullptr;
    std::string my_path;
    // Owned by the handle; libtiff's handlers write into it.
    std::unique_ptr<std::string> my_error;
};

/// Colour model and size of one page; no model when the file has fewer
/// pages.
struct PageConfig {
    std::optional<ColorModel> model;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// @throws TIFFError "TIFF file %s: could not read width/height: %d" and
/// GetColorModel's errors.
PageConfig DecodeLibtiffPageConfig(const std::string& path, int page);

/// The decoded image of page (directory) `page`: Gray16 for 16-bit grey
/// pages, RGBA8 for every other accepted page.
Image openTIFFPageFromPath(const std::string& path, int page);

} // namespace peltakit::imaging
