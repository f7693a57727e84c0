#pragma once

// The analysis server's read-only reader of Nimbal dataset files.
//
//   NimbalReader reader = NimbalReader::open(path);     // walks the header chain
//   NimbalSection section = reader.get_section();       // first section's records
//   PeltaDataBlock block = reader.read_block(*section.Projections[0].Matrix);
//
// Each request opens its own reader; a reader serves one task at a time. It
// never writes, never checks a section signature and reads only the first
// section, the one the analysis pipeline wrote.

#include "vantu/pelta/nimbal_section.h"
#include "vantu/pelta/pelta_data_block.h"
#include "vantu/pelta/pelta_header.h"
#include "vantu/pelta/pelta_raw_reader.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::pelta {

/// Dataset readers: the one operation every reader offers.
class PeltaReader {
public:
    virtual ~PeltaReader() = default;

    /// Reads and parses the first section's index block anew on every call.
    /// @throws Error ("Unrecognized data block passed to get_section" when the
    /// block is no JSON or byte block), JsonError, and the block read's errors.
    virtual NimbalSection get_section() const = 0;
};

class NimbalReader : public PeltaRawReader, public PeltaReader {
public:
    /// A header longer than this without its NUL byte is refused: headers are
    /// a few hundred bytes, and the bound keeps a file without a NUL from
    /// being pulled into memory.
    static constexpr std::size_t kMaxHeaderBytes = std::size_t{16} << 20;

    /// Opens the dataset at `path` (kept as given) and parses every header of
    /// its chain. The chain ends at a nextHeaderOffset of -1, at one that,
    /// taken as unsigned, is not below the file size, or at one already read.
    /// @throws IoError when the file cannot be queried, opened or read;
    /// JsonError for a malformed header; Error for a header without a NUL
    /// byte (at the end of the file or within kMaxHeaderBytes).
    static NimbalReader open(std::string_view path);

    const std::string& path() const noexcept { return my_path; }
    /// The section headers in chain order; never empty.
    const std::vector<PeltaHeader>& headers() const noexcept { return my_headers; }

    /// The whole-block read over this reader's file.
    PeltaDataBlock read_block(const PeltaBlock& block) const { return _read_entire_block(block); }

    NimbalSection get_section() const override;

    NimbalReader(NimbalReader&&) noexcept = default;
    NimbalReader& operator=(NimbalReader&&) noexcept = default;

private:
    NimbalReader(std::string path, DatasetFile file, std::vector<PeltaHeader> headers)
        : PeltaRawReader(std::move(file)), my_path(std::move(path)), my_headers(std::move(headers)) {}

    std::string my_path;
    std::vector<PeltaHeader> my_headers;
};

} // namespace vantu::pelta
