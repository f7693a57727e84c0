/*
 * Answers a request for the average expression of chosen features in groups of barcodes. The
 * handler gets the dataset reader, parses the body into the form, passes its two lists to
 * GetLinkedFeaturesExpValues and sends the result through ToJson. The computation checks the
 * feature lists and barcode indices first, then walks the dataset's features once and reads
 * expression rows only for requested ones. The handler catches nothing, so failures reach its
 * caller as exceptions.
 */
#include "server/api/nimbal/expression/linked_features.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "server/api/common/renderer.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace server::api::nimbal::expression {

namespace nb = peltakit::nimbal;
namespace formats = peltakit::nimbal::formats;

void from_json(const nlohmann::json& j, LinkedFeaturesExpForm& form) {
    api::utils::ReadKey(j, "linkedFeatures", form.LinkedFeatures);
    api::utils::ReadKey(j, "clusters", form.Clusters);
}

nlohmann::ordered_json ToJson(const LinkedFeaturesExp& answer) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : answer.LinkedFeatureExpression) {
        // A missing feature still takes its place in the array, so the client can match answers to
        // requested ids by position.
        if (!entry) {
            list.push_back(nullptr);
            continue;
        }
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["feature"] = entry->Feature;
        j["exp"] = entry->Exp;
        list.push_back(std::move(j));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["linkedFeatureExpression"] = std::move(list);
    return out;
}

LinkedFeaturesExp GetLinkedFeaturesExpValues(nb::NimbalReader& reader, const std::vector<std::string>& linkedFeatures,
                                             const std::vector<std::vector<std::int64_t>>& clusters) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    if (section.Matrices.empty()) {
        throw std::runtime_error("dataset has no feature-barcode matrix");
    }
    const nb::NimbalFeatureBarcodeMatrix& matrix = section.Matrices.front();
    const std::vector<std::string> ids = formats::ReadFeatureIds(reader, matrix);
    const auto n = static_cast<std::int64_t>(ids.size());
    const std::vector<std::string> names = formats::ReadFeatureNames(reader, matrix);
    const std::vector<std::string> secondary = formats::ReadFeatureSecondaryNames(reader, matrix, n);
    const std::vector<std::int64_t> counts = formats::ReadFeatureCounts(reader, matrix);
    const std::vector<std::string> types = formats::ReadFeatureTypes(reader, matrix, n);
    // The loop below indexes these four lists with positions in `ids` and does not check again.
    // Longer lists do no harm.
    if (names.size() < ids.size() || secondary.size() < ids.size() || counts.size() < ids.size() ||
        types.size() < ids.size()) {
        throw std::runtime_error("feature lists are shorter than the feature ids");
    }
    // The barcode indices are checked before any expression row is read, because the summing below
    // uses them directly as positions in the row.
    for (const auto& cluster : clusters) {
        for (const std::int64_t b : cluster) {
            if (b < 0 || b >= matrix.BarcodeCount) {
                throw std::runtime_error("barcode index " + std::to_string(b) + " outside the dataset's " +
                                         std::to_string(matrix.BarcodeCount) + " barcodes");
            }
        }
    }

    // Maps each requested id to its place in the request, so the answer follows the request
    // although the loop runs in dataset order. For the request {B, X, A} on a dataset with A and
    // B, the entries are B, null, A.
    std::unordered_map<std::string, std::size_t> positions;
    for (std::size_t i = 0; i < linkedFeatures.size(); ++i) {
        positions[linkedFeatures[i]] = i;
    }
    LinkedFeaturesExp answer;
    answer.LinkedFeatureExpression.resize(linkedFeatures.size());
    std::vector<std::int64_t> pointers;
    for (std::size_t f = 0; f < ids.size(); ++f) {
        const auto where = positions.find(ids[f]);
        if (where == positions.end()) {
            continue;
        }
        // The row pointers are read at the first match and reused for later rows; a request that
        // matches nothing never reads them.
        if (pointers.empty()) {
            pointers = formats::readInt64sFromBlock(
                reader,
                formats::RequireBlock(matrix.CSRPointers, nb::NimbalFeatureBarcodeMatrix::kJsonName, "CSRPointers"));
        }
        FeatureExpression entry;
        entry.Feature.Id = ids[f];
        entry.Feature.Name = names[f];
        entry.Feature.SecondaryName = secondary[f];
        entry.Feature.Count = counts[f];
        entry.Feature.Type = types[f];
        const std::vector<double> values =
            formats::readExpressionCountRow(reader, matrix, static_cast<std::int64_t>(f), pointers);
        for (const auto& cluster : clusters) {
            double sum = 0;
            for (const std::int64_t b : cluster) {
                sum += values[static_cast<std::size_t>(b)];
            }
            // The mean runs over all barcodes of the cluster, zeros included: values 2, 0 and 4
            // give 2. An empty cluster gets NaN, which the JSON library writes as null, so `Exp`
            // keeps one entry per cluster.
            entry.Exp.push_back(cluster.empty() ? std::numeric_limits<double>::quiet_NaN()
                                                : sum / static_cast<double>(cluster.size()));
        }
        answer.LinkedFeatureExpression[where->second] = std::move(entry);
    }
    return answer;
}

common::Handler LinkedFeaturesExpHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        const auto reader = utils::GetLoadReader(r);
        LinkedFeaturesExpForm form;
        api::utils::UnmarshalJSONFromBody(r, form);
        renderer->JSON(w, 200, ToJson(GetLinkedFeaturesExpValues(*reader, form.LinkedFeatures, form.Clusters)));
    };
}

} // namespace server::api::nimbal::expression
