#include "server/api/nimbal/utils/feature_searches.h"

#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/nimbal/utils/peak_index.h"

#include <absl/base/thread_annotations.h>

#include <mutex>
#include <utility>

namespace server::api::nimbal::utils {

namespace {

std::mutex& SourcesLock() {
    static std::mutex lock;
    return lock;
}

// The sources the searches read features through, under SourcesLock().
FeatureSources& Sources() ABSL_EXCLUSIVE_LOCKS_REQUIRED(SourcesLock()) {
    static FeatureSources sources;
    return sources;
}

FeatureSources CurrentSources() {
    std::lock_guard<std::mutex> lock(SourcesLock());
    return Sources();
}

autocomplete::FeatureList ReadFeatureList(peltakit::nimbal::NimbalReader& reader) {
    const FeatureSources sources = CurrentSources();
    if (!sources.Features) {
        return GetFeatureInfoState(reader);
    }
    return sources.Features(reader);
}

} // namespace

void SetFeatureSources(FeatureSources sources) {
    std::lock_guard<std::mutex> lock(SourcesLock());
    Sources() = std::move(sources);
}

autocomplete::FeatureSearch& NimbalFeatureSearch() {
    static autocomplete::FeatureSearch search(ReadFeatureList);
    return search;
}

autocomplete::FeatureSearch& NimbalPeakGeneSearch() {
    static autocomplete::FeatureSearch search(
        [](peltakit::nimbal::NimbalReader& reader) { return autocomplete::PeakGeneFeatures(ReadFeatureList(reader)); });
    return search;
}

autocomplete::FeatureSearch& NimbalReferenceGeneSearch() {
    static autocomplete::FeatureSearch search([](peltakit::nimbal::NimbalReader& reader) {
        const FeatureSources sources = CurrentSources();
        if (!sources.GeneNames) {
            return autocomplete::ReferenceGeneFeatures(GetGeneQuery(reader)->GeneNameTuples());
        }
        return autocomplete::ReferenceGeneFeatures(sources.GeneNames(reader));
    });
    return search;
}

void CreateFeatureSearches() {
    NimbalFeatureSearch();
    NimbalPeakGeneSearch();
    NimbalReferenceGeneSearch();
}

} // namespace server::api::nimbal::utils
