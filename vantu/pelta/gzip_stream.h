#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vantu::pelta {

class DatasetFile;

namespace detail {

/// A forward decoder of consecutive gzip members read from a file, from a
/// given offset on, as one continuous stream: at the end of a member the next
/// one is started, but only when more bytes are wanted, and the stream ends
/// where the file does. Every member's header, CRC-32 and length are checked
/// (zlib). Borrows the file, which must outlive the stream.
class GzipStream {
public:
    GzipStream(const DatasetFile& file, std::uint64_t offset);
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    /// Decodes up to out.size() bytes into `out` and returns how many: fewer
    /// only at the end of the stream.
    /// @throws DecodeError on corrupt data; UnexpectedEofError when the file
    /// ends inside a member; IoError.
    std::size_t read(std::span<std::uint8_t> out);

private:
    bool refill_input();

    struct State;
    const DatasetFile& my_file;
    std::uint64_t my_next_offset;
    std::unique_ptr<State> my_state;
    std::vector<std::uint8_t> my_input;
    // Decoded bytes not yet handed out: [my_out_pos, my_out_end) of my_output.
    std::vector<std::uint8_t> my_output;
    std::size_t my_out_pos = 0;
    std::size_t my_out_end = 0;
    bool my_in_member = false;
    bool my_ended = false;
};

} // namespace detail
} // namespace vantu::pelta
