// bench_register: RegisterImages with the default options on a synthetic
// 2000 x 2000 16-bit grey pair: a field of Gaussian blobs, and the same
// field resampled under a rotation of 3 degrees about the centre and a
// shift of (12, -7) pixels. Prints the registration time and the largest
// distance between where the true and the recovered transform send the
// image corners, plus the angle error. No peer.
//
// Options: --size N.

#include "fennick/registration.h"

#include "testsupport/temp_dir.h"

#include <tiffio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A round Gaussian hill: centre (x, y) in pixels of the fixed image, standard deviation r, and
// height a in grey levels above the background.
struct Blob {
    double x, y, r, a;
};

// The fixed seed gives the same blobs on each run of a given size. Centres scale with size, but
// the count and radii do not, so a smaller image is more crowded.
std::vector<Blob> blobs(int size) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Blob> out;
    for (int i = 0; i < 400; ++i) {
        out.push_back({u(rng) * size, u(rng) * size, 5 + 30 * u(rng), 5000 + 30000 * u(rng)});
    }
    return out;
}

// The matrix inv is two rows of three and takes an output pixel to its place in the field. The
// blobs are evaluated at that exact point, so the moved image carries no interpolation error.
void write_tiff(const std::string& path, int size, const std::vector<Blob>& field, const double inv[6]) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, size);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, size);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<double> row(static_cast<std::size_t>(size));
    std::vector<std::uint16_t> out(static_cast<std::size_t>(size));
    for (int y = 0; y < size; ++y) {
        std::fill(row.begin(), row.end(), 1000.0);
        for (int x = 0; x < size; ++x) {
            const double px = inv[0] * x + inv[1] * y + inv[2];
            const double py = inv[3] * x + inv[4] * y + inv[5];
            double v = 1000.0;
            for (const Blob& b : field) {
                const double dx = px - b.x, dy = py - b.y;
                const double d2 = dx * dx + dy * dy;
                // Beyond four standard deviations a blob is skipped to save the exponential. At
                // the cut it has fallen to exp(-8), under 12 grey levels even for a height of
                // 35000.
                if (d2 < 16 * b.r * b.r) {
                    v += b.a * std::exp(-d2 / (2 * b.r * b.r));
                }
            }
            // Overlapping blobs can add up to more than 16 bits hold, so the sum is capped before
            // the cast, which then drops the fraction.
            out[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(std::min(v, 65535.0));
        }
        TIFFWriteScanline(tif, out.data(), static_cast<std::uint32_t>(y), 0);
    }
    TIFFClose(tif);
}

} // namespace

int main(int argc, char** argv) {
    int size = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--size" && i + 1 < argc) {
            size = std::stoi(argv[++i]);
        }
    }
    testsupport::TempDir dir;
    const std::string fixed = (dir.path() / "fixed.tif").string();
    const std::string moving = (dir.path() / "moving.tif").string();
    const std::vector<Blob> field = blobs(size);
    const double degrees = 3.0, tx = 12.0, ty = -7.0;
    const double t = degrees * std::numbers::pi / 180, c = std::cos(t), s = std::sin(t);
    // Rotating about the centre rather than pixel (0, 0) adds an offset to the shift. For size
    // 2000, h[2] is about 65.7 and h[5] about -58.0, and the centre (1000, 1000) goes to (1012,
    // 993).
    const double cx = size / 2.0, cy = size / 2.0;
    // H: fixed -> moving = R (p - centre) + centre + shift.
    const double h[6] = {c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty};
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    // moving(q) = fixed(H^-1 q).
    const double inv[6] = {c, s, -(c * h[2] + s * h[5]), -s, c, -(-s * h[2] + c * h[5])};
    write_tiff(fixed, size, field, identity);
    // This takes the inverse because write_tiff asks where each output pixel comes from. The
    // result is compared with h, the forward direction.
    write_tiff(moving, size, field, inv);

    ::vantu::RegisterImagesReq req;
    req.set_fixedimage(fixed);
    req.set_movingimage(moving);
    // The starting transform is the 3 x 3 identity, row by row, so the request gives no hint of
    // the true motion.
    for (const double v : {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}) {
        req.add_transform(v);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const ::vantu::RegisterImagesResp resp = fennick::register_images(req);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (resp.error() != 0) {
        std::fprintf(stderr, "bench_register: registration failed\n");
        return 1;
    }
    // Corners lie farthest from the centre, where an angle error shows most: at size 2000, 0.01
    // degrees off about the centre moves a corner by roughly 0.25 pixels.
    double worst = 0;
    for (const double x : {0.0, size - 1.0}) {
        for (const double y : {0.0, size - 1.0}) {
            const double dx =
                resp.transform(0) * x + resp.transform(1) * y + resp.transform(2) - (h[0] * x + h[1] * y + h[2]);
            const double dy =
                resp.transform(3) * x + resp.transform(4) * y + resp.transform(5) - (h[3] * x + h[4] * y + h[5]);
            worst = std::max(worst, std::hypot(dx, dy));
        }
    }
    // Entries 3 and 0 hold the sine and cosine of the rotation, so a perfect result gives 3
    // degrees here.
    const double angle = std::atan2(resp.transform(3), resp.transform(0)) * 180 / std::numbers::pi;
    std::printf("registration of %d x %d 16-bit images: %.3f s\n", size, size, seconds);
    std::printf("recovered error: %.3f px at the corners, %.4f degrees, metric %.5f\n", worst,
                std::abs(angle - degrees), resp.metric());
    return 0;
}
