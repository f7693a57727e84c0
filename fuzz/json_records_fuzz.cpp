// Reads arbitrary text as every JSON record the dataset library takes from a
// file or a request: the dataset records of a section, run metadata, gene
// and transcript annotation tables and boolean filter lists. Failures must
// be exceptions; anything else (a crash, a sanitizer report, a leak, a huge
// allocation) is a finding.

#include "fuzz/fuzz_support.h"
#include "peltakit/nimbal/filters/bool_filter.h"
#include "peltakit/nimbal/metadata/run_metadata.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/peltaio/genes/gene_annotations.h"
#include "peltakit/peltaio/genes/transcript_annotations.h"
#include "peltakit/util/json/json_nesting.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace {

namespace nb = peltakit::nimbal;

using pelta_fuzz::Refused;

template <class... Records_>
void ParseAll(std::string_view text) {
    (Refused([&] { (void)nb::ParseRecord<Records_>(text); }), ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ParseAll<nb::NimbalRun, nb::NimbalFeatureBarcodeMatrix, nb::NimbalFeatureBarcodeSubmatrix, nb::NimbalAnalysis,
             nb::NimbalProjection, nb::NimbalClustering, nb::NimbalCellTrack, nb::NimbalDiffExp, nb::NimbalFeatureClass,
             nb::NimbalPeakLocations, nb::NimbalFragmentsIndex, nb::PeltaGeneAnnotations, nb::NimbalCellDataTable,
             nb::NimbalSpatialImage, nb::NimbalSpatialImageTiles, nb::NimbalSpatialEnrichment, nb::NimbalFeatureLinkage,
             nb::NimbalClonotypeFile>(text);
    Refused([&] {
        nb::metadata::RunMetadata metadata;
        metadata.UnmarshalJSON(text);
    });
    Refused([&] { (void)nb::filters::UnmarshalBoolFilterList(text); });
    // The tables are read from a parsed document, as their block reader does.
    if (peltakit::util::json::JsonNestingWithin(text)) {
        const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (!j.is_discarded()) {
            Refused([&] { (void)peltakit::peltaio::genes::GeneAnnotations::FromJson(j); });
            Refused([&] { (void)peltakit::peltaio::genes::TranscriptAnnotations::FromJson(j); });
        }
    }
    return 0;
}
