// Reads arbitrary text as a slide layout: GPR headers, GPR headers with the
// spots of each capture area a slide may have, and a whole GAL file with
// the block geometry of its headers. Failures must be exceptions; anything
// else (a crash, a sanitizer report, a leak, a huge allocation) is a
// finding.

#include "fuzz/fuzz_support.h"
#include "peltakit/gpr/gpr.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace gpr = peltakit::gpr;

using pelta_fuzz::Refused;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Refused([&] { (void)gpr::ParseGPRHeadersFromReader(text); });
    // The areas of the known slide versions, and one no slide has.
    for (const char* area : {"A1", "B1", "C1", "D1", "E2", "Z9"}) {
        Refused([&] { (void)gpr::ParseGPRFromReader(text, area); });
    }
    const std::string& path = pelta_fuzz::FuzzPath(".gal");
    if (pelta_fuzz::WriteInput(path, data, size)) {
        Refused([&] {
            const gpr::GAL gal = gpr::ParseGAL(path);
            (void)gal.GetDefaultGPR();
        });
    }
    return 0;
}
