#pragma once

#include "peltakit/peltaio/h_file.h"
#include "peltakit/peltaio/pelta_file.h"
#include "peltakit/peltaio/pelta_header.h"
#include "peltakit/peltaio/pelta_writer.h"
#include "peltakit/peltaio/semantic_version.h"
#include "peltakit/peltaio/signing_key.h"

#include <cstdint>
#include <string>
#include <vector>

namespace peltakit::peltaio {

/// The state and behaviour behind every PeltaWriter operation: an output file
/// open for reading and writing, the headers of its sections and where their
/// slots lie. Writes go at the writer's own output position (CurrentOffset).
class PeltaBaseWriter : public PeltaWriter {
public:
    ~PeltaBaseWriter() override;
    PeltaBaseWriter(const PeltaBaseWriter&) = delete;
    PeltaBaseWriter& operator=(const PeltaBaseWriter&) = delete;

    void AllocateNewSection() override;
    PeltaBlock WriteBinaryBlock(const BlockValue& value, std::int64_t kind, std::int64_t array_size,
                                std::int64_t array_width) override;
    PeltaBlock WriteGZipCompressedBlock(const BlockValue& value, std::int64_t kind, std::int64_t array_size,
                                        std::int64_t array_width) override;
    PeltaBlock WriteBGZFCompressedBlock(const BlockValue& value, std::int64_t kind, std::int64_t array_size,
                                        std::int64_t array_width) override;
    PeltaBlock WritePeltaSourceBlock(PeltaReader& source, const PeltaBlock& block) override;
    /// @throws PeltaError when no new section was allocated: section 0 is
    /// never rewritten.
    void WriteSectionIndex(const nlohmann::ordered_json& section) override;
    void Close() override;

    /// Positions the output at the current section's header slot.
    void SeekToCurrentSectionStart();
    /// Positions the output at the current section's end: its header's
    /// "nextHeaderOffset", or the end of the output when that is -1.
    void SeekToCurrentSectionEnd();
    /// Writes `header` into the current section's slot, NUL-padded to 4096
    /// bytes; a "nextHeaderOffset" of -1 is first set to the end of the
    /// output. Leaves the output at the section's end.
    /// @throws PeltaError "Header longer than allocated space" when the text
    /// would not leave room for a NUL in the slot.
    void WriteHeaderBytes(PeltaHeader& header);
    /// Reads the BGZF block `block` back (member by member) and writes its
    /// index as a raw kind-6 block at the current position.
    PeltaBlock WriteBGZFCompressedBlockIndex(const PeltaBlock& block);

    std::int64_t CurrentOffset() const noexcept { return my_current_offset; }
    std::int64_t SectionIndex() const noexcept { return my_section_index; }
    const std::vector<PeltaHeader>& Headers() const noexcept { return my_headers; }
    const std::vector<std::int64_t>& HeaderOffsets() const noexcept { return my_header_offsets; }
    std::int64_t HeaderSpace() const noexcept { return my_header_space; }
    const SemanticVersion& FileVersion() const noexcept { return my_file_version; }
    const PeltaFile& Output() const noexcept { return my_output; }
    const HFile& HOutput() const noexcept { return my_houtput; }

protected:
    /// Takes over `output`, positioned at `current_offset`, whose section 0 is
    /// described by `header0`. New sections are signed with `key`.
    PeltaBaseWriter(PeltaFile output, std::int64_t current_offset, PeltaHeader header0, SemanticVersion file_version,
                    const SigningKey& key);

private:
    PeltaBlock WriteEncoded(const std::vector<std::uint8_t>& bytes, std::int64_t kind, std::int64_t array_size,
                            std::int64_t array_width, std::int64_t compression);
    PeltaBlock CopySourceBlock(PeltaReader& source, const PeltaBlock& block, int depth);
    void RequireOpen() const;

    std::int64_t my_current_offset = 0;
    std::int64_t my_section_index = 0;
    std::vector<PeltaHeader> my_headers;
    std::vector<std::int64_t> my_header_offsets;
    std::int64_t my_header_space = kHeaderSpace;
    SemanticVersion my_file_version;
    PeltaFile my_output;
    HFile my_houtput;
    SigningKey my_key;
};

/// The bytes a block writer stores for `value` (before compression), and the
/// array size its descriptor records (the text length for JSON values).
/// @throws as PeltaWriter::WriteBinaryBlock.
std::vector<std::uint8_t> EncodeBlockValue(const BlockValue& value, std::int64_t kind, std::int64_t& array_size,
                                           std::int64_t array_width);

} // namespace peltakit::peltaio
