#pragma once

// Slide layout files: GPR (one physical slide: serial number, design name
// and every spot with its coordinates) and GAL (a layout design: spots by
// logical position plus per-block geometry). Both are ATF tables; see
// atf_reader.h for the record rules. Pure parsing: every call reads its own
// input and keeps nothing.

#include "peltakit/gpr/spot.h"

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::gpr {

/// Capture-area name to 1-based block number.
using BlockMap = std::map<std::string, std::int64_t>;

struct BlockMaps {
    BlockMap Fiducials;
    BlockMap Oligos;
};

using FiducialNames = std::map<std::string, std::string>;

struct GALHeaders {
    std::int64_t BlockCount = 0;
    std::string BlockType;
    BlockMaps Maps;
    FiducialNames FidNames;
};

struct GPRHeaders {
    std::string Barcode;
    std::string GALFile;
    BlockMaps Maps;
};

/// Geometry of one GAL block.
struct BlockInfo {
    std::int64_t BlockNum = 0;
    float XOrigin = 0;
    float YOrigin = 0;
    float Diameter = 0;
    std::int64_t XFeatures = 0;
    float XSpacing = 0;
    std::int64_t YFeatures = 0;
    float YSpacing = 0;
};

struct Spots {
    SpotArray Oligo;
    SpotArray Fiducial;
};

/// A GPR file's headers, and the spots of one capture area when read.
/// The areas of a GAL carry spots only.
struct GPR {
    std::optional<GPRHeaders> Headers;
    std::optional<Spots> SpotLists;
};

struct GAL {
    GALHeaders Headers;
    std::map<std::string, GPR> Areas;

    /// The area whose name sorts first (byte-wise), or nullptr without areas.
    const GPR* GetDefaultGPR() const;
};

/// Slide version of a layout design file name (the "GalFile" header), or
/// nullopt when the name is not known.
std::optional<int> SlideVersionOfGALFile(std::string_view name);
/// The default block maps of a slide version (0..3).
BlockMaps DefaultBlockMaps(int version);

/// Reads a whole GAL file.
/// @throws GPRFormatError, GALFormatError (400), and plain errors for open
/// and read failures and numbers that do not convert.
GAL ParseGAL(const std::string& path);

/// The block geometry of a GAL header map, indexed by block number - 1.
/// @throws GALFormatError, NumberFormatError.
std::vector<BlockInfo> ParseGALBlockInfo(const std::map<std::string, std::string>& headers, std::int64_t blockCount);

/// GPR headers only.
GPR ParseGPRHeadersFromReader(std::string_view text);
GPR ParseGPRHeadersFromFile(const std::string& path);

/// GPR headers and the spots of capture area `area`.
/// @throws InvalidAreaError when the slide has no such area, GPRFormatError,
/// and plain errors as above.
GPR ParseGPRFromReader(std::string_view text, const std::string& area);
GPR ParseGPRFromFile(const std::string& path, const std::string& area);

} // namespace peltakit::gpr
