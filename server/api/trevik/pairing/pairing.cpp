/*
 * Links repertoire barcodes to expression barcode indices when the two datasets number their gem
 * groups differently. The expression barcodes are indexed by sequence and gem group, shared
 * sequences are counted for each pair of groups, and getPairedGems picks a partner for each
 * repertoire group. Callers then pass the resulting pairing and index to GetVDJBarcode to
 * translate single barcodes. NewClusterHash stands apart: it builds a text that identifies a
 * cluster by its place, names and members.
 */
#include "server/api/trevik/pairing/pairing.h"

#include "peltakit/barcodes/barcodes.h"
#include "peltakit/nimbal/array_hash.h"
#include "server/api/nimbal/fileio/barcode_files.h"

#include <fmt/format.h>

#include <stdexcept>

namespace server::api::trevik::pairing {

namespace td = peltakit::trevikds;

// The position in the input is the stored index, so the list must be in the expression dataset's
// own barcode order. If a barcode occurs twice, the later index wins, but GemCounts counts both.
NimbalBarcodeInfo NewNimbalBarcodeInfo(const std::vector<std::string>& barcodes) {
    NimbalBarcodeInfo info;
    info.BarcodeToGemToIdx.reserve(barcodes.size());
    for (std::size_t i = 0; i < barcodes.size(); ++i) {
        auto parts = peltakit::barcodes::GetGemBarcodeGroup(barcodes[i]);
        // Only the sequence is moved out of parts; GemGroup is a separate member and stays valid
        // for the count below.
        info.BarcodeToGemToIdx[std::move(parts.Barcode)][parts.GemGroup] = static_cast<std::int64_t>(i);
        ++info.GemCounts[parts.GemGroup];
    }
    return info;
}

NimbalBarcodeInfo BuildNimbalBarcodeInfo(peltakit::nimbal::NimbalReader& reader) {
    return NewNimbalBarcodeInfo(nimbal::fileio::GetBarcodes(reader));
}

std::optional<PairedGems> getPairedGems(const std::map<std::int64_t, std::map<std::int64_t, std::int64_t>>& pairs,
                                        const std::map<std::int64_t, std::int64_t>& vdj_counts,
                                        const std::map<std::int64_t, std::int64_t>& gex_counts, bool ignore_overlap) {
    PairedGems all, passing;
    for (const auto& [v, counts] : pairs) {
        // Starting at -1 lets even a count of 0 be chosen. The strict comparison keeps the first
        // of equal counts, which is the lowest expression group number because the map is ordered.
        std::int64_t best = 0, max_count = -1;
        for (const auto& [g, count] : counts) {
            if (count > max_count) {
                max_count = count;
                best = g;
            }
        }
        all[v] = best;
        const auto c_it = vdj_counts.find(v);
        const auto d_it = gex_counts.find(best);
        // A group without a recorded total counts as 0. Then m and the threshold are 0, and one
        // shared barcode is enough to pass.
        const std::int64_t c = c_it == vdj_counts.end() ? 0 : c_it->second;
        const std::int64_t d = d_it == gex_counts.end() ? 0 : d_it->second;
        const std::int64_t m = std::min(c, d);
        // The product is single precision and is truncated, not rounded. With m = 7 it is about
        // 4.2, so 4 is taken off, the threshold is 3 and 4 shared barcodes are needed.
        const float product = static_cast<float>(m) * 0.6f;
        const std::int64_t threshold = m - static_cast<std::int64_t>(product);
        if (max_count > threshold) {
            passing[v] = best;
        }
    }
    // One passing group is enough to drop all the failing ones, even when the overlap is to be
    // ignored.
    if (!passing.empty()) {
        return passing;
    }
    // With no pairs at all this returns an empty map, which still counts as a value; only the
    // strict mode returns nullopt.
    if (ignore_overlap) {
        return all;
    }
    return std::nullopt;
}

namespace {

MatchedBarcodes Match(std::vector<td::ClonotypeBarcode> barcodes, peltakit::nimbal::NimbalReader& gex,
                      bool ignore_overlap) {
    MatchedBarcodes out;
    out.Barcodes = std::move(barcodes);
    // Without repertoire barcodes the expression dataset is not read, and GemIds and Paired both
    // stay empty.
    if (out.Barcodes.empty()) {
        return out;
    }
    NimbalBarcodeInfo info = BuildNimbalBarcodeInfo(gex);
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> pairs;
    std::map<std::int64_t, std::int64_t> vdj_counts;
    for (const auto& b : out.Barcodes) {
        const auto parts = peltakit::barcodes::GetGemBarcodeGroup(b.Barcode);
        // Counted before the lookup, so barcodes missing from the expression data still raise the
        // group's total and with it the overlap required.
        ++vdj_counts[parts.GemGroup];
        const auto it = info.BarcodeToGemToIdx.find(parts.Barcode);
        if (it == info.BarcodeToGemToIdx.end()) {
            continue;
        }
        // A sequence found in several expression groups adds one to each of them. If it is in
        // groups 1 and 2, both counts grow, and the other barcodes decide the winner.
        for (const auto& [g, idx] : it->second) {
            ++pairs[parts.GemGroup][g];
        }
    }
    out.Paired = getPairedGems(pairs, vdj_counts, info.GemCounts, ignore_overlap);
    out.GemIds = std::move(info.BarcodeToGemToIdx);
    return out;
}

} // namespace

MatchedBarcodes MatchBarcodes(peltakit::trevikfile::ds::Reader& reader, peltakit::nimbal::NimbalReader& gex,
                              const td::ClonotypeListFilters* filters, bool ignore_overlap) {
    return Match(reader.GetAllClonotypeListBarcodes(filters).Barcodes, gex, ignore_overlap);
}

MatchedBarcodes MatchOneClonotypeBarcodes(peltakit::trevikfile::ds::Reader& reader, peltakit::nimbal::NimbalReader& gex,
                                          const td::ClonotypeListFilters* filters, std::int64_t clonotype_id) {
    std::vector<td::ClonotypeBarcode> barcodes;
    for (auto& text : reader.GetBarcodesInClonotype(clonotype_id, filters)) {
        barcodes.push_back(td::ClonotypeBarcode{std::move(text), clonotype_id, 0});
    }
    // Group totals here cover only this clonotype's barcodes. Passing true keeps the best partners
    // when none of them reaches the threshold.
    return Match(std::move(barcodes), gex, true);
}

// Goes from repertoire group to paired expression group, then from sequence and that group to the
// index. A miss at any step gives nullopt. The ids and the pairing must come from the same match.
std::optional<std::int64_t> GetVDJBarcode(const std::string& barcode, const PairedGems& paired,
                                          const BarcodeGemIds& ids) {
    const auto parts = peltakit::barcodes::GetGemBarcodeGroup(barcode);
    const auto p = paired.find(parts.GemGroup);
    if (p == paired.end()) {
        return std::nullopt;
    }
    const auto s = ids.find(parts.Barcode);
    if (s == ids.end()) {
        return std::nullopt;
    }
    const auto g = s->second.find(p->second);
    if (g == s->second.end()) {
        return std::nullopt;
    }
    return g->second;
}

std::string NewClusterHash(const nimbal::fileio::NimbalTrackGroupInfo& info, std::int64_t group_idx,
                           std::int64_t track_idx, std::int16_t cluster_idx) {
    if (group_idx < 0 || group_idx >= static_cast<std::int64_t>(info.TrackGroups.size())) {
        throw ClusterSourceError("track group index out of range");
    }
    const auto& group = info.TrackGroups[static_cast<std::size_t>(group_idx)];
    if (track_idx < 0 || track_idx >= static_cast<std::int64_t>(group.Tracks.size())) {
        throw ClusterSourceError("track index out of range");
    }
    const auto& track = group.Tracks[static_cast<std::size_t>(track_idx)].Track;
    const auto assignments = track.GetAssignmentIndices();
    std::vector<std::int64_t> members;
    // A cluster without members keeps an empty list and is still hashed; it is not an error.
    if (const auto it = assignments.find(cluster_idx); it != assignments.end()) {
        members = it->second;
    }
    const std::string digest = peltakit::nimbal::SHA1ArraySum(std::span<const std::int64_t>(members));
    // Must stay ahead of the GroupNames access below, which does no bounds check of its own.
    if (cluster_idx < 0 || cluster_idx >= track.NumGroups()) {
        throw ClusterSourceError("cluster index out of range");
    }
    return fmt::format("{}:{}:{}:{}:{}:{}:{}", digest, group_idx, group.Name, track_idx, track.Name, cluster_idx,
                       track.GroupNames[static_cast<std::size_t>(cluster_idx)]);
}

} // namespace server::api::trevik::pairing
