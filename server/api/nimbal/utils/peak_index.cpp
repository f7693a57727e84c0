#include "server/api/nimbal/utils/peak_index.h"

#include "peltakit/nimbal/formats/content_codecs.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/peltaio/formats/read_annotations.h"
#include "server/api/utils/genome_cache.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace server::api::nimbal::utils {

namespace nb = peltakit::nimbal;
namespace pio = peltakit::peltaio;

namespace {

constexpr std::string_view kPeakFeatureType = "Peaks";
constexpr std::string_view kFeatureLinkedRunType = "ATAC-GEX";
// Feature class whose labels describe how peaks were derived, not the peaks.
constexpr std::string_view kDerivationClass = "derivation";

std::unordered_map<std::string, std::shared_ptr<const PeakQuery>>& PeakCache() {
    static std::unordered_map<std::string, std::shared_ptr<const PeakQuery>> cache;
    return cache;
}

template <class Json_>
void PeakToJson(Json_& j, const Peak& peak) {
    j = Json_::object();
    j["id"] = peak.Id;
    j["refId"] = peak.RefId;
    j["start"] = peak.Start;
    j["end"] = peak.End;
    if (peak.Attributes) {
        j["attributes"] = *peak.Attributes;
    } else {
        j["attributes"] = nullptr;
    }
}

const PeakArray& ListOf(const std::unordered_map<std::int64_t, PeakArray>& map, std::int64_t contig) {
    static const PeakArray kEmpty;
    const auto it = map.find(contig);
    return it == map.end() ? kEmpty : it->second;
}

std::vector<std::string> FirstMatrixFeatureTypes(nb::NimbalReader& reader, const nb::NimbalSection& section) {
    if (section.Matrices.empty()) {
        throw PeakIndexError("dataset has no feature-barcode matrix");
    }
    const nb::NimbalFeatureBarcodeMatrix& matrix = section.Matrices.front();
    const std::vector<std::string> ids = nb::formats::ReadFeatureIds(reader, matrix);
    return nb::formats::ReadFeatureTypes(reader, matrix, static_cast<std::int64_t>(ids.size()));
}

/// How one kind of annotation query (genes, transcripts) is cached, read,
/// built, and made blank when the dataset has no table of that kind.
template <class Query_, class Record_, class Table_>
struct AnnotationQuerySteps {
    std::shared_ptr<const Query_> (*cached)(const Record_&);
    void (*store)(const Record_&, std::shared_ptr<const Query_>);
    Table_ (*read)(pio::PeltaReader&, const Record_&);
    Query_ (*build)(const Table_&);
    Query_ (*blank)(const pio::Scaffold&);
    const char* missing;
};

/// The query of the dataset's first annotation table, kept in the process
/// cache under that table's record; without a table, a blank query over the
/// contigs of the first run.
/// @throws PeakIndexError `steps.missing` when there is neither.
template <class Query_, class Record_, class Table_, class Records_>
std::shared_ptr<const Query_> AnnotationQuery(nb::NimbalReader& reader, const Records_& records,
                                              const nb::NimbalSection& section,
                                              const AnnotationQuerySteps<Query_, Record_, Table_>& steps) {
    if (!records.empty()) {
        const Record_& record = records.front();
        if (auto cached = steps.cached(record)) {
            return cached;
        }
        Table_ table = steps.read(reader, record);
        table.Sort();
        auto query = std::make_shared<const Query_>(steps.build(table));
        steps.store(record, query);
        return query;
    }
    if (!section.Runs.empty()) {
        const pio::Scaffold scaffold = nb::formats::ReadRunScaffold(reader, section.Runs.front());
        return std::make_shared<const Query_>(steps.blank(scaffold));
    }
    throw PeakIndexError(steps.missing);
}

} // namespace

void to_json(nlohmann::json& j, const Peak& peak) { PeakToJson(j, peak); }
void to_json(nlohmann::ordered_json& j, const Peak& peak) { PeakToJson(j, peak); }

Peak NewPeak(std::int64_t id, std::int64_t ref_id, std::uint32_t start, std::uint32_t end,
             std::optional<std::map<std::string, std::string>> attributes) {
    return Peak{id, ref_id, start, end, std::move(attributes)};
}

PeakArray PeakQuery::PeaksIn(const pio::Coordinate& start, const pio::Coordinate& end) const {
    if (!Scaffold) {
        throw PeakIndexError("peak index has no scaffold");
    }
    const std::int64_t cs = Scaffold->GetContigIndexByName(start.Chrom);
    const std::int64_t ce = Scaffold->GetContigIndexByName(end.Chrom);
    if (ce < cs || (cs == ce && end.Base < start.Base)) {
        throw api::utils::GeneQueryError("End comes before start");
    }
    const auto first_ending_at_or_after = [](const PeakArray& peaks, std::int64_t base) {
        return static_cast<std::size_t>(
            std::partition_point(peaks.begin(), peaks.end(),
                                 [base](const PeakPtr& p) { return static_cast<std::int64_t>(p->End) < base; }) -
            peaks.begin());
    };
    const auto first_starting_at_or_after = [](const PeakArray& peaks, std::int64_t base) {
        return static_cast<std::size_t>(
            std::partition_point(peaks.begin(), peaks.end(),
                                 [base](const PeakPtr& p) { return static_cast<std::int64_t>(p->Start) < base; }) -
            peaks.begin());
    };
    const PeakArray& first = ListOf(RefMap, cs);
    const PeakArray& last = ListOf(RefMap, ce);
    const std::size_t a = first_ending_at_or_after(first, start.Base);
    const std::size_t b = first_starting_at_or_after(last, end.Base);
    PeakArray out;
    if (cs == ce) {
        out.assign(first.begin() + static_cast<std::ptrdiff_t>(std::min(a, b)),
                   first.begin() + static_cast<std::ptrdiff_t>(std::max(a, b)));
        return out;
    }
    out.assign(first.begin() + static_cast<std::ptrdiff_t>(a), first.end());
    for (std::int64_t c = cs + 1; c < ce; ++c) {
        const PeakArray& middle = ListOf(RefMap, c);
        out.insert(out.end(), middle.begin(), middle.end());
    }
    out.insert(out.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(b));
    return out;
}

PeakQuery NewPeakQuery(const pio::Scaffold& scaffold, const PeakData& data,
                       const std::vector<std::optional<std::map<std::string, std::string>>>& attributes,
                       const std::vector<std::int64_t>& feature_indices) {
    const std::size_t n = data.ContigIds.size();
    if (data.Starts.size() != n || data.Ends.size() != n) {
        throw PeakIndexError("peak lists differ in length");
    }
    if (n > feature_indices.size() || n > attributes.size()) {
        throw PeakIndexError("more peaks than peak features");
    }
    PeakQuery query;
    query.Scaffold = std::make_shared<const pio::Scaffold>(scaffold);
    for (std::size_t i = 0; i < n; ++i) {
        auto peak = std::make_shared<const Peak>(
            NewPeak(feature_indices[i], data.ContigIds[i], data.Starts[i], data.Ends[i], attributes[i]));
        query.RefMap[peak->RefId].push_back(std::move(peak));
    }
    for (auto& [contig, peaks] : query.RefMap) {
        std::stable_sort(peaks.begin(), peaks.end(), [](const PeakPtr& x, const PeakPtr& y) {
            return std::tie(x->RefId, x->Start, x->End) < std::tie(y->RefId, y->Start, y->End);
        });
    }
    return query;
}

PeakFeatureAttributes GetPeakFeatureAttributes(nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetSection(0);
    const std::vector<std::string> types = FirstMatrixFeatureTypes(reader, section);
    PeakFeatureAttributes out;
    std::unordered_map<std::int64_t, std::size_t> ordinal;
    for (std::size_t f = 0; f < types.size(); ++f) {
        if (types[f] == kPeakFeatureType) {
            ordinal.emplace(static_cast<std::int64_t>(f), out.FeatureIndices.size());
            out.FeatureIndices.push_back(static_cast<std::int64_t>(f));
        }
    }
    out.Attributes.resize(out.FeatureIndices.size());
    for (const nb::NimbalFeatureClass& feature_class : section.FeatureClasses) {
        // Every class is read, so an unreadable one fails the build even when
        // its labels are not used.
        const nb::LabelClass labels = nb::formats::ReadFeatureClass(reader, feature_class);
        if (feature_class.Name == kDerivationClass) {
            continue;
        }
        for (const std::string& label : labels.Labels) {
            for (const std::int64_t feature : labels.GetIndices(label)) {
                const auto it = ordinal.find(feature);
                if (it == ordinal.end()) {
                    continue;
                }
                auto& map = out.Attributes[it->second];
                if (!map) {
                    map.emplace();
                }
                auto [entry, added] = map->try_emplace(feature_class.Name, label);
                if (!added) {
                    entry->second += "," + label;
                }
            }
        }
    }
    return out;
}

std::optional<pio::Scaffold> GetRunScaffold(nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetSection(0);
    if (section.Runs.empty()) {
        return std::nullopt;
    }
    return nb::formats::ReadRunScaffold(reader, section.Runs.front());
}

std::shared_ptr<const api::utils::GeneQuery> GetGeneQuery(nb::NimbalReader& reader) {
    static constexpr AnnotationQuerySteps<api::utils::GeneQuery, nb::PeltaGeneAnnotations, pio::genes::GeneAnnotations>
        kSteps{&api::utils::GetCachedGeneQuery,    &api::utils::SetCachedGeneQuery,
               &pio::formats::ReadGeneAnnotations, &api::utils::NewGeneQuery,
               &api::utils::GetBlankGeneQuery,     "dataset has neither gene annotations nor a run"};
    const nb::NimbalSection section = reader.GetSection(0);
    return AnnotationQuery(reader, section.GeneAnnotations, section, kSteps);
}

std::shared_ptr<const api::utils::TranscriptQuery> GetTranscriptQuery(nb::NimbalReader& reader) {
    static constexpr AnnotationQuerySteps<api::utils::TranscriptQuery, nb::PeltaTranscriptAnnotations,
                                          pio::genes::TranscriptAnnotations>
        kSteps{&api::utils::GetCachedTranscriptQuery,    &api::utils::SetCachedTranscriptQuery,
               &pio::formats::ReadTranscriptAnnotations, &api::utils::NewTranscriptQuery,
               &api::utils::GetBlankTranscriptQuery,     "dataset has neither transcript annotations nor a run"};
    const nb::NimbalSection section = reader.GetSection(0);
    return AnnotationQuery(reader, section.TranscriptAnnotations, section, kSteps);
}

std::shared_ptr<const PeakQuery> GetPeakQuery(nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetSection(0);
    if (section.PeakLocations.empty()) {
        throw PeakIndexError("dataset has no peak locations");
    }
    const nb::NimbalPeakLocations& record = section.PeakLocations.front();
    if (auto cached = GetCachedPeakQuery(record.Uuid)) {
        return cached;
    }
    if (section.Runs.empty()) {
        throw PeakIndexError("dataset has no run");
    }
    const nb::NimbalRun& run = section.Runs.front();
    const pio::Scaffold scaffold = nb::formats::ReadRunScaffold(reader, run);
    nb::formats::PeakLocationLists lists = nb::formats::ReadPeakLocations(reader, record);
    const std::vector<std::string> types = FirstMatrixFeatureTypes(reader, section);

    PeakData data;
    if (run.Type == kFeatureLinkedRunType) {
        // The stored lists have one entry per feature; keep the peaks'.
        for (std::size_t f = 0; f < types.size(); ++f) {
            if (types[f] != kPeakFeatureType) {
                continue;
            }
            if (f >= lists.ContigIds.size() || f >= lists.Starts.size() || f >= lists.Ends.size()) {
                throw PeakIndexError("peak lists too short for the dataset's features");
            }
            data.ContigIds.push_back(lists.ContigIds[f]);
            data.Starts.push_back(lists.Starts[f]);
            data.Ends.push_back(lists.Ends[f]);
        }
    } else {
        data.ContigIds = std::move(lists.ContigIds);
        data.Starts = std::move(lists.Starts);
        data.Ends = std::move(lists.Ends);
    }
    const PeakFeatureAttributes attributes = GetPeakFeatureAttributes(reader);
    auto query = std::make_shared<const PeakQuery>(
        NewPeakQuery(scaffold, data, attributes.Attributes, attributes.FeatureIndices));
    SetCachedPeakQuery(record.Uuid, query);
    return query;
}

std::shared_ptr<const PeakQuery> GetCachedPeakQuery(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(api::utils::GenomeCacheLock());
    const auto it = PeakCache().find(uuid);
    return it == PeakCache().end() ? nullptr : it->second;
}

void SetCachedPeakQuery(const std::string& uuid, std::shared_ptr<const PeakQuery> query) {
    std::lock_guard<std::mutex> lock(api::utils::GenomeCacheLock());
    PeakCache()[uuid] = std::move(query);
}

} // namespace server::api::nimbal::utils
