/*
 * Groups a dataset's gem wells by the sample name they carry for one metadata type. The metadata
 * is read once and its gem wells are sorted first, because the grouping walks that list and
 * numbers names as it meets them. The names, their order and the gem-well index are all built in
 * that one pass.
 */
#include "server/api/trevik/utils/samples.h"

#include <algorithm>

namespace server::api::trevik::utils {

bool SampleMetadataNames::AddOrUpdateName(const std::string& name, std::int64_t gem_well) {
    auto it = Names.find(name);
    if (it == Names.end()) {
        Names.emplace(name, std::vector<std::int64_t>{gem_well});
        return true;
    }
    // A gem well already listed under the name is not added twice.
    if (std::find(it->second.begin(), it->second.end(), gem_well) == it->second.end()) {
        it->second.push_back(gem_well);
    }
    return false;
}

unsigned MetadataType(const std::string& sample_type) {
    static const std::map<std::string, unsigned> table = {{"", 0}, {"Donor", 1}, {"Origin", 2}, {"Library Id", 3}};
    const auto it = table.find(sample_type);
    return it == table.end() ? 0 : it->second;
}

SortedMetadata GetSortedMetadata(peltakit::trevikfile::ds::Reader& reader) {
    SortedMetadata out;
    out.Metadata = reader.GetSampleMetadata();
    for (const auto& [gem_well, info] : out.Metadata.PerGemWellInfo) {
        out.GemWells.push_back(gem_well);
    }
    std::sort(out.GemWells.begin(), out.GemWells.end());
    return out;
}

// With donors B, A, B on gem wells 1, 2, 3, Ordered is {B, A}, B holds wells 1 and 3, and
// GemWellToIndex is {1:0, 2:1, 3:0}.
SortedSampleNames SortSampleNames(const SortedMetadata& metadata, const std::string& sample_type) {
    SortedSampleNames out;
    const unsigned type = MetadataType(sample_type);
    std::map<std::string, std::size_t> index_of;
    for (const std::int64_t gem_well : metadata.GemWells) {
        // Each entry of GemWells must be a key of PerGemWellInfo, as GetSortedMetadata ensures.
        const auto& info = metadata.Metadata.PerGemWellInfo.at(gem_well);
        std::string name;
        switch (type) {
        case 1: name = info.Donor; break;
        case 2: name = info.Origin; break;
        case 3: name = info.LibraryId; break;
        // Type 0 lands here, so an unrecognised type is taken as the name of an additional column.
        default: {
            const auto it = info.AdditionalData.find(sample_type);
            if (it != info.AdditionalData.end()) {
                name = it->second;
            }
        }
        }
        if (name.empty()) {
            continue;
        }
        if (out.Names.AddOrUpdateName(name, gem_well)) {
            // Taken before the push, the size is the position the new name is about to get.
            index_of[name] = out.Ordered.size();
            out.Ordered.push_back(name);
        }
        out.GemWellToIndex[gem_well] = index_of.at(name);
    }
    return out;
}

SortedSampleNames GetSortedSampleNamesAndGemWells(peltakit::trevikfile::ds::Reader& reader,
                                                  const std::string& sample_type) {
    return SortSampleNames(GetSortedMetadata(reader), sample_type);
}

} // namespace server::api::trevik::utils
