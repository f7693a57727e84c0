/*
 * Reads the list-like parts of a dataset's state: features grouped under fixed titles, distinct
 * feature types, saved gene lists, boolean filters, differential-expression keys and the targeted
 * panel. The getters take an open reader, pull records through the formats helpers and return
 * values of their own. Gene lists and filters are gathered from the mutable sections, the keys and
 * the panel from the immutable one. Stored values that break a check here end in a FormatError,
 * while absent filters or panel data give nullopt.
 */
#include "server/api/nimbal/fileio/list_state.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/content_codecs.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "server/api/nimbal/fileio/run_state.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;

// The key order of the std::map is the order in which FeatureListsOf emits its lists, so a new
// entry shifts the position of every list behind it.
const std::map<std::string, std::string>& featureTypeToTitle() {
    static const std::map<std::string, std::string> titles = {
        {"Antibody Capture", "Antibody List"},
        {"Antigen Capture", "Antigen List"},
        {"CRISPR Guide Capture", "CRISPR Guide List"},
        {"Custom", "Custom Feature List"},
        {"Multiplexing Capture", "Cell Multiplexing Oligo List"},
    };
    return titles;
}

std::vector<NimbalFeatureList> FeatureListsOf(const std::vector<utils::NimbalFeature>& features) {
    std::vector<NimbalFeatureList> lists;
    for (const auto& [type, title] : featureTypeToTitle()) {
        NimbalFeatureList list;
        list.Title = title;
        std::vector<utils::NimbalFeature> of_type;
        // One pass per titled type; a feature whose type has no title, such as "Gene Expression",
        // lands in no list.
        for (const auto& f : features) {
            if (f.Type == type) {
                of_type.push_back(f);
            }
        }
        // Without features of this type, Features stays as constructed; the load test expects null
        // there, not an empty array.
        if (!of_type.empty()) {
            // Stable, so features that share a name keep their dataset order.
            std::stable_sort(of_type.begin(), of_type.end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; });
            list.Features = std::move(of_type);
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

std::vector<NimbalFeatureList> GetFeatureLists(nb::NimbalReader& reader) {
    return FeatureListsOf(utils::GetFeatureInfoState(reader));
}

std::vector<std::string> GetDistinctFeatureTypes(nb::NimbalReader& reader) {
    const auto matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const std::vector<std::string> types = nb::formats::ReadFeatureTypes(reader, matrix, matrix.FeatureCount);
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& t : types) {
        // The set only tells whether a type was seen; the result keeps first-appearance order, so
        // B, A, B gives B, A.
        if (seen.insert(t).second) {
            distinct.push_back(t);
        }
    }
    return distinct;
}

NimbalGeneListInfo GetGeneListState(nb::NimbalReader& reader) {
    NimbalGeneListInfo info;
    for (const nb::NimbalSection& section : reader.GetMutableSections()) {
        for (const auto& record : section.GeneLists) {
            const nb::GeneList stored = nb::formats::ReadGeneList(reader, record);
            nb::GeneList list;
            list.Name = stored.Name;
            list.CombineMethod = stored.CombineMethod;
            for (const auto& gene : stored.Genes) {
                // Only name, resolved id and resolved type are carried over; other fields of the
                // stored gene keep their defaults.
                nb::GeneRecord out;
                out.Name = gene.Name;
                out.Id = gene.GetID();
                out.Type = gene.GetFeatureType();
                list.Genes.push_back(std::move(out));
            }
            info.GeneLists.push_back(std::move(list));
        }
    }
    return info;
}

std::optional<NimbalBoolFilterInfo> GetBoolFilterState(nb::NimbalReader& reader) {
    NimbalBoolFilterInfo info;
    for (const nb::NimbalSection& section : reader.GetMutableSections()) {
        for (const auto& record : section.BoolFilters) {
            info.BoolFilters.push_back(nb::formats::ReadBoolFilter(reader, record));
        }
    }
    if (info.BoolFilters.empty()) {
        return std::nullopt;
    }
    return info;
}

// Each key is the record's parent UUID, a dash and a feature type. Outside ATAC runs a record
// gives exactly one key and its gene indices are not read.
std::vector<std::string> ReadDiffExpCacheKeys(nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    const auto matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const auto count = static_cast<std::int64_t>(nb::formats::ReadFeatureIds(reader, matrix).size());
    const std::vector<std::string> types = nb::formats::ReadFeatureTypes(reader, matrix, count);
    const std::string run_type = GetRunType(reader);
    const bool atac = run_type == "ATAC" || run_type == "ATAC-GEX";
    std::vector<std::string> keys;
    for (const nb::NimbalDiffExp& record : section.DiffExps) {
        if (!atac) {
            keys.push_back(record.ParentUuid + "-Gene Expression");
            continue;
        }
        const auto& block = nb::formats::RequireBlock(record.GeneIndices, "NimbalDiffExp", "GeneIndices");
        // Sorted and free of repeats: indices whose types are B, A, B add the keys for A and B,
        // once each.
        std::set<std::string> distinct;
        for (const std::int64_t index : nb::formats::readInt64sFromBlock(reader, block)) {
            // Checked before the cast to an unsigned index: with 3 features 0 to 2 pass, while -1
            // and 3 throw.
            if (index < 0 || index >= static_cast<std::int64_t>(types.size())) {
                throw nb::formats::FormatError("NimbalDiffExp " + record.Uuid + ": gene index " +
                                               std::to_string(index) + " outside " + std::to_string(types.size()) +
                                               " features");
            }
            distinct.insert(types[static_cast<std::size_t>(index)]);
        }
        for (const auto& type : distinct) {
            keys.push_back(record.ParentUuid + "-" + type);
        }
    }
    return keys;
}

std::optional<NimbalTargetedInfo> GetTargetedState(nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    if (section.Metrics.empty()) {
        return std::nullopt;
    }
    // Only the first metrics record is consulted.
    const nlohmann::json metrics = nb::formats::ReadMetrics(reader, section.Metrics.front());
    if (!metrics.is_object() || !metrics.contains("target_panel_name")) {
        return std::nullopt;
    }
    const auto& name = metrics["target_panel_name"];
    if (!name.is_string()) {
        throw nb::formats::FormatError("metrics: \"target_panel_name\" is not text");
    }
    NimbalTargetedInfo info;
    info.Name = name.get<std::string>();
    info.IsTargeted = true;
    // A panel without a gene count is reported only for "templated_ligation"; with another method,
    // or none, the missing count gives nullopt.
    bool count_required = true;
    if (metrics.contains("targeting_method")) {
        const auto& method = metrics["targeting_method"];
        if (!method.is_string()) {
            throw nb::formats::FormatError("metrics: \"targeting_method\" is not text");
        }
        if (method.get<std::string>() == "templated_ligation") {
            info.IsTargeted = false;
            count_required = false;
        }
    }
    if (metrics.contains("target_panel_gene_count")) {
        const auto& count = metrics["target_panel_gene_count"];
        if (!count.is_number()) {
            throw nb::formats::FormatError("metrics: \"target_panel_gene_count\" is not a number");
        }
        const double value = count.get<double>();
        // Converting a double outside the int64 range is undefined; 9.0e18 lies just below the
        // limit of about 9.22e18.
        if (!std::isfinite(value) || std::fabs(value) > 9.0e18) {
            throw nb::formats::FormatError("metrics: \"target_panel_gene_count\" is out of range");
        }
        // Integers are read directly, as a double is exact only up to 2^53; fractions are cut
        // towards zero, so 1234.7 gives 1234.
        info.GeneCount = count.is_number_integer() ? count.get<std::int64_t>() : static_cast<std::int64_t>(value);
        return info;
    }
    if (count_required) {
        return std::nullopt;
    }
    return info;
}

} // namespace server::api::nimbal::fileio
