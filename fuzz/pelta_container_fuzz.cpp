// Opens arbitrary bytes as a container, without and with signature
// verification, and reads everything reachable from it: every section's
// index, every block descriptor found in a section object (whole, by range
// and as a stream), the raw byte ranges and the signature check. Failures
// must be exceptions; anything else (a crash, a sanitizer report, a leak, a
// huge allocation) is a finding.

#include "fuzz/fuzz_support.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/verified_readers.h"
#include "peltakit/testing/pelta_file_builder.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace pio = peltakit::peltaio;

/// Bounds on the work per input, so that a large ArraySize or a long chain
/// costs time only in proportion to the input.
constexpr std::size_t kMaxBlocks = 64;
constexpr std::int64_t kMaxRange = 4096;
constexpr std::size_t kMaxStreamBytes = 1 << 20;

const std::string& FuzzPath() { return pelta_fuzz::FuzzPath(".pelta"); }

/// Every object in `root` that names a block ("Start" or "Kind" among its
/// keys), found without recursion.
std::vector<const nlohmann::json*> FindDescriptors(const nlohmann::json& root) {
    std::vector<const nlohmann::json*> found;
    std::vector<const nlohmann::json*> stack{&root};
    while (!stack.empty() && found.size() < kMaxBlocks) {
        const nlohmann::json* j = stack.back();
        stack.pop_back();
        if (j->is_object()) {
            if (j->contains("Start") || j->contains("Kind") || j->contains("start")) {
                found.push_back(j);
            }
            for (const auto& item : j->items()) {
                stack.push_back(&item.value());
            }
        } else if (j->is_array()) {
            for (const auto& item : *j) {
                stack.push_back(&item);
            }
        }
    }
    return found;
}

void ExerciseStream(pio::PeltaReader& reader, const pio::PeltaBlock& block) {
    try {
        auto stream = reader.GetPeltaBlockReader(block);
        std::vector<std::uint8_t> buffer(7919);
        std::size_t total = 0;
        while (total < kMaxStreamBytes) {
            const pio::BlockReadResult r = stream->Read(buffer);
            total += r.Count;
            if (r.EndOfData || r.Count == 0) {
                break;
            }
        }
        for (const auto& [offset, whence] : {std::pair<std::int64_t, int>{0, 2}, {-3, 2}, {5, 0}, {-1, 1}, {1, 1}}) {
            try {
                stream->Seek(offset, whence);
                stream->Read(buffer);
            } catch (const std::exception&) {
            }
        }
        stream->Close();
        stream->Close();
    } catch (const std::exception&) {
    }
}

void ExerciseBlock(pio::PeltaReader& reader, const pio::PeltaBlock& block) {
    try {
        reader.ReadBlockData(block);
    } catch (const std::exception&) {
    }
    const std::int64_t size = block.ArraySize;
    const std::int64_t length = size > 0 && size < kMaxRange ? size : kMaxRange;
    for (const auto& [offset, count] :
         {std::pair<std::int64_t, std::int64_t>{0, length}, {size / 2, 3}, {size - 1, 1}, {0, 0}, {size, 0}}) {
        try {
            reader.ReadBlockDataRange(block, offset, count);
        } catch (const std::exception&) {
        }
    }
    try {
        reader.AllocateBinaryDataBlock(block, size > 0 && size < kMaxRange ? size : 1);
    } catch (const std::exception&) {
    }
    ExerciseStream(reader, block);
    if (block.Index) {
        ExerciseBlock(reader, *block.Index);
    }
}

void Exercise(pio::PeltaReader& reader) {
    reader.GetLatestVersion();
    reader.GetPipelineFileVersion();
    reader.HVerify();
    try {
        const std::int64_t n = reader.GetImmutableBytesLength();
        std::size_t copied = 0;
        reader.RawCopyRange([&](std::span<const std::uint8_t> b) { copied += b.size(); }, 0,
                            std::min<std::int64_t>(n, 1 << 20));
    } catch (const std::exception&) {
    }
    std::size_t blocks = 0;
    for (std::int64_t i = 0; i < reader.NumSections() && blocks < kMaxBlocks; ++i) {
        const pio::PeltaHeader& header = reader.GetHeader(i);
        if (header.IndexBlock) {
            ExerciseStream(reader, *header.IndexBlock);
        }
        std::vector<std::uint8_t> bytes;
        try {
            bytes = reader.GetSectionBytes(i);
        } catch (const std::exception&) {
            continue;
        }
        const nlohmann::json section = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (section.is_discarded()) {
            continue;
        }
        try {
            pio::PeltaSection::FromJson(section);
        } catch (const std::exception&) {
        }
        for (const nlohmann::json* descriptor : FindDescriptors(section)) {
            if (++blocks > kMaxBlocks) {
                break;
            }
            pio::PeltaBlock block;
            try {
                block = pio::PeltaBlock::FromJson(*descriptor);
            } catch (const std::exception&) {
                continue;
            }
            ExerciseBlock(reader, block);
        }
    }
    reader.Close();
    reader.Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!pelta_fuzz::WriteInput(FuzzPath(), data, size)) {
        return 0;
    }
    // Unverified: the cache is told this version of the file is good, as it
    // would be after an earlier successful open, so every read is reached.
    struct stat st {};
    if (::stat(FuzzPath().c_str(), &st) == 0) {
        pio::setVerified(pio::FileIdentity{FuzzPath(), static_cast<std::int64_t>(st.st_size),
                                           static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                           static_cast<std::int64_t>(st.st_mtim.tv_nsec)},
                         true);
    }
    for (const bool must_verify : {false, true}) {
        try {
            // The key of the seed files, which the test fixtures sign.
            pio::PeltaReader reader(FuzzPath(), must_verify, peltakit::testing::TestSigningKey());
            Exercise(reader);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
