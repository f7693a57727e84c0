/*
 * Answers gene-name lookups and per-barcode feature metrics as JSON from one open dataset. In each
 * handler RunWithDataset supplies the decoded form and a reader, and a lambda runs the query,
 * reshapes the rows and renders them. The lambdas capture by reference, so they may only run while
 * the handler call is still active. Both gene handlers flatten their rows into (name, id) pairs
 * and share GroupByName; the metrics handler checks its words before it queries.
 */
#include "server/api/trevik/genes/genes.h"

#include "peltakit/trevikfile/sqlite/sql_access.h"
#include "server/api/common/renderer.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/utils/form_decoder.h"
#include "server/api/utils/response_utils.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

namespace server::api::trevik::genes {

namespace td = peltakit::trevikds;
namespace ds = peltakit::trevikfile::ds;
using nlohmann::ordered_json;

namespace {

// Gene goes to the reference gene query unchanged, so how an empty or partial name matches is
// decided by the reader and not here.
struct GeneQueryForm {
    std::string Path;
    std::string Gene;
    static const api::utils::FormFields<GeneQueryForm>& Fields() {
        // Built on the first call and then reused by every request, so the table must hold only
        // member pointers and no request data.
        static const api::utils::FormFields<GeneQueryForm> fields{
            api::utils::Field("Path", &GeneQueryForm::Path),
            api::utils::Field("Gene", &GeneQueryForm::Gene),
        };
        return fields;
    }
};

// V and J start as false, so a flag the request does not set reaches the gene filter as false.
// Gene is used as a name prefix.
struct ClonotypeGeneQueryForm {
    std::string Path;
    bool V = false;
    bool J = false;
    std::string Gene;
    static const api::utils::FormFields<ClonotypeGeneQueryForm>& Fields() {
        static const api::utils::FormFields<ClonotypeGeneQueryForm> fields{
            api::utils::Field("Path", &ClonotypeGeneQueryForm::Path),
            api::utils::Field("V", &ClonotypeGeneQueryForm::V),
            api::utils::Field("J", &ClonotypeGeneQueryForm::J),
            api::utils::Field("Gene", &ClonotypeGeneQueryForm::Gene),
        };
        return fields;
    }
};

// FeatureMetric and Scale stay plain text here. The handler turns them into numbers, which lets it
// answer an unknown word with its own 400 message.
struct ExactSubClonotypeFeatureMetricsForm {
    std::string Path;
    std::string FeatureID;
    std::string FeatureMetric;
    std::string Scale;
    static const api::utils::FormFields<ExactSubClonotypeFeatureMetricsForm>& Fields() {
        static const api::utils::FormFields<ExactSubClonotypeFeatureMetricsForm> fields{
            api::utils::Field("Path", &ExactSubClonotypeFeatureMetricsForm::Path),
            api::utils::Field("FeatureID", &ExactSubClonotypeFeatureMetricsForm::FeatureID),
            api::utils::Field("FeatureMetric", &ExactSubClonotypeFeatureMetricsForm::FeatureMetric),
            api::utils::Field("Scale", &ExactSubClonotypeFeatureMetricsForm::Scale),
        };
        return fields;
    }
};

/// (name, id) pairs grouped by name, ids in the order given, names sorted by bytes.
ordered_json GroupByName(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
    // The ordered map gives the sorted names, and push_back keeps the ids in input order. For
    // example (B, 4), (A, 9), (B, 2) becomes A with [9], then B with [4, 2]. A repeated pair keeps
    // its id twice.
    std::map<std::string, std::vector<std::int64_t>> by_name;
    for (const auto& [name, id] : entries) {
        by_name[name].push_back(id);
    }
    // Starts as an explicit array, so no entries give [] and not null.
    ordered_json genes = ordered_json::array();
    for (const auto& [name, ids] : by_name) {
        genes.push_back(ordered_json{{"ids", ids}, {"name", name}});
    }
    return genes;
}

} // namespace

// The renderer is captured by value because the returned handler outlives this call, and with it
// the reference parameter.
common::Handler LoadGenes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<GeneQueryForm>(w, r, *renderer, utils::LenientDecoder(),
                                             [&](const GeneQueryForm& form, ds::Reader& reader) {
                                                 peltakit::trevikfile::sqlite::RefGeneList list;
                                                 try {
                                                     list = reader.GetReferenceGeneList(form.Gene);
                                                 } catch (const peltakit::trevikfile::sqlite::SqlError& e) {
                                                     // A failed gene query is logged and the handler
                                                     // returns without rendering any JSON. Only SqlError
                                                     // is treated this way; other exceptions leave the
                                                     // lambda.
                                                     utils::LogEmptyAnswer(r, e.what());
                                                     return;
                                                 }
                                                 std::vector<std::pair<std::string, std::int64_t>> entries;
                                                 for (std::int64_t i = 0; i < list.GetLength(); ++i) {
                                                     entries.emplace_back(list.GetGeneName(i), list.GetGeneId(i));
                                                 }
                                                 renderer->JSON(w, 200, ordered_json{{"genes", GroupByName(entries)}});
                                             });
    };
}

// Works like LoadGenes but reads only genes that the clonotype query returns for the V, J and
// prefix filter. An SqlError is not caught here, so it leaves the lambda.
common::Handler LoadClonotypeGenes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ClonotypeGeneQueryForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const ClonotypeGeneQueryForm& form, ds::Reader& reader) {
                td::GeneFilter filter;
                filter.V = form.V;
                filter.J = form.J;
                filter.NamePrefix = form.Gene;
                std::vector<std::pair<std::string, std::int64_t>> entries;
                for (const td::Gene& g : reader.GetClonotypeGenes(filter)) {
                    entries.emplace_back(g.Name, g.ID);
                }
                // No match is sent as null, while LoadGenes sends [] in the same case. Clients see
                // the difference, so GroupByName must not be called unconditionally here.
                ordered_json genes = entries.empty() ? ordered_json(nullptr) : GroupByName(entries);
                renderer->JSON(w, 200, ordered_json{{"genes", std::move(genes)}});
            });
    };
}

// Sends one value per barcode together with the smallest and largest value. Both words are checked
// before the query, so a bad request costs no metric read.
common::Handler ExactSubClonotypeFeatureMetrics(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ExactSubClonotypeFeatureMetricsForm>(
            w, r, *renderer, utils::LenientDecoder(),
            [&](const ExactSubClonotypeFeatureMetricsForm& form, ds::Reader& reader) {
                static const std::map<std::string, std::uint64_t> metrics = {{"umi", 1}, {"specificity", 2}};
                static const std::map<std::string, unsigned> scales = {{"linear", 1}, {"log10", 2}};
                const auto m = metrics.find(form.FeatureMetric);
                // An unknown or empty metric name becomes 0, which the range check below refuses
                // with a 400.
                const std::uint64_t metric = m == metrics.end() ? 0 : m->second;
                if (metric < 1 || metric > 3) {
                    api::utils::RenderErrorJSON(*renderer, w, 400, "unrecognized metric type");
                    return;
                }
                // An empty Scale means linear. A word that is given but unknown becomes 0 and is
                // refused, so it does not fall back to linear.
                unsigned scale = 1;
                if (!form.Scale.empty()) {
                    const auto s = scales.find(form.Scale);
                    scale = s == scales.end() ? 0 : s->second;
                }
                if (scale != 1 && scale != 2) {
                    api::utils::RenderErrorJSON(*renderer, w, 400, "unrecognized scale type");
                    return;
                }
                const auto rows = reader.GetExactSubClonotypeFeatureMetrics(form.FeatureID,
                                                                            static_cast<td::FeatureMetricType>(metric));
                // Both bounds start at 0, so the reported range includes 0: values 3 and 5 give
                // min 0 and max 5, and no rows give 0 and 0.
                double max = 0, min = 0;
                // A barcode met twice keeps its last value, in the place of its first.
                std::unordered_map<std::string, std::size_t> slot;
                std::vector<std::pair<std::string, double>> values;
                for (const auto& row : rows) {
                    // The factor is 1/ln 10, so this is log10(value + 1). The added 1 keeps a
                    // value of 0 finite: 0 gives 0, 9 gives 1 and 99 gives 2.
                    const double v = scale == 2 ? std::log(row.Value + 1) * 0.4342944819032518 : row.Value;
                    // values.size() is the index the new entry will get, so emplace has to come
                    // before the append. Rows A=1, B=2, A=3 leave A=3 at index 0 and B=2 at index
                    // 1.
                    const auto [it, added] = slot.emplace(row.Barcode, values.size());
                    if (added) {
                        values.emplace_back(row.Barcode, v);
                    } else {
                        values[it->second].second = v;
                    }
                    max = std::max(max, v);
                    min = std::min(min, v);
                }
                ordered_json by_barcode = ordered_json::object();
                // The slot map has made the barcodes unique, so no key is appended twice. The
                // strings are moved out, so values must not be read after this loop.
                for (auto& [barcode, v] : values) {
                    utils::AppendMember(by_barcode, std::move(barcode), v);
                }
                renderer->JSON(w, 200,
                               ordered_json{{"max", max}, {"barcodeMetrics", std::move(by_barcode)}, {"min", min}});
            });
    };
}

} // namespace server::api::trevik::genes
