#include "peltakit/nimbal/formats/fragments.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/codec/codec_error.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace peltakit::nimbal::formats {
namespace {

/// A window reaches this far past its chunk's end member offset: the
/// largest BGZF member, so the member holding the chunk's end lies whole in
/// the window.
constexpr std::uint64_t kMaxMemberBytes = 65536;

/// A stored index larger than this is refused rather than read into memory.
constexpr std::size_t kMaxIndexStreamBytes = std::size_t{1} << 30;

std::mutex& LoggerLock() {
    static std::mutex lock;
    return lock;
}

FragmentsLogger& Logger() {
    static FragmentsLogger logger;
    return logger;
}

void DefaultLog(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line.append(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string Region(std::string_view chrom, std::int64_t start, std::int64_t end) {
    return std::string(chrom) + ":" + std::to_string(start) + "-" + std::to_string(end);
}

bool IsSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) noexcept {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

/// A decimal integer with an optional sign, the whole field.
bool ParseInteger(std::string_view field, std::int64_t& out) noexcept {
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (!field.empty() && field.front() == '-') {
            return false;
        }
    }
    const char* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, out);
    return ec == std::errc() && ptr == end && !field.empty();
}

/// One line in the four-column BED layout: split at tabs into at most five
/// parts, of which the first four are contig, start, end and name.
Fragment ParseBedLine(std::string_view line, std::size_t number) {
    line = Trim(line);
    // Field i is [begin[i], stop[i]); the fourth ends at the next tab, and
    // what follows it is the ignored fifth part.
    std::size_t begin[4] = {0, 0, 0, 0};
    std::size_t stop[4] = {0, 0, 0, 0};
    std::size_t n = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < line.size() && n < 4; ++i) {
        if (line[i] == '\t') {
            begin[n] = at;
            stop[n] = i;
            ++n;
            at = i + 1;
        }
    }
    if (n < 4) {
        begin[n] = at;
        stop[n] = line.size();
        ++n;
    }
    std::string_view parts[4];
    for (std::size_t i = 0; i < n; ++i) {
        parts[i] = line.substr(begin[i], stop[i] - begin[i]);
    }
    if (n < 4) {
        throw FragmentsError("fragments line " + std::to_string(number) + ": fewer than 4 fields");
    }
    Fragment f;
    if (!ParseInteger(parts[1], f.Start)) {
        throw FragmentsError("fragments line " + std::to_string(number) + ": invalid start \"" + std::string(parts[1]) +
                             "\"");
    }
    if (!ParseInteger(parts[2], f.End)) {
        throw FragmentsError("fragments line " + std::to_string(number) + ": invalid end \"" + std::string(parts[2]) +
                             "\"");
    }
    f.Chrom.assign(parts[0]);
    f.Name.assign(parts[3]);
    return f;
}

bool ByPosition(const Fragment& a, const Fragment& b) noexcept {
    return a.Start < b.Start || (a.Start == b.Start && a.End < b.End);
}

/// Cuts text fed in pieces into lines and parses each complete one.
class LineCutter {
public:
    void Feed(std::string_view piece) {
        std::size_t at = 0;
        if (!my_carry.empty()) {
            const void* hit = std::memchr(piece.data(), '\n', piece.size());
            if (hit == nullptr) {
                my_carry.append(piece);
                return;
            }
            const auto n = static_cast<std::size_t>(static_cast<const char*>(hit) - piece.data());
            my_carry.append(piece.substr(0, n));
            my_fragments.push_back(ParseBedLine(my_carry, ++my_lines));
            my_carry.clear();
            at = n + 1;
        }
        // memchr scans many bytes at a time, far faster than a byte loop.
        for (;;) {
            const void* hit = std::memchr(piece.data() + at, '\n', piece.size() - at);
            if (hit == nullptr) {
                break;
            }
            const auto n = static_cast<std::size_t>(static_cast<const char*>(hit) - piece.data());
            my_fragments.push_back(ParseBedLine(piece.substr(at, n - at), ++my_lines));
            at = n + 1;
        }
        my_carry.append(piece.substr(at));
    }

    /// Sizes the result for `total` bytes from the lines of the first
    /// `seen` bytes.
    void Reserve(std::size_t total, std::size_t seen) {
        const double per_byte = static_cast<double>(my_fragments.size() + 1) / static_cast<double>(seen);
        my_fragments.reserve(static_cast<std::size_t>(per_byte * static_cast<double>(total) * 1.05) + 16);
    }

    /// The fragments of the complete lines; a partial last line is dropped.
    std::vector<Fragment> Take() { return std::move(my_fragments); }

private:
    std::vector<Fragment> my_fragments;
    std::string my_carry;
    std::size_t my_lines = 0;
};

/// Stable sort by start, then end. Fragments files are sorted by start
/// already, so the common case only orders the ends within runs of equal
/// starts; anything else falls back to a full sort.
void SortByPosition(std::vector<Fragment>& fragments) {
    const auto by_start = [](const Fragment& a, const Fragment& b) { return a.Start < b.Start; };
    if (!std::is_sorted(fragments.begin(), fragments.end(), by_start)) {
        std::stable_sort(fragments.begin(), fragments.end(), ByPosition);
        return;
    }
    for (auto run = fragments.begin(); run != fragments.end();) {
        auto next = run + 1;
        while (next != fragments.end() && next->Start == run->Start) {
            ++next;
        }
        if (next - run > 1 && !std::is_sorted(run, next, ByPosition)) {
            std::stable_sort(run, next, ByPosition);
        }
        run = next;
    }
}

/// Closes a block stream on every path; a failure to close while another
/// failure is on its way is dropped in favour of that one.
class StreamCloser {
public:
    explicit StreamCloser(peltaio::PeltaBlockReader& stream) : my_stream(stream) {}
    ~StreamCloser() {
        if (!my_closed) {
            try {
                my_stream.Close();
            } catch (...) {
            }
        }
    }
    void Close() {
        my_closed = true;
        my_stream.Close();
    }

private:
    peltaio::PeltaBlockReader& my_stream;
    bool my_closed = false;
};

} // namespace

FragmentsLogger SetFragmentsLogger(FragmentsLogger logger) {
    std::lock_guard<std::mutex> guard(LoggerLock());
    std::swap(Logger(), logger);
    return logger;
}

namespace detail {

void LogFragments(std::string_view message) {
    FragmentsLogger logger;
    {
        std::lock_guard<std::mutex> guard(LoggerLock());
        logger = Logger();
    }
    if (logger) {
        logger(message);
    } else {
        DefaultLog(message);
    }
}

bool fragmentIn(const Fragment& f, std::string_view chrom, std::int64_t start, std::int64_t end) {
    if (f.Chrom != chrom) {
        return false;
    }
    return f.Start > start ? f.Start < end : f.End > start;
}

std::vector<Fragment> overlappingFragments(std::vector<Fragment> fragments, std::string_view chrom, std::int64_t start,
                                           std::int64_t end) {
    SortByPosition(fragments);
    std::erase_if(fragments, [&](const Fragment& f) { return !fragmentIn(f, chrom, start, end); });
    return fragments;
}

std::vector<Fragment> readFragmentsFromBlock(std::span<const std::uint8_t> window, std::uint32_t begin_in_member,
                                             std::uint64_t end_member_offset, std::uint32_t end_in_member) {
    // Walk the members from the window's start to the end member, or to the
    // end of the data when the window holds no member at that offset.
    struct Member {
        std::size_t Offset;
        codec::BgzfMemberInfo Info;
    };
    std::vector<Member> members;
    bool found_end = false;
    for (std::size_t at = 0; at < window.size();) {
        const codec::BgzfMemberInfo info = codec::ParseBgzfMember(window.subspan(at), at);
        members.push_back(Member{at, info});
        if (at == end_member_offset) {
            found_end = true;
            break;
        }
        at += info.size;
    }
    if (members.empty()) {
        return {};
    }
    if (begin_in_member > members.front().Info.data_size) {
        throw codec::CodecError("bgzf: in-member offset " + std::to_string(begin_in_member) +
                                " beyond the first member's " + std::to_string(members.front().Info.data_size) +
                                " bytes");
    }

    // The bytes taken from each member: from the begin in-member offset in
    // the first, whole members up to the end member, and of the end member up
    // to the end in-member offset. Reading through a member always ends one
    // byte into the next one, so at least one byte of the end member is
    // taken (when the chunk spans members).
    std::vector<std::pair<std::size_t, std::size_t>> take(members.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::size_t size = members[i].Info.data_size;
        std::size_t lo = i == 0 ? begin_in_member : 0;
        std::size_t hi = size;
        if (found_end && i + 1 == members.size()) {
            hi = std::min<std::size_t>(i == 0 ? end_in_member : std::max<std::uint32_t>(end_in_member, 1), size);
        }
        take[i] = {lo, std::max(lo, hi)};
        total += take[i].second - lo;
    }

    // The bytes taken are contiguous in the decoded stream: from the first
    // member's begin offset to the end member's end offset. They are
    // decoded in one go (the members on several threads when there are
    // many), then cut into lines; a last line without a newline is not read.
    // The first member's line density sizes the result.
    if (total == 0) {
        return {};
    }
    // A leading member none of whose bytes are taken is not decoded.
    std::size_t from = 0;
    while (take[from].second == take[from].first) {
        ++from;
    }
    std::size_t stop = 0;
    for (std::size_t i = from; i + 1 < members.size(); ++i) {
        stop += members[i].Info.data_size;
    }
    stop += take.back().second;
    const std::size_t first = take[from].first;
    const Member& last = members.back();
    std::vector<std::uint8_t> decoded(stop);
    codec::BgzfDecompress(window.subspan(members[from].Offset, last.Offset + last.Info.size - members[from].Offset),
                          decoded);
    const std::string_view text(reinterpret_cast<const char*>(decoded.data()) + first, stop - first);
    LineCutter lines;
    const std::size_t head = std::min(take[from].second - first, text.size());
    lines.Feed(text.substr(0, head));
    if (from + 1 < members.size()) {
        lines.Reserve(total, head);
    }
    lines.Feed(text.substr(head));
    return lines.Take();
}

std::vector<Fragment> ReadFragmentsWith(const TabixIndex& index, std::string_view chrom, std::int64_t start,
                                        std::int64_t end, const WindowFetcher& fetch) {
    if (index.References.empty()) {
        return {};
    }
    const TabixReference& last = index.References.back();
    if (!last.Stats) {
        throw FragmentsError("could not determine end bytes of fragments file from index");
    }
    const std::uint64_t end_bytes = VirtualFileOffset(last.Stats->End);

    std::vector<Fragment> collected;
    for (const TabixChunk& chunk : index.Chunks(chrom, start, end)) {
        const std::uint64_t begin_file = VirtualFileOffset(chunk.Begin);
        const std::uint64_t end_file = VirtualFileOffset(chunk.End);
        const Window window{begin_file, std::min(end_bytes, end_file + kMaxMemberBytes)};
        if (window.End <= window.Begin) {
            continue; // nothing of the chunk lies before the end of the data
        }
        std::vector<Fragment> fragments;
        for (const std::vector<std::uint8_t>& body : fetch(window)) {
            std::vector<Fragment> part = readFragmentsFromBlock(
                body, VirtualInMemberOffset(chunk.Begin), end_file - begin_file, VirtualInMemberOffset(chunk.End));
            if (fragments.empty()) {
                fragments = std::move(part);
            } else {
                fragments.insert(fragments.end(), std::make_move_iterator(part.begin()),
                                 std::make_move_iterator(part.end()));
            }
        }
        SortByPosition(fragments);
        if (fragments.empty()) {
            continue;
        }
        if (fragments.front().Start > end) {
            break; // sorted chunks: none after this one can reach back into the region
        }
        if (collected.empty()) {
            collected = std::move(fragments);
        } else {
            collected.insert(collected.end(), std::make_move_iterator(fragments.begin()),
                             std::make_move_iterator(fragments.end()));
        }
    }
    return overlappingFragments(std::move(collected), chrom, start, end);
}

} // namespace detail

TabixIndex ReadFragmentsIndex(peltaio::PeltaReader& reader, const NimbalFragmentsIndex& record) {
    if (!record.Data) {
        throw FragmentsError("fragments index record " + record.Name + " has no Data block");
    }
    const std::unique_ptr<peltaio::PeltaBlockReader> stream = reader.GetPeltaBlockReader(*record.Data);
    StreamCloser closer(*stream);
    std::vector<std::uint8_t> gzipped;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const peltaio::BlockReadResult r = stream->Read(buffer);
        gzipped.insert(gzipped.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.Count));
        if (gzipped.size() > kMaxIndexStreamBytes) {
            throw FragmentsError("fragments index block is larger than " + std::to_string(kMaxIndexStreamBytes) +
                                 " bytes");
        }
        if (r.EndOfData || r.Count == 0) {
            break;
        }
    }
    closer.Close();
    return TabixIndex::ParseGzip(gzipped);
}

std::vector<Fragment> ReadFragments(const TabixIndex& index, const peltaio::PeltaFile& file, std::string_view chrom,
                                    std::int64_t start, std::int64_t end) {
    try {
        return detail::ReadFragmentsWith(index, chrom, start, end, [&](const detail::Window& w) {
            std::vector<std::vector<std::uint8_t>> bodies(1);
            bodies[0].resize(static_cast<std::size_t>(w.End - w.Begin));
            // One read; a short read at the end of the file gives the bytes read.
            const std::size_t got = file.ReadAt(static_cast<std::int64_t>(w.Begin), bodies[0]);
            bodies[0].resize(got);
            return bodies;
        });
    } catch (const std::exception& e) {
        detail::LogFragments("fragments of " + Region(chrom, start, end) + " from " + file.Path() + ": " + e.what());
        throw;
    }
}

} // namespace peltakit::nimbal::formats
