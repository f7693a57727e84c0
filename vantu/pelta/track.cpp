/*
 * Fetches a clustering's labels by checking that the Assignments descriptor is there, reading its
 * block whole and handing out the 16-bit vector inside.
 */
#include "vantu/pelta/track.h"

#include "vantu/pelta/error.h"

namespace vantu::pelta {

std::vector<std::int16_t> read_clustering_assignments(const PeltaRawReader& reader,
                                                      const NimbalClustering& clustering) {
    if (!clustering.Assignments) {
        throw PeltaFormatError::missing_field("assignments");
    }
    PeltaDataBlock block = reader._read_entire_block(*clustering.Assignments);
    auto* labels = block.get_if<PeltaDataBlock::Tag::Int16>();
    if (labels == nullptr) {
        throw PeltaFormatError::unexpected_field_format("assignments");
    }
    // The block is local, so its vector can be moved out instead of copied.
    return std::move(*labels);
}

} // namespace vantu::pelta
