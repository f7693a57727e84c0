/*
 * Streams the bytes of one block, either straight from the file or through a BGZF decompressor.
 * Both streams own their file handle and keep my_offset, the position counted from the first
 * uncompressed byte, which Read advances and Seek replaces. The raw stream adds it to Start for
 * each read, so seeking there is pure arithmetic. The BGZF stream must also move its decompressor,
 * which it does by looking the offset up in the index. The factory functions check the descriptor,
 * open the file and hand both to a constructor.
 */
#include "peltakit/peltaio/pelta_block_reader.h"

#include "peltakit/peltaio/pelta_errors.h"

#include <limits>

namespace peltakit::peltaio {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

/// a + b, or std::nullopt on overflow.
std::optional<std::int64_t> Add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Signed overflow is undefined in C++, so the compiler builtin does the sum and reports
    // whether it fitted.
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

// Start equal to End passes: an empty block is valid. Once this holds, End - Start cannot
// overflow. The file's length is not consulted.
void CheckBounds(const PeltaBlock& block) {
    if (block.Start < 0) {
        throw InvalidBlockError("negative Start " + std::to_string(block.Start));
    }
    if (block.End < block.Start) {
        throw InvalidBlockError("End " + std::to_string(block.End) + " before Start " + std::to_string(block.Start));
    }
}

[[noreturn]] void InvalidArgument() { throw PeltaError("invalid argument"); }

} // namespace

BinaryPeltaBlockReader::BinaryPeltaBlockReader(PeltaFile file, const PeltaBlock& block)
    : my_file(std::move(file)), my_block(block) {
    CheckBounds(my_block);
}

BlockReadResult BinaryPeltaBlockReader::Read(std::span<std::uint8_t> buffer) {
    if (!my_file.IsOpen()) {
        InvalidArgument();
    }
    // my_offset stays within [0, End - Start], so this sum does not pass End.
    const std::int64_t position = my_block.Start + my_offset;
    const std::int64_t remaining = my_block.End - position;
    const auto want =
        static_cast<std::int64_t>(std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(kInt64Max)));
    // Strictly less, so a buffer that reaches End exactly takes the lower path and reports the end
    // at once. In a 10-byte block at offset 6, a 4-byte buffer has want = remaining = 4 and
    // returns {4, true}; at offset 0 it returns {4, false}.
    if (want < remaining) {
        // Start + Offset + n below End: an ordinary read.
        const std::size_t n = my_file.ReadAt(position, buffer);
        my_offset += static_cast<std::int64_t>(n);
        return BlockReadResult{n, n < buffer.size()};
    }
    // The rest of the block fits: deliver it together with the end of data.
    const auto rest = static_cast<std::size_t>(std::max<std::int64_t>(remaining, 0));
    const std::size_t n = my_file.ReadAt(position, buffer.subspan(0, rest));
    my_offset += static_cast<std::int64_t>(n);
    return BlockReadResult{n, true};
}

// Computes the target as an absolute file offset and turns it back into a relative one at the end.
// For a block [100, 110), Seek(-3, SeekEnd) gives 107 and returns 7. my_offset changes only after
// every check has passed.
std::int64_t BinaryPeltaBlockReader::Seek(std::int64_t offset, int whence) {
    std::optional<std::int64_t> target;
    switch (whence) {
    case SeekStart: target = Add(my_block.Start, offset); break;
    case SeekCurrent: {
        const auto here = Add(my_block.Start, my_offset);
        target = here ? Add(*here, offset) : std::nullopt;
        break;
    }
    case SeekEnd: target = Add(my_block.End, offset); break;
    default: throw PeltaError("Seek: invalid whence");
    }
    // The sum did not fit in 64 bits; the sign of `offset` tells which side it ran off.
    if (!target) {
        throw PeltaError(offset < 0 ? "Seek: seek to before block start" : "Seek: seek to after block end");
    }
    if (*target < my_block.Start) {
        throw PeltaError("Seek: seek to before block start");
    }
    // A target equal to End is allowed and means the end of data.
    if (*target > my_block.End) {
        throw PeltaError("Seek: seek to after block end");
    }
    my_offset = *target - my_block.Start;
    return my_offset;
}

void BinaryPeltaBlockReader::Close() {
    if (!my_file.IsOpen()) {
        InvalidArgument();
    }
    my_file.Close();
}

BGZFPeltaBlockReader::BGZFPeltaBlockReader(PeltaFile file, const PeltaBlock& block, std::int64_t last_byte,
                                           PeltaBGZFIndex index)
    : my_file(std::move(file)), my_block(block), my_index(std::move(index)), my_last_byte(last_byte) {
    // These checks come before the decompressor is built because Start and End are cast to
    // unsigned there.
    CheckBounds(my_block);
    if (my_index.Empty()) {
        throw InvalidBlockError("a BGZF block stream needs a non-empty index");
    }
    if (my_last_byte < 0) {
        throw InvalidBlockError("negative uncompressed length " + std::to_string(my_last_byte));
    }
    // The decompressor reads only [Start, End) of this stream's own handle.
    const PeltaFile* source = &my_file;
    // The callback keeps a pointer to the my_file member, so this object must stay at one address;
    // the deleted copy operations also rule out implicit moves.
    my_bgzf_reader = std::make_unique<codec::BgzfReader>(
        [source](std::uint64_t offset, std::span<std::uint8_t> buffer) {
            return source->ReadAt(static_cast<std::int64_t>(offset), buffer);
        },
        static_cast<std::uint64_t>(my_block.Start), static_cast<std::uint64_t>(my_block.End));
    // Looks up byte 0 right away, so an index without a usable first member fails at construction.
    // With my_last_byte 0 nothing is looked up.
    PositionDecompressor();
}

void BGZFPeltaBlockReader::PositionDecompressor() {
    // The lookup would also mislead here when the length is a whole number of strides: for 65280
    // bytes with stride 65280 it picks entry 2, which repeats entry 1 and so names the start of
    // the last member.
    if (my_offset >= my_last_byte) {
        return; // at the end: nothing more is read, so the decompressor stays put
    }
    const VirtualOffset vo = my_index.VirtualOffsetAt(my_block.Start, my_offset);
    // The lookup returns a file offset, while the decompressor is given one relative to Start.
    // With Start 500 and a virtual offset of (20500, 17), it seeks to (20000, 17).
    my_bgzf_reader->Seek(static_cast<std::uint64_t>(vo.FileOffset - my_block.Start), vo.InMemberOffset);
}

BlockReadResult BGZFPeltaBlockReader::Read(std::span<std::uint8_t> buffer) {
    if (!my_file.IsOpen()) {
        InvalidArgument();
    }
    const std::int64_t remaining = my_last_byte - my_offset;
    if (remaining <= 0) {
        return BlockReadResult{0, true};
    }
    // Capping at `remaining` is what keeps a large buffer from reading past my_last_byte.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(remaining)));
    const std::size_t n = my_bgzf_reader->Read(buffer.subspan(0, want));
    // Advanced before the check below so that the error reports how many bytes were really there.
    my_offset += static_cast<std::int64_t>(n);
    if (n < want) {
        throw UnexpectedEndOfDataError("BGZF block at offset " + std::to_string(my_block.Start) + " ends after " +
                                       std::to_string(my_offset) + " of its " + std::to_string(my_last_byte) +
                                       " bytes");
    }
    return BlockReadResult{n, my_offset == my_last_byte};
}

std::int64_t BGZFPeltaBlockReader::Seek(std::int64_t offset, int whence) {
    // Close drops the decompressor, so a null pointer marks a closed stream.
    if (!my_bgzf_reader) {
        InvalidArgument();
    }
    std::optional<std::int64_t> target;
    switch (whence) {
    // Positions already count from the first uncompressed byte, so unlike in the raw stream Start
    // plays no part.
    case SeekStart: target = offset; break;
    case SeekCurrent: target = Add(my_offset, offset); break;
    case SeekEnd: target = Add(my_last_byte, offset); break;
    default: throw PeltaError("Seek: invalid whence");
    }
    if (!target) {
        throw PeltaError(offset < 0 ? "Seek: seek to before block start" : "Seek: seek to after block end");
    }
    if (*target < 0) {
        throw PeltaError("Seek: seek to before block start");
    }
    if (*target > my_last_byte) {
        throw PeltaError("Seek: seek to after block end");
    }
    // PositionDecompressor works from my_offset, so the new value has to be stored first. A failed
    // index lookup throws before the decompressor moves, and restoring the old value keeps the two
    // in step.
    const std::int64_t previous = my_offset;
    my_offset = *target;
    try {
        PositionDecompressor();
    } catch (...) {
        my_offset = previous;
        throw;
    }
    return my_offset;
}

void BGZFPeltaBlockReader::Close() {
    // Goes first because the decompressor's callback points at my_file. On a second call this does
    // nothing and the check below throws.
    my_bgzf_reader.reset();
    if (!my_file.IsOpen()) {
        InvalidArgument();
    }
    my_file.Close();
}

std::unique_ptr<BinaryPeltaBlockReader> newBinaryPeltaBlockReader(const std::string& path, const PeltaBlock& block) {
    // Repeats the constructor's check so that a bad descriptor is refused before the file is
    // opened.
    CheckBounds(block);
    return std::make_unique<BinaryPeltaBlockReader>(PeltaFile::OpenRead(path), block);
}

std::unique_ptr<BGZFPeltaBlockReader> newBGZFPeltaBlockReader(const std::string& path, const PeltaBlock& block,
                                                              std::int64_t last_byte, const PeltaBGZFIndex& index) {
    // Bounds and an empty index are refused before opening the file; a negative last_byte is
    // caught by the constructor, after it.
    CheckBounds(block);
    if (index.Empty()) {
        throw InvalidBlockError("a BGZF block stream needs a non-empty index");
    }
    return std::make_unique<BGZFPeltaBlockReader>(PeltaFile::OpenRead(path), block, last_byte, index);
}

} // namespace peltakit::peltaio
