// bench_image_import: the image preview route on a 24000 x 18000 RGB TIFF,
// downsized to 6000 pixels on its long side and embedded as PNG, against
// `vips resize <tif> <png> 0.25` on the same file (Debian's ImageMagick
// refuses images wider than 16000 pixels by its resource policy).
// Both peak resident sizes are printed; last line "ratio: X" (ours / theirs).

#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/align/import_handlers.h"
#include "server/testing/request.h"
#include "testsupport/temp_dir.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 24000;
constexpr std::uint32_t kHeight = 18000;

// Writes an uncompressed image of 24000 * 18000 * 3 = 1,296,000,000 pixel bytes, one row at a
// time, so memory use stays near a single 72,000-byte row. The mode "w8" selects BigTIFF, which
// has 64-bit offsets.
void WriteTissueTIFF(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "w8");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // Samples are interleaved as R, G, B for each pixel, which is the layout the row buffer is
    // filled in.
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    std::vector<std::uint8_t> row(std::size_t{kWidth} * 3);
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            // A linear congruential generator that relies on unsigned wraparound at 2^32. Its
            // fixed start gives the same image every run, and the shift by 27 keeps the top five
            // bits, so noise lies in 0 to 31.
            state = state * 1664525u + 1013904223u;
            const std::uint8_t noise = static_cast<std::uint8_t>(state >> 27);
            // Red steps every 97 columns and wraps at 256: x = 2000 with noise 5 gives 20 * 13 + 5
            // = 265, stored as 9. Green does the same down the rows, and blue forms diagonal bands
            // without noise.
            row[x * 3 + 0] = static_cast<std::uint8_t>(((x / 97) * 13 + noise) & 0xff);
            row[x * 3 + 1] = static_cast<std::uint8_t>(((y / 89) * 7 + noise) & 0xff);
            row[x * 3 + 2] = static_cast<std::uint8_t>(((x + y) / 211 * 5) & 0xff);
        }
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
}

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
    testsupport::TempDir dir;
    const std::string tif = (dir / "tissue.tif").string();
    WriteTissueTIFF(tif);

    // The peer runs first, while this process is still small: a child's peak
    // resident size (wait4) starts from that of the process that started it.
    const std::string png = (dir / "peer.png").string();
    const auto t1 = std::chrono::steady_clock::now();
    namespace sys = peltakit::util::sys;
    sys::SpawnOptions options;
    // The factor 0.25 turns 24000 pixels into 6000, matching the OutputSize requested from the
    // handler below, so both sides produce the same dimensions.
    options.argv = {"/usr/bin/vips", "resize", tif, png, "0.25"};
    options.stdout_stream = {sys::StreamTarget::kInherit, {}};
    options.stderr_stream = {sys::StreamTarget::kInherit, {}};
    // Stays negative if spawning or waiting throws, and the check below tests for that before the
    // wait macros interpret the value. A child ended by a signal fails the same check through
    // WIFEXITED.
    int status = -1;
    rusage peer{};
    try {
        sys::Subprocess vips = sys::Subprocess::Spawn(options);
        const sys::ChildUsage end = vips.WaitWithUsage();
        status = end.wait_status;
        peer = end.usage;
    } catch (const sys::IoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    const double theirs = Seconds(t1);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "vips failed (is libvips-tools installed?)\n");
        return 1;
    }

    const auto renderer = std::make_shared<const server::api::common::Renderer>();
    // The handler is called directly in this process, so our time holds no network transfer or
    // process start, while the peer's time includes launching vips.
    const auto handler = server::api::nimbal::align::ImportImageHandler(renderer);
    auto request = server::testing::MakeRequest("GET", "/nimbal/align/image/import",
                                                "ImportPath=" + tif + "&OutputSize=6000&OverrideWarning=true");
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    server::api::common::ResponseWriter w;
    handler(w, request);
    const double ours = Seconds(t0);
    rusage after{};
    // ru_maxrss is the high-water mark of the whole process lifetime, so it also covers writing
    // the TIFF and creating the renderer. Linux reports it in kilobytes, hence the division by
    // 1024 when printing.
    getrusage(RUSAGE_SELF, &after);
    if (w.Status() != 200) {
        // Prints at most 200 characters, because the body can be very large.
        std::fprintf(stderr, "import failed with status %d: %s\n", w.Status(), w.Body().substr(0, 200).c_str());
        return 1;
    }

    std::printf("image 24000x18000 RGB TIFF -> 6000 px PNG: ours %.2f s (answer %.1f MB, peak RSS %.0f MB), "
                "vips resize %.2f s (peak RSS %.0f MB)\n",
                ours, static_cast<double>(w.Body().size()) / 1e6, static_cast<double>(after.ru_maxrss) / 1024, theirs,
                static_cast<double>(peer.ru_maxrss) / 1024);
    std::printf("ratio: %.3f\n", ours / theirs);
    return 0;
}
