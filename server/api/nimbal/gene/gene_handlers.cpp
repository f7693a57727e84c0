/*
 * Answers HTTP requests about the features of a dataset: lists of ids and names, prefix searches,
 * lookups by id, expression values and scatter-plot axes, and the number of features stored per
 * barcode. Most requests pass through FormHandler, which decodes a form, opens the dataset named
 * by its Path and hands both to a small function that computes and renders; the two list handlers
 * take the reader from the request directly. The computing functions know nothing of HTTP and
 * report trouble by throwing, and the handlers let those exceptions pass to their caller. Each
 * answer is complete in memory before it goes to the renderer, so a failed computation sends no
 * partial body. Per-barcode counts come from the pointer lists of the base matrix, which are
 * checked before they are used as offsets.
 */
#include "server/api/nimbal/gene/gene_handlers.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/text_case.h"
#include "peltakit/nimbal/versions.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/gene/json_numbers.h"
#include "server/api/nimbal/utils/feature_searches.h"
#include "server/api/utils/form.h"
#include "server/api/utils/response_utils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace server::api::nimbal::gene {

namespace nb = peltakit::nimbal;
namespace formats = peltakit::nimbal::formats;
using formats::FormatError;

namespace {

constexpr std::string_view kMatrixRecord = nb::NimbalFeatureBarcodeMatrix::kJsonName;
// Compared exactly, case included. It is the one type that can be estimated, and the one type that
// matrices older than the new layout can be asked for.
constexpr std::string_view kGeneExpression = "Gene Expression";

/// Decodes the request's form into `form`; with `strict_parse` a form that
/// cannot be parsed fails, otherwise it is taken as empty.
template <class Form_>
void DecodeForm(const common::Request& r, Form_& form, bool strict_parse) {
    api::utils::Form parsed;
    if (strict_parse) {
        parsed = api::utils::ParseForm(r);
    } else {
        // Only a parse failure is forgiven. The form then keeps the values it was constructed
        // with, as no field is found to decode.
        try {
            parsed = api::utils::ParseForm(r);
        } catch (const api::utils::FormParseError&) {
            parsed = api::utils::Form{};
        }
    }
    // Decoding stands outside the try, so an error raised by the decoder reaches the caller in
    // both modes.
    api::utils::StrictDecoder().Decode(parsed, form);
}

// Takes the text out of the stream, so the caller must have closed its outermost object first and
// should not write to it afterwards.
void AnswerStream(const common::RendererPtr& renderer, common::ResponseWriter& w,
                  peltakit::util::json::JsonStream& out) {
    renderer->JSONEncoded(w, 200, out.Take());
}

// Ids and names share this answer shape: the key is "genes" whichever of the two the list holds.
void AnswerGeneNames(const common::RendererPtr& renderer, common::ResponseWriter& w,
                     const std::vector<std::string>& genes) {
    peltakit::util::json::JsonStream out;
    out.BeginObject();
    out.Key("genes");
    out.Strings(genes);
    out.EndObject();
    AnswerStream(renderer, w, out);
}

// Zero and negative limits mean the default. The test has to come before the cast, since -1 turned
// into std::size_t would be the largest possible limit.
std::size_t SearchLimit(const NimbalFeatureSearchForm& form) {
    return static_cast<std::size_t>(form.NumResults <= 0 ? kDefaultSearchResults : form.NumResults);
}

/// The pointer list of `field`, checked: `expected` ascending entries from 0.
std::vector<std::int64_t> ReadCheckedPointers(nb::NimbalReader& reader, const nb::OptionalBlock& field,
                                              std::string_view name, std::size_t expected) {
    // The block is read whole, then checked for length and order, so callers can index up to
    // `expected` - 1 and subtract neighbours without testing again.
    std::vector<std::int64_t> p =
        formats::readInt64sFromBlock(reader, formats::RequireBlock(field, kMatrixRecord, name));
    if (p.size() != expected) {
        throw FormatError("\"" + std::string(name) + "\" holds " + std::to_string(p.size()) + " pointers, expected " +
                          std::to_string(expected));
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Equal neighbours pass, because a row or column may store nothing: {0, 2, 2, 5} is valid.
        // A fall such as {0, 3, 2} is refused, as it would give a negative count.
        if (p[i] < 0 || (i > 0 && p[i] < p[i - 1])) {
            throw FormatError("\"" + std::string(name) + "\" entry " + std::to_string(i) + " is out of order");
        }
    }
    return p;
}

// Rejects a negative count before the cast, which would otherwise wrap it to a huge size and spoil
// the expected pointer length and the allocations made from it.
std::size_t BarcodeCountOf(const nb::NimbalFeatureBarcodeMatrix& matrix) {
    if (matrix.BarcodeCount < 0) {
        throw FormatError("negative barcode count " + std::to_string(matrix.BarcodeCount));
    }
    return static_cast<std::size_t>(matrix.BarcodeCount);
}

// Entries stored per barcode, whatever their feature type, as the difference of neighbouring
// column pointers: {0, 2, 2, 5} gives {2, 0, 3}. An empty pointer list gives no counts; without
// that test, size() - 1 would wrap around.
std::vector<std::int64_t> AllFeatureCounts(const std::vector<std::int64_t>& columns) {
    std::vector<std::int64_t> counts(columns.empty() ? 0 : columns.size() - 1);
    for (std::size_t b = 0; b < counts.size(); ++b) {
        counts[b] = columns[b + 1] - columns[b];
    }
    return counts;
}

// Counts for each barcode the stored entries whose feature has exactly this type, by walking the
// column indices. The cost grows with all stored entries of the matrix, not just those of the
// type. A type that no feature has gives 0 for every barcode.
std::vector<std::int64_t> ExactTypeCounts(nb::NimbalReader& reader, const nb::NimbalFeatureBarcodeMatrix& matrix,
                                          const std::string& type) {
    const std::vector<std::string> types =
        formats::ReadFeatureTypes(reader, matrix, static_cast<std::int64_t>(matrix.FeatureCount));
    const std::size_t barcodes = BarcodeCountOf(matrix);
    const std::vector<std::int64_t> p = ReadCheckedPointers(reader, matrix.CSCPointers, "CSCPointers", barcodes + 1);
    const peltakit::peltaio::PeltaBlock& indices_block =
        formats::RequireBlock(matrix.CSCIndices, kMatrixRecord, "CSCIndices");
    // One flag per feature, so the type strings are compared once per feature and the inner loop
    // merely adds 0 or 1.
    std::vector<char> wanted(types.size());
    for (std::size_t f = 0; f < types.size(); ++f) {
        wanted[f] = types[f] == type ? 1 : 0;
    }
    std::vector<std::int64_t> counts(barcodes, 0);
    // The pointer list has one entry more than there are barcodes, so this is the barcode count
    // and cannot wrap, even for a matrix without barcodes.
    const std::size_t last = p.size() - 1;
    // Reads the indices for a limited number of barcodes at a time, so the whole index block is
    // never held at once. The last chunk may be shorter: 5 barcodes in chunks of 2 give the ranges
    // 0 to 2, 2 to 4 and 4 to 5, ends excluded.
    for (std::size_t s = 0; s < last; s += static_cast<std::size_t>(kCountChunkBarcodes)) {
        const std::size_t e = std::min(s + static_cast<std::size_t>(kCountChunkBarcodes), last);
        const std::vector<std::int64_t> chunk =
            formats::ReadInt64RangeFromBlock(reader, indices_block, p[s], p[e] - p[s]);
        // A short read must stop here, because the loop below takes its offsets from the pointers
        // and would run past the end of the chunk.
        if (static_cast<std::int64_t>(chunk.size()) != p[e] - p[s]) {
            throw FormatError("\"CSCIndices\" is shorter than its pointers");
        }
        for (std::size_t b = s; b < e; ++b) {
            for (std::int64_t k = p[b]; k < p[b + 1]; ++k) {
                // `k` counts from the start of the whole index block, the chunk from p[s]. With p
                // = {0, 2, 5} and a chunk starting at barcode 1, entry 2 is chunk[0].
                const std::int64_t f = chunk[static_cast<std::size_t>(k - p[s])];
                // The index comes from the file and selects an element of `wanted`, so both ends
                // of the range are checked before the access.
                if (f < 0 || static_cast<std::size_t>(f) >= wanted.size()) {
                    throw FormatError("\"CSCIndices\" holds feature index " + std::to_string(f) + " outside the " +
                                      std::to_string(wanted.size()) + " features");
                }
                counts[b] += wanted[static_cast<std::size_t>(f)];
            }
        }
    }
    return counts;
}

// Estimates the gene count of each barcode without reading any index block: take all its stored
// entries and subtract what the other types store in an average barcode. The same amount is
// subtracted everywhere, so a barcode unusually rich or poor in other types is off by the
// difference.
std::vector<std::int64_t> EstimatedTypeCounts(nb::NimbalReader& reader, const nb::NimbalFeatureBarcodeMatrix& matrix,
                                              const std::string& type) {
    if (type != kGeneExpression) {
        throw std::runtime_error("Cannot estimate distinct feature count for feature " + type);
    }
    const std::size_t barcodes = BarcodeCountOf(matrix);
    std::vector<std::int64_t> counts =
        AllFeatureCounts(ReadCheckedPointers(reader, matrix.CSCPointers, "CSCPointers", barcodes + 1));
    const std::vector<std::string> types =
        formats::ReadFeatureTypes(reader, matrix, static_cast<std::int64_t>(matrix.FeatureCount));
    // Sizing the row pointers by the type list guarantees that types[r] exists for every row
    // visited below.
    const std::vector<std::int64_t> q =
        ReadCheckedPointers(reader, matrix.CSRPointers, "CSRPointers", types.size() + 1);
    // Keeps the types in order of first appearance. Floating-point sums depend on the order of
    // their terms, and the hash map's own order is unspecified.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::pair<double, double>> per_type; // entries, rows
    for (std::size_t r = 0; r + 1 < q.size(); ++r) {
        auto [where, added] = per_type.try_emplace(types[r], 0.0, 0.0);
        if (added) {
            order.push_back(types[r]);
        }
        where->second.first += static_cast<double>(q[r + 1] - q[r]);
        where->second.second += 1.0;
    }
    double sum = 0.0;
    for (const std::string& t : order) {
        if (t == type) {
            continue;
        }
        const auto [entries, rows] = per_type.at(t);
        // The mean number of entries per barcode for this type, written as rows times the filled
        // share of its cells. With 4 barcodes, 3 rows and 10 entries this is 3 * (10 / 12) = 2.5.
        // `rows` is at least 1, as a type enters the map with its first row.
        sum += rows * (entries / (static_cast<double>(barcodes) * rows));
    }
    // Rounded up once, after all types are summed: two types averaging 1.25 each subtract 3, not
    // 4.
    const auto k = static_cast<std::int64_t>(std::ceil(sum));
    for (std::int64_t& c : counts) {
        // A barcode holding fewer entries than the average would go negative, so it stops at 0:
        // with k = 3, a total of 8 gives 5 and a total of 2 gives 0.
        c = std::max<std::int64_t>(c - k, 0);
    }
    return counts;
}

// Builds the handler shared by the form-driven requests. `run` receives the renderer, the
// response, the decoded form and the open reader, and must send the answer itself. Everything is
// captured by value because the handler outlives this call.
template <class Form_, class Run_>
common::Handler FormHandler(const common::RendererPtr& renderer, bool strict_parse, Run_ run) {
    return [renderer, strict_parse, run](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        Form_ form;
        DecodeForm(r, form, strict_parse);
        // Held in a local for the whole of `run`, which gets just a reference to the reader and
        // must not keep it.
        const auto reader = utils::GetLoadReaderFromForm(form.Path);
        run(renderer, w, form, *reader);
    };
}

void AnswerOptions(const common::RendererPtr& renderer, common::ResponseWriter& w,
                   const std::vector<utils::NimbalFeature>& options) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    // Created before the loop so that a search without matches answers an empty list instead of
    // leaving the key out.
    answer["options"] = nlohmann::ordered_json::array();
    for (const utils::NimbalFeature& feature : options) {
        answer["options"].push_back(feature);
    }
    renderer->JSON(w, 200, answer);
}

// The searches differ in nothing but the function that finds the features. A form that cannot be
// parsed is taken as empty here.
common::Handler SearchHandler(const common::RendererPtr& renderer,
                              std::vector<utils::NimbalFeature> (*search)(nb::NimbalReader&,
                                                                          const NimbalFeatureSearchForm&)) {
    return FormHandler<NimbalFeatureSearchForm>(
        renderer, false,
        [search](const common::RendererPtr& rd, common::ResponseWriter& w, const NimbalFeatureSearchForm& form,
                 nb::NimbalReader& reader) { AnswerOptions(rd, w, search(reader, form)); });
}

} // namespace

const api::utils::FormFields<NimbalExpressionForm>& NimbalExpressionForm::Fields() {
    using F = NimbalExpressionForm;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this initialisation safe under concurrent first calls. The other Fields
    // functions work the same way.
    static const api::utils::FormFields<F> fields{
        api::utils::Field("Path", &F::Path),
        api::utils::Field("Genes", &F::Genes),
        api::utils::Field("CombineMethod", &F::CombineMethod),
        api::utils::Field("UmiFeatureType", &F::UmiFeatureType),
    };
    return fields;
}

const api::utils::FormFields<NimbalFeatureSearchForm>& NimbalFeatureSearchForm::Fields() {
    using F = NimbalFeatureSearchForm;
    static const api::utils::FormFields<F> fields{
        api::utils::Field("Path", &F::Path),
        api::utils::Field("Feature", &F::Feature),
        api::utils::Field("NumResults", &F::NumResults),
    };
    return fields;
}

const api::utils::FormFields<NimbalFeatureLookupForm>& NimbalFeatureLookupForm::Fields() {
    using F = NimbalFeatureLookupForm;
    static const api::utils::FormFields<F> fields{
        api::utils::Field("Path", &F::Path),
        api::utils::Field("Features", &F::Features),
    };
    return fields;
}

const api::utils::FormFields<FeatureCountForm>& FeatureCountForm::Fields() {
    using F = FeatureCountForm;
    static const api::utils::FormFields<F> fields{
        api::utils::Field("Path", &F::Path),
        api::utils::Field("FeatureType", &F::FeatureType),
        api::utils::Field("UseEstimate", &F::UseEstimate),
    };
    return fields;
}

std::vector<std::string> GetFeatureIdList(nb::NimbalReader& reader) {
    return formats::ReadFeatureIds(reader, nb::nbutils::GetBaseFeatureBarcodeMatrix(reader));
}

std::vector<std::string> GetFeatureNameList(nb::NimbalReader& reader) {
    return formats::ReadFeatureNames(reader, nb::nbutils::GetBaseFeatureBarcodeMatrix(reader));
}

std::vector<utils::NimbalFeature> SearchFeatures(nb::NimbalReader& reader, const NimbalFeatureSearchForm& form) {
    return utils::NimbalFeatureSearch().GetPrefixMatch(reader, form.Feature, SearchLimit(form));
}

std::vector<utils::NimbalFeature> SearchPeaksGenes(nb::NimbalReader& reader, const NimbalFeatureSearchForm& form) {
    return utils::NimbalPeakGeneSearch().GetPrefixMatch(reader, form.Feature, SearchLimit(form));
}

std::vector<utils::NimbalFeature> SearchReferenceGenes(nb::NimbalReader& reader, const NimbalFeatureSearchForm& form) {
    return utils::NimbalReferenceGeneSearch().GetPrefixMatch(reader, form.Feature, SearchLimit(form));
}

// Matches ids without regard to case but keys the result by the spelling requested, so "g1" and
// "G1" give two entries for one feature. Unknown ids are left out, names are not tried, and where
// an id occurs more than once its first index wins.
std::map<std::string, utils::NimbalFeature> LookupFeatures(nb::NimbalReader& reader,
                                                           const NimbalFeatureLookupForm& form) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const formats::FeatureIndexMap ids = formats::ReadLowercaseFeatureIdIndices(reader, matrix);
    const std::vector<utils::NimbalFeature> features = utils::GetFeatureInfoState(reader);
    std::map<std::string, utils::NimbalFeature> found;
    for (const std::string& requested : form.Features) {
        const auto it = ids.find(nb::LowerCase(requested));
        if (it == ids.end() || it->second.empty()) {
            continue;
        }
        const std::int64_t f = it->second.front();
        // The index comes from the id map and the features from a separate read, so the two are
        // checked against each other before the access.
        if (f < 0 || static_cast<std::size_t>(f) >= features.size()) {
            throw FormatError("feature index " + std::to_string(f) + " outside the feature list");
        }
        found[requested] = features[static_cast<std::size_t>(f)];
    }
    return found;
}

// One count per barcode. Matrices in the new layout are counted exactly or by estimate for the
// given type; older ones take the plain column totals, accept only "Gene Expression" and ignore
// `estimate`.
std::vector<std::int64_t> CountDistinctFeatures(nb::NimbalReader& reader, const std::string& featureType,
                                                bool estimate) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    if (matrix.FormatVersion >= nb::kMatrixNewLayoutVersion) {
        return estimate ? EstimatedTypeCounts(reader, matrix, featureType)
                        : ExactTypeCounts(reader, matrix, featureType);
    }
    if (featureType != kGeneExpression) {
        throw std::runtime_error("Cannot investigate non-gene features on this file format");
    }
    return AllFeatureCounts(ReadCheckedPointers(reader, matrix.CSCPointers, "CSCPointers", BarcodeCountOf(matrix) + 1));
}

common::Handler GeneEnsembleHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        const auto reader = utils::GetLoadReader(r);
        AnswerGeneNames(renderer, w, GetFeatureIdList(*reader));
    };
}

common::Handler GeneNameHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        const auto reader = utils::GetLoadReader(r);
        AnswerGeneNames(renderer, w, GetFeatureNameList(*reader));
    };
}

// Parses strictly, so a broken form is an error and not a request for no genes.
common::Handler GeneExpressionHandler(const common::RendererPtr& renderer) {
    return FormHandler<NimbalExpressionForm>(
        renderer, true,
        [](const common::RendererPtr& rd, common::ResponseWriter& w, const NimbalExpressionForm& form,
           nb::NimbalReader& reader) {
            std::string out;
            // One stored row is written from its entries alone, without
            // the full row.
            if (const std::optional<StoredRow> row = GetSingleStoredRow(reader, form.Genes, form.CombineMethod)) {
                AppendSparseJsonNumbers(out, row->Barcodes, row->Indices, row->Values);
            } else {
                // Takes every request the shortcut declines, including several genes, other
                // methods and rows stored out of order, and is where an unusable method raises its
                // error. Both branches write the same text for the same values.
                AppendJsonNumbers(out, getCombinedFeatureExpressionValues(reader, form.Genes, form.CombineMethod,
                                                                          form.UmiFeatureType));
            }
            rd->JSONEncoded(w, 200, std::move(out));
        });
}

// The object is put together by hand because the number writer appends to existing text, which
// avoids building a JSON value for each number. Axes without values still give valid JSON, as an
// empty list is written as [].
common::Handler GeneExpressionProjectionHandler(const common::RendererPtr& renderer) {
    return FormHandler<NimbalExpressionProjectionForm>(
        renderer, true,
        [](const common::RendererPtr& rd, common::ResponseWriter& w, const NimbalExpressionProjectionForm& form,
           nb::NimbalReader& reader) {
            const auto [xs, ys] = GetGeneExpressionProjection(form, reader);
            std::string out = "{\"xs\":";
            AppendJsonNumbers(out, xs);
            out += ",\"ys\":";
            AppendJsonNumbers(out, ys);
            out += "}";
            rd->JSONEncoded(w, 200, std::move(out));
        });
}

common::Handler FeatureSearchHandler(const common::RendererPtr& renderer) {
    return SearchHandler(renderer, &SearchFeatures);
}

common::Handler PeakGeneSearchHandler(const common::RendererPtr& renderer) {
    return SearchHandler(renderer, &SearchPeaksGenes);
}

common::Handler FeatureReferenceSearchHandler(const common::RendererPtr& renderer) {
    return SearchHandler(renderer, &SearchReferenceGenes);
}

common::Handler FeatureLookupHandler(const common::RendererPtr& renderer) {
    return FormHandler<NimbalFeatureLookupForm>(renderer, false,
                                                [](const common::RendererPtr& rd, common::ResponseWriter& w,
                                                   const NimbalFeatureLookupForm& form, nb::NimbalReader& reader) {
                                                    // Starts as an object so that a lookup finding
                                                    // nothing answers {} and not null.
                                                    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
                                                    for (const auto& [key, feature] : LookupFeatures(reader, form)) {
                                                        answer[key] = feature;
                                                    }
                                                    rd->JSON(w, 200, answer);
                                                });
}

common::Handler FeatureCountHandler(const common::RendererPtr& renderer) {
    return FormHandler<FeatureCountForm>(renderer, false,
                                         [](const common::RendererPtr& rd, common::ResponseWriter& w,
                                            const FeatureCountForm& form, nb::NimbalReader& reader) {
                                             // The estimate flag only chooses how the counts are
                                             // made; the answer has the same shape either way,
                                             // with one number per barcode in matrix order.
                                             const std::vector<std::int64_t> counts =
                                                 CountDistinctFeatures(reader, form.FeatureType, form.UseEstimate);
                                             peltakit::util::json::JsonStream out;
                                             out.BeginObject();
                                             out.Key("numFeatures");
                                             out.Int64s(counts);
                                             out.EndObject();
                                             AnswerStream(rd, w, out);
                                         });
}

} // namespace server::api::nimbal::gene
