#pragma once

#include "peltakit/nimbal/json_binder.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/peltaio/semantic_version.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal {

/// The section object of a Nimbal file, stored as its section's index
/// block: the section head ("Uuid", "FormatVersion") and one list per record
/// type, in the order of the fields below. Reading takes a missing or null
/// list as empty; every list is written, empty ones as []. Records keep
/// their stored order (handlers that take the first record of a kind rely
/// on it).
struct NimbalSection {
    static constexpr std::string_view kJsonName = "NimbalSection";

    std::string Uuid;
    peltaio::SemanticVersion FormatVersion;
    std::vector<NimbalRun> Runs;
    std::vector<NimbalFeatureBarcodeMatrix> Matrices;
    std::vector<NimbalFeatureBarcodeSubmatrix> Submatrices;
    std::vector<NimbalAnalysis> Analyses;
    std::vector<NimbalProjection> Projections;
    std::vector<NimbalClustering> Clusterings;
    std::vector<NimbalCellTrack> CellTracks;
    std::vector<NimbalGeneTrack> GeneTracks;
    std::vector<NimbalMetrics> Metrics;
    std::vector<NimbalGeneList> GeneLists;
    std::vector<NimbalDiffExp> DiffExps;
    std::vector<NimbalFeatureClass> FeatureClasses;
    std::vector<NimbalBarcodeClass> BarcodeClasses;
    std::vector<NimbalPeakLocations> PeakLocations;
    std::vector<NimbalFragmentsIndex> FragmentsIndex;
    std::vector<PeltaGeneAnnotations> GeneAnnotations;
    std::vector<PeltaTranscriptAnnotations> TranscriptAnnotations;
    std::vector<NimbalCellDataTable> CellDataTables;
    std::vector<NimbalBoolFilter> BoolFilters;
    std::vector<NimbalSpatialImage> SpatialImages;
    std::vector<NimbalSpatialImageTiles> SpatialImageTiles;
    std::vector<NimbalSpatialImageSettings> SpatialImageSettings;
    std::vector<NimbalSpatialEnrichment> SpatialEnrichments;
    std::vector<NimbalFeatureLinkage> FeatureLinkages;
    std::vector<NimbalClonotypeFile> ClonotypeFiles;

    /// The section object, keys in order.
    nlohmann::ordered_json ToJson() const { return WriteRecord(*this); }
    /// Parses a section object from its JSON text (a decoded index block).
    /// @throws RecordJSONError for text that is not a JSON object or a record
    /// that does not fit its type; peltaio::PeltaFormatError for a malformed
    /// block descriptor. No partial section is returned.
    static NimbalSection Parse(std::span<const std::uint8_t> text);
    static NimbalSection Parse(std::string_view text);

    friend bool operator==(const NimbalSection&, const NimbalSection&) = default;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("Uuid", s.Uuid);
        b("FormatVersion", s.FormatVersion);
        b("Runs", s.Runs);
        b("Matrices", s.Matrices);
        b("Submatrices", s.Submatrices);
        b("Analyses", s.Analyses);
        b("Projections", s.Projections);
        b("Clusterings", s.Clusterings);
        b("CellTracks", s.CellTracks);
        b("GeneTracks", s.GeneTracks);
        b("Metrics", s.Metrics);
        b("GeneLists", s.GeneLists);
        b("DiffExps", s.DiffExps);
        b("FeatureClasses", s.FeatureClasses);
        b("BarcodeClasses", s.BarcodeClasses);
        b("PeakLocations", s.PeakLocations);
        b("FragmentsIndex", s.FragmentsIndex);
        b("GeneAnnotations", s.GeneAnnotations);
        b("TranscriptAnnotations", s.TranscriptAnnotations);
        b("CellDataTables", s.CellDataTables);
        b("BoolFilters", s.BoolFilters);
        b("SpatialImages", s.SpatialImages);
        b("SpatialImageTiles", s.SpatialImageTiles);
        b("SpatialImageSettings", s.SpatialImageSettings);
        b("SpatialEnrichments", s.SpatialEnrichments);
        b("FeatureLinkages", s.FeatureLinkages);
        b("ClonotypeFiles", s.ClonotypeFiles);
    }
};

/// A new empty section: a fresh version 4 UUID, "FormatVersion"
/// NIMBAL_SECTION_FORMAT_VERSION, all 25 lists empty.
NimbalSection NewNimbalSection();

} // namespace peltakit::nimbal
