#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

namespace peltakit::peltaio {

/// The descriptor of one stored array: where its bytes lie in the file, what
/// its elements are and how they are encoded. JSON keys are the field names,
/// written in this order; read without regard to case, missing keys as 0.
/// Everything here comes from a file and is checked where it is used.
struct PeltaBlock {
    /// Offset of the block's first byte.
    std::int64_t Start = 0;
    /// Offset just past the block's last byte.
    std::int64_t End = 0;
    /// Element kind code (BlockKind).
    std::int64_t Kind = 0;
    /// Element count: values, strings (kind 24) or bytes (kinds 8, 25, 27, 28).
    std::int64_t ArraySize = 0;
    /// Bytes per string for kind 24; 1 for a BGZF index block; 0 otherwise.
    std::int64_t ArrayWidth = 0;
    /// 0 raw, 1 gzip, 2 BGZF (CompressionType).
    std::int64_t CompressionType = 0;
    /// For a BGZF block the descriptor of its index block; empty otherwise
    /// (null in JSON).
    std::unique_ptr<PeltaBlock> Index;

    PeltaBlock() = default;
    PeltaBlock(std::int64_t start, std::int64_t end, std::int64_t kind, std::int64_t array_size,
               std::int64_t array_width, std::int64_t compression_type)
        : Start(start), End(end), Kind(kind), ArraySize(array_size), ArrayWidth(array_width),
          CompressionType(compression_type) {}
    /// Copies deep, Index included.
    PeltaBlock(const PeltaBlock& other);
    PeltaBlock& operator=(const PeltaBlock& other);
    PeltaBlock(PeltaBlock&&) noexcept = default;
    PeltaBlock& operator=(PeltaBlock&&) noexcept = default;

    /// Compares every field, Index by value.
    friend bool operator==(const PeltaBlock& a, const PeltaBlock& b);

    /// The JSON object {"Start", "End", "Kind", "ArraySize", "ArrayWidth",
    /// "CompressionType", "Index"} in that order.
    nlohmann::ordered_json ToJson() const;

    /// Reads a descriptor object. Index nesting deeper than
    /// kMaxIndexNesting is refused.
    /// @throws PeltaFormatError when `j` is not an object or a field has the wrong type.
    static PeltaBlock FromJson(const nlohmann::json& j);
    static PeltaBlock FromJson(const nlohmann::ordered_json& j);

    /// Descriptors nest only one level in practice (a block and its index);
    /// the limit keeps hostile input from recursing without end.
    static constexpr int kMaxIndexNesting = 16;
};

void to_json(nlohmann::ordered_json& j, const PeltaBlock& block);
void to_json(nlohmann::json& j, const PeltaBlock& block);
void from_json(const nlohmann::json& j, PeltaBlock& block);
void from_json(const nlohmann::ordered_json& j, PeltaBlock& block);

} // namespace peltakit::peltaio
