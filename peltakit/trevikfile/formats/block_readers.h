#pragma once

/// Readers of the blocks section 0 of a Trevik file points to: run metadata,
/// sample metadata and the database, which is written out to a working copy.

#include "peltakit/trevikds/types.h"
#include "peltakit/trevikfile/trevik_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace peltakit::trevikfile::formats {

/// The run metadata JSON of a run.
struct RunMetadata {
    std::vector<std::string> Chains;
    bool HasAntigenSignal = false;
};

/// What ReadRunInfo gives.
struct RunInfoParts {
    std::string Name;
    std::string Description;
    std::string RunType; ///< as stored, possibly empty
    RunMetadata Metadata;
};

/// True for the kinds that read as plain byte arrays (8, 25, 28).
bool IsByteArrayKind(std::int64_t kind) noexcept;

/// Refuses a block that does not read as a byte array.
/// @throws peltaio::PeltaFormatError "%s block kind %d is not a byte array".
void RequireByteArrayBlock(const peltaio::PeltaBlock& block, const char* what);

/// Reads the run's "Metadata" block whole.
/// @throws the container's errors; PeltaFormatError for a block that is not
/// a byte array or JSON that is not an object.
RunInfoParts ReadRunInfo(TrevikReader& reader, const TrevikRun& run);

/// Reads the "Contents" block whole and decodes it.
trevikds::Metadata ReadSampleMetadata(TrevikReader& reader, const TrevikSampleMetadata& entry);

/// The database bytes, decompressed.
std::vector<std::uint8_t> ReadDatabase(TrevikReader& reader, const TrevikDB& entry);

/// Writes the database block to a new scratch file beside `path` (mode
/// 0600, created exclusively) and renames it over `path` once complete, so
/// a file already at `path` is replaced, never rewritten, and a symbolic
/// link there is not followed. Raw and BGZF blocks are streamed in chunks;
/// gzip blocks are read whole.
/// @throws util::sys::IoError for create, write and rename errors;
/// FileFormatError "written file size not equal to internal size" when
/// the bytes written differ from the descriptor's ArraySize; the
/// container's read errors. On any failure the scratch file is removed and
/// `path` is left as it was.
void ReadDatabaseIntoFile(TrevikReader& reader, const TrevikDB& entry, const std::string& path);

} // namespace peltakit::trevikfile::formats
