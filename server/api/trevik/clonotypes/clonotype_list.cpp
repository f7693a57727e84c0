/*
 * Answers three clonotype requests: the paged list, the barcode indices of one clonotype, and
 * barcodes grouped by clonotype. RunListRequest decodes the form and body, opens the readers and
 * passes them to a route body. Without an expression dataset the results come from the VDJ
 * reader's own queries. With one, VDJ barcodes are paired with its barcode indices, filtered, and
 * counted again per clonotype. TypeEvidenceName has to be turned into List.TypeEvidence before a
 * reader sees the list filters, so the entry points do that first.
 */
#include "server/api/trevik/clonotypes/clonotype_list.h"

#include "peltakit/barcodes/barcodes.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/message_errors.h"
#include "server/api/nimbal/fileio/run_state.h"
#include "server/api/nimbal/fileio/track_groups.h"
#include "server/api/trevik/pairing/pairing.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/utils/form_decoder.h"
#include "server/api/utils/json_body.h"
#include "server/logging/log.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace server::api::trevik::clonotypes {

namespace td = peltakit::trevikds;
namespace ds = peltakit::trevikfile::ds;
namespace nbio = server::api::nimbal::fileio;
using nlohmann::ordered_json;

namespace {

// Thrown when clonotype barcodes were found but none pairs with the expression dataset, and the
// caller did not ask to ignore the missing overlap.
constexpr const char* kUnrelated = "The VDJ file does not appear to be related to this gene expression dataset.";
constexpr const char* kNoCluster = "Unable to locate matching cluster.";

// Form of both the list and the honeycomb route. An empty NimbalPath means the request works on
// the VDJ file alone.
struct ClonotypeLoadForm {
    std::string Path;
    std::string NimbalPath;
    static const api::utils::FormFields<ClonotypeLoadForm>& Fields() {
        static const api::utils::FormFields<ClonotypeLoadForm> fields{
            api::utils::Field("Path", &ClonotypeLoadForm::Path),
            api::utils::Field("NimbalPath", &ClonotypeLoadForm::NimbalPath),
        };
        return fields;
    }
};

// ClonotypeId stays 0 unless the decoder sets it. The field table is a function static, built on
// the first call and shared by later requests.
struct ClonotypeBarcodesForm {
    std::string Path;
    std::string NimbalPath;
    std::int64_t ClonotypeId = 0;
    static const api::utils::FormFields<ClonotypeBarcodesForm>& Fields() {
        static const api::utils::FormFields<ClonotypeBarcodesForm> fields{
            api::utils::Field("Path", &ClonotypeBarcodesForm::Path),
            api::utils::Field("NimbalPath", &ClonotypeBarcodesForm::NimbalPath),
            api::utils::Field("ClonotypeId", &ClonotypeBarcodesForm::ClonotypeId),
        };
        return fields;
    }
};

// The values are matched to Chain's members by position, so their order here has to follow the
// order of the members in Chain.
Chain ChainOfRow(const peltakit::trevikfile::sqlite::ClonotypeChainList& rows, std::int64_t i) {
    return Chain{rows.GetChainId(i), rows.GetChainType(i), rows.GetClonotypeId(i),   rows.GetVGene(i),
                 rows.GetDGene(i),   rows.GetJGene(i),     rows.GetCDR3AaSequence(i)};
}

// Answer for a request that matches nothing: it only echoes the requested window and leaves the
// other members as a new ClonotypeList has them.
ClonotypeList EmptyList(const ClonotypeFilters& filters) {
    ClonotypeList list;
    list.StartIdx = filters.List.StartIdx;
    list.StopIdx = filters.List.EndIdx;
    return list;
}

/// The barcode sets of the analysis, cluster and listed-index filters.
struct GexFilters {
    barcodeIDsFilter analysis;
    barcodeIDsFilter cluster;
    barcodeIDsFilter listed;
    // The three filters combine as AND: an index rejected by one of them is dropped, whatever the
    // others say.
    bool Pass(std::int64_t index) const {
        return !listed.FiltersOut(index) && !cluster.FiltersOut(index) && !analysis.FiltersOut(index);
    }
};

// Builds the filters once per request, before the barcode loop. With with_cluster false a cluster
// named in the body is not looked at, so it can neither narrow the result nor fail the request.
GexFilters MakeGexFilters(peltakit::nimbal::NimbalReader& gex, const ClonotypeFilters& filters, bool with_cluster) {
    GexFilters f;
    f.analysis = newAnalysisFilter(gex, filters.AnalysisUuid);
    f.listed.barcodeIDs.insert(filters.BarcodeIds.begin(), filters.BarcodeIds.end());
    // applies is set only for a non-empty list, which keeps "no list was sent" distinct from "a
    // list that matches nothing".
    f.listed.applies = !filters.BarcodeIds.empty();
    if (with_cluster) {
        f.cluster = utils::OnDatasetReadFailure([&] { return newClusterIDsFilter(gex, filters.Cluster); },
                                                [](const std::exception& e) -> barcodeIDsFilter {
                                                    // The detailed reason goes to the log only; the
                                                    // thrown error carries the one fixed message,
                                                    // whether the group, the track or the hash was at
                                                    // fault.
                                                    logging::Printf("cluster filter: {}", e.what());
                                                    throw errors::ClusterFilterError(kNoCluster);
                                                });
    }
    return f;
}

/// Opens the named expression dataset of a list request. A missing file is
/// answered 404 {} when `answer_missing`, other failures end the request
/// without an answer; both give nullptr.
utils::NimbalReaderPtr OpenRequestNimbal(common::ResponseWriter& w, const common::Request& r,
                                         const common::Renderer& renderer, const std::string& nimbal_path,
                                         bool answer_missing) {
    const std::string path = utils::ResolveRelPath(nimbal_path);
    // The existence test comes before the open because a failed open ends the request without an
    // answer, which would leave no chance to send the 404.
    if (answer_missing && !utils::PathExists(path)) {
        renderer.JSON(w, 404, ordered_json::object());
        return nullptr;
    }
    return utils::OpenNimbalReaderOrEndRequest(r, path);
}

// An empty body is refused only where the route requires one. The check runs before parsing, so
// the caller gets this error and not one from the JSON parser.
void ReadFiltersBody(const common::Request& r, ClonotypeFilters& filters, bool required) {
    if (required && r.body.empty()) {
        throw api::utils::JSONDecodeError("json: empty request body");
    }
    api::utils::UnmarshalJSONFromBody(r, filters);
}

} // namespace

void from_json(const nlohmann::json& j, ClonotypeFilters& v) {
    // The list filters sit in the same flat object as the keys below, not in a nested member.
    from_json(j, v.List);
    api::utils::ReadKey(j, "barcodeIds", v.BarcodeIds);
    api::utils::ReadKey(j, "typeEvidenceName", v.TypeEvidenceName);
    api::utils::ReadKey(j, "analysisUuid", v.AnalysisUuid);
    const nlohmann::json* cluster = api::utils::FindKey(j, "clusterFilter");
    // An absent key and an explicit null both leave v.Cluster as it was. An object, even an empty
    // one, sets it and so switches cluster filtering on.
    if (cluster != nullptr && !cluster->is_null()) {
        ClusterFilter c;
        api::utils::ReadKey(*cluster, "clusterGroupId", c.ClusterGroupId);
        api::utils::ReadKey(*cluster, "clusterHash", c.ClusterHash);
        api::utils::ReadKey(*cluster, "clusterId", c.ClusterId);
        api::utils::ReadKey(*cluster, "clusterParentUuid", c.ClusterParentUuid);
        api::utils::ReadKey(*cluster, "clusterTrackId", c.ClusterTrackId);
        v.Cluster = c;
    }
}

// The match is exact and case-sensitive: "mait" gives 3, while "MAIT" or an unknown name gives 0.
std::uint64_t EvidenceTypeFromName(const std::string& name) {
    static const std::map<std::string, std::uint64_t> table = {{"neither", 1}, {"inkt", 2}, {"mait", 3}, {"both", 4}};
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

// An empty name keeps the TypeEvidence already in the list filters. A non-empty but unknown name
// overwrites it with 0. Calling this twice gives the same result, so nested callers may repeat it.
void ApplyEvidenceName(ClonotypeFilters& filters) {
    if (!filters.TypeEvidenceName.empty()) {
        filters.List.TypeEvidence = static_cast<td::EvidenceType>(EvidenceTypeFromName(filters.TypeEvidenceName));
    }
}

namespace {

// Member order is part of the answer, and ordered_json keeps the order of insertion.
// exactClonotypeIds is null for every chain here.
ordered_json ChainsJSON(const std::vector<Chain>& chains) {
    ordered_json out = ordered_json::array();
    for (const Chain& c : chains) {
        out.push_back(ordered_json{{"chainId", c.ChainId},
                                   {"chainType", c.ChainType},
                                   {"clonotypeId", c.ClonotypeId},
                                   {"vGene", c.VGene},
                                   {"dGene", c.DGene},
                                   {"jGene", c.JGene},
                                   {"cdr3Aa", c.Cdr3Aa},
                                   {"exactClonotypeIds", nullptr}});
    }
    return out;
}

// JSON keys are strings, but the members follow the map's numeric order, so id 9 comes before id
// 10. Frequency order is not kept here; it shows only in the order of the chains.
ordered_json ClonotypesByIdJSON(const std::map<std::int64_t, Clonotype>& clonotypes) {
    ordered_json by_id = ordered_json::object();
    for (const auto& [id, c] : clonotypes) {
        utils::AppendMember(by_id, std::to_string(id),
                            ordered_json{{"id", c.Id}, {"frequency", c.Frequency}, {"chainCount", c.ChainCount}});
    }
    return by_id;
}

/// The members after the offsets, in answer order.
ordered_json ListTailJSON(const ClonotypeList& v) {
    ordered_json j = ordered_json::object();
    j["clonotypesById"] = ClonotypesByIdJSON(v.ClonotypesById);
    j["clonotypeCount"] = v.ClonotypeCount;
    j["barcodeCount"] = v.BarcodeCount;
    j["maxFrequency"] = v.MaxFrequency;
    j["startIdx"] = v.StartIdx;
    j["stopIdx"] = v.StopIdx;
    // Left out altogether when empty, unlike chains and clonotypeChainOffsets, which are written
    // as null when unset.
    if (!v.BarcodeIds.empty()) {
        j["barcodeIds"] = v.BarcodeIds;
    }
    return j;
}

} // namespace

// Builds the same members in the same order as the text writer AppendJSON below. A change to the
// first three members has to be made in both.
void to_json(ordered_json& j, const ClonotypeList& v) {
    j = ordered_json::object();
    j["chainCount"] = v.ChainCount;
    j["chains"] = v.Chains ? ChainsJSON(*v.Chains) : ordered_json(nullptr);
    if (v.ClonotypeChainOffsets) {
        ordered_json offsets = ordered_json::object();
        for (const auto& [id, offset] : *v.ClonotypeChainOffsets) {
            utils::AppendMember(offsets, std::to_string(id), offset);
        }
        j["clonotypeChainOffsets"] = std::move(offsets);
    } else {
        j["clonotypeChainOffsets"] = nullptr;
    }
    ordered_json tail = ListTailJSON(v);
    // Copying the tail member by member keeps its order and puts it after the offsets.
    for (auto& [key, value] : tail.items()) {
        j[key] = std::move(value);
    }
}

// Text counterpart of to_json: small parts still go through JSON values, while the part that grows
// with the whole list skips them.
void AppendJSON(std::string& out, const ClonotypeList& v) {
    out += "{\"chainCount\":";
    utils::AppendJSONInt(out, v.ChainCount);
    out += ",\"chains\":";
    utils::AppendJSON(out, v.Chains ? ChainsJSON(*v.Chains) : ordered_json(nullptr));
    // The offsets, one member per clonotype of the whole list, are written
    // as text: their keys and values are plain integers.
    out += ",\"clonotypeChainOffsets\":";
    if (v.ClonotypeChainOffsets) {
        out += '{';
        bool first = true;
        for (const auto& [id, offset] : *v.ClonotypeChainOffsets) {
            // The comma goes in front of each member but the first, so an empty map gives {}
            // without a special case.
            out += first ? "\"" : ",\"";
            first = false;
            utils::AppendJSONInt(out, id);
            out += "\":";
            utils::AppendJSONInt(out, offset);
        }
        out += '}';
    } else {
        out += "null";
    }
    utils::AppendJSONMembers(out, ListTailJSON(v));
    out += '}';
}

// Writes the groups straight to text. Clonotype 7 with barcodes A and B gives
// [{"clonotypeId":7,"barcodes":["A","B"]}], and no groups give [].
void AppendJSON(std::string& out, const td::ClonotypeBarcodeGroups& groups) {
    out += '[';
    for (std::size_t g = 0; g < groups.size(); ++g) {
        out += g == 0 ? "{\"clonotypeId\":" : ",{\"clonotypeId\":";
        utils::AppendJSONInt(out, groups[g].ClonotypeID);
        out += ",\"barcodes\":[";
        for (std::size_t b = 0; b < groups[g].Barcodes.size(); ++b) {
            if (b > 0) {
                out += ',';
            }
            utils::AppendJSONString(out, groups[g].Barcodes[b]);
        }
        out += "]}";
    }
    out += ']';
}

// Loads one page of the list and, for a positive chart_size, a chart of the page's first
// clonotypes. filters is changed in place by the evidence name. Without an expression dataset the
// barcode, analysis and cluster filters are not consulted; only filters.List takes effect.
ClonotypeLoadData CreateClonotypeListAndChart(ds::Reader& reader, ClonotypeFilters& filters,
                                              peltakit::nimbal::NimbalReader* gex, std::int64_t chart_size,
                                              bool ignore_overlap) {
    ApplyEvidenceName(filters);
    ClonotypeLoadData out;
    // This path returns before the chart is built, so TopClonotypes stays unset whatever
    // chart_size is.
    if (gex != nullptr) {
        out.List = createClonotypeListWithGexBarcodes(reader, filters, *gex, ignore_overlap);
        return out;
    }
    peltakit::trevikfile::sqlite::CheckClonotypeListIndices(&filters.List);
    const auto totals = reader.GetClonotypeListMetrics(&filters.List);
    ClonotypeList& list = out.List;
    list.ChainCount = totals.GetChainCount();
    list.ClonotypeCount = totals.GetClonotypeCount();
    list.BarcodeCount = totals.GetBarcodeCount();
    list.MaxFrequency = totals.GetMaxFrequency();
    list.StartIdx = filters.List.StartIdx;
    list.StopIdx = filters.List.EndIdx;
    // Creates an empty map at once, so a list without chains answers {} for its offsets and not
    // null.
    list.ClonotypeChainOffsets.emplace();
    // Each clonotype of the list with its offset and its chain rows, sorted
    // by id. A chart line is never sized beyond the rows, whatever chain
    // count the file stores.
    struct Listed {
        std::int64_t id, offset, rows;
    };
    std::vector<Listed> listed;
    peltakit::trevikfile::sqlite::ClonotypeChainList page;
    if (list.ChainCount > 0) {
        // The runs reach the page's end too, which lies beyond the stored
        // chain counts where a file stores fewer than its rows: the page is
        // read through them.
        td::ClonotypeListFilters all = filters.List;
        all.StartIdx = 0;
        // With ChainCount 50 and a page ending at 60 the runs are read up to 60. A page ending at
        // 20 still needs all 50, since the offsets cover the whole list.
        all.EndIdx = std::max(list.ChainCount, filters.List.EndIdx);
        const auto runs = reader.GetClonotypeSummaryListRuns(&all);
        page = reader.GetClonotypeSummaryListFromRuns(&filters.List, runs);
        listed.reserve(runs.size());
        // Each clonotype's offset is the sum of the chain counts before it;
        // the offsets cover the first ChainCount rows.
        std::int64_t offset = 0, row = 0;
        for (const auto& run : runs) {
            if (row >= list.ChainCount) {
                break;
            }
            // The last run is cut to the rows still counted. With ChainCount 5 and runs of 2, 4
            // and 1 rows, the kept rows are 2 and 3, and the third run ends the loop.
            const std::int64_t rows = std::min(run.Rows, list.ChainCount - row);
            row += rows;
            listed.push_back({run.ClonotypeId, offset, rows});
            // Offsets advance by the stored chain count, not by the rows kept. Stored counts 2, 3
            // and 1 give the offsets 0, 2 and 5.
            offset = utils::CheckedSum(offset, run.ChainCount);
        }
        // Sorted by id, the map is built at its end without a search.
        std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.id < b.id; });
        for (const Listed& l : listed) {
            list.ClonotypeChainOffsets->emplace_hint(list.ClonotypeChainOffsets->end(), l.id, l.offset);
        }
    } else {
        page = reader.GetClonotypeSummaryList(&filters.List);
    }
    std::int64_t n = 0;
    if (chart_size > 0) {
        // The chart gets no more lines than there are clonotypes: chart_size 10 with 4 clonotypes
        // gives 4.
        n = std::min(chart_size, list.ClonotypeCount);
        summary::TopSampleClonotypes chart;
        chart.AddCounts(n, 1);
        chart.Chains.emplace(static_cast<std::size_t>(n));
        out.TopClonotypes = std::move(chart);
    }
    // k counts the distinct clonotypes met so far, and j is the chain position within the current
    // one.
    std::int64_t k = 0, j = 0;
    list.Chains.emplace();
    for (std::int64_t i = 0; i < page.GetLength(); ++i) {
        const std::int64_t id = page.GetClonotypeId(i);
        // The first row of a clonotype supplies its frequency and chain count. Later rows only add
        // chains, so the chart needs the rows of a clonotype to be adjacent.
        if (!list.ClonotypesById.contains(id)) {
            list.ClonotypesById[id] = Clonotype{id, page.GetFrequency(i), page.GetClonotypeChainCount(i)};
            if (out.TopClonotypes && k < n) {
                out.TopClonotypes->AddClonotype(k, page.GetFrequency(i), 0);
                const auto read = std::lower_bound(listed.begin(), listed.end(), id,
                                                   [](const Listed& l, std::int64_t key) { return l.id < key; });
                // A clonotype past the counted rows has no entry in listed. The rows left on the
                // page then serve as the upper bound.
                const std::int64_t rows_read =
                    read != listed.end() && read->id == id ? read->rows : page.GetLength() - i;
                // If the file stores 1000 chains for a clonotype with 3 rows read, the line is
                // sized for 3.
                out.TopClonotypes->InitChains(k, std::min(page.GetClonotypeChainCount(i), rows_read));
            }
            j = 0;
            ++k;
        }
        list.Chains->push_back(ChainOfRow(page, i));
        // k was already raised for this clonotype, so its chart line is k - 1 and the test is k <=
        // n, where the one above, made before the increment, is k < n.
        if (out.TopClonotypes && k <= n) {
            // A row beyond its clonotype's stored chain count is refused
            // (std::out_of_range) rather than written past the chart.
            out.TopClonotypes->AddChain(k - 1, j, page.GetChainType(i), page.GetVGene(i), page.GetDGene(i),
                                        page.GetJGene(i));
        }
        ++j;
    }
    return out;
}

// Builds the list from paired barcodes that pass all filters, so frequencies and totals count
// those barcodes and not what the VDJ file stores. The evidence name must already be applied, as
// filters is const here.
ClonotypeList createClonotypeListWithGexBarcodes(ds::Reader& reader, const ClonotypeFilters& filters,
                                                 peltakit::nimbal::NimbalReader& gex, bool ignore_overlap) {
    pairing::MatchedBarcodes matched = pairing::MatchBarcodes(reader, gex, &filters.List, ignore_overlap);
    if (matched.Barcodes.empty()) {
        return EmptyList(filters);
    }
    // Barcodes exist but none pairs. ignore_overlap decides whether that is an error or just an
    // empty list.
    if (!matched.Paired || matched.Paired->empty()) {
        if (!ignore_overlap) {
            throw errors::BarcodeWrongBarcodesError(kUnrelated);
        }
        return EmptyList(filters);
    }
    const GexFilters gf = MakeGexFilters(gex, filters, true);
    ClonotypeList list = EmptyList(filters);
    std::set<std::int64_t> indices;
    std::vector<std::int64_t> order;
    for (const auto& b : matched.Barcodes) {
        const auto index = pairing::GetVDJBarcode(b.Barcode, *matched.Paired, matched.GemIds);
        if (!index || !gf.Pass(*index)) {
            continue;
        }
        indices.insert(*index);
        // Counts barcodes, while indices is a set. Two barcodes that resolve to one index add 2
        // here and one entry to BarcodeIds.
        ++list.BarcodeCount;
        auto it = list.ClonotypesById.find(b.ClonotypeId);
        if (it != list.ClonotypesById.end()) {
            ++it->second.Frequency;
        } else {
            // The frequency starts at 1 for the current barcode. order remembers the first
            // appearance, and the chain count enters the total once per clonotype.
            list.ClonotypesById[b.ClonotypeId] = Clonotype{b.ClonotypeId, 1, b.ChainCount};
            order.push_back(b.ClonotypeId);
            ++list.ClonotypeCount;
            list.ChainCount = utils::CheckedSum(list.ChainCount, b.ChainCount);
        }
    }
    // Most frequent first, with ties in order of first appearance: counts 2, 5, 2 for A, B, C give
    // B, A, C. The maximum is then the first entry's frequency.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return list.ClonotypesById.at(a).Frequency > list.ClonotypesById.at(b).Frequency;
    });
    list.MaxFrequency = order.empty() ? 0 : list.ClonotypesById.at(order.front()).Frequency;
    list.Chains =
        getChainsByClonotypeIds(reader, list.ClonotypesById, order, filters.List.StartIdx, filters.List.EndIdx);
    list.ClonotypeChainOffsets.emplace();
    // The guard is needed because a window from 0 to 0 would be refused as invalid by
    // getChainsByClonotypeIds.
    if (list.ChainCount > 0) {
        const auto all = getChainsByClonotypeIds(reader, list.ClonotypesById, order, 0, list.ChainCount);
        for (std::size_t i = 0; i < all.size(); ++i) {
            // emplace keeps an existing entry, so each clonotype maps to its first row in the full
            // chain list.
            list.ClonotypeChainOffsets->emplace(all[i].ClonotypeId, static_cast<std::int64_t>(i));
        }
    }
    // Taken from the set, so the indices are ascending and without duplicates.
    list.BarcodeIds.assign(indices.begin(), indices.end());
    return list;
}

// Returns chain rows start to end, end excluded, of the list laid out in the given order. It finds
// the clonotypes that overlap the window by their chain counts, reads only their rows, then trims
// both ends. With counts 2, 3, 2 and the window 1 to 4, the first two clonotypes are read, offset
// and surplus are both 1, and rows 1 to 3 of the 5 remain.
std::vector<Chain> getChainsByClonotypeIds(ds::Reader& reader, const std::map<std::int64_t, Clonotype>& clonotypes,
                                           const std::vector<std::int64_t>& order, std::int64_t start,
                                           std::int64_t end) {
    if (start < 0 || end < 0) {
        throw td::invalidIndexError("At least one clonotype list index is negative.", start, end);
    }
    if (start >= end) {
        throw td::invalidIndexError("List start index greater than end index.", start, end);
    }
    std::vector<std::int64_t> window;
    std::int64_t total = 0, offset = 0, surplus = 0;
    bool open = false;
    for (const std::int64_t id : order) {
        // Every id in order must be in clonotypes; at() throws std::out_of_range otherwise.
        const std::int64_t count = clonotypes.at(id).ChainCount;
        const std::int64_t before = total;
        total = utils::CheckedSum(total, count);
        if (!open) {
            // A clonotype ending exactly at start still opens the window. offset then equals its
            // chain count, so its rows are all trimmed away.
            if (total < start) {
                continue;
            }
            open = true;
            offset = start - before;
        }
        window.push_back(id);
        if (total >= end) {
            surplus = total - end;
            break;
        }
    }
    // Reached when start lies beyond the last chain, or when there are no clonotypes. The reader
    // is not asked for an empty id list.
    if (window.empty()) {
        return {};
    }
    const auto rows = reader.GetClonotypeChainsById(window);
    std::vector<Chain> chains;
    chains.reserve(static_cast<std::size_t>(rows.GetLength()));
    for (std::int64_t i = 0; i < rows.GetLength(); ++i) {
        chains.push_back(ChainOfRow(rows, i));
    }
    auto frequency = [&](const Chain& c) {
        const auto it = clonotypes.find(c.ClonotypeId);
        return it == clonotypes.end() ? 0 : it->second.Frequency;
    };
    // offset and surplus assume the most frequent clonotypes come first, so the rows are put in
    // that order before slicing. The stable sort leaves rows of equal frequency in the order the
    // reader gave.
    std::stable_sort(chains.begin(), chains.end(),
                     [&](const Chain& a, const Chain& b) { return frequency(a) > frequency(b); });
    // The stored chain counts and the chain rows can disagree; the slice is
    // clamped to the rows there are.
    const std::int64_t size = static_cast<std::int64_t>(chains.size());
    const std::int64_t from = std::clamp<std::int64_t>(offset, 0, size);
    const std::int64_t to = std::clamp<std::int64_t>(size - surplus, from, size);
    return std::vector<Chain>(chains.begin() + from, chains.begin() + to);
}

// A failed read is rethrown as ClusterSourceError with the cause appended to its text.
barcodeIDsFilter newAnalysisFilter(peltakit::nimbal::NimbalReader& gex, const std::string& uuid) {
    barcodeIDsFilter f;
    const std::optional<std::vector<std::int64_t>> indices = utils::OnDatasetReadFailure(
        [&] { return nbio::GetBarcodeIndicesForAnalysisUuid(gex, uuid); },
        [](const std::exception& e) -> std::optional<std::vector<std::int64_t>> {
            throw pairing::ClusterSourceError(std::string("failed to get analysis barcodes: ") + e.what());
        });
    // An analysis without barcode indices leaves the filter off, whereas a cluster without any
    // still applies and lets nothing match.
    if (indices && !indices->empty()) {
        f.barcodeIDs.insert(indices->begin(), indices->end());
        f.applies = true;
    }
    return f;
}

barcodeIDsFilter newClusterIDsFilter(peltakit::nimbal::NimbalReader& gex, const std::optional<ClusterFilter>& c) {
    barcodeIDsFilter f;
    if (!c) {
        return f;
    }
    const auto analyses = nbio::GetAnalysisState(gex);
    const nbio::NimbalTrackGroupInfo info = nbio::GetAllTrackGroupStates(gex, analyses);
    const std::int64_t g = c->ClusterGroupId, t = c->ClusterTrackId;
    // The ids come from the request, so both are range-checked before they index a vector.
    // Negative values are tested first, as the cast to size_t would turn them into huge ones.
    if (g < 0 || g >= static_cast<std::int64_t>(info.TrackGroups.size())) {
        throw pairing::ClusterSourceError("track group does not exist");
    }
    const auto& group = info.TrackGroups[static_cast<std::size_t>(g)];
    if (t < 0 || t >= static_cast<std::int64_t>(group.Tracks.size())) {
        throw pairing::ClusterSourceError("track does not exist");
    }
    const auto assignments = group.Tracks[static_cast<std::size_t>(t)].Track.GetAssignmentIndices();
    // An unknown cluster id is not an error here: the set stays empty and the filter still
    // applies.
    if (const auto it = assignments.find(c->ClusterId); it != assignments.end()) {
        f.barcodeIDs.insert(it->second.begin(), it->second.end());
    }
    const std::string hash = pairing::NewClusterHash(info, g, t, c->ClusterId);
    // The hash tells whether the track is still the one the client saw. A request without a hash
    // skips the comparison.
    if (!c->ClusterHash.empty() && c->ClusterHash != hash) {
        throw pairing::ClusterSourceError(".nimbal file source track has changed");
    }
    f.applies = true;
    return f;
}

// Maps each clonotype id to its number of paired barcodes in the cluster. The list filters are not
// used, since nullptr is passed for them. A cluster that cannot be resolved surfaces as
// ClusterSourceError, not as the ClusterFilterError of the list path.
std::map<std::int64_t, std::int64_t> getClonotypeIdsForClusterFilter(ds::Reader& reader,
                                                                     const ClonotypeFilters& filters,
                                                                     peltakit::nimbal::NimbalReader& gex) {
    std::map<std::int64_t, std::int64_t> counts;
    pairing::MatchedBarcodes matched = pairing::MatchBarcodes(reader, gex, nullptr, true);
    if (matched.Barcodes.empty() || !matched.Paired) {
        return counts;
    }
    const barcodeIDsFilter cluster = newClusterIDsFilter(gex, filters.Cluster);
    for (const auto& b : matched.Barcodes) {
        const auto index = pairing::GetVDJBarcode(b.Barcode, *matched.Paired, matched.GemIds);
        if (index && !cluster.FiltersOut(*index)) {
            ++counts[b.ClonotypeId];
        }
    }
    return counts;
}

namespace {

// Follows the same pairing and filter steps as createClonotypeListWithGexBarcodes but keeps the
// barcode strings. A clonotype with no passing barcode gets no group.
td::ClonotypeBarcodeGroups createHoneycombResponse(ds::Reader& reader, const ClonotypeFilters& filters,
                                                   peltakit::nimbal::NimbalReader& gex, bool ignore_overlap) {
    pairing::MatchedBarcodes matched = pairing::MatchBarcodes(reader, gex, &filters.List, ignore_overlap);
    if (matched.Barcodes.empty()) {
        return {};
    }
    if (!matched.Paired || matched.Paired->empty()) {
        if (!ignore_overlap) {
            throw errors::BarcodeWrongBarcodesError(kUnrelated);
        }
        return {};
    }
    const GexFilters gf = MakeGexFilters(gex, filters, true);
    std::map<std::int64_t, std::size_t> group_of;
    td::ClonotypeBarcodeGroups groups;
    for (const auto& b : matched.Barcodes) {
        const auto index = pairing::GetVDJBarcode(b.Barcode, *matched.Paired, matched.GemIds);
        if (!index || !gf.Pass(*index)) {
            continue;
        }
        // The position is taken before the group is appended, so a new clonotype points at the
        // slot filled just below. Groups thus stay in order of first appearance.
        auto [it, added] = group_of.emplace(b.ClonotypeId, groups.size());
        if (added) {
            groups.push_back(td::ClonotypeBarcodeGroup{b.ClonotypeId, {}});
        }
        groups[it->second].Barcodes.push_back(b.Barcode);
    }
    return groups;
}

// Gives the expression indices of one clonotype, ascending and unique. No match or no pairing
// yields an empty list and not an error, and the cluster filter is left out.
std::vector<std::int64_t> GetBarcodesResp(ds::Reader& reader, ClonotypeFilters& filters,
                                          peltakit::nimbal::NimbalReader& gex, std::int64_t clonotype_id) {
    ApplyEvidenceName(filters);
    pairing::MatchedBarcodes matched = pairing::MatchOneClonotypeBarcodes(reader, gex, &filters.List, clonotype_id);
    std::set<std::int64_t> indices;
    if (!matched.Barcodes.empty() && matched.Paired) {
        const GexFilters gf = MakeGexFilters(gex, filters, false);
        for (const auto& b : matched.Barcodes) {
            const auto index = pairing::GetVDJBarcode(b.Barcode, *matched.Paired, matched.GemIds);
            if (index && gf.Pass(*index)) {
                indices.insert(*index);
            }
        }
    }
    return std::vector<std::int64_t>(indices.begin(), indices.end());
}

} // namespace

// filters is taken by value, so the evidence name is applied to a copy. With an expression dataset
// a missing overlap gives no groups and no error; without one, only the list filters count.
td::ClonotypeBarcodeGroups GetClonotypeBarcodeGroups(ds::Reader& reader, peltakit::nimbal::NimbalReader* gex,
                                                     ClonotypeFilters filters) {
    ApplyEvidenceName(filters);
    if (gex != nullptr) {
        return createHoneycombResponse(reader, filters, *gex, true);
    }
    return reader.GetClonotypeBarcodeGroups(&filters.List);
}

namespace {

/// How a list route treats its expression dataset.
enum class NimbalUse { Optional, Required };

/// The frame of the list routes: form, filters body, the dataset, the named
/// expression dataset (a missing one answered 404 {} where the dataset is
/// optional, any failure ending the request without an answer otherwise),
/// then `body` with everything open; readers closed on every path.
template <class Form_, class Body_>
void RunListRequest(common::ResponseWriter& w, const common::Request& r, const common::Renderer& renderer,
                    bool body_required, NimbalUse use, Body_&& body) {
    // Set before anything can answer, so the early error answers carry the JSON content type too.
    utils::SetJSONContentType(w);
    Form_ form;
    api::utils::ParseAndDecodeFormOrPanic(r, utils::StrictDecoder(), form);
    ClonotypeFilters filters;
    ReadFiltersBody(r, filters, body_required);
    utils::ReaderPtr reader = utils::GetDSFromFormOrErrorJSON(w, renderer, form.Path);
    if (!reader) {
        return;
    }
    // Declared after reader, so it is destroyed first and still finds the reader alive.
    utils::ReaderCloser closer{reader.get()};
    utils::NimbalReaderPtr gex;
    if (form.NimbalPath.empty()) {
        if (use == NimbalUse::Required) {
            // Together with the null check below this guarantees that a Required route's body gets
            // a non-null gex.
            throw std::runtime_error("the route needs an expression dataset");
        }
    } else {
        gex = OpenRequestNimbal(w, r, renderer, form.NimbalPath, use == NimbalUse::Optional);
        if (!gex) {
            return;
        }
    }
    body(form, filters, *reader, gex.get());
}

} // namespace

common::Handler LoadClonotypes(const common::RendererPtr& renderer) {
    // The handler keeps its own copy of the renderer pointer. The inner lambda may capture by
    // reference because it runs before RunListRequest returns.
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        RunListRequest<ClonotypeLoadForm>(w, r, *renderer, true, NimbalUse::Optional,
                                          [&](const ClonotypeLoadForm&, ClonotypeFilters& filters, ds::Reader& reader,
                                              peltakit::nimbal::NimbalReader* gex) {
                                              // Chart size 0 asks for the list alone. As overlap
                                              // is ignored, an unrelated expression dataset
                                              // answers 200 with an empty list.
                                              const ClonotypeLoadData data =
                                                  CreateClonotypeListAndChart(reader, filters, gex, 0, true);
                                              renderer->JSON(w, 200, ordered_json(data.List));
                                          });
    };
}

common::Handler LoadClonotypeBarcodes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        RunListRequest<ClonotypeBarcodesForm>(w, r, *renderer, false, NimbalUse::Required,
                                              [&](const ClonotypeBarcodesForm& form, ClonotypeFilters& filters,
                                                  ds::Reader& reader, peltakit::nimbal::NimbalReader* gex) {
                                                  ordered_json answer;
                                                  answer["barcodeIds"] =
                                                      GetBarcodesResp(reader, filters, *gex, form.ClonotypeId);
                                                  renderer->JSON(w, 200, answer);
                                              });
    };
}

common::Handler Honeycomb(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        RunListRequest<ClonotypeLoadForm>(w, r, *renderer, false, NimbalUse::Optional,
                                          [&](const ClonotypeLoadForm&, ClonotypeFilters& filters, ds::Reader& reader,
                                              peltakit::nimbal::NimbalReader* gex) {
                                              const td::ClonotypeBarcodeGroups groups =
                                                  GetClonotypeBarcodeGroups(reader, gex, filters);
                                              // Starts as an array, so a result without groups
                                              // answers [] and not null.
                                              ordered_json answer = ordered_json::array();
                                              for (const auto& g : groups) {
                                                  answer.push_back(ordered_json(g));
                                              }
                                              renderer->JSON(w, 200, answer);
                                          });
    };
}

} // namespace server::api::trevik::clonotypes
