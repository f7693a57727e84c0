#pragma once

/// The dataset reader: one open Trevik file plus one connection to the
/// working copy of its database. The HTTP handlers see an immune-repertoire
/// dataset only through it.
///
/// Typical use (one reader per request, closed when the request ends):
///
///     auto r = ds::NewReader(trevik_path, working_copy_path);   // first open: extracts
///     auto r = ds::NewReaderWithExistingSqliteFile(trevik_path, working_copy_path);
///     auto page = r->GetClonotypeSummaryList(&filters);
///     r->Close();
///
/// The working-copy path is the caller's: the library never picks a folder.
/// Results are plain values that stay valid after Close. Errors are thrown:
/// the container's, the access layer's (SqlError, NoRowsError), the store's
/// own (trevikds error types; FileFormatError, also for a file without runs
/// or sample metadata or a run index out of range).

#include "peltakit/peltaio/semantic_version.h"
#include "peltakit/trevikds/types.h"
#include "peltakit/trevikfile/sqlite/trevik_db_info.h"
#include "peltakit/trevikfile/trevik_reader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace peltakit::trevikfile::ds {

/// The consensus of one clonotype chain.
struct ChainConsensus {
    std::int64_t UniversalAlnStart = 0, CDR3Start = 0, CDR3End = 0;
    std::optional<std::int64_t> U, V, D, J, C, DonorV;
    std::int64_t VStart = 0, VEnd = 0, JStart = 0, JEnd = 0;
    std::string NtSequence, AaSequence, UniversalRefAaSequence, UniversalRefAlnCigar, DonorRefAaSequence;

    /// NtSequence [CDR3Start, CDR3End); "" when the range is not inside it.
    std::string GetCDR3NtSequence() const;
    /// AaSequence [(CDR3Start - VStart) / 3, (CDR3End - VStart) / 3),
    /// truncating toward zero; "" when the range is not inside it.
    std::string GetCDR3AaSequence() const;
};

/// One exact chain (also the export record).
struct ExactChain {
    std::int64_t Id = 0;
    std::vector<std::string> Barcodes;
    std::int64_t ClonotypeChainId = 0, ExactClonotypeId = 0, AlnStart = 0, VStart = 0;
    std::string NtSequence, AaSequence, Cdr3Nt, Cdr3Aa, Cigar;
    std::optional<std::string> CName;
    std::string ChainType;
    std::int64_t BarcodeCount = 0, UmiCount = 0, ReadCount = 0;
};

struct ExactChainList {
    std::vector<ExactChain> Chains;
    const std::vector<ExactChain>& GetChains() const noexcept { return Chains; }
};

struct UniversalReferenceInfo {
    std::int64_t Id = 0;
    std::string Name;
    std::string NtSequence;
};

struct DonorReferenceInfo {
    std::int64_t Id = 0;
    std::string Name;
    std::int64_t UniversalId = 0;
    std::int64_t UniversalAlnStart = 0;
    std::string NtSequence;
    std::string Cigar;
};

/// The most clonotypes the clonotype export returns.
inline constexpr std::size_t kMaxExportClonotypes = 50000;

class Reader {
public:
    Reader(std::unique_ptr<TrevikReader> reader, std::unique_ptr<sqlite::TrevikDBInfo> db);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// Closes the file, then the database connection; safe to call twice.
    void Close() noexcept;

    TrevikReader& File() noexcept { return *my_reader; }
    sqlite::TrevikDBInfo& DB() noexcept { return *my_db; }

    // ------------------------------------------------ sections
    /// The first run: Filename is the path the file was opened with; an
    /// empty RunType reads as "VDJ".
    trevikds::RunInfo GetRunInfo();
    TrevikRun GetRun(std::int64_t index);
    trevikds::Metadata GetSampleMetadata();
    /// Empty for a file that was never saved.
    trevikds::ClientState GetClientState();
    peltaio::SemanticVersion GetFormatVersion();

    // ------------------------------------------------ clonotype list (working database)
    trevikds::ClonotypeBarcodeList GetAllClonotypeListBarcodes(const trevikds::ClonotypeListFilters* f);
    std::vector<std::string> GetBarcodesInClonotype(std::int64_t clonotype_id, const trevikds::ClonotypeListFilters* f);
    trevikds::ClonotypeBarcodeGroups GetClonotypeBarcodeGroups(const trevikds::ClonotypeListFilters* f);
    sqlite::ClonotypeListSummaryMetrics GetClonotypeListMetrics(const trevikds::ClonotypeListFilters* f);
    sqlite::ClonotypeChainList GetClonotypeSummaryList(const trevikds::ClonotypeListFilters* f);
    std::vector<sqlite::ClonotypeRowRun> GetClonotypeSummaryListRuns(const trevikds::ClonotypeListFilters* f);
    sqlite::ClonotypeChainList GetClonotypeSummaryListFromRuns(const trevikds::ClonotypeListFilters* f,
                                                               const std::vector<sqlite::ClonotypeRowRun>& runs);
    /// The clonotype export: at most kMaxExportClonotypes clonotypes with
    /// their chains (CDR3 nucleotides cut from each chain's record). With a
    /// non-empty frequency map only mapped clonotypes remain, with the mapped
    /// frequencies, sorted by them (highest first, ties by id ascending).
    /// @throws FileFormatError when a CDR3 range lies outside its chain's
    /// nucleotide sequence.
    std::vector<trevikds::ExportClonotype>
    GetClonotypeSummaryListForExport(const trevikds::ClonotypeListFilters* f,
                                     const std::map<std::int64_t, std::int64_t>& frequencies);

    // ------------------------------------------------ chains, genes
    sqlite::ClonotypeChainList GetClonotypeChainsById(const std::vector<std::int64_t>& ids);
    std::vector<trevikds::Gene> GetClonotypeGenes(const trevikds::GeneFilter& filter);
    std::vector<std::string> GetExactChainBarcodes(std::int64_t exact_clonotype_id);
    sqlite::RefGeneList GetReferenceGeneList(const std::string& search);

    // ------------------------------------------------ chain views and records
    ChainConsensus GetChainConsensusInfo(const trevikds::ChainConsensusParams& p);
    /// Sum of the UMI totals of the chain's exact chains; 0 when it has none.
    std::int64_t GetChainConsensusUmiCount(const trevikds::ChainConsensusParams& p);
    std::int64_t GetExactClonotypeCount(const trevikds::ClonotypeChainListFilters& f);
    /// Exact subclonotypes [StartIdx, EndIdx] (EndIdx inclusive) of one
    /// clonotype, by barcode count DESC then id, with all their chains.
    /// @throws trevikds::invalidAlignmentType for alignment types other than 1 and 2.
    ExactChainList GetClonotypeChainList(const trevikds::ClonotypeChainListFilters& f);
    /// At most EndIdx exact chains from row StartIdx (EndIdx is a count).
    ExactChainList GetExactChainList(const trevikds::ExactChainListFilters& f);
    std::int64_t GetExactChainCount(const trevikds::ExactChainListFilters& f);
    /// Sum of the barcode counts of the chain's exact chains; 0 when none.
    std::int64_t GetExactChainBarcodeCountTotal(const trevikds::ExactChainListFilters& f);
    ExactChainList GetExactChainListForExport(const trevikds::ExactChainExportFilters& f);
    std::vector<trevikds::ExportClonotypeChain>
    GetClonotypeChainListForExport(std::int64_t clonotype_id, const std::vector<std::int64_t>& starred);
    UniversalReferenceInfo GetUniversalReferenceInfo(std::int64_t id);
    DonorReferenceInfo GetDonorReferenceInfo(std::int64_t id);

    // ------------------------------------------------ summaries, charts
    std::vector<trevikds::GemWellAbundance> GetClonotypeAbundanceByGemWell();
    std::vector<trevikds::ExactIsotypeByGemWell> GetExactIsotypesByGemWell();
    std::vector<trevikds::GeneCount> GetGeneCounts(const std::string& region, const std::string& chain_type);
    std::vector<trevikds::GeneCountWithWell> GetGeneCountsWithWell(const std::string& region,
                                                                   const std::string& chain_type);
    std::vector<trevikds::IsotypeCount> GetIsotypeCounts();
    std::vector<trevikds::IsotypeCountByGemWell> GetIsotypeCountsByGemWell();
    std::vector<trevikds::ExactClonotypeIsotype> GetIsotypesByExactClonotype();
    std::int64_t GetTopCdr3Count(const std::string& chain_type);
    std::vector<std::int64_t> GetTopCdr3Counts(const std::vector<std::string>& chain_types);
    std::vector<trevikds::TopCdr3> GetTopCdr3s(std::int64_t count, const std::string& chain_type);
    std::vector<trevikds::TopClonotype> GetTopClonotypes(std::int64_t count);
    std::vector<trevikds::TopClonotype> GetTopClonotypesForGemWells(std::int64_t count,
                                                                    const std::vector<std::int64_t>& gem_wells);
    std::vector<trevikds::VJPair> GetVJPairs(const std::string& chain_type);

    // ------------------------------------------------ antigen features
    std::vector<trevikds::AntigenFeatureSummaryMetric> GetAntigenFeaturesWithMetrics();
    std::vector<trevikds::FeatureExactClonotypeAntigenCount>
    GetClonotypeChainFeatureMetricsForExport(std::int64_t clonotype_id);
    std::vector<trevikds::ExactSubClonotypeFeatureMetric>
    GetExactSubClonotypeFeatureMetrics(const std::string& feature_id, trevikds::FeatureMetricType metric);
    std::vector<trevikds::ExactClonotypeAntigenCount>
    GetFeaturesByClonotypeId(std::int64_t clonotype_id, const std::vector<std::string>& feature_ids);

    /// Bytes [start, end) of a sequence block. Records of a BGZF block are
    /// served from a few cached inflated windows, since pages and exports
    /// read many neighbouring records one by one.
    /// @throws trevikds::invalidIndexError "start index greater than end
    /// index" for end < start, and "sequence range outside its block" for a
    /// negative start or an end past the block's ArraySize.
    std::string readBlockData(const peltaio::PeltaBlock& block, std::int64_t start, std::int64_t end);

private:
    /// Inflated bytes [Begin, Begin + Bytes.size()) of the block starting at BlockStart.
    struct Window {
        std::int64_t BlockStart = 0;
        std::int64_t Begin = 0;
        std::string Bytes;
    };
    static constexpr std::int64_t kWindowBytes = 64 * 1024;
    static constexpr std::size_t kMaxWindows = 4;

    TrevikSequenceInfo getSequenceInfo();
    std::string ReadRange(const peltaio::PeltaBlock& block, std::int64_t start, std::int64_t end);

    std::unique_ptr<TrevikReader> my_reader;
    std::unique_ptr<sqlite::TrevikDBInfo> my_db;
    std::vector<Window> my_windows; ///< most recently used first
};

/// Opens the Trevik file, writes its database block to `db_path` (created
/// or truncated) and opens that copy.
/// @throws FileFormatError "immutable section does not contain databases";
/// the errors of the container, the extraction and the database open.
std::unique_ptr<Reader> NewReader(const std::string& trevik_path, const std::string& db_path);
/// Opens the Trevik file and an existing working copy; writes nothing.
std::unique_ptr<Reader> NewReaderWithExistingSqliteFile(const std::string& trevik_path, const std::string& db_path);

} // namespace peltakit::trevikfile::ds
