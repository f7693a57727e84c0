#pragma once

// The container's section header and block descriptor as this reader keeps
// them. Both are stored as JSON, either as an object keyed by the field names
// below or as an array of the values in declaration order.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantu::pelta {

class JsonReader;

/// Descriptor of one stored array.
struct PeltaBlock {
    /// File offset of the block's first stored byte.
    std::int64_t Start = 0;
    /// File offset just past its last stored byte (not used by this reader).
    std::int64_t End = 0;
    /// Element kind (1 bool ... 14 float64, 24 strings, 25/27 JSON, 28 bytes).
    std::int32_t Kind = 0;
    /// Number of elements; for the byte kinds the number of uncompressed bytes.
    std::int64_t ArraySize = 0;
    /// Bytes per element of a fixed-width string block.
    std::int32_t ArrayWidth = 0;
    /// 0 none, 1 gzip, 2 BGZF.
    std::int32_t CompressionType = 0;
    /// Descriptor of the block's BGZF offset index; null when absent.
    std::unique_ptr<PeltaBlock> Index;

    PeltaBlock() = default;
    PeltaBlock(const PeltaBlock& other);
    PeltaBlock& operator=(const PeltaBlock& other);
    PeltaBlock(PeltaBlock&&) noexcept = default;
    PeltaBlock& operator=(PeltaBlock&&) noexcept = default;

    /// Field by field, the index chains included.
    bool operator==(const PeltaBlock& other) const;

    /// Reads a descriptor: the seven keys (Index optional, null meaning
    /// absent; others skipped) or an array of exactly 7 values.
    /// @throws JsonError
    static PeltaBlock read_json(JsonReader& in);
};

/// One section header, the JSON object at a header offset ended by a NUL byte.
struct PeltaHeader {
    std::string version;
    std::int32_t headerSize = 0;
    std::int64_t blockOffset = 0;
    /// The section's index block (its section object).
    PeltaBlock indexBlock;
    /// File offset of the next header; -1 on the last one.
    std::int64_t nextHeaderOffset = -1;
    std::string timestamp;
    std::int64_t p1 = 0;
    std::int64_t p2 = 0;
    std::int64_t mode = 0;

    bool operator==(const PeltaHeader& other) const = default;

    /// Parses one whole header text: the nine keys, all required, or an
    /// array of exactly 9 values; only whitespace around it.
    /// @throws JsonError
    static PeltaHeader parse(std::string_view text);
};

} // namespace vantu::pelta
