#pragma once

/// One open working copy of a Trevik database (schema: schema.h) and every
/// query, the writer and the antigen operations over it.
///
/// Reading handles (OpenTrevikDBInfo) are opened read-only with the
/// engine's defensive mode; only the writer (OpenTrevikDBInfoForWriting)
/// opens a database read-write. A TrevikDBInfo is used by one task at a time.
///
/// Errors are thrown: the access layer's SqlError (and NoRowsError for a
/// single-row lookup without a row) unchanged, and the store's own error
/// types of trevikds where a query names them.

#include "peltakit/trevikds/types.h"
#include "peltakit/trevikfile/sqlite/query_builder.h"
#include "peltakit/trevikfile/sqlite/sql_access.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quellon::types {
class Clonotype;
class UniversalReference;
class DonorReference;
} // namespace quellon::types

namespace peltakit::trevikfile::sqlite {

// ---------------------------------------------------------------- records

/// One row of the clonotype list: one clonotype chain.
struct ClonotypeChain {
    std::int64_t ClonotypeId = 0;         ///< "clonotype_id"
    std::int64_t Frequency = 0;           ///< "frequency"
    std::int64_t ChainCount = 0;          ///< "chain_count"
    std::int64_t ChainId = 0;             ///< "chain_id"
    std::optional<std::string> ChainType; ///< "chain_type"
    std::optional<std::string> V;         ///< "vname"
    std::optional<std::string> D;         ///< "dname"
    std::optional<std::string> J;         ///< "jname"
    std::optional<std::string> Cdr3AaSeq; ///< "cdr3_seq_aa"
};

/// Rows of the clonotype list in result order; text getters give "" for NULL.
struct ClonotypeChainList {
    std::vector<ClonotypeChain> ClonotypeChains;

    std::int64_t GetLength() const noexcept { return static_cast<std::int64_t>(ClonotypeChains.size()); }
    std::int64_t GetClonotypeId(std::int64_t i) const { return ClonotypeChains.at(i).ClonotypeId; }
    std::int64_t GetFrequency(std::int64_t i) const { return ClonotypeChains.at(i).Frequency; }
    std::int64_t GetClonotypeChainCount(std::int64_t i) const { return ClonotypeChains.at(i).ChainCount; }
    std::int64_t GetChainId(std::int64_t i) const { return ClonotypeChains.at(i).ChainId; }
    std::string GetChainType(std::int64_t i) const { return ClonotypeChains.at(i).ChainType.value_or(""); }
    std::string GetVGene(std::int64_t i) const { return ClonotypeChains.at(i).V.value_or(""); }
    std::string GetDGene(std::int64_t i) const { return ClonotypeChains.at(i).D.value_or(""); }
    std::string GetJGene(std::int64_t i) const { return ClonotypeChains.at(i).J.value_or(""); }
    std::string GetCDR3AaSequence(std::int64_t i) const { return ClonotypeChains.at(i).Cdr3AaSeq.value_or(""); }
};

/// One clonotype of the list: its stored chain count and how many of the
/// list's chain rows are its own.
struct ClonotypeRowRun {
    std::int64_t ClonotypeId = 0; ///< "clonotype_id"
    std::int64_t ChainCount = 0;  ///< "chain_count"
    std::int64_t Rows = 0;        ///< "chain_rows", cut to the window
    friend bool operator==(const ClonotypeRowRun&, const ClonotypeRowRun&) = default;
};

/// Totals of the filtered list; NULL reads as 0.
struct ClonotypeListSummaryMetrics {
    std::optional<std::int64_t> ClonotypeCount; ///< "clonotypes"
    std::optional<std::int64_t> ChainCount;     ///< "chains"
    std::optional<std::int64_t> BarcodeCount;   ///< "barcodes"
    std::optional<std::int64_t> MaxFrequency;   ///< "max_frequency"

    std::int64_t GetClonotypeCount() const noexcept { return ClonotypeCount.value_or(0); }
    std::int64_t GetChainCount() const noexcept { return ChainCount.value_or(0); }
    std::int64_t GetBarcodeCount() const noexcept { return BarcodeCount.value_or(0); }
    std::int64_t GetMaxFrequency() const noexcept { return MaxFrequency.value_or(0); }
};

struct RefGene {
    std::int64_t GeneId = 0; ///< "id"
    std::string GeneName;    ///< "name"
};

struct RefGeneList {
    std::vector<RefGene> RefGenes;
    std::int64_t GetLength() const noexcept { return static_cast<std::int64_t>(RefGenes.size()); }
    std::int64_t GetGeneId(std::int64_t i) const { return RefGenes.at(i).GeneId; }
    const std::string& GetGeneName(std::int64_t i) const { return RefGenes.at(i).GeneName; }
};

struct Feature {
    std::string ID;          ///< "id"
    std::string Name;        ///< "name"
    std::string FeatureType; ///< "featuretype"
    /// "{ID: %q, Name: %q, FeatureType: %q}"
    std::string String() const;
};

struct AntigenFeature {
    std::string ID;
    std::string Name;
    std::string FeatureType;
    std::string Allele;     ///< "allele"
    bool Targeting = false; ///< "targeting"
    /// The Feature form of its first three fields.
    std::string String() const;
};

struct AntigenCount {
    std::string AntigenID;       ///< "antigenid"
    std::string Barcode;         ///< "barcode"
    std::int64_t Count = 0;      ///< "count"
    double SpecificityScore = 0; ///< "specificityscore"
    /// "{AntigenID: %q, Barcode: %q, Count: %d, SpecificityScore: %f,}"
    std::string String() const;
};

/// Filters of GetExactClonotypeAntigenCounts.
struct ExactClonotypeFilterOptions {
    std::optional<std::int64_t> ExactClonotypeID;
    std::optional<std::int64_t> ClonotypeID;
    std::vector<std::string> FeatureIDs;
};

/// A row of exact_clonotype_barcode.
struct ExactClonotypeBarcodeRow {
    std::int64_t ExactClonotypeId = 0; ///< "exact_clonotype_id"
    std::string Barcode;               ///< "barcode"
    std::int64_t GemGroup = 0;         ///< "gem_group"
};

/// What one call of the clonotype inserter reports.
struct InsertedClonotype {
    std::int64_t ClonotypesWritten = 0; ///< clonotypes written so far by this inserter
    std::set<std::string> ChainTypes;   ///< distinct non-empty chain types so far
};

class ClonotypeInserter;

// ---------------------------------------------------------------- filter pieces

/// True when one of the exact-clonotype filters is present (see the list
/// query's documentation in clonotype_queries.cpp). A missing record: false.
bool hasExactClonotypeFilter(const trevikds::ClonotypeListFilters* f);
/// @throws trevikds::invalidIndexError for a missing record, a negative
/// index or EndIdx <= StartIdx: the window check of the clonotype list.
void CheckClonotypeListIndices(const trevikds::ClonotypeListFilters* f);
/// The gene filter subquery, or none when no gene filter is set.
std::optional<SelectQuery> createClonotypeGeneFilterQuery(const trevikds::ClonotypeListFilters* f);
/// One condition and its arguments for the gene-id groups; "" when all are empty.
std::pair<std::string, Args> makeGeneIdFilter(const std::vector<std::vector<std::int64_t>>& gene_ids);
/// Per clonotype, the distinct barcodes passing the exact-clonotype filters.
SelectQuery createExactClonotypeQuery(const trevikds::ClonotypeListFilters* f);
void addExactClonotypeFilters(SelectQuery& q, const trevikds::ClonotypeListFilters* f);
void addCdr3Filters(SelectQuery& q, const trevikds::ClonotypeListFilters* f);
/// "." becomes "_", "*" is dropped, and the result is wrapped in "%".
std::string convertCdr3Search(const std::string& search);
void addAntigenFilters(SelectQuery& q, const trevikds::ClonotypeListFilters* f);
void addFrequencyToClonotypeQuery(SelectQuery& q, const trevikds::ClonotypeListFilters* f);

// ---------------------------------------------------------------- TrevikDBInfo

class TrevikDBInfo {
public:
    /// Opens a working copy for reading.
    /// @throws SqlError "stat <path>: <reason>" when the path cannot be
    /// stat'ed (following links), "%q is not a regular file" for anything but
    /// a regular file, the engine's message when it cannot open it.
    static std::unique_ptr<TrevikDBInfo> OpenTrevikDBInfo(const std::string& path);
    /// Opens (creating) a database read-write for the writer.
    static std::unique_ptr<TrevikDBInfo> OpenTrevikDBInfoForWriting(const std::string& path);

    Database& GetDB() noexcept { return *my_db; }
    const std::string& GetPath() const noexcept { return my_path; }
    void Close() noexcept;
    Rows ExecuteQuery(const Query& q) { return sqlite::ExecuteQuery(q, *my_db); }

    // ------------------------------------------------ clonotype list
    /// One page of clonotype chains ([StartIdx, EndIdx) of the chain rows,
    /// by frequency DESC, clonotype id ASC).
    /// @throws trevikds::invalidIndexError for a missing record, a negative
    /// index or EndIdx <= StartIdx.
    ClonotypeChainList GetClonotypeSummaryList(const trevikds::ClonotypeListFilters* f);
    /// The rows GetClonotypeSummaryList(f) gives, in its order, one run per
    /// clonotype (a clonotype's rows follow one another): the offsets of a
    /// list need no more, and millions of rows are counted by clonotype
    /// without being sorted or read one by one.
    /// @throws as GetClonotypeSummaryList does.
    std::vector<ClonotypeRowRun> GetClonotypeSummaryListRuns(const trevikds::ClonotypeListFilters* f);
    /// The page GetClonotypeSummaryList(f) gives, read through `runs`: the
    /// runs of the same filters from row 0 through EndIdx at least (or to the
    /// list's end). Only the chains of the clonotypes in the window are read
    /// and sorted.
    /// @throws as GetClonotypeSummaryList does.
    ClonotypeChainList GetClonotypeSummaryListFromRuns(const trevikds::ClonotypeListFilters* f,
                                                       const std::vector<ClonotypeRowRun>& runs);
    /// The export query (14 columns), not run.
    SelectQuery GetClonotypeSummaryListWithChainsForExportQuery(const trevikds::ClonotypeListFilters* f);
    ClonotypeListSummaryMetrics GetClonotypeListMetrics(const trevikds::ClonotypeListFilters* f);
    SelectQuery getAllClonotypeListBarcodesQuery(const trevikds::ClonotypeListFilters* f);
    trevikds::ClonotypeBarcodeList GetAllClonotypeListBarcodes(const trevikds::ClonotypeListFilters* f);
    trevikds::ClonotypeBarcodeGroups GetClonotypeBarcodeGroups(const trevikds::ClonotypeListFilters* f);
    std::vector<std::string> GetBarcodesInClonotype(std::int64_t clonotype_id, const trevikds::ClonotypeListFilters* f);

    // ------------------------------------------------ chains and genes
    /// @throws SqlError for an empty id list.
    ClonotypeChainList GetClonotypeChainsById(const std::vector<std::int64_t>& ids);
    std::vector<std::string> GetBarcodesInExactClonotype(std::int64_t exact_clonotype_id);
    RefGeneList GetReferenceGeneList(const std::string& search);
    std::vector<trevikds::Gene> GetClonotypeGenes(const trevikds::GeneFilter& filter);

    // ------------------------------------------------ summaries and charts
    std::vector<trevikds::TopClonotype> GetTopClonotypes(std::int64_t count);
    std::vector<trevikds::TopClonotype> GetTopClonotypesForGemWells(std::int64_t count,
                                                                    const std::vector<std::int64_t>& gem_wells);
    std::vector<trevikds::TopCdr3> GetTopCdr3s(std::int64_t count, const std::string& chain_type);
    std::int64_t GetTopCdr3Count(const std::string& chain_type);
    /// GetTopCdr3Count of each chain type, in order, from one pass over the
    /// exact chains (for up to 16 types at a time).
    std::vector<std::int64_t> GetTopCdr3Counts(const std::vector<std::string>& chain_types);
    /// @throws trevikds::invalidGeneTypeError unless the region is one of c, d, j, v (any case).
    std::vector<trevikds::GeneCount> GetGeneCounts(const std::string& region, const std::string& chain_type);
    std::vector<trevikds::GeneCount> GetCGeneCounts(const std::string& chain_type);
    std::vector<trevikds::GeneCount> GetVDJGeneCounts(const std::string& region, const std::string& chain_type);
    /// The gene subquery of a region letter (d, j or v only, else
    /// invalidGeneTypeError): its text and arguments.
    std::pair<std::string, Args> GetClonotypeGeneQuery(const std::string& region, const std::string& chain_type);
    std::vector<trevikds::GeneCountWithWell> GetGeneCountsWithWell(const std::string& region,
                                                                   const std::string& chain_type);
    std::vector<trevikds::GeneCountWithWell> GetCGeneCountsWithWell(const std::string& chain_type);
    std::vector<trevikds::GeneCountWithWell> GetVDJGeneCountsWithWell(const std::string& region,
                                                                      const std::string& chain_type);
    std::vector<trevikds::VJPair> GetVJPairs(const std::string& chain_type);
    SelectQuery GetVJPairQuery(const std::string& chain_type);
    std::vector<trevikds::IsotypeCount> GetIsotypeCounts();
    std::vector<trevikds::IsotypeCountByGemWell> GetIsotypeCountsByGemWell();
    std::vector<trevikds::ExactClonotypeIsotype> GetIsotypesByExactClonotype();
    std::vector<trevikds::ExactIsotypeByGemWell> GetExactIsotypesByGemWell();
    std::vector<trevikds::GemWellAbundance> GetClonotypeAbundanceByGemWell();

    // ------------------------------------------------ antigen features
    /// Multi-row insert: `templ` holds one "%s" for the row groups, batches
    /// of 1000 rows. Returns (rows, last inserted row id); (0, -1) for no
    /// rows.
    /// @throws std::invalid_argument "num of questions must evenly divide
    /// the num of values"; SqlError (earlier batches stay written).
    std::pair<std::int64_t, std::int64_t> BatchInsert(const std::string& templ, const std::vector<std::string>& rows,
                                                      const Args& values);
    std::pair<std::int64_t, std::int64_t> InsertFeatures(const std::vector<Feature>& features);
    std::pair<std::int64_t, std::int64_t> InsertAntigenMetadata(const std::vector<AntigenFeature>& features);
    std::pair<std::int64_t, std::int64_t> InsertAntigenCounts(const std::vector<AntigenCount>& counts);
    std::pair<std::int64_t, std::int64_t>
    InsertExactClonotypeAntigenCounts(const std::vector<trevikds::ExactClonotypeAntigenCount>& counts);
    std::vector<Feature> GetFeatures(const Feature& filter);
    std::vector<AntigenFeature> GetAntigenFeatures(const AntigenFeature& filter);
    std::vector<trevikds::AntigenFeatureSummaryMetric> GetAntigenFeaturesWithMetrics();
    std::vector<AntigenCount> GetAntigenCounts(const AntigenCount& filter);
    std::vector<trevikds::ExactClonotypeAntigenCount>
    GetExactClonotypeAntigenCounts(const ExactClonotypeFilterOptions& options);
    /// @throws std::invalid_argument "unrecognized metric type" for a metric other than 1 or 2.
    std::vector<trevikds::ExactSubClonotypeFeatureMetric>
    GetExactSubClonotypeFeatureMetrics(const std::string& feature_id, trevikds::FeatureMetricType metric);
    std::vector<trevikds::FeatureExactClonotypeAntigenCount>
    GetClonotypeChainFeatureMetricsForExport(std::int64_t clonotype_id);

    // ------------------------------------------------ writer
    /// An inserter that writes one clonotype per call.
    std::unique_ptr<ClonotypeInserter> InitializeClonotypeCounts();
    /// Writes the universal reference rows; returns the last row id (0 for none).
    std::int64_t AddUniversalReference(const quellon::types::UniversalReference& ref);
    std::int64_t AddDonorReference(const quellon::types::DonorReference& ref);
    /// Runs `body` in one transaction: commit when it returns, rollback when
    /// it throws (the exception goes on unchanged).
    std::int64_t insertTransaction(const std::function<std::int64_t(Database&)>& body);
    /// "SELECT * FROM %s WHERE %s = ?" (fixed table and column names only).
    ExactClonotypeBarcodeRow getOneRowWithEqualsFilter(const std::string& table, const std::string& column,
                                                       const Value& value);
    std::int64_t GetExactClonotypeIDForBarcode(const std::string& barcode);

private:
    TrevikDBInfo(std::unique_ptr<Database> db, std::string path) : my_db(std::move(db)), my_path(std::move(path)) {}
    std::unique_ptr<Database> my_db;
    std::string my_path;
};

/// Writes clonotypes one transaction each, assigning ids and sequence ranges.
/// A failed call leaves the database, the counters and the sequence offset as
/// they were before it, so later ids and ranges stay dense and adjacent.
class ClonotypeInserter {
public:
    explicit ClonotypeInserter(TrevikDBInfo& db) : my_db(db) {}
    /// Writes one clonotype.
    /// @throws the writer's errors (trevikds write errors, BarcodeError,
    /// SqlError); nothing of the clonotype stays written.
    InsertedClonotype operator()(const quellon::types::Clonotype& clonotype);

    std::int64_t ClonotypeCounter() const noexcept { return my_clonotypes; }
    std::int64_t ChainCounter() const noexcept { return my_chains; }
    std::int64_t ExactClonotypeCounter() const noexcept { return my_exact; }
    std::int64_t ExactChainCounter() const noexcept { return my_exact_chains; }
    /// Where the next chain record starts in the "ClonotypeSeqs" block.
    std::int64_t SequenceOffset() const noexcept { return my_offset; }

private:
    TrevikDBInfo& my_db;
    std::int64_t my_clonotypes = 0, my_chains = 0, my_exact = 0, my_exact_chains = 0, my_offset = 0;
    std::set<std::string> my_chain_types;
};

} // namespace peltakit::trevikfile::sqlite
