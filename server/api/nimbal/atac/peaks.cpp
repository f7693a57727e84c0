/*
 * Builds genome-browser answers from a posted range and optional barcode clusters: peaks with
 * their member barcodes, the genes underneath and, for shape requests, fragment cut sites per
 * cluster. Both handlers share one frame that decodes the body, opens the dataset, runs a
 * calculation and encodes its response. The density step must come first, because the shape step
 * takes its window from the density answer and reuses the clusters built there. Cluster numbers
 * are positions in the request and index the size information, the members of each peak and the
 * shapes alike. Decoded fragment indices and barcode maps are cached across requests.
 */
#include "server/api/nimbal/atac/peaks.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/peltaio/pelta_file.h"
#include "peltakit/util/json/json_stream.h"
#include "peltakit/util/sys/positive_setting.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/fileio/barcode_files.h"
#include "server/api/nimbal/fileio/fragments_location.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"
#include "server/autocomplete/dataset_key.h"
#include "server/autocomplete/feature_search.h"
#include "server/autocomplete/lru_cache.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <stdexcept>

namespace server::api::nimbal::atac {

namespace nb = peltakit::nimbal;
namespace formats = peltakit::nimbal::formats;
namespace pio = peltakit::peltaio;

namespace {

const std::vector<std::int64_t> kAllColor = {21, 48, 87};

/// The clusters of a request with their size information and, for every
/// barcode a cluster lists, the clusters holding it. Built from the index
/// lists sent, so that it grows with the request and not with the dataset.
class Clusters {
public:
    // In request order; the position of an entry is the cluster number that Of returns.
    std::vector<ClusterSizeInfo> Info;

    Clusters(const PeakRangeForm& form, std::int32_t barcode_count) {
        // A negative count is raised to 0 first, since converting it directly would wrap to a huge
        // size and let every index through the range check below.
        const auto n = static_cast<std::size_t>(std::max(barcode_count, 0));
        // Without posted clusters there is one implicit cluster of all barcodes. No runs are
        // stored for it, as Of answers from a constant.
        if (form.Clusters.empty()) {
            my_all = true;
            Info.push_back({"All", static_cast<std::int64_t>(n), kAllColor, true});
            return;
        }
        const std::size_t max_clusters =
            peltakit::util::sys::PositiveSetting("PELTA_MAX_PEAK_CLUSTERS", kDefaultMaxPeakClusters);
        // Checked before any pair is collected, so an oversized request is refused early. A
        // request with exactly the limit passes.
        if (form.Clusters.size() > max_clusters) {
            const std::string text =
                "Cannot return results for more than " + std::to_string(max_clusters) + " clusters.";
            throw errors::ClientFacingError(400, text, text);
        }
        // (barcode, cluster) pairs, sorted and without repeats: the runs of
        // one barcode are its clusters in ascending order.
        std::vector<std::pair<std::int32_t, std::uint32_t>> pairs;
        for (std::size_t c = 0; c < form.Clusters.size(); ++c) {
            const BarcodeSubset& subset = form.Clusters[c];
            for (const std::int64_t b : subset.Indices) {
                // Besides rejecting bad input, this check makes the narrowing below lossless: n
                // comes from a 32-bit count, so an index under n fits in 32 bits.
                if (b < 0 || static_cast<std::size_t>(b) >= n) {
                    throw errors::ServerError(errors::ServerErrorBadInput,
                                              "cluster \"" + subset.Name + "\" holds barcode index " +
                                                  std::to_string(b) + " outside the dataset's " + std::to_string(n) +
                                                  " barcodes");
                }
                pairs.emplace_back(static_cast<std::int32_t>(b), static_cast<std::uint32_t>(c));
            }
            // Size is the number of indices sent, repeats included; only the pairs are stripped of
            // repeats.
            Info.push_back(
                {subset.Name, static_cast<std::int64_t>(subset.Indices.size()), subset.Color, subset.Visible});
        }
        std::sort(pairs.begin(), pairs.end());
        // Without this, a barcode listed twice in one cluster would appear twice among a peak's
        // members and have its cut sites counted double.
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        my_owners.reserve(pairs.size());
        // Cluster 0 with barcodes 5 and 2 and cluster 1 with barcode 5 give the pairs (2,0),
        // (5,0), (5,1). my_owners becomes 0, 0, 1, and the runs are 2 → start 0, length 1 and 5 →
        // start 1, length 2.
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (i == 0 || pairs[i].first != pairs[i - 1].first) {
                my_runs[pairs[i].first] = {static_cast<std::uint32_t>(i), 0};
            }
            ++my_runs[pairs[i].first].second;
            my_owners.push_back(pairs[i].second);
        }
    }

    /// The clusters holding `barcode` (a valid index), ascending.
    std::span<const std::uint32_t> Of(std::int32_t barcode) const {
        // Static, because the returned span refers to it after the call has ended.
        static constexpr std::uint32_t kOnlyCluster[] = {0};
        if (my_all) {
            return kOnlyCluster;
        }
        // A barcode that no cluster lists has no run; the empty span makes callers' loops skip it.
        const auto found = my_runs.find(barcode);
        if (found == my_runs.end()) {
            return {};
        }
        // The span views my_owners, so it must not be used after this object is gone.
        return std::span<const std::uint32_t>(my_owners).subspan(found->second.first, found->second.second);
    }

private:
    /// Whether the implicit cluster of every barcode is used.
    bool my_all = false;
    /// Per barcode listed: where its run of clusters starts in my_owners, and its length.
    absl::flat_hash_map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>> my_runs;
    // Cluster numbers of all runs laid end to end, in ascending barcode order.
    std::vector<std::uint32_t> my_owners;
};

/// Values built from a dataset file, kept for the most recently used
/// datasets (as many as the search indices keep) under a key naming the
/// file's identity, so that a file replaced at the same path is read again.
template <class Value_>
using DatasetCache = autocomplete::LockedLruCache<std::string, std::shared_ptr<const Value_>>;

// The function-local static is created on first use and shared by all requests of the process.
DatasetCache<BarcodeIndexMap>& BarcodeCache() {
    static DatasetCache<BarcodeIndexMap> cache(autocomplete::FeatureSearch::kCachedDatasets);
    return cache;
}

/// The fragments file's index as stored in the dataset: decoded once per
/// dataset file rather than on every shape request.
std::shared_ptr<const formats::TabixIndex> CachedFragmentsIndex(nb::NimbalReader& reader,
                                                                const nb::NimbalFragmentsIndex& record) {
    static DatasetCache<formats::TabixIndex> cache(autocomplete::FeatureSearch::kCachedDatasets);
    // The record's name and the start of its data block are part of the key, so that different
    // index records of one dataset do not share an entry.
    const std::string key = autocomplete::DatasetKey(reader) + "\n" + record.Name + "\n" +
                            (record.Data ? std::to_string(record.Data->Start) : std::string("none"));
    return cache.GetOrBuild(
        key, [&] { return std::make_shared<const formats::TabixIndex>(formats::ReadFragmentsIndex(reader, record)); });
}

// The frame common to both handlers. `run` takes the open reader and the decoded form and returns
// the response to encode.
template <class Run_>
common::Handler PeakHandler(const common::RendererPtr& renderer, Run_ run) {
    return [renderer, run](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        PeakRangeForm form;
        api::utils::UnmarshalJSONFromBody(r, form);
        const auto reader = utils::GetLoadReader(r);
        // The argument is computed in full before JSONEncoded is entered, so an exception from the
        // calculation or the encoder surfaces before a 200 is rendered.
        renderer->JSONEncoded(w, 200, EncodePeakDensityResponse(run(*reader, form)));
    };
}

} // namespace

// Has to live in the namespace of BarcodeSubset, since nlohmann finds it by argument-dependent
// lookup.
void from_json(const nlohmann::json& j, BarcodeSubset& subset) {
    api::utils::ReadKey(j, "name", subset.Name);
    api::utils::ReadKey(j, "indices", subset.Indices);
    api::utils::ReadKey(j, "color", subset.Color);
    api::utils::ReadKey(j, "visible", subset.Visible);
}

void from_json(const nlohmann::json& j, PeakRangeForm& form) {
    if (!j.is_object()) {
        throw api::utils::JSONDecodeError("json: the peak request is not an object");
    }
    // The range is read from the same object and not from a nested one, so its keys stand beside
    // "clusters".
    from_json(j, form.Range);
    api::utils::ReadKey(j, "clusters", form.Clusters);
}

// An Add after this may break the order; ForEachCount then falls back to sorting a copy.
void cutSites::Sort() { std::sort(my_positions.begin(), my_positions.end()); }

// Ends collected as 7, 3, 7 come out as (3, 1), (7, 2).
std::vector<std::pair<std::int64_t, std::int64_t>> cutSites::Counts() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
    ForEachCount([&](std::int64_t position, std::int64_t count) { counts.emplace_back(position, count); });
    return counts;
}

// Only appends the position; no count exists until ForEachCount measures the runs of equal
// positions.
void setOrIncOne(cutSites& sites, std::int64_t position) { sites.Add(position); }

std::string EncodePeakDensityResponse(const PeakDensityResponse& response) {
    peltakit::util::json::JsonStream out;
    out.BeginObject();
    out.Key("scaffold");
    out.Value(nlohmann::ordered_json(response.Scaffold));
    out.Key("peaks");
    if (!response.Peaks) {
        out.Null();
    } else {
        out.BeginArray();
        for (const ClusterPeak& peak : *response.Peaks) {
            out.BeginObject();
            out.Key("id");
            out.String(peak.PeakId);
            out.Key("peak");
            out.Value(nlohmann::ordered_json(*peak.Peak));
            out.Key("members");
            out.BeginArray();
            for (const auto& members : peak.ClusterMembers) {
                // The null keeps the place of a cluster without members, so that entry i still
                // belongs to entry i of "clusterInfo".
                if (!members) {
                    out.Null();
                    continue;
                }
                out.BeginArray();
                for (const std::int32_t b : *members) {
                    out.Int(b);
                }
                out.EndArray();
            }
            out.EndArray();
            out.EndObject();
        }
        out.EndArray();
    }
    out.Key("geneAnnotations");
    out.BeginArray();
    for (const api::utils::GeneUIFeature& gene : response.GeneAnnotations) {
        out.Value(nlohmann::ordered_json(gene));
    }
    out.EndArray();
    out.Key("clusterInfo");
    peltakit::util::json::StreamValue(out, response.ClusterInfo);
    // The cut-site maps are written by hand: their keys are decimal numbers
    // that need no escaping, and there can be hundreds of thousands.
    std::string text = out.Take();
    // No EndObject was called, so the taken text still has its outer object open: the comma
    // continues that object and the last brace appended below closes it.
    text += ",\"shapes\":";
    if (!response.Shapes) {
        text += "null";
    } else {
        text += '[';
        // One entry is at most a comma, two quotes, a colon and two numbers
        // of 20 characters: each is written in place into room for that.
        constexpr std::size_t kEntryRoom = 48;
        // Each cluster becomes one object, for example {"100":2,"250":1}; a cluster without cut
        // sites becomes {}.
        for (std::size_t c = 0; c < response.Shapes->size(); ++c) {
            text += c == 0 ? "{" : ",{";
            bool first = true;
            (*response.Shapes)[c].ForEachCount([&](std::int64_t position, std::int64_t count) {
                // Kept as an offset because the resize may move the buffer; the pointers are taken
                // only afterwards.
                const std::size_t at = text.size();
                text.resize(at + kEntryRoom);
                char* p = text.data() + at;
                char* const end = p + kEntryRoom;
                if (!first) {
                    *p++ = ',';
                }
                // Reset per cluster by the enclosing loop, so the first entry of each object goes
                // without a comma.
                first = false;
                *p++ = '"';
                p = std::to_chars(p, end, position).ptr;
                *p++ = '"';
                *p++ = ':';
                p = std::to_chars(p, end, count).ptr;
                // Cuts the text back to what was written: a first entry "100":2 uses 7 of the 48
                // characters. Leftover room would otherwise end up in the JSON as zero bytes.
                text.resize(static_cast<std::size_t>(p - text.data()));
            });
            text += '}';
        }
        text += ']';
    }
    text += '}';
    return text;
}

// Looks up the genes of each window and, if the windows are narrow enough in total, their
// transcripts, then joins the results in window order.
std::vector<api::utils::GeneUIFeature> getGeneAnnotations(nb::NimbalReader& reader,
                                                          const utils::PeakQueryResult& result) {
    const auto genes = utils::GetGeneQuery(reader);
    const auto transcripts = utils::GetTranscriptQuery(reader);
    // The total over all windows decides for each of them: two windows of 600,000 bases make
    // 1,200,000, so neither lists transcripts although each alone would.
    std::int64_t width = 0;
    for (const pio::Scaffold& sub : result.Scaffolds) {
        width += sub.TotalBases();
    }
    std::vector<api::utils::GeneUIFeature> features;
    for (const pio::Scaffold& sub : result.Scaffolds) {
        // front() and back() below are undefined on an empty list.
        if (sub.Contigs.empty()) {
            continue;
        }
        const pio::Coordinate start = sub.Contigs.front().Coordinates.GetStartCoordinate();
        const pio::Coordinate end = sub.Contigs.back().Coordinates.GetEndCoordinate();
        const api::utils::FeatureList found = genes->FeaturesIn(start, end);
        if (found.empty()) {
            continue;
        }
        // Stays empty for wide windows, in which case GetGeneUIFeatures receives the genes alone.
        api::utils::FeatureList parts;
        if (width <= kMaxTranscriptWidth) {
            // The transcript window runs from the smallest gene start on the
            // first gene's contig to the largest gene end on the last gene's
            // contig, so that a window over several contigs covers them all.
            pio::Coordinate first{found.front()->SeqId, found.front()->Start};
            pio::Coordinate last{found.back()->SeqId, found.back()->End};
            // The last gene need not have the largest end: genes 100–900 and 200–500 on one contig
            // must give 100–900, not 100–500. Genes on contigs in between match neither test and
            // leave the window as it is.
            for (const auto& gene : found) {
                if (gene->SeqId == first.Chrom) {
                    first.Base = std::min(first.Base, gene->Start);
                }
                if (gene->SeqId == last.Chrom) {
                    last.Base = std::max(last.Base, gene->End);
                }
            }
            parts = transcripts->FeaturesIn(first, last);
        }
        std::vector<api::utils::GeneUIFeature> ui = api::utils::GetGeneUIFeatures(found, parts);
        features.insert(features.end(), std::make_move_iterator(ui.begin()), std::make_move_iterator(ui.end()));
    }
    return features;
}

namespace {

/// The density answer, with the clusters it built kept in `built` for the
/// shape calculation of the same request.
PeakDensityResponse DensityCalculation(nb::NimbalReader& reader, const PeakRangeForm& form,
                                       std::optional<Clusters>& built) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const utils::PeakQueryResult result = utils::GetPeakQueryResultForForm(reader, form.Range, kMaxPeakWindow);
    const std::vector<std::string> ids = formats::ReadFeatureIds(reader, matrix);
    // The clusters live in the caller's optional, which lets the shape step reuse them; the
    // reference holds until the caller resets or refills it. An invalid cluster list throws here,
    // before any count row is read.
    const Clusters& clusters = built.emplace(form, matrix.BarcodeCount);

    PeakDensityResponse response;
    const utils::PeakArray peaks = result.FlatPeaks();
    // With no peaks, Peaks stays unset and is encoded as null. The row pointers are loaded once
    // here and passed to each row read, so that they are not fetched again per peak.
    if (!peaks.empty()) {
        const std::vector<std::int64_t> pointers = formats::readInt64sFromBlock(
            reader,
            formats::RequireBlock(matrix.CSRPointers, nb::NimbalFeatureBarcodeMatrix::kJsonName, "CSRPointers"));
        response.Peaks.emplace();
        for (const utils::PeakPtr& peak : peaks) {
            // The id serves both as position in ids and as matrix row, so it is checked before
            // either use.
            if (peak->Id < 0 || static_cast<std::size_t>(peak->Id) >= ids.size()) {
                throw formats::FormatError("peak feature index " + std::to_string(peak->Id) + " outside the " +
                                           std::to_string(ids.size()) + " features");
            }
            const std::vector<double> counts = formats::readExpressionCountRow(reader, matrix, peak->Id, pointers);
            ClusterPeak entry;
            entry.PeakId = ids[static_cast<std::size_t>(peak->Id)];
            entry.Peak = peak;
            // Entries start out unset and are created at the first barcode with a count, which is
            // what separates null from a list.
            entry.ClusterMembers.resize(clusters.Info.size());
            // The position in the row is the barcode index. Walking it upwards leaves each member
            // list in ascending order.
            for (std::size_t b = 0; b < counts.size(); ++b) {
                if (counts[b] == 0) {
                    continue;
                }
                for (const std::uint32_t c : clusters.Of(static_cast<std::int32_t>(b))) {
                    auto& members = entry.ClusterMembers[c];
                    if (!members) {
                        members.emplace();
                    }
                    members->push_back(static_cast<std::int32_t>(b));
                }
            }
            response.Peaks->push_back(std::move(entry));
        }
    }
    response.GeneAnnotations = getGeneAnnotations(reader, result);
    // Only the first window's scaffold is returned, while the gene annotations above cover every
    // window. The shape step later reads its window from this field.
    if (!result.Scaffolds.empty()) {
        response.Scaffold = result.Scaffolds.front();
    }
    response.ClusterInfo = clusters.Info;
    return response;
}

} // namespace

// For callers that need the density alone; the clusters built on the way are dropped on return.
PeakDensityResponse PeakDensityCalculation(nb::NimbalReader& reader, const PeakRangeForm& form) {
    std::optional<Clusters> clusters;
    return DensityCalculation(reader, form, clusters);
}

std::shared_ptr<const BarcodeIndexMap> CachedBarcodeIndices(nb::NimbalReader& reader) {
    // The result is shared and const, so requests use one map without copying it, and a caller's
    // pointer keeps the map alive even after the cache lets it go.
    return BarcodeCache().GetOrBuild(autocomplete::DatasetKey(reader), [&] {
        const std::unordered_map<std::string, std::int32_t> indices = fileio::GetBarcodeIndices(reader);
        return std::make_shared<const BarcodeIndexMap>(indices.begin(), indices.end());
    });
}

namespace {

/// The shapes, with the clusters of the density calculation when it built
/// them for the same form (else they are built here).
std::optional<std::vector<cutSites>> ShapeCalculation(nb::NimbalReader& reader, const PeakRangeForm& form,
                                                      const PeakDensityResponse& density,
                                                      std::optional<Clusters>& built) {
    const nb::NimbalSection section = reader.GetSection(0);
    // The index comes from the dataset itself, whereas the fragments file is located separately
    // through the store. A missing index is an error; an unknown location is not.
    if (section.FragmentsIndex.empty()) {
        throw std::runtime_error("Fragments index file not present");
    }
    const std::shared_ptr<const formats::TabixIndex> cached_index =
        CachedFragmentsIndex(reader, section.FragmentsIndex.front());
    // The reference relies on cached_index being held to the end of the function, since the cache
    // may drop its own entry meanwhile.
    const formats::TabixIndex& index = *cached_index;
    fileio::FragmentsLocationStore& store = fileio::FragmentsFileStore();
    const fileio::PathDescriptor location = store.GetFragmentsPath(reader);
    if (location.Empty()) {
        // Encoded as "shapes": null, unlike the empty objects given when a location is known but
        // no fragments are read.
        return std::nullopt;
    }

    std::vector<formats::Fragment> fragments;
    if (!density.Scaffold.Contigs.empty()) {
        // Fragments are read for the first contig of the first window only.
        const pio::CoordinateRange& window = density.Scaffold.Contigs.front().Coordinates;
        if (location.Type == "file") {
            pio::PeltaFile file;
            try {
                file = pio::PeltaFile::OpenRead(location.Path);
            } catch (const std::exception&) {
                // Forgets the remembered path when the file cannot be opened. Errors from
                // ReadFragments lie outside the try, so they leave the path in place.
                store.UnsetFragmentsPath(reader);
                throw fileio::FragmentsIOError("The specified fragments file could not be accessed.");
            }
            fragments = formats::ReadFragments(index, file, window.Chrom, window.Start, window.End);
        } else if (location.Type == "url") {
            fragments = formats::ReadFragmentsHTTP(index, location.Path, window.Chrom, window.Start, window.End,
                                                   store.HttpOptions());
        }
    }

    const auto barcodes = CachedBarcodeIndices(reader);
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    // Reuse is valid only if `built` came from the same form and dataset, because the cluster
    // numbers index the shapes below.
    const Clusters& clusters = built ? *built : built.emplace(form, matrix.BarcodeCount);
    std::vector<cutSites> shapes(clusters.Info.size());
    for (cutSites& sites : shapes) {
        // An estimate that spreads two ends per fragment evenly over the clusters: 3000 fragments
        // and 3 clusters reserve 2 * 3000 / 3 + 16 = 2016 each. A cluster with more simply grows;
        // max avoids a division by zero.
        sites.Reserve(2 * fragments.size() / std::max<std::size_t>(shapes.size(), 1) + 16);
    }
    for (const formats::Fragment& fragment : fragments) {
        const auto found = barcodes->find(fragment.Name);
        // Fragments whose barcode is not in the dataset count for no cluster. The range test
        // matters for the implicit cluster, where Of would accept any number.
        if (found == barcodes->end() || found->second < 0 || found->second >= matrix.BarcodeCount) {
            continue;
        }
        // A fragment 100–250 whose barcode is in clusters 0 and 2 adds one cut at 100 and one at
        // 250 to both.
        for (const std::uint32_t c : clusters.Of(found->second)) {
            setOrIncOne(shapes[c], fragment.Start);
            setOrIncOne(shapes[c], fragment.End);
        }
    }
    // Sorting once here lets the encoder walk the positions in place, where ForEachCount would
    // otherwise copy and sort them.
    for (cutSites& sites : shapes) {
        sites.Sort();
    }
    return shapes;
}

} // namespace

std::optional<std::vector<cutSites>> PeakShapeCalculation(nb::NimbalReader& reader, const PeakRangeForm& form,
                                                          const PeakDensityResponse& density) {
    // Starts out empty, so the clusters are built anew from the form; `density` supplies only the
    // window.
    std::optional<Clusters> clusters;
    return ShapeCalculation(reader, form, density, clusters);
}

// Shapes is never set on this route, so the answer carries "shapes": null.
common::Handler PeakDensityHandler(const common::RendererPtr& renderer) {
    return PeakHandler(renderer, [](nb::NimbalReader& reader, const PeakRangeForm& form) {
        return PeakDensityCalculation(reader, form);
    });
}

common::Handler PeakShapeHandler(const common::RendererPtr& renderer) {
    return PeakHandler(renderer, [](nb::NimbalReader& reader, const PeakRangeForm& form) {
        std::optional<Clusters> clusters;
        // Must precede the shape step, as it fills both `clusters` and the scaffold that step
        // reads. Keeping `clusters` local to the call gives each request its own.
        PeakDensityResponse response = DensityCalculation(reader, form, clusters);
        response.Shapes = ShapeCalculation(reader, form, response, clusters);
        return response;
    });
}

} // namespace server::api::nimbal::atac
