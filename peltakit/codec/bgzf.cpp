/*
 * Compresses and decodes BGZF, a series of small gzip members that each state their own length.
 * Decoding has two stages: ParseBgzfMember walks the headers one after the other to find where
 * each member lies and how many bytes it yields, then RunDecodeJobs inflates the members, possibly
 * in parallel, straight to their known output places. Compression cuts the data into fixed pieces,
 * compresses each into its own slot and packs the slots in order. BgzfReader decodes one member at
 * a time from a caller's read function, through a read-ahead window. Size, ISIZE and CRC-32 are
 * checked for each member decoded, and error texts name the member's offset.
 */
#include "peltakit/codec/bgzf.h"

#include "peltakit/codec/codec_error.h"
#include "peltakit/codec/libdeflate_handles.h"

#include <libdeflate.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace peltakit::codec {

namespace {

using detail::CompressorPtr;
using detail::DecompressorPtr;

/// Bytes before the extra field: ID1 ID2 CM FLG MTIME XFL OS XLEN.
constexpr std::size_t kFixedHeaderSize = 12;
/// The only header flag a BGZF member carries.
constexpr std::uint8_t kFlagExtra = 0x04;
/// Input beyond this many bytes is compressed or decoded by several workers.
constexpr std::size_t kParallelMinMembers = 16;
/// Members a worker claims at once.
constexpr std::size_t kMembersPerClaim = 8;
/// Compressed bytes a BgzfReader reads ahead in one source read.
constexpr std::size_t kReadAhead = std::size_t{256} << 10;

// Reads little-endian byte by byte, so neither the alignment of p nor the byte order of the
// machine matters. The caller must have checked that the bytes exist.
std::uint16_t Load16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Load32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Store16(std::uint16_t v, std::uint8_t* p) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Store32(std::uint32_t v, std::uint8_t* p) noexcept {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The leading space lets the result be appended directly to a message.
std::string At(std::uint64_t offset) { return " at offset " + std::to_string(offset); }

// Chooses the number of threads for a count of members; 0 requested means one per hardware thread.
// Fewer than 16 members give 1, and otherwise each worker must have at least one full claim of 8:
// 16 members allow at most 2 workers, 100 members at most 12. The result is at least 1, also for
// no members.
unsigned Workers(unsigned requested, std::size_t members) {
    unsigned n = requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
    const std::size_t useful = members / kMembersPerClaim;
    if (members < kParallelMinMembers || useful < 2) {
        return 1;
    }
    return static_cast<unsigned>(std::min<std::size_t>(n, useful));
}

/// Runs job(i, worker) for i in [0, count) on `workers` threads. On failure
/// the exception of the lowest failing i is rethrown, the same one a serial
/// run would throw first.
template <class Job_>
void ParallelFor(std::size_t count, unsigned workers, Job_&& job) {
    // The serial path needs no catch: the first exception leaves the loop by itself and is that of
    // the lowest failing index.
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            job(i, 0u);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    std::size_t failed_at = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure;
    auto work = [&](unsigned worker) {
        // The flag is looked at between claims only, so a claimed block is run to its end or to
        // its own failure. Blocks are handed out in ascending order, so whatever lies below a
        // failing index has already been claimed and will still be tried. That is what makes the
        // lowest failure certain to be seen; leaving a block early on `stop` would break it.
        while (!stop.load(std::memory_order_relaxed)) {
            // With count = 20 the claims are 0-7, 8-15 and 16-19; the next one starts at 24 and
            // ends the worker.
            const std::size_t first = next.fetch_add(kMembersPerClaim);
            if (first >= count) {
                return;
            }
            const std::size_t last = std::min(count, first + kMembersPerClaim);
            for (std::size_t i = first; i < last; ++i) {
                try {
                    job(i, worker);
                } catch (...) {
                    std::lock_guard<std::mutex> guard(failure_lock);
                    // Failures may arrive in any order, so a later one replaces the stored one
                    // only when its index is lower.
                    if (i < failed_at) {
                        failed_at = i;
                        failure = std::current_exception();
                    }
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        }
    };
    {
        // The other workers are tasks of the shared thread pool rather than
        // threads of their own: nothing is started per call, and on a busy
        // machine the caller runs the tasks no pool thread has picked up
        // (which then find no member left) instead of waiting for new threads
        // to be scheduled.
        tbb::task_group group;
        // Each worker number is used by exactly one task, and 0 by the caller. Jobs may therefore
        // keep unlocked state per worker number, such as a decompressor.
        for (unsigned w = 1; w < workers; ++w) {
            group.run([&work, w] { work(w); });
        }
        work(0);
        // The tasks refer to locals of this function, so they must have ended before it returns.
        // After the wait `failure` can be read without the lock.
        group.wait();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

/// Writes one member holding `data` (at most kBgzfMemberDataSize bytes) into
/// `out`, which has kBgzfMaxMemberSize bytes; returns the member's length.
std::size_t CompressMember(libdeflate_compressor* compressor, std::span<const std::uint8_t> data, std::uint8_t* out) {
    constexpr std::size_t kRoom = kBgzfMaxMemberSize - kBgzfHeaderSize - kBgzfFooterSize;
    std::uint8_t* deflated = out + kBgzfHeaderSize;
    // libdeflate returns 0 when the result does not fit in the room given. The member is then
    // stored uncompressed, so this is not an error.
    std::size_t size = libdeflate_deflate_compress(compressor, data.data(), data.size(), deflated, kRoom);
    if (size == 0) {
        // Incompressible: one stored block (BFINAL=1, BTYPE=00, LEN, NLEN).
        // kBgzfMemberDataSize + 5 bytes always fit in kRoom.
        deflated[0] = 0x01;
        Store16(static_cast<std::uint16_t>(data.size()), deflated + 1);
        // NLEN is the one's complement of LEN, cut to 16 bits: a length of 3 gives 0x0003 and
        // 0xFFFC.
        Store16(static_cast<std::uint16_t>(~data.size()), deflated + 3);
        if (!data.empty()) {
            std::memcpy(deflated + 5, data.data(), data.size());
        }
        size = data.size() + 5;
    }
    const std::size_t total = kBgzfHeaderSize + size + kBgzfFooterSize;
    std::copy(kBgzfEofBlock.begin(), kBgzfEofBlock.begin() + 16, out); // the fixed header, up to BSIZE
    // BSIZE holds the member's whole length minus one, so a member of 28 bytes stores 27.
    // ParseBgzfMember adds the one back.
    Store16(static_cast<std::uint16_t>(total - 1), out + 16);
    // The footer follows the deflate data directly: the CRC-32 of the uncompressed bytes, then
    // their count (ISIZE).
    Store32(static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size())), deflated + size);
    Store32(static_cast<std::uint32_t>(data.size()), deflated + size + 4);
    return total;
}

/// Decodes the whole member `member` (described by `info`) into `out`, which
/// has exactly info.data_size bytes.
void DecodeMember(libdeflate_decompressor* d, std::span<const std::uint8_t> member, const BgzfMemberInfo& info,
                  std::uint8_t* out, std::uint64_t offset) {
    const std::uint8_t* deflated = member.data() + info.header_size;
    const std::size_t deflated_size = info.size - info.header_size - kBgzfFooterSize;
    std::uint8_t dummy = 0;
    // For an empty member `out` may be a null pointer, so the decoder gets a real address with a
    // room of 0 bytes.
    std::uint8_t* target = info.data_size == 0 ? &dummy : out;
    std::size_t produced = 0;
    const libdeflate_result rc =
        libdeflate_deflate_decompress_ex(d, deflated, deflated_size, target, info.data_size, nullptr, &produced);
    // The output room is exactly ISIZE, so running out of it means that the member holds more than
    // it declares, which deserves a clearer message than corrupt data.
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
        throw CodecError("bgzf: member" + At(offset) + " holds more than its ISIZE of " +
                         std::to_string(info.data_size) + " bytes");
    }
    if (rc != LIBDEFLATE_SUCCESS) {
        throw CodecError("bgzf: corrupt deflate data in the member" + At(offset));
    }
    // Because `produced` is passed, libdeflate reports success for a member that ends early, so
    // too few bytes have to be caught here.
    if (produced != info.data_size) {
        throw CodecError("bgzf: member" + At(offset) + " decodes to " + std::to_string(produced) +
                         " bytes, its ISIZE says " + std::to_string(info.data_size));
    }
    if (static_cast<std::uint32_t>(libdeflate_crc32(0, target, produced)) != info.crc32) {
        throw CodecError("bgzf: CRC-32 mismatch in the member" + At(offset));
    }
}

DecompressorPtr NewDecompressor() {
    DecompressorPtr d(libdeflate_alloc_decompressor());
    if (!d) {
        throw CodecError("bgzf: cannot make a decompressor");
    }
    return d;
}

// One member to decode: where it lies in its range's input and where its kept bytes go in that
// range's output. Jobs are built from headers alone, before anything is inflated, so they can run
// in any order.
struct DecodeJob {
    std::size_t in_offset;
    BgzfMemberInfo info;
    std::size_t out_offset;
    /// Decoded bytes at the member's start that are not kept.
    std::size_t head = 0;
    /// The range the member belongs to.
    std::size_t range = 0;
};

/// Decodes `jobs` of the ranges' inputs into their outputs; a member that
/// reaches past its output's end contributes only its first bytes, one with
/// a head only those after it.
void RunDecodeJobs(std::span<const BgzfRange> ranges, const std::vector<DecodeJob>& jobs, unsigned threads) {
    const unsigned workers = Workers(threads, jobs.size());
    std::vector<DecompressorPtr> decompressors;
    // Each worker has its own decompressor and scratch buffer, since neither can be shared while
    // in use. The scratch buffer keeps its capacity from one job to the next.
    std::vector<std::vector<std::uint8_t>> scratch(workers);
    for (unsigned w = 0; w < workers; ++w) {
        decompressors.push_back(NewDecompressor());
    }
    ParallelFor(jobs.size(), workers, [&](std::size_t j, unsigned worker) {
        const DecodeJob& job = jobs[j];
        const std::span<const std::uint8_t> in = ranges[job.range].in;
        const std::span<std::uint8_t> out = ranges[job.range].out;
        const std::span<const std::uint8_t> member = in.subspan(job.in_offset, job.info.size);
        const std::size_t room = out.size() - job.out_offset;
        // A member kept in full is decoded in place. One that is cut at either end must still be
        // decoded whole, as its length and CRC cover all of its bytes, so it goes through the
        // scratch buffer.
        if (job.head == 0 && job.info.data_size <= room) {
            DecodeMember(decompressors[worker].get(), member, job.info, out.data() + job.out_offset, job.in_offset);
        } else {
            std::vector<std::uint8_t>& buffer = scratch[worker];
            buffer.resize(job.info.data_size);
            DecodeMember(decompressors[worker].get(), member, job.info, buffer.data(), job.in_offset);
            // Nothing to copy (an empty output or member) must not reach
            // memcpy, whose pointers may then be null.
            const std::size_t kept = std::min<std::size_t>(room, job.info.data_size - job.head);
            if (kept > 0) {
                std::memcpy(out.data() + job.out_offset, buffer.data() + job.head, kept);
            }
        }
    });
}

} // namespace

// Reads the header and footer of the member at the start of `bytes`, which may run on past it;
// `offset` serves the messages only. The whole member must be present, because the CRC and ISIZE
// are at its end. The deflate data is not looked at. A returned size is never 0, so loops that
// step by it move forward.
BgzfMemberInfo ParseBgzfMember(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (bytes.size() < kFixedHeaderSize) {
        throw TruncatedDataError("BGZF stream ends inside the member header" + At(offset));
    }
    const std::uint8_t* p = bytes.data();
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) {
        throw CodecError("bgzf: no gzip member" + At(offset));
    }
    if (p[3] != kFlagExtra) {
        throw CodecError("bgzf: the member" + At(offset) + " has header flags " + std::to_string(p[3]) +
                         ", not the extra field alone");
    }
    // XLEN is the length of the extra field, so this is where the deflate data starts.
    const std::size_t header_size = kFixedHeaderSize + Load16(p + 10);
    if (bytes.size() < header_size) {
        throw TruncatedDataError("BGZF stream ends inside the member header" + At(offset));
    }
    std::optional<std::uint16_t> bsize;
    std::size_t field = kFixedHeaderSize;
    // Subfields have two id bytes, a 16-bit length and the data. Others than BC are stepped over,
    // so BC need not come first. Fewer than four bytes left at the end cannot hold a subfield and
    // are ignored.
    while (field + 4 <= header_size) {
        const std::size_t length = Load16(p + field + 2);
        // Without this check a length reaching past the extra field would make the BSIZE read
        // below take bytes from the deflate data or beyond the input.
        if (field + 4 + length > header_size) {
            throw CodecError("bgzf: malformed extra field in the member" + At(offset));
        }
        if (p[field] == 'B' && p[field + 1] == 'C' && length == 2) {
            bsize = Load16(p + field + 4);
        }
        field += 4 + length;
    }
    if (!bsize) {
        throw CodecError("bgzf: the member" + At(offset) + " has no BC field");
    }
    const std::size_t size = std::size_t{*bsize} + 1;
    // This keeps the footer reads behind the header and the deflate length computed in
    // DecodeMember from wrapping below zero.
    if (size < header_size + kBgzfFooterSize) {
        throw CodecError("bgzf: the member" + At(offset) + " has BSIZE " + std::to_string(*bsize) +
                         ", too small for its own header");
    }
    if (bytes.size() < size) {
        throw TruncatedDataError("BGZF stream ends inside the member" + At(offset));
    }
    BgzfMemberInfo info;
    info.size = static_cast<std::uint32_t>(size);
    info.header_size = static_cast<std::uint32_t>(header_size);
    info.crc32 = Load32(p + size - 8);
    info.data_size = Load32(p + size - 4);
    // ISIZE is a free 32-bit number in the input, and callers size buffers by it. The limit bounds
    // what a single member can make them allocate.
    if (info.data_size > kBgzfMaxMemberSize) {
        throw CodecError("bgzf: the member" + At(offset) + " has ISIZE " + std::to_string(info.data_size) + ", above " +
                         std::to_string(kBgzfMaxMemberSize));
    }
    return info;
}

std::vector<std::uint8_t> BgzfCompress(std::span<const std::uint8_t> data, const BgzfCompressOptions& options) {
    // Rounds up, so a last partial piece gets its own member; empty data gives 0 members.
    const std::size_t members = (data.size() + kBgzfMemberDataSize - 1) / kBgzfMemberDataSize;
    const unsigned workers = Workers(options.threads, members);
    std::vector<CompressorPtr> compressors;
    for (unsigned w = 0; w < std::max(1u, workers); ++w) {
        // libdeflate returns null for a level it does not support as well as for lack of memory,
        // so the message names the level.
        compressors.emplace_back(libdeflate_alloc_compressor(options.level));
        if (!compressors.back()) {
            throw CodecError("bgzf: cannot make a compressor at level " + std::to_string(options.level));
        }
    }
    // Each member is compressed into its own slot, then the slots are packed.
    std::vector<std::uint8_t> slots(members * kBgzfMaxMemberSize);
    std::vector<std::size_t> sizes(members);
    ParallelFor(members, workers, [&](std::size_t i, unsigned worker) {
        const std::size_t begin = i * kBgzfMemberDataSize;
        const std::size_t length = std::min(kBgzfMemberDataSize, data.size() - begin);
        sizes[i] = CompressMember(compressors[worker].get(), data.subspan(begin, length),
                                  slots.data() + i * kBgzfMaxMemberSize);
    });
    std::size_t total = kBgzfEofBlock.size();
    for (std::size_t s : sizes) {
        total += s;
    }
    std::vector<std::uint8_t> empty(kBgzfMaxMemberSize);
    // A member without data is written after the data members, followed by the fixed end-of-file
    // block. Empty input therefore yields these two pieces alone. The compressor of worker 0 is
    // free again, as ParallelFor has returned.
    const std::size_t empty_size = CompressMember(compressors[0].get(), {}, empty.data());
    total += empty_size;

    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (std::size_t i = 0; i < members; ++i) {
        const std::uint8_t* slot = slots.data() + i * kBgzfMaxMemberSize;
        out.insert(out.end(), slot, slot + sizes[i]);
    }
    out.insert(out.end(), empty.begin(), empty.begin() + static_cast<std::ptrdiff_t>(empty_size));
    out.insert(out.end(), kBgzfEofBlock.begin(), kBgzfEofBlock.end());
    return out;
}

// Adds up ISIZE values without decoding and stops at the first member that reaches `wanted`. The
// result can lie above it: two members of 60 bytes with 100 wanted give 120. A result below
// `wanted` means that the input ended first. Members after the stopping point are not parsed.
std::uint64_t BgzfDeclaredSize(std::span<const std::uint8_t> in, std::uint64_t wanted) {
    std::uint64_t total = 0;
    std::size_t in_pos = 0;
    while (total < wanted && in_pos < in.size()) {
        const BgzfMemberInfo info = ParseBgzfMember(in.subspan(in_pos), in_pos);
        total += info.data_size;
        in_pos += info.size;
    }
    return total;
}

void BgzfDecompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const BgzfDecodeOptions& options) {
    BgzfDecompress(in, 0, out, options);
}

void BgzfDecompress(std::span<const std::uint8_t> in, std::size_t skip, std::span<std::uint8_t> out,
                    const BgzfDecodeOptions& options) {
    const BgzfRange range{in, skip, out};
    BgzfDecompress(std::span<const BgzfRange>(&range, 1), options);
}

// Ranges share one job list, so many small ranges still fill the workers. Members are written
// concurrently, so the outputs of different ranges must not overlap.
void BgzfDecompress(std::span<const BgzfRange> ranges, const BgzfDecodeOptions& options) {
    std::vector<DecodeJob> jobs;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const std::span<const std::uint8_t> in = ranges[r].in;
        const std::size_t skip = ranges[r].skip;
        std::size_t in_pos = 0;
        std::size_t total = 0;
        // Counted in decoded bytes from the start of the range's input. With skip 10, an output of
        // 20 and members of 8, 8 and 20 bytes, 30 are needed: the first member gets no job, the
        // second has head 2 and fills output bytes 0-5, the third starts at output 6 and
        // contributes its first 14 bytes.
        const std::size_t needed = skip + ranges[r].out.size();
        // Walk the member headers first: it proves that the stream declares
        // enough data before any work is shared out. A range that fails
        // here does so after the ranges before it are decoded, as it would
        // one range after the other.
        try {
            while (total < needed) {
                if (in_pos >= in.size()) {
                    throw TruncatedDataError("BGZF stream holds " + std::to_string(total) + " bytes, " +
                                             std::to_string(needed) + " needed");
                }
                const BgzfMemberInfo info = ParseBgzfMember(in.subspan(in_pos), in_pos);
                // Members wholly inside the skipped bytes are not decoded.
                if (info.data_size > 0 && total + info.data_size > skip) {
                    jobs.push_back(
                        DecodeJob{in_pos, info, total > skip ? total - skip : 0, total < skip ? skip - total : 0, r});
                }
                total += info.data_size;
                in_pos += info.size;
            }
        } catch (...) {
            // The jobs collected so far include members of the failing range itself that precede
            // the bad spot. If one of them fails to decode, its exception leaves from here and
            // takes the place of the header error, as it would in a serial run.
            RunDecodeJobs(ranges, jobs, options.threads);
            throw;
        }
    }
    RunDecodeJobs(ranges, jobs, options.threads);
}

// Decodes a stream whose length is not known beforehand: the header walk yields the exact size,
// and the output is allocated once after it. Unlike BgzfDecompress it walks to the end of the
// input, so trailing bytes that form no member are an error.
std::vector<std::uint8_t> BgzfDecompressAll(std::span<const std::uint8_t> in, std::size_t max_output,
                                            const BgzfDecodeOptions& options) {
    std::vector<DecodeJob> jobs;
    std::size_t in_pos = 0;
    std::size_t total = 0;
    while (in_pos < in.size()) {
        const BgzfMemberInfo info = ParseBgzfMember(in.subspan(in_pos), in_pos);
        // `total` never exceeds max_output, so the subtraction cannot wrap, whereas adding the two
        // sizes first could. The limit is enforced on declared sizes, before the output is
        // allocated.
        if (info.data_size > max_output - total) {
            throw CodecError("bgzf: stream decodes to more than " + std::to_string(max_output) + " bytes");
        }
        if (info.data_size > 0) {
            jobs.push_back(DecodeJob{in_pos, info, total});
        }
        total += info.data_size;
        in_pos += info.size;
    }
    std::vector<std::uint8_t> out(total);
    const BgzfRange range{in, 0, out};
    RunDecodeJobs(std::span<const BgzfRange>(&range, 1), jobs, options.threads);
    return out;
}

void BgzfReader::DecompressorFree::operator()(libdeflate_decompressor* d) const noexcept {
    libdeflate_free_decompressor(d);
}

// The reader covers source bytes [begin, end); an end at or before begin makes an empty stream.
// Offsets used by the other methods, in messages too, count from begin.
BgzfReader::BgzfReader(ReadAt source, std::uint64_t begin, std::uint64_t end)
    : my_source(std::move(source)), my_begin(begin), my_length(end > begin ? end - begin : 0),
      my_decompressor(libdeflate_alloc_decompressor()) {
    if (!my_decompressor) {
        throw CodecError("bgzf: cannot make a decompressor");
    }
}

BgzfReader::~BgzfReader() = default;
BgzfReader::BgzfReader(BgzfReader&&) noexcept = default;
BgzfReader& BgzfReader::operator=(BgzfReader&&) noexcept = default;

// Returns up to `length` bytes at `offset`, fewer when the source ends early. The span points into
// the window, so it holds only until the next call that refills it.
std::span<const std::uint8_t> BgzfReader::SourceBytes(std::uint64_t offset, std::size_t length) {
    // Served from the read-ahead window when it covers the request.
    if (offset >= my_window_offset && offset - my_window_offset <= my_window.size() &&
        length <= my_window.size() - (offset - my_window_offset)) {
        // With a window of 262144 bytes at offset 0, a request at 200000 is served from it for up
        // to 62144 bytes. A longer one refills the window from 200000 on. The test compares
        // differences, so a large offset cannot overflow a sum.
        return std::span<const std::uint8_t>(my_window).subspan(offset - my_window_offset, length);
    }
    const std::uint64_t available = offset < my_length ? my_length - offset : 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(length, kReadAhead), available));
    my_window.resize(want);
    my_window_offset = offset;
    std::size_t got = 0;
    // The source may deliver less than asked, so it is called until the window is full; 0 bytes
    // means its end. A window that stays short is not an error here: ParseBgzfMember reports the
    // truncated member.
    while (got < want) {
        const std::size_t n = my_source(my_begin + offset + got, std::span<std::uint8_t>(my_window).subspan(got));
        if (n == 0) {
            break;
        }
        got += n;
    }
    my_window.resize(got);
    return std::span<const std::uint8_t>(my_window).subspan(0, std::min(length, got));
}

// Decodes the member at my_next into my_data, replacing what was there, and returns false at the
// end of the stream. An empty member, such as an end-of-file block, returns true with no data, so
// callers must not take empty data for the end.
bool BgzfReader::LoadMember() {
    if (my_next >= my_length) {
        return false;
    }
    const std::uint64_t offset = my_next;
    // A member is at most kBgzfMaxMemberSize bytes: ask for that much (or
    // what is left of the stream) and let the parser find its true length.
    const std::span<const std::uint8_t> bytes =
        SourceBytes(offset, static_cast<std::size_t>(std::min<std::uint64_t>(kBgzfMaxMemberSize, my_length - offset)));
    const BgzfMemberInfo info = ParseBgzfMember(bytes, offset);
    my_data.resize(info.data_size);
    DecodeMember(my_decompressor.get(), bytes.subspan(0, info.size), info, my_data.data(), offset);
    my_data_pos = 0;
    my_member_offset = offset;
    // Moves on only after the member has been decoded and checked.
    my_next = offset + info.size;
    return true;
}

// Positions the reader at decoded byte `in_member` of the member starting at `member_offset`. The
// stream's own length is a valid offset, from which reads yield nothing. member_offset must be the
// start of a member; that is found out when the member is parsed, which for in_member 0 is at the
// first read.
void BgzfReader::Seek(std::uint64_t member_offset, std::uint32_t in_member) {
    if (member_offset > my_length) {
        throw CodecError("bgzf: member offset " + std::to_string(member_offset) + " lies beyond the stream's " +
                         std::to_string(my_length) + " bytes");
    }
    my_next = member_offset;
    my_data.clear();
    my_data_pos = 0;
    if (in_member == 0) {
        return; // the member is decoded by the first read
    }
    // A position equal to the member's size is accepted: the next read then goes on with the
    // following member. At the end of the stream nothing can be loaded, and the message reports 0
    // bytes.
    if (!LoadMember() || in_member > my_data.size()) {
        throw CodecError("bgzf: offset " + std::to_string(in_member) + " lies beyond the " +
                         std::to_string(my_data.size()) + " bytes of the member" + At(member_offset));
    }
    my_data_pos = in_member;
}

// Fills `out` across member borders. A count below out.size() means that the stream has ended, not
// that more may come later.
std::size_t BgzfReader::Read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (my_data_pos == my_data.size()) {
            if (!LoadMember()) {
                break;
            }
            // Back to the test instead of copying, because the new member may be empty; several
            // empty members in a row are passed this way.
            continue;
        }
        const std::size_t n = std::min(out.size() - done, my_data.size() - my_data_pos);
        std::memcpy(out.data() + done, my_data.data() + my_data_pos, n);
        done += n;
        my_data_pos += n;
    }
    return done;
}

void BgzfReader::ReadFull(std::span<std::uint8_t> out) {
    const std::size_t got = Read(out);
    if (got < out.size()) {
        throw TruncatedDataError("BGZF stream ends after " + std::to_string(got) + " of " + std::to_string(out.size()) +
                                 " requested bytes");
    }
}

// Hands out the member at my_next as a whole, including empty ones. Bytes of the current member
// that Read has not taken yet are passed over.
std::optional<BgzfReader::Member> BgzfReader::NextMember() {
    if (!LoadMember()) {
        my_data.clear();
        my_data_pos = 0;
        return std::nullopt;
    }
    // Marks the member as consumed, so that a following Read starts with the next one. The
    // returned span points into my_data and is valid until another member is loaded or Seek is
    // called.
    my_data_pos = my_data.size();
    return Member{my_member_offset, std::span<const std::uint8_t>(my_data)};
}

} // namespace peltakit::codec
