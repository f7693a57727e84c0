// Reads arbitrary bytes as the header of a tissue image, under each file
// name extension the image reader maps (JPEG, PNG, TIFF, QPTIFF): the
// header facts and the full-size page count. Failures must be exceptions;
// anything else (a crash, a sanitizer report, a leak, a huge allocation) is
// a finding.

#include "fuzz/fuzz_support.h"
#include "peltakit/imaging/image_reader.h"

#include <cstdint>
#include <string>

namespace {

namespace img = peltakit::imaging;

using pelta_fuzz::Refused;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the extension, so each reader sees every input.
    if (size == 0) {
        return 0;
    }
    static const char* const kSuffixes[] = {".jpg", ".png", ".tiff", ".qptiff"};
    const std::string& path = pelta_fuzz::FuzzPath(kSuffixes[data[0] % 4]);
    if (!pelta_fuzz::WriteInput(path, data + 1, size - 1)) {
        return 0;
    }
    Refused([&] { (void)img::ReadImageHeaderInfo(path); });
    Refused([&] { (void)img::GetNumFullSizePages(path); });
    return 0;
}
