#include "server/autocomplete/feature_search.h"

#include "server/autocomplete/dataset_key.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace server::autocomplete {

namespace {

std::vector<std::string> EntryWords(const FeatureList& features, std::vector<std::uint32_t>& payloads) {
    if (features.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("search index: too many features");
    }
    std::vector<std::string> words;
    words.reserve(features.size());
    payloads.reserve(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) {
        words.push_back(features[i].Name);
        payloads.push_back(static_cast<std::uint32_t>(i));
    }
    for (std::size_t i = 0; i < features.size(); ++i) {
        const NimbalFeature& f = features[i];
        if (!f.SecondaryName.empty() && f.SecondaryName != f.Name) {
            words.push_back(f.SecondaryName);
            payloads.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return words;
}

} // namespace

FeatureIndex::FeatureIndex(std::shared_ptr<const FeatureList> features)
    : my_features(std::move(features)), my_index([&] {
          const std::vector<std::string> words = EntryWords(*my_features, my_payloads);
          return SubstringIndex(words);
      }()) {}

std::vector<NimbalFeature> FeatureIndex::RankedMatch(std::string_view query, std::size_t limit) const {
    std::vector<NimbalFeature> out;
    if (limit == 0) {
        return out;
    }
    const std::size_t wanted =
        limit > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * limit;
    const std::vector<SearchHit> hits = my_index.Search(query, wanted);

    if (hits.size() < 2) {
        // Fewer than two hits: the answer is the first feature in list order
        // whose lower-cased name or secondary name contains the lower-cased
        // query. Folding maps lower-cased text code point by code point, so
        // any such feature also holds the folded query and is the single
        // hit's feature; a scan of the list would find it or nothing. When it
        // finds nothing (the hit came through folding, "cafe" for "café"),
        // the hit is still the answer.
        if (!hits.empty()) {
            out.push_back(Payload(hits.front().Word));
        }
        return out;
    }

    std::vector<std::uint32_t> candidates;
    candidates.reserve(hits.size());
    for (const SearchHit& h : hits) {
        candidates.push_back(my_payloads[h.Word]);
    }
    const FeatureList& features = *my_features;
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::string& na = features[a].Name;
        const std::string& nb = features[b].Name;
        if (na.size() != nb.size()) {
            return na.size() < nb.size();
        }
        return na < nb;
    });
    std::vector<std::uint32_t> taken;
    for (std::uint32_t c : candidates) {
        if (std::find(taken.begin(), taken.end(), c) != taken.end()) {
            continue;
        }
        taken.push_back(c);
        out.push_back(features[c]);
        if (out.size() == limit) {
            break;
        }
    }
    return out;
}

FeatureSearch::FeatureSearch(FeatureListBuilder build) : my_build(std::move(build)), my_cache(kCachedDatasets) {}

std::shared_ptr<const FeatureIndex> FeatureSearch::GetIndex(peltakit::nimbal::NimbalReader& reader) {
    return GetIndexFor(DatasetKey(reader), [&] { return my_build(reader); });
}

std::shared_ptr<const FeatureIndex> FeatureSearch::GetIndexFor(const std::string& key,
                                                               const std::function<FeatureList()>& read) {
    // Held across the build: concurrent requests for a new dataset wait for
    // one build instead of each reading the whole feature list.
    std::lock_guard<std::mutex> lock(my_lock);
    if (auto hit = my_cache.Get(key)) {
        return *hit;
    }
    auto features = std::make_shared<const FeatureList>(read());
    auto index = std::make_shared<const FeatureIndex>(std::move(features));
    my_cache.Add(key, index);
    return index;
}

std::vector<NimbalFeature> FeatureSearch::GetPrefixMatch(peltakit::nimbal::NimbalReader& reader, std::string_view query,
                                                         std::size_t limit) {
    const std::shared_ptr<const FeatureIndex> index = GetIndex(reader);
    return index->RankedMatch(query, limit);
}

bool FeatureSearch::IsCached(const std::string& key) const {
    std::lock_guard<std::mutex> lock(my_lock);
    return my_cache.Contains(key);
}

FeatureList PeakGeneFeatures(const FeatureList& all) {
    FeatureList out;
    for (const NimbalFeature& f : all) {
        if (f.Type == "Gene Expression" || f.Type == "Peaks") {
            out.push_back(f);
        }
    }
    return out;
}

FeatureList ReferenceGeneFeatures(const GeneNameList& genes) {
    FeatureList out;
    out.reserve(genes.size());
    for (const auto& [id, name] : genes) {
        NimbalFeature f;
        f.Id = id;
        f.Name = name;
        f.Type = "Gene Expression";
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace server::autocomplete
