#pragma once

#include "peltakit/codec/bgzf.h"
#include "peltakit/peltaio/pelta_bgzf_index.h"
#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/pelta_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace peltakit::peltaio {

/// Seek origins of PeltaBlockReader::Seek.
enum SeekWhence : int {
    SeekStart = 0,
    SeekCurrent = 1,
    SeekEnd = 2,
};

/// What one Read delivered.
struct BlockReadResult {
    /// Bytes placed at the start of the buffer.
    std::size_t Count = 0;
    /// True when the stream has no data after these bytes; it may come
    /// together with Count > 0.
    bool EndOfData = false;
};

/// A seekable stream over the uncompressed bytes of one block, positions
/// counted from the block's first uncompressed byte. Each stream owns its
/// file handle, so it does not depend on the reader that made it. Used by one
/// task at a time.
class PeltaBlockReader {
public:
    virtual ~PeltaBlockReader() = default;
    /// Fills `buffer` as far as the stream allows.
    /// @throws on read failures and corrupt data.
    virtual BlockReadResult Read(std::span<std::uint8_t> buffer) = 0;
    /// Moves to `offset` from the start (whence 0), the current position (1)
    /// or the end (2) and returns the new position.
    /// @throws PeltaError "Seek: invalid whence", "Seek: seek to before block
    /// start" or "Seek: seek to after block end".
    virtual std::int64_t Seek(std::int64_t offset, int whence) = 0;
    /// Closes the handle.
    /// @throws PeltaError "invalid argument" when it was already closed.
    virtual void Close() = 0;
};

/// A stream over a raw block: the file bytes [Start, End).
class BinaryPeltaBlockReader final : public PeltaBlockReader {
public:
    BinaryPeltaBlockReader(PeltaFile file, const PeltaBlock& block);
    BlockReadResult Read(std::span<std::uint8_t> buffer) override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    void Close() override;

    /// Current position relative to Start.
    std::int64_t Offset() const noexcept { return my_offset; }
    const PeltaBlock& Block() const noexcept { return my_block; }

private:
    PeltaFile my_file;
    std::int64_t my_offset = 0;
    PeltaBlock my_block;
};

/// A stream over a BGZF block: its uncompressed bytes [0, LastByte). Reads
/// end at LastByte, so the stream never runs into the index block stored
/// after the data.
class BGZFPeltaBlockReader final : public PeltaBlockReader {
public:
    BGZFPeltaBlockReader(PeltaFile file, const PeltaBlock& block, std::int64_t last_byte, PeltaBGZFIndex index);
    BGZFPeltaBlockReader(const BGZFPeltaBlockReader&) = delete;
    BGZFPeltaBlockReader& operator=(const BGZFPeltaBlockReader&) = delete;

    /// @throws UnexpectedEndOfDataError when the block's members end before
    /// LastByte; codec::CodecError when they are corrupt.
    BlockReadResult Read(std::span<std::uint8_t> buffer) override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    void Close() override;

    std::int64_t Offset() const noexcept { return my_offset; }
    std::int64_t LastByte() const noexcept { return my_last_byte; }
    const PeltaBlock& Block() const noexcept { return my_block; }
    const PeltaBGZFIndex& Index() const noexcept { return my_index; }

private:
    void PositionDecompressor();

    PeltaFile my_file;
    std::int64_t my_offset = 0;
    PeltaBlock my_block;
    std::unique_ptr<codec::BgzfReader> my_bgzf_reader;
    PeltaBGZFIndex my_index;
    std::int64_t my_last_byte = 0;
};

/// A raw-block stream on a new read-only handle of `path`, at position 0.
/// @throws PeltaIoError when the file cannot be opened; InvalidBlockError for
/// a negative Start or End before Start.
std::unique_ptr<BinaryPeltaBlockReader> newBinaryPeltaBlockReader(const std::string& path, const PeltaBlock& block);

/// A BGZF-block stream on a new read-only handle of `path`, positioned at the
/// virtual offset of byte 0. `last_byte` is the uncompressed length.
/// @throws InvalidBlockError when `index` is empty or points nowhere, or
/// `last_byte` is negative; PeltaIoError when the file cannot be opened.
std::unique_ptr<BGZFPeltaBlockReader> newBGZFPeltaBlockReader(const std::string& path, const PeltaBlock& block,
                                                              std::int64_t last_byte, const PeltaBGZFIndex& index);

} // namespace peltakit::peltaio
