#pragma once

#include "peltakit/peltaio/block_value.h"
#include "peltakit/peltaio/pelta_block.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace peltakit::peltaio {

class PeltaReader;

/// The operations record writers use to write one new section of a
/// container. Calling order: AllocateNewSection, any number of block writes
/// while the caller builds the section object from the returned descriptors,
/// WriteSectionIndex(section object), Close. Every failure is thrown and
/// leaves the output as far as it was written.
class PeltaWriter {
public:
    virtual ~PeltaWriter() = default;

    /// Starts the next section at the end of the current one, leaving its
    /// 4096-byte header slot to be filled by WriteSectionIndex.
    virtual void AllocateNewSection() = 0;

    /// Writes `value` as a raw block of `kind` and returns its descriptor.
    /// `value` holds the kind's element list (BlockValue), a string list for
    /// kind 24 (each string at most `array_width` bytes), or a JsonObject
    /// (keys sorted) or JsonRecord (keys in built order) for kinds 25 and 27,
    /// which is JSON-encoded (compact) with `array_size` replaced by the
    /// text's byte length. Byte lists are accepted for the
    /// byte kinds 8, 25, 27 and 28. For every other value the element count
    /// must equal `array_size`.
    /// @throws UnrecognizedFormatError for kinds outside the table and for 2
    /// and 7; PeltaError when the value does not fit the kind or the size;
    /// PeltaFormatError when JSON cannot be encoded; PeltaIoError.
    virtual PeltaBlock WriteBinaryBlock(const BlockValue& value, std::int64_t kind, std::int64_t array_size,
                                        std::int64_t array_width) = 0;
    /// As WriteBinaryBlock, as one gzip member at the default level.
    virtual PeltaBlock WriteGZipCompressedBlock(const BlockValue& value, std::int64_t kind, std::int64_t array_size,
                                                std::int64_t array_width) = 0;
    /// As WriteBinaryBlock, as a BGZF stream (members cut at 65280 bytes, an
    /// empty member and the end-of-file block last), followed by its index
    /// block, which the descriptor's Index names.
    virtual PeltaBlock WriteBGZFCompressedBlock(const BlockValue& value, std::int64_t kind, std::int64_t array_size,
                                                std::int64_t array_width) = 0;
    /// Copies a block of another container unchanged (and its index block
    /// right after it) and returns the descriptor of the copy.
    /// @throws PeltaWriteError (empty path) "Could not copy block bytes"; the
    /// source's read failures.
    virtual PeltaBlock WritePeltaSourceBlock(PeltaReader& source, const PeltaBlock& block) = 0;
    /// Writes `section` as the section's index block (gzip JSON, kind 25),
    /// signs the section and fills in its header. Keys are written in the
    /// object's own order.
    virtual void WriteSectionIndex(const nlohmann::ordered_json& section) = 0;
    /// Closes the output; safe to call twice.
    virtual void Close() = 0;
};

/// Closes a writer on every way out of a scope. A close that fails there is
/// not reported: the path that finishes the output calls Close itself and
/// sees its error.
class CloseOnExit {
public:
    explicit CloseOnExit(PeltaWriter& writer) noexcept : my_writer(writer) {}
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;
    ~CloseOnExit() {
        try {
            my_writer.Close();
        } catch (...) {
        }
    }

private:
    PeltaWriter& my_writer;
};

} // namespace peltakit::peltaio
