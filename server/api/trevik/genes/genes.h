#pragma once

/// GET /genes, /clonotypes/genes and /features/esc_metrics of the "/trevik"
/// group.

#include "server/api/common/handler.h"

namespace server::api::trevik::genes {

common::Handler LoadGenes(const common::RendererPtr& renderer);
common::Handler LoadClonotypeGenes(const common::RendererPtr& renderer);
common::Handler ExactSubClonotypeFeatureMetrics(const common::RendererPtr& renderer);

} // namespace server::api::trevik::genes
