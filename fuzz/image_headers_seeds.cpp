// Writes seed inputs for fuzz_image_headers into the folder given as the only
// argument: small PNG and TIFF images of each pixel kind, each behind the
// first byte that makes the target read it under its own extension.

#include "fuzz/fuzz_support.h"
#include "peltakit/imaging/encoders.h"
#include "peltakit/imaging/image.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace img = peltakit::imaging;

int main(int argc, char** argv) {
    const std::optional<std::filesystem::path> folder = pelta_fuzz::SeedFolder(argc, argv);
    if (!folder) {
        return 2;
    }
    int written = 0;
    for (const img::PixelKind kind : {img::PixelKind::Gray8, img::PixelKind::Gray16, img::PixelKind::RGBA8}) {
        const img::Image image = img::Image::Make(kind, 5, 3);
        // The target's first byte picks the extension: 1 ".png", 2 ".tiff", 3 ".qptiff".
        for (const auto& [selector, bytes] : {std::pair<char, std::string>{'\x01', img::EncodePNG(image)},
                                              {'\x02', img::EncodeTIFF(image)},
                                              {'\x03', img::EncodeTIFF(image)}}) {
            std::ofstream(*folder / ("seed-" + std::string(img::PixelKindName(kind)) + "-" +
                                     std::to_string(static_cast<int>(selector))),
                          std::ios::binary)
                << selector << bytes;
            ++written;
        }
    }
    std::printf("%d seeds in %s\n", written, folder->c_str());
    return 0;
}
