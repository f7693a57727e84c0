#pragma once

/// GET /samples, /samples/pairwise and /samples/clonotypes/export of the
/// "/trevik" group.

#include "server/api/common/handler.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>

namespace server::api::trevik::samples {

/// Count in A to count in B to number of clonotypes, as the answer's list:
/// {"sampleA", "sampleAPercent", "sampleB", "sampleBPercent", "clonotypes"},
/// by number of clonotypes descending; percents are single-precision
/// fractions of the totals (0 when a total is not above 0).
nlohmann::ordered_json
makePairwiseFrequencies(const std::map<std::int64_t, std::map<std::int64_t, std::int64_t>>& pairs, std::int64_t total_a,
                        std::int64_t total_b);

common::Handler LoadSampleTable(const common::RendererPtr& renderer);
common::Handler LoadPairwiseSamples(const common::RendererPtr& renderer);
common::Handler ExportTopClonotypes(const common::RendererPtr& renderer);

} // namespace server::api::trevik::samples
