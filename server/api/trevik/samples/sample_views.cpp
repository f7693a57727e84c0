/*
 * Summarises clonotype abundance per sample, compares two samples, and exports the top clonotypes
 * of one sample as a file. A sample is a named set of gem wells, so each path first resolves the
 * names for the requested type and then adds up the per-well abundance rows by clonotype.
 * LoadPairwiseSamples reduces these sums to histograms, which makePairwiseFrequencies turns into
 * sorted JSON. The export finishes its queries before it opens the target, and commits only after
 * the last row.
 */
#include "server/api/trevik/samples/sample_views.h"

#include "server/api/common/renderer.h"
#include "server/api/trevik/utils/export_files.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/trevik/utils/samples.h"
#include "server/api/utils/form_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace server::api::trevik::samples {

namespace td = peltakit::trevikds;
namespace ds = peltakit::trevikfile::ds;
using nlohmann::ordered_json;

namespace {

// Limits only the abundance list of each sample in the sample table; the barcode and clonotype
// totals there come from a separate query and are not cut.
constexpr std::size_t kMaxAbundances = 100;

struct SampleTableForm {
    std::string Path;
    std::string Type;
    static const api::utils::FormFields<SampleTableForm>& Fields() {
        static const api::utils::FormFields<SampleTableForm> fields{
            api::utils::Field("Path", &SampleTableForm::Path),
            api::utils::Field("Type", &SampleTableForm::Type),
        };
        return fields;
    }
};

// SampleA and SampleB must be sample names of the given Type; makeGemWellSet throws for any other
// name.
struct PairwiseSampleForm {
    std::string Path;
    std::string Type;
    std::string SampleA;
    std::string SampleB;
    static const api::utils::FormFields<PairwiseSampleForm>& Fields() {
        static const api::utils::FormFields<PairwiseSampleForm> fields{
            api::utils::Field("Path", &PairwiseSampleForm::Path),
            api::utils::Field("Type", &PairwiseSampleForm::Type),
            api::utils::Field("SampleA", &PairwiseSampleForm::SampleA),
            api::utils::Field("SampleB", &PairwiseSampleForm::SampleB),
        };
        return fields;
    }
};

// ClonotypeCount is 0 when the request does not set it, and it goes through CheckedCount before
// use. SampleName picks the clonotypes, while the output has a column for every sample of
// SampleType.
struct ExportTopClonotypesForm {
    std::string Path;
    std::int64_t ClonotypeCount = 0;
    std::string SampleType;
    std::string SampleName;
    std::string ExportPath;
    static const api::utils::FormFields<ExportTopClonotypesForm>& Fields() {
        static const api::utils::FormFields<ExportTopClonotypesForm> fields{
            api::utils::Field("Path", &ExportTopClonotypesForm::Path),
            api::utils::Field("ClonotypeCount", &ExportTopClonotypesForm::ClonotypeCount),
            api::utils::Field("SampleType", &ExportTopClonotypesForm::SampleType),
            api::utils::Field("SampleName", &ExportTopClonotypesForm::SampleName),
            api::utils::Field("ExportPath", &ExportTopClonotypesForm::ExportPath),
        };
        return fields;
    }
};

/// The gem wells of a sample.
/// @throws std::runtime_error "Sample name %s not found." for a name that is
/// no sample of the type.
std::set<std::int64_t> makeGemWellSet(const std::string& name, const utils::SortedSampleNames& names) {
    const auto it = names.Names.Names.find(name);
    if (it == names.Names.Names.end()) {
        throw std::runtime_error(fmt::format("Sample name {} not found.", name));
    }
    // The set drops repeated wells and gives the handlers a quick membership test for each
    // abundance row.
    return std::set<std::int64_t>(it->second.begin(), it->second.end());
}

/// A single-precision value as the JSON number of its shortest text.
double Float32Number(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating null, so the text is copied into a string before strtod reads
    // it.
    return std::strtod(std::string(text, result.ptr).c_str(), nullptr);
}

/// Barcode and clonotype totals of the gem wells.
peltakit::trevikfile::sqlite::ClonotypeListSummaryMetrics Totals(ds::Reader& reader,
                                                                 const std::vector<std::int64_t>& gem_wells) {
    // Only the gem wells are set, so the totals do not depend on any other filter the user may
    // have active.
    td::ClonotypeListFilters filters;
    filters.GemWells = gem_wells;
    return reader.GetClonotypeListMetrics(&filters);
}

// Writes one row per top clonotype of the chosen sample, with its chains joined by semicolons and
// then its share of each sample's barcodes.
void ExportTopClonotypeCSV(ds::Reader& reader, const ExportTopClonotypesForm& form) {
    const std::int64_t count = utils::CheckedCount("ClonotypeCount", form.ClonotypeCount);
    const utils::SortedSampleNames names = utils::GetSortedSampleNamesAndGemWells(reader, form.SampleType);
    // An unknown sample is refused instead of exporting the whole dataset.
    if (!names.Names.Names.contains(form.SampleName)) {
        throw utils::BadRequestError(fmt::format("Sample name {} not found.", form.SampleName));
    }
    const std::set<std::int64_t> wells = makeGemWellSet(form.SampleName, names);
    const std::size_t samples = names.Ordered.size();
    // Maps a clonotype to one sum per sample, placed by the sample's position in names.Ordered.
    // The header, the totals and the row cells use the same order, so they must change together.
    std::map<std::int64_t, std::vector<std::int64_t>> counts;
    for (const td::GemWellAbundance& row : reader.GetClonotypeAbundanceByGemWell()) {
        const auto s = names.GemWellToIndex.find(row.GemWell);
        // Wells that belong to no sample of this type are left out of the sums.
        if (s == names.GemWellToIndex.end()) {
            continue;
        }
        auto& slots = counts[row.ClonotypeId];
        // A new clonotype gets a zero for every sample, so samples it does not occur in show a
        // share of 0 and not an empty cell.
        if (slots.empty()) {
            slots.assign(samples, 0);
        }
        slots[s->second] += row.Abundance;
    }
    // The ranking uses the wells of the chosen sample only, although the counts above cover all
    // samples.
    const auto top = reader.GetTopClonotypesForGemWells(count, std::vector<std::int64_t>(wells.begin(), wells.end()));
    std::vector<std::int64_t> totals;
    // Runs one query per sample, ahead of the row loop, so the number of exported clonotypes does
    // not add queries.
    for (const std::string& name : names.Ordered) {
        totals.push_back(Totals(reader, names.Names.Names.at(name)).GetBarcodeCount());
    }

    // All reads are done by now, so a failing query throws before the export file is opened.
    utils::ExportFile file(form.ExportPath);
    std::vector<std::string> header = {"clonotype_id", "chain", "v_gene", "d_gene", "j_gene", "c_gene", "cdr3_aa"};
    header.insert(header.end(), names.Ordered.begin(), names.Ordered.end());
    file.WriteRow(header);
    auto join = [](const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ";")); };
    // There is no increment here because the inner loop moves i. That loop takes at least one
    // entry, since the first one always matches its own id, so the outer loop ends.
    for (std::size_t i = 0; i < top.size();) {
        const std::int64_t id = top[i].ClonotypeId;
        std::vector<std::string> chain, v, d, j, c, cdr3;
        // Collects the run of neighbouring entries with the same id. This relies on the reader
        // returning a clonotype's chains next to each other; otherwise the clonotype would get
        // several rows.
        for (; i < top.size() && top[i].ClonotypeId == id; ++i) {
            chain.push_back(top[i].ChainType);
            v.push_back(top[i].VGene);
            // A missing gene adds an empty string and is not skipped, so the nth part of every
            // column belongs to the same chain. Two chains of which only the second has a D gene
            // give ";" followed by that gene.
            d.push_back(top[i].DGene.value_or(""));
            j.push_back(top[i].JGene);
            c.push_back(top[i].CGene.value_or(""));
            cdr3.push_back(top[i].Cdr3Aa);
        }
        std::vector<std::string> row = {
            fmt::format("clonotype{}", id), join(chain), join(v), join(d), join(j), join(c), join(cdr3)};
        const auto it = counts.find(id);
        for (std::size_t s = 0; s < samples; ++s) {
            // A clonotype without any counted abundance gets empty cells, unlike the 0 of a sample
            // it is merely absent from. Otherwise the cell is a fraction: 5 of 200 barcodes give
            // 0.025.
            row.push_back(it == counts.end() ? std::string()
                                             : utils::FormatFixedShortest(static_cast<double>(it->second[s]) /
                                                                          static_cast<double>(totals[s])));
        }
        file.WriteRow(row);
    }
    // Comes after the last row, so an exception while rows are written skips the commit.
    file.Commit();
}

} // namespace

// Takes a histogram in which pairs[a][b] is the number of clonotypes with abundance a in the first
// sample and b in the second. The totals are the samples' whole abundances and serve only as
// divisors.
ordered_json makePairwiseFrequencies(const std::map<std::int64_t, std::map<std::int64_t, std::int64_t>>& pairs,
                                     std::int64_t total_a, std::int64_t total_b) {
    struct Entry {
        std::int64_t a, b, clonotypes;
    };
    std::vector<Entry> entries;
    for (const auto& [a, by_b] : pairs) {
        for (const auto& [b, n] : by_b) {
            entries.push_back(Entry{a, b, n});
        }
    }
    // The entries arrive ordered by a and then b, and the stable sort keeps that order among equal
    // clonotype counts, so the output is the same on every call.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& x, const Entry& y) { return x.clonotypes > y.clonotypes; });
    // Despite the key names, the result is a fraction and not multiplied by 100: 5 of 200 gives
    // 0.025. A total of 0 gives 0.0 and avoids the division.
    auto percent = [](std::int64_t count, std::int64_t total) {
        return total > 0 ? Float32Number(static_cast<float>(count) / static_cast<float>(total)) : 0.0;
    };
    ordered_json list = ordered_json::array();
    for (const Entry& e : entries) {
        list.push_back(ordered_json{{"sampleA", e.a},
                                    {"sampleAPercent", percent(e.a, total_a)},
                                    {"sampleB", e.b},
                                    {"sampleBPercent", percent(e.b, total_b)},
                                    {"clonotypes", e.clonotypes}});
    }
    return list;
}

// Sends one row per sample in sorted name order. With no samples the answer is an empty array.
common::Handler LoadSampleTable(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<SampleTableForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const SampleTableForm& form, ds::Reader& reader) {
                const utils::SortedSampleNames names = utils::GetSortedSampleNamesAndGemWells(reader, form.Type);
                ordered_json rows = ordered_json::array();
                const bool ok = utils::RunQueriesOrEndRequest(r, [&] {
                    // Read once and scanned again for each sample; only the totals need a query
                    // per sample.
                    const auto abundance = reader.GetClonotypeAbundanceByGemWell();
                    for (const std::string& name : names.Ordered) {
                        const auto& wells = names.Names.Names.at(name);
                        const auto metrics = Totals(reader, wells);
                        const std::set<std::int64_t> in(wells.begin(), wells.end());
                        std::map<std::int64_t, std::int64_t> sums;
                        for (const auto& row : abundance) {
                            if (in.contains(row.GemWell)) {
                                // Adds up the wells of the sample: a clonotype with 3 in one well
                                // and 2 in another counts as 5, not as two entries.
                                sums[row.ClonotypeId] += row.Abundance;
                            }
                        }
                        std::vector<std::int64_t> kept;
                        for (const auto& [id, sum] : sums) {
                            kept.push_back(sum);
                        }
                        // The sort must come before the cut so that the largest abundances are the
                        // ones kept. The clonotype ids are dropped, so the list shows only the
                        // distribution.
                        std::sort(kept.begin(), kept.end(), std::greater<>());
                        if (kept.size() > kMaxAbundances) {
                            kept.resize(kMaxAbundances);
                        }
                        rows.push_back(ordered_json{{"name", name},
                                                    {"barcodes", metrics.GetBarcodeCount()},
                                                    {"clonotypes", metrics.GetClonotypeCount()},
                                                    {"abundance", kept}});
                    }
                });
                // When the queries did not complete nothing is rendered, so a partly filled table
                // is never sent.
                if (ok) {
                    renderer->JSON(w, 200, rows);
                }
            });
    };
}

common::Handler LoadPairwiseSamples(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<PairwiseSampleForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const PairwiseSampleForm& form, ds::Reader& reader) {
                const utils::SortedSampleNames names = utils::GetSortedSampleNamesAndGemWells(reader, form.Type);
                // An unknown sample name throws here, before the abundance query runs.
                const std::set<std::int64_t> a = makeGemWellSet(form.SampleA, names);
                const std::set<std::int64_t> b = makeGemWellSet(form.SampleB, names);
                std::vector<td::GemWellAbundance> abundance;
                if (!utils::RunQueriesOrEndRequest(r, [&] { abundance = reader.GetClonotypeAbundanceByGemWell(); })) {
                    return;
                }
                std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> per_clonotype;
                for (const auto& row : abundance) {
                    if (a.contains(row.GemWell)) {
                        per_clonotype[row.ClonotypeId].first += row.Abundance;
                    } else if (b.contains(row.GemWell)) {
                        per_clonotype[row.ClonotypeId].second += row.Abundance;
                    }
                }
                std::int64_t total_a = 0, total_b = 0;
                std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> only_a, only_b, both;
                // For clonotypes with counts (3, 0), (3, 0) and (1, 2), only_a[3][0] becomes 2,
                // both[1][2] becomes 1, and the totals are 7 and 2.
                for (const auto& [id, counts] : per_clonotype) {
                    total_a += counts.first;
                    total_b += counts.second;
                    // The totals above include every clonotype, but one with no abundance in
                    // either sample enters none of the three histograms.
                    if (counts.first > 0 && counts.second > 0) {
                        ++both[counts.first][counts.second];
                    } else if (counts.first > 0) {
                        ++only_a[counts.first][counts.second];
                    } else if (counts.second > 0) {
                        ++only_b[counts.first][counts.second];
                    }
                }
                // All three lists use the same totals, so their fractions can be compared with
                // each other. They can be rendered only after the loop has completed the totals.
                renderer->JSON(w, 200,
                               ordered_json{{"sampleA", makePairwiseFrequencies(only_a, total_a, total_b)},
                                            {"sampleB", makePairwiseFrequencies(only_b, total_a, total_b)},
                                            {"intersect", makePairwiseFrequencies(both, total_a, total_b)}});
            });
    };
}

common::Handler ExportTopClonotypes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ExportTopClonotypesForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const ExportTopClonotypesForm& form, ds::Reader& reader) {
                // Comes before any query or write. The dataset's own resolved path is passed
                // along, so the target is checked against the file being read.
                utils::CheckExportTarget(form.ExportPath, {utils::ResolveRelPath(form.Path)});
                ExportTopClonotypeCSV(reader, form);
                // The empty object is only a sign of success; it is reached once the export has
                // been committed.
                renderer->JSON(w, 200, ordered_json::object());
            });
    };
}

} // namespace server::api::trevik::samples
