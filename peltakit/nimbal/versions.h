#pragma once

/// Format versions this system stamps on what it writes.

#include "peltakit/peltaio/semantic_version.h"

namespace peltakit::nimbal {

/// "version" of the headers of sections this system writes.
inline const peltaio::SemanticVersion NIMBAL_FORMAT_VERSION{6, 3, 0};
/// "FormatVersion" of new sections.
inline const peltaio::SemanticVersion NIMBAL_SECTION_FORMAT_VERSION{6, 3, 0};

// "FormatVersion" of new records of each type.
inline const peltaio::SemanticVersion NimbalProjectionVersion{4, 1, 0};
inline const peltaio::SemanticVersion NimbalAnalysisVersion{1, 0, 0};
inline const peltaio::SemanticVersion NimbalBoolFilterVersion{1, 0, 0};
inline const peltaio::SemanticVersion NimbalCellTrackVersion{1, 0, 0};
inline const peltaio::SemanticVersion NimbalClonotypeFileVersion{1, 0, 0};
inline const peltaio::SemanticVersion NimbalClusteringVersion{1, 0, 0};
inline const peltaio::SemanticVersion NimbalFbSubmatrixVersion{1, 0, 0};
inline const peltaio::SemanticVersion NimbalGeneListVersion{1, 0, 0};
inline const peltaio::SemanticVersion NimbalSpatialImageSettingsVersion{1, 0, 0};

/// Feature-barcode matrix records below this version use the old layout
/// ("Genes", "GeneNames", "GeneCount", "CellCount").
inline const peltaio::SemanticVersion kMatrixNewLayoutVersion{2, 0, 0};

} // namespace peltakit::nimbal
