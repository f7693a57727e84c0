/*
 * Serves three requests: applying a boolean filter to the barcodes, and exporting or importing a
 * list of filters as JSON. LogicFilterHandler parses the body, builds a FilterCache from the
 * reader and lets GetIndicesForSpec walk the statement tree. Leaves are resolved by SelectGroup,
 * Compare or a list of row ids, and inner nodes combine them as sorted sets of barcode indices.
 * The cache is rebuilt for each filter request and is read-only during the walk. Export and import
 * do not touch the dataset's matrix or tracks here.
 */
#include "server/api/nimbal/filter/filter.h"

#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/text_case.h"
#include "peltakit/util/file/regular_file.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/fileio/run_state.h"
#include "server/api/nimbal/fileio/track_groups.h"
#include "server/api/nimbal/gene/expression.h"
#include "server/api/nimbal/utils/export_handler.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/nimbal/utils/replacing_file.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

namespace server::api::nimbal::filter {

namespace nb = peltakit::nimbal;
namespace filters = peltakit::nimbal::filters;

namespace {

constexpr std::string_view kFeatureIdKey = "feature_id";
constexpr std::string_view kClusterKey = "cluster.uuid_index";
constexpr std::string_view kRowIdKey = "rowid";
constexpr std::string_view kLog2Modifier = "log2";

using Indices = std::vector<std::int64_t>;

// The std::set_* algorithms used by GetIndicesForSpec need sorted input, and repeated values would
// survive into their output. [3, 1, 3] becomes [1, 3].
Indices SortedUnique(Indices v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Strict decimal parsing of the whole text: "7", "+7" and "-1" pass, while "", "7x" and "32768"
// throw.
std::int16_t ParseGroupIndex(const std::string& text) {
    std::string_view digits = text;
    // std::from_chars does not accept a leading plus, so it is stripped here. Without the inner
    // check, "+-5" would then be read as -5.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            digits = {};
        }
    }
    std::int16_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw std::runtime_error("cannot parse group index \"" + text + "\" as a 16-bit integer");
    }
    return value;
}

// Resolves "uuid:index" to the barcodes assigned to that group, in ascending order. Another key or
// an unknown UUID selects nothing, while a malformed index throws.
Indices SelectGroup(const FilterCache& cache, const filters::Selector& selector) {
    if (selector.Key() != kClusterKey) {
        return {};
    }
    const std::string value = selector.Value();
    const auto colon = value.find(':');
    const std::string uuid = value.substr(0, colon);
    // Splits at the first colon: "abc:3" gives "abc" and group 3. Without a colon the index text
    // is empty and ParseGroupIndex throws. Parsing precedes the track lookup, so a bad index is
    // reported even for an unknown UUID.
    const std::string index_text = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    const std::int16_t group = ParseGroupIndex(index_text);
    const auto track = cache.TrackUuidMap.find(uuid);
    if (track == cache.TrackUuidMap.end()) {
        return {};
    }
    const std::vector<std::int16_t>& assignments = track->second.Track.GroupAssignments;
    Indices selected;
    // The position in the assignment list is the barcode index.
    for (std::size_t b = 0; b < assignments.size(); ++b) {
        if (assignments[b] == group) {
            selected.push_back(static_cast<std::int64_t>(b));
        }
    }
    return selected;
}

// Requires a statement whose IsComparison() holds, since the comparison is dereferenced unchecked.
// Tests one value per barcode and returns the matching positions in ascending order.
Indices Compare(nb::NimbalReader& reader, const FilterCache& cache, const filters::LogicStatement& statement) {
    const std::string op = statement.GetComparisonOperator();
    const filters::NumericStatement& comparison = *statement.GetComparison();
    // A selector key other than the feature id leaves these zeros in place, so the threshold is
    // then compared with 0 for each barcode.
    std::vector<double> values(static_cast<std::size_t>(std::max(cache.BarcodeCount, 0)), 0.0);
    if (comparison.Selector.Key() == kFeatureIdKey) {
        // The id is lowercased to match the lowercase keys of FeatureIdIndexMap.
        values = gene::GetFeatureExpressionById(reader, cache.Matrix, cache.FeatureIdIndexMap,
                                                nb::LowerCase(comparison.Selector.Value()));
    }
    if (comparison.Selector.Modifier() == kLog2Modifier) {
        for (double& v : values) {
            // Adding 1 keeps a count of 0 at 0; a count of 7 becomes 3. The threshold is not
            // transformed, so it must be given on the log scale.
            v = std::log2(v + 1.0);
        }
    }
    const double t = comparison.Value;
    auto test = [&](double v) {
        if (op == "<") {
            return v < t;
        }
        if (op == "<=") {
            return v <= t;
        }
        if (op == "==") {
            return v == t;
        }
        if (op == "!=") {
            return v != t;
        }
        if (op == ">=") {
            return v >= t;
        }
        // Also reached by operator texts not listed above, not only by ">".
        return v > t;
    };
    Indices selected;
    for (std::size_t b = 0; b < values.size(); ++b) {
        if (test(values[b])) {
            selected.push_back(static_cast<std::int64_t>(b));
        }
    }
    return selected;
}

// An absent list is written as JSON null, giving {"boolFilters":null}.
std::string AnswerText(const std::optional<std::vector<filters::BoolFilter>>& filters) {
    return "{\"boolFilters\":" + (filters ? filters::MarshalBoolFilterList(*filters) : std::string("null")) + "}";
}

} // namespace

// A missing key and an explicit null are treated alike: the optional stays unset.
// LogicFilterHandler rejects a request without a filter but accepts one without null indices.
void from_json(const nlohmann::json& j, NimbalFilterReqState& state) {
    if (const nlohmann::json* filter = api::utils::FindKey(j, "filter"); filter != nullptr && !filter->is_null()) {
        filters::LogicStatement statement;
        // UnmarshalJSON takes text, so the parsed node is serialised again.
        statement.UnmarshalJSON(filter->dump());
        state.Filter = std::move(statement);
    }
    if (const nlohmann::json* nulls = api::utils::FindKey(j, "nullIndices"); nulls != nullptr && !nulls->is_null()) {
        std::vector<std::int64_t> indices;
        api::utils::ReadKey(j, "nullIndices", indices);
        state.NullIndices = std::move(indices);
    }
}

void from_json(const nlohmann::json& j, NimbalFilterExportInfo& info) {
    if (const nlohmann::json* list = api::utils::FindKey(j, "boolFilters"); list != nullptr && !list->is_null()) {
        info.BoolFilters = filters::UnmarshalBoolFilterList(list->dump());
    }
}

const api::utils::FormFields<FilterExportForm>& FilterExportForm::Fields() {
    static const api::utils::FormFields<FilterExportForm> fields{
        api::utils::Field("ExportPath", &FilterExportForm::ExportPath),
    };
    return fields;
}

const api::utils::FormFields<FilterImportForm>& FilterImportForm::Fields() {
    static const api::utils::FormFields<FilterImportForm> fields{
        api::utils::Field("Path", &FilterImportForm::Path),
        api::utils::Field("ImportPath", &FilterImportForm::ImportPath),
    };
    return fields;
}

// Gathers what the filter leaves need. Tracks come from GetAllTrackGroupStates with overrides
// applied, so an overridden track is found under the override's UUID, not the pipeline one.
FilterCache GetFilterInfoFromReader(nb::NimbalReader& reader) {
    FilterCache cache;
    cache.Matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    cache.BarcodeCount = std::max(cache.Matrix.BarcodeCount, 0);
    cache.AllIndices.resize(static_cast<std::size_t>(cache.BarcodeCount));
    for (std::size_t b = 0; b < cache.AllIndices.size(); ++b) {
        // Ascending from 0, as the set_difference for Not requires.
        cache.AllIndices[b] = static_cast<std::int64_t>(b);
    }
    cache.FeatureIdIndexMap = nb::formats::ReadLowercaseFeatureIdIndices(reader, cache.Matrix);
    const std::vector<fileio::NimbalAnalysisState> analyses = fileio::GetAnalysisState(reader);
    fileio::NimbalTrackGroupInfo groups = fileio::GetAllTrackGroupStates(reader, analyses);
    for (fileio::NimbalTrackGroup& group : groups.TrackGroups) {
        for (fileio::NimbalTrackState& track : group.Tracks) {
            // Copied first, because the next statement moves the track that holds this string. If
            // a UUID occurs twice, the later track replaces the earlier.
            const std::string uuid = track.Track.UUID;
            cache.TrackUuidMap.insert_or_assign(uuid, std::move(track));
        }
    }
    return cache;
}

// Evaluates a statement recursively; the first form present wins, in the order And, Or, Not, Of,
// In, comparison. And, Or and Not return sorted, unique indices. A row id list comes back exactly
// as given, so each parent node normalises its children.
std::vector<std::int64_t> GetIndicesForSpec(nb::NimbalReader& reader, const FilterCache& cache,
                                            const filters::LogicStatement& statement) {
    if (statement.And) {
        // An empty And selects nothing, not everything; an empty Or does the same because its loop
        // never runs.
        if (statement.And->empty()) {
            return {};
        }
        Indices result;
        bool first = true;
        for (const filters::LogicStatement& child : *statement.And) {
            Indices part = SortedUnique(GetIndicesForSpec(reader, cache, child));
            // The first child seeds the result, since intersecting with an empty start would
            // always stay empty. [0, 1, 2, 5] followed by [1, 5, 7] leaves [1, 5].
            if (first) {
                result = std::move(part);
                first = false;
                continue;
            }
            Indices both;
            std::set_intersection(result.begin(), result.end(), part.begin(), part.end(), std::back_inserter(both));
            result = std::move(both);
        }
        return result;
    }
    if (statement.Or) {
        Indices result;
        for (const filters::LogicStatement& child : *statement.Or) {
            Indices part = SortedUnique(GetIndicesForSpec(reader, cache, child));
            Indices either;
            std::set_union(result.begin(), result.end(), part.begin(), part.end(), std::back_inserter(either));
            result = std::move(either);
        }
        return result;
    }
    if (statement.Not) {
        const Indices excluded = SortedUnique(GetIndicesForSpec(reader, cache, *statement.Not));
        Indices result;
        // The complement is taken within the dataset: with 4 barcodes, excluding [0, 2] gives [1,
        // 3].
        std::set_difference(cache.AllIndices.begin(), cache.AllIndices.end(), excluded.begin(), excluded.end(),
                            std::back_inserter(result));
        return result;
    }
    if (!statement.IsComparison()) {
        if (statement.Of) {
            return SelectGroup(cache, *statement.Of);
        }
        if (statement.In && statement.In->Key == kRowIdKey) {
            Indices rows = statement.In->Value.value_or(Indices{});
            for (const std::int64_t b : rows) {
                // Valid ids run from 0 to BarcodeCount - 1. One bad id rejects the whole request
                // instead of being dropped.
                if (b < 0 || b >= cache.BarcodeCount) {
                    throw BooleanFilterError("Barcode index " + std::to_string(b) + " is outside the dataset's " +
                                             std::to_string(cache.BarcodeCount) + " barcodes.");
                }
            }
            return rows;
        }
        // Any other leaf selects nothing, which an enclosing Not turns into all barcodes.
        return {};
    }
    return Compare(reader, cache, statement);
}

void ExportFilterJSON(const std::string& path, const std::optional<std::vector<filters::BoolFilter>>& filters) {
    // The text is complete before the file object is created, so a failure while marshalling
    // happens before the path is used.
    const std::string text = filters ? filters::MarshalBoolFilterList(*filters) : std::string("null");
    utils::ReplacingFile file(path);
    file.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    // Comes after the write, so an exception thrown earlier skips the commit.
    file.Commit();
}

// Read and parse failures are turned into BooleanFilterError with fixed messages that leave out
// the path and the details. Other exception types pass through unchanged.
std::optional<std::vector<filters::BoolFilter>> ImportFilterJSON(const std::string& path) {
    std::string text;
    try {
        text = peltakit::util::ReadRegularFile(path, "filter file", kMaxFilterFileBytes);
    } catch (const peltakit::util::RegularFileError&) {
        throw BooleanFilterError("Could not parse file.");
    }
    try {
        return filters::UnmarshalBoolFilterList(text);
    } catch (const filters::FilterJSONError&) {
        throw BooleanFilterError("JSON from file is invalid.");
    }
}

common::Handler LogicFilterHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        const auto reader = utils::GetLoadReader(r);
        NimbalFilterReqState state;
        api::utils::UnmarshalJSONFromBody(r, state);
        if (!state.Filter) {
            throw BooleanFilterError("The request holds no filter to apply.");
        }
        const FilterCache cache = GetFilterInfoFromReader(*reader);
        const Indices selected = GetIndicesForSpec(*reader, cache, *state.Filter);
        // A hash set keeps the check per selected barcode cheap and tolerates duplicates in the
        // request. Selected [1, 4, 6] with null indices [4] yields {"indices":[1,6]}.
        std::unordered_set<std::int64_t> removed;
        if (state.NullIndices) {
            removed.insert(state.NullIndices->begin(), state.NullIndices->end());
        }
        // The whole answer is assembled before the renderer is called, so an error during
        // evaluation never follows a partly written list.
        std::string out = "{\"indices\":[";
        bool first = true;
        for (const std::int64_t b : selected) {
            if (removed.count(b) != 0) {
                continue;
            }
            if (!first) {
                out.push_back(',');
            }
            first = false;
            out += std::to_string(b);
        }
        out += "]}";
        renderer->JSONEncoded(w, 200, std::move(out));
    };
}

// The target path comes from the form and the filters from the JSON body. A body without a list
// still writes a file, containing null.
common::Handler FilterExportHandler(const common::RendererPtr& renderer) {
    return utils::ExportHandler<FilterExportForm>(renderer, [](const common::Request& r, const FilterExportForm& form) {
        NimbalFilterExportInfo info;
        api::utils::UnmarshalJSONFromBody(r, info);
        ExportFilterJSON(form.ExportPath, info.BoolFilters);
    });
}

common::Handler FilterImportHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        FilterImportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        renderer->JSONEncoded(w, 200, AnswerText(ImportFilterJSON(form.ImportPath)));
    };
}

} // namespace server::api::nimbal::filter
