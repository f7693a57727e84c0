#pragma once

/// GET /clonotype_chains and /chains of the "/trevik" group: pages of exact
/// subclonotypes of a clonotype and of exact chains of a clonotype chain,
/// with the reference context of their alignments on request.

#include "peltakit/trevikfile/ds/reader.h"
#include "server/api/common/handler.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace server::api::trevik::chains {

/// The concatenated universal reference of a consensus's U, V, D, J and C
/// genes, their display names (none for an absent gene) and start offsets.
struct UniversalReference {
    std::array<std::optional<std::string>, 5> Names;
    std::string Sequence;
    std::array<std::int64_t, 5> Starts{};
};
UniversalReference extractUniversalReferenceInfo(peltakit::trevikfile::ds::Reader& reader,
                                                 const peltakit::trevikfile::ds::ChainConsensus& consensus);

common::Handler LoadClonotypeChains(const common::RendererPtr& renderer);
common::Handler LoadExactChains(const common::RendererPtr& renderer);

} // namespace server::api::trevik::chains
