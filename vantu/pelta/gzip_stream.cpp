/*
 * Turns a run of gzip members in a file into plain bytes with zlib, in three stages: file bytes go
 * into my_input, inflate writes to my_output, and read() copies from there to the caller.
 * my_in_member tells whether a member is open, and my_ended that the file ran out between members.
 * Buffered output is handed out before more is decoded, because each inflate call writes my_output
 * from its start again.
 */
#include "vantu/pelta/gzip_stream.h"

#include "vantu/pelta/dataset_file.h"
#include "vantu/pelta/error.h"

#include <cstring>
#include <string>
#include <zlib.h>

namespace vantu::pelta::detail {

namespace {

// Compressed bytes read from the file per refill, and decoded bytes held
// between reads.
constexpr std::size_t kInputChunk = std::size_t{64} << 10;
constexpr std::size_t kOutputChunk = std::size_t{64} << 10;

// zlib window bits for a gzip wrapper only (15 = 32 KiB window, +16 = gzip).
constexpr int kGzipWindowBits = 15 + 16;

} // namespace

// Releases zlib's memory only if inflateInit2 succeeded. The zeroed z_stream has null allocator
// pointers, which select zlib's default allocator.
struct GzipStream::State {
    z_stream z{};
    bool initialised = false;
    ~State() {
        if (initialised) {
            inflateEnd(&z);
        }
    }
};

GzipStream::GzipStream(const DatasetFile& file, std::uint64_t offset)
    : my_file(file), my_next_offset(offset), my_state(std::make_unique<State>()), my_input(kInputChunk),
      my_output(kOutputChunk) {
    if (inflateInit2(&my_state->z, kGzipWindowBits) != Z_OK) {
        throw Error("gzip: cannot initialise the decoder");
    }
    my_state->initialised = true;
    my_state->z.next_in = my_input.data();
    my_state->z.avail_in = 0;
}

GzipStream::~GzipStream() = default;

// Overwrites my_input, so it may be called only when avail_in is 0. Returns false at the end of
// the file.
bool GzipStream::refill_input() {
    const std::size_t n = my_file.read_at(my_next_offset, my_input);
    my_next_offset += n;
    my_state->z.next_in = my_input.data();
    my_state->z.avail_in = static_cast<uInt>(n);
    return n > 0;
}

// With members of 4 and 6 decoded bytes, a request for 8 takes 4 from each and leaves 2 in
// my_output for the next call.
std::size_t GzipStream::read(std::span<std::uint8_t> out) {
    z_stream& z = my_state->z;
    std::size_t done = 0;
    while (done < out.size()) {
        if (my_out_pos < my_out_end) {
            const std::size_t n = std::min(out.size() - done, my_out_end - my_out_pos);
            std::memcpy(out.data() + done, my_output.data() + my_out_pos, n);
            my_out_pos += n;
            done += n;
            continue;
        }
        if (my_ended) {
            break;
        }
        my_out_pos = 0;
        my_out_end = 0;
        if (!my_in_member) {
            // The next member starts only now that more bytes are wanted; the
            // stream ends where the file does.
            if (z.avail_in == 0 && !refill_input()) {
                my_ended = true;
                break;
            }
            // The reset keeps next_in and avail_in, so input left over from the last refill starts
            // the next member.
            if (inflateReset(&z) != Z_OK) {
                throw Error("gzip: cannot reset the decoder");
            }
            my_in_member = true;
        }
        if (z.avail_in == 0 && !refill_input()) {
            throw UnexpectedEofError("gzip stream ends inside a member");
        }
        z.next_out = my_output.data();
        z.avail_out = static_cast<uInt>(my_output.size());
        const int ret = inflate(&z, Z_NO_FLUSH);
        my_out_end = my_output.size() - z.avail_out;
        switch (ret) {
        case Z_STREAM_END: my_in_member = false; break;
        case Z_OK: break;
        case Z_BUF_ERROR:
            // No progress possible without more input; the next round reads it.
            if (z.avail_in != 0) {
                throw DecodeError("gzip: decoder made no progress");
            }
            break;
        case Z_MEM_ERROR: throw Error("gzip: out of memory while decoding");
        default: throw DecodeError(std::string("gzip: corrupt data: ") + (z.msg != nullptr ? z.msg : "invalid stream"));
        }
    }
    return done;
}

} // namespace vantu::pelta::detail
