#pragma once

#include "peltakit/error/peltakit_error.h"

/// Fragments access: the fragments of one genomic region, read from a
/// BGZF-compressed, position-sorted BED file (contig, start, end, barcode,
/// further fields ignored) through its tabix index, touching only the
/// compressed byte windows the index names for the region. The file lies
/// beside the dataset (ReadFragments) or on a web server (ReadFragmentsHTTP,
/// one HTTP range request per window); the dataset stores only the index
/// (ReadFragmentsIndex).
///
/// A fragment read either returns every fragment of the region or fails as a
/// whole (no partial list: fragments of earlier windows are dropped). Each
/// failure's cause is also written to the fragments log, since some callers
/// (the check of a chosen fragments location) turn a failure into a plain
/// "not found".

#include "peltakit/nimbal/formats/fragments_index.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/peltaio/pelta_file.h"
#include "peltakit/peltaio/pelta_reader.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal::formats {

/// One fragment: one line of the fragments file.
struct Fragment {
    std::string Chrom;
    /// 0-based first base.
    std::int64_t Start = 0;
    /// End, exclusive.
    std::int64_t End = 0;
    /// The barcode.
    std::string Name;

    friend bool operator==(const Fragment&, const Fragment&) = default;
};

/// A fragment read that failed; the text is the system's own where one is
/// fixed ("could not determine end bytes of fragments file from index",
/// "invalid response returned from server").
class FragmentsError : public peltakit::PeltakitError {
public:
    explicit FragmentsError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// Where fragment reads write the causes of their failures. The default
/// writes one line to standard error with a date and time prefix; a server
/// installs its own diagnostic log. Called from any request thread.
using FragmentsLogger = std::function<void(std::string_view message)>;

/// Replaces the fragments log (an empty function restores the default) and
/// returns the previous one.
FragmentsLogger SetFragmentsLogger(FragmentsLogger logger);

/// Limits of remote reads. A remote server that stops answering would
/// otherwise hold the request until the client gives up.
struct FragmentsHttpOptions {
    /// Time allowed to connect (per connection, redirects included).
    std::chrono::milliseconds ConnectTimeout{10000};
    /// Time allowed for the whole request of one window, redirects included.
    std::chrono::milliseconds TotalTimeout{120000};
    /// Redirects followed at most.
    long MaxRedirects = 10;
};

/// Reads the fragments file's tabix index out of its block: opens a block
/// stream on `record`.Data (raw or BGZF), decompresses it as gzip (all
/// members) and decodes it. The stream is closed on every path.
/// @throws FragmentsError when the record has no block; the stream's and
/// the decoders' failures (codec::CodecError, TabixIndexError).
TabixIndex ReadFragmentsIndex(peltaio::PeltaReader& reader, const NimbalFragmentsIndex& record);

/// The fragments of contig `chrom` overlapping [start, end), ordered by
/// start and then end, read from the local fragments file `file` (opened and
/// closed by the caller). An index without contigs gives an empty list
/// without touching the file.
/// @throws FragmentsError "could not determine end bytes of fragments file
/// from index" when the index's last contig has no statistics;
/// TabixIndexError for a contig the index does not know; peltaio::PeltaIoError
/// for a failed read; codec::CodecError for corrupt BGZF data; FragmentsError
/// for a line that is not a BED record.
std::vector<Fragment> ReadFragments(const TabixIndex& index, const peltaio::PeltaFile& file, std::string_view chrom,
                                    std::int64_t start, std::int64_t end);

/// As ReadFragments, from the file at `url` (http or https) with one ranged
/// GET per window. Only 206 answers are accepted; single-part bodies and
/// multipart/byteranges bodies are decoded; a body is never read past the
/// window it asked for (plus room for the part headers of a multipart
/// answer). Only http and https URLs are fetched, redirects included.
/// @throws as ReadFragments; FragmentsError "invalid response returned from
/// server" for a status other than 206, or with the transport's, the media
/// type's or the multipart reader's message.
std::vector<Fragment> ReadFragmentsHTTP(const TabixIndex& index, const std::string& url, std::string_view chrom,
                                        std::int64_t start, std::int64_t end, const FragmentsHttpOptions& options = {});

namespace detail {

/// A compressed byte window of the fragments file: file bytes [Begin, End).
struct Window {
    std::uint64_t Begin = 0;
    std::uint64_t End = 0;
};

/// Fetches a window and returns its bodies: one for a local read or a
/// single-part answer, one per part of a multipart answer. Each is decoded
/// on its own as the window.
using WindowFetcher = std::function<std::vector<std::vector<std::uint8_t>>(const Window& window)>;

/// The walk shared by the local and remote reads: index checks, chunk
/// windows, decoding, early stop, sorting and the final filter.
/// @throws FragmentsError, TabixIndexError, codec::CodecError and whatever
/// `fetch` throws.
std::vector<Fragment> ReadFragmentsWith(const TabixIndex& index, std::string_view chrom, std::int64_t start,
                                        std::int64_t end, const WindowFetcher& fetch);

/// Decodes the fragments of one chunk from its window: the BGZF data from
/// (member 0, begin_in_member) up to (member at end_member_offset,
/// end_in_member), read member by member; only whole lines count.
/// @throws codec::CodecError for corrupt BGZF data; FragmentsError for a
/// line that is not a BED record.
std::vector<Fragment> readFragmentsFromBlock(std::span<const std::uint8_t> window, std::uint32_t begin_in_member,
                                             std::uint64_t end_member_offset, std::uint32_t end_in_member);

/// Sorts `fragments` by start, then end, and keeps those that pass fragmentIn.
std::vector<Fragment> overlappingFragments(std::vector<Fragment> fragments, std::string_view chrom, std::int64_t start,
                                           std::int64_t end);

/// The overlap test: same contig, and a fragment starting after the
/// region's start starts before its end, otherwise it ends after its start.
bool fragmentIn(const Fragment& f, std::string_view chrom, std::int64_t start, std::int64_t end);

/// Writes `message` to the fragments log.
void LogFragments(std::string_view message);

} // namespace detail

} // namespace peltakit::nimbal::formats
