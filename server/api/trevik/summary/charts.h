#pragma once

/// GET /summary/clonotypes, /summary/cdr3, /summary/genes,
/// /summary/genes/export, /summary/heatmap and /summary/isotypes of the
/// "/trevik" group, and the top-clonotype chart record that the clonotype
/// list answers share.

#include "peltakit/trevikfile/ds/reader.h"
#include "server/api/common/handler.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server::api::trevik::summary {

/// "IGH: V, D, J", the D part only when D is not empty.
std::string ChainLabel(const std::string& chain_type, const std::string& v, const std::string& d, const std::string& j);

/// The top-clonotype chart. Positions outside the lists are refused with
/// std::out_of_range, never written.
struct TopSampleClonotypes {
    std::optional<std::vector<std::string>> Samples;                            ///< "samples"
    std::vector<std::optional<std::vector<std::int64_t>>> Frequency;            ///< "frequency"
    std::optional<std::vector<std::optional<std::vector<std::string>>>> Chains; ///< "chains"
    std::int64_t NumClonotypes = 0;                                             ///< "numClonotypes"
    std::optional<std::vector<std::int64_t>> BarcodeCounts;                     ///< "barcodeCounts"

    void AddCounts(std::int64_t clonotypes, std::int64_t samples);
    void AddClonotype(std::int64_t position, std::int64_t frequency, std::int64_t sample);
    void InitChains(std::int64_t position, std::int64_t chain_count);
    void AddChain(std::int64_t position, std::int64_t chain_position, const std::string& chain_type,
                  const std::string& v, const std::string& d, const std::string& j);
    void AppendClChains();
    void AppendChain(std::int64_t position, const std::string& chain_type, const std::string& v,
                     const std::optional<std::string>& d, const std::string& j);
};
void to_json(nlohmann::ordered_json& j, const TopSampleClonotypes& v);

TopSampleClonotypes OverallTopClonotypes(peltakit::trevikfile::ds::Reader& reader, std::int64_t count);

common::Handler LoadTopClonotypes(const common::RendererPtr& renderer);
common::Handler LoadTopCdr3s(const common::RendererPtr& renderer);
common::Handler LoadGeneUsage(const common::RendererPtr& renderer);
common::Handler ExportGeneUsage(const common::RendererPtr& renderer);
common::Handler LoadVJHeatmap(const common::RendererPtr& renderer);
common::Handler LoadIsotypes(const common::RendererPtr& renderer);

} // namespace server::api::trevik::summary
