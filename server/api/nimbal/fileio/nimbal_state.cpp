#include "server/api/nimbal/fileio/nimbal_state.h"

#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/peltaio/block_kind.h"
#include "peltakit/nimbal/versions.h"
#include "peltakit/util/sys/io_error.h"
#include "server/api/nimbal/fileio/barcode_files.h"
#include "server/api/nimbal/fileio/fragments_location.h"
#include "server/api/nimbal/fileio/list_state.h"
#include "server/api/nimbal/fileio/projection_state.h"
#include "server/api/nimbal/fileio/run_state.h"
#include "server/api/nimbal/fileio/spatial_state.h"
#include "server/api/nimbal/fileio/track_groups.h"
#include "server/api/nimbal/utils/feature_searches.h"
#include "server/api/nimbal/utils/peak_index.h"
#include "server/api/utils/path_utils.h"

#include <algorithm>

#include <sys/stat.h>

#include <cerrno>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;

namespace {

/// The genomic range the browser opens on: the first contig with peaks,
/// from its first peak's start to the end of its fifth (or last) peak.
std::string InitialRangeOf(const utils::PeakQuery& peaks) {
    constexpr std::size_t kInitialPeaks = 5;
    if (peaks.RefMap.empty() || !peaks.Scaffold || peaks.Scaffold->Contigs.empty()) {
        return {};
    }
    const auto& contigs = peaks.Scaffold->Contigs;
    for (std::size_t k = 0; k < contigs.size(); ++k) {
        const auto it = peaks.RefMap.find(static_cast<std::int64_t>(k));
        if (it == peaks.RefMap.end() || it->second.empty()) {
            continue;
        }
        const utils::PeakArray& list = it->second;
        const std::size_t b = std::min(list.size(), kInitialPeaks);
        return contigs[k].Name + ":" + std::to_string(list.front()->Start) + "-" + std::to_string(list[b - 1]->End);
    }
    return {};
}

/// The chromatin-accessibility parts of the document: the initial genomic
/// range from the peak index, the reference genes (warming their search
/// index, and for "ATAC-GEX" the peak-gene one) and the fragments location.
void FillChromatinState(nb::NimbalReader& reader, const std::string& run_type, NimbalRunState& run) {
    const std::shared_ptr<const utils::PeakQuery> peaks = utils::GetPeakQuery(reader);
    run.InitialRange = InitialRangeOf(*peaks);
    const auto genes = utils::GetGeneQuery(reader);
    std::vector<std::pair<std::string, std::string>> tuples;
    for (const auto& [id, name] : genes->GeneNameTuples()) {
        tuples.emplace_back(id, name);
    }
    run.Genes = std::move(tuples);
    (void)utils::NimbalReferenceGeneSearch().GetIndex(reader);
    if (run_type == "ATAC-GEX") {
        (void)utils::NimbalPeakGeneSearch().GetIndex(reader);
    }
    nlohmann::ordered_json fragments;
    to_json(fragments, FragmentsFileStore().GetFragmentsPath(reader));
    run.FragmentsInfo = std::move(fragments);
}

/// The barcodes of the base matrix: a fixed-width text block is left stored
/// and read while the document is written; any other form is read now.
void FillBarcodes(const std::shared_ptr<nb::NimbalReader>& reader, NimbalRunState& run) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(*reader);
    const nb::OptionalBlock& block = matrix.Barcodes;
    if (block && block->Kind == peltakit::peltaio::KindFixedWidthString && block->ArrayWidth > 0 &&
        block->ArraySize >= 0) {
        run.StoredBarcodes = std::make_shared<const StoredBlock>(StoredBlock{reader, *block});
        return;
    }
    run.Barcodes = GetBarcodes(*reader);
}

/// Builds (or finds cached) the all-features search index of the dataset, so
/// that the first type-ahead query finds it ready.
void WarmFeatureSearch(nb::NimbalReader& reader) { (void)utils::NimbalFeatureSearch().GetIndex(reader); }

} // namespace

NimbalState GetNimbalState(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw peltakit::util::sys::IoError("stat", path, errno);
    }
    const bool inline_save = api::utils::CheckInlineSavePossible(path);
    const std::shared_ptr<nb::NimbalReader> reader = nb::NewNimbalReader(path);
    const peltakit::peltaio::SemanticVersion version = reader->GetLatestVersion();
    const bool newer = version > nb::NIMBAL_FORMAT_VERSION;

    NimbalState state;
    NimbalRunState& run = state.Run;
    run.Info = GetRunInfoState(path, *reader);
    run.Info.ReadOnly = newer || !inline_save;
    run.Info.ReadOnlyReason = newer ? "version" : "";
    run.Analyses = GetAnalysisState(*reader);
    run.TrackGroupInfo = GetAllTrackGroupStates(*reader, run.Analyses);
    run.Projections = BindAnalysisProjections(reader, run.Analyses);
    run.GeneListInfo = GetGeneListState(*reader);
    run.Scaffold = GetScaffoldState(*reader);
    FillBarcodes(reader, run);
    run.FeatureLists = GetFeatureLists(*reader);
    const std::string run_type = GetRunType(*reader);
    run.ClonotypeFiles = GetClonotypeFiles(*reader, path);
    if (run_type == "ATAC" || run_type == "ATAC-GEX") {
        FillChromatinState(*reader, run_type, run);
    }
    run.FeatureTypes = GetDistinctFeatureTypes(*reader);
    state.BoolFilters = GetBoolFilterState(*reader);
    run.DiffExpHashes = ReadDiffExpCacheKeys(*reader);
    if (run.Info.Type == "SPATIAL") {
        run.SpatialImages = GetSpatialImageState(*reader);
        run.SpatialEnrichment = GetSpatialEnrichmentState(*reader);
    }
    run.TargetedInfo = GetTargetedState(*reader);
    WarmFeatureSearch(*reader);
    state.Version = version.String();
    return state;
}

} // namespace server::api::nimbal::fileio
