/*
 * Finds the features linked to one feature of a dataset and returns them with the genomic range
 * that covers them. The handler decodes the form, opens the reader and calls GetLinkedFeatures,
 * which loads the matrix lists, looks up the feature's index and uses that index for the linkage
 * row and the peak locations. The reading steps are held as replaceable members of LinkDataReader,
 * which Default fills in. Missing or inconsistent data is reported as LinkageDataError, while a
 * feature without a usable location raises LinkageError.
 */
#include "server/api/nimbal/featurelinkage/featurelinkage.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/content_codecs.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/json_binder.h"
#include "peltakit/peltaio/formats/read_scaffold.h"
#include "peltakit/peltaio/json_fields.h"
#include "server/api/common/renderer.h"
#include "server/api/utils/form.h"
#include "server/api/utils/response_utils.h"

#include <algorithm>
#include <stdexcept>

namespace server::api::nimbal::featurelinkage {

namespace nb = peltakit::nimbal;
namespace formats = peltakit::nimbal::formats;
namespace pio = peltakit::peltaio;

namespace {

// Reads a list element with a range check; `what` names the list in the error text. The negative
// test comes before the cast, which would otherwise turn -1 into a huge position. The result
// refers into the list, so the list must outlive it.
template <class T_>
const T_& At(const std::vector<T_>& list, std::int64_t i, const char* what) {
    if (i < 0 || static_cast<std::size_t>(i) >= list.size()) {
        throw LinkageDataError(std::string(what) + " index " + std::to_string(i) + " outside the " +
                               std::to_string(list.size()) + " stored entries");
    }
    return list[static_cast<std::size_t>(i)];
}

// Returns a reference into `records`, so the section that holds them must stay alive while the
// result is in use.
template <class T_>
const T_& First(const std::vector<T_>& records, const char* what) {
    if (records.empty()) {
        throw LinkageDataError(std::string("dataset has no ") + what);
    }
    return records.front();
}

} // namespace

nlohmann::ordered_json ToJson(const NimbalFeatureLinks& links) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // A feature without links is sent with "links" as null, not as an empty array.
    if (links.Links) {
        out["links"] = nlohmann::ordered_json::array();
        for (const NimbalFeatureLink& link : *links.Links) {
            nlohmann::ordered_json j = nlohmann::ordered_json::object();
            j["feature0"] = link.Feature0;
            j["feature1"] = link.Feature1;
            j["significance"] = link.Significance;
            j["correlation"] = link.Correlation;
            j["distance"] = link.Distance;
            out["links"].push_back(std::move(j));
        }
    } else {
        out["links"] = nullptr;
    }
    out["range"] = {{"chrom", links.Range.Chrom}, {"start", links.Range.Start}, {"end", links.Range.End}};
    return out;
}

const api::utils::FormFields<FeatureLinkForm>& FeatureLinkForm::Fields() {
    static const api::utils::FormFields<FeatureLinkForm> fields{
        api::utils::Field("Path", &FeatureLinkForm::Path),
        api::utils::Field("Feature", &FeatureLinkForm::Feature),
    };
    return fields;
}

std::vector<std::string> getFeatures(nb::NimbalReader& reader, const nb::OptionalBlock& block,
                                     const std::string& fieldName) {
    if (!block) {
        throw LinkageDataError("feature-barcode matrix has no " + fieldName);
    }
    // Only format errors are turned into LinkageDataError; other read failures pass through
    // unchanged.
    try {
        return formats::readStringsFromBlock(reader, *block);
    } catch (const formats::FormatError& e) {
        throw LinkageDataError(fieldName + " does not hold texts: " + e.what());
    }
}

nb::LabelClass getFeatureTypes(nb::NimbalReader& reader, const nb::OptionalBlock& block) {
    if (!block) {
        throw LinkageDataError("feature-barcode matrix has no FeatureTypeOffsets");
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = formats::ReadBytesFromBlock(reader, *block);
    } catch (const formats::FormatError& e) {
        throw LinkageDataError(std::string("FeatureTypeOffsets does not hold bytes: ") + e.what());
    }
    return nb::ReadRecord<nb::LabelClass>(peltakit::peltaio::ParseStoredJson(bytes, "FeatureTypeOffsets"));
}

// Finds the label whose run of features contains the index, by binary search over the starting
// offsets, which must be ascending. With offsets {0, 100, 150}, index 120 moves `lo` to 1, then
// `hi` to 2, and yields label 1. An index at or beyond the last offset gets the last label, so
// this does not detect an index past the end of the features.
std::string getFeatureType(const nb::LabelClass& labelClass, std::int64_t featureIndex) {
    // Only positions present in both lists are searched, so a surplus offset or label at the end
    // is ignored.
    const std::size_t n = std::min(labelClass.Offsets.size(), labelClass.Labels.size());
    if (n == 0) {
        throw LinkageDataError("feature types hold no labels");
    }
    // Largest l with offsets[l] <= index.
    std::size_t lo = 0;
    std::size_t hi = n;
    // Throughout, `hi` is either `n` or a position whose offset is above the index. The gap of at
    // least two puts `mid` strictly between the bounds, so each round shrinks the range and the
    // loop ends.
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (labelClass.Offsets[mid] <= featureIndex) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return labelClass.Labels[lo];
}

LinkDataReader LinkDataReader::Default(LinkedFeatureRead read) {
    LinkDataReader r;
    r.getImmutableSection = [](nb::NimbalReader& reader) { return reader.GetImmutableSection(); };
    r.getFeatures = &featurelinkage::getFeatures;
    r.getFeatureType = &featurelinkage::getFeatureType;
    r.getFeatureTypes = &featurelinkage::getFeatureTypes;
    r.ReadLinkedFeatureData = std::move(read);
    return r;
}

NimbalFeatureLinks LinkDataReader::GetLinkedFeatures(nb::NimbalReader& reader, const std::string& featureId) const {
    // The section is kept in a local variable because the matrix and the other records used below
    // are references into it.
    const nb::NimbalSection section = getImmutableSection(reader);
    const nb::NimbalFeatureBarcodeMatrix& matrix = First(section.Matrices, "feature-barcode matrix");
    const std::vector<std::string> names = getFeatures(reader, matrix.FeatureNames, "FeatureNames");
    const std::vector<std::string> ids = getFeatures(reader, matrix.FeatureIds, "FeatureIds");
    const nb::LabelClass types = getFeatureTypes(reader, matrix.FeatureTypeOffsets);
    const std::vector<std::int64_t> counts = formats::ReadFeatureCounts(reader, matrix);
    const pio::Scaffold scaffold = pio::formats::ReadScaffoldFromSpec(reader, First(section.Runs, "run").Scaffold);

    // The position in the id list is the feature's index in the names, counts and peak lists too,
    // and selects its linkage row.
    const auto found = std::find(ids.begin(), ids.end(), featureId);
    if (found == ids.end()) {
        throw LinkageDataError("Can't find index of feature " + featureId);
    }
    const auto index = static_cast<std::int64_t>(found - ids.begin());
    const formats::LinkedFeatureData row =
        ReadLinkedFeatureData(index, reader, First(section.FeatureLinkages, "feature linkage"));
    const formats::PeakLocationLists peaks =
        formats::ReadPeakLocations(reader, First(section.PeakLocations, "peak locations"));

    const std::uint32_t contig0 = At(peaks.ContigIds, index, "peak");
    const std::uint32_t start0 = At(peaks.Starts, index, "peak");
    const std::uint32_t end0 = At(peaks.Ends, index, "peak");
    // All three values being zero marks a feature without a location. A peak that starts at 0 on
    // contig 0 still passes, as its end is above zero.
    if (contig0 == 0 && start0 == 0 && end0 == 0) {
        throw LinkageError(
            "This feature lies on a non-nuclear contig without chromatin structure, so no linkages have been "
            "computed.");
    }

    auto feature = [&](std::int64_t f) {
        utils::NimbalFeature out;
        // This checked read comes before getFeatureType, which accepts any index, so a linked
        // index outside the dataset is refused here.
        out.Id = At(ids, f, "feature");
        out.Name = At(names, f, "feature");
        out.Type = getFeatureType(types, f);
        out.Count = At(counts, f, "feature");
        out.ContigIndex = At(peaks.ContigIds, f, "peak");
        // The location is the midpoint of the peak, rounded down. Both ends are widened to 64 bits
        // first so that their sum cannot overflow: 100 and 205 give 152.
        out.ContigLocation = (static_cast<std::int64_t>(At(peaks.Starts, f, "peak")) +
                              static_cast<std::int64_t>(At(peaks.Ends, f, "peak"))) /
                             2;
        return out;
    };

    NimbalFeatureLinks answer;
    answer.Range.Chrom = At(scaffold.Contigs, contig0, "contig").Name;
    answer.Range.Start = start0;
    answer.Range.End = end0;
    const utils::NimbalFeature feature0 = feature(index);
    // The three lists are read in parallel below, one link per position, so they must have equal
    // lengths.
    if (row.Scores.size() != row.Indices.size() || row.Significances.size() != row.Indices.size()) {
        throw LinkageDataError("linkage row lists differ in length");
    }
    for (std::size_t k = 0; k < row.Indices.size(); ++k) {
        const std::int64_t linked = row.Indices[k];
        NimbalFeatureLink link;
        link.Feature0 = feature0;
        link.Feature1 = feature(linked);
        link.Significance = row.Significances[k];
        link.Correlation = row.Scores[k];
        // The distance is signed: from midpoint 152 to midpoint 1000 it is 848, and a linked
        // feature at a lower position gives a negative value.
        link.Distance = *link.Feature1.ContigLocation - *feature0.ContigLocation;
        // The unchecked access relies on `feature(linked)` above having already passed the same
        // index through the range checks on both peak lists. The range starts as the feature's own
        // peak and only widens: 100 to 205 with a linked peak of 900 to 1100 becomes 100 to 1100.
        answer.Range.Start = std::min<std::int64_t>(answer.Range.Start, peaks.Starts[static_cast<std::size_t>(linked)]);
        answer.Range.End = std::max<std::int64_t>(answer.Range.End, peaks.Ends[static_cast<std::size_t>(linked)]);
        // The list is created with the first link, so it stays unset for an empty row, and ToJson
        // can tell that case apart.
        if (!answer.Links) {
            answer.Links.emplace();
        }
        answer.Links->push_back(std::move(link));
    }
    return answer;
}

common::Handler Handler(const common::RendererPtr& renderer, LinkedFeatureRead read) {
    return [renderer, read](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        FeatureLinkForm form;
        std::unique_ptr<nb::NimbalReader> reader;
        // Early failures are answered here, as a JSON string of their text.
        try {
            const api::utils::Form parsed = api::utils::ParseForm(r);
            api::utils::StrictDecoder().Decode(parsed, form);
            reader = utils::GetLoadReaderFromForm(form.Path);
        } catch (const std::exception& e) {
            renderer->JSON(w, 500, nlohmann::json(e.what()));
            return;
        }
        // This call is outside the `try`, so errors from the lookup itself are not answered here
        // but go on to the handler's caller.
        const NimbalFeatureLinks links = LinkDataReader::Default(read).GetLinkedFeatures(*reader, form.Feature);
        renderer->JSON(w, 200, ToJson(links));
    };
}

common::Handler LinkageHandler(const common::RendererPtr& renderer) {
    // Supplies the reading function for linkage rows from the formats library; the rest of the
    // request handling does not depend on which function is passed.
    return Handler(renderer,
                   [](std::int64_t feature, pio::PeltaReader& reader, const nb::NimbalFeatureLinkage& linkage) {
                       return formats::ReadLinkedFeatureData(feature, reader, linkage);
                   });
}

} // namespace server::api::nimbal::featurelinkage
