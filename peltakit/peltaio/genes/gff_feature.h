#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peltakit::peltaio::genes {

/// One tag/value pair of a feature's attribute column.
using GffAttribute = std::pair<std::string, std::string>;

/// An annotation row viewed as a GFF feature; the fields are named after the
/// GFF columns they stand for. The annotation tables fill SeqId, Type, Start,
/// End, Strand and Attributes; the other columns stay empty.
struct GffFeature {
    /// Contig name.
    std::string SeqId;
    /// Empty: annotation tables carry no source column per row.
    std::string Source;
    /// Feature type: "gene", "exon", "UTR", or empty for an unknown type.
    std::string Type;
    std::int64_t Start = 0;
    std::int64_t End = 0;
    /// Empty: annotation tables carry no score.
    std::optional<double> Score;
    /// 1 plus, −1 minus, 0 unknown.
    std::int8_t Strand = 0;
    /// Empty: annotation tables carry no phase.
    std::optional<std::int8_t> Phase;
    /// Tag/value pairs in order.
    std::vector<GffAttribute> Attributes;

    friend bool operator==(const GffFeature&, const GffFeature&) = default;
};

} // namespace peltakit::peltaio::genes
