#pragma once

// Owning handles of libdeflate's compressor and decompressor objects, shared
// by the gzip and BGZF codecs of this package (not part of its public API).

#include <libdeflate.h>

#include <memory>

namespace peltakit::codec::detail {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorFree>;
using DecompressorPtr = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;

} // namespace peltakit::codec::detail
