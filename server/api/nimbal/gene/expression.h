#pragma once

/// Per-barcode values the user interface colours cells by: the expression of
/// one feature or of several combined by a named method, optionally
/// normalised by a feature type's per-barcode total; the per-barcode totals of
/// a type; and the two axes of an expression-versus-expression scatter plot.
/// Only the matrix rows that are asked for are read.

#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/errors/message_errors.h"
#include "server/api/utils/form_decoder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server::api::nimbal::gene {

/// A computation the user asked for that the dataset cannot give: 422 with
/// the message; logged as "Counts Error: <message>".
class ExpressionError : public errors::MessageError {
public:
    explicit ExpressionError(const std::string& message) : MessageError("Counts Error", 422, message) {}
};

/// One value per barcode of the base matrix, in barcode order.
using BarcodeVector = std::vector<double>;

/// Request of the expression scatter plot.
struct NimbalExpressionProjectionForm {
    std::string Path;
    std::vector<std::string> XFeatureIds;
    std::vector<std::string> YFeatureIds;
    std::string XCombineMethod;
    std::string YCombineMethod;
    std::string AnalysisUuid;
    static const api::utils::FormFields<NimbalExpressionProjectionForm>& Fields();
};

/// The lower-cased feature id and name maps of a dataset's base matrix,
/// built once per dataset and kept for the most recently used datasets (as
/// many as the search indices keep), keyed by the reader's path, the
/// matrix's UUID and where its id and name blocks lie.
struct FeatureIndexMaps {
    peltakit::nimbal::formats::FeatureIndexMap Ids;
    peltakit::nimbal::formats::FeatureIndexMap Names;
};
std::shared_ptr<const FeatureIndexMaps> GetFeatureIndexMaps(peltakit::nimbal::NimbalReader& reader,
                                                            const peltakit::nimbal::NimbalFeatureBarcodeMatrix& matrix);

/// The requested features (ids, else names, without regard to case; unknown
/// ones skipped) combined by `combineMethod`, normalised as the method says.
/// "umi" and "log2umi" answer the total of `umiFeatureType` instead.
/// @throws ExpressionError for methods and types that cannot be computed;
/// std::runtime_error for a method outside the table; read errors unchanged.
BarcodeVector getCombinedFeatureExpressionValues(peltakit::nimbal::NimbalReader& reader,
                                                 const std::vector<std::string>& features,
                                                 const std::string& combineMethod, const std::string& umiFeatureType);

/// The stored entries of one matrix row: Values[k] at barcode Indices[k]
/// (strictly rising, each below Barcodes), 0 at every other barcode.
struct StoredRow {
    std::size_t Barcodes = 0;
    std::vector<std::int64_t> Indices;
    std::vector<double> Values;
};

/// The stored entries of the one row that getCombinedFeatureExpressionValues
/// answers unchanged when the features resolve to a single row and the
/// method is a plain sum ("" or "sum", any case), so that the answer can be
/// written without the full row; none for any other request, or when the
/// row's barcode indices do not rise strictly below the barcode count (the
/// full row then gives the answer or the error).
/// @throws read errors of the row's blocks, as getCombinedFeatureExpressionValues.
std::optional<StoredRow> GetSingleStoredRow(peltakit::nimbal::NimbalReader& reader,
                                            const std::vector<std::string>& features, const std::string& combineMethod);

/// A combine method's value over vectors given one at a time: the running
/// sum, mean, maximum or minimum (each vector first taken through
/// log2(x + 1) for "log2max" and "log2min", the result for "log2sum" and
/// "log2avg"). Only the running vector is held, however many are combined,
/// and the values equal those of combining the whole list at once.
class RunningCombination {
public:
    /// The combination of `count` vectors by the method ("sum" / "", "avg",
    /// "max", "min" and their "log2" and "norm" forms; the method's case is
    /// ignored); none for a method outside the table.
    static std::optional<RunningCombination> ForMethod(const std::string& combineMethod, std::size_t count);

    /// Folds in the next vector.
    /// @throws std::runtime_error when its length differs from the first one's.
    void Add(BarcodeVector vector);
    /// The combined values; empty when nothing was added.
    BarcodeVector Finish() &&;

private:
    enum class Fold { Sum, Mean, Max, Min };
    RunningCombination(Fold fold, bool log_each, bool log_result, std::size_t count);

    Fold my_fold;
    bool my_log_each;
    bool my_log_result;
    double my_count;
    bool my_started = false;
    BarcodeVector my_values;
};

/// The vectors combined by the method (as RunningCombination); an empty
/// list gives an empty vector; none for a method outside the table.
/// @throws std::runtime_error when the vectors differ in length.
std::optional<BarcodeVector> combineMultiExpression(std::vector<BarcodeVector>& vectors,
                                                    const std::string& combineMethod);

/// The per-barcode total that normalises the features of the index lists;
/// empty for no lists.
/// @throws ExpressionError for types that cannot be combined or serve as a
/// base; FormatError for an index outside the feature list.
BarcodeVector getNormalizationVector(peltakit::nimbal::NimbalReader& reader,
                                     const peltakit::nimbal::NimbalFeatureBarcodeMatrix& matrix,
                                     const std::vector<std::vector<std::int64_t>>& featureIndexLists);

/// The per-barcode total of `featureType`.
/// @throws ExpressionError "feature type not found: <type>".
BarcodeVector GetFeatureUMICounts(peltakit::nimbal::NimbalReader& reader, const std::string& featureType);

/// The row of the first feature with the (lower-cased) id.
/// @throws std::runtime_error "Unrecognized feature id: <id>" or "Empty
/// feature index for <id>".
BarcodeVector GetFeatureExpressionById(peltakit::nimbal::NimbalReader& reader,
                                       const peltakit::nimbal::NimbalFeatureBarcodeMatrix& matrix,
                                       const peltakit::nimbal::formats::FeatureIndexMap& idMap,
                                       const std::string& featureId);

/// The x and y values of the scatter plot over the analysis's barcodes; a
/// missing side is the rank of the other, both missing give 0 .. n - 1.
std::pair<std::vector<double>, std::vector<double>>
GetGeneExpressionProjection(const NimbalExpressionProjectionForm& form, peltakit::nimbal::NimbalReader& reader);

} // namespace server::api::nimbal::gene
