#pragma once

#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/semantic_version.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peltakit::peltaio {

/// Size of a section's header slot. The header JSON and at least one NUL
/// byte fill it; the section's first data block starts right after it.
constexpr std::int64_t kHeaderSpace = 4096;

/// The signed range of a section covers at most this many bytes of its data
/// blocks (32 MiB), so that opening a large file costs one bounded digest.
constexpr std::int64_t kMaxSignedBytes = 33554432;

/// One section header: a compact JSON object at the start of the section's
/// header slot, ended by the first NUL byte of the slot.
struct PeltaHeader {
    /// "version": format version of the section.
    SemanticVersion Version;
    /// "headerSize": the slot size, 4096.
    std::int64_t HeaderSize = 0;
    /// "blockOffset": offset of the first data block (slot start + 4096).
    std::int64_t BlockOffset = 0;
    /// "indexBlock": the section's index block (section object as gzip JSON).
    std::optional<PeltaBlock> IndexBlock;
    /// "nextHeaderOffset": where the next section's header starts (the end of
    /// this section); -1 when no section follows.
    std::int64_t NextHeaderOffset = 0;
    /// "timestamp": the section signature, 64 lower-case hexadecimal digits.
    std::string Timestamp;
    /// "p1", "p2": the signed byte range [P1, P2).
    std::int64_t P1 = 0;
    std::int64_t P2 = 0;
    /// "mode": a random non-negative integer drawn at signing.
    std::int64_t Mode = 0;

    /// The JSON object with the nine keys in the order "version",
    /// "headerSize", "blockOffset", "indexBlock", "nextHeaderOffset",
    /// "timestamp", "p1", "p2", "mode" ("indexBlock" null when absent).
    nlohmann::ordered_json ToJson() const;
    /// ToJson as compact text: what goes into the header slot.
    std::string Encode() const;

    /// Reads a header text (the bytes before the slot's first NUL). Keys are
    /// matched without regard to case; missing keys read as zero values
    /// (0.0.0, 0, "", no index block); unknown keys are ignored.
    /// @throws PeltaFormatError when the text is not a JSON object or a field
    /// has the wrong type; SemanticVersionError when "version" is malformed.
    static PeltaHeader Parse(std::string_view text);
    static PeltaHeader FromJson(const nlohmann::json& j);
};

} // namespace peltakit::peltaio
