#pragma once

/// Sample names of a Trevik dataset: its gem wells grouped by one kind of
/// sample metadata ("Donor", "Origin", "Library Id" or an additional column).

#include "peltakit/trevikfile/ds/reader.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace server::api::trevik::utils {

/// Sample name to the gem wells that carry it, in the order added.
struct SampleMetadataNames {
    std::map<std::string, std::vector<std::int64_t>> Names;
    /// True when the name was new.
    bool AddOrUpdateName(const std::string& name, std::int64_t gem_well);
};

/// 0 for an empty or unknown type, 1 Donor, 2 Origin, 3 Library Id.
unsigned MetadataType(const std::string& sample_type);

struct SortedMetadata {
    peltakit::trevikds::Metadata Metadata;
    std::vector<std::int64_t> GemWells; ///< ascending
};
SortedMetadata GetSortedMetadata(peltakit::trevikfile::ds::Reader& reader);

struct SortedSampleNames {
    SampleMetadataNames Names;
    std::vector<std::string> Ordered;                   ///< first-seen order over ascending gem wells
    std::map<std::int64_t, std::size_t> GemWellToIndex; ///< gem wells with a sample only
};
SortedSampleNames GetSortedSampleNamesAndGemWells(peltakit::trevikfile::ds::Reader& reader,
                                                  const std::string& sample_type);
/// The same grouping over already read metadata.
SortedSampleNames SortSampleNames(const SortedMetadata& metadata, const std::string& sample_type);

} // namespace server::api::trevik::utils
