// Opens arbitrary bytes as a Trevik file and reads what a dataset load
// reads from it: both sections, the format version, the run metadata and
// sample metadata blocks, and the sequence records of the three sequence
// blocks (split into their parts, CIGAR lengths measured). The input is
// also decoded directly as the JSON of each section. Failures must be
// exceptions; anything else (a crash, a sanitizer report, a leak, a huge
// allocation) is a finding.

#include "fuzz/fuzz_support.h"
#include "peltakit/peltaio/verified_readers.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/trevikfile/formats/block_readers.h"
#include "peltakit/trevikfile/trevik_reader.h"
#include "peltakit/util/json/json_nesting.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace pio = peltakit::peltaio;
namespace tf = peltakit::trevikfile;

/// Bytes read from one sequence block, so a large ArraySize costs time only
/// in proportion to the input.
constexpr std::int64_t kMaxRecordBytes = 4096;

using pelta_fuzz::Refused;

/// Every part of `record` under each record layout, and the reference
/// length of each part read as a CIGAR.
void SplitRecord(std::string_view record) {
    for (const int parts : {1, 2, 5, 6}) {
        for (int i = -1; i <= parts; ++i) {
            const std::string part = tf::getSeqPart(record, parts, i);
            Refused([&] { (void)tf::GetRefLengthFromCigar(part); });
        }
    }
}

void ReadRecords(tf::TrevikReader& reader, const pio::PeltaBlock& block) {
    Refused([&] {
        tf::formats::RequireByteArrayBlock(block, "sequence");
        const std::int64_t length = std::clamp<std::int64_t>(block.ArraySize, 0, kMaxRecordBytes);
        for (const std::int64_t offset : {std::int64_t{0}, block.ArraySize - length}) {
            Refused([&] {
                const pio::BlockValue value = reader.ReadBlockDataRange(block, offset, length);
                if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
                    SplitRecord(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
                }
            });
        }
    });
}

void Exercise(tf::TrevikReader& reader) {
    Refused([&] { (void)reader.GetFormatVersion(); });
    Refused([&] { (void)reader.GetMutableSection(); });
    tf::TrevikSection section;
    try {
        section = reader.GetImmutableSection();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return;
    }
    for (const tf::TrevikRun& run : section.Runs) {
        Refused([&] { (void)tf::formats::ReadRunInfo(reader, run); });
    }
    for (const tf::TrevikSampleMetadata& entry : section.SampleMetadata) {
        Refused([&] { (void)tf::formats::ReadSampleMetadata(reader, entry); });
    }
    for (const tf::TrevikSequenceInfo& info : section.SequenceInfos) {
        for (const pio::PeltaBlock* block : {&info.UniversalRefSeqs, &info.DonorRefSeqs, &info.ClonotypeSeqs}) {
            ReadRecords(reader, *block);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    SplitRecord(text);
    if (peltakit::util::json::JsonNestingWithin(text)) {
        const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (!j.is_discarded()) {
            Refused([&] { (void)tf::TrevikSectionFromJson(j); });
            Refused([&] { (void)tf::MutableSectionFromJson(j); });
        }
    }
    const std::string& path = pelta_fuzz::FuzzPath(".trevik");
    if (!pelta_fuzz::WriteInput(path, data, size)) {
        return 0;
    }
    // The cache is told this version of the file is good, as it would be
    // after an earlier successful open, so every read is reached.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        pio::setVerified(pio::FileIdentity{path, static_cast<std::int64_t>(st.st_size),
                                           static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                           static_cast<std::int64_t>(st.st_mtim.tv_nsec)},
                         true);
    }
    Refused([&] {
        tf::TrevikReader reader(path, peltakit::testing::TestSigningKey());
        Exercise(reader);
        reader.Close();
    });
    return 0;
}
