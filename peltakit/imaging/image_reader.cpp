/*
 * Turns JPEG, PNG and TIFF files into Image values and estimates the memory that takes. The file
 * extension picks the decoder, and for TIFF a page index counts just the pages of the largest
 * area, not every page in the file. libjpeg and libpng report failure by longjmp into RunJPEG or
 * RunPNG, which return false with a message that their callers turn into exceptions. Header reads
 * supply the sizes for the memory estimate, which sets libjpeg's working limit and feeds the limit
 * checks. Those checks are separate entry points: the reading functions do not call them.
 */
#include "peltakit/imaging/image_reader.h"

#include "peltakit/imaging/resize.h"
#include "peltakit/util/sys/io_error.h"

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

namespace peltakit::imaging {
namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
/// libjpeg's working memory for reading a header.
constexpr long kJPEGHeaderMemory = kGiB;
/// Largest PNG side accepted (libpng's user limit).
constexpr png_uint_32 kPNGMaxSide = 1u << 20;

// Works on its own copy. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Returns the exception instead of throwing it, so the throw stays visible at each call site.
std::runtime_error InvalidPage(std::int64_t index) {
    return std::runtime_error("invalid page index: " + std::to_string(index));
}

// ---- JPEG -------------------------------------------------------------

struct JPEGError {
    // Must stay the first member: JPEGFail casts libjpeg's pointer to this manager back to the
    // whole JPEGError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    // Has the length libjpeg's format_message expects; RunJPEG copies it with strcpy, so the
    // caller's buffer must be at least as long.
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit handler, which must not return. The text is formatted before the jump,
// while cinfo still holds the error code and its parameters.
void JPEGFail(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JPEGError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    // Lands at the setjmp in RunJPEG, whose frame is still live because libjpeg is called from
    // nowhere else here.
    std::longjmp(err->jump, 1);
}

// Trace messages and harmless warnings are dropped. A warning that data is
// missing or corrupt fails the decode: libjpeg would otherwise fill the rest
// of the image with grey and report success.
void JPEGWarn(j_common_ptr cinfo, int level) {
    // libjpeg passes -1 for a warning and 0 or more for trace messages.
    if (level >= 0) {
        return;
    }
    // The listed codes mean lost or damaged image data. Others, such as an unknown Adobe transform
    // code, take the default branch and decoding goes on.
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION: JPEGFail(cinfo); break;
    default: break;
    }
}

// Decodes or (header_only) reads the header; `maxMemory` bounds libjpeg's
// working memory (the whole-image coefficient buffer of progressive files).
// No C++ object with a destructor lives in this frame, so longjmp out of
// libjpeg is safe. Returns false with `message` filled on failure.
bool RunJPEG(std::FILE* file, bool headerOnly, long maxMemory, Image* out, std::uint32_t* width, std::uint32_t* height,
             int* colorSpace, char* message) {
    jpeg_decompress_struct cinfo;
    JPEGError err;
    // jpeg_std_error fills in the default handlers, so the two replacements below have to come
    // after it.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JPEGFail;
    err.mgr.emit_message = JPEGWarn;
    // Set before jpeg_create_decompress, since that call can already fail. Every later libjpeg
    // error comes back here with a nonzero value, and destroying cinfo releases what libjpeg had
    // allocated.
    if (setjmp(err.jump)) {
        std::strcpy(message, err.message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // The memory manager exists only once the decompressor is created, so the bound cannot be set
    // earlier; it has to be in place before decoding allocates its buffers.
    cinfo.mem->max_memory_to_use = maxMemory;
    // Reads from the stream's current position, which is why DecodeJPEG rewinds between its two
    // calls.
    jpeg_stdio_src(&cinfo, file);
    // TRUE makes a file that holds only tables and no image an error.
    jpeg_read_header(&cinfo, TRUE);
    *width = cinfo.image_width;
    *height = cinfo.image_height;
    *colorSpace = cinfo.jpeg_color_space;
    // Width, height and colour space are already stored, so a header-only call needs no output
    // image and may pass null for it.
    if (headerOnly) {
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    // Keep the decoder's colour model: grey, YCbCr or CMYK.
    switch (cinfo.jpeg_color_space) {
    // This choice and JPEGKind must agree on the samples per pixel: 1 for grey, 3 for YCbCr, 4 for
    // CMYK and 4 for the rest. If they differ, the size check below fails the decode. YCCK is
    // converted to CMYK by libjpeg.
    case JCS_GRAYSCALE: cinfo.out_color_space = JCS_GRAYSCALE; break;
    case JCS_YCbCr: cinfo.out_color_space = JCS_YCbCr; break;
    case JCS_CMYK:
    case JCS_YCCK: cinfo.out_color_space = JCS_CMYK; break;
    // A libjpeg-turbo extension: RGB files get a fourth, opaque byte, which fits the RGBA8 kind.
    default: cinfo.out_color_space = JCS_EXT_RGBA; break;
    }
    jpeg_start_decompress(&cinfo);
    const int channels = cinfo.output_components;
    std::uint8_t* base = out->pix8.data();
    // Guards the row writes below: the buffer was sized from an earlier header read. A 100 by 50
    // YCbCr image must have 100 * 50 * 3 = 15000 bytes.
    if (out->pix8.size() !=
        std::size_t{cinfo.output_width} * cinfo.output_height * static_cast<std::size_t>(channels)) {
        std::strcpy(message, "decoded JPEG size does not match its header");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const std::size_t stride = std::size_t{cinfo.output_width} * static_cast<std::size_t>(channels);
    // libjpeg advances output_scanline itself, so the loop keeps no counter. Each row is decoded
    // straight into its place in the image.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = base + std::size_t{cinfo.output_scanline} * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // Reads on to the end-of-image marker, so a file cut off after its last row can still fail
    // here through JPEGWarn.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Maps the file's colour space, not the output one, so that the image can be allocated before
// decoding starts. YCCK therefore gives CMYK8, matching what RunJPEG asks libjpeg for.
PixelKind JPEGKind(int colorSpace) {
    switch (colorSpace) {
    case JCS_GRAYSCALE: return PixelKind::Gray8;
    case JCS_YCbCr: return PixelKind::YCbCr8;
    case JCS_CMYK:
    case JCS_YCCK: return PixelKind::CMYK8;
    default: return PixelKind::RGBA8;
    }
}

// ---- PNG --------------------------------------------------------------

struct PNGState {
    std::jmp_buf jump;
    // RunPNG copies this with strcpy, so callers must pass a buffer of at least 256 bytes.
    char message[256];
};

// libpng's error handler, which must not return. The state is the pointer given to
// png_create_read_struct. The text gets a "png: " prefix and is cut to fit the buffer.
void PNGFail(png_structp png, png_const_charp text) {
    auto* state = static_cast<PNGState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "png: %s", text);
    std::longjmp(state->jump, 1);
}

// An empty handler keeps libpng from printing its warnings to stderr, as its default one does.
void PNGWarn(png_structp, png_const_charp) {}

struct PNGHeader {
    // These describe the file as stored, before the transforms in RunPNG: a 4-bit palette image
    // has depth 4 here although it is decoded to 8-bit indices.
    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0;
    // Whether a tRNS chunk is present, which gives transparency to colour types without an alpha
    // channel.
    bool trns = false;
};

// Reads the header, or with `out` the whole image. The image buffers are
// allocated by the caller-supplied `allocate` before any pixel is read.
bool RunPNG(std::FILE* file, PNGHeader* header, Image* out, bool (*allocate)(Image*, const PNGHeader&), char* message) {
    PNGState state;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PNGFail, PNGWarn);
    // No jump target is set yet, so this failure is told by the return value alone.
    if (png == nullptr) {
        std::strcpy(message, "png: out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep>* rows = nullptr;
    if (setjmp(state.jump)) {
        std::strcpy(message, state.message);
        png_destroy_read_struct(&png, &info, nullptr);
        delete rows;
        return false;
    }
    // Tested after setjmp because png_error jumps there.
    if (info == nullptr) {
        png_error(png, "out of memory");
    }
    // Has to precede png_read_info, which checks the sides while it reads the header; otherwise
    // libpng's default limits would apply.
    png_set_user_limits(png, kPNGMaxSide, kPNGMaxSide);
    png_init_io(png, file);
    png_read_info(png, info);
    png_get_IHDR(png, info, &header->width, &header->height, &header->depth, &header->colorType, nullptr, nullptr,
                 nullptr);
    // png_read_info stops at the first image data, and tRNS comes before that, so its presence is
    // known by now.
    header->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (out == nullptr) {
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    }
    const int type = header->colorType;
    // The transforms chosen from here on must give exactly the samples per pixel of the kind
    // PNGKind picks, or the row size check below fails.
    if (type == PNG_COLOR_TYPE_PALETTE) {
        // Spreads packed indices to one per byte. Without it a 4-bit row would hold two pixels in
        // each byte and not match the Paletted kind.
        if (header->depth < 8) {
            png_set_packing(png);
        }
        png_colorp colors = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &colors, &count);
        png_bytep alpha = nullptr;
        int alphas = 0;
        if (header->trns) {
            png_get_tRNS(png, info, &alpha, &alphas, nullptr);
        }
        out->palette.resize(static_cast<std::size_t>(count));
        // tRNS may list fewer entries than the palette, and the rest are opaque. With 16 colours
        // and 3 alphas, entries 3 to 15 get 255.
        for (int i = 0; i < count; ++i) {
            out->palette[i] = {colors[i].red, colors[i].green, colors[i].blue,
                               static_cast<std::uint8_t>(i < alphas ? alpha[i] : 255)};
        }
    } else {
        // Also scales the values, so that a 1-bit sample of 1 becomes 255 and not 1.
        if (type == PNG_COLOR_TYPE_GRAY && header->depth < 8) {
            png_set_expand_gray_1_2_4_to_8(png);
        }
        // For grey and RGB, tRNS names one colour: pixels of that colour get alpha 0, all others
        // full alpha.
        if (header->trns) {
            png_set_tRNS_to_alpha(png);
        }
        // Adds an opaque fourth sample, since there is no three-sample RGB kind. The filler is as
        // wide as the sample: 0xffff at depth 16, else 0xff.
        if (type == PNG_COLOR_TYPE_RGB && !header->trns) {
            png_set_filler(png, header->depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
        }
        // There is no grey-with-alpha kind, so the grey sample is repeated as R, G and B: two
        // samples per pixel become four.
        if (type == PNG_COLOR_TYPE_GRAY_ALPHA || (type == PNG_COLOR_TYPE_GRAY && header->trns)) {
            png_set_gray_to_rgb(png);
        }
        if (header->depth == 16) {
            png_set_swap(png); // PNG is big-endian; keep native samples
        }
    }
    // Must come before png_read_update_info. Interlaced files are then read in several passes over
    // all rows, so the whole buffer has to exist first.
    png_set_interlace_handling(png);
    // Applies the transforms to the info, so png_get_rowbytes below reports the size of converted
    // rows.
    png_read_update_info(png, info);
    if (!allocate(out, *header)) {
        // DecodePNG looks for this wording to tell a lack of memory from a bad file; change both
        // together.
        png_error(png, "image does not fit in memory");
    }
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::uint8_t* base = Is16Bit(out->kind) ? reinterpret_cast<std::uint8_t*>(out->pix16.data()) : out->pix8.data();
    // Counted in bytes, two per 16-bit sample. A 10 by 4 RGBA16 image has 160 samples, so 320
    // bytes, which must equal 4 rows of 80.
    const std::size_t have = Is16Bit(out->kind) ? out->pix16.size() * 2 : out->pix8.size();
    if (rowBytes * header->height != have) {
        png_error(png, "decoded row size does not match the image");
    }
    rows = new std::vector<png_bytep>(header->height);
    for (png_uint_32 y = 0; y < header->height; ++y) {
        (*rows)[y] = base + rowBytes * y;
    }
    png_read_image(png, rows->data());
    // Reads the chunks after the pixels, so a file that ends before its IEND chunk fails even when
    // all its rows were read.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    delete rows;
    return true;
}

// Gives the kind that results from RunPNG's transforms. An 8-bit grey file is Gray8, but with tRNS
// it is NRGBA8. Plain RGB may use a premultiplied kind because full alpha leaves the colours
// unchanged. The default case takes the two colour types with an alpha channel.
PixelKind PNGKind(const PNGHeader& h) {
    const bool deep = h.depth == 16;
    switch (h.colorType) {
    case PNG_COLOR_TYPE_PALETTE: return PixelKind::Paletted;
    case PNG_COLOR_TYPE_GRAY:
        if (h.trns) {
            return deep ? PixelKind::NRGBA16 : PixelKind::NRGBA8;
        }
        return deep ? PixelKind::Gray16 : PixelKind::Gray8;
    case PNG_COLOR_TYPE_RGB:
        if (h.trns) {
            return deep ? PixelKind::NRGBA16 : PixelKind::NRGBA8;
        }
        return deep ? PixelKind::RGBA16 : PixelKind::RGBA8;
    default: return deep ? PixelKind::NRGBA16 : PixelKind::NRGBA8;
    }
}

// RunPNG has already filled the palette, and assigning the new image replaces every member, so the
// palette is moved aside and put back. Running out of memory is returned as false, because an
// exception passing through RunPNG would skip its libpng clean-up.
bool AllocatePNG(Image* out, const PNGHeader& h) {
    try {
        std::vector<std::array<std::uint8_t, 4>> palette = std::move(out->palette);
        // Every row is stored or the decode fails.
        *out = Image::Allocate(PNGKind(h), h.width, h.height);
        out->palette = std::move(palette);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw util::sys::IoError("stat", path, errno);
    }
    return st.st_size;
}

} // namespace

std::string ImageFormatName(int format) {
    switch (format) {
    case FormatJPEG: return "jpg";
    case FormatTIFF: return "tiff";
    case FormatPNG: return "png";
    case FormatQPTIFF: return "qptiff";
    default: return "unknown";
    }
}

// Keeps the dot and the letter case: "a/b.tar.gz" gives ".gz". A dot in a directory name does not
// count, so "scans.v2/slide" gives an empty string.
std::string PathExtension(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
        return "";
    }
    return path.substr(dot);
}

// Opens the file before looking at its extension, so a file that cannot be opened is reported as
// such even when its extension is unknown too. The contents are not compared with the extension.
OpenedImage OpenImageFile(const std::string& path) {
    OpenedImage opened;
    util::sys::UniqueFd fd = OpenImageDescriptor(path);
    // fd keeps ownership until fdopen has succeeded, so that a failure here does not leave the
    // descriptor without an owner.
    opened.file.reset(::fdopen(fd.get(), "rb"));
    if (!opened.file) {
        throw util::sys::IoError("open", path, errno);
    }
    fd.Release(); // fclose closes it
    static const std::map<std::string, ImageFormat> kExtensions = {
        {".jpg", FormatJPEG}, {".jpeg", FormatJPEG}, {".png", FormatPNG},
        {".tif", FormatTIFF}, {".tiff", FormatTIFF}, {".qptiff", FormatQPTIFF},
    };
    const std::string extension = PathExtension(path);
    // The lookup ignores case, so ".JPG" is accepted, while the error below shows the extension as
    // it was written.
    const auto it = kExtensions.find(Lower(extension));
    if (it == kExtensions.end()) {
        throw UnrecognizedImageFormatError(extension,
                                           "Accepted image extensions are tiff, tif, qptiff, jpg, jpeg and png.");
    }
    opened.format = it->second;
    return opened;
}

// Groups the pages by area and returns the group with the largest. With pages 0 and 2 of 4000 by
// 3000 and page 1 of 1000 by 750, the result is {0, 2}. Callers index into this list, so its
// values are TIFF page numbers and its positions are page indices.
std::vector<int> GetFullSizeTIFFPageIndices(const std::string& path) {
    struct PageFacts {
        std::uint32_t width, height;
        ColorModel model;
    };
    std::map<std::uint64_t, std::vector<int>> byArea;
    std::map<int, PageFacts> facts;
    // Holds the first exception thrown in the callback, so that it does not pass through Iter.
    // Later pages are then skipped, and it is rethrown once the TIFF handle's scope has ended.
    std::exception_ptr failure;
    {
        CTiff tiff = CTiff::LibTIFFOpen(path);
        tiff.Iter([&](int page) {
            if (failure) {
                return true;
            }
            try {
                std::uint32_t w = 0, h = 0;
                const int code = getWH(tiff.Handle(), &w, &h);
                if (code != 0) {
                    throw TIFFError("TIFF file " + path + ": could not read width/height: " + std::to_string(code));
                }
                const ColorModel model = tiff.GetColorModel();
                // Widened before multiplying: the product of two 32-bit sides fits in 64 bits.
                byArea[std::uint64_t{w} * h].push_back(page);
                facts[page] = PageFacts{w, h, model};
            } catch (...) {
                failure = std::current_exception();
            }
            return true;
        });
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // The map is ordered by area, so its last entry is the largest. If even that is 0, no page has
    // pixels and the list is empty, not an error.
    if (byArea.empty() || byArea.rbegin()->first == 0) {
        return {};
    }
    const std::vector<int>& pages = byArea.rbegin()->second;
    const PageFacts& first = facts.at(pages.front());
    for (const int page : pages) {
        const PageFacts& f = facts.at(page);
        // Equal areas do not mean equal shapes: 200 by 300 and 300 by 200 both land in the group
        // for 60000.
        if (f.width != first.width || f.height != first.height) {
            throw std::runtime_error("TIFF file " + path + " has pages of different sizes (" + std::to_string(f.width) +
                                     "," + std::to_string(f.height) + ") vs (" + std::to_string(first.width) + "," +
                                     std::to_string(first.height) + ")");
        }
        // Just the full-size pages have to agree; a smaller page may use another colour model.
        if (f.model != first.model) {
            throw std::runtime_error("TIFF has pages with multiple bit depths/color models; not supported");
        }
    }
    return pages;
}

// A JPEG or PNG counts as one page without its contents being read, so a damaged one still gives 1
// and fails later, when it is decoded.
std::int64_t GetNumFullSizePages(const std::string& path) {
    const OpenedImage opened = OpenImageFile(path);
    if (opened.format == FormatTIFF || opened.format == FormatQPTIFF) {
        return static_cast<std::int64_t>(GetFullSizeTIFFPageIndices(path).size());
    }
    return 1;
}

// Translates a position among the full-size pages into a TIFF page number: if those are pages 0
// and 2, index 1 opens page 2.
Image OpenFullSizeTIFFImageFromPath(const std::string& path, std::int64_t pageIndex) {
    const std::vector<int> pages = GetFullSizeTIFFPageIndices(path);
    if (pageIndex < 0 || pageIndex >= static_cast<std::int64_t>(pages.size())) {
        throw InvalidPage(pageIndex);
    }
    return openTIFFPageFromPath(path, pages[static_cast<std::size_t>(pageIndex)]);
}

// Reads the file twice: the header for kind and size, then the pixels into an image allocated in
// between. Allocating here keeps a possible bad_alloc out of RunJPEG's setjmp frame. The stream
// must be at its start on entry.
Image DecodeJPEG(std::FILE* file) {
    char message[JMSG_LENGTH_MAX] = {0};
    std::uint32_t width = 0, height = 0;
    int colorSpace = 0;
    if (!RunJPEG(file, true, kJPEGHeaderMemory, nullptr, &width, &height, &colorSpace, message)) {
        throw std::runtime_error(std::string("jpeg: ") + message);
    }
    if (width == 0 || height == 0) {
        throw std::runtime_error("jpeg: image has no pixels");
    }
    struct stat st {};
    // A failed fstat counts as size 0, which merely lowers the memory limit given to libjpeg.
    const std::int64_t fileSize = ::fstat(::fileno(file), &st) == 0 ? st.st_size : 0;
    // Every scanline is stored or the decode fails.
    Image image = Image::Allocate(JPEGKind(colorSpace), width, height);
    std::rewind(file);
    if (!RunJPEG(file, false, JPEGMemoryLimit(width, height, fileSize), &image, &width, &height, &colorSpace,
                 message)) {
        throw std::runtime_error(std::string("jpeg: ") + message);
    }
    return image;
}

// Needs one pass, unlike DecodeJPEG, because RunPNG calls AllocatePNG as soon as the header is
// known.
Image DecodePNG(std::FILE* file) {
    char message[256] = {0};
    PNGHeader header;
    Image image;
    if (!RunPNG(file, &header, &image, AllocatePNG, message)) {
        // Matches the text raised in RunPNG, so that a lack of memory leaves as std::bad_alloc
        // here too, as it does from DecodeJPEG.
        if (std::strstr(message, "does not fit in memory") != nullptr) {
            throw std::bad_alloc();
        }
        throw std::runtime_error(message);
    }
    return image;
}

// The page index is checked for every format, so a JPEG or PNG accepts just index 0.
ReadImage ReadImageFile(const std::string& path, std::int64_t pageIndex) {
    const std::int64_t pages = GetNumFullSizePages(path);
    if (pageIndex < 0 || pageIndex >= pages) {
        throw InvalidPage(pageIndex);
    }
    OpenedImage opened = OpenImageFile(path);
    ReadImage result;
    result.format = opened.format;
    switch (opened.format) {
    case FormatJPEG: result.image = DecodeJPEG(opened.file.get()); break;
    case FormatPNG: result.image = DecodePNG(opened.file.get()); break;
    // Both TIFF formats end here. They are opened again by path, and the stream in opened is not
    // read.
    default: result.image = OpenFullSizeTIFFImageFromPath(path, pageIndex); break;
    }
    result.size = GetImageSize(result.image);
    return result;
}

// Other formats are decoded whole and then resized. A TIFF page that shrinks is resized band by
// band during decoding, so the full-size page need not be in memory, unless a TIFFError forces the
// whole-page route.
DownsizedImage ReadDownsizedImageFile(const std::string& path, std::int64_t pageIndex, std::int64_t longSide,
                                      unsigned threads) {
    DownsizedImage result;
    // A long side of 0 or below means "keep the size" (scale 1), never an
    // image scaled by 0.
    const auto keeps = [longSide](const ImageSize& size) {
        // Images are not enlarged: 4000 by 3000 with a long side of 5000 is kept. The comparison
        // is strict, so a long side of exactly 4000 still goes through the resize planning.
        return longSide <= 0 || std::max(size.Width, size.Height) < longSide;
    };
    const std::int64_t pages = GetNumFullSizePages(path);
    if (pageIndex < 0 || pageIndex >= pages) {
        throw InvalidPage(pageIndex);
    }
    result.format = OpenImageFile(path).format;
    if (result.format != FormatTIFF && result.format != FormatQPTIFF) {
        ReadImage read = ReadImageFile(path, pageIndex);
        result.size = read.size;
        if (keeps(read.size)) {
            result.image = std::move(read.image);
        } else {
            ResizeResult resized = Resize(read.image, read.size, longSide);
            result.image = std::move(resized.image);
            result.scale = resized.scale;
        }
        return result;
    }
    const std::vector<int> indices = GetFullSizeTIFFPageIndices(path);
    // The page list has been read again since the count above, so the index is checked against
    // this list before it is used.
    if (pageIndex >= static_cast<std::int64_t>(indices.size())) {
        throw InvalidPage(pageIndex);
    }
    const int page = indices[static_cast<std::size_t>(pageIndex)];
    CTiff tiff = CTiff::LibTIFFOpen(path);
    bool found = false;
    tiff.Iter([&](int number) {
        if (number != page) {
            return true;
        }
        found = true;
        const bool grey16 = tiff.IsGray16(); // the kind's errors before the size's, as in a whole decode
        std::uint32_t width = 0, height = 0;
        tiff.PageSize(width, height);
        // Height is the first member of ImageSize, so the order here is height, then width.
        result.size = ImageSize{height, width};
        const ResizePlan plan = keeps(result.size) ? ResizePlan{width, height, 1} : PlanResize(result.size, longSide);
        result.scale = plan.scale;
        // Nothing to resize, so the page is decoded whole without a resizer.
        if (plan.width == width && plan.height == height) {
            result.image = grey16 ? tiff.GetGray16() : tiff.GetRGBA();
            return false;
        }
        const PixelKind kind = grey16 ? PixelKind::Gray16 : PixelKind::RGBA8;
        RowResizer resizer(kind, width, height, plan.width, plan.height, threads);
        // Decoding is libtiff's serial part: a few handles share it, and
        // each decoder runs the horizontal pass of its own bands, so only
        // the vertical pass waits for the bands in order.
        const unsigned workers =
            threads != 0 ? threads : std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
        // With no thread count given, workers is the hardware's count, at least 1 and at most 16;
        // a given count is not capped. A quarter of them decode, between 1 and 4: 16 workers give
        // 4 decoders with 4 filter threads each, and 6 give 1 decoder with 6.
        const unsigned decoders = std::clamp(workers / 4, 1u, 4u);
        // Just a TIFFError leads to the whole-page decode; other exceptions pass on. result.image
        // is set after the last band, so no partial image is left in it.
        try {
            tiff.DecodeBands(
                [&](const Image& filtered) { resizer.FeedFiltered(filtered); }, decoders,
                [&](const Image& band) { return resizer.FilterBand(band, std::max(1u, workers / decoders)); });
            result.image = resizer.Finish();
        } catch (const TIFFError&) {
            // libtiff's whole-page decode carries on past an unreadable strip
            // or tile with the samples of the one before, where a band that
            // starts with one fails: such a page is decoded whole, as before,
            // and fails only if that fails too. The decoders had handles of
            // their own, so this one is still on the page.
            result.image = ResizeTo(grey16 ? tiff.GetGray16() : tiff.GetRGBA(), plan.width, plan.height);
        }
        return false;
    });
    // The page number came from an earlier opening of the file, so not meeting it now is an error
    // rather than an empty image.
    if (!found) {
        throw TIFFError("TIFF file " + path + " has no page " + std::to_string(page));
    }
    return result;
}

// Collects what EstimateResampleMemory needs without decoding pixels. A TIFF without full-size
// pages leaves pages at 0, which the estimate answers with its floor.
ImageHeaderInfo ReadImageHeaderInfo(const std::string& path) {
    ImageHeaderInfo info;
    info.fileSize = FileSize(path);
    OpenedImage opened = OpenImageFile(path);
    info.format = opened.format;
    if (opened.format == FormatJPEG) {
        char message[JMSG_LENGTH_MAX] = {0};
        int colorSpace = 0;
        if (!RunJPEG(opened.file.get(), true, kJPEGHeaderMemory, nullptr, &info.width, &info.height, &colorSpace,
                     message)) {
            throw std::runtime_error(std::string("jpeg: ") + message);
        }
        info.pages = 1;
        // A coarse model: YCbCr and CMYK files are also reported as RGBA8.
        info.model = colorSpace == JCS_GRAYSCALE ? ColorModel::Gray8 : ColorModel::RGBA8;
        return info;
    }
    if (opened.format == FormatPNG) {
        char message[256] = {0};
        PNGHeader header;
        if (!RunPNG(opened.file.get(), &header, nullptr, nullptr, message)) {
            throw std::runtime_error(message);
        }
        info.pages = 1;
        info.width = header.width;
        info.height = header.height;
        // Grey with tRNS is decoded to four samples by RunPNG, so it does not count as grey here.
        const bool grey = header.colorType == PNG_COLOR_TYPE_GRAY && !header.trns;
        info.model = grey ? (header.depth == 16 ? ColorModel::Gray16 : ColorModel::Gray8) : ColorModel::RGBA8;
        return info;
    }
    try {
        const std::vector<int> pages = GetFullSizeTIFFPageIndices(path);
        info.pages = static_cast<std::int64_t>(pages.size());
        if (!pages.empty()) {
            // The first page can stand for all, since GetFullSizeTIFFPageIndices rejects full-size
            // pages that differ in size or model.
            const PageConfig config = DecodeLibtiffPageConfig(path, pages.front());
            info.width = config.width;
            info.height = config.height;
            info.model = config.model;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\nError reading TIFF configuration\n";
        // Rethrows the same exception with its type intact, after logging it.
        throw;
    }
    return info;
}

// Adds the file's bytes per page, two full-size images and the resize buffers. For one 4000 by
// 3000 page, a 12,000,000-byte file and 4 bytes per pixel that is 12,000,000 + 96,000,000. A long
// side of 1000 adds 1000 * (3000 + 750) * 4 = 15,000,000, so the result is 123,000,000. A long
// side of 0 or below leaves out the resize part.
std::int64_t EstimateResampleMemory(const ImageHeaderInfo& info, std::int64_t longSide, std::int64_t bytesPerPixel) {
    // Without a full-size page there is nothing to decode: the floor.
    if (info.pages <= 0) {
        return kMiB;
    }
    // Sides of up to 2^32 pixels overflow 64 bits: summed in 128.
    using Wide = __int128;
    const Wide w = info.width;
    const Wide h = info.height;
    const Wide b = bytesPerPixel;
    Wide m = Wide{info.fileSize / info.pages} + 2 * w * h * b;
    // 16-bit grey is charged four more bytes per pixel.
    if (info.model == ColorModel::Gray16) {
        m += 4 * w * h;
    }
    if (longSide > 0 && w > 0 && h > 0) {
        // Divides by the longer side; for a square image both branches give the same scale.
        const double scale = h < w ? static_cast<double>(longSide) / static_cast<double>(info.width)
                                   : static_cast<double>(longSide) / static_cast<double>(info.height);
        // At most about longSide for the long side; the short side may grow
        // with a thin image, so both stay in double until they are bounded.
        const double w2 = std::ceil(static_cast<double>(info.width) * scale);
        const double h2 = std::ceil(static_cast<double>(info.height) * scale);
        // Covers an image already narrowed to w2 but still at full height, plus the final w2 by h2
        // one.
        const double extra = w2 * (static_cast<double>(info.height) + h2) * static_cast<double>(bytesPerPixel);
        constexpr double kCap = 9.2e18; // below INT64_MAX
        // Converting a double beyond the 64-bit range is undefined, so the cap is tested first.
        // Below it the same product is worked out again in whole numbers.
        m += extra >= kCap ? Wide{std::numeric_limits<std::int64_t>::max()}
                           : Wide{static_cast<std::int64_t>(w2)} * (h + Wide{static_cast<std::int64_t>(h2)}) * b;
    }
    if (m > Wide{std::numeric_limits<std::int64_t>::max()}) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Small images are raised to the floor: 85,000 bytes becomes 1,048,576.
    return std::max(static_cast<std::int64_t>(m), kMiB);
}

std::int64_t GetResampleMemoryRequirement(const std::string& path, std::int64_t longSide, std::int64_t bytesPerPixel) {
    // Checked before the file is touched, so an excessive request fails without any reading.
    if (longSide > kMaxLongSide) {
        throw ImageLimitError("The requested image size of " + std::to_string(longSide) +
                              " pixels is larger than the largest accepted, " + std::to_string(kMaxLongSide) + ".");
    }
    return EstimateResampleMemory(ReadImageHeaderInfo(path), longSide, bytesPerPixel);
}

// Rounds both sides up to 16, the largest usual JPEG block unit, and adds 1 GiB to the estimate.
// For 4000 by 3000 and a 12,000,000-byte file the height becomes 3008, the estimate 108,256,000
// and the limit 1,181,997,824.
std::int64_t JPEGMemoryLimit(std::uint32_t width, std::uint32_t height, std::int64_t fileSize) {
    ImageHeaderInfo info;
    info.fileSize = fileSize;
    info.format = FormatJPEG;
    info.pages = 1;
    const auto blocks = [](std::uint32_t side) {
        // The sum is done in 64 bits, as adding 15 to a side near the 32-bit maximum would wrap;
        // the result is capped for the same reason.
        return static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{side} + 15) / 16 * 16, UINT32_MAX));
    };
    info.width = blocks(width);
    info.height = blocks(height);
    info.model = ColorModel::RGBA8;
    const std::int64_t estimate = EstimateResampleMemory(info, 0, 4);
    // Compared before adding, so the sum cannot overflow; a huge estimate gives the largest value
    // instead.
    return estimate > std::numeric_limits<std::int64_t>::max() - kGiB ? std::numeric_limits<std::int64_t>::max()
                                                                      : estimate + kGiB;
}

// The environment variable wins over the machine's physical memory and is read again on each call.
// An empty value counts as unset.
std::int64_t ImageMemoryLimit() {
    const char* value = std::getenv("PELTA_IMAGE_MEMORY_LIMIT");
    if (value != nullptr && *value != '\0') {
        std::int64_t bytes = 0;
        const char* end = value + std::strlen(value);
        const auto [last, error] = std::from_chars(value, end, bytes);
        // The whole text must be a number: "4G" stops at the G and is refused, as are zero,
        // negative numbers and values beyond 64 bits.
        if (error != std::errc() || last != end || bytes <= 0) {
            throw std::runtime_error("PELTA_IMAGE_MEMORY_LIMIT must be a positive whole number of bytes: \"" +
                                     std::string(value) + "\"");
        }
        return bytes;
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it cannot tell; the limit is then the largest value, so no estimate
    // exceeds it.
    if (pages <= 0 || pageSize <= 0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(pages) * pageSize;
}

// An estimate equal to the limit passes. The GB in the message are units of 2^30 bytes.
void CheckImageMemoryLimit(std::int64_t estimate) {
    const std::int64_t limit = ImageMemoryLimit();
    if (estimate <= limit) {
        return;
    }
    char message[320];
    std::snprintf(message, sizeof message,
                  "This image is expected to require %.1fGB to process, more than the %.1fGB this server may use "
                  "for one image (PELTA_IMAGE_MEMORY_LIMIT).",
                  static_cast<double>(estimate) / static_cast<double>(kGiB),
                  static_cast<double>(limit) / static_cast<double>(kGiB));
    throw ImageLimitError(message);
}

// Applies two tests in turn: a fixed 3 GB warning that the caller can override, then the memory
// limit, which holds either way.
void CheckResampleMemoryRequirement(const std::string& path, std::int64_t longSide, bool overrideWarning) {
    const std::int64_t m = GetResampleMemoryRequirement(path, longSide, 4);
    // The divisions drop any part of a MiB, so 3 GiB plus 500,000 bytes gives exactly 3.0 and does
    // not trigger the warning.
    const float g = static_cast<float>(m / 1024 / 1024) * (1.0f / 1024.0f);
    constexpr int kLimitGB = 3;
    if (g > kLimitGB && !overrideWarning) {
        char message[256];
        std::snprintf(message, sizeof message,
                      "This image is expected to require %fGB to process. Images that require more than %dGB to "
                      "process will likely be slow and cause errors.",
                      static_cast<double>(g), kLimitGB);
        throw LargeImageError(message);
    }
    // The warning may be overridden; memory the machine does not have may not.
    CheckImageMemoryLimit(m);
}

} // namespace peltakit::imaging
