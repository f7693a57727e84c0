#pragma once

/// The three process-wide feature searches of the "/nimbal" handlers: the
/// index machinery of server/autocomplete over the feature lists and gene
/// annotations this package reads.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/autocomplete/feature_search.h"

#include <functional>

namespace server::api::nimbal::utils {

/// Where the search kinds read their features: the dataset's feature list
/// (by default GetFeatureInfoState) and the (id, name) pairs of its gene
/// annotation (installed at start-up by the package that reads annotations).
struct FeatureSources {
    autocomplete::FeatureListBuilder Features;
    std::function<autocomplete::GeneNameList(peltakit::nimbal::NimbalReader&)> GeneNames;
};

/// Installs the readers the three search kinds use; an empty Features uses
/// GetFeatureInfoState, an empty GeneNames the (id, name) pairs of the
/// dataset's cached gene query.
void SetFeatureSources(FeatureSources sources);

/// The process-wide search over every feature of a dataset's feature list.
autocomplete::FeatureSearch& NimbalFeatureSearch();
/// The process-wide search over the "Gene Expression" and "Peaks" features.
autocomplete::FeatureSearch& NimbalPeakGeneSearch();
/// The process-wide search over the genes of the dataset's gene annotation.
autocomplete::FeatureSearch& NimbalReferenceGeneSearch();

/// Creates the three process-wide search objects (start-up calls it once so
/// that no request pays for it).
void CreateFeatureSearches();

} // namespace server::api::nimbal::utils
