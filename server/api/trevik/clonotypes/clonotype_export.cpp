/*
 * Writes two CSV exports from a V(D)J dataset: a table of clonotypes with gene and CDR3 columns
 * per chain type, and a list of barcodes labelled with a filter name. Both handlers check the
 * target path, read filters from the JSON body, open the expression dataset if one is named and
 * apply the evidence name before exporting. The expression dataset matters only for cluster
 * filters, which pick cells by their expression cluster. The exporters gather their data first,
 * then create the file, write its rows and commit it last.
 */
#include "server/api/trevik/clonotypes/clonotype_export.h"

#include "server/api/common/renderer.h"
#include "server/api/trevik/pairing/pairing.h"
#include "server/api/trevik/utils/export_files.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/utils/form_decoder.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/path_utils.h"
#include "server/api/utils/response_utils.h"
#include "server/logging/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace server::api::trevik::clonotypes {

namespace td = peltakit::trevikds;
namespace ds = peltakit::trevikfile::ds;
using nlohmann::ordered_json;

namespace {

struct ClonotypeExportForm {
    std::string Path;
    std::string NimbalPath;
    std::string ExportPath;
    static const api::utils::FormFields<ClonotypeExportForm>& Fields() {
        static const api::utils::FormFields<ClonotypeExportForm> fields{
            api::utils::Field("Path", &ClonotypeExportForm::Path),
            api::utils::Field("NimbalPath", &ClonotypeExportForm::NimbalPath),
            api::utils::Field("ExportPath", &ClonotypeExportForm::ExportPath),
        };
        return fields;
    }
};

// The usual clonotype filters plus the label written beside each barcode.
struct ClonotypeBarcodesExportRequest {
    ClonotypeFilters Filters;
    std::string FilterName;
};

// Both parts are read from the same JSON object, so `filterName` sits beside the filter keys and
// not in an object of its own.
void from_json(const nlohmann::json& j, ClonotypeBarcodesExportRequest& v) {
    from_json(j, v.Filters);
    api::utils::ReadKey(j, "filterName", v.FilterName);
}

// Empty parts keep their place: "" and "X" give ";X", and an empty list gives an empty cell.
std::string Join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ";")); }

/// The export file's name without directory and extension.
std::string ExportStem(const std::string& path) {
    // Only the last extension is removed: "/tmp/a.b.csv" gives "a.b", and a name without a dot is
    // kept whole.
    const std::string name = api::utils::BaseName(path);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

} // namespace

// For "TRA" the names run from "tra_cdr3s" to "tra_c_genes". Their order must match the order in
// which ExportClonotypeCSV writes its six cells per type, or values land under the wrong header.
std::vector<std::string> getChainColumnNames(const std::string& chain_type) {
    std::string lower = chain_type;
    for (char& c : lower) {
        // The cast to unsigned char is required because std::tolower is undefined for negative
        // values other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return {lower + "_cdr3s",   lower + "_cdr3_nts", lower + "_v_genes",
            lower + "_d_genes", lower + "_j_genes",  lower + "_c_genes"};
}

// Writes one row per clonotype. `gex` is borrowed and may be null as long as no cluster filter is
// set; with one set, null throws std::runtime_error.
void ExportClonotypeCSV(ds::Reader& reader, const std::string& path, const ClonotypeFilters& filters,
                        peltakit::nimbal::NimbalReader* gex) {
    std::map<std::int64_t, std::int64_t> counts;
    // Stays empty when there is no cluster filter; otherwise it is filled with the clonotypes
    // found in the cluster and narrows the summary query.
    if (filters.Cluster) {
        if (gex == nullptr) {
            throw std::runtime_error("a cluster filter needs an expression dataset");
        }
        // A dataset read failure here is logged and ends the export without throwing, so the
        // handler still sends its 200 answer.
        const bool resolved = utils::OnDatasetReadFailure(
            [&] {
                counts = getClonotypeIdsForClusterFilter(reader, filters, *gex);
                return true;
            },
            [](const std::exception& e) {
                logging::Printf("clonotype export: cluster filter not resolved, nothing written: {}", e.what());
                return false;
            });
        if (!resolved) {
            return;
        }
        // An empty map would reach the summary query looking just like "no cluster filter", so an
        // empty cluster has to stop here.
        if (counts.empty()) {
            logging::Print("clonotype export: the cluster holds no paired clonotype, nothing written");
            return;
        }
    }
    // Every query runs before the file is touched, so a failed query leaves
    // the file at the path as it was.
    const td::RunInfo info = reader.GetRunInfo();
    const auto clonotypes = reader.GetClonotypeSummaryListForExport(&filters.List, counts);
    // Asked without filters, so a clonotype's proportion does not change with the filters of the
    // export: 5 barcodes of 200 give 0.025 either way.
    const std::int64_t total = reader.GetClonotypeListMetrics(nullptr).GetBarcodeCount();
    std::vector<std::string> chain_types = info.ChainTypes;
    // Header and rows both walk this sorted list, which keeps cells under their columns and makes
    // the column order independent of the run info.
    std::sort(chain_types.begin(), chain_types.end());
    utils::ExportFile file(path);
    std::vector<std::string> header = {"clonotype_id", "consensus_ids", "frequency", "proportion"};
    for (const auto& type : chain_types) {
        for (auto& name : getChainColumnNames(type)) {
            header.push_back(std::move(name));
        }
    }
    file.WriteRow(header);
    for (const td::ExportClonotype& c : clonotypes) {
        std::vector<std::string> consensus;
        std::vector<std::string> cells;
        for (const auto& type : chain_types) {
            std::vector<std::string> cdr3, nts, v, d, j, cg;
            // A clonotype without this chain type leaves the lists empty but still gets six blank
            // cells below, so the columns after it do not shift.
            if (const auto it = c.Chains.find(type); it != c.Chains.end()) {
                for (const td::ExportChain& chain : it->second) {
                    // Ids are written counting from 1: ClonotypeId 0 with ChainId 1 becomes
                    // "clonotype1_consensus_2". The list spans all chain types, in column order.
                    consensus.push_back(fmt::format("clonotype{}_consensus_{}", c.ClonotypeId + 1, chain.ChainId + 1));
                    cdr3.push_back(chain.Cdr3AaSequence);
                    nts.push_back(chain.Cdr3NtSequence);
                    // A missing gene adds an empty entry instead of none, so the n-th entry in
                    // each of the six cells describes the same chain.
                    v.push_back(chain.VName.value_or(""));
                    d.push_back(chain.DName.value_or(""));
                    j.push_back(chain.JName.value_or(""));
                    cg.push_back(chain.CName.value_or(""));
                }
            }
            for (const auto* list : {&cdr3, &nts, &v, &d, &j, &cg}) {
                cells.push_back(Join(*list));
            }
        }
        std::vector<std::string> row = {
            fmt::format("clonotype{}", c.ClonotypeId + 1), Join(consensus), std::to_string(c.Frequency),
            utils::FormatFixedShortest(static_cast<double>(c.Frequency) / static_cast<double>(total))};
        row.insert(row.end(), cells.begin(), cells.end());
        file.WriteRow(row);
    }
    // Reached only after all rows were written; an exception before this point skips the commit.
    file.Commit();
}

// Collects the barcodes first, then writes one row each. A selection without barcodes still
// produces a file holding just the header.
void ExportBarcodesCSV(ds::Reader& reader, const std::string& path, const ClonotypeFilters& filters,
                       const std::string& filter_name, peltakit::nimbal::NimbalReader* gex) {
    std::vector<std::string> barcodes;
    if (filters.Cluster) {
        if (gex == nullptr) {
            throw std::runtime_error("a cluster filter needs an expression dataset");
        }
        // Matches barcodes between the two datasets with the list filters applied, since clusters
        // are defined on expression barcodes.
        pairing::MatchedBarcodes matched = pairing::MatchBarcodes(reader, *gex, &filters.List, true);
        const barcodeIDsFilter cluster = newClusterIDsFilter(*gex, filters.Cluster);
        if (matched.Paired) {
            for (auto& b : matched.Barcodes) {
                // A barcode without an index in the expression dataset has no cluster and is
                // dropped. The lookup reads the text before the move below empties it.
                const auto index = pairing::GetVDJBarcode(b.Barcode, *matched.Paired, matched.GemIds);
                if (index && !cluster.FiltersOut(*index)) {
                    barcodes.push_back(std::move(b.Barcode));
                }
            }
        }
    } else {
        for (auto& b : reader.GetAllClonotypeListBarcodes(&filters.List).Barcodes) {
            barcodes.push_back(std::move(b.Barcode));
        }
    }
    utils::ExportFile file(path);
    // The second column is headed by the export file's own name: "/tmp/picked.csv" gives "picked",
    // with `filter_name` as the value in each row.
    file.WriteRow({"Barcode", ExportStem(path)});
    for (const std::string& b : barcodes) {
        file.WriteRow({b, filter_name});
    }
    file.Commit();
}

common::Handler ExportClonotypes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ClonotypeExportForm>(
            w, r, *renderer, utils::StrictDecoder(), [&](const ClonotypeExportForm& form, ds::Reader& reader) {
                // The export path is checked against both input datasets before the body is read
                // or anything is written.
                utils::CheckExportTarget(form.ExportPath,
                                         {utils::ResolveRelPath(form.Path), utils::ResolveRelPath(form.NimbalPath)});
                ClonotypeFilters filters;
                api::utils::UnmarshalJSONFromBody(r, filters);
                utils::NimbalReaderPtr gex;
                if (!form.NimbalPath.empty()) {
                    // A null reader means the request has already been ended, so the handler
                    // returns without sending an answer of its own.
                    gex = utils::OpenNimbalReaderOrEndRequest(r, utils::ResolveRelPath(form.NimbalPath));
                    if (!gex) {
                        return;
                    }
                }
                // Has to run before the export, which reads the filters as they stand. `gex` keeps
                // ownership of the reader, and the exporter gets a raw pointer that is null when
                // no NimbalPath was given.
                ApplyEvidenceName(filters);
                ExportClonotypeCSV(reader, form.ExportPath, filters, gex.get());
                renderer->JSON(w, 200, ordered_json::object());
            });
    };
}

// Follows the same steps as ExportClonotypes but also needs a filter name, and answers 400 for
// input it can reject before exporting.
common::Handler ExportClonotypeBarcodes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ClonotypeExportForm>(
            w, r, *renderer, utils::StrictDecoder(), [&](const ClonotypeExportForm& form, ds::Reader& reader) {
                utils::CheckExportTarget(form.ExportPath,
                                         {utils::ResolveRelPath(form.Path), utils::ResolveRelPath(form.NimbalPath)});
                ClonotypeBarcodesExportRequest request;
                api::utils::UnmarshalJSONFromBody(r, request);
                // Rejected here with a clear 400, so the exception for a missing expression
                // dataset in ExportBarcodesCSV is not reached from this handler.
                if (request.Filters.Cluster && form.NimbalPath.empty()) {
                    api::utils::RenderErrorJSON(*renderer, w, 400,
                                                "nimbalpath is empty when cluster filters are provided");
                    return;
                }
                utils::NimbalReaderPtr gex;
                if (!form.NimbalPath.empty()) {
                    gex = utils::OpenNimbalReaderOrEndRequest(r, utils::ResolveRelPath(form.NimbalPath));
                    if (!gex) {
                        return;
                    }
                }
                ApplyEvidenceName(request.Filters);
                if (request.FilterName.empty()) {
                    api::utils::RenderErrorJSON(*renderer, w, 400, "missing filterName from request");
                    return;
                }
                ExportBarcodesCSV(reader, form.ExportPath, request.Filters, request.FilterName, gex.get());
                renderer->JSON(w, 200, ordered_json::object());
            });
    };
}

} // namespace server::api::trevik::clonotypes
