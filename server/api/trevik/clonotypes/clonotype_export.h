#pragma once

/// POST /clonotypes/export and /clonotypes/export_barcodes: the filtered
/// clonotype list as a clonotype table, and its barcodes as one named group.

#include "server/api/common/handler.h"
#include "server/api/trevik/clonotypes/clonotype_list.h"

#include <string>
#include <vector>

namespace server::api::trevik::clonotypes {

/// The six column names of a chain type ("igh_cdr3s", ...).
std::vector<std::string> getChainColumnNames(const std::string& chain_type);

/// Writes the clonotype table. With a cluster filter that resolves to no
/// paired clonotype nothing is written.
void ExportClonotypeCSV(peltakit::trevikfile::ds::Reader& reader, const std::string& path,
                        const ClonotypeFilters& filters, peltakit::nimbal::NimbalReader* gex);
/// Writes "Barcode,<export file stem>" and one row per barcode.
void ExportBarcodesCSV(peltakit::trevikfile::ds::Reader& reader, const std::string& path,
                       const ClonotypeFilters& filters, const std::string& filter_name,
                       peltakit::nimbal::NimbalReader* gex);

common::Handler ExportClonotypes(const common::RendererPtr& renderer);
common::Handler ExportClonotypeBarcodes(const common::RendererPtr& renderer);

} // namespace server::api::trevik::clonotypes
