/*
 * Checks image reading, downsizing, resizing, encoding and fingerprinting, mostly on inputs
 * generated at run time. WriteTIFF, SparseTIFF and EncodeNoiseJPEG build the files, BreakStrips
 * damages one, and the Images fixture supplies the folder they are written to. Results are held
 * against a second route to the same answer: the whole page against bands of it, external tools
 * such as tiffinfo, identify and Python, or fixed hashes of seeded noise. Those hashes depend on
 * the seeds and on the order of the random draws, so editing a generator invalidates them. Some
 * tests change process-wide state (an environment variable, the resident-set peak), so they must
 * not run at the same time within one process.
 */
#include "peltakit/imaging/checksum.h"
#include "peltakit/imaging/encoders.h"
#include "peltakit/imaging/image_reader.h"
#include "peltakit/imaging/json_number.h"
#include "peltakit/imaging/png_writer.h"
#include "peltakit/imaging/resample.h"
#include "peltakit/imaging/resize.h"
#include "peltakit/imaging/tiff_reader.h"
#include "peltakit/nimbal/murmur3.h"
#include "peltakit/testing/image_fixtures.h"
#include "testsupport/expect_error.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <jpeglib.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>

namespace peltakit::imaging {
namespace {

/// One page of a test TIFF. Samples are produced by `value(x, y, s)`.
struct PageSpec {
    std::uint32_t width = 4, height = 3;
    int bits = 8, spp = 1;
    int photometric = PHOTOMETRIC_MINISBLACK;
    int planar = PLANARCONFIG_CONTIG;
    int orientation = ORIENTATION_TOPLEFT;
    int sampleFormat = SAMPLEFORMAT_UINT;
    std::uint32_t tile = 0; // tile side, 0 for strips
    std::uint32_t rowsPerStrip = 1;
    // The default makes neighbouring samples differ by position and channel: x=2, y=1, s=1 gives 2
    // + 10 + 100 = 112. A swapped axis or channel therefore shows up as a wrong number. The
    // coordinates are those of the upright picture for top-left and bottom-left pages.
    std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)> value = [](std::uint32_t x, std::uint32_t y,
                                                                               int s) { return x + 10 * y + 100 * s; };
};

// Stores one sample at `index`, which counts samples and not bytes, because the buffer is viewed
// as the sample type before indexing. Index 3 at 16 bits lands on bytes 6 and 7. The value is
// narrowed to the depth, so 300 at 8 bits becomes 44. Depth 32 means a float here; a depth other
// than 8, 16 or 32 leaves the buffer as it is.
void PutSample(std::vector<std::uint8_t>& buf, std::size_t index, int bits, std::uint32_t v) {
    if (bits == 8) {
        buf[index] = static_cast<std::uint8_t>(v);
    } else if (bits == 16) {
        reinterpret_cast<std::uint16_t*>(buf.data())[index] = static_cast<std::uint16_t>(v);
    } else if (bits == 32) {
        reinterpret_cast<float*>(buf.data())[index] = static_cast<float>(v);
    }
}

/// Writes a TIFF through libtiff (an independent encoder).
void WriteTIFF(const std::string& path, const std::vector<PageSpec>& pages) {
    // The function returns void because ASSERT_NE needs to return from it on failure. That ends
    // WriteTIFF alone: the caller carries on with a path to a file that could not be created.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const PageSpec& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.sampleFormat);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        // Bilevel pages ignore `value`: PutSample cannot pack bits, so each row is the fixed
        // pattern 0xAA, alternating ones and zeros. A width of 16 needs (16 + 7) / 8 = 2 bytes per
        // row. The page is one strip, and the `continue` skips the sample-based paths below, where
        // bits / 8 would be 0.
        if (p.bits == 1) {
            const std::size_t rowBytes = (p.width + 7) / 8;
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.height);
            std::vector<std::uint8_t> row(rowBytes, 0xAA);
            for (std::uint32_t y = 0; y < p.height; ++y) {
                TIFFWriteScanline(tif, row.data(), y, 0);
            }
            TIFFWriteDirectory(tif);
            continue;
        }
        const int bytes = p.bits / 8;
        // Samples as stored: rows from the file's first row; the stored
        // first row is the bottom one for bottom-up orientations.
        auto stored = [&](std::uint32_t x, std::uint32_t y, int s) {
            // Just the bottom-left orientation is mirrored on writing, so that reading it back
            // must undo the flip: with height 4, stored row 0 carries the values of row 3. Pages
            // with other orientations store their values in plain row order, so a test of those
            // has to take its expectation from the file and not from `value`.
            const std::uint32_t visualY = p.orientation == ORIENTATION_BOTLEFT ? p.height - 1 - y : y;
            return p.value(x, visualY, s);
        };
        // Tiled pages are laid out with interleaved samples and written as plane 0, so a page spec
        // should not combine a tile side with separate planes. Tiles always have their full size
        // in the file: a 37 x 21 page with side 16 takes 3 x 2 tiles, and the rightmost column of
        // tiles has 5 real pixel columns.
        if (p.tile != 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
            std::vector<std::uint8_t> buf(std::size_t{p.tile} * p.tile * p.spp * bytes);
            for (std::uint32_t ty = 0; ty < p.height; ty += p.tile) {
                for (std::uint32_t tx = 0; tx < p.width; tx += p.tile) {
                    // The buffer is reused for the next tile. Clearing it keeps the padding beyond
                    // the right and bottom edges at 0 instead of leftovers of the previous tile,
                    // so the file depends on the page spec alone.
                    std::fill(buf.begin(), buf.end(), 0);
                    for (std::uint32_t y = 0; y < p.tile; ++y) {
                        for (std::uint32_t x = 0; x < p.tile; ++x) {
                            for (int s = 0; s < p.spp; ++s) {
                                if (tx + x < p.width && ty + y < p.height) {
                                    PutSample(buf, (std::size_t{y} * p.tile + x) * p.spp + s, p.bits,
                                              stored(tx + x, ty + y, s));
                                }
                            }
                        }
                    }
                    TIFFWriteTile(tif, buf.data(), tx, ty, 0, 0);
                }
            }
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
            // With separate planes, the whole height is written for plane 0, then for plane 1, and
            // so on, each row holding one sample per pixel. Contiguous pages make a single pass
            // with all samples of a pixel side by side. The row buffer is sized for the contiguous
            // case, so a separate plane fills just its first `width` samples.
            const bool separate = p.planar == PLANARCONFIG_SEPARATE;
            std::vector<std::uint8_t> row(std::size_t{p.width} * p.spp * bytes);
            for (int plane = 0; plane < (separate ? p.spp : 1); ++plane) {
                for (std::uint32_t y = 0; y < p.height; ++y) {
                    for (std::uint32_t x = 0; x < p.width; ++x) {
                        if (separate) {
                            PutSample(row, x, p.bits, stored(x, y, plane));
                        } else {
                            for (int s = 0; s < p.spp; ++s) {
                                PutSample(row, std::size_t{x} * p.spp + s, p.bits, stored(x, y, s));
                            }
                        }
                    }
                    TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(plane));
                }
            }
        }
        // Closes the current page and starts an empty one, so the fields set at the top of the
        // loop belong to one page at a time. Pages end up as directories 0, 1, 2 in the order of
        // the vector.
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

// Covers the settings that vary most; planes, orientation, sample format, tiles, strip height and
// values keep the PageSpec defaults until a caller overwrites them on the returned copy.
PageSpec Page(std::uint32_t w, std::uint32_t h, int bits = 8, int spp = 1, int photometric = PHOTOMETRIC_MINISBLACK) {
    PageSpec p;
    p.width = w;
    p.height = h;
    p.bits = bits;
    p.spp = spp;
    p.photometric = photometric;
    return p;
}

// Gives each test its own folder, since gtest builds a new fixture object per test. Within one
// test the same name may be written again: opening for writing truncates, and the loops over cases
// rely on that.
class Images : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    std::string Tiff(const std::string& name, const std::vector<PageSpec>& pages) {
        const std::string path = Path(name);
        WriteTIFF(path, pages);
        return path;
    }
    testsupport::TempDir dir;
};

TEST_F(Images, FullSizePagesSkipThumbnailsAndPyramids) {
    // The areas are 8 x 8 = 64 and 40 x 30 = 1200, so the largest is directory 1. Page index 0 of
    // the reader counts full-size pages and must therefore map to directory 1, which the width of
    // 40 confirms.
    const std::string thumb = Tiff("thumb.tif", {Page(8, 8), Page(40, 30, 8, 3, PHOTOMETRIC_RGB)});
    EXPECT_EQ(GetFullSizeTIFFPageIndices(thumb), (std::vector<int>{1}));
    EXPECT_EQ(GetNumFullSizePages(thumb), 1);
    const ReadImage read = ReadImageFile(thumb, 0);
    EXPECT_EQ(read.image.width, 40u);
    EXPECT_EQ(read.image.kind, PixelKind::RGBA8);
    EXPECT_EQ(read.format, FormatTIFF);

    // Four pages share the largest area of 3072 pixels, and the two smaller ones are pyramid
    // levels. The file does have a directory 4, yet page index 4 is refused, because valid indices
    // run over the full-size pages, 0 to 3.
    const std::string qp = Tiff("four.qptiff", {Page(64, 48, 16), Page(64, 48, 16), Page(64, 48, 16), Page(64, 48, 16),
                                                Page(32, 24, 16), Page(16, 12, 16)});
    EXPECT_EQ(GetNumFullSizePages(qp), 4);
    EXPECT_EQ(ReadImageFile(qp, 3).format, FormatQPTIFF);
    testsupport::expect_error<std::runtime_error>([&] { ReadImageFile(qp, 4); }, "invalid page index: 4");
    testsupport::expect_error<std::runtime_error>([&] { ReadImageFile(qp, -1); }, "invalid page index: -1");
}

TEST_F(Images, WholeFileRefusals) {
    struct Case {
        std::string name;
        std::vector<PageSpec> pages;
        std::string message;
    };
    PageSpec floats = Page(8, 8, 32);
    floats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    // The first two cases need pages that tie for the largest area. In mixed.tif both are 20000
    // pixels but with sides exchanged, so neither can be dropped as a thumbnail. In float.tif the
    // 8 x 8 float page outgrows the 4 x 4 one and becomes the page whose type is examined.
    const std::vector<Case> cases = {
        {"mixed.tif", {Page(100, 200), Page(200, 100)}, "has pages of different sizes (200,100) vs (100,200)"},
        {"depths.tif",
         {Page(10, 10, 8), Page(10, 10, 16)},
         "TIFF has pages with multiple bit depths/color models; not supported"},
        {"bilevel.tif",
         {Page(16, 8, 1)},
         "TIFF has unsupported color type - must be 8-bit per component RGB or 8/16-bit gray"},
        {"float.tif", {Page(4, 4), floats}, "Error reading image type from TIFF file"},
        {"rgb16.tif", {Page(4, 4, 16, 3, PHOTOMETRIC_RGB)}, "TIFF has unsupported color type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Tiff(c.name, c.pages);
        testsupport::expect_error<std::runtime_error>([&] { GetNumFullSizePages(path); }, c.message);
    }
}

TEST_F(Images, SixteenBitGreyKeepsEveryBitAndMinIsWhiteInverts) {
    auto constant = [](std::uint32_t, std::uint32_t, int) { return 0x1234u; };
    PageSpec black = Page(5, 3, 16);
    black.value = constant;
    PageSpec white = black;
    white.photometric = PHOTOMETRIC_MINISWHITE;
    // Min-is-white inverts within 16 bits: 0xFFFF - 0x1234 = 0xEDCB. The low byte 0x34 takes part
    // in the check, so a reader that went through 8 bits would fail. The first and last samples
    // are compared to cover both ends of the buffer.
    for (const auto& [page, expected] : {std::pair{black, 0x1234}, std::pair{white, 0xEDCB}}) {
        const Image image = ReadImageFile(Tiff("g16.tif", {page}), 0).image;
        ASSERT_EQ(image.kind, PixelKind::Gray16);
        EXPECT_EQ(image.pix16[0], expected);
        EXPECT_EQ(image.pix16.back(), expected);
        EXPECT_TRUE(IsGrayscale(image));
    }
}

TEST_F(Images, OrientationPlanesAndTilesComeOutTopLeft) {
    // Row 20, column 36 of the largest page gives 20036, so no value wraps at 16 bits and each
    // position keeps its own number. The 7 per sample separates the planes: the expectation below
    // uses sample 0, so reading the second plane by mistake is off by 7.
    auto grey = [](std::uint32_t x, std::uint32_t y, int s) { return 1000u * y + x + 7u * s; };
    PageSpec bottomUp = Page(6, 4, 16);
    bottomUp.orientation = ORIENTATION_BOTLEFT;
    bottomUp.value = grey;
    PageSpec separate = Page(6, 4, 16, 2);
    separate.planar = PLANARCONFIG_SEPARATE;
    separate.value = grey;
    PageSpec tiled = Page(37, 21, 16);
    tiled.tile = 16;
    tiled.value = grey;
    // The three pages differ in storage but must decode to the same row-major, top-left layout:
    // pixel (x, y) sits at y * width + x whatever the orientation, plane or tile arrangement. The
    // stored bottom-up rows are undone by the reader.
    for (const PageSpec& p : {bottomUp, separate, tiled}) {
        const Image image = ReadImageFile(Tiff("o.tif", {p}), 0).image;
        ASSERT_EQ(image.kind, PixelKind::Gray16);
        for (std::uint32_t y = 0; y < p.height; ++y) {
            for (std::uint32_t x = 0; x < p.width; ++x) {
                ASSERT_EQ(image.pix16[std::size_t{y} * p.width + x], grey(x, y, 0)) << x << "," << y;
            }
        }
    }
    // 8-bit grey: reported as grey, decoded as RGBA with equal channels.
    PageSpec g8 = Page(3, 2);
    const std::string path = Tiff("g8.tif", {g8});
    EXPECT_EQ(DecodeLibtiffPageConfig(path, 0).model, ColorModel::Gray8);
    // The page is 3 wide, so x=1, y=1 is pixel 1 * 3 + 1 = 4, and its bytes start at 4 * 4 = 16 in
    // RGBA. The default value there is 1 + 10 = 11. The alpha has no source in the file and must
    // come out as 255. IsGrayscale is false although the colour channels are equal.
    const Image rgba = ReadImageFile(path, 0).image;
    ASSERT_EQ(rgba.kind, PixelKind::RGBA8);
    EXPECT_EQ(rgba.pix8[4 * 4 + 0], 11); // x=1, y=1
    EXPECT_EQ(rgba.pix8[4 * 4 + 2], 11);
    EXPECT_EQ(rgba.pix8[4 * 4 + 3], 255);
    EXPECT_FALSE(IsGrayscale(rgba));
}

// A TIFF page downsized a band at a time, with one decoder or several,
// equals the whole page decoded and then resized: every orientation libtiff
// flips, strips that do not divide a band, tiles, planes and 16-bit grey.
TEST_F(Images, DownsizedTIFFPagesMatchTheWholePage) {
    // The modulus keeps values below 65536, so 16-bit samples hold them unchanged, while 8-bit
    // samples take the low byte. The large multipliers make adjacent rows and columns differ
    // strongly, so a band joined one row too early or too late changes the downsized result.
    auto noise = [](std::uint32_t x, std::uint32_t y, int s) { return (x * 7919u + y * 104729u + s * 31u) % 65521u; };
    auto page = [&](std::uint32_t w, std::uint32_t h, int bits, int spp, int photometric, std::uint32_t rows) {
        PageSpec p = Page(w, h, bits, spp, photometric);
        p.rowsPerStrip = rows;
        p.value = noise;
        return p;
    };
    struct Case {
        std::string name;
        std::vector<PageSpec> pages;
        std::int64_t index;
    };
    std::vector<Case> cases;
    cases.push_back({"rgb.tif", {page(301, 700, 8, 3, PHOTOMETRIC_RGB, 1)}, 0});
    // The top-left case is already covered by rgb.tif. WriteTIFF does not rearrange samples for
    // most of these orientations, which does not matter here: the expected image comes from
    // reading the same file whole, so both routes start from identical bytes.
    for (const int orientation : {ORIENTATION_TOPRIGHT, ORIENTATION_BOTRIGHT, ORIENTATION_BOTLEFT, ORIENTATION_LEFTTOP,
                                  ORIENTATION_RIGHTBOT, ORIENTATION_LEFTBOT}) {
        PageSpec p = page(260, 610, 8, 3, PHOTOMETRIC_RGB, 100); // bands of 300 rows
        p.orientation = orientation;
        cases.push_back({"orientation" + std::to_string(orientation) + ".tif", {p}, 0});
    }
    // With a side of 64, the 333 x 530 page has partial tiles on the right (13 columns) and at the
    // bottom (18 rows), and the bottom-up orientation makes the reader meet those short tiles
    // first in the picture's order.
    PageSpec tiled = page(333, 530, 8, 3, PHOTOMETRIC_RGB, 1);
    tiled.tile = 64;
    tiled.orientation = ORIENTATION_BOTLEFT;
    cases.push_back({"tiled.tif", {tiled}, 0});
    PageSpec grey16 = page(190, 601, 16, 1, PHOTOMETRIC_MINISWHITE, 1);
    grey16.tile = 16; // 512-byte tiles: libtiff reads those only mapped
    cases.push_back({"grey16.tif", {grey16}, 0});
    // Two planes with strips of 7 rows, so strip borders fall inside bands and the samples wanted
    // lie in just one of the planes.
    PageSpec planes = page(150, 520, 16, 2, PHOTOMETRIC_MINISBLACK, 7);
    planes.planar = PLANARCONFIG_SEPARATE;
    cases.push_back({"planes.tif", {planes}, 0});
    cases.push_back({"grey8.tif", {page(401, 300, 8, 1, PHOTOMETRIC_MINISBLACK, 5)}, 0});
    // Three full-size pages and a smaller one; index 2 selects the last of the equals, so the test
    // also covers finding the right directory when downsizing.
    const PageSpec q = page(200, 600, 16, 1, PHOTOMETRIC_MINISBLACK, 64);
    cases.push_back({"three.qptiff", {q, q, q, page(100, 300, 16, 1, PHOTOMETRIC_MINISBLACK, 64)}, 2});
    for (const Case& c : cases) {
        const std::string path = Tiff(c.name, c.pages);
        const ReadImage whole = ReadImageFile(path, c.index);
        const std::int64_t longest = std::max(whole.size.Width, whole.size.Height);
        // Shrinking, the page's own long side, above it, and 0 ("keep").
        for (const std::int64_t longSide : {std::int64_t{150}, longest, longest + 1, std::int64_t{0}}) {
            // Mirrors the reader's contract: a long side of 0 or above the page's own returns the
            // page with scale 1. Equality is not "keep": for rgb.tif, whose long side is 700, the
            // values 150 and 700 go through Resize, and 701 and 0 give the clone.
            const bool keeps = longSide <= 0 || longest < longSide;
            const ResizeResult expected =
                keeps ? ResizeResult{CloneImage(whole.image), 1} : Resize(whole.image, whole.size, longSide);
            for (const unsigned threads : {1u, 8u}) { // one decoder, then two
                SCOPED_TRACE(c.name + " to " + std::to_string(longSide) + " on " + std::to_string(threads) +
                             " threads");
                // The comparison is exact, with no tolerance: the band route has to produce the
                // same samples as decoding everything and calling Resize, whatever the number of
                // threads.
                const DownsizedImage got = ReadDownsizedImageFile(path, c.index, longSide, threads);
                EXPECT_EQ(got.format, whole.format);
                EXPECT_EQ(got.size.Width, whole.size.Width);
                EXPECT_EQ(got.size.Height, whole.size.Height);
                EXPECT_EQ(got.scale, expected.scale);
                EXPECT_EQ(got.image.kind, expected.image.kind);
                EXPECT_EQ(got.image.width, expected.image.width);
                EXPECT_EQ(got.image.height, expected.image.height);
                EXPECT_TRUE(got.image.pix8 == expected.image.pix8 && got.image.pix16 == expected.image.pix16);
            }
        }
    }
    const std::string path = Tiff("one.tif", {page(8, 8, 8, 3, PHOTOMETRIC_RGB, 1)});
    testsupport::expect_error<std::runtime_error>([&] { ReadDownsizedImageFile(path, 1, 4); }, "invalid page index: 1");
}

/// Points strips [from, to) of a little-endian file's first page past its
/// end, as a damaged file's offsets would.
void BreakStrips(const std::string& path, std::uint32_t from, std::uint32_t to) {
    // Walks a classic TIFF by hand: the 4 bytes at offset 4 give the first directory, which is a
    // 2-byte entry count followed by 12-byte entries. It needs a file with more than one strip, so
    // that the entry holds the position of an offset array and not the offset itself, and with
    // 4-byte offsets in that array. Values are read straight into integers, so the host must be
    // little-endian too.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    auto read32 = [&](std::streamoff at) {
        std::uint32_t v = 0;
        file.seekg(at);
        file.read(reinterpret_cast<char*>(&v), 4);
        return v;
    };
    const std::uint32_t ifd = read32(4);
    std::uint16_t entries = 0;
    file.seekg(ifd);
    file.read(reinterpret_cast<char*>(&entries), 2);
    for (std::uint16_t i = 0; i < entries; ++i) {
        // The 2 skips the entry count: entry 3 starts 2 + 36 = 38 bytes into the directory. Within
        // an entry the tag is at 0 and the value field at 8, which is why the array position is
        // read from entry + 8 below.
        const std::streamoff entry = ifd + 2 + 12 * i;
        std::uint16_t tag = 0;
        file.seekg(entry);
        file.read(reinterpret_cast<char*>(&tag), 2);
        if (tag != TIFFTAG_STRIPOFFSETS) {
            continue;
        }
        const std::uint32_t offsets = read32(entry + 8);
        for (std::uint32_t k = from; k < to; ++k) {
            // Close to 4 GiB, far past the end of the test's file of about 1 MB, so reading the
            // strip fails while the directory itself stays valid and the page still opens.
            const std::uint32_t beyond = 0xffffff00u;
            file.seekp(offsets + 4 * k);
            file.write(reinterpret_cast<const char*>(&beyond), 4);
        }
    }
}

// Unreadable strips, at the start of a band and inside one, give the
// samples the whole page's decode gives.
TEST_F(Images, DownsizedDamagedTIFFPagesMatchTheWholePage) {
    // 1100 rows in strips of 16 make 69 strips. A band of 32 strips covers 512 rows, so strips 32
    // to 34 are the first rows of the second band (512 to 559), and strips 50 and 51 (rows 800 to
    // 831) lie inside it.
    PageSpec p = Page(300, 1100, 8, 3, PHOTOMETRIC_RGB);
    p.rowsPerStrip = 16; // bands of 32 strips
    const std::string path = Tiff("damaged.tif", {p});
    BreakStrips(path, 32, 35);
    BreakStrips(path, 50, 52);
    // The whole-page read must succeed in spite of the broken strips, for it supplies the
    // reference. The two routes have to treat unreadable rows alike, or the downsized samples
    // around them would differ.
    const ReadImage whole = ReadImageFile(path, 0);
    const Image expected = Resize(whole.image, whole.size, 200).image;
    const DownsizedImage got = ReadDownsizedImageFile(path, 0, 200, 4);
    EXPECT_TRUE(got.image.pix8 == expected.pix8);
}

TEST_F(Images, FormatsFromExtensions) {
    struct Case {
        std::string name;
        int format;
    };
    // The files hold the single letter x, so the format can come from the name alone. Mixed-case
    // extensions are included because the mapping ignores case.
    for (const Case& c : {Case{"slide.TIF", FormatTIFF}, Case{"slide.Jpeg", FormatJPEG}, Case{"a.PNG", FormatPNG},
                          Case{"b.qptiff", FormatQPTIFF}}) {
        std::ofstream(Path(c.name)) << "x";
        EXPECT_EQ(OpenImageFile(Path(c.name)).format, c.format) << c.name;
    }
    // The extension starts at the last dot, so slide.tiff.gz is judged as .gz and refused in spite
    // of the .tiff before it. The message has to list the accepted extensions for the user.
    for (const auto& [name, ext] : {std::pair{"slide.tiff.gz", ".gz"}, std::pair{"slide.bmp", ".bmp"}}) {
        std::ofstream(Path(name)) << "x";
        try {
            OpenImageFile(Path(name));
            ADD_FAILURE() << name;
        } catch (const UnrecognizedImageFormatError& e) {
            EXPECT_EQ(e.Format(), ext);
            for (const char* accepted : {"tiff", "tif", "qptiff", "jpg", "jpeg", "png"}) {
                EXPECT_NE(e.Message().find(accepted), std::string::npos);
            }
        }
    }
    // The one dot in this path belongs to the folder and is followed by a slash, so the extension
    // is empty. The message then has nothing between its colon and its full stop.
    std::filesystem::create_directories(dir / "run.2");
    std::ofstream(Path("run.2/image")) << "x";
    testsupport::expect_error<UnrecognizedImageFormatError>([&] { OpenImageFile(Path("run.2/image")); },
                                                            "Unrecognized image format: . ");
    // The open comes first: a missing file with a wrong extension.
    testsupport::expect_error<std::runtime_error>([&] { OpenImageFile(Path("none.bmp")); }, "No such file");
    EXPECT_EQ(ImageFormatName(9), "unknown");
}

// A header-only 40000 x 30000 8-bit grey TIFF padded to 2 GiB with truncate.
std::string SparseTIFF(const std::string& path) {
    // The 8-byte header: little-endian mark, the number 42, and the position of the first
    // directory, which follows at once at byte 8.
    std::vector<std::uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](std::uint16_t v) {
        bytes.push_back(v & 0xff);
        bytes.push_back(v >> 8);
    };
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back((v >> (8 * i)) & 0xff);
        }
    };
    // Image data would start right after the directory: 8 header bytes, 2 for the entry count, 9
    // entries of 12 bytes and 4 for the link to the next directory, 122 in all. An added or
    // removed entry has to change the 9 here and in put16 below.
    const std::uint32_t data = 8 + 2 + 9 * 12 + 4;
    struct E {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    // Each row is tag, type (3 is a 16-bit value, 4 a 32-bit one) and value, in ascending tag
    // order as TIFF requires. The one strip claims 40000 x 30000 = 1200000000 bytes, which fits 32
    // bits and lies inside the padded file.
    const E entries[] = {{256, 4, 40000}, {257, 4, 30000}, {258, 3, 8},
                         {259, 3, 1},     {262, 3, 1},     {273, 4, data},
                         {277, 3, 1},     {278, 4, 30000}, {279, 4, 40000u * 30000u}};
    put16(9);
    // A count of 1 means that the value sits in the entry itself. Writing a 16-bit value as 32
    // little-endian bits is correct, since its two bytes come first and the rest are zero padding.
    for (const E& e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(1);
        put32(e.value);
    }
    put32(0);
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before truncate extends it. The extension is a hole, which is why a 2 GiB file takes next to
    // no disk space. The path is put in single quotes for the shell and must not contain one.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    testsupport::RunCommand("truncate -s 2G '" + path + "'");
    return path;
}

/// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // A null value removes the variable for the scope, which lets a test see the default. The name
    // is kept as a pointer and used again by the destructor, so it must outlive the object; the
    // string literals used here do.
    ScopedEnv(const char* name, const char* value) : my_name(name) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Leaves the variable unset after the scope, so a later test starts without a limit. Copying
    // is disabled because the end of a copy would clear the setting while the original is still in
    // scope.
    ~ScopedEnv() { unsetenv(my_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* my_name;
};

TEST_F(Images, MemoryEstimateAndWarning) {
    const std::string sparse = SparseTIFF(Path("huge.tif"));
    ASSERT_EQ(std::filesystem::file_size(sparse), 2147483648u);
    // The estimate is exact to the byte and includes more than the file's 2147483648 bytes. In the
    // message it becomes 11443 whole MiB, divided by 1024: 11.174805. Dividing the bytes directly
    // would give 11.175390, so the order of the roundings is part of the expected text.
    EXPECT_EQ(GetResampleMemoryRequirement(sparse, 2000, 4), 11999483648LL);
    testsupport::expect_error_exact<LargeImageError>(
        [&] { CheckResampleMemoryRequirement(sparse, 2000, false); },
        "LargeImageError: This image is expected to require 11.174805GB to process. Images that require more than "
        "3GB to process will likely be slow and cause errors.");
    {
        // Set just above the estimate of 11999483648, so that the limit check passes regardless of
        // the memory of the machine running the test. What remains is the 3 GB warning, which the
        // override must lift.
        const ScopedEnv roomy("PELTA_IMAGE_MEMORY_LIMIT", "12000000000");
        EXPECT_NO_THROW(CheckResampleMemoryRequirement(sparse, 2000, true));
    }
    const std::string tiny = Tiff("tiny.tif", {Page(4, 4)});
    // A file of 16 pixels is estimated at exactly 1 MiB, although its own data is far smaller, and
    // a long side of 0 is accepted as "no downsizing".
    EXPECT_EQ(GetResampleMemoryRequirement(tiny, 0, 4), 1 << 20);
}

// The warning may be overridden; memory beyond the limit may not. Sides and
// long sides that would overflow 64 bits are refused or saturate.
TEST_F(Images, MemoryLimitHoldsEvenWithTheOverride) {
    const std::string sparse = SparseTIFF(Path("huge.tif")); // estimate 11999483648 bytes
    {
        // One byte below the estimate, the tightest limit that must refuse. Both amounts then
        // print as 11.2GB in the message, since it shows one decimal.
        const ScopedEnv tight("PELTA_IMAGE_MEMORY_LIMIT", "11999483647");
        for (const bool override : {false, true}) {
            SCOPED_TRACE(override);
            try {
                CheckResampleMemoryRequirement(sparse, 2000, true);
                ADD_FAILURE() << "accepted beyond the limit";
            } catch (const ImageLimitError& e) {
                EXPECT_EQ(e.ClientErrorType(), 400);
                EXPECT_EQ(e.ClientMessage(), "This image is expected to require 11.2GB to process, more than the "
                                             "11.2GB this server may use for one image (PELTA_IMAGE_MEMORY_LIMIT).");
            }
        }
        // The limit is inclusive: an estimate equal to it is accepted, and one byte more is
        // refused.
        EXPECT_NO_THROW(CheckImageMemoryLimit(11999483647));
        EXPECT_THROW(CheckImageMemoryLimit(11999483648), ImageLimitError);
    }
    // A number followed by text counts as invalid too, so 12GB is refused instead of being read as
    // 12 bytes. Zero and negative values would refuse all images and are rejected as settings.
    for (const char* bad : {"lots", "-1", "0", "12GB"}) {
        const ScopedEnv setting("PELTA_IMAGE_MEMORY_LIMIT", bad);
        testsupport::expect_error<std::runtime_error>([] { ImageMemoryLimit(); },
                                                      "PELTA_IMAGE_MEMORY_LIMIT must be a positive whole number");
    }
    const ScopedEnv unset("PELTA_IMAGE_MEMORY_LIMIT", nullptr);
    // Without the setting, the limit is page count times page size. The first factor is widened to
    // 64 bits so that the product cannot overflow a narrower long.
    EXPECT_EQ(ImageMemoryLimit(), std::int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGE_SIZE));

    const std::string tiny = Tiff("tiny.tif", {Page(4, 4)});
    // The largest long side itself, 1048576, is accepted; one more is refused with an error that
    // names both numbers. The second value is the largest 64-bit number, where any arithmetic
    // before the range check could overflow.
    EXPECT_NO_THROW(GetResampleMemoryRequirement(tiny, kMaxLongSide, 4));
    for (const std::int64_t side : {kMaxLongSide + 1, std::numeric_limits<std::int64_t>::max()}) {
        testsupport::expect_error_exact<ImageLimitError>([&] { GetResampleMemoryRequirement(tiny, side, 4); },
                                                         "The requested image size of " + std::to_string(side) +
                                                             " pixels is larger than the largest accepted, 1048576.");
    }
    ImageHeaderInfo widest;
    widest.pages = 1;
    // The square of 4294967295 is about 1.8e19, already beyond the 64-bit maximum of about 9.2e18
    // before bytes per pixel are counted. The estimate must stop at that maximum, since a wrapped
    // result could turn small or negative and pass the limit check.
    widest.width = widest.height = std::numeric_limits<std::uint32_t>::max();
    widest.model = ColorModel::Gray16;
    EXPECT_EQ(EstimateResampleMemory(widest, kMaxLongSide, 4), std::numeric_limits<std::int64_t>::max());
    ImageHeaderInfo thin = widest; // a thin image's short side grows with the scale
    thin.height = 1;
    EXPECT_GT(EstimateResampleMemory(thin, kMaxLongSide, 4), 0);
}

/// JPEG bytes of a noisy colour image from libjpeg's encoder.
std::string EncodeNoiseJPEG(std::uint32_t w, std::uint32_t h, bool progressive) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) {
        jpeg_simple_progression(&c);
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(std::size_t{w} * 3);
    std::mt19937 rng(7);
    while (c.next_scanline < h) {
        for (auto& v : row) {
            v = static_cast<unsigned char>(rng());
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    // Finishing flushes the last data and sets `out` and `size` to their final values, so the copy
    // must come after it. The buffer was allocated by jpeg_mem_dest and belongs to the caller,
    // hence the free after copying.
    jpeg_finish_compress(&c);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    jpeg_destroy_compress(&c);
    return bytes;
}

// A JPEG whose data is missing or corrupt is a read failure, never a
// grey-filled image.
TEST_F(Images, TruncatedOrCorruptJPEGsFailToRead) {
    struct Case {
        std::string name;
        bool progressive;
        std::function<void(std::string&)> damage;
        std::string message;
    };
    // Keeps the first half, so the headers survive and the failure arises while pixel data is
    // being decoded. The marker case overwrites two bytes in the middle with the end-of-image
    // marker instead, leaving the length unchanged.
    const auto cut = [](std::string& b) { b.resize(b.size() / 2); };
    const std::vector<Case> cases = {
        {"cut.jpg", false, cut, "jpeg: Premature end of JPEG file"},
        {"cut-progressive.jpg", true, cut, "jpeg: Premature end of JPEG file"},
        {"marker.jpg", false, [](std::string& b) { b.replace(b.size() / 2, 2, "\xff\xd9"); },
         "jpeg: Corrupt JPEG data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = EncodeNoiseJPEG(64, 48, c.progressive);
        std::ofstream(Path("whole-" + c.name), std::ios::binary) << bytes;
        // The undamaged bytes are read first, so a failure afterwards is due to the damage and not
        // to the encoder's output. Resample is then run on the same file to show that the error
        // passes through it with its message.
        const ReadImage whole = ReadImageFile(Path("whole-" + c.name), 0);
        EXPECT_EQ(whole.image.width, 64u);
        c.damage(bytes);
        std::ofstream(Path(c.name), std::ios::binary) << bytes;
        testsupport::expect_error<std::runtime_error>([&] { ReadImageFile(Path(c.name), 0); }, c.message);
        testsupport::expect_error<std::runtime_error>(
            [&] { Resample(Path(c.name), 0, "", 32, "png", false, "", false); }, c.message);
    }
}

/// The resident-set peak of this process, in kB; -1 when unknown.
long PeakResidentKB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

/// The resident-set peak of this process, in kB, after resetting it; -1
/// when the kernel does not let it be reset, or under AddressSanitizer, whose
/// shadow memory and freed-block quarantine count in the resident set.
long ResetPeakResidentKB() {
#if defined(__SANITIZE_ADDRESS__)
    return -1;
#else
    // On Linux, writing 5 here resets the peak to the current resident size. The temporary stream
    // is closed at the end of the condition, so the reset has happened before the peak is read
    // below. The caller subtracts the returned value from a later peak.
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) {
        return -1;
    }
    return PeakResidentKB();
#endif
}

// A small file whose header claims a 12000 x 12000 image commits only what
// it decodes: the pixel buffer is not zero-filled before the decode fails.
TEST_F(Images, ShortFilesClaimingHugeImagesCommitOnlyWhatTheyDecode) {
    std::string jpeg = EncodeNoiseJPEG(16, 16, false);
    // Finds the baseline frame header, which is why the image is encoded without progression.
    // After the 2 marker bytes come a 2-byte length and 1 byte of precision, so height and width
    // start 5 bytes in; 0x2EE0 is 12000. The entropy-coded data still covers just 16 x 16 pixels.
    const auto sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    jpeg.replace(sof + 5, 4, std::string("\x2e\xe0\x2e\xe0", 4)); // height, width 12000
    std::ofstream(Path("claims.jpg"), std::ios::binary) << jpeg;
    std::ofstream(Path("claims.png"), std::ios::binary) << peltakit::testing::ClaimingPNG(12000, 12000);
    for (const std::string name : {"claims.png", "claims.jpg"}) {
        SCOPED_TRACE(name);
        // Shows that the header reader believes the claim, so the decoder really is asked for
        // 12000 x 12000 pixels and the small memory growth below is not due to an early refusal of
        // the header.
        EXPECT_EQ(ReadImageHeaderInfo(Path(name)).width, 12000u);
        const long before = ResetPeakResidentKB();
        if (before < 0) {
            GTEST_SKIP() << "the resident-set peak cannot be measured here";
        }
        EXPECT_THROW(ReadImageFile(Path(name), 0), std::runtime_error);
        EXPECT_LT(PeakResidentKB() - before, 64 * 1024); // a zero-filled buffer is 432-576 MB
    }
}

// The page is never held whole, nor the file mapped: downsizing a 48 MB
// page (a 36 MB file) commits a fraction of either.
TEST_F(Images, DownsizingATIFFPageHoldsOnlyBands) {
    // As RGB the file holds 4000 x 3000 x 3 = 36 MB; decoded to RGBA the page would be 48 MB. The
    // peak is reset after the file is written, so the writer's memory does not count in the
    // difference.
    PageSpec big = Page(4000, 3000, 8, 3, PHOTOMETRIC_RGB);
    big.rowsPerStrip = 16;
    const std::string path = Tiff("big.tif", {big});
    const long before = ResetPeakResidentKB();
    if (before < 0) {
        GTEST_SKIP() << "the resident-set peak cannot be measured here";
    }
    const DownsizedImage small = ReadDownsizedImageFile(path, 0, 500, 4);
    EXPECT_EQ(small.image.width, 500u);
    EXPECT_EQ(small.image.height, 375u);
    // The bound of 16 MiB lies well below both the file and the decoded page, so holding either of
    // them whole fails the test even with several threads at work.
    EXPECT_LT(PeakResidentKB() - before, 16 * 1024);
}

// libjpeg's working memory follows the estimate: a progressive colour slide
// of 20000 x 18000 keeps 2 bytes per sample of every 8 x 8 block, 2.16 GB.
TEST(JPEGMemory, LimitCoversTheCoefficientsOfEveryImage) {
    struct Case {
        std::uint32_t w, h;
        std::int64_t fileSize;
    };
    // The first case is a large slide and the second uses the largest side libjpeg accepts, with a
    // tiny file, so the limit cannot rest on the file size. The last two are a very thin image and
    // a single pixel, where rounding up to blocks outweighs the real size.
    const std::vector<Case> cases = {{20000, 18000, 60 << 20}, {65500, 65500, 1 << 10}, {60001, 7, 0}, {1, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        // CMYK at full resolution: four components of 64 two-byte
        // coefficients per block, blocks padded to whole 16-pixel MCUs.
        const std::int64_t coefficients = std::int64_t{(c.w + 15) / 16 * 2} * ((c.h + 15) / 16 * 2) * 4 * 64 * 2;
        // For 20000 x 18000 the requirement is 2500 x 2250 blocks x 4 components x 128 bytes =
        // 2880000000 bytes. A single pixel still takes 2 x 2 blocks, 2048 bytes, so there the
        // fixed allowance on top has to cover the row buffers.
        const std::int64_t limit = JPEGMemoryLimit(c.w, c.h, c.fileSize);
        // Plus the rows being decoded: 16 rows of every component in a few
        // buffers, 64 MiB for the widest JPEG.
        EXPECT_GE(limit, coefficients + (std::int64_t{64} << 20));
    }
}

Image Gray(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    Image image = Image::Make(PixelKind::Gray8, w, h);
    std::fill(image.pix8.begin(), image.pix8.end(), v);
    return image;
}

TEST(Resizing, SidesScalesAndKinds) {
    struct Case {
        std::uint32_t w, h;
        std::int64_t L;
        std::uint32_t ew, eh;
        float scale;
    };
    // The long side becomes exactly L whichever side it is, and the other is rounded: 333 * 0.5 =
    // 166.5 gives 167. The last case asks for the present size and must return it with scale 1.
    for (const Case& c : {Case{4000, 3000, 2000, 2000, 1500, 0.5f}, Case{3000, 4000, 2000, 1500, 2000, 0.5f},
                          Case{1000, 333, 500, 500, 167, 0.5f}, Case{2000, 1000, 2000, 2000, 1000, 1.0f}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Image src = Gray(c.w, c.h, 77);
        const ResizeResult r = Resize(src, GetImageSize(src), c.L);
        EXPECT_EQ(r.image.width, c.ew);
        EXPECT_EQ(r.image.height, c.eh);
        EXPECT_EQ(r.scale, c.scale);
        EXPECT_EQ(r.image.kind, PixelKind::Gray8);
        // A flat image must stay flat to the unit, borders included. Filter weights that did not
        // sum to one, or that counted samples outside the image, would shift some of the 77s.
        EXPECT_TRUE(std::all_of(r.image.pix8.begin(), r.image.pix8.end(), [](std::uint8_t v) { return v == 77; }));
    }
    // 16-bit grey stays 16-bit; a step edge is smoothed, not shifted.
    Image g16 = Image::Make(PixelKind::Gray16, 400, 10);
    for (std::uint32_t y = 0; y < 10; ++y) {
        for (std::uint32_t x = 0; x < 400; ++x) {
            // The step lies between columns 199 and 200. Shrunk by 4 it falls between output
            // columns 49 and 50, so the ends keep their pure values and column 50 must be the
            // brighter of the two.
            g16.pix16[y * 400 + x] = x < 200 ? 0 : 60000;
        }
    }
    const Image small = ResizeTo(g16, 100, 3);
    ASSERT_EQ(small.kind, PixelKind::Gray16);
    EXPECT_EQ(small.pix16[0], 0);
    EXPECT_EQ(small.pix16[99], 60000);
    EXPECT_GT(small.pix16[50], small.pix16[49]);
}

/// Seeded noise with many samples at the top of the range, so rounding and
/// clamping at both ends are exercised.
Image Noise(PixelKind kind, std::uint32_t w, std::uint32_t h) {
    Image image = Image::Make(kind, w, h);
    // The seed comes from the size, so images of one size and kind are identical on each run.
    // About a third of the samples are at the maximum. The draw order is part of the reference
    // data: another seed or one more draw changes all hashes in SamplesMatchTheScalarFilter.
    std::mt19937 rng(w * 7 + h);
    for (auto& v : image.pix8) {
        v = static_cast<std::uint8_t>(rng() % 3 == 0 ? 255 : rng());
    }
    for (auto& v : image.pix16) {
        v = static_cast<std::uint16_t>(rng() % 3 == 0 ? 65535 : rng());
    }
    return image;
}

// Reduces an image to the first 64 bits of its 128-bit hash. The size passed is in bytes, hence
// the doubling for 16-bit samples, which are hashed as they lie in memory and so depend on the
// host's byte order.
std::uint64_t SampleHash(const Image& image) {
    const auto* bytes =
        Is16Bit(image.kind) ? reinterpret_cast<const std::uint8_t*>(image.pix16.data()) : image.pix8.data();
    const std::size_t n = Is16Bit(image.kind) ? image.pix16.size() * 2 : image.pix8.size();
    return nimbal::MurmurHash3x64_128(std::span<const std::uint8_t>(bytes, n)).first;
}

// The hashes are those of the scalar filter with std::round that the
// vectorised one replaced, on the same seeded noise: the samples must not
// change by one unit anywhere.
TEST(Resizing, SamplesMatchTheScalarFilter) {
    struct Case {
        PixelKind kind;
        std::uint32_t w, h, dw, dh;
        std::uint64_t hash;
    };
    const std::vector<Case> cases = {
        {PixelKind::RGBA8, 997, 631, 123, 78, 0x00986a51dd10e47dULL},  // shrink by 8
        {PixelKind::RGBA8, 640, 480, 479, 359, 0x5756bbf6009fff1cULL}, // mild shrink
        {PixelKind::RGBA8, 50, 40, 173, 131, 0x8a4e6f03375c909fULL},   // enlarge
        {PixelKind::Gray16, 901, 433, 225, 108, 0x3fc8ec756b8197d6ULL},
        {PixelKind::Gray8, 777, 555, 100, 71, 0x797cdf63ed55e9f5ULL},
        {PixelKind::YCbCr8, 300, 200, 75, 50, 0x3622fbc28b95865fULL},
        {PixelKind::RGBA8, 2400, 1800, 600, 450, 0x5693294350fc2dd9ULL}, // several threads
        {PixelKind::Gray16, 64, 3000, 16, 750, 0x6f2c5e872fdca2dbULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(PixelKindName(c.kind)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(SampleHash(ResizeTo(Noise(c.kind, c.w, c.h), c.dw, c.dh)), c.hash);
    }
}

// Fed in bands of any height, on any number of threads, directly or through
// FilterBand, the row resizer gives ResizeTo's samples exactly.
TEST(Resizing, RowResizerMatchesTheWholeImage) {
    struct Case {
        PixelKind kind;
        std::uint32_t w, h, dw, dh;
    };
    const std::vector<Case> cases = {
        {PixelKind::RGBA8, 403, 301, 100, 75}, {PixelKind::RGBA8, 90, 70, 211, 163},
        {PixelKind::Gray16, 250, 333, 61, 81}, {PixelKind::Gray8, 128, 500, 31, 122},
        {PixelKind::YCbCr8, 77, 99, 70, 90},   {PixelKind::RGBA8, 5, 400, 1, 80},
    };
    for (const Case& c : cases) {
        const Image src = Noise(c.kind, c.w, c.h);
        const Image whole = ResizeTo(src, c.dw, c.dh);
        // Counted in samples, not bytes, because the copies below use iterators of the sample
        // type: 403 RGBA pixels are 1612 samples per row, and band y starts at sample y * 1612.
        const std::size_t rowSamples = std::size_t{c.w} * static_cast<std::size_t>(Channels(c.kind));
        for (const std::uint32_t bandRows : {1u, 7u, 64u, c.h}) {
            for (const auto& [threads, filtered] : std::vector<std::pair<unsigned, bool>>{
                     {1, false}, {3, false}, {16, false}, {1, true}, {3, true}, {16, true}}) {
                SCOPED_TRACE(std::string(PixelKindName(c.kind)) + " " + std::to_string(c.w) + "x" +
                             std::to_string(c.h) + " bands of " + std::to_string(bandRows) + ", " +
                             std::to_string(threads) + " threads" + (filtered ? ", filtered apart" : ""));
                // A resizer serves one pass and cannot be used after Finish, so each combination
                // of band height and thread count builds its own.
                RowResizer resizer(c.kind, c.w, c.h, c.dw, c.dh, threads);
                for (std::uint32_t y = 0; y < c.h; y += bandRows) {
                    // The last band may be shorter: 301 rows in bands of 64 end with one of 45.
                    // Feeding rows beyond the source height is an error, so the band has to be cut
                    // to what is left.
                    const std::uint32_t n = std::min(bandRows, c.h - y);
                    Image band = Image::Make(c.kind, c.w, n);
                    if (Is16Bit(c.kind)) {
                        std::copy_n(src.pix16.begin() + static_cast<std::ptrdiff_t>(y * rowSamples), n * rowSamples,
                                    band.pix16.begin());
                    } else {
                        std::copy_n(src.pix8.begin() + static_cast<std::ptrdiff_t>(y * rowSamples), n * rowSamples,
                                    band.pix8.begin());
                    }
                    if (filtered) {
                        // FilterBand does the horizontal half apart from the resizer's own
                        // feeding, and FeedFiltered takes its result. The two calls together must
                        // equal one Feed, and bands still go in from top to bottom.
                        resizer.FeedFiltered(resizer.FilterBand(band, threads));
                    } else {
                        resizer.Feed(band);
                    }
                }
                const Image out = resizer.Finish();
                EXPECT_EQ(out.kind, c.kind);
                EXPECT_EQ(out.width, c.dw);
                EXPECT_EQ(out.height, c.dh);
                EXPECT_TRUE(out.pix8 == whole.pix8 && out.pix16 == whole.pix16);
            }
        }
    }
}

TEST(Resizing, RowResizerRefusesWhatDoesNotFit) {
    testsupport::expect_error<std::invalid_argument>([] { RowResizer(PixelKind::Paletted, 4, 4, 2, 2); }, "paletted");
    testsupport::expect_error<std::invalid_argument>([] { RowResizer(PixelKind::Gray8, 4, 0, 2, 2); }, "zero size");
    RowResizer resizer(PixelKind::Gray8, 4, 3, 2, 2);
    testsupport::expect_error<std::invalid_argument>([&] { resizer.Feed(Gray(5, 1, 0)); }, "does not match");
    testsupport::expect_error<std::invalid_argument>([&] { resizer.Feed(Image::Make(PixelKind::Gray16, 4, 1)); },
                                                     "does not match");
    // A filtered band has the width of the result, 2, and not that of the source. A band of source
    // width is therefore refused here, although Feed would take it.
    testsupport::expect_error<std::invalid_argument>([&] { resizer.FeedFiltered(Gray(4, 1, 0)); },
                                                     "does not match the result's 2");
    // None of the refused bands above may count as fed: the source has 3 rows, these 2 are the
    // first accepted, and the next 2 would make 4. After that refusal and the early Finish, one
    // more row still completes the image, so a failed call leaves the resizer usable.
    resizer.Feed(Gray(4, 2, 9));
    testsupport::expect_error<std::invalid_argument>([&] { resizer.Feed(Gray(4, 2, 9)); }, "beyond the source's 3");
    testsupport::expect_error<std::logic_error>([&] { resizer.Finish(); }, "2 of 3 rows were fed");
    resizer.Feed(Gray(4, 1, 9));
    const Image out = resizer.Finish();
    EXPECT_EQ(out.pix8, (SampleBuffer<std::uint8_t>{9, 9, 9, 9}));
    testsupport::expect_error<std::logic_error>([&] { resizer.Finish(); }, "has finished");
}

TEST(Fingerprint, MurmurReferenceVector) {
    // Published MurmurHash3_x64_128 value, seed 0.
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const auto h = nimbal::MurmurHash3x64_128(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(h.first, 0xe34bbc7bbc071b6cULL);
    EXPECT_EQ(h.second, 0x7a433ca9c49a9347ULL);
}

TEST_F(Images, FingerprintSamplesLargeFiles) {
    // Writes a repeating pattern of 251 values, optionally with one bit changed at byte `flip`,
    // and returns the fingerprint. A `flip` at or beyond the size, such as SIZE_MAX, changes
    // nothing.
    auto write = [&](const std::string& name, std::size_t size, std::size_t flip) {
        std::string bytes(size, 'a');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 131) % 251);
        }
        if (flip < size) {
            bytes[flip] ^= 1;
        }
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return GetChecksum(Path(name));
    };
    // One byte short of 131072, where sampling begins, so a change anywhere must show. The
    // fingerprint is 32 hexadecimal digits, that is 128 bits.
    const std::string small = write("s1", 131071, SIZE_MAX);
    EXPECT_EQ(small.size(), 32u);
    EXPECT_NE(write("s2", 131071, 60000), small); // whole file hashed
    // From 131072 bytes on, just parts of the file are hashed. The change at 40000 falls between
    // the samples and goes unnoticed, while the one shortly after the middle, 65536, is seen. Two
    // large files can thus share a fingerprint when they differ only between samples.
    const std::string big = write("b1", 131072, SIZE_MAX);
    EXPECT_EQ(write("b2", 131072, 40000), big);     // outside the samples
    EXPECT_NE(write("b3", 131072, 65536 + 5), big); // inside the middle sample
    EXPECT_NE(write("b4", 131073, SIZE_MAX), big);
    // The size 131072 = 0x20000 as LEB128 (80 80 08) leads the digest.
    EXPECT_EQ(big.substr(0, 6), "808008");
}

TEST_F(Images, ResampleEmbedsOrWritesAndReadersAgree) {
    PageSpec rgb = Page(400, 300, 8, 3, PHOTOMETRIC_RGB);
    const std::string path = Tiff("tissue.tif", {rgb});
    // An empty output folder means that the image is returned inside the metadata as Base64 and no
    // output path is set. The metadata width is that of the full-size page, 400, not of the
    // downsized one; the scale is 200 / 400.
    const ResampleResult embedded = Resample(path, 0, "", 200, "png", false, "", false);
    EXPECT_EQ(embedded.Metadata.Scale, 0.5f);
    EXPECT_EQ(embedded.Metadata.Width, 400);
    EXPECT_EQ(embedded.Metadata.Format, "tiff");
    EXPECT_FALSE(embedded.Metadata.IsGrayscale);
    EXPECT_TRUE(embedded.Metadata.Outpath.empty());
    // The ordered JSON type keeps the keys as they stand in the text, whereas the default one
    // sorts them. The check below therefore fixes the order of the fields as well as their names.
    const auto json = nlohmann::ordered_json::parse(EncodeMetadataJSON(embedded.Metadata));
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"outpath", "checksum", "scale", "image", "width", "height", "pageIndex",
                                              "isGrayscale", "format"}));
    EXPECT_EQ(embedded.Metadata.Base64Image.substr(0, 4), "iVBO"); // PNG signature

    const std::string folder = Path("out");
    std::filesystem::create_directories(folder);
    const ResampleResult written = Resample(path, 0, folder, 200, "TIF", true, "", false);
    // The name is built from the source's base name and the long side, and the requested TIF
    // becomes the extension .tiff. The JSON file with the metadata goes next to it under the same
    // stem.
    EXPECT_EQ(written.ImagePath, folder + "/tissue_200.tiff");
    EXPECT_TRUE(written.Metadata.Base64Image.empty());
    EXPECT_TRUE(std::filesystem::exists(folder + "/tissue_200.json"));
    // An independent reader sees the written TIFF's size and kind.
    const std::string info = testsupport::RunCommand("tiffinfo '" + written.ImagePath + "' 2>&1");
    EXPECT_NE(info.find("Image Width: 200 Image Length: 150"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;

    const ResampleResult png = Resample(path, 0, folder, 100, "png", false, "p", false);
    const std::string identify = testsupport::RunCommand("identify '" + png.ImagePath + "' 2>&1");
    EXPECT_NE(identify.find("PNG 100x75"), std::string::npos) << identify;

    // The source file does not exist, yet the error is about the format: the output format is
    // checked before the input is opened.
    testsupport::expect_error<UnrecognizedImageFormatError>(
        [&] { Resample(Path("missing.tif"), 0, "", 100, "jpg", false, "", false); },
        "The \"format\" input must be either png or tiff.");
}

TEST_F(Images, PNGRoundTripKeepsKinds) {
    Image g16 = Image::Make(PixelKind::Gray16, 3, 2);
    for (std::size_t i = 0; i < g16.pix16.size(); ++i) {
        // Both bytes of the sample change from one pixel to the next, so swapped or dropped bytes
        // do not go unnoticed.
        g16.pix16[i] = static_cast<std::uint16_t>(0x1234 + i * 0x101);
    }
    Image rgba = Image::Make(PixelKind::NRGBA8, 2, 2);
    for (std::size_t i = 0; i < rgba.pix8.size(); ++i) {
        // The samples run from 40 to 55, so the alpha values are 43, 47, 51 and 55. With such low
        // alpha, a round trip through premultiplied colour would lose precision and fail the exact
        // comparison.
        rgba.pix8[i] = static_cast<std::uint8_t>(40 + i);
    }
    // Large enough to be deflated in several pieces on several threads.
    Image big = Image::Make(PixelKind::NRGBA8, 2000, 1000);
    std::mt19937 rng(3);
    for (std::size_t i = 0; i < big.pix8.size(); ++i) {
        // Mixes noise with long runs of equal bytes, so the compressor meets both poorly and well
        // compressible data. The 16-bit image below is pure noise.
        big.pix8[i] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : i / 4000);
    }
    Image big16 = Image::Make(PixelKind::Gray16, 1500, 900);
    for (std::size_t i = 0; i < big16.pix16.size(); ++i) {
        big16.pix16[i] = static_cast<std::uint16_t>(rng());
    }
    for (const Image& src : {g16, rgba, big, big16}) {
        const std::string bytes = EncodePNG(src);
        const std::string path = Path("rt.png");
        std::ofstream(path, std::ios::binary) << bytes;
        const ReadImage back = ReadImageFile(path, 0);
        EXPECT_EQ(back.image.kind, src.kind);
        EXPECT_EQ(back.image.pix16, src.pix16);
        EXPECT_EQ(back.image.pix8, src.pix8);
        // Python's zlib, an independent inflater, checks every chunk CRC and
        // the stream's Adler-32 and counts the filtered rows' bytes.
        const std::string check =
            testsupport::RunCommand("python3 -c \"import sys,struct,zlib\n"
                                    "d=open(sys.argv[1],'rb').read(); p=8; z=b''\n"
                                    "while p<len(d):\n"
                                    " n,=struct.unpack('>I',d[p:p+4]); t=d[p+4:p+8]; c=d[p+8:p+8+n]\n"
                                    " assert struct.unpack('>I',d[p+8+n:p+12+n])[0]==zlib.crc32(t+c)\n"
                                    " z+=c if t==b'IDAT' else b''; p+=12+n\n"
                                    "print(len(zlib.decompress(z)))\" '" +
                                    path + "' 2>&1");
        // Each PNG row is preceded by one filter byte. The 3 x 2 image of 16-bit grey inflates to
        // 2 * (1 + 3 * 2) = 14 bytes; the newline comes from Python's print.
        const std::size_t sampleBytes = src.kind == PixelKind::Gray16 ? 2 : src.kind == PixelKind::NRGBA8 ? 4 : 1;
        EXPECT_EQ(check, std::to_string(std::size_t{src.height} * (1 + src.width * sampleBytes)) + "\n");
        const std::string geometry = testsupport::RunCommand("identify -format '%wx%h' '" + path + "'");
        EXPECT_EQ(geometry, std::to_string(src.width) + "x" + std::to_string(src.height));
    }
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    EXPECT_EQ(Base64Encode("abc"), "YWJj");
    // Inputs large enough to be encoded on several threads, with each tail
    // length, against Python's encoder.
    for (const std::size_t size : {std::size_t{5} << 20, (std::size_t{5} << 20) + 1, (std::size_t{5} << 20) + 2}) {
        // 5 MiB leaves a remainder of 2 when divided by 3, so the three sizes end with tails of 2,
        // 0 and 1 bytes and cover both paddings and none.
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(rng());
        }
        const std::string path = Path("b64.bin");
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_TRUE(
            Base64Encode(bytes) ==
            testsupport::RunCommand("python3 -c \"import base64,sys\n"
                                    "sys.stdout.write(base64.b64encode(open(sys.argv[1],'rb').read()).decode())\" '" +
                                    path + "'"))
            << size;
    }
    // The shortest text that reads back as the same float is wanted. Widening 0.1f to double first
    // would print digits such as 0.10000000149. Whole numbers come without a decimal point.
    EXPECT_EQ(ShortestFloat32(0.1f), "0.1");
    EXPECT_EQ(ShortestFloat32(1.0f), "1");
    // The size pair is height first: 300 becomes Height and 400 Width. The numbers are written as
    // JSON strings, and the key order is fixed by the literal comparison.
    DZIImage dzi{DZIXMLNamespace, "jpeg", 1, 254, ImageSize{300, 400}};
    EXPECT_EQ(EncodeDZIImageJSON(dzi), std::string("{\"xmlns\":\"") + DZIXMLNamespace +
                                           "\",\"Format\":\"jpeg\",\"Overlap\":\"1\",\"TileSize\":\"254\","
                                           "\"Size\":{\"Height\":\"300\",\"Width\":\"400\"}}");
}

/// Seeded samples for every kind; `opaque` sets every alpha to its top.
Image EncoderInput(PixelKind kind, bool opaque) {
    Image image = Image::Make(kind, 700, 900);
    // The seed uses the numeric value of the kind, so reordering the PixelKind enumerators changes
    // the noise and with it the expected hashes below.
    std::mt19937 rng(static_cast<unsigned>(kind) * 2 + (opaque ? 1 : 0));
    // Goes by channel count alone, so for CMYK it is the fourth ink that is set to the top. When
    // `opaque` applies, no random number is drawn for that sample, so the opaque and the
    // non-opaque image differ in their other samples as well.
    const bool alphaLane = Channels(kind) == 4;
    for (std::size_t i = 0; i < image.pix8.size(); ++i) {
        image.pix8[i] =
            opaque && alphaLane && i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng() % 5 == 0 ? rng() : i / 2800);
    }
    for (std::size_t i = 0; i < image.pix16.size(); ++i) {
        image.pix16[i] =
            opaque && alphaLane && i % 4 == 3 ? 65535 : static_cast<std::uint16_t>(rng() % 5 == 0 ? rng() : i * 3);
    }
    return image;
}

// The hashes are those of the encoders before rows were laid out one at a
// time as they are written: un-premultiplying, alpha dropping, 16-bit
// samples and conversions from CMYK and YCbCr are unchanged. The PNG runs
// depend on the image only: the bytes are the same on any number of threads.
TEST(Encoders, RowsKeepTheirBytesOnAnyThreads) {
    struct Case {
        PixelKind kind;
        bool opaque;
        std::uint64_t tiff;
    };
    const std::vector<Case> cases = {
        {PixelKind::Gray8, true, 0xa7a1d788d57b44beULL},   {PixelKind::Gray8, false, 0x77e8262227e0374cULL},
        {PixelKind::Gray16, true, 0x9c7a7255ae91abecULL},  {PixelKind::Gray16, false, 0xd81f5b61a5a298a9ULL},
        {PixelKind::RGBA8, true, 0x4945cbd2bbc9ae85ULL},   {PixelKind::RGBA8, false, 0xd42ddade6801bdffULL},
        {PixelKind::NRGBA8, true, 0x388e7f909fd47818ULL},  {PixelKind::NRGBA8, false, 0xecc2354c5fb7d7ecULL},
        {PixelKind::RGBA16, true, 0xe50f61a8229072e4ULL},  {PixelKind::RGBA16, false, 0x82c78de3fb51b1bdULL},
        {PixelKind::NRGBA16, true, 0x586e60428fbb8ff0ULL}, {PixelKind::NRGBA16, false, 0x870614b917996b33ULL},
        {PixelKind::CMYK8, true, 0xfa4047775d14d290ULL},   {PixelKind::CMYK8, false, 0x62a073432d804c10ULL},
        {PixelKind::YCbCr8, true, 0x22236d9756d495baULL},  {PixelKind::YCbCr8, false, 0xf723302e5f16af9bULL},
        {PixelKind::Alpha8, true, 0x213769ff3eb0ef5dULL},  {PixelKind::Alpha8, false, 0x9abdfb1eda93f9c2ULL},
        {PixelKind::Alpha16, true, 0x8125452aa2a811e1ULL}, {PixelKind::Alpha16, false, 0x6f49f481cf3f2061ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(PixelKindName(c.kind)) + (c.opaque ? " opaque" : ""));
        // The hash covers the complete file, header and directory included, so a change in tags or
        // layout fails this as surely as a change in samples. Encoded output that changes on
        // purpose needs new values in the table.
        const std::string tiff = EncodeTIFF(EncoderInput(c.kind, c.opaque));
        EXPECT_EQ(nimbal::MurmurHash3x64_128(
                      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tiff.data()), tiff.size()))
                      .first,
                  c.tiff);
    }
    // 12 MB of rows: twelve runs, more than the threads of some machines
    // and fewer than those of others.
    constexpr std::uint32_t kWidth = 2500, kHeight = 1200;
    std::vector<std::uint8_t> rows(std::size_t{kWidth} * 4 * kHeight);
    std::mt19937 rng(5);
    // The buffer is 2500 * 4 * 1200 = 12000000 bytes. One byte in seven is random and the rest
    // change slowly, so compression has real choices to make and a difference in how the rows are
    // split would show in the bytes.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : i / 20000);
    }
    const std::string whole = WritePNG(kWidth, kHeight, 8, kPNGRGBA, rows, std::size_t{kWidth} * 4);
    for (const unsigned threads : {1u, 3u, 16u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // The rows come from a callback that fills one row at a time: row 3 starts at byte 30000.
        // The callback only reads the shared buffer and writes to the given pointer, so it needs
        // no locking. The result must equal that of WritePNG, which has all rows at once.
        const std::string png = WritePNGRows(
            kWidth, kHeight, 8, kPNGRGBA, std::size_t{kWidth} * 4,
            [&](std::uint32_t y, std::uint8_t* out) {
                std::copy_n(rows.data() + std::size_t{y} * kWidth * 4, kWidth * 4, out);
            },
            threads);
        EXPECT_TRUE(png == whole);
    }
}

TEST_F(Images, JPEGKeepsItsColourModel) {
    const std::string png = Path("src.png");
    Image rgb = Image::Make(PixelKind::RGBA8, 16, 8);
    for (std::size_t i = 0; i < rgb.pix8.size(); ++i) {
        // Alpha stays at 255 because JPEG cannot store it; the colours vary so that the file is
        // not grey by accident.
        rgb.pix8[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 37);
    }
    std::ofstream(png, std::ios::binary) << EncodePNG(rgb);
    const std::string jpg = Path("c.jpg");
    const std::string grey = Path("g.jpeg");
    testsupport::RunCommand("/usr/bin/convert '" + png + "' '" + jpg + "' && /usr/bin/convert '" + png +
                            "' -colorspace Gray '" + grey + "'");
    // The conversion's result is judged by the file it should leave behind. Without it there is
    // nothing to read, so the test is skipped and not failed.
    if (!std::filesystem::exists(jpg)) {
        GTEST_SKIP() << "ImageMagick is not installed";
    }
    const ReadImage colour = ReadImageFile(jpg, 0);
    // Colour JPEGs are kept in YCbCr as stored, not converted to RGBA, and grey ones keep a single
    // channel. A JPEG has page 0 alone, so index 1 is refused with the same message as for a TIFF.
    EXPECT_EQ(colour.image.kind, PixelKind::YCbCr8);
    EXPECT_EQ(colour.image.width, 16u);
    EXPECT_EQ(ReadImageFile(grey, 0).image.kind, PixelKind::Gray8);
    testsupport::expect_error<std::runtime_error>([&] { ReadImageFile(jpg, 1); }, "invalid page index: 1");
    // The JPEG estimate reads the header only.
    EXPECT_EQ(GetResampleMemoryRequirement(jpg, 0, 4), 1 << 20);
}

} // namespace
} // namespace peltakit::imaging
