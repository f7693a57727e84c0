#pragma once

/// Feature lists per titled feature type, distinct feature types, saved gene
/// lists and boolean filters, keys of the precomputed differential-expression
/// tables and the targeted gene panel of the run.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/nimbal/fileio/state_records.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace server::api::nimbal::fileio {

/// Feature types that get a list of their own, with the list's title.
const std::map<std::string, std::string>& featureTypeToTitle();

/// Five lists, in the byte order of their feature types.
std::vector<NimbalFeatureList> GetFeatureLists(peltakit::nimbal::NimbalReader& reader);
/// As GetFeatureLists, over a feature list already read.
std::vector<NimbalFeatureList> FeatureListsOf(const std::vector<utils::NimbalFeature>& features);
std::vector<std::string> GetDistinctFeatureTypes(peltakit::nimbal::NimbalReader& reader);
NimbalGeneListInfo GetGeneListState(peltakit::nimbal::NimbalReader& reader);
std::optional<NimbalBoolFilterInfo> GetBoolFilterState(peltakit::nimbal::NimbalReader& reader);
/// @throws FormatError for a gene index outside the feature list.
std::vector<std::string> ReadDiffExpCacheKeys(peltakit::nimbal::NimbalReader& reader);
/// @throws FormatError for a metrics value of the wrong JSON type.
std::optional<NimbalTargetedInfo> GetTargetedState(peltakit::nimbal::NimbalReader& reader);

} // namespace server::api::nimbal::fileio
