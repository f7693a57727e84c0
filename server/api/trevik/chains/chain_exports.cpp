/*
 * Exports the chains of one dataset as FASTA or CSV and answers feature metrics of a clonotype as
 * JSON. Each handler names a form type and gives RunWithDataset a body, which receives the decoded
 * form and a reader for the dataset. An export body checks the target path, calls its export
 * function and then answers with an empty object, so the data goes to disk and not into the
 * response. The two CSV exports gather their rows in memory before they open the target; the
 * metrics handler writes no file.
 */
#include "server/api/trevik/chains/chain_exports.h"

#include "server/api/common/headers.h"
#include "server/api/common/renderer.h"
#include "server/api/trevik/chains/chain_views.h"
#include "server/api/trevik/utils/export_files.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/utils/form.h"
#include "server/api/utils/form_decoder.h"
#include "server/api/utils/response_utils.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace server::api::trevik::chains {

namespace td = peltakit::trevikds;
namespace ds = peltakit::trevikfile::ds;
using nlohmann::ordered_json;

namespace {

// Fields() ties each form key to a member, and its table is built once, on the first call. The
// SequenceType default of 0 is not a valid choice: ExportExactChainSequenceFASTA refuses it.
struct ChainExportForm {
    std::string Path;
    std::int64_t ChainId = 0;
    std::int64_t SequenceType = 0;
    std::string ExportPath;
    static const api::utils::FormFields<ChainExportForm>& Fields() {
        static const api::utils::FormFields<ChainExportForm> fields{
            api::utils::Field("Path", &ChainExportForm::Path),
            api::utils::Field("ChainId", &ChainExportForm::ChainId),
            api::utils::Field("SequenceType", &ChainExportForm::SequenceType),
            api::utils::Field("ExportPath", &ChainExportForm::ExportPath),
        };
        return fields;
    }
};

// ClonotypeID is the number as the dataset has it; the export prints it plus one. The starred ids
// are passed on to the query that selects the rows.
struct ClonotypeChainsExportForm {
    std::string Path;
    std::int64_t ClonotypeID = 0;
    std::string ExportPath;
    std::vector<std::int64_t> StarredExactClonotypeIDs;
    static const api::utils::FormFields<ClonotypeChainsExportForm>& Fields() {
        static const api::utils::FormFields<ClonotypeChainsExportForm> fields{
            api::utils::Field("Path", &ClonotypeChainsExportForm::Path),
            api::utils::Field("ClonotypeID", &ClonotypeChainsExportForm::ClonotypeID),
            api::utils::Field("ExportPath", &ClonotypeChainsExportForm::ExportPath),
            api::utils::Field("StarredExactClonotypeIDs", &ClonotypeChainsExportForm::StarredExactClonotypeIDs),
        };
        return fields;
    }
};

struct ExactChainBarcodeExportForm {
    std::string Path;
    std::int64_t ExactClonotypeId = 0;
    std::string ExportPath;
    static const api::utils::FormFields<ExactChainBarcodeExportForm>& Fields() {
        static const api::utils::FormFields<ExactChainBarcodeExportForm> fields{
            api::utils::Field("Path", &ExactChainBarcodeExportForm::Path),
            api::utils::Field("ExactClonotypeId", &ExactChainBarcodeExportForm::ExactClonotypeId),
            api::utils::Field("ExportPath", &ExactChainBarcodeExportForm::ExportPath),
        };
        return fields;
    }
};

// ClonotypeId starts at 0, so its value alone cannot tell a field that was not sent from a 0 that
// was. The handler asks HasFormValue for that reason.
struct FeatureMetricsByClonotypeIdForm {
    std::string Path;
    std::int64_t ClonotypeId = 0;
    std::vector<std::string> FeatureIds;
    static const api::utils::FormFields<FeatureMetricsByClonotypeIdForm>& Fields() {
        static const api::utils::FormFields<FeatureMetricsByClonotypeIdForm> fields{
            api::utils::Field("Path", &FeatureMetricsByClonotypeIdForm::Path),
            api::utils::Field("ClonotypeId", &FeatureMetricsByClonotypeIdForm::ClonotypeId),
            api::utils::Field("FeatureIds", &FeatureMetricsByClonotypeIdForm::FeatureIds),
        };
        return fields;
    }
};

/// Whether the request's form carries a non-empty value for `key` (any case).
bool HasFormValue(const common::Request& r, const std::string& key) {
    for (const auto& [k, v] : api::utils::ParseForm(r).Pairs()) {
        if (common::EqualFold(k, key) && !v.empty()) {
            return true;
        }
    }
    return false;
}

// Writes one FASTA record. The header must already begin with ">", and the sequence goes on a
// single line whatever its length.
void Record(std::ostream& out, const std::string& header, const std::string& sequence) {
    out << header << '\n' << sequence << '\n';
}

} // namespace

// Id 3 with 12 barcodes gives ">exact_clonotype_3|barcodes:12". The id is printed unchanged,
// whereas ExportClonotypeChains adds one to the ids it prints.
std::string fastaDescriptionExactChain(const ds::ExactChain& chain) {
    return fmt::format(">exact_clonotype_{}|barcodes:{}", chain.ExactClonotypeId, chain.BarcodeCount);
}

// Sequence type 1 writes nucleotides and type 2 amino acids. Both use the same order of records:
// universal reference, donor reference if there is one, clonotype consensus, then one record for
// each exact chain.
void ExportExactChainSequenceFASTA(ds::Reader& reader, const td::ExactChainExportFilters& filters,
                                   const std::string& path) {
    const std::int64_t type = static_cast<std::int64_t>(filters.Sequence);
    // The handler casts whatever integer the form holds to the enum, so a value outside the two
    // types can get this far and has to be stopped before the queries below.
    if (type != 1 && type != 2) {
        throw td::invalidSequenceType(filters.Sequence);
    }
    // Everything is read before the file is touched; the FASTA goes to a
    // scratch file that replaces the target only once written completely.
    const ds::ExactChainList chains = reader.GetExactChainListForExport(filters);
    const ds::ChainConsensus consensus = reader.GetChainConsensusInfo(td::ChainConsensusParams{filters.ChainId});
    utils::ExportFile file(path);
    std::ostream& out = file.Stream();
    if (type == 1) {
        // For nucleotides the reference sequences are not taken from the consensus record but
        // looked up: the universal one is put together from the reader, the donor one is fetched
        // only if DonorV is set.
        const UniversalReference ref = extractUniversalReferenceInfo(reader, consensus);
        std::string donor;
        if (consensus.DonorV) {
            donor = reader.GetDonorReferenceInfo(*consensus.DonorV).NtSequence;
        }
        Record(out, ">universal_reference_concat", ref.Sequence);
        // The donor sequence was read further up, ahead of the first record, so a failing lookup
        // ends the export before a record is written.
        if (consensus.DonorV) {
            Record(out, ">donor_reference_concat", donor);
        }
        Record(out, ">clonotype_consensus", consensus.NtSequence);
        for (const auto& c : chains.GetChains()) {
            Record(out, fastaDescriptionExactChain(c), c.NtSequence);
        }
    } else {
        Record(out, ">universal_reference_concat", consensus.UniversalRefAaSequence);
        // For amino acids both references are part of the consensus record, and an empty string,
        // not an unset DonorV, means that there is no donor.
        if (!consensus.DonorRefAaSequence.empty()) {
            Record(out, ">donor_reference_concat", consensus.DonorRefAaSequence);
        }
        Record(out, ">clonotype_consensus", consensus.AaSequence);
        for (const auto& c : chains.GetChains()) {
            Record(out, fastaDescriptionExactChain(c), c.AaSequence);
        }
    }
    // Must come last, after both branches: an exception on the way skips it, and the target is
    // then not replaced.
    file.Commit();
}

// Turns a list with one row per chain into a table with one line per exact subclonotype, in which
// each chain has its own block of eight columns. If the query returns nothing, the file holds just
// the header line with no chain columns.
void ExportClonotypeChains(ds::Reader& reader, std::int64_t clonotype_id, const std::string& path,
                           const std::vector<std::int64_t>& starred) {
    const auto rows = reader.GetClonotypeChainListForExport(clonotype_id, starred);
    std::map<std::int64_t, std::size_t> group_of, row_of;
    for (const auto& row : rows) {
        // emplace ignores a key it already has, so indexes run from 0 without gaps in order of
        // first appearance. Chain ids 7, 9, 7 give 7 index 0 and 9 index 1.
        group_of.emplace(row.ChainID, group_of.size());
        row_of.emplace(row.ExactSubClonotypeID, row_of.size());
    }
    std::vector<td::FeatureExactClonotypeAntigenCount> features;
    // For other run types `features` stays empty, and the UMI and AS columns vanish from both
    // header and rows.
    if (reader.GetRunInfo().Type == td::RunTypeZUVA) {
        features = reader.GetClonotypeChainFeatureMetricsForExport(clonotype_id);
    }
    std::vector<std::string> header = {"clonotype_id", "exact_subclonotype_id", "number_barcodes"};
    for (const auto& f : features) {
        header.push_back("UMI_" + f.FeatureName);
        header.push_back("AS_" + f.FeatureName);
    }
    static const char* kChainColumns[] = {"v_gene", "d_gene", "j_gene",      "c_gene",
                                          "nt_seq", "aa_seq", "cdr3_nt_seq", "cdr3_aa_seq"};
    for (std::size_t g = 0; g < group_of.size(); ++g) {
        for (const char* name : kChainColumns) {
            // The suffix is the index of the chain in group_of, not its ChainID, so the first
            // chain seen gets "v_gene_0".
            header.push_back(fmt::format("{}_{}", name, g));
        }
    }
    const std::size_t feature_cells = 2 * features.size();
    // Each line starts with the full header width of empty cells. A subclonotype without a certain
    // chain therefore keeps eight blank cells there, and the columns after them stay in place.
    std::vector<std::vector<std::string>> out(row_of.size(), std::vector<std::string>(header.size()));
    std::vector<bool> filled(row_of.size(), false);
    for (const auto& row : rows) {
        auto& cells = out[row_of.at(row.ExactSubClonotypeID)];
        // A subclonotype with two chains appears in two rows. Its leading cells are the same for
        // the whole line, so only the first row fills them.
        if (!filled[row_of.at(row.ExactSubClonotypeID)]) {
            filled[row_of.at(row.ExactSubClonotypeID)] = true;
            // Ids are printed counting from one: ClonotypeID 0 becomes "clonotype1".
            cells[0] = fmt::format("clonotype{}", row.ClonotypeID + 1);
            cells[1] = fmt::format("exact_subclonotype{}", row.ExactSubClonotypeID + 1);
            cells[2] = std::to_string(row.NumberBarcodes);
            for (std::size_t f = 0; f < features.size(); ++f) {
                const auto& counts = features[f].CountsByExactClonotypeID;
                const auto it = counts.find(row.ExactSubClonotypeID);
                // Each feature has a pair of cells behind the three fixed ones: the feature at
                // index 1 uses cells 5 and 6. A subclonotype without counts for the feature gets
                // "0" in both, not a blank.
                cells[3 + 2 * f] = it == counts.end() ? "0" : utils::FormatShortest(it->second.MedianCount);
                cells[4 + 2 * f] = it == counts.end() ? "0" : utils::FormatShortest(it->second.MedianSpecificityScore);
            }
        }
        // With two features and the chain at index 1 this is 3 + 4 + 8 = 15, so the block covers
        // cells 15 to 22, the last eight of a header for two chains. The 8 has to equal the number
        // of entries in kChainColumns.
        const std::size_t base = 3 + feature_cells + 8 * group_of.at(row.ChainID);
        // The order must follow kChainColumns entry by entry, since only the position links a
        // value to its column name.
        const std::string values[] = {row.VGene,      row.DGene,      row.JGene,  row.CGene,
                                      row.NtSequence, row.AaSequence, row.Cdr3Nt, row.Cdr3Aa};
        for (std::size_t i = 0; i < 8; ++i) {
            cells[base + i] = values[i];
        }
    }
    // Opened only now, when all queries are done and the table is complete, so an error in the
    // dataset does not touch the target.
    utils::ExportFile file(path);
    file.WriteRow(header);
    for (const auto& cells : out) {
        file.WriteRow(cells);
    }
    file.Commit();
}

// Writes one barcode per line in a single column, without a header line. The strings are moved out
// of the list, which is not used again.
void ExportExactChainBarcodeCSV(ds::Reader& reader, std::int64_t exact_clonotype_id, const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    for (auto& b : reader.GetExactChainBarcodes(exact_clonotype_id)) {
        rows.push_back({std::move(b)});
    }
    utils::WriteCSV(path, rows);
}

// The returned handler keeps its own copy of the shared pointer, because it goes on being called
// long after this function has returned.
common::Handler ExportChainFASTAHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ChainExportForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const ChainExportForm& form, ds::Reader& reader) {
                // The dataset's own resolved path goes in together with the target, and the check
                // has to run before the export opens its file.
                utils::CheckExportTarget(form.ExportPath, {utils::ResolveRelPath(form.Path)});
                td::ExactChainExportFilters filters;
                filters.ChainId = form.ChainId;
                // The cast checks nothing; the export function tests the range and throws for a
                // type it does not know.
                filters.Sequence = static_cast<td::SequenceType>(form.SequenceType);
                ExportExactChainSequenceFASTA(reader, filters, form.ExportPath);
                // Sent only after the export returned, so a 200 means that the file was committed.
                renderer->JSON(w, 200, ordered_json::object());
            });
    };
}

common::Handler ExportClonotypeChainsCSVHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ClonotypeChainsExportForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const ClonotypeChainsExportForm& form, ds::Reader& reader) {
                utils::CheckExportTarget(form.ExportPath, {utils::ResolveRelPath(form.Path)});
                // The starred ids come last here but before the path in the form's meaning for the
                // query: they narrow or extend nothing in this function and are handed to the
                // reader as they are.
                ExportClonotypeChains(reader, form.ClonotypeID, form.ExportPath, form.StarredExactClonotypeIDs);
                renderer->JSON(w, 200, ordered_json::object());
            });
    };
}

common::Handler ExportExactChainBarcodeCSVHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ExactChainBarcodeExportForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const ExactChainBarcodeExportForm& form, ds::Reader& reader) {
                utils::CheckExportTarget(form.ExportPath, {utils::ResolveRelPath(form.Path)});
                ExportExactChainBarcodeCSV(reader, form.ExactClonotypeId, form.ExportPath);
                renderer->JSON(w, 200, ordered_json::object());
            });
    };
}

// Answers two lists of numbers for each exact clonotype, specificity scores and UMI counts, in
// which a position stands for a feature. featureLookup tells the client which position belongs to
// which feature id.
common::Handler FeatureMetricsByClonotypeId(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<FeatureMetricsByClonotypeIdForm>(
            w, r, *renderer, utils::LenientDecoder(),
            [&](const FeatureMetricsByClonotypeIdForm& form, ds::Reader& reader) {
                // An empty value counts as missing too. Both checks return before the query, each
                // with its own 400 answer.
                if (!HasFormValue(r, "ClonotypeId")) {
                    api::utils::RenderErrorJSON(*renderer, w, 400, "missing clonotype id");
                    return;
                }
                if (form.FeatureIds.empty()) {
                    api::utils::RenderErrorJSON(*renderer, w, 400, "missing feature ids");
                    return;
                }
                // A repeated id keeps the slot of its first appearance, so
                // every slot lies inside the lists.
                std::map<std::string, std::size_t> lookup;
                for (const std::string& id : form.FeatureIds) {
                    // The ids A, B, A give A slot 0 and B slot 1, and the lists below get a length
                    // of 2, not 3.
                    lookup.emplace(id, lookup.size());
                }
                const std::size_t n = lookup.size();
                peltakit::trevikfile::sqlite::ExactClonotypeFilterOptions options;
                options.ClonotypeID = form.ClonotypeId;
                options.FeatureIDs = form.FeatureIds;
                const auto rows = reader.DB().GetExactClonotypeAntigenCounts(options);
                std::map<std::int64_t, std::pair<std::vector<double>, std::vector<double>>> metrics;
                // Starting from 0 makes both maxima 0 when no row matches, and negative scores do
                // not pull the maximum below 0.
                double max_score = 0, max_umi = 0;
                for (const auto& row : rows) {
                    const auto slot = lookup.find(row.AntigenID);
                    // Rows for a feature that was not asked for have no slot and are left out of
                    // the maxima as well.
                    if (slot == lookup.end()) {
                        continue;
                    }
                    auto [it, added] = metrics.try_emplace(row.ExactClonotypeID);
                    if (added) {
                        // Fills both lists with zeros once per clonotype, so a feature without a
                        // row reads as 0. With slots A and B and a single row for B with score 2.5
                        // and count 10, the result is [0, 2.5] and [0, 10].
                        it->second = {std::vector<double>(n, 0), std::vector<double>(n, 0)};
                    }
                    it->second.first[slot->second] = row.MedianSpecificityScore;
                    it->second.second[slot->second] = row.MedianCount;
                    max_score = std::max(max_score, row.MedianSpecificityScore);
                    max_umi = std::max(max_umi, row.MedianCount);
                }
                ordered_json answer;
                ordered_json lookup_json = ordered_json::object();
                // Goes through the ids as sent, so the object lists them in the order of the
                // request; a repeated id just writes the same slot again.
                for (const std::string& id : form.FeatureIds) {
                    lookup_json[id] = lookup.at(id);
                }
                answer["featureLookup"] = std::move(lookup_json);
                ordered_json by_id = ordered_json::object();
                // The map is sorted by number, so clonotype 9 is added before 10, which sorting
                // the text keys would reverse.
                for (const auto& [id, m] : metrics) {
                    utils::AppendMember(by_id, std::to_string(id),
                                        ordered_json{{"specificity", m.first}, {"umi", m.second}});
                }
                answer["featureMetrics"] = std::move(by_id);
                answer["maxSpecificityScore"] = max_score;
                answer["maxUmi"] = max_umi;
                renderer->JSON(w, 200, answer);
            });
    };
}

} // namespace server::api::trevik::chains
