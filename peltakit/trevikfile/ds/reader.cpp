/*
 * Gives callers one view of an immune-repertoire dataset that is stored in two places: the Trevik
 * file, for sections and sequence bytes, and a SQLite working copy, for tables. A factory function
 * opens both and hands them to a Reader, which owns them until Close or destruction. Most queries
 * go straight to the database object. The clonotype export joins both sides: each database row
 * carries byte offsets, which are resolved against a sequence block of the file through a small
 * cache of recently read windows. The offsets only make sense if the working copy came from the
 * same file.
 */
#include "peltakit/trevikfile/ds/reader.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/trevikfile/formats/block_readers.h"

#include <algorithm>

namespace peltakit::trevikfile::ds {

using namespace trevikds;

Reader::Reader(std::unique_ptr<TrevikReader> reader, std::unique_ptr<sqlite::TrevikDBInfo> db)
    : my_reader(std::move(reader)), my_db(std::move(db)) {}

// Runs Close again even when the caller has already closed the reader, so the Close of both owned
// objects has to tolerate a repeated call.
Reader::~Reader() { Close(); }

// The pointers are tested but not reset, so File() and DB() still refer to live, closed objects
// afterwards. The windows in my_windows are also kept.
void Reader::Close() noexcept {
    if (my_reader) {
        my_reader->Close();
    }
    if (my_db) {
        my_db->Close();
    }
}

// The order matters: the section names the database block, the block must be fully written to
// db_path, and only then can SQLite open that path. If a step throws, the unique_ptr releases the
// file that was opened first.
std::unique_ptr<Reader> NewReader(const std::string& trevik_path, const std::string& db_path) {
    auto file = NewTrevikReader(trevik_path);
    const TrevikSection section = file->GetImmutableSection();
    if (section.Databases.empty()) {
        throw FileFormatError("immutable section does not contain databases");
    }
    // Only the first database of the section is extracted; further entries are ignored.
    formats::ReadDatabaseIntoFile(*file, section.Databases.front(), db_path);
    auto db = sqlite::TrevikDBInfo::OpenTrevikDBInfo(db_path);
    return std::make_unique<Reader>(std::move(file), std::move(db));
}

// Nothing here compares the copy with the file. The caller must pass a copy extracted from this
// same file, since sequence offsets read from its rows are applied to the file's blocks.
std::unique_ptr<Reader> NewReaderWithExistingSqliteFile(const std::string& trevik_path, const std::string& db_path) {
    auto file = NewTrevikReader(trevik_path);
    auto db = sqlite::TrevikDBInfo::OpenTrevikDBInfo(db_path);
    return std::make_unique<Reader>(std::move(file), std::move(db));
}

// ---------------------------------------------------------------- sections

RunInfo Reader::GetRunInfo() {
    // Describes the first run only; GetRun reaches the others. The name, description and metadata
    // come from blocks that the run entry points to, so ReadRunInfo needs the open file as well as
    // the section.
    const TrevikSection section = my_reader->GetImmutableSection();
    if (section.Runs.empty()) {
        throw FileFormatError("Trevik file contains no runs");
    }
    const formats::RunInfoParts run = formats::ReadRunInfo(*my_reader, section.Runs.front());
    RunInfo info;
    info.Filename = my_reader->Path();
    info.Name = run.Name;
    info.Description = run.Description;
    info.ChainTypes = run.Metadata.Chains;
    info.Type = run.RunType.empty() ? RunTypeVDJ : run.RunType;
    info.HasAntigenSignal = run.Metadata.HasAntigenSignal;
    return info;
}

TrevikRun Reader::GetRun(std::int64_t index) {
    TrevikSection section = my_reader->GetImmutableSection();
    // The sign is tested before the cast to size_t, where -1 would turn into a huge index. With
    // one run, index 0 passes and index 1 throws.
    if (index < 0 || index >= static_cast<std::int64_t>(section.Runs.size())) {
        throw FileFormatError("run index " + std::to_string(index) + " out of range: the file has " +
                              std::to_string(section.Runs.size()) + " runs");
    }
    // The section is a local object and not const, so the chosen run can be moved out of it
    // without a copy.
    return std::move(section.Runs[static_cast<std::size_t>(index)]);
}

Metadata Reader::GetSampleMetadata() {
    const TrevikSection section = my_reader->GetImmutableSection();
    if (section.SampleMetadata.empty()) {
        throw FileFormatError("Trevik file contains no sample metadata");
    }
    return formats::ReadSampleMetadata(*my_reader, section.SampleMetadata.front());
}

// Client state is taken from the mutable section, unlike runs, samples and sequence info, which
// come from the immutable one.
ClientState Reader::GetClientState() { return my_reader->GetMutableSection().ClientState; }

peltaio::SemanticVersion Reader::GetFormatVersion() { return my_reader->GetFormatVersion(); }

// Returns the first sequence info entry, whose blocks hold the records that database offsets point
// into. A file without one fails here, when sequences are first needed, and not at opening.
TrevikSequenceInfo Reader::getSequenceInfo() {
    TrevikSection section = my_reader->GetImmutableSection();
    if (section.SequenceInfos.empty()) {
        throw FileFormatError("immutable section does not contain sequence info");
    }
    return std::move(section.SequenceInfos.front());
}

std::string Reader::readBlockData(const peltaio::PeltaBlock& block, std::int64_t start, std::int64_t end) {
    // This test comes first so that a reversed range gets its own message even when it also lies
    // outside the block.
    if (end < start) {
        throw invalidIndexError("start index greater than end index", start, end);
    }
    // Ranges come from the database, which came out of the file: check them
    // before they size a read.
    if (start < 0 || end > block.ArraySize) {
        throw invalidIndexError("sequence range outside its block", start, end);
    }
    // An empty range returns before the block type is checked and without any read, so it succeeds
    // on a block of any type.
    if (end == start) {
        return {};
    }
    formats::RequireByteArrayBlock(block, "sequence");
    // Only compression type 2 uses the windows. A range longer than kWindowBytes is read directly
    // too, because a window is not guaranteed to cover it.
    if (block.CompressionType != 2 || end - start > kWindowBytes) {
        return ReadRange(block, start, end);
    }
    for (std::size_t i = 0; i < my_windows.size(); ++i) {
        const Window& w = my_windows[i];
        // A hit needs the same block and the whole range inside one window; a range that is only
        // partly covered counts as a miss. BlockStart is a position in this reader's file, so
        // windows cannot be shared between readers.
        if (w.BlockStart == block.Start && start >= w.Begin &&
            end <= w.Begin + static_cast<std::int64_t>(w.Bytes.size())) {
            // The bytes are copied before the rotate, because w refers to slot i and that slot may
            // hold another window afterwards.
            std::string out =
                w.Bytes.substr(static_cast<std::size_t>(start - w.Begin), static_cast<std::size_t>(end - start));
            // Moves the hit to the front and keeps the order of the rest: a hit on C in A, B, C, D
            // gives C, A, B, D.
            std::rotate(my_windows.begin(), my_windows.begin() + static_cast<std::ptrdiff_t>(i),
                        my_windows.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return out;
        }
    }
    // A window of two window lengths from the aligned start below `start`
    // holds any record of at most one window length that begins in it.
    Window w;
    w.BlockStart = block.Start;
    // Integer division rounds down to a multiple of 65536. For start 70000 the window begins at
    // 65536 and ends at 196608, or at ArraySize if that is smaller. A record of 65536 bytes
    // starting at 131071, the last start that maps to this window, ends at 196607 and still fits.
    w.Begin = start / kWindowBytes * kWindowBytes;
    w.Bytes = ReadRange(block, w.Begin, std::min(block.ArraySize, w.Begin + 2 * kWindowBytes));
    std::string out = w.Bytes.substr(static_cast<std::size_t>(start - w.Begin), static_cast<std::size_t>(end - start));
    // The oldest window is dropped only after the new one has been read, so a read that throws
    // leaves the cache as it was.
    if (my_windows.size() == kMaxWindows) {
        my_windows.pop_back();
    }
    my_windows.insert(my_windows.begin(), std::move(w));
    return out;
}

std::string Reader::ReadRange(const peltaio::PeltaBlock& block, std::int64_t start, std::int64_t end) {
    // The last argument is a length, not an end position. The result is a variant, and only its
    // byte-vector alternative is accepted here.
    peltaio::BlockValue value = my_reader->ReadBlockDataRange(block, start, end - start);
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value);
    if (bytes == nullptr) {
        throw peltaio::PeltaFormatError("sequence block did not read as bytes");
    }
    return std::string(bytes->begin(), bytes->end());
}

// ---------------------------------------------------------------- clonotype export

std::vector<ExportClonotype>
Reader::GetClonotypeSummaryListForExport(const ClonotypeListFilters* f,
                                         const std::map<std::int64_t, std::int64_t>& frequencies) {
    const sqlite::SelectQuery q = my_db->GetClonotypeSummaryListWithChainsForExportQuery(f);
    sqlite::Rows rows = my_db->ExecuteQuery(q);
    const TrevikSequenceInfo seqs = getSequenceInfo();
    std::vector<ExportClonotype> out;
    while (rows.Next()) {
        const std::int64_t clonotype_id = rows.Int(0);
        std::int64_t frequency = rows.Int(13);
        // An empty map means no filter, and the frequency from column 13 stands. Otherwise a
        // clonotype missing from the map is skipped, and a mapped one takes its frequency from the
        // map.
        if (!frequencies.empty()) {
            const auto it = frequencies.find(clonotype_id);
            if (it == frequencies.end()) {
                continue;
            }
            frequency = it->second;
        }
        // Rows hold one chain each and are grouped by comparing with the last clonotype only, so
        // the query must return the chains of a clonotype next to each other. Scattered rows would
        // create duplicate entries.
        if (out.empty() || out.back().ClonotypeId != clonotype_id) {
            // The cap is tested only when a new clonotype begins, so the last one kept still
            // receives all its chains. Clonotypes dropped by the map do not count towards it.
            if (out.size() >= kMaxExportClonotypes) {
                break;
            }
            out.push_back({clonotype_id, frequency, {}});
        }
        ExportChain c;
        c.ChainType = rows.Text(1);
        c.ChainId = rows.Int(2);
        c.SeqStart = rows.Int(3);
        c.SeqEnd = rows.Int(4);
        c.Cdr3Start = rows.Int(5);
        c.Cdr3End = rows.Int(6);
        c.Cdr3AaSequence = rows.OptText(7).value_or("");
        c.VStart = rows.Int(8);
        c.VName = rows.OptText(9);
        c.DName = rows.OptText(10);
        c.JName = rows.OptText(11);
        c.CName = rows.OptText(12);
        const std::string nt = getSeqPart(readBlockData(seqs.ClonotypeSeqs, c.SeqStart, c.SeqEnd), 6, 0);
        // The CDR3 offsets count from the start of nt, the part cut from the record, so they are
        // checked against its length. Without the check, substr could throw out_of_range or
        // silently shorten the result.
        if (c.Cdr3Start < 0 || c.Cdr3End < c.Cdr3Start || c.Cdr3End > static_cast<std::int64_t>(nt.size())) {
            throw FileFormatError("chain " + std::to_string(c.ChainId) + ": CDR3 range [" +
                                  std::to_string(c.Cdr3Start) + ", " + std::to_string(c.Cdr3End) +
                                  ") lies outside its nucleotide sequence of length " + std::to_string(nt.size()));
        }
        c.Cdr3NtSequence =
            nt.substr(static_cast<std::size_t>(c.Cdr3Start), static_cast<std::size_t>(c.Cdr3End - c.Cdr3Start));
        // std::move is only a cast here: operator[] reads c.ChainType before push_back takes the
        // contents of c.
        out.back().Chains[c.ChainType].push_back(std::move(c));
    }
    // Without a map the query's order is kept. With one, the new frequencies make that order
    // meaningless, so the list is sorted again; for {1: 10, 2: 10} the tie puts clonotype 1 first.
    if (!frequencies.empty()) {
        std::stable_sort(out.begin(), out.end(), [](const ExportClonotype& a, const ExportClonotype& b) {
            if (a.Frequency != b.Frequency) {
                return a.Frequency > b.Frequency;
            }
            return a.ClonotypeId < b.ClonotypeId;
        });
    }
    return out;
}

// ---------------------------------------------------------------- pass-through

ClonotypeBarcodeList Reader::GetAllClonotypeListBarcodes(const ClonotypeListFilters* f) {
    // This and the other forwarding methods read only the working copy, so they still answer for a
    // file that has no runs.
    return my_db->GetAllClonotypeListBarcodes(f);
}
std::vector<std::string> Reader::GetBarcodesInClonotype(std::int64_t id, const ClonotypeListFilters* f) {
    return my_db->GetBarcodesInClonotype(id, f);
}
ClonotypeBarcodeGroups Reader::GetClonotypeBarcodeGroups(const ClonotypeListFilters* f) {
    return my_db->GetClonotypeBarcodeGroups(f);
}
sqlite::ClonotypeListSummaryMetrics Reader::GetClonotypeListMetrics(const ClonotypeListFilters* f) {
    return my_db->GetClonotypeListMetrics(f);
}
sqlite::ClonotypeChainList Reader::GetClonotypeSummaryList(const ClonotypeListFilters* f) {
    return my_db->GetClonotypeSummaryList(f);
}
std::vector<sqlite::ClonotypeRowRun> Reader::GetClonotypeSummaryListRuns(const ClonotypeListFilters* f) {
    return my_db->GetClonotypeSummaryListRuns(f);
}

sqlite::ClonotypeChainList Reader::GetClonotypeSummaryListFromRuns(const ClonotypeListFilters* f,
                                                                   const std::vector<sqlite::ClonotypeRowRun>& runs) {
    return my_db->GetClonotypeSummaryListFromRuns(f, runs);
}
sqlite::ClonotypeChainList Reader::GetClonotypeChainsById(const std::vector<std::int64_t>& ids) {
    return my_db->GetClonotypeChainsById(ids);
}
std::vector<Gene> Reader::GetClonotypeGenes(const GeneFilter& filter) { return my_db->GetClonotypeGenes(filter); }
// The id is that of an exact clonotype, not of a chain, as the call it forwards to shows.
std::vector<std::string> Reader::GetExactChainBarcodes(std::int64_t id) {
    return my_db->GetBarcodesInExactClonotype(id);
}
sqlite::RefGeneList Reader::GetReferenceGeneList(const std::string& search) {
    return my_db->GetReferenceGeneList(search);
}
std::vector<GemWellAbundance> Reader::GetClonotypeAbundanceByGemWell() {
    return my_db->GetClonotypeAbundanceByGemWell();
}
std::vector<ExactIsotypeByGemWell> Reader::GetExactIsotypesByGemWell() { return my_db->GetExactIsotypesByGemWell(); }
std::vector<GeneCount> Reader::GetGeneCounts(const std::string& region, const std::string& chain_type) {
    return my_db->GetGeneCounts(region, chain_type);
}
std::vector<GeneCountWithWell> Reader::GetGeneCountsWithWell(const std::string& region, const std::string& chain_type) {
    return my_db->GetGeneCountsWithWell(region, chain_type);
}
std::vector<IsotypeCount> Reader::GetIsotypeCounts() { return my_db->GetIsotypeCounts(); }
std::vector<IsotypeCountByGemWell> Reader::GetIsotypeCountsByGemWell() { return my_db->GetIsotypeCountsByGemWell(); }
std::vector<ExactClonotypeIsotype> Reader::GetIsotypesByExactClonotype() {
    return my_db->GetIsotypesByExactClonotype();
}
std::int64_t Reader::GetTopCdr3Count(const std::string& chain_type) { return my_db->GetTopCdr3Count(chain_type); }
std::vector<std::int64_t> Reader::GetTopCdr3Counts(const std::vector<std::string>& chain_types) {
    return my_db->GetTopCdr3Counts(chain_types);
}
std::vector<TopCdr3> Reader::GetTopCdr3s(std::int64_t count, const std::string& chain_type) {
    return my_db->GetTopCdr3s(count, chain_type);
}
std::vector<TopClonotype> Reader::GetTopClonotypes(std::int64_t count) { return my_db->GetTopClonotypes(count); }
std::vector<TopClonotype> Reader::GetTopClonotypesForGemWells(std::int64_t count,
                                                              const std::vector<std::int64_t>& gem_wells) {
    return my_db->GetTopClonotypesForGemWells(count, gem_wells);
}
std::vector<VJPair> Reader::GetVJPairs(const std::string& chain_type) { return my_db->GetVJPairs(chain_type); }
std::vector<AntigenFeatureSummaryMetric> Reader::GetAntigenFeaturesWithMetrics() {
    return my_db->GetAntigenFeaturesWithMetrics();
}
std::vector<FeatureExactClonotypeAntigenCount> Reader::GetClonotypeChainFeatureMetricsForExport(std::int64_t id) {
    return my_db->GetClonotypeChainFeatureMetricsForExport(id);
}
std::vector<ExactSubClonotypeFeatureMetric> Reader::GetExactSubClonotypeFeatureMetrics(const std::string& feature_id,
                                                                                       FeatureMetricType metric) {
    return my_db->GetExactSubClonotypeFeatureMetrics(feature_id, metric);
}
std::vector<ExactClonotypeAntigenCount> Reader::GetFeaturesByClonotypeId(std::int64_t clonotype_id,
                                                                         const std::vector<std::string>& feature_ids) {
    // Packs both arguments into the options struct that the database query takes. An empty
    // feature_ids list does not mean an empty result.
    sqlite::ExactClonotypeFilterOptions options;
    options.ClonotypeID = clonotype_id;
    options.FeatureIDs = feature_ids;
    return my_db->GetExactClonotypeAntigenCounts(options);
}

} // namespace peltakit::trevikfile::ds
