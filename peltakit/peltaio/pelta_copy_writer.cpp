#include "peltakit/peltaio/pelta_copy_writer.h"

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/pelta_reader.h"

#include <sys/stat.h>

#include <optional>

namespace peltakit::peltaio {

namespace {

/// Rewrites the copy's header-0 slot so that "nextHeaderOffset" holds the
/// end of section 0. Only that value changes; other keys keep their order.
void RecordSectionEnd(const PeltaFile& output, const std::string& header_text, std::int64_t section_end,
                      const std::string& path, const std::string& source) {
    nlohmann::ordered_json header = nlohmann::ordered_json::parse(header_text);
    // The member the reader took: the exact name, else the smallest name (in
    // byte order, as the reader's sorted lookup sees them) equal to it
    // without regard to case.
    std::string key = "nextHeaderOffset";
    if (!header.contains(key)) {
        std::optional<std::string> match;
        for (auto it = header.begin(); it != header.end(); ++it) {
            if (EqualFoldAscii(it.key(), key) && (!match || it.key() < *match)) {
                match = it.key();
            }
        }
        key = match.value_or(key);
    }
    header[key] = section_end;
    const std::string text = header.dump();
    if (static_cast<std::int64_t>(text.size()) >= kHeaderSpace) {
        throw PeltaWriteError(path, "header 0 of " + source +
                                        " has no room in its slot to record where a new section starts");
    }
    std::vector<std::uint8_t> slot(static_cast<std::size_t>(kHeaderSpace), 0);
    std::copy(text.begin(), text.end(), slot.begin());
    output.WriteAt(0, slot);
}

} // namespace

std::unique_ptr<PeltaCopyWriter> NewPeltaCopyWriter(const std::string& source, const std::string& path,
                                                    const SemanticVersion& file_version) {
    return NewPeltaCopyWriter(source, path, file_version, SectionSigningKey());
}

std::unique_ptr<PeltaCopyWriter> NewPeltaCopyWriter(const std::string& source, const std::string& path,
                                                    const SemanticVersion& file_version, const SigningKey& key) {
    PeltaReader reader(source, true, key);
    const std::int64_t n = reader.GetImmutableBytesLength();
    const PeltaHeader& h0 = reader.GetHeader(0);
    // A section 0 that ends inside its own slot or before its index block
    // would be copied incomplete, and the new section written over its data.
    if (n < kHeaderSpace || (h0.IndexBlock && n < h0.IndexBlock->End)) {
        throw PeltaWriteError(path, "the immutable section of " + source + " ends at offset " + std::to_string(n) +
                                        ", before its own data");
    }
    // Truncating the output must never destroy the source.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const auto [device, inode] = reader.Input().DeviceAndInode();
        if (static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode) {
            throw PeltaWriteError(path, "the output is the source file " + source);
        }
    }
    const bool record_end = h0.NextHeaderOffset == -1;
    if (record_end && h0.P1 < kHeaderSpace) {
        throw PeltaWriteError(path, "header 0 of " + source +
                                        " cannot record where a new section starts: its slot is signed");
    }

    PeltaFile output = PeltaFile::Create(path);
    // Copy through the handle that was just verified, so what is copied is
    // what was checked.
    std::int64_t written = 0;
    try {
        reader.RawCopyRange(
            [&](std::span<const std::uint8_t> bytes) {
                output.WriteAt(written, bytes);
                written += static_cast<std::int64_t>(bytes.size());
            },
            0, n);
    } catch (const EndOfFileError&) {
        throw PeltaWriteError(path, "Could not copy entire immutable section from " + source);
    }
    if (written != n) {
        throw PeltaWriteError(path, "Could not copy entire immutable section from " + source);
    }

    PeltaHeader header0 = h0;
    if (record_end) {
        RecordSectionEnd(output, reader.HeaderTexts()[0], n, path, source);
        header0.NextHeaderOffset = n;
    }
    reader.Close();
    return std::unique_ptr<PeltaCopyWriter>(
        new PeltaCopyWriter(std::move(output), n, std::move(header0), file_version, key, source));
}

} // namespace peltakit::peltaio
