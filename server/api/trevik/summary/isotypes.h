/*
 * Holds barcode counts for antibody chains and declares the functions that read them from a
 * dataset and write them as JSON. The unpaired path adds an isotype straight to its counter. The
 * paired path first gathers rows per exact subclonotype with populateIsoCounts and then folds that
 * map into IsotypeCounts with updateCountsFromIsosPerExactCl, because a light chain can be matched
 * to its heavy chain once both rows are known.
 */
#pragma once

/// Barcode counts by antibody isotype, unpaired or split by the light chain
/// of the same exact subclonotype, for the whole dataset or per sample.

#include "peltakit/trevikfile/ds/reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace server::api::trevik::summary {

struct UnpairedIsotypeCounts {
    std::int64_t IGHA = 0, IGHD = 0, IGHE = 0, IGHG = 0, IGHM = 0, IGK = 0, IGL = 0;
};

// An unset member is left out of the JSON, so a paired result with IGK and IGL has no unpaired
// key.
struct IsotypeCounts {
    std::optional<UnpairedIsotypeCounts> IGK, IGL, Unpaired;
};

struct SampleIsotypeCounts {
    std::optional<std::vector<std::string>> Samples;
    // Isotypes[i] belongs to Samples[i] when samples are given.
    std::vector<IsotypeCounts> Isotypes;
};

void to_json(nlohmann::ordered_json& j, const UnpairedIsotypeCounts& v);
void to_json(nlohmann::ordered_json& j, const IsotypeCounts& v);
void to_json(nlohmann::ordered_json& j, const SampleIsotypeCounts& v);

struct IsotypeBarcodeCounts {
    std::int64_t Count = 0;
    std::string Chain;
    std::int64_t Barcodes = 0;
};
using ExactIsotype = std::map<unsigned, IsotypeBarcodeCounts>;
using IsosPerExactCl = std::map<std::int64_t, ExactIsotype>;

/// 1 heavy, 2 light, 0 otherwise (exact case).
unsigned IsotypeChainType(const std::string& isotype);
void addUnpairedIsotype(UnpairedIsotypeCounts& counts, const std::string& isotype, std::int64_t barcodes);
void addPairedIsotype(IsotypeCounts& counts, const std::string& light, const std::string& heavy, std::int64_t barcodes);
void populateIsoCounts(IsosPerExactCl& map, const std::string& isotype, std::int64_t exact_id, std::int64_t barcodes);
void updateCountsFromIsosPerExactCl(IsotypeCounts& counts, const IsosPerExactCl& map);

IsotypeCounts getIsotypeCounts(peltakit::trevikfile::ds::Reader& reader);
IsotypeCounts getPairedIsotypeCounts(peltakit::trevikfile::ds::Reader& reader);
// An unset result stands for a sample type the dataset lacks and reaches the client as null.
std::optional<SampleIsotypeCounts> getMultiSampleIsotypeCounts(peltakit::trevikfile::ds::Reader& reader,
                                                               const std::string& sample_type);
std::optional<SampleIsotypeCounts> getMultiSamplePairedIsotypeCounts(peltakit::trevikfile::ds::Reader& reader,
                                                                     const std::string& sample_type);

} // namespace server::api::trevik::summary
