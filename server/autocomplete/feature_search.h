#pragma once

#include "server/autocomplete/lru_cache.h"
#include "server/autocomplete/nimbal_feature.h"
#include "server/autocomplete/substring_index.h"

#include "peltakit/nimbal/nimbal_reader.h"

#include <absl/base/thread_annotations.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server::autocomplete {

/// The features one index covers, in list order.
using FeatureList = std::vector<NimbalFeature>;
/// (gene id, gene name) pairs of a dataset's gene annotation.
using GeneNameList = std::vector<std::array<std::string, 2>>;

/// The search index of one dataset over one list of features. Its entries
/// are first the Name of every feature in list order, then the SecondaryName
/// of every feature whose SecondaryName is non-empty and differs from its
/// Name; each entry's payload is the feature it came from. Never changed once
/// built; shared by the requests that hold it.
class FeatureIndex {
public:
    explicit FeatureIndex(std::shared_ptr<const FeatureList> features);

    /// Number of entries (words).
    std::size_t EntryCount() const noexcept { return my_payloads.size(); }
    /// The feature of entry `i`.
    const NimbalFeature& Payload(std::size_t i) const { return (*my_features)[my_payloads.at(i)]; }
    /// The result text of entry `i`: its feature's Id.
    const std::string& ResultText(std::size_t i) const { return Payload(i).Id; }
    const FeatureList& Features() const noexcept { return *my_features; }

    /// At most `limit` features matching `query`, ranked: the 2 × limit best
    /// hits of the index, their features sorted by name length in bytes and
    /// then name, each feature once. With fewer than 2 hits, the first feature
    /// in list order whose lower-cased name or secondary name contains the
    /// lower-cased query, or else the feature of the single hit, or nothing.
    /// A limit of 0 gives nothing.
    std::vector<NimbalFeature> RankedMatch(std::string_view query, std::size_t limit) const;

private:
    std::shared_ptr<const FeatureList> my_features;
    /// Position in *my_features of each entry's feature.
    std::vector<std::uint32_t> my_payloads;
    SubstringIndex my_index;
};

/// Reads the features one kind of search indexes from an open dataset.
using FeatureListBuilder = std::function<FeatureList(peltakit::nimbal::NimbalReader&)>;

/// One kind of feature search: a lock and the indices of the most recently
/// used datasets, keyed by the path the dataset's reader was opened with.
/// Cached indices are never refreshed; one stays valid for its path until
/// newer datasets evict it.
class FeatureSearch {
public:
    /// Datasets whose index each kind keeps.
    static constexpr std::size_t kCachedDatasets = 5;

    explicit FeatureSearch(FeatureListBuilder build);

    /// The index of the dataset `reader` has open (cached under its
    /// DatasetKey), built on a cache miss.
    /// The kind's lock is held throughout, building included.
    /// @throws whatever reading the feature list throws; nothing is cached
    /// then.
    std::shared_ptr<const FeatureIndex> GetIndex(peltakit::nimbal::NimbalReader& reader);
    /// As GetIndex for the dataset cached under `key`, whose features `read`
    /// gives.
    std::shared_ptr<const FeatureIndex> GetIndexFor(const std::string& key, const std::function<FeatureList()>& read);

    /// GetIndex, then the ranked match of `query` with at most `limit`
    /// features (callers pass a limit above 0). The match runs outside the
    /// lock.
    std::vector<NimbalFeature> GetPrefixMatch(peltakit::nimbal::NimbalReader& reader, std::string_view query,
                                              std::size_t limit);

    /// Whether an index is cached under `key` (for tests and diagnostics).
    bool IsCached(const std::string& key) const;

private:
    FeatureListBuilder my_build;
    mutable std::mutex my_lock;
    LruCache<std::string, std::shared_ptr<const FeatureIndex>> my_cache ABSL_GUARDED_BY(my_lock);
};

/// The features of `all` whose type is exactly "Gene Expression" or "Peaks",
/// in list order.
FeatureList PeakGeneFeatures(const FeatureList& all);
/// One feature per (id, name) pair: Id, Name, Type "Gene Expression", other
/// fields empty, in the order given.
FeatureList ReferenceGeneFeatures(const GeneNameList& genes);

} // namespace server::autocomplete
