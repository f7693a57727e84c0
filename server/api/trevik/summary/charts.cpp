/*
 * Turns rows queried from a dataset reader into chart answers: JSON arrays for most requests and a
 * written table for the gene usage export. Each handler gives RunWithDataset a form type and a
 * callback, and the callback does its work with the filled form and the reader. The top-clonotype
 * chart is gathered in TopSampleClonotypes, whose methods depend on order: AddCounts must size the
 * frequency rows before AddClonotype adds to them, and a chain position must exist before labels
 * go into it. Rows of one clonotype have to be adjacent, because a change of ClonotypeId is what
 * opens a new chart position.
 */
#include "server/api/trevik/summary/charts.h"

#include "server/api/common/renderer.h"
#include "server/api/trevik/utils/export_files.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/trevik/utils/samples.h"
#include "server/api/utils/form_decoder.h"
#include "server/api/utils/response_utils.h"
#include "server/logging/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

namespace server::api::trevik::summary {

namespace td = peltakit::trevikds;
namespace ds = peltakit::trevikfile::ds;
using nlohmann::ordered_json;

namespace {

// Takes a signed index and tests it before the cast, because -1 turned into std::size_t would
// become a huge offset. A list of 3 accepts 0 to 2 and throws for the rest.
template <class T>
T& At(std::vector<T>& list, std::int64_t i) {
    if (i < 0 || i >= static_cast<std::int64_t>(list.size())) {
        throw std::out_of_range("chart position out of range");
    }
    return list[static_cast<std::size_t>(i)];
}

// SampleType decides the chart in LoadTopClonotypes: empty gives the overall chart, and SampleName
// is then not read. Otherwise SampleName picks the sample whose top clonotypes are charted.
struct TopClonotypesForm {
    std::string Path;
    std::int64_t ClonotypeCount = 0;
    std::string SampleType;
    std::string SampleName;
    static const api::utils::FormFields<TopClonotypesForm>& Fields() {
        // A function-local static is built once, on the first call, and its initialisation is
        // thread-safe, so the returned reference stays valid across requests.
        static const api::utils::FormFields<TopClonotypesForm> fields{
            api::utils::Field("Path", &TopClonotypesForm::Path),
            api::utils::Field("ClonotypeCount", &TopClonotypesForm::ClonotypeCount),
            api::utils::Field("SampleType", &TopClonotypesForm::SampleType),
            api::utils::Field("SampleName", &TopClonotypesForm::SampleName),
        };
        return fields;
    }
};

struct TopCdr3sForm {
    std::string Path;
    std::int64_t ClonotypeCount = 0;
    std::string Chain;
    static const api::utils::FormFields<TopCdr3sForm>& Fields() {
        static const api::utils::FormFields<TopCdr3sForm> fields{
            api::utils::Field("Path", &TopCdr3sForm::Path),
            api::utils::Field("ClonotypeCount", &TopCdr3sForm::ClonotypeCount),
            api::utils::Field("Chain", &TopCdr3sForm::Chain),
        };
        return fields;
    }
};

// An empty SampleType asks for one frequency row over the whole dataset; a filled one asks for one
// row per sample.
struct GeneUsageForm {
    std::string Path;
    std::string Gene;
    std::string Chain;
    std::string SampleType;
    static const api::utils::FormFields<GeneUsageForm>& Fields() {
        static const api::utils::FormFields<GeneUsageForm> fields{
            api::utils::Field("Path", &GeneUsageForm::Path),
            api::utils::Field("Gene", &GeneUsageForm::Gene),
            api::utils::Field("Chain", &GeneUsageForm::Chain),
            api::utils::Field("SampleType", &GeneUsageForm::SampleType),
        };
        return fields;
    }
};

// Format is compared without regard to case, and an empty one means plain counts.
struct GeneUsageExportForm {
    std::string Path;
    std::string Gene;
    std::string Chain;
    std::string ExportPath;
    std::string Format;
    static const api::utils::FormFields<GeneUsageExportForm>& Fields() {
        static const api::utils::FormFields<GeneUsageExportForm> fields{
            api::utils::Field("Path", &GeneUsageExportForm::Path),
            api::utils::Field("Gene", &GeneUsageExportForm::Gene),
            api::utils::Field("Chain", &GeneUsageExportForm::Chain),
            api::utils::Field("ExportPath", &GeneUsageExportForm::ExportPath),
            api::utils::Field("Format", &GeneUsageExportForm::Format),
        };
        return fields;
    }
};

struct VJHeatmapForm {
    std::string Path;
    std::string Chain;
    static const api::utils::FormFields<VJHeatmapForm>& Fields() {
        static const api::utils::FormFields<VJHeatmapForm> fields{
            api::utils::Field("Path", &VJHeatmapForm::Path),
            api::utils::Field("Chain", &VJHeatmapForm::Chain),
        };
        return fields;
    }
};

const api::utils::FormDecoder& ChartDecoder() { return utils::StrictDecoder(); }

// Charts the top clonotypes of one named sample, but shows their abundance in every sample of the
// type. The first query picks the clonotypes from the named sample's gem wells; the abundance rows
// are then narrowed to those clonotypes and added up per sample. If wells 1 and 2 both belong to
// sample 0 and hold 5 and 3 of a clonotype, its cell becomes 8.
TopSampleClonotypes MultiSampleTopClonotypes(ds::Reader& reader, const TopClonotypesForm& form, std::int64_t count) {
    const utils::SortedSampleNames names = utils::GetSortedSampleNamesAndGemWells(reader, form.SampleType);
    TopSampleClonotypes out;
    out.Samples = names.Ordered;
    // Rows start as null, one per sample. When the query below finds nothing they stay null, and
    // so do the chains and barcode counts.
    out.Frequency.assign(names.Ordered.size(), std::nullopt);
    const auto sample = names.Names.Names.find(form.SampleName);
    if (sample == names.Names.Names.end()) {
        throw std::runtime_error("Sample Name does not exist for this Sample Type.");
    }
    const auto rows = reader.GetTopClonotypesForGemWells(count, sample->second);
    if (rows.empty()) {
        return out;
    }
    out.Chains.emplace();
    // Clonotype id to its position along the chart, needed later because the abundance rows carry
    // only ids.
    std::map<std::int64_t, std::int64_t> position_of;
    std::int64_t k = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // There is one row per chain, so only a new id opens a position. Ids 7, 7, 9 give
        // positions 0, 0, 1 and leave k at 2.
        if (i == 0 || rows[i].ClonotypeId != rows[i - 1].ClonotypeId) {
            out.AppendClChains();
            position_of[rows[i].ClonotypeId] = k;
            ++k;
        }
        // k was already advanced when the position was opened, so the current clonotype sits at k
        // - 1.
        out.AppendChain(k - 1, rows[i].ChainType, rows[i].VGene, rows[i].DGene, rows[i].JGene);
    }
    // Has to wait for the loop, since k is the number of clonotypes actually found and may be
    // below count. It also has to come before AddClonotype, which refuses a null row.
    out.AddCounts(k, static_cast<std::int64_t>(names.Ordered.size()));
    out.BarcodeCounts.emplace();
    // Walking names.Ordered keeps the barcode counts parallel to Samples. NumClonotypes is taken
    // from the selected sample alone.
    for (const std::string& name : names.Ordered) {
        td::ClonotypeListFilters filters;
        filters.GemWells = names.Names.Names.at(name);
        const auto metrics = reader.GetClonotypeListMetrics(&filters);
        out.BarcodeCounts->push_back(metrics.GetBarcodeCount());
        if (name == form.SampleName) {
            out.NumClonotypes = metrics.GetClonotypeCount();
        }
    }
    for (const td::GemWellAbundance& row : reader.GetClonotypeAbundanceByGemWell()) {
        const auto c = position_of.find(row.ClonotypeId);
        const auto s = names.GemWellToIndex.find(row.GemWell);
        // The abundance query is not given the selection, so rows of other clonotypes, and of
        // wells that map to no sample of this type, are passed over here.
        if (c == position_of.end() || s == names.GemWellToIndex.end()) {
            continue;
        }
        out.AddClonotype(c->second, row.Abundance, static_cast<std::int64_t>(s->second));
    }
    return out;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char can hold for non-ASCII bytes.
std::string ToLower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string ToUpper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

// With an empty D the separator goes too: "IGK", "V1", "", "J2" gives "IGK: V1, J2".
std::string ChainLabel(const std::string& chain_type, const std::string& v, const std::string& d,
                       const std::string& j) {
    std::string label = chain_type + ": " + v + ", ";
    if (!d.empty()) {
        label += d + ", ";
    }
    return label + j;
}

// Gives the first `samples` rows `clonotypes` zeros each. Rows that already exist are replaced, so
// counts added earlier are lost, while rows past `samples` are left alone.
void TopSampleClonotypes::AddCounts(std::int64_t clonotypes, std::int64_t samples) {
    if (clonotypes < 0 || samples < 0) {
        throw std::out_of_range("chart size out of range");
    }
    // Only grows the list; the new entries are null until the loop below fills them.
    if (static_cast<std::int64_t>(Frequency.size()) < samples) {
        Frequency.resize(static_cast<std::size_t>(samples));
    }
    for (std::int64_t s = 0; s < samples; ++s) {
        At(Frequency, s) = std::vector<std::int64_t>(static_cast<std::size_t>(clonotypes), 0);
    }
}

// Adds to the cell instead of setting it, so repeated calls for the same position and sample
// accumulate. The sample, the row and the position are all checked before the cell is changed.
void TopSampleClonotypes::AddClonotype(std::int64_t position, std::int64_t frequency, std::int64_t sample) {
    auto& row = At(Frequency, sample);
    if (!row) {
        throw std::out_of_range("chart row not initialised");
    }
    auto& cell = At(*row, position);
    cell = utils::CheckedSum(cell, frequency);
}

// Replaces the list at an existing position with chain_count empty strings for AddChain to fill. A
// chain_count of 0 leaves a present but empty list, which is what AppendChain callers want.
void TopSampleClonotypes::InitChains(std::int64_t position, std::int64_t chain_count) {
    if (!Chains || chain_count < 0) {
        throw std::out_of_range("chart chains out of range");
    }
    At(*Chains, position) = std::vector<std::string>(static_cast<std::size_t>(chain_count));
}

// Overwrites a slot that InitChains made, so chain_position must be below the count given there.
// AppendChain grows the list instead.
void TopSampleClonotypes::AddChain(std::int64_t position, std::int64_t chain_position, const std::string& chain_type,
                                   const std::string& v, const std::string& d, const std::string& j) {
    if (!Chains) {
        throw std::out_of_range("chart chains out of range");
    }
    auto& list = At(*Chains, position);
    if (!list) {
        throw std::out_of_range("chart chain list not initialised");
    }
    At(*list, chain_position) = ChainLabel(chain_type, v, d, j);
}

// Opens one more position at the end with an empty list, creating Chains if it is still null. The
// new position equals the previous length.
void TopSampleClonotypes::AppendClChains() {
    if (!Chains) {
        Chains.emplace();
    }
    Chains->push_back(std::vector<std::string>());
}

// Creates a null list on demand, but Chains and the position must already exist. A missing D is
// passed as an empty string, which ChainLabel leaves out.
void TopSampleClonotypes::AppendChain(std::int64_t position, const std::string& chain_type, const std::string& v,
                                      const std::optional<std::string>& d, const std::string& j) {
    if (!Chains) {
        throw std::out_of_range("chart chains out of range");
    }
    auto& list = At(*Chains, position);
    if (!list) {
        list.emplace();
    }
    list->push_back(ChainLabel(chain_type, v, d.value_or(""), j));
}

// Unset optionals are written as null, not dropped, so the five keys are present in every answer.
// ordered_json keeps insertion order, which makes the order of these statements the order of the
// keys.
void to_json(ordered_json& j, const TopSampleClonotypes& v) {
    j = ordered_json::object();
    j["samples"] = v.Samples ? ordered_json(*v.Samples) : ordered_json(nullptr);
    ordered_json freq = ordered_json::array();
    for (const auto& row : v.Frequency) {
        freq.push_back(row ? ordered_json(*row) : ordered_json(nullptr));
    }
    j["frequency"] = std::move(freq);
    if (v.Chains) {
        ordered_json chains = ordered_json::array();
        for (const auto& list : *v.Chains) {
            chains.push_back(list ? ordered_json(*list) : ordered_json(nullptr));
        }
        j["chains"] = std::move(chains);
    } else {
        j["chains"] = nullptr;
    }
    j["numClonotypes"] = v.NumClonotypes;
    j["barcodeCounts"] = v.BarcodeCounts ? ordered_json(*v.BarcodeCounts) : ordered_json(nullptr);
}

// Builds a chart with a single frequency row and no sample names or barcode counts. It is sized by
// the requested count, not by what was found: a count of 10 with 4 clonotypes leaves six trailing
// zeros and six null chain lists.
TopSampleClonotypes OverallTopClonotypes(ds::Reader& reader, std::int64_t count) {
    count = utils::CheckedCount("ClonotypeCount", count);
    const auto rows = reader.GetTopClonotypes(count);
    TopSampleClonotypes out;
    out.AddCounts(count, 1);
    out.Chains.emplace(static_cast<std::size_t>(count));
    std::int64_t k = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == 0 || rows[i].ClonotypeId != rows[i - 1].ClonotypeId) {
            // The query returns at most `count` clonotypes; a store that
            // returns more is cut rather than written past the chart.
            if (k >= count) {
                break;
            }
            // Runs only on the first row of a clonotype, so its frequency is counted once however
            // many chain rows follow.
            out.AddClonotype(k, rows[i].Frequency, 0);
            // Turns the null entry into an empty list for the labels that follow.
            out.InitChains(k, 0);
            ++k;
        }
        out.AppendChain(k - 1, rows[i].ChainType, rows[i].VGene, rows[i].DGene, rows[i].JGene);
    }
    return out;
}

// The handler runs after this function has returned, so it keeps its own copy of the renderer
// pointer. The inner callback captures by reference and must therefore finish before
// RunWithDataset returns.
common::Handler LoadTopClonotypes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<TopClonotypesForm>(
            w, r, *renderer, ChartDecoder(), [&](const TopClonotypesForm& form, ds::Reader& reader) {
                // OverallTopClonotypes checks the count itself; the per-sample builder does not,
                // so the check is made in its argument.
                const TopSampleClonotypes chart =
                    form.SampleType.empty()
                        ? OverallTopClonotypes(reader, form.ClonotypeCount)
                        : MultiSampleTopClonotypes(reader, form,
                                                   utils::CheckedCount("ClonotypeCount", form.ClonotypeCount));
                renderer->JSON(w, 200, ordered_json(chart));
            });
    };
}

common::Handler LoadTopCdr3s(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<TopCdr3sForm>(
            w, r, *renderer, ChartDecoder(), [&](const TopCdr3sForm& form, ds::Reader& reader) {
                const std::int64_t count = utils::CheckedCount("ClonotypeCount", form.ClonotypeCount);
                std::vector<td::TopCdr3> rows;
                // A false result means the callback must stop without rendering an answer.
                if (!utils::RunQueriesOrEndRequest(r, [&] { rows = reader.GetTopCdr3s(count, form.Chain); })) {
                    return;
                }
                ordered_json answer;
                // Both arrays are created up front so that an empty result gives [] for each. They
                // are parallel: entry i of one belongs to entry i of the other.
                answer["cdr3s"] = ordered_json::array();
                answer["frequency"] = ordered_json::array();
                for (const auto& row : rows) {
                    answer["cdr3s"].push_back(row.Cdr3Aa);
                    answer["frequency"].push_back(row.Frequency);
                }
                renderer->JSON(w, 200, answer);
            });
    };
}

common::Handler LoadGeneUsage(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<GeneUsageForm>(
            w, r, *renderer, ChartDecoder(), [&](const GeneUsageForm& form, ds::Reader& reader) {
                ordered_json answer;
                if (form.SampleType.empty()) {
                    std::vector<td::GeneCount> rows;
                    if (!utils::RunQueriesOrEndRequest(r,
                                                       [&] { rows = reader.GetGeneCounts(form.Gene, form.Chain); })) {
                        return;
                    }
                    std::vector<std::string> genes;
                    std::vector<std::int64_t> counts;
                    for (const auto& row : rows) {
                        genes.push_back(row.Gene);
                        counts.push_back(row.Frequency);
                    }
                    answer["samples"] = nullptr;
                    // The counts are wrapped in an outer array so that frequency is a list of rows
                    // here too: counts 5, 2, 1 become [[5,2,1]].
                    answer["frequency"] = ordered_json::array({ordered_json(counts)});
                    answer["genes"] = genes;
                    renderer->JSON(w, 200, answer);
                    return;
                }
                std::vector<td::GeneCountWithWell> rows;
                if (!utils::RunQueriesOrEndRequest(
                        r, [&] { rows = reader.GetGeneCountsWithWell(form.Gene, form.Chain); })) {
                    return;
                }
                const utils::SortedSampleNames names =
                    utils::SortSampleNames(utils::GetSortedMetadata(reader), form.SampleType);
                std::vector<std::string> genes;
                std::map<std::string, std::size_t> gene_index;
                // Sparse sums keyed by sample index, then gene index. Gem wells of one sample
                // share a key and so add up.
                std::map<std::pair<std::size_t, std::size_t>, std::int64_t> totals;
                for (const auto& row : rows) {
                    const auto s = names.GemWellToIndex.find(row.GemWell);
                    // Skipping before the gene is registered keeps a gene found only in unmatched
                    // wells from getting an all-zero column.
                    if (s == names.GemWellToIndex.end()) {
                        continue;
                    }
                    // genes.size() is the index the gene will have if it is new; emplace ignores
                    // it for a known gene. The push_back below must follow at once to keep index
                    // and position equal.
                    auto [it, added] = gene_index.emplace(row.Gene, genes.size());
                    if (added) {
                        genes.push_back(row.Gene);
                    }
                    totals[{s->second, it->second}] += row.Frequency;
                }
                // Expands the sparse sums into a full matrix, samples down and genes across. If
                // sample 0 has only gene A with 4 and sample 1 only gene B with 2, the rows are
                // [4,0] and [0,2].
                ordered_json freq = ordered_json::array();
                for (std::size_t s = 0; s < names.Ordered.size(); ++s) {
                    ordered_json line = ordered_json::array();
                    for (std::size_t g = 0; g < genes.size(); ++g) {
                        const auto t = totals.find({s, g});
                        line.push_back(t == totals.end() ? 0 : t->second);
                    }
                    freq.push_back(std::move(line));
                }
                answer["samples"] = names.Ordered;
                answer["frequency"] = std::move(freq);
                answer["genes"] = genes;
                renderer->JSON(w, 200, answer);
            });
    };
}

// Writes one gene per line with its count or share. The target path and the format are both
// checked before the file object is created, so a wrong format produces a 400 answer and no
// output.
common::Handler ExportGeneUsage(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<GeneUsageExportForm>(
            w, r, *renderer, ChartDecoder(), [&](const GeneUsageExportForm& form, ds::Reader& reader) {
                utils::CheckExportTarget(form.ExportPath, {utils::ResolveRelPath(form.Path)});
                const std::vector<td::GeneCount> rows = reader.GetGeneCounts(form.Gene, form.Chain);
                const std::string format = ToLower(form.Format);
                if (!format.empty() && format != "frequency" && format != "percentage") {
                    api::utils::RenderErrorJSON(
                        *renderer, w, 400, "Format incorrect: '" + form.Format + "'.  Must be Percentage or Frequency");
                    return;
                }
                const peltakit::trevikfile::TrevikRun run = reader.GetRun(0);
                std::int64_t total = 0;
                for (const auto& row : rows) {
                    total += row.Frequency;
                }
                // A total of 0 falls back to plain counts, which avoids dividing by zero. The
                // fallback column label follows this same flag.
                const bool shares = format == "percentage" && total != 0;
                // Only non-empty parts are collected, so a run with a name but no description gets
                // no dangling " - ".
                std::vector<std::string> parts;
                if (!run.Name.empty()) {
                    parts.push_back(run.Name);
                }
                if (!run.Description.empty()) {
                    parts.push_back(run.Description);
                }
                std::string label = fmt::format("{}", fmt::join(parts, " - "));
                if (label.empty()) {
                    label = shares ? "percentage" : "frequency";
                }
                utils::ExportFile file(form.ExportPath);
                file.WriteRow({ToUpper(form.Gene) + "_gene_id", label});
                for (const auto& row : rows) {
                    // Shares are fractions of 1, not of 100, printed with six decimals: 1 out of 4
                    // is written as 0.250000.
                    file.WriteRow({row.Gene, shares ? fmt::format("{:f}", static_cast<float>(row.Frequency) /
                                                                              static_cast<float>(total))
                                                    : std::to_string(row.Frequency)});
                }
                // Comes after the last row and before the answer, so success is reported only once
                // the commit has returned.
                file.Commit();
                renderer->JSON(w, 200, ordered_json::object());
            });
    };
}

// Answers a matrix with one row per J gene and one column per V gene, where pairs that do not
// occur stay 0.
common::Handler LoadVJHeatmap(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<VJHeatmapForm>(
            w, r, *renderer, ChartDecoder(), [&](const VJHeatmapForm& form, ds::Reader& reader) {
                std::vector<td::VJPair> rows;
                if (!utils::RunQueriesOrEndRequest(r, [&] { rows = reader.GetVJPairs(form.Chain); })) {
                    return;
                }
                // The sets remove duplicates and sort the names; the binary searches below depend
                // on that order.
                std::set<std::string> v_set, j_set;
                for (const auto& row : rows) {
                    v_set.insert(row.VGene);
                    j_set.insert(row.JGene);
                }
                const std::vector<std::string> v_genes(v_set.begin(), v_set.end()), j_genes(j_set.begin(), j_set.end());
                std::vector<std::vector<std::int64_t>> freq(j_genes.size(),
                                                            std::vector<std::int64_t>(v_genes.size(), 0));
                for (const auto& row : rows) {
                    // Every gene was collected from these same rows, so lower_bound lands on the
                    // exact name and the distance is its index.
                    const auto vi = std::lower_bound(v_genes.begin(), v_genes.end(), row.VGene) - v_genes.begin();
                    const auto ji = std::lower_bound(j_genes.begin(), j_genes.end(), row.JGene) - j_genes.begin();
                    // The cell is assigned, not added to, which expects one row per V and J pair.
                    freq[static_cast<std::size_t>(ji)][static_cast<std::size_t>(vi)] = row.Frequency;
                }
                ordered_json answer;
                answer["frequency"] = freq;
                answer["vGenes"] = v_genes;
                answer["jGenes"] = j_genes;
                renderer->JSON(w, 200, answer);
            });
    };
}

} // namespace server::api::trevik::summary
