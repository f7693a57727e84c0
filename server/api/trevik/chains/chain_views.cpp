/*
 * Builds the JSON answers of two paged views, one covering the chains of a clonotype and one
 * covering a single clonotype chain. Each handler turns its form into store filters, collects the
 * rows into ChainList objects and, when RefreshRefs is set, merges them into an answer built from
 * the consensus and its concatenated gene references. First pages ask the store for a fixed large
 * range instead of the client's, because under alignment type 1 the furthest reference position
 * those rows reach decides where the universal reference is cut. The page must therefore be built
 * before the consensus answer.
 */
#include "server/api/trevik/chains/chain_views.h"

#include "peltakit/trevikfile/trevik_reader.h"
#include "server/api/common/renderer.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/utils/form_decoder.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace server::api::trevik::chains {

namespace td = peltakit::trevikds;
namespace ds = peltakit::trevikfile::ds;
using nlohmann::ordered_json;

namespace {

/// Items the first page of a view asks the store for.
constexpr std::int64_t kFirstPageCount = 50000;

// AlignmentType 1 selects the answer aligned to the universal reference; other values get the
// consensus-aligned one. RefreshRefs asks for gene, reference and consensus data on top of the
// chain lists.
struct ClonotypesChainsLoadForm {
    std::string Path;
    std::int64_t ClonotypeId = 0;
    std::int64_t AlignmentType = 0;
    std::int64_t StartIdx = 0;
    std::int64_t EndIdx = 0;
    bool RefreshRefs = false;
    static const api::utils::FormFields<ClonotypesChainsLoadForm>& Fields() {
        // A function-local static is built on the first call and reused by later requests; C++
        // guarantees that this initialisation is thread-safe.
        static const api::utils::FormFields<ClonotypesChainsLoadForm> fields{
            api::utils::Field("Path", &ClonotypesChainsLoadForm::Path),
            api::utils::Field("ClonotypeId", &ClonotypesChainsLoadForm::ClonotypeId),
            api::utils::Field("AlignmentType", &ClonotypesChainsLoadForm::AlignmentType),
            api::utils::Field("StartIdx", &ClonotypesChainsLoadForm::StartIdx),
            api::utils::Field("EndIdx", &ClonotypesChainsLoadForm::EndIdx),
            api::utils::Field("RefreshRefs", &ClonotypesChainsLoadForm::RefreshRefs),
        };
        return fields;
    }
};

// Shares the paging and alignment fields of the clonotype form, but ChainId names one clonotype
// chain, so the answer holds a single list instead of a map of lists.
struct ExactChainLoadForm {
    std::string Path;
    std::int64_t ChainId = 0;
    std::int64_t AlignmentType = 0;
    std::int64_t StartIdx = 0;
    std::int64_t EndIdx = 0;
    bool RefreshRefs = false;
    static const api::utils::FormFields<ExactChainLoadForm>& Fields() {
        static const api::utils::FormFields<ExactChainLoadForm> fields{
            api::utils::Field("Path", &ExactChainLoadForm::Path),
            api::utils::Field("ChainId", &ExactChainLoadForm::ChainId),
            api::utils::Field("AlignmentType", &ExactChainLoadForm::AlignmentType),
            api::utils::Field("StartIdx", &ExactChainLoadForm::StartIdx),
            api::utils::Field("EndIdx", &ExactChainLoadForm::EndIdx),
            api::utils::Field("RefreshRefs", &ExactChainLoadForm::RefreshRefs),
        };
        return fields;
    }
};

// An absent value becomes JSON null, while a present but empty string stays "", so the client can
// tell the two apart.
ordered_json OptionalText(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Without `with_cdr3` the two CDR3 keys are still sent, as empty strings, so entries have the same
// shape in both views.
ordered_json ExactChainJSON(const ds::ExactChain& c, bool with_cdr3) {
    return ordered_json{{"id", c.Id},
                        {"exactClonotypeId", c.ExactClonotypeId},
                        {"seq", c.NtSequence},
                        {"cigar", c.Cigar},
                        {"alnStart", c.AlnStart},
                        {"barcodeCount", c.BarcodeCount},
                        {"umiCount", c.UmiCount},
                        {"readCount", c.ReadCount},
                        {"cGene", OptionalText(c.CName)},
                        {"cdr3Aa", with_cdr3 ? c.Cdr3Aa : std::string()},
                        {"cdr3Nt", with_cdr3 ? c.Cdr3Nt : std::string()}};
}

/// "chains", "chainCount", "chainType", "startIdx", "stopIdx".
struct ChainList {
    // Starts as an array so that a list without rows is sent as [] and not as null.
    ordered_json chains = ordered_json::array();
    // The clonotype view counts the entries it puts into `chains`; the exact chain view stores the
    // result of a separate count query, which need not equal the number of entries sent.
    std::int64_t count = 0;
    std::string chain_type;
    std::int64_t start = 0, stop = 0;
    // Adds its keys next to those already in `j`. Because ordered_json keeps insertion order, the
    // list follows the reference data in a full answer.
    void MergeInto(ordered_json& j) const {
        j["chains"] = chains;
        j["chainCount"] = count;
        j["chainType"] = chain_type;
        j["startIdx"] = start;
        j["stopIdx"] = stop;
    }
    ordered_json ToJson() const {
        ordered_json j = ordered_json::object();
        MergeInto(j);
        return j;
    }
};

// End of the alignment on the reference, exclusive: a chain with AlnStart 10 whose CIGAR spans 500
// reference bases ends at 510.
std::int64_t ReferenceEnd(const ds::ExactChain& c) {
    return utils::CheckedSum(c.AlnStart, peltakit::trevikfile::GetRefLengthFromCigar(c.Cigar));
}

// `lists` and `max_ref_end` are keyed by clonotype chain id. `exact_ids` and `exact_barcodes` run
// in parallel: index i of both describes the same exact subclonotype, in order of first
// appearance.
struct ClonotypeChainPage {
    std::map<std::int64_t, ChainList> lists;
    std::vector<std::int64_t> exact_ids;
    std::vector<std::vector<std::string>> exact_barcodes;
    std::map<std::int64_t, std::int64_t> max_ref_end;
};

// Groups the store's rows by clonotype chain while limiting the page by distinct exact
// subclonotypes, not by rows. `filters` is a copy, so widening the range below leaves the caller's
// filters as they were.
ClonotypeChainPage CreateClonotypeChainListResp(ds::Reader& reader, td::ClonotypeChainListFilters filters,
                                                std::int64_t max_count) {
    // Read before EndIdx is replaced: the window size and the reported start and stop must reflect
    // the client's range, not the widened one.
    const std::int64_t start = filters.StartIdx, end = filters.EndIdx;
    if (start == 0) {
        filters.EndIdx = max_count;
    }
    const ds::ExactChainList rows = reader.GetClonotypeChainList(filters);
    ClonotypeChainPage page;
    std::set<std::int64_t> admitted;
    // Alignment value 1 is the universal reference; only then do the rows' CIGARs yield the
    // reference end used for the cut.
    const bool universal = static_cast<std::int64_t>(filters.Alignment) == 1;
    const std::int64_t window = td::InclusiveWindowSize(start, end);
    for (const ds::ExactChain& row : rows.GetChains()) {
        // On later pages and other alignments this is 0, which CreateRefAlignedChainConsensusResp
        // takes as "do not cut".
        const std::int64_t chain_end = universal && start == 0 ? ReferenceEnd(row) : 0;
        // Updated before the window check, so rows that are not sent still count towards the
        // reference end. It also gives every id in `lists` an entry here, which the handler's
        // `at(id)` relies on.
        auto& best = page.max_ref_end[row.ClonotypeChainId];
        best = std::max(best, chain_end);
        if (!admitted.contains(row.ExactClonotypeId)) {
            // Skips the row instead of ending the loop, since later rows may belong to an admitted
            // subclonotype or reach further on the reference. With a window of 2 and rows of
            // subclonotypes 7, 7, 8, 9, 8, only the row of 9 is left out.
            if (static_cast<std::int64_t>(admitted.size()) >= window) {
                continue;
            }
            admitted.insert(row.ExactClonotypeId);
            page.exact_ids.push_back(row.ExactClonotypeId);
            page.exact_barcodes.push_back(row.Barcodes);
        }
        // The first row sent for a chain sets the list's type and range; later rows only append to
        // it.
        auto [it, added] = page.lists.try_emplace(row.ClonotypeChainId);
        if (added) {
            it->second.chain_type = row.ChainType;
            it->second.start = start;
            it->second.stop = end;
        }
        it->second.chains.push_back(ExactChainJSON(row, true));
        ++it->second.count;
    }
    return page;
}

struct ExactChainPage {
    ChainList list;
    std::int64_t max_ref_end = 0;
};

// Unlike the clonotype page, this sends each row the store returns and applies no window of its
// own; any trimming is left to LoadExactChains.
ExactChainPage CreateExactChainListResp(ds::Reader& reader, const td::ExactChainListFilters& filters) {
    ExactChainPage page;
    const ds::ExactChainList rows = reader.GetExactChainList(filters);
    const bool universal = static_cast<std::int64_t>(filters.Alignment) == 1;
    for (const ds::ExactChain& row : rows.GetChains()) {
        page.list.chains.push_back(ExactChainJSON(row, false));
        if (universal && filters.StartIdx == 0) {
            page.max_ref_end = std::max(page.max_ref_end, ReferenceEnd(row));
        }
    }
    // Asked from the store, since the rows at hand are one page only.
    page.list.count = reader.GetExactChainCount(filters);
    page.list.start = filters.StartIdx;
    page.list.stop = filters.EndIdx;
    return page;
}

// Missing V and J names are sent as empty strings, missing D and C names as null. Index 0, the U
// region, is not reported.
ordered_json ConsensusGenes(const UniversalReference& ref) {
    return ordered_json{{"v", ref.Names[1].value_or("")},
                        {"d", OptionalText(ref.Names[2])},
                        {"j", ref.Names[3].value_or("")},
                        {"c", OptionalText(ref.Names[4])}};
}

ordered_json Cdr3(ds::Reader& reader, const ds::ChainConsensus& consensus, std::int64_t chain_id,
                  std::int64_t barcodes) {
    return ordered_json{{"aa", consensus.GetCDR3AaSequence()},
                        {"nt", consensus.GetCDR3NtSequence()},
                        {"barcodes", barcodes},
                        {"umis", reader.GetChainConsensusUmiCount(td::ChainConsensusParams{chain_id})}};
}

/// The reference-aligned consensus answer without its chain list. The
/// universal text can be cut afterwards through `universal_seq`.
ordered_json CreateRefAlignedChainConsensusResp(ds::Reader& reader, std::int64_t chain_id, std::int64_t barcodes,
                                                std::int64_t max_ref_end, bool& cut) {
    const ds::ChainConsensus consensus = reader.GetChainConsensusInfo(td::ChainConsensusParams{chain_id});
    const UniversalReference ref = extractUniversalReferenceInfo(reader, consensus);
    // Offsets into the concatenated reference. The V segment is the half-open range from `v_start`
    // to `d_start`, because D begins where V ends even when there is no D gene.
    const std::int64_t v_start = ref.Starts[1], d_start = ref.Starts[2];
    const std::int64_t length = static_cast<std::int64_t>(ref.Sequence.size());
    ordered_json donor = nullptr;
    // A donor V reference brings its own alignment relative to the V gene, so `v_start` is added
    // to place it on the concatenated reference: V at 60 and a donor offset of 2 give alnStart 62.
    if (consensus.DonorV) {
        const ds::DonorReferenceInfo info = reader.GetDonorReferenceInfo(*consensus.DonorV);
        donor = ordered_json{{"seq", info.NtSequence},
                             {"cigar", info.Cigar},
                             {"alnStart", utils::CheckedSum(v_start, info.UniversalAlnStart)}};
    } else if (d_start < length && v_start + 1 < length) {
        // Without a donor reference the universal V segment stands in for it, aligned to itself as
        // a full match. With V at 60 and D at 360 this sends 300 bases and the CIGAR "300=". If
        // nothing follows V, `donorRef` stays null.
        donor = ordered_json{{"seq", ref.Sequence.substr(static_cast<std::size_t>(v_start),
                                                         static_cast<std::size_t>(d_start - v_start))},
                             {"cigar", std::to_string(d_start - v_start) + "="},
                             {"alnStart", v_start}};
    }
    std::string universal = ref.Sequence;
    // Cuts only when a reference end is known and falls inside the reference. For a length of
    // 1500, an end of 1200 keeps the first 1200 bases, while 0 or 1500 keeps the whole text.
    cut = max_ref_end > 0 && max_ref_end < length;
    if (cut) {
        universal.resize(static_cast<std::size_t>(max_ref_end));
    }
    ordered_json j;
    j["consensusGenes"] = ConsensusGenes(ref);
    // The start offsets come from the uncut reference, so a gene start can lie beyond the end of a
    // shortened `seq`.
    j["universalRef"] = ordered_json{{"seq", universal},  {"uStart", ref.Starts[0]}, {"vStart", v_start},
                                     {"dStart", d_start}, {"jStart", ref.Starts[3]}, {"cStart", ref.Starts[4]}};
    j["donorRef"] = std::move(donor);
    j["consensus"] = ordered_json{{"seq", consensus.NtSequence},
                                  {"cigar", consensus.UniversalRefAlnCigar},
                                  {"alnStart", consensus.UniversalAlnStart},
                                  {"cdr3Start", consensus.CDR3Start},
                                  {"cdr3End", consensus.CDR3End}};
    j["cdr3"] = Cdr3(reader, consensus, chain_id, barcodes);
    return j;
}

// The counterpart for alignments to the consensus itself: no universal or donor sequence is sent,
// and the reference is assembled only for its gene names.
ordered_json CreateConsensusAlignedChainConsensusResp(ds::Reader& reader, std::int64_t chain_id,
                                                      std::int64_t barcodes) {
    const ds::ChainConsensus consensus = reader.GetChainConsensusInfo(td::ChainConsensusParams{chain_id});
    const UniversalReference ref = extractUniversalReferenceInfo(reader, consensus);
    ordered_json j;
    j["consensusGenes"] = ConsensusGenes(ref);
    // Segment starts are positions on the consensus here, not on the universal reference. D is
    // taken to start at the V end and C at the J end.
    j["consensus"] =
        ordered_json{{"seq", consensus.NtSequence}, {"vStart", consensus.VStart}, {"dStart", consensus.VEnd},
                     {"jStart", consensus.JStart},  {"cStart", consensus.JEnd},   {"cdr3Start", consensus.CDR3Start},
                     {"cdr3End", consensus.CDR3End}};
    j["cdr3"] = Cdr3(reader, consensus, chain_id, barcodes);
    return j;
}

// Sets only the chain and the alignment, so the clonotype and paging range of the request do not
// enter this count.
std::int64_t BarcodeTotal(ds::Reader& reader, std::int64_t chain_id, td::AlignmentType alignment) {
    td::ExactChainListFilters f;
    f.ChainId = chain_id;
    f.Alignment = alignment;
    return reader.GetExactChainBarcodeCountTotal(f);
}

} // namespace

// Appends the present genes in the order U, V, D, J, C. The index in `ids` is also the index in
// Names and Starts, so callers depend on this order.
UniversalReference extractUniversalReferenceInfo(ds::Reader& reader, const ds::ChainConsensus& consensus) {
    UniversalReference out;
    const std::array<std::optional<std::int64_t>, 5> ids = {consensus.U, consensus.V, consensus.D, consensus.J,
                                                            consensus.C};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Recorded before the check for an absent gene, so a missing gene gets the start of the
        // one after it. With U of 50, V of 300, no D and J of 60 bases, the starts are 0, 50, 350,
        // 350 and 410.
        out.Starts[i] = static_cast<std::int64_t>(out.Sequence.size());
        if (!ids[i]) {
            continue;
        }
        const ds::UniversalReferenceInfo info = reader.GetUniversalReferenceInfo(*ids[i]);
        out.Names[i] = info.Name;
        out.Sequence += info.NtSequence;
    }
    return out;
}

// The handler captures `renderer` by value because it outlives this call. Only the RefreshRefs
// path runs the consensus, reference and total count queries, once per chain for most of them.
common::Handler LoadClonotypeChains(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ClonotypesChainsLoadForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const ClonotypesChainsLoadForm& form, ds::Reader& reader) {
                td::ClonotypeChainListFilters filters;
                filters.ClonotypeId = form.ClonotypeId;
                filters.Alignment = static_cast<td::AlignmentType>(form.AlignmentType);
                filters.StartIdx = form.StartIdx;
                filters.EndIdx = form.EndIdx;
                const ClonotypeChainPage page = CreateClonotypeChainListResp(reader, filters, kFirstPageCount);
                ordered_json answer;
                answer["startIdx"] = form.StartIdx;
                answer["stopIdx"] = form.EndIdx;
                ordered_json lists = ordered_json::object();
                // Without RefreshRefs the lists go out alone, under the same keys by chain id as
                // in the full answer.
                if (!form.RefreshRefs) {
                    for (const auto& [id, list] : page.lists) {
                        lists[std::to_string(id)] = list.ToJson();
                    }
                } else {
                    answer["exactClonotypeCount"] = reader.GetExactClonotypeCount(filters);
                    for (const auto& [id, list] : page.lists) {
                        const std::int64_t barcodes = BarcodeTotal(reader, id, filters.Alignment);
                        ordered_json chain;
                        if (form.AlignmentType == 1) {
                            bool cut = false;
                            // Each chain has its own furthest reference end, so universal
                            // references in one answer can be cut at different lengths. `cut` is
                            // not needed here, as the page builder has already applied the window.
                            chain =
                                CreateRefAlignedChainConsensusResp(reader, id, barcodes, page.max_ref_end.at(id), cut);
                        } else {
                            chain = CreateConsensusAlignedChainConsensusResp(reader, id, barcodes);
                        }
                        list.MergeInto(chain);
                        lists[std::to_string(id)] = std::move(chain);
                    }
                }
                answer["clonotypeChains"] = std::move(lists);
                answer["exactClonotypeIds"] = page.exact_ids;
                answer["exactClonotypeBarcodes"] = page.exact_barcodes;
                renderer->JSON(w, 200, answer);
            });
    };
}

// Answers with one chain's list at the top level of the JSON, alone or merged with its consensus
// data.
common::Handler LoadExactChains(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<ExactChainLoadForm>(
            w, r, *renderer, utils::LenientDecoder(), [&](const ExactChainLoadForm& form, ds::Reader& reader) {
                td::ExactChainListFilters filters;
                filters.ChainId = form.ChainId;
                filters.Alignment = static_cast<td::AlignmentType>(form.AlignmentType);
                filters.StartIdx = form.StartIdx;
                // The first page widens the range so that the reference end is taken over more
                // rows than the client may have asked for; later pages use the client's range.
                filters.EndIdx = form.StartIdx == 0 ? kFirstPageCount : form.EndIdx;
                ExactChainPage page = CreateExactChainListResp(reader, filters);
                // The page builder copied the widened EndIdx, so the client's value is put back
                // before it is reported as `stopIdx`.
                if (form.StartIdx == 0) {
                    page.list.stop = form.EndIdx;
                }
                const std::int64_t barcodes = reader.GetExactChainBarcodeCountTotal(filters);
                if (!form.RefreshRefs) {
                    renderer->JSON(w, 200, page.list.ToJson());
                    return;
                }
                ordered_json answer;
                if (form.AlignmentType == 1) {
                    bool cut = false;
                    answer = CreateRefAlignedChainConsensusResp(reader, form.ChainId, barcodes, page.max_ref_end, cut);
                    // After a cut, entries from index EndIdx on are dropped: 250 entries with
                    // EndIdx 100 leave the first 100. A negative EndIdx leaves the list alone, and
                    // `chainCount` keeps the store's count.
                    if (cut && form.EndIdx >= 0 && page.list.chains.size() > static_cast<std::size_t>(form.EndIdx)) {
                        page.list.chains.erase(page.list.chains.begin() + form.EndIdx, page.list.chains.end());
                    }
                } else {
                    answer = CreateConsensusAlignedChainConsensusResp(reader, form.ChainId, barcodes);
                }
                page.list.MergeInto(answer);
                renderer->JSON(w, 200, answer);
            });
    };
}

} // namespace server::api::trevik::chains
