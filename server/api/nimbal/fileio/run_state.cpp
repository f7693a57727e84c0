/*
 * Turns the run and analysis records of a Nimbal file into the state structs of the state
 * document. Run facts come from the first run of the immutable section, while analyses come from
 * that section and then from the mutable ones. Nothing is cached between calls: each entry point
 * reads what it needs through the reader it is given. Lookups of one analysis build the full list
 * first and pick from it, and the barcode subset is then taken from the picked analysis's
 * submatrix.
 */
#include "server/api/nimbal/fileio/run_state.h"

#include "peltakit/nimbal/formats/analysis_codec.h"
#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/content_codecs.h"
#include "peltakit/nimbal/formats/submatrix_codec.h"
#include "peltakit/nimbal/label_class.h"
#include "peltakit/nimbal/metadata/convert_run_metadata.h"

#include <filesystem>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;
namespace md = peltakit::nimbal::metadata;

namespace {

// Returns a reference into `section`, so the caller must keep the section alive for as long as it
// uses the run.
const nb::NimbalRun& FirstRun(const nb::NimbalSection& section) {
    if (section.Runs.empty()) {
        throw NoRunRecordError();
    }
    return section.Runs.front();
}

// Examples: "/data/run.nimbal/" gives "run.nimbal", "" gives "." and "///" gives "/".
std::string LastElement(const std::string& path) {
    // The last element of the path, as a lexical split on "/".
    std::string trimmed = path;
    // Stopping at one character keeps the root: "//" shrinks to "/" and not to an empty string,
    // which would come out as ".".
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return trimmed.empty() ? std::string(".") : trimmed;
    }
    // Without this case the substring after the slash would be empty for the root.
    if (trimmed == "/") {
        return "/";
    }
    return trimmed.substr(slash + 1);
}

// The two flags come from the caller because they depend on where the record was found, not on
// anything in the record.
NimbalAnalysisState AnalysisFromRecord(nb::NimbalReader& reader, const nb::NimbalAnalysis& record, bool is_default,
                                       bool user_created) {
    NimbalAnalysisState state;
    state.Name = record.Name;
    state.Uuid = record.Uuid;
    state.ParentUuid = record.ParentUuid;
    state.Default = is_default;
    state.UserCreated = user_created;
    state.InitialTrackState = GetAnalysisInitialTrackState(reader, record);
    if (record.DimRedParams) {
        state.DimRedParams = nb::formats::ReadAnalysisDimRedParams(reader, record);
    }
    // The link to a submatrix is the record's ParentUuid, not its own UUID. When no submatrix has
    // that UUID the field stays empty, which GetBarcodeIndicesForAnalysisUuid reports as no
    // restriction.
    state.Submatrix = GetAnalysisSubmatrixState(reader, record.ParentUuid);
    return state;
}

} // namespace

std::string GetRunType(nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    return FirstRun(section).GetRunType();
}

// "/data/liver.v2.nimbal" gives "liver.v2", since only the part from the last dot is cut;
// "/data/nimbal.nimbal" gives `run_name`.
std::string RunDisplayName(const std::string& path, const std::string& run_name) {
    const std::string base = LastElement(path);
    // The whole last element is compared, extension included, so this must come before the
    // extension is cut.
    for (const std::string_view name : DEFAULT_PIPELINE_NAMES) {
        if (base == name) {
            return run_name;
        }
    }
    const auto dot = base.rfind('.');
    if (dot == std::string::npos) {
        return base;
    }
    return base.substr(0, dot);
}

NimbalRunInfoState GetRunInfoState(const std::string& path, nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    NimbalRunInfoState info;
    info.Filename = path;
    // Unlike GetRunType, a dataset without a run does not throw here: name and description both
    // become the file name with its extension, and type and metadata are left unset.
    if (section.Runs.empty()) {
        info.Name = info.Description = LastElement(path);
        return info;
    }
    const nb::NimbalRun& run = section.Runs.front();
    info.Type = run.GetRunType();
    info.Name = RunDisplayName(path, run.Name);
    info.Description = run.Description;
    // Uses the type stored above, so info.Type has to be filled in first.
    info.Metadata = getRunMetadata(reader, info.Type);
    return info;
}

md::RunMetadata getComputedMetadata(nb::NimbalReader& reader, const std::string& run_type) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    std::optional<nlohmann::json> metrics;
    if (!section.Metrics.empty()) {
        metrics = nb::formats::ReadMetrics(reader, section.Metrics.front());
    }
    // `labels` and `counts` run in parallel: entry i of both describes matrix i of the section.
    std::vector<std::optional<md::FeatureTypeLabels>> labels;
    std::vector<std::int64_t> counts;
    for (const nb::NimbalFeatureBarcodeMatrix& matrix : section.Matrices) {
        // A matrix without feature types still adds an entry to both vectors, with a count of 0
        // whatever its FeatureCount, so that later matrices keep their position.
        if (!matrix.FeatureTypeOffsets) {
            labels.emplace_back(std::nullopt);
            counts.push_back(0);
            continue;
        }
        const std::vector<std::uint8_t> bytes = nb::formats::ReadBytesFromBlock(reader, *matrix.FeatureTypeOffsets);
        // The view borrows `bytes`, which must stay alive until the record is parsed.
        const nb::LabelClass label_class = nb::ParseRecord<nb::LabelClass>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        labels.push_back(md::FeatureTypeLabelsOf(&label_class));
        counts.push_back(matrix.FeatureCount);
    }
    return md::ConvertNimbalRunMetadata(static_cast<md::PipestanceType>(0), run_type, metrics ? &*metrics : nullptr,
                                        labels, counts);
}

// `gene_expression` is passed separately and replaces the flag in `source`, which is not
// consulted.
NimbalRunMetadata RunMetadataTexts(const md::PeltaMetadata& source, const std::string& pipeline_version,
                                   bool gene_expression) {
    NimbalRunMetadata out;
    out.Audience = std::string(md::String(source.Audience));
    out.Chemistry = std::string(md::String(source.Chemistry));
    for (const auto& [type, count] : source.FeatureBarcodingCounts) {
        out.FeatureBarcodingCounts[std::string(md::String(type))] = count;
    }
    out.LibraryTypes.ATAC = source.LibraryTypes.ATAC;
    out.LibraryTypes.FeatureBarcoding = source.LibraryTypes.FeatureBarcoding;
    out.LibraryTypes.GeneExpression = gene_expression;
    out.Organism = std::string(md::String(source.Organism));
    out.PipelineVersion = pipeline_version.empty() ? std::string("unknown") : pipeline_version;
    out.Platform = std::string(md::String(source.Platform));
    out.Subcommand = std::string(md::String(source.Subcommand));
    out.Transcriptome = std::string(md::String(source.Transcriptome));
    return out;
}

// Stored metadata wins over computed metadata, but the computed one is built in either case
// because the gene expression flag is taken from it.
std::optional<NimbalRunMetadata> getRunMetadata(nb::NimbalReader& reader, const std::string& run_type) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    std::optional<md::RunMetadata> stored;
    if (!section.Runs.empty()) {
        stored = nb::formats::ReadRunMetadata(reader, section.Runs.front());
    }
    const md::RunMetadata computed = getComputedMetadata(reader, run_type);

    // Points into `stored` or `computed`, so both must outlive the conversion at the end.
    const md::PeltaMetadata* source = nullptr;
    std::string version;
    // A stored record that lacks its PeltaMetadata part counts as absent. The version is taken
    // from the same record as the source, so the two are not mixed; an empty one becomes "unknown"
    // in RunMetadataTexts.
    if (stored && stored->PeltaMetadata) {
        source = &*stored->PeltaMetadata;
        version = stored->RawPipelineMetadata ? stored->RawPipelineMetadata->PipelineVersion : std::string();
    } else if (computed.PeltaMetadata) {
        source = &*computed.PeltaMetadata;
        version = computed.RawPipelineMetadata ? computed.RawPipelineMetadata->PipelineVersion : std::string();
    }
    if (source == nullptr) {
        return std::nullopt;
    }
    // Holds even when stored metadata was chosen: if the computed record has no PeltaMetadata, the
    // flag is false whatever the stored one says.
    const bool gene_expression = computed.PeltaMetadata && computed.PeltaMetadata->LibraryTypes.GeneExpression;
    return RunMetadataTexts(*source, version, gene_expression);
}

std::optional<NimbalTrackState> GetAnalysisInitialTrackState(nb::NimbalReader& reader,
                                                             const nb::NimbalAnalysis& analysis) {
    std::optional<nb::Track> track = nb::formats::ReadAnalysisInitialTrack(reader, analysis);
    if (!track) {
        return std::nullopt;
    }
    NimbalTrackState state;
    state.Track = std::move(*track);
    // A record without visibility flags yields an empty vector, not one flag per group.
    state.Visibility = analysis.InitialTrackVisibility.value_or(std::vector<bool>{});
    state.SelectedMember = 0;
    return state;
}

NimbalAnalysisSubmatrixState getStateFromSubmatrix(nb::NimbalReader& reader,
                                                   const nb::NimbalFeatureBarcodeSubmatrix& submatrix) {
    NimbalAnalysisSubmatrixState state;
    state.Name = submatrix.Name;
    state.Uuid = submatrix.Uuid;
    // An unset optional means the record has no such list, which differs from a list that is
    // empty; the same goes for the two below.
    if (submatrix.BarcodeIndices) {
        state.BarcodeIndices = nb::formats::ReadSubmatrixBarcodeIndices(reader, submatrix);
    }
    if (submatrix.FeatureIndices) {
        state.FeatureIndices = nb::formats::ReadSubmatrixFeatureIndices(reader, submatrix);
    }
    if (submatrix.FilterParams) {
        state.FilterParams = nb::formats::ReadSubmatrixFilterParams(reader, submatrix);
    }
    return state;
}

// Searches all sections and returns the first match. Several analyses may resolve to the same
// submatrix, as saving writes a shared one only once.
std::optional<NimbalAnalysisSubmatrixState> GetAnalysisSubmatrixState(nb::NimbalReader& reader,
                                                                      const std::string& uuid) {
    for (const nb::NimbalSection& section : reader.GetSections()) {
        for (const auto& submatrix : section.Submatrices) {
            if (submatrix.Uuid == uuid) {
                return getStateFromSubmatrix(reader, submatrix);
            }
        }
    }
    return std::nullopt;
}

// Exactly one entry is the default, and it comes first. Two pipeline records and one saved
// analysis give Default true, false, false and UserCreated false, false, true.
std::vector<NimbalAnalysisState> GetAnalysisState(nb::NimbalReader& reader) {
    std::vector<NimbalAnalysisState> analyses;
    const nb::NimbalSection section = reader.GetImmutableSection();
    if (!section.Analyses.empty()) {
        for (std::size_t i = 0; i < section.Analyses.size(); ++i) {
            analyses.push_back(AnalysisFromRecord(reader, section.Analyses[i], i == 0, false));
        }
    } else {
        NimbalAnalysisState builtin;
        builtin.Name = std::string(kDefaultAnalysisName);
        builtin.Uuid = std::string(kNilUuid);
        builtin.Default = true;
        analyses.push_back(std::move(builtin));
    }
    // SaveNimbalAnalyses writes only user-created analyses, so records from these sections are
    // flagged as such and are not candidates for the default.
    for (const nb::NimbalSection& mutable_section : reader.GetMutableSections()) {
        for (const auto& record : mutable_section.Analyses) {
            analyses.push_back(AnalysisFromRecord(reader, record, false, true));
        }
    }
    return analyses;
}

// Every analysis is read in full, tracks and parameters included, before the first comparison.
// With duplicate UUIDs the earliest entry wins, so a pipeline analysis comes before a saved one.
std::optional<NimbalAnalysisState> GetAnalysisStateForUuid(nb::NimbalReader& reader, const std::string& uuid) {
    for (NimbalAnalysisState& analysis : GetAnalysisState(reader)) {
        if (analysis.Uuid == uuid) {
            // The list is a temporary of this loop, so the entry can be moved out instead of
            // copied.
            return std::move(analysis);
        }
    }
    return std::nullopt;
}

std::optional<NimbalAnalysisState> GetDefaultAnalysisState(nb::NimbalReader& reader) {
    for (NimbalAnalysisState& analysis : GetAnalysisState(reader)) {
        if (analysis.Default) {
            return std::move(analysis);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> GetBarcodeIndicesForAnalysisUuid(nb::NimbalReader& reader,
                                                                          const std::string& uuid) {
    const std::optional<NimbalAnalysisState> analysis =
        uuid.empty() ? GetDefaultAnalysisState(reader) : GetAnalysisStateForUuid(reader, uuid);
    if (!analysis) {
        throw UnknownAnalysisError(uuid);
    }
    // No value comes back in two cases: the analysis has no submatrix, or its submatrix restricts
    // features only and has no barcode list.
    if (!analysis->Submatrix) {
        return std::nullopt;
    }
    return analysis->Submatrix->BarcodeIndices;
}

std::optional<peltakit::peltaio::Scaffold> GetScaffoldState(nb::NimbalReader& reader) {
    // The section needs a name of its own because `run` refers into it until the scaffold has been
    // read.
    const nb::NimbalSection section = reader.GetImmutableSection();
    const nb::NimbalRun& run = FirstRun(section);
    const std::string type = run.GetRunType();
    // An empty run type is reported as "GEX" and so ends here without a read. A dataset with no
    // run at all has already thrown in FirstRun.
    if (type != "ATAC" && type != "ATAC-GEX") {
        return std::nullopt;
    }
    return peltakit::nimbal::formats::ReadRunScaffold(reader, run);
}

} // namespace server::api::nimbal::fileio
