/*
 * Turns stored feature rows into one value per barcode, for a list of features and a combine
 * method. Names are resolved to matrix rows through a cached pair of maps, the rows of each
 * feature are summed, and the sums go one by one into a RunningCombination. The "norm" methods and
 * "pctsum" then divide the result by per-barcode totals chosen from the types of the features
 * used. The projection at the end calls this once per axis, narrows the values to an analysis'
 * barcodes and fills an axis without features with ranks or plain counting. A separate path
 * returns a single row in its sparse form when no combining is needed.
 */
#include "server/api/nimbal/gene/expression.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/indexed_slice.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/text_case.h"
#include "peltakit/nimbal/versions.h"
#include "server/api/nimbal/fileio/run_state.h"
#include "server/autocomplete/feature_search.h"
#include "server/autocomplete/lru_cache.h"
#include "server/nimbalmath/vector_math.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_set>

namespace server::api::nimbal::gene {

namespace nb = peltakit::nimbal;
namespace formats = peltakit::nimbal::formats;

namespace {

// The one feature type for which the older matrix layout yields totals; see GetFeatureUMICounts.
constexpr std::string_view kGeneExpression = "Gene Expression";
// The type carried by the rows that hold per-type totals in the newer layout. Both this type and
// the id must match before a row is taken as a total.
constexpr std::string_view kSumType = "Sum";
/// Types whose features are all normalised by the "Peaks" total.
constexpr std::string_view kAtacDerivedTypes[] = {"Peaks", "Nearby_gene Sum", "Promoter Sum"};
/// Types that cannot serve as a normalisation base.
constexpr std::string_view kNonNormalizableTypes[] = {
    "Motifs", "Sum", "Function Sum", "Genome Sum", "Target_gene_id Sum", "Target_gene_name Sum"};

template <std::size_t N_>
bool OneOf(const std::string& text, const std::string_view (&set)[N_]) {
    // An exact comparison, case included.
    return std::find(std::begin(set), std::end(set), text) != std::end(set);
}

// Adding 1 keeps a zero count at 0 and avoids the logarithm of 0: 7 becomes 3, and 0 stays 0.
void Log2PlusOne(BarcodeVector& v) {
    for (double& x : v) {
        x = std::log2(x + 1.0);
    }
}

/// Divides by the normalising totals (when there are any).
void DivideBy(BarcodeVector& v, const BarcodeVector& totals) {
    if (totals.empty()) {
        return;
    }
    // Both vectors are indexed by barcode, so a difference in length means they don't describe the
    // same barcodes, and the loop below would read past the shorter one.
    if (totals.size() != v.size()) {
        throw std::runtime_error("normalising totals hold " + std::to_string(totals.size()) + " values for " +
                                 std::to_string(v.size()) + " barcodes");
    }
    // A barcode with total 0 and count 0 gives NaN here, so callers must clean the result
    // afterwards.
    for (std::size_t b = 0; b < v.size(); ++b) {
        v[b] /= totals[b];
    }
}

// Built on first use and shared by all requests. The entries are shared pointers to const maps, so
// a request can go on reading its maps after the cache has dropped them.
autocomplete::LockedLruCache<std::string, std::shared_ptr<const FeatureIndexMaps>>& FeatureMapsCache() {
    static autocomplete::LockedLruCache<std::string, std::shared_ptr<const FeatureIndexMaps>> cache(
        autocomplete::FeatureSearch::kCachedDatasets);
    return cache;
}

std::string BlockKey(const nb::OptionalBlock& block) {
    // "none" can't be mistaken for a block, whose text starts with a number.
    return block ? std::to_string(block->Start) + "-" + std::to_string(block->End) : std::string("none");
}

} // namespace

std::shared_ptr<const FeatureIndexMaps> GetFeatureIndexMaps(nb::NimbalReader& reader,
                                                            const nb::NimbalFeatureBarcodeMatrix& matrix) {
    // The block ranges are part of the key besides path and uuid, so a file rewritten under the
    // same path misses the old entry when its id or name block has moved.
    const std::string key =
        reader.Path() + "\n" + matrix.Uuid + "\n" + BlockKey(matrix.FeatureIds) + "\n" + BlockKey(matrix.FeatureNames);
    return FeatureMapsCache().GetOrBuild(key, [&]() -> std::shared_ptr<const FeatureIndexMaps> {
        auto maps = std::make_shared<FeatureIndexMaps>();
        maps->Ids = formats::ReadLowercaseFeatureIdIndices(reader, matrix);
        maps->Names = formats::ReadLowercaseFeatureNameIndices(reader, matrix);
        return maps;
    });
}

namespace {

/// The row lists of the requested features: each looked up by id, else by
/// name, without regard to case; unknown ones skipped.
std::vector<std::vector<std::int64_t>> ResolveFeatures(nb::NimbalReader& reader,
                                                       const nb::NimbalFeatureBarcodeMatrix& matrix,
                                                       const std::vector<std::string>& features) {
    // The maps' keys are lower case, so each requested feature is lowered before the lookup. Held
    // as a shared pointer for the whole loop.
    const std::shared_ptr<const FeatureIndexMaps> maps = GetFeatureIndexMaps(reader, matrix);
    std::vector<std::vector<std::int64_t>> kept;
    for (const std::string& feature : features) {
        const std::string key = nb::LowerCase(feature);
        // An id match wins and the name is then not tried. A feature asked for twice is kept
        // twice, and so counts twice in a sum or a mean.
        if (const auto id = maps->Ids.find(key); id != maps->Ids.end()) {
            kept.push_back(id->second);
        } else if (const auto name = maps->Names.find(key); name != maps->Names.end()) {
            kept.push_back(name->second);
        }
    }
    return kept;
}

} // namespace

// Returns the row in sparse form when the request comes down to one stored row, and nullopt when
// it does not or when the stored data fail a check. An answer of nullopt is no error: it says that
// the row can't be given in this form.
std::optional<StoredRow> GetSingleStoredRow(nb::NimbalReader& reader, const std::vector<std::string>& features,
                                            const std::string& combineMethod) {
    const std::string method = nb::LowerCase(combineMethod);
    // The sum over one feature with one row is that row itself, so no arithmetic is needed. An
    // empty method counts as "sum", as in RunningCombination::ForMethod.
    if (method != "" && method != "sum") {
        return std::nullopt;
    }
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const std::vector<std::vector<std::int64_t>> kept = ResolveFeatures(reader, matrix, features);
    // One feature may still own several rows, which would have to be added up, so both counts must
    // be 1. The negative barcode count is refused here because it is cast to an unsigned size
    // below.
    if (kept.size() != 1 || kept.front().size() != 1 || matrix.BarcodeCount < 0) {
        return std::nullopt;
    }
    // The same reads as the full row's, so that a dataset they fail on
    // fails here with the same error.
    const std::vector<std::int64_t> pointers = formats::readInt64sFromBlock(
        reader, formats::RequireBlock(matrix.CSRPointers, nb::NimbalFeatureBarcodeMatrix::kJsonName, "CSRPointers"));
    const std::int64_t feature = kept.front().front();
    // Row f lies between pointers[f] and pointers[f + 1], so feature 2 needs at least four
    // pointers. The sign is tested first, since the cast would turn a negative index into a huge
    // one.
    if (feature < 0 || static_cast<std::uint64_t>(feature) + 1 >= pointers.size()) {
        return std::nullopt;
    }
    const std::int64_t start = pointers[static_cast<std::size_t>(feature)];
    const std::int64_t end = pointers[static_cast<std::size_t>(feature) + 1];
    if (start < 0 || end < start) {
        return std::nullopt;
    }
    StoredRow row;
    row.Barcodes = static_cast<std::size_t>(matrix.BarcodeCount);
    // A row without entries is a valid answer, zero for each barcode. Returning here also means
    // the range read below asks for at least one entry, which front() and back() rely on.
    if (start == end) {
        return row;
    }
    constexpr std::string_view kRecord = nb::NimbalFeatureBarcodeMatrix::kJsonName;
    const peltakit::peltaio::PeltaBlock& values = formats::RequireBlock(matrix.CSRValues, kRecord, "CSRValues");
    const peltakit::peltaio::PeltaBlock& indices = formats::RequireBlock(matrix.CSRIndices, kRecord, "CSRIndices");
    // Both ranges at once: their members are decoded on the workers together.
    std::tie(row.Values, row.Indices) =
        formats::ReadFloat64AndInt64RangesFromBlocks(reader, values, indices, start, end - start);
    // Values and indices are read in pairs, so position i of one belongs to position i of the
    // other.
    if (row.Values.size() != row.Indices.size()) {
        return std::nullopt;
    }
    // Strictly rising from the first index up to the last: no neighbour
    // at or below the one before it.
    const std::vector<std::int64_t>& b = row.Indices;
    // With rising order proven, checking the two ends bounds everything between them. For 10
    // barcodes 0, 3, 5, 8 passes, while 0, 3, 3 fails because a barcode would appear twice.
    if (b.front() < 0 || b.back() >= matrix.BarcodeCount ||
        std::adjacent_find(b.begin(), b.end(), std::greater_equal<>()) != b.end()) {
        return std::nullopt;
    }
    return row;
}

// The table is a function-local static, so the returned reference stays valid after the call.
const api::utils::FormFields<NimbalExpressionProjectionForm>& NimbalExpressionProjectionForm::Fields() {
    using F = NimbalExpressionProjectionForm;
    static const api::utils::FormFields<F> fields{
        api::utils::Field("Path", &F::Path),
        api::utils::Field("XFeatureIds", &F::XFeatureIds),
        api::utils::Field("YFeatureIds", &F::YFeatureIds),
        api::utils::Field("XCombineMethod", &F::XCombineMethod),
        api::utils::Field("YCombineMethod", &F::YCombineMethod),
        api::utils::Field("AnalysisUuid", &F::AnalysisUuid),
    };
    return fields;
}

// The count must equal the number of vectors that will be added: the mean divides each one by it
// as it arrives.
RunningCombination::RunningCombination(Fold fold, bool log_each, bool log_result, std::size_t count)
    : my_fold(fold), my_log_each(log_each), my_log_result(log_result), my_count(static_cast<double>(count)) {}

// Maps a method name, in any case, to a fold and to the point where the logarithm is taken; an
// unknown name gives nullopt. The "norm" names and "pctsum" fold just like their plain forms,
// because the division by totals happens later, in getCombinedFeatureExpressionValues.
std::optional<RunningCombination> RunningCombination::ForMethod(const std::string& combineMethod, std::size_t count) {
    std::string method = nb::LowerCase(combineMethod);
    if (method.empty()) {
        method = "sum";
    }
    if (method == "sum" || method == "normsum" || method == "pctsum") {
        return RunningCombination(Fold::Sum, false, false, count);
    }
    if (method == "avg" || method == "normavg") {
        return RunningCombination(Fold::Mean, false, false, count);
    }
    if (method == "max" || method == "normmax") {
        return RunningCombination(Fold::Max, false, false, count);
    }
    if (method == "min" || method == "normmin") {
        return RunningCombination(Fold::Min, false, false, count);
    }
    // For sums and means the logarithm comes after folding: 1 and 2 give log2(3 + 1) = 2, not the
    // sum of two logarithms.
    if (method == "log2sum") {
        return RunningCombination(Fold::Sum, false, true, count);
    }
    if (method == "log2avg") {
        return RunningCombination(Fold::Mean, false, true, count);
    }
    // For the maximum and minimum each vector is transformed before the comparison: 3 and 7 become
    // 2 and 3, and the maximum is 3.
    if (method == "log2max") {
        return RunningCombination(Fold::Max, true, false, count);
    }
    if (method == "log2min") {
        return RunningCombination(Fold::Min, true, false, count);
    }
    return std::nullopt;
}

// Takes the vector by value so that the caller can move it in and the first one of a sum can be
// kept without a copy. The first vector fixes the length, and a later one of another length
// throws.
void RunningCombination::Add(BarcodeVector vector) {
    if (my_log_each) {
        Log2PlusOne(vector);
    }
    const std::size_t n = vector.size();
    if (!my_started) {
        my_started = true;
        switch (my_fold) {
        // Returns at once, since the loop below would add the first vector to itself.
        case Fold::Sum: my_values = std::move(vector); return;
        // The mean starts from 0, the maximum from 0 (it is never below it)
        // and the minimum from -1 (replaced while it is -1).
        case Fold::Mean:
        case Fold::Max: my_values.assign(n, 0.0); break;
        case Fold::Min: my_values.assign(n, -1.0); break;
        }
    } else if (n != my_values.size()) {
        throw std::runtime_error("expression vectors differ in length (" + std::to_string(n) + " and " +
                                 std::to_string(my_values.size()) + ")");
    }
    for (std::size_t b = 0; b < n; ++b) {
        double& out = my_values[b];
        const double v = vector[b];
        switch (my_fold) {
        case Fold::Sum: out += v; break;
        // Dividing at each step spares a final pass: 4 and 6 with a count of 2 give 0 + 2 + 3 = 5.
        case Fold::Mean: out += v / my_count; break;
        case Fold::Max:
            if (v > out) {
                out = v;
            }
            break;
        case Fold::Min:
            // Without the test for -1 the starting value would win over every count of 0 or more.
            if (out == -1.0 || out > v) {
                out = v;
            }
            break;
        }
    }
}

// Moves the values out, so it is to be the last call on the object; the && makes the caller say so
// with std::move. If nothing was added, the result is empty.
BarcodeVector RunningCombination::Finish() && {
    if (my_log_result) {
        Log2PlusOne(my_values);
    }
    return std::move(my_values);
}

// The vectors are moved from, so the caller must not rely on their contents afterwards. With no
// vectors the result is empty whatever the method; the name is not checked then.
std::optional<BarcodeVector> combineMultiExpression(std::vector<BarcodeVector>& vectors,
                                                    const std::string& combineMethod) {
    if (vectors.empty()) {
        return BarcodeVector{};
    }
    std::optional<RunningCombination> combination = RunningCombination::ForMethod(combineMethod, vectors.size());
    if (!combination) {
        return std::nullopt;
    }
    for (BarcodeVector& v : vectors) {
        combination->Add(std::move(v));
    }
    return std::move(*combination).Finish();
}

// Picks the one feature type whose totals suit all the requested rows, and throws ExpressionError
// when there is none.
BarcodeVector getNormalizationVector(nb::NimbalReader& reader, const nb::NimbalFeatureBarcodeMatrix& matrix,
                                     const std::vector<std::vector<std::int64_t>>& featureIndexLists) {
    const std::vector<std::string> types =
        formats::ReadFeatureTypes(reader, matrix, static_cast<std::int64_t>(matrix.FeatureCount));
    if (featureIndexLists.empty()) {
        return {};
    }
    std::vector<std::string> distinct;
    for (const auto& list : featureIndexLists) {
        for (const std::int64_t f : list) {
            // Checked before the index is used on the type list; a negative index would turn into
            // a huge one in the cast.
            if (f < 0 || static_cast<std::size_t>(f) >= types.size()) {
                throw formats::FormatError("feature index " + std::to_string(f) + " outside the " +
                                           std::to_string(types.size()) + " feature types");
            }
            const std::string& type = types[static_cast<std::size_t>(f)];
            if (std::find(distinct.begin(), distinct.end(), type) == distinct.end()) {
                distinct.push_back(type);
            }
        }
    }
    // Peaks together with "Promoter Sum" share the base "Peaks", though they are two types. Peaks
    // together with "Gene Expression" fall to the second branch and throw. A single type outside
    // the derived list is its own base. If the lists hold no index at all, all_of is true and the
    // base is "Peaks".
    std::string base;
    if (std::all_of(distinct.begin(), distinct.end(),
                    [](const std::string& t) { return OneOf(t, kAtacDerivedTypes); })) {
        base = "Peaks";
    } else if (distinct.size() > 1) {
        throw ExpressionError("Cannot normalize across this combination of feature types");
    } else {
        base = distinct.front();
    }
    // Comes after the choice because a lone type such as "Motifs" passes the checks above and is
    // refused here.
    if (OneOf(base, kNonNormalizableTypes)) {
        throw ExpressionError("Cannot normalize feature type: " + base);
    }
    return GetFeatureUMICounts(reader, base);
}

// Returns the total count per barcode for one feature type. How it is found depends on the matrix
// layout, and a type without stored totals throws ExpressionError.
BarcodeVector GetFeatureUMICounts(nb::NimbalReader& reader, const std::string& featureType) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    if (matrix.FormatVersion >= nb::kMatrixNewLayoutVersion) {
        const std::vector<std::string> ids = formats::ReadFeatureIds(reader, matrix);
        const std::vector<std::string> types =
            formats::ReadFeatureTypes(reader, matrix, static_cast<std::int64_t>(ids.size()));
        // In the newer layout the totals are a matrix row of their own, with the prefix and the
        // type name as its id, so they are read like any other feature's counts.
        const std::string wanted = std::string(formats::kTypeSumFeatureIdPrefix) + featureType;
        for (std::size_t f = 0; f < ids.size() && f < types.size(); ++f) {
            if (ids[f] == wanted && types[f] == kSumType) {
                return formats::ReadExpressionCounts(reader, matrix, static_cast<std::int64_t>(f));
            }
        }
    } else if (featureType == kGeneExpression) {
        return formats::ReadUMICounts(reader, matrix);
    }
    throw ExpressionError("feature type not found: " + featureType);
}

// The id is looked up as it is given, so the caller must spell it the way the map's keys are
// spelled. If the id owns several rows, the first one is read.
BarcodeVector GetFeatureExpressionById(nb::NimbalReader& reader, const nb::NimbalFeatureBarcodeMatrix& matrix,
                                       const formats::FeatureIndexMap& idMap, const std::string& featureId) {
    const auto found = idMap.find(featureId);
    if (found == idMap.end()) {
        throw std::runtime_error("Unrecognized feature id: " + featureId);
    }
    if (found->second.empty()) {
        throw std::runtime_error("Empty feature index for " + featureId);
    }
    return formats::ReadExpressionCounts(reader, matrix, found->second.front());
}

BarcodeVector getCombinedFeatureExpressionValues(nb::NimbalReader& reader, const std::vector<std::string>& features,
                                                 const std::string& combineMethod, const std::string& umiFeatureType) {
    // The three total-count methods are settled before any feature is looked up, since they don't
    // depend on the features and RunningCombination::ForMethod doesn't know their names.
    if (combineMethod == "normumi") {
        throw ExpressionError("Cannot normalize UMI counts");
    }
    if (combineMethod == "umi") {
        return GetFeatureUMICounts(reader, umiFeatureType);
    }
    if (combineMethod == "log2umi") {
        BarcodeVector totals = GetFeatureUMICounts(reader, umiFeatureType);
        Log2PlusOne(totals);
        return totals;
    }

    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const std::vector<std::vector<std::int64_t>> kept = ResolveFeatures(reader, matrix, features);
    // No known feature gives an empty vector, not zeros. This also comes before the method check,
    // so an unknown method goes unreported here.
    if (kept.empty()) {
        return {};
    }
    // Each feature's rows are summed, then folded into the running
    // combination: one vector per step, however many features are asked for.
    std::optional<RunningCombination> combination = RunningCombination::ForMethod(combineMethod, kept.size());
    if (!combination) {
        throw std::runtime_error("unknown combine method: " + combineMethod);
    }
    // Read once and handed to each row read below, which would otherwise need the pointer block
    // again for every row.
    const std::vector<std::int64_t> pointers = formats::readInt64sFromBlock(
        reader, formats::RequireBlock(matrix.CSRPointers, nb::NimbalFeatureBarcodeMatrix::kJsonName, "CSRPointers"));
    for (const auto& list : kept) {
        BarcodeVector sum;
        for (const std::int64_t f : list) {
            BarcodeVector row = formats::readExpressionCountRow(reader, matrix, f, pointers);
            // The first row becomes the sum by move; later rows are added to it.
            if (sum.empty()) {
                sum = std::move(row);
                continue;
            }
            for (std::size_t b = 0; b < sum.size() && b < row.size(); ++b) {
                sum[b] += row[b];
            }
        }
        // A feature without rows still counts as zeros of full length, so that its vector fits the
        // others in Add. A negative barcode count is raised to 0 before the cast.
        if (sum.empty()) {
            sum.assign(static_cast<std::size_t>(std::max(matrix.BarcodeCount, 0)), 0.0);
        }
        combination->Add(std::move(sum));
    }
    BarcodeVector values = std::move(*combination).Finish();
    if (values.empty()) {
        return values;
    }
    // The order matters: divide, scale to a total of 10000, take the logarithm, then replace NaN.
    // A count of 3 in a total of 1000 stands at 30 before the logarithm. NaN comes from barcodes
    // whose total and count are both 0, so the replacement has to follow the division.
    if (combineMethod == "normmin" || combineMethod == "normmax" || combineMethod == "normsum" ||
        combineMethod == "normavg") {
        DivideBy(values, getNormalizationVector(reader, matrix, kept));
        for (double& x : values) {
            x *= 10000.0;
        }
        nimbalmath::VectorLog1p(values);
        nimbalmath::VectorNaNToZero(values);
    } else if (combineMethod == "pctsum") {
        // The share of the total in percent, without a logarithm: 3 of 1000 gives 0.3.
        DivideBy(values, getNormalizationVector(reader, matrix, kept));
        for (double& x : values) {
            x *= 100.0;
        }
        nimbalmath::VectorNaNToZero(values);
    }
    return values;
}

// Returns the x and y values of a scatter plot, equally long when one axis is derived from the
// other. Which of four cases applies depends on which feature lists are filled.
std::pair<std::vector<double>, std::vector<double>>
GetGeneExpressionProjection(const NimbalExpressionProjectionForm& form, nb::NimbalReader& reader) {
    const std::optional<std::vector<std::int64_t>> subset =
        fileio::GetBarcodeIndicesForAnalysisUuid(reader, form.AnalysisUuid);

    auto side = [&](const std::vector<std::string>& features, const std::string& method) {
        BarcodeVector values = getCombinedFeatureExpressionValues(reader, features, method, "");
        // An absent and an empty subset both mean all barcodes. Otherwise the values are picked in
        // the subset's order, so position i stands for the i-th barcode of the analysis.
        if (subset && !subset->empty()) {
            BarcodeVector picked;
            picked.reserve(subset->size());
            for (const std::int64_t b : *subset) {
                // Values can be fewer than the barcodes, since unknown features give an empty
                // vector, so each index is checked against the values actually there.
                if (b < 0 || static_cast<std::size_t>(b) >= values.size()) {
                    throw std::runtime_error("analysis barcode index " + std::to_string(b) + " outside the " +
                                             std::to_string(values.size()) + " values");
                }
                picked.push_back(values[static_cast<std::size_t>(b)]);
            }
            values = std::move(picked);
        }
        return values;
    };
    // Sorts a copy that carries each value's original position, so the values passed in keep their
    // barcode order. The ranks become doubles because both axes share that type.
    auto rank = [](const BarcodeVector& values) {
        nb::IndexedFloat64Slice slice;
        slice.Values = values;
        slice.Indices.resize(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            slice.Indices[i] = static_cast<std::int64_t>(i);
        }
        slice.StableSort();
        const std::vector<std::int64_t> ranks = slice.Rank();
        return std::vector<double>(ranks.begin(), ranks.end());
    };

    const bool has_x = !form.XFeatureIds.empty();
    const bool has_y = !form.YFeatureIds.empty();
    if (has_x && has_y) {
        BarcodeVector xs = side(form.XFeatureIds, form.XCombineMethod);
        BarcodeVector ys = side(form.YFeatureIds, form.YCombineMethod);
        return {std::move(xs), std::move(ys)};
    }
    // With one axis given, the other is its rank. The ranks are taken before the values are moved
    // into the result.
    if (has_y) {
        BarcodeVector ys = side(form.YFeatureIds, form.YCombineMethod);
        std::vector<double> xs = rank(ys);
        return {std::move(xs), std::move(ys)};
    }
    if (has_x) {
        BarcodeVector xs = side(form.XFeatureIds, form.XCombineMethod);
        std::vector<double> ys = rank(xs);
        return {std::move(xs), std::move(ys)};
    }
    // Without features both axes count the barcodes: three of them give 0, 1, 2 on each axis. The
    // subset's size is used when there is one, so the points match the analysis.
    std::size_t n = 0;
    if (subset && !subset->empty()) {
        n = subset->size();
    } else {
        n = static_cast<std::size_t>(std::max(nb::nbutils::GetBaseFeatureBarcodeMatrix(reader).BarcodeCount, 0));
    }
    std::vector<double> counting(n);
    for (std::size_t i = 0; i < n; ++i) {
        counting[i] = static_cast<double>(i);
    }
    return {counting, counting};
}

} // namespace server::api::nimbal::gene
