// Antigen features of antigen-capture runs: the batched writers and every
// query over features, antigen_metadata, antigen_counts and
// exact_clonotype_antigen_counts.

#include "peltakit/trevikfile/sqlite/trevik_db_info.h"

#include "peltakit/nimbal/quote_string.h"
#include "peltakit/trevikfile/sqlite/query_helpers.h"

#include <cstdio>
#include <unordered_map>

namespace peltakit::trevikfile::sqlite {

using internal::Col;
using internal::ScanAll;

namespace {

// Rows per INSERT statement. SQLite limits the parameters one statement may bind, and a
// four-column insert binds 4,000 at this size, so more rows or columns push towards that limit.
constexpr std::size_t kBatchRows = 1000;

// Replaces the first "%s" by plain search, not printf formatting, so other percent signs pass
// through. "VALUES %s" with "(?),(?)" becomes "VALUES (?),(?)". A template without the marker
// comes back unchanged and the groups are dropped.
std::string FillTemplate(const std::string& templ, const std::string& groups) {
    const std::size_t at = templ.find("%s");
    if (at == std::string::npos) {
        return templ;
    }
    return templ.substr(0, at) + groups + templ.substr(at + 2);
}

// Builds one placeholder group per row. Zero rows give an empty vector, which BatchInsert answers
// without running a statement.
std::vector<std::string> RepeatGroup(const char* group, std::size_t n) { return std::vector<std::string>(n, group); }

} // namespace

std::string Feature::String() const {
    return "{ID: " + nimbal::QuoteString(ID) + ", Name: " + nimbal::QuoteString(Name) +
           ", FeatureType: " + nimbal::QuoteString(FeatureType) + "}";
}

// Prints through Feature, so the allele and the targeting flag do not appear in the text.
std::string AntigenFeature::String() const { return Feature{ID, Name, FeatureType}.String(); }

std::string AntigenCount::String() const {
    char score[64];
    // "%f" prints six decimals, so 0.5 shows as 0.500000. snprintf cuts a very large value to fit
    // the buffer instead of running past it.
    std::snprintf(score, sizeof score, "%f", SpecificityScore);
    return "{AntigenID: " + nimbal::QuoteString(AntigenID) + ", Barcode: " + nimbal::QuoteString(Barcode) +
           ", Count: " + std::to_string(Count) + ", SpecificityScore: " + score + ",}";
}

// Runs one INSERT for each slice of at most kBatchRows rows and returns the number of rows given
// with the result of the last Exec. `values` is flat, row after row, so every entry of `rows` must
// hold the same number of placeholders. No transaction is opened here around the separate
// statements; a caller that needs all rows or none must provide one.
std::pair<std::int64_t, std::int64_t>
TrevikDBInfo::BatchInsert(const std::string& templ, const std::vector<std::string>& rows, const Args& values) {
    // Returns before the modulo below, which would otherwise divide by zero.
    if (rows.empty()) {
        return {0, -1};
    }
    // Catches totals that cannot be shared out evenly, such as 7 values for 3 rows. It does not
    // compare the count with the placeholders inside each group.
    if (values.size() % rows.size() != 0) {
        throw std::invalid_argument("num of questions must evenly divide the num of values");
    }
    const std::size_t per_row = values.size() / rows.size();
    std::int64_t last = -1;
    // With 2,500 rows of 3 values the slices are rows 0 to 999, 1000 to 1999 and 2000 to 2499; the
    // last one binds values 6000 to 7499.
    for (std::size_t begin = 0; begin < rows.size(); begin += kBatchRows) {
        const std::size_t end = std::min(rows.size(), begin + kBatchRows);
        std::string groups;
        for (std::size_t r = begin; r < end; ++r) {
            if (r > begin) {
                groups += ',';
            }
            groups += rows[r];
        }
        const Args batch(values.begin() + static_cast<std::ptrdiff_t>(begin * per_row),
                         values.begin() + static_cast<std::ptrdiff_t>(end * per_row));
        last = my_db->Exec(FillTemplate(templ, groups), batch);
    }
    return {static_cast<std::int64_t>(rows.size()), last};
}

std::pair<std::int64_t, std::int64_t> TrevikDBInfo::InsertFeatures(const std::vector<Feature>& features) {
    Args values;
    for (const Feature& f : features) {
        // Values are bound by position, so their order must match the column list in the statement
        // below.
        values.insert(values.end(), {f.ID, f.Name, f.FeatureType});
    }
    return BatchInsert("INSERT INTO features (id, name, feature_type) VALUES %s",
                       RepeatGroup("(?, ?, ?)", features.size()), values);
}

std::pair<std::int64_t, std::int64_t> TrevikDBInfo::InsertAntigenMetadata(const std::vector<AntigenFeature>& features) {
    Args values;
    for (const AntigenFeature& f : features) {
        // The flag is bound as the integer 1 or 0.
        values.insert(values.end(), {f.ID, f.Allele, std::int64_t{f.Targeting ? 1 : 0}});
    }
    return BatchInsert("INSERT INTO antigen_metadata (antigen_id, allele, targeting) VALUES %s",
                       RepeatGroup("(?, ?, ?)", features.size()), values);
}

std::pair<std::int64_t, std::int64_t> TrevikDBInfo::InsertAntigenCounts(const std::vector<AntigenCount>& counts) {
    Args values;
    for (const AntigenCount& c : counts) {
        // Four values per count, matching the four marks in the group below; a new column needs a
        // change in the value list, the column list and the group.
        values.insert(values.end(), {c.AntigenID, c.Barcode, c.Count, c.SpecificityScore});
    }
    return BatchInsert("INSERT INTO antigen_counts (antigen_id, barcode, count, specificity_score) VALUES %s",
                       RepeatGroup("(?, ?, ?, ?)", counts.size()), values);
}

std::pair<std::int64_t, std::int64_t>
TrevikDBInfo::InsertExactClonotypeAntigenCounts(const std::vector<trevikds::ExactClonotypeAntigenCount>& counts) {
    Args values;
    for (const auto& c : counts) {
        values.insert(values.end(), {c.ExactClonotypeID, c.AntigenID, c.MedianCount, c.MedianSpecificityScore});
    }
    return BatchInsert("INSERT INTO exact_clonotype_antigen_counts (\n\t\texact_clonotype_id, antigen_id, "
                       "median_count, median_specificity_score\n\t) VALUES %s",
                       RepeatGroup("(?, ?, ?, ?)", counts.size()), values);
}

// A non-empty filter field adds a condition and an empty one adds none, so an empty filter reads
// the whole table. It follows that rows with an empty name cannot be asked for this way.
std::vector<Feature> TrevikDBInfo::GetFeatures(const Feature& filter) {
    SelectQuery q;
    q.AddSelect("id, name, feature_type AS featuretype").AddFrom("features");
    if (!filter.ID.empty()) {
        q.AddWhere("id = ?", {filter.ID});
    }
    if (!filter.Name.empty()) {
        q.AddWhere("name = ?", {filter.Name});
    }
    if (!filter.FeatureType.empty()) {
        q.AddWhere("feature_type = ?", {filter.FeatureType});
    }
    // The names given to Col are those the SELECT produces, including the alias featuretype, so
    // rename them in both places together.
    return ScanAll<Feature>(ExecuteQuery(q), Col("id", &Feature::ID), Col("name", &Feature::Name),
                            Col("featuretype", &Feature::FeatureType));
}

// Only ID, Name and FeatureType of the filter are used; Allele and Targeting have no effect on the
// result.
std::vector<AntigenFeature> TrevikDBInfo::GetAntigenFeatures(const AntigenFeature& filter) {
    SelectQuery q;
    q.AddSelect("features.id, name, feature_type AS featuretype, allele, targeting").AddFrom("features");
    if (!filter.ID.empty()) {
        q.AddWhere("features.id = ?", {filter.ID});
    }
    if (!filter.Name.empty()) {
        q.AddWhere("features.name = ?", {filter.Name});
    }
    if (!filter.FeatureType.empty()) {
        q.AddWhere("features.feature_type = ?", {filter.FeatureType});
    }
    // Not a LEFT join, so a feature without an antigen_metadata row is left out.
    q.AddJoin("", "antigen_metadata am ON am.antigen_id = features.id");
    return ScanAll<AntigenFeature>(ExecuteQuery(q), Col("id", &AntigenFeature::ID), Col("name", &AntigenFeature::Name),
                                   Col("featuretype", &AntigenFeature::FeatureType),
                                   Col("allele", &AntigenFeature::Allele),
                                   Col("targeting", &AntigenFeature::Targeting));
}

// Gives each antigen feature its highest medians over the exact clonotypes. The subquery first
// reduces the counts to one row per antigen; joining the raw table would repeat a feature for each
// exact clonotype. The two maxima are independent: medians of 5 and 9 with scores of 80 and 20
// give 9 and 80, taken from different exact clonotypes. The LEFT join keeps features that have no
// counts, and COALESCE turns their missing maxima into 0.
std::vector<trevikds::AntigenFeatureSummaryMetric> TrevikDBInfo::GetAntigenFeaturesWithMetrics() {
    SelectQuery sub;
    sub.AddSelect("ecac.antigen_id, MAX(ecac.median_count) AS maxumi")
        .AddSelect("ecac.antigen_id, MAX(ecac.median_specificity_score) AS maxspecificityscore")
        .AddFrom("exact_clonotype_antigen_counts AS ecac")
        .AddGroupBy({"ecac.antigen_id"});
    SelectQuery q;
    q.AddSelect("\n\t\t\tfeatures.id,\n\t\t\tname,\n\t\t\tfeature_type AS featuretype,\n\t\t\tam.allele,\n\t\t\t"
                "am.targeting,\n\t\t\tCOALESCE(ecab.maxumi, 0) AS maxumi,\n\t\t\tCOALESCE(ecab.maxspecificityscore, 0) "
                "AS maxspecificityscore")
        .AddFrom("features")
        .AddJoinSubquery("LEFT", sub, "ecab ON ecab.antigen_id = features.id")
        .AddJoin("", "antigen_metadata am ON am.antigen_id = features.id");
    return ScanAll<trevikds::AntigenFeatureSummaryMetric>(
        ExecuteQuery(q), Col("id", &trevikds::AntigenFeatureSummaryMetric::ID),
        Col("name", &trevikds::AntigenFeatureSummaryMetric::Name),
        Col("featuretype", &trevikds::AntigenFeatureSummaryMetric::FeatureType),
        Col("maxspecificityscore", &trevikds::AntigenFeatureSummaryMetric::MaxSpecificityScore),
        Col("maxumi", &trevikds::AntigenFeatureSummaryMetric::MaxUmi),
        Col("allele", &trevikds::AntigenFeatureSummaryMetric::Allele),
        Col("targeting", &trevikds::AntigenFeatureSummaryMetric::Targeting));
}

// Filters on AntigenID and Barcode when they are non-empty; the filter's Count and
// SpecificityScore are not looked at.
std::vector<AntigenCount> TrevikDBInfo::GetAntigenCounts(const AntigenCount& filter) {
    SelectQuery q;
    q.AddSelect("antigen_id AS antigenid, barcode, count, specificity_score AS specificityscore")
        .AddFrom("antigen_counts");
    if (!filter.AntigenID.empty()) {
        q.AddWhere("antigen_id = ?", {filter.AntigenID});
    }
    if (!filter.Barcode.empty()) {
        q.AddWhere("barcode = ?", {filter.Barcode});
    }
    return ScanAll<AntigenCount>(ExecuteQuery(q), Col("antigenid", &AntigenCount::AntigenID),
                                 Col("barcode", &AntigenCount::Barcode), Col("count", &AntigenCount::Count),
                                 Col("specificityscore", &AntigenCount::SpecificityScore));
}

std::vector<trevikds::ExactClonotypeAntigenCount>
TrevikDBInfo::GetExactClonotypeAntigenCounts(const ExactClonotypeFilterOptions& options) {
    SelectQuery q;
    q.AddSelect("\n\t\t\texact_clonotype_id as exactclonotypeid,\n\t\t\tantigen_id as antigenid,\n\t\t\tmedian_count "
                "as mediancount,\n\t\t\tmedian_specificity_score as medianspecificityscore\n\t\t")
        .AddFrom("exact_clonotype_antigen_counts as ecac");
    // The counts are keyed by exact clonotype, so a clonotype id can be matched only through
    // exact_clonotype. The join is added just for this case.
    if (options.ClonotypeID) {
        q.AddJoin("", "exact_clonotype as ec ON ec.id = ecac.exact_clonotype_id");
        q.AddWhere("ec.clonotype_id = ?", {*options.ClonotypeID});
    }
    if (options.ExactClonotypeID) {
        q.AddWhere("ecac.exact_clonotype_id = ?", {*options.ExactClonotypeID});
    }
    // An empty list means no restriction, not an empty result. Three ids produce "?, ?, ?" and the
    // ids themselves are bound as values, so the text holds only marks, one per entry of `ids`.
    if (!options.FeatureIDs.empty()) {
        std::string marks;
        Args ids;
        for (const std::string& id : options.FeatureIDs) {
            marks += marks.empty() ? "?" : ", ?";
            ids.emplace_back(id);
        }
        q.AddWhere("ecac.antigen_id IN (" + marks + ")", std::move(ids));
    }
    using Count = trevikds::ExactClonotypeAntigenCount;
    return ScanAll<Count>(ExecuteQuery(q), Col("exactclonotypeid", &Count::ExactClonotypeID),
                          Col("antigenid", &Count::AntigenID), Col("mediancount", &Count::MedianCount),
                          Col("medianspecificityscore", &Count::MedianSpecificityScore));
}

std::vector<trevikds::ExactSubClonotypeFeatureMetric>
TrevikDBInfo::GetExactSubClonotypeFeatureMetrics(const std::string& feature_id, trevikds::FeatureMetricType metric) {
    // A column name cannot be bound as a parameter, so it is picked from fixed strings here. An
    // unknown metric throws before any query is built.
    const char* column = nullptr;
    switch (static_cast<std::uint64_t>(metric)) {
    case 1: column = "median_count"; break;
    case 2: column = "median_specificity_score"; break;
    default: throw std::invalid_argument("unrecognized metric type");
    }
    SelectQuery q;
    // The feature id is tested in the join condition, not in a WHERE clause. A WHERE test would
    // drop barcodes whose exact clonotype has no count for this feature; here they stay and
    // COALESCE gives them 0. An id that matches no counts therefore yields 0 for all barcodes.
    q.AddSelect(std::string("\n\t\tecb.barcode,\n\t\tCOALESCE(ecac.") + column + ", 0) as value")
        .AddFrom("exact_clonotype_barcode AS ecb")
        .AddJoin("LEFT",
                 "exact_clonotype_antigen_counts ecac ON ecb.exact_clonotype_id = ecac.exact_clonotype_id\n\t\t\tAND "
                 "ecac.antigen_id = ?",
                 {feature_id});
    return ScanAll<trevikds::ExactSubClonotypeFeatureMetric>(
        ExecuteQuery(q), Col("barcode", &trevikds::ExactSubClonotypeFeatureMetric::Barcode),
        Col("value", &trevikds::ExactSubClonotypeFeatureMetric::Value));
}

// Lists all features first and then attaches the clonotype's counts, so a feature without counts
// still appears, with an empty map. The result keeps the order in which GetFeatures returned the
// rows.
std::vector<trevikds::FeatureExactClonotypeAntigenCount>
TrevikDBInfo::GetClonotypeChainFeatureMetricsForExport(std::int64_t clonotype_id) {
    const std::vector<Feature> features = GetFeatures({});
    std::vector<trevikds::FeatureExactClonotypeAntigenCount> out;
    // Maps a feature id to its index in `out`. Indexes stay valid while the vector grows, which
    // pointers to its elements would not.
    std::unordered_map<std::string, std::size_t> position;
    for (const Feature& f : features) {
        // A repeated feature id keeps its first position.
        position.emplace(f.ID, out.size());
        // Pushed even for a repeated id, so that later entry stays in the list but receives no
        // counts.
        out.push_back({{}, f.Name, f.ID});
    }
    ExactClonotypeFilterOptions options;
    options.ClonotypeID = clonotype_id;
    for (auto& count : GetExactClonotypeAntigenCounts(options)) {
        const auto it = position.find(count.AntigenID);
        if (it == position.end()) {
            continue; // an antigen id that names no feature is left out
        }
        // The map key is read before the assignment moves `count` away. A second count for the
        // same feature and exact clonotype would replace the first.
        out[it->second].CountsByExactClonotypeID[count.ExactClonotypeID] = std::move(count);
    }
    return out;
}

} // namespace peltakit::trevikfile::sqlite
