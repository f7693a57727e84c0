#pragma once

/// GET /chains/export (FASTA of one clonotype chain),
/// /chains/export_clonotype_chains (exact chains of a clonotype as CSV),
/// /barcode/export (barcodes of an exact subclonotype) and
/// /chains/feature_metrics (antigen metrics of a clonotype's exact
/// subclonotypes).

#include "peltakit/trevikfile/ds/reader.h"
#include "server/api/common/handler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace server::api::trevik::chains {

/// ">exact_clonotype_%d|barcodes:%d".
std::string fastaDescriptionExactChain(const peltakit::trevikfile::ds::ExactChain& chain);

/// @throws peltakit::trevikds::invalidSequenceType for a type other than 1
/// and 2 (nothing written); the reads' errors; std::runtime_error when the
/// file cannot be written completely.
void ExportExactChainSequenceFASTA(peltakit::trevikfile::ds::Reader& reader,
                                   const peltakit::trevikds::ExactChainExportFilters& filters, const std::string& path);
void ExportClonotypeChains(peltakit::trevikfile::ds::Reader& reader, std::int64_t clonotype_id, const std::string& path,
                           const std::vector<std::int64_t>& starred);
void ExportExactChainBarcodeCSV(peltakit::trevikfile::ds::Reader& reader, std::int64_t exact_clonotype_id,
                                const std::string& path);

common::Handler ExportChainFASTAHandler(const common::RendererPtr& renderer);
common::Handler ExportClonotypeChainsCSVHandler(const common::RendererPtr& renderer);
common::Handler ExportExactChainBarcodeCSVHandler(const common::RendererPtr& renderer);
common::Handler FeatureMetricsByClonotypeId(const common::RendererPtr& renderer);

} // namespace server::api::trevik::chains
