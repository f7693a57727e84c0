#include "peltakit/imaging/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace peltakit::imaging {
namespace {

/// Rows deflated per piece at least, so small images stay one piece.
constexpr std::size_t kMinPieceBytes = 1 << 20;
/// Most runs an image is split into: the runs, and so the bytes written,
/// depend on the image's size only, never on the number of threads. Enough
/// runs that the last ones keep every thread of a large machine busy.
constexpr std::size_t kMaxPieces = 64;
/// Largest IDAT chunk written.
constexpr std::size_t kMaxChunk = 1 << 23;

void Put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

void Chunk(std::string& out, const char type[4], const std::uint8_t* data, std::size_t size) {
    Put32(out, static_cast<std::uint32_t>(size));
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(size + 4));
    Put32(out, static_cast<std::uint32_t>(crc));
}

struct Piece {
    std::string deflated;
    uLong adler = 1;
    std::size_t length = 0;
    std::string error;
};

// Raw deflate of `rows` (each row preceded by its filter byte 0); the last
// piece ends the stream, the others end with a sync flush.
void DeflatePiece(const PNGRowSource& source, std::size_t first, std::size_t count, std::size_t rowBytes, bool last,
                  Piece& piece) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        piece.error = "png: deflateInit2 failed";
        return;
    }
    std::vector<std::uint8_t> line(rowBytes + 1, 0);
    std::vector<std::uint8_t> out(1 << 16);
    for (std::size_t r = 0; r < count; ++r) {
        source(static_cast<std::uint32_t>(first + r), line.data() + 1);
        piece.adler = adler32(piece.adler, line.data(), static_cast<uInt>(line.size()));
        piece.length += line.size();
        z.next_in = line.data();
        z.avail_in = static_cast<uInt>(line.size());
        const int flush = r + 1 < count ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                piece.error = "png: deflate failed";
                deflateEnd(&z);
                return;
            }
            piece.deflated.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0); // zlib's own loop: output space left means all input was taken
    }
    if (count == 0 && last) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        piece.deflated.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    }
    deflateEnd(&z);
}

} // namespace

std::string WritePNG(std::uint32_t width, std::uint32_t height, int depth, int colorType,
                     std::span<const std::uint8_t> rows, std::size_t rowBytes) {
    if (rows.size() != rowBytes * height) {
        throw std::runtime_error("png: row data does not match the image size");
    }
    return WritePNGRows(width, height, depth, colorType, rowBytes, [&](std::uint32_t y, std::uint8_t* out) {
        std::copy_n(rows.data() + std::size_t{y} * rowBytes, rowBytes, out);
    });
}

std::string WritePNGRows(std::uint32_t width, std::uint32_t height, int depth, int colorType, std::size_t rowBytes,
                         const PNGRowSource& source, unsigned threads) {
    const std::size_t total = rowBytes * height;
    if (threads == 0) {
        threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    }
    std::size_t pieces = std::clamp<std::size_t>(total / kMinPieceBytes, 1, kMaxPieces);
    pieces = std::min<std::size_t>(pieces, std::max<std::uint32_t>(height, 1));
    const std::size_t rowsPerPiece = (height + pieces - 1) / std::max<std::size_t>(pieces, 1);
    std::vector<Piece> parts(pieces);
    std::vector<std::thread> workers;
    // Each thread takes the next run left: on a busy machine the threads
    // progress unevenly, and the bytes do not depend on who deflates what.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < pieces; i = next++) {
            const std::size_t first = i * rowsPerPiece;
            const std::size_t count = first >= height ? 0 : std::min<std::size_t>(rowsPerPiece, height - first);
            DeflatePiece(source, first, count, rowBytes, i + 1 == pieces, parts[i]);
        }
    };
    const std::size_t used = std::min<std::size_t>(threads, pieces);
    for (std::size_t t = 1; t < used; ++t) {
        workers.emplace_back(work);
    }
    work();
    for (auto& w : workers) {
        w.join();
    }

    std::string stream = {static_cast<char>(0x78), static_cast<char>(0x9c)};
    uLong adler = 1;
    for (const Piece& p : parts) {
        if (!p.error.empty()) {
            throw std::runtime_error(p.error);
        }
        stream += p.deflated;
        adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.length));
    }
    Put32(stream, static_cast<std::uint32_t>(adler));

    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::uint8_t ihdr[13];
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    ihdr[8] = static_cast<std::uint8_t>(depth);
    ihdr[9] = static_cast<std::uint8_t>(colorType);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    out.reserve(stream.size() + stream.size() / kMaxChunk * 12 + 64);
    Chunk(out, "IHDR", ihdr, sizeof ihdr);
    for (std::size_t at = 0; at < stream.size(); at += kMaxChunk) {
        Chunk(out, "IDAT", reinterpret_cast<const std::uint8_t*>(stream.data()) + at,
              std::min(kMaxChunk, stream.size() - at));
    }
    Chunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace peltakit::imaging
