#pragma once

/// A repertoire dataset and an expression dataset of the same cells share
/// barcodes ("<sequence>-<gem group>"), but their gem-group numbers need not
/// agree: each repertoire gem group pairs with the expression gem group that
/// shares most of its sequences, when the overlap is large enough.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/trevikds/types.h"
#include "peltakit/trevikfile/ds/reader.h"
#include "server/api/errors/api_error.h"
#include "server/api/nimbal/fileio/state_records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace server::api::trevik::pairing {

/// A cluster filter names what the expression dataset does not hold (a track
/// group, track or cluster outside its lists, an analysis it cannot give the
/// barcodes of) or a track that has changed since; the text says which.
class ClusterSourceError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// Barcode sequence to expression gem group to barcode index.
using BarcodeGemIds = std::unordered_map<std::string, std::map<std::int64_t, std::int64_t>>;
/// Repertoire gem group to expression gem group.
using PairedGems = std::map<std::int64_t, std::int64_t>;

struct NimbalBarcodeInfo {
    BarcodeGemIds BarcodeToGemToIdx;
    std::map<std::int64_t, std::int64_t> GemCounts;
};

NimbalBarcodeInfo NewNimbalBarcodeInfo(const std::vector<std::string>& barcodes);
NimbalBarcodeInfo BuildNimbalBarcodeInfo(peltakit::nimbal::NimbalReader& reader);

struct MatchedBarcodes {
    std::vector<peltakit::trevikds::ClonotypeBarcode> Barcodes;
    BarcodeGemIds GemIds;
    std::optional<PairedGems> Paired;
};

/// The barcodes of the filtered list and their pairing (none when the list
/// has no barcodes, or no group passes and the check is not ignored).
/// @throws the reader's, the barcode parser's and the expression reads' errors.
MatchedBarcodes MatchBarcodes(peltakit::trevikfile::ds::Reader& reader, peltakit::nimbal::NimbalReader& gex,
                              const peltakit::trevikds::ClonotypeListFilters* filters, bool ignore_overlap);
/// The barcodes of one clonotype; the overlap check is ignored.
MatchedBarcodes MatchOneClonotypeBarcodes(peltakit::trevikfile::ds::Reader& reader, peltakit::nimbal::NimbalReader& gex,
                                          const peltakit::trevikds::ClonotypeListFilters* filters,
                                          std::int64_t clonotype_id);

/// The pairing rule: per repertoire group the expression group of the
/// largest pair count, passing when that count exceeds m - trunc(m * 0.6f)
/// with m the smaller of the two groups' barcode counts.
std::optional<PairedGems> getPairedGems(const std::map<std::int64_t, std::map<std::int64_t, std::int64_t>>& pairs,
                                        const std::map<std::int64_t, std::int64_t>& vdj_counts,
                                        const std::map<std::int64_t, std::int64_t>& gex_counts, bool ignore_overlap);

/// The expression barcode index of a repertoire barcode, when paired.
std::optional<std::int64_t> GetVDJBarcode(const std::string& barcode, const PairedGems& paired,
                                          const BarcodeGemIds& ids);

/// "%s:%d:%s:%d:%s:%d:%s": digest of the cluster's barcode indices, group
/// index, group name, track index, track name, cluster index, cluster name.
/// @throws ClusterSourceError for a group, track or cluster outside the lists.
std::string NewClusterHash(const nimbal::fileio::NimbalTrackGroupInfo& info, std::int64_t group_idx,
                           std::int64_t track_idx, std::int16_t cluster_idx);

} // namespace server::api::trevik::pairing
