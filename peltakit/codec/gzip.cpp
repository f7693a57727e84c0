#include "peltakit/codec/gzip.h"

#include "peltakit/codec/codec_error.h"
#include "peltakit/codec/libdeflate_handles.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace peltakit::codec {

namespace {

using detail::CompressorPtr;
using detail::DecompressorPtr;

/// A zlib inflate stream set up for gzip members, ended on every path.
class GzipInflater {
public:
    GzipInflater() {
        my_stream.zalloc = Z_NULL;
        my_stream.zfree = Z_NULL;
        my_stream.opaque = Z_NULL;
        // 15 window bits plus 16: expect a gzip header and trailer.
        if (inflateInit2(&my_stream, 15 + 16) != Z_OK) {
            throw CodecError("gzip: cannot initialise the decompressor");
        }
    }
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;
    ~GzipInflater() { inflateEnd(&my_stream); }

    z_stream& Stream() noexcept { return my_stream; }
    void Reset() {
        if (inflateReset(&my_stream) != Z_OK) {
            throw CodecError("gzip: cannot reset the decompressor");
        }
    }

private:
    z_stream my_stream{};
};

std::string ZlibText(const z_stream& stream, int code) {
    if (stream.msg != nullptr) {
        return stream.msg;
    }
    switch (code) {
    case Z_DATA_ERROR: return "corrupt data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_BUF_ERROR: return "no progress possible";
    case Z_STREAM_ERROR: return "inconsistent stream state";
    default: return "zlib error " + std::to_string(code);
    }
}

/// zlib counts in 32-bit units; feed it at most this much at a time.
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;

/// Decodes members of `in` into `sink` until the input ends or `want` bytes
/// were delivered (want == npos: no limit). Returns the bytes delivered.
/// `emit` gets each decoded piece.
template <class Emit_>
std::size_t InflateMembers(std::span<const std::uint8_t> in, std::size_t want, Emit_&& emit) {
    GzipInflater inflater;
    z_stream& zs = inflater.Stream();
    std::size_t consumed = 0;
    std::size_t delivered = 0;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    bool in_member = false;
    while (delivered < want) {
        if (!in_member) {
            if (consumed == in.size()) {
                break; // no further member
            }
            inflater.Reset();
            in_member = true;
        }
        const std::size_t in_now = std::min(in.size() - consumed, kZlibChunk);
        zs.next_in = const_cast<Bytef*>(in.data() + consumed);
        zs.avail_in = static_cast<uInt>(in_now);
        const std::size_t out_now = std::min(buffer.size(), want - delivered);
        zs.next_out = buffer.data();
        zs.avail_out = static_cast<uInt>(out_now);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t used_in = in_now - zs.avail_in;
        const std::size_t produced = out_now - zs.avail_out;
        consumed += used_in;
        if (produced > 0) {
            emit(buffer.data(), produced);
            delivered += produced;
        }
        if (rc == Z_STREAM_END) {
            in_member = false;
            continue;
        }
        if (rc == Z_BUF_ERROR || (rc == Z_OK && used_in == 0 && produced == 0)) {
            if (consumed == in.size()) {
                throw TruncatedDataError("gzip stream ends inside a member after " + std::to_string(delivered) +
                                         " decoded bytes");
            }
            throw CodecError("gzip: " + ZlibText(zs, rc));
        }
        if (rc != Z_OK) {
            throw CodecError("gzip: " + ZlibText(zs, rc));
        }
    }
    // The output is full. When the member has nothing left but its trailer,
    // let zlib read it so that the CRC-32 and length are checked; data past
    // the requested bytes is ignored.
    if (in_member && consumed < in.size()) {
        std::uint8_t probe = 0;
        zs.next_in = const_cast<Bytef*>(in.data() + consumed);
        zs.avail_in = static_cast<uInt>(std::min(in.size() - consumed, kZlibChunk));
        zs.next_out = &probe;
        zs.avail_out = 1;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_DATA_ERROR) {
            throw CodecError("gzip: " + ZlibText(zs, rc));
        }
    }
    return delivered;
}

} // namespace

std::uint64_t GzipMaxDecodedSize(std::uint64_t compressed_size) noexcept {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
    if (compressed_size > (kLimit - 1024) / kMaxDeflateRatio) {
        return kLimit;
    }
    // The slack covers the few bytes a tiny stream may still hold.
    return compressed_size * kMaxDeflateRatio + 1024;
}

std::vector<std::uint8_t> GzipCompress(std::span<const std::uint8_t> data, int level) {
    CompressorPtr compressor(libdeflate_alloc_compressor(level));
    if (!compressor) {
        throw CodecError("gzip: cannot make a compressor at level " + std::to_string(level));
    }
    std::vector<std::uint8_t> out(libdeflate_gzip_compress_bound(compressor.get(), data.size()));
    const std::size_t size =
        libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
    if (size == 0) {
        throw CodecError("gzip: compressed data exceeds its bound");
    }
    out.resize(size);
    return out;
}

void GzipDecompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    GzipDecompressGrowing(in, out.size(), [out](std::size_t) { return out; });
}

void GzipDecompressGrowing(std::span<const std::uint8_t> in, std::size_t want, const GrowOutput& grow) {
    if (want == 0) {
        return;
    }
    // The first room is a guess from the compressed size; it doubles, never
    // past `want`, whenever the decoded bytes reach it.
    constexpr std::size_t kFirstRoom = std::size_t{1} << 16;
    const std::size_t guess = in.size() > (want - kFirstRoom) / 8 ? want : in.size() * 8 + kFirstRoom;
    std::span<std::uint8_t> out = grow(std::min(want, guess));
    auto room = [&] { return std::min(out.size(), want); };
    auto enlarge = [&](std::size_t at_least) {
        const std::size_t doubled = room() > want / 2 ? want : room() * 2;
        out = grow(std::min(want, std::max(doubled, at_least)));
    };
    // Fast path: members that decode whole into the room left, through
    // libdeflate (which checks CRC-32 and length itself); a member that does
    // not fit is tried again in twice the room. A member larger than the
    // bytes wanted, or anything libdeflate refuses, is handed to zlib, which
    // can stop inside a member and reports truncation apart from corruption.
    DecompressorPtr d(libdeflate_alloc_decompressor());
    if (!d) {
        throw CodecError("gzip: cannot make a decompressor");
    }
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    while (out_pos < want) {
        if (in_pos == in.size()) {
            throw TruncatedDataError("gzip stream holds " + std::to_string(out_pos) + " bytes, " +
                                     std::to_string(want) + " needed");
        }
        if (out_pos == room()) {
            enlarge(out_pos + 1);
        }
        std::size_t in_used = 0;
        std::size_t out_used = 0;
        const libdeflate_result rc =
            libdeflate_gzip_decompress_ex(d.get(), in.data() + in_pos, in.size() - in_pos, out.data() + out_pos,
                                          room() - out_pos, &in_used, &out_used);
        if (rc == LIBDEFLATE_SUCCESS) {
            in_pos += in_used;
            out_pos += out_used;
            continue;
        }
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE && room() < want) {
            enlarge(room() + 1);
            continue;
        }
        InflateMembers(in.subspan(in_pos), want - out_pos, [&](const std::uint8_t* p, std::size_t n) {
            while (n > 0) {
                if (out_pos == room()) {
                    enlarge(out_pos + 1);
                }
                const std::size_t now = std::min(n, room() - out_pos);
                std::copy(p, p + now, out.data() + out_pos);
                out_pos += now;
                p += now;
                n -= now;
            }
        });
        if (out_pos < want) {
            throw TruncatedDataError("gzip stream holds " + std::to_string(out_pos) + " bytes, " +
                                     std::to_string(want) + " needed");
        }
        break;
    }
}

std::vector<std::uint8_t> GzipDecompressAll(std::span<const std::uint8_t> in, std::size_t max_output) {
    if (in.empty()) {
        throw TruncatedDataError("empty input holds no gzip member");
    }
    std::vector<std::uint8_t> out;
    const std::size_t limit = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
    InflateMembers(in, limit, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
    if (out.size() > max_output) {
        throw CodecError("gzip: stream decodes to more than " + std::to_string(max_output) + " bytes");
    }
    return out;
}

} // namespace peltakit::codec
