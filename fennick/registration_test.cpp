// Registration of synthetic 16-bit TIFF pairs with a known transform, the
// mirror cases, and the refusals. The images are written with libtiff and
// the moving image is resampled here from the fixed one, so the expected
// transform is exact.

#include "fennick/registration.h"

#include "fennick/image_input.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <fstream>
#include <vector>

namespace fennick {
namespace {

// Checks the registration and the image reader against images computed from one formula. Each
// registration test works in its own temporary folder, writes TIFF files there, then calls either
// itk_multires_registration directly or register_images with a protobuf request. Recovered
// transforms are judged by how far they move the image corners from the truth, and refused
// requests by their error code, identity transform and standard error text. The writers and the
// corner measure share this side length, so changing it also moves the rotation centre and the
// mirror offset.
constexpr int kSize = 160;

/// A smooth pattern of a few Gaussian blobs of different sizes (no symmetry).
double pattern(double x, double y) {
    // Each row is centre x, centre y, sigma and height. The blobs lie far enough apart that their
    // tails hardly add up: the brightest point, near (40, 50), is about 2000 + 30000, well inside
    // the 16-bit range.
    const double blobs[][4] = {
        {40, 50, 12, 30000}, {110, 45, 8, 20000}, {75, 110, 18, 25000}, {125, 125, 6, 15000}, {30, 130, 10, 18000}};
    double v = 2000;
    for (const auto& b : blobs) {
        const double dx = x - b[0], dy = y - b[1];
        v += b[3] * std::exp(-(dx * dx + dy * dy) / (2 * b[2] * b[2]));
    }
    return v;
}

// Pixel_ must agree with bits and format, because libtiff takes the row as raw bytes. A failed
// ASSERT returns from this helper only; the calling test goes on.
template <typename Pixel_>
void write_tiff(const std::string& path, int bits, int format, const std::function<double(int, int)>& value) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSize);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSize);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    std::vector<Pixel_> row(kSize);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Rounds to the nearest whole number, where a bare cast would cut the fraction off.
            // Float images therefore hold whole grey values too.
            row[static_cast<std::size_t>(x)] = static_cast<Pixel_>(std::lround(value(x, y)));
        }
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0), 0);
    }
    TIFFClose(tif);
}

/// Writes the fixed pattern and a moving image with moving(H p) = fixed(p).
void write_pair(const std::string& fixed, const std::string& moving, const std::array<double, 9>& h) {
    write_tiff<std::uint16_t>(fixed, 16, SAMPLEFORMAT_UINT, [](int x, int y) { return pattern(x, y); });
    // Inverse of the 2x3 affine part.
    const double det = h[0] * h[4] - h[1] * h[3];
    // The linear part must be invertible; a mirror, with determinant -1, is fine.
    const double i00 = h[4] / det, i01 = -h[1] / det, i10 = -h[3] / det, i11 = h[0] / det;
    write_tiff<std::uint16_t>(moving, 16, SAMPLEFORMAT_UINT, [&](int x, int y) {
        // Undoes the shift before the linear part, the reverse of how h applies them. With a pure
        // shift of 3 in x, moving pixel 10 takes the pattern at 7, so h sends fixed 7 to moving
        // 10.
        const double qx = x - h[2], qy = y - h[5];
        return pattern(i00 * qx + i01 * qy, i10 * qx + i11 * qy);
    });
}

MultiresRegistrationOpts test_opts() {
    MultiresRegistrationOpts o;
    // On 160x160 pixels a rate of 0.3 gives 7680 samples; the default 0.01 would give 256, few for
    // a stable metric on so small an image.
    o.sampling_rate = 0.3f;
    o.num_iter = 300;
    // The step shrinks by the default relax factor 0.5. From 1.0 it drops below 0.0005 after
    // eleven halvings, but below the default 0.01 after seven, so this allows a finer finish.
    o.min_step = 0.0005f;
    o.num_hist_bin = 32;
    return o;
}

/// Largest distance between where two transforms send the image corners.
double corner_error(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    double worst = 0;
    // The difference of two affine maps is itself affine, so its length over the image is greatest
    // at a corner. Four points therefore bound the error of every pixel.
    for (const double x : {0.0, double(kSize - 1)}) {
        for (const double y : {0.0, double(kSize - 1)}) {
            const double dx = (a[0] - b[0]) * x + (a[1] - b[1]) * y + (a[2] - b[2]);
            const double dy = (a[3] - b[3]) * x + (a[4] - b[4]) * y + (a[5] - b[5]);
            worst = std::max(worst, std::hypot(dx, dy));
        }
    }
    return worst;
}

std::array<double, 9> rotation(double degrees, double tx, double ty) {
    const double t = degrees * std::numbers::pi / 180;
    const double c = std::cos(t), s = std::sin(t);
    // About the image centre, then shifted.
    const double cx = kSize / 2.0, cy = kSize / 2.0;
    // The shift terms are centre - R * centre + (tx, ty), so the centre (80, 80) lands on (80 +
    // tx, 80 + ty). For a shift of 3 and -2 that is (83, 78).
    return {c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty, 0, 0, 1};
}

constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(RegistrationTest, RecoversRotationAndShift) {
    testsupport::TempDir dir;
    const std::string fixed = (dir.path() / "fixed.tif").string();
    const std::string moving = (dir.path() / "moving.tif").string();
    const auto truth = rotation(4.0, 3.0, -2.0);
    write_pair(fixed, moving, truth);
    const RegistrationResult r = itk_multires_registration(fixed, moving, kIdentity, test_opts());
    ASSERT_EQ(r.error, 0);
    EXPECT_LT(corner_error(r.transform, truth), 1.0);
    // A similarity holds scale * sin and scale * cos in these two elements, so atan2 cancels the
    // scale. An error of 0.3 degrees moves a corner, 113 pixels from the centre, by about 0.6
    // pixels, which fits the limit of 1.0 above.
    const double angle = std::atan2(r.transform[3], r.transform[0]) * 180 / std::numbers::pi;
    EXPECT_NEAR(angle, 4.0, 0.3);
    EXPECT_EQ(r.transform[6], 0.0);
    EXPECT_EQ(r.transform[8], 1.0);
}

TEST(RegistrationTest, VerboseRequestPrintsOptionsAndIterations) {
    testsupport::TempDir dir;
    const std::string fixed = (dir.path() / "fixed.tif").string();
    const std::string moving = (dir.path() / "moving.tif").string();
    write_pair(fixed, moving, rotation(2.0, 1.0, 1.0));
    ::vantu::RegisterImagesReq req;
    req.set_fixedimage(fixed);
    req.set_movingimage(moving);
    for (const double v : kIdentity) {
        req.add_transform(v);
    }
    auto* o = req.mutable_opts();
    o->set_learningrate(1.0f);
    o->set_minstep(0.001f);
    o->set_numhistbin(32);
    // Five iterations keep the run short; this test looks at the printed text and the error code,
    // not at the accuracy.
    o->set_numiter(5);
    o->set_relaxfactor(0.5f);
    o->set_samplingrate(0.3f);
    // One shrink factor more than there are sigmas: the request must still succeed and print all
    // four.
    for (const std::uint32_t f : {4u, 2u, 1u, 1u}) {
        o->add_shrinkfactor(f);
    }
    for (const std::uint32_t s : {2u, 1u, 0u}) {
        o->add_smoothsigma(s);
    }
    o->set_verbose(true);
    ::testing::internal::CaptureStdout();
    const ::vantu::RegisterImagesResp resp = register_images(req);
    // Ends the capture before the checks, so that their failure messages reach the real standard
    // output.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(resp.error(), 0);
    for (const char* line : {"ITK Multires Registration\n", "Fixed Image: ", "Initial Transform:\n    1, 0, 0\n",
                             "    num_iter: 5\n", "    shrink_factor:\n        [4, 2, 1, 1]\n",
                             "INPUT image is of type: ushort\n", "Optimizer stop condition: "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // One line per optimiser iteration: "<n> = <metric> : [scale, angle, tx, ty]".
    EXPECT_NE(out.find("0 = "), std::string::npos) << out;
}

TEST(RegistrationTest, MirroredPairs) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::array<double, 9> truth;
        std::array<double, 9> start;
    };
    const double w1 = kSize - 1;
    // Both starts already contain the mirror, since a rotation with uniform scale has a positive
    // determinant and cannot become one. They are off by (2, 1) and (1.5, -1), about 2.2 and 1.8
    // pixels, so returning the start unchanged would fail the 1.0 limit.
    const Case cases[] = {
        // Column x of the moving image holds column W-1-x of the fixed one.
        {"horizontal mirror", {-1, 0, w1, 0, 1, 0, 0, 0, 1}, {-1, 0, w1 + 2, 0, 1, 1, 0, 0, 1}},
        // A mirror with a quarter turn (the transpose): m00 = m11 = 0, so only
        // the determinant tells it from a rotation.
        {"transpose", {0, 1, 0, 1, 0, 0, 0, 0, 1}, {0, 1, 1.5, 1, 0, -1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fixed = (dir.path() / "f.tif").string();
        const std::string moving = (dir.path() / "m.tif").string();
        write_pair(fixed, moving, c.truth);
        const RegistrationResult r = itk_multires_registration(fixed, moving, c.start, test_opts());
        ASSERT_EQ(r.error, 0);
        EXPECT_LT(corner_error(r.transform, c.truth), 1.0);
        // The result must still be a mirror; both truths have determinant -1.
        EXPECT_LT(r.transform[0] * r.transform[4] - r.transform[1] * r.transform[3], 0.0);
    }
}

TEST(RegistrationTest, RequestsThatCannotRegister) {
    testsupport::TempDir dir;
    const std::string good = (dir.path() / "good.tif").string();
    const std::string floats = (dir.path() / "float.tif").string();
    write_tiff<std::uint16_t>(good, 16, SAMPLEFORMAT_UINT, [](int x, int y) { return pattern(x, y); });
    write_tiff<float>(floats, 32, SAMPLEFORMAT_IEEEFP, [](int x, int y) { return pattern(x, y); });
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // case reads it.
    std::ofstream(dir.path() / "junk.xyz") << "not an image";

    // Builds a request that is valid apart from the moving path. Given the good image it is valid
    // throughout, so the cases below spoil one thing each.
    auto request = [&](const std::string& moving) {
        ::vantu::RegisterImagesReq r;
        r.set_fixedimage(good);
        r.set_movingimage(moving);
        for (const double v : kIdentity) {
            r.add_transform(v);
        }
        return r;
    };
    struct Case {
        const char* name;
        ::vantu::RegisterImagesReq req;
        const char* stderr_text;
    };
    std::vector<Case> cases;
    cases.push_back({"float pixels", request(floats), "Bad image format. Only support 8/16bit single channel images"});
    cases.push_back({"no format reads it", request((dir.path() / "junk.xyz").string()), "Exception: "});
    cases.push_back({"missing file", request((dir.path() / "none.tif").string()), "Exception: "});
    {
        auto r = request(good);
        r.mutable_transform()->Truncate(8);
        cases.push_back({"eight transform values", r, "needs 9 values"});
    }
    {
        auto r = request(good);
        r.mutable_opts()->add_smoothsigma(1);
        r.mutable_opts()->add_smoothsigma(0);
        cases.push_back({"two sigmas", r, "smooth_sigma needs 3 values"});
    }
    {
        auto r = request(good);
        // A full set of sigmas, so that their count cannot be the reason for the refusal.
        for (const std::uint32_t sigma : {2u, 1u, 0u}) {
            r.mutable_opts()->add_smoothsigma(sigma);
        }
        // Fits the 32-bit field, but a joint histogram with that many bins on each side would have
        // 1.6e19 cells.
        r.mutable_opts()->set_numhistbin(4000000000u);
        cases.push_back(
            {"histogram beyond the memory", r, "a registration with 4000000000 histogram bins needs about "});
    }
    // Built from a count because a C string literal would end at the NUL. Cut off there, the path
    // would name the good image and open normally.
    cases.push_back({"NUL in a path", request(good + std::string(1, '\0') + "x"), "NUL byte"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        const ::vantu::RegisterImagesResp resp = register_images(c.req);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(resp.error(), 1);
        // Stops here on a wrong size, as the loop below indexes all nine values.
        ASSERT_EQ(resp.transform_size(), 9);
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(resp.transform(i), kIdentity[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(resp.metric(), 0.0);
        EXPECT_NE(err.find(c.stderr_text), std::string::npos) << err;
    }
}

TEST(ImageInputTest, GreyValuesAndMatrixRoundTrip) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "g.tif").string();
    // Different weights for x and y expose swapped axes: pixel (5, 3) is 1026, while (3, 5) would
    // be 1038.
    write_tiff<std::uint16_t>(path, 16, SAMPLEFORMAT_UINT, [](int x, int y) { return 1000 + x + 7 * y; });
    // The reader is called directly here, without a registration call before it, so the test
    // registers the formats itself.
    register_image_io_factories();
    ::testing::internal::CaptureStdout();
    FloatImage::Pointer image = itkReadUnknownAsGray32(path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "INPUT image is of type: ushort\n");
    FloatImage::IndexType at;
    at[0] = 5;
    at[1] = 3;
    EXPECT_EQ(image->GetPixel(at), 1000.0f + 5 + 21);
    // With unit spacing, ITK's physical distances equal pixel distances.
    EXPECT_EQ(image->GetSpacing()[0], 1.0);

    // Nine different values, so a lost or misplaced element shows up in the comparison.
    const std::array<double, 9> v{1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::array<double, 9> back{};
    itkConvertMatrixToArray(itkConvertArrayToMatrix(v), back);
    EXPECT_EQ(back, v);
}

} // namespace
} // namespace fennick
