#pragma once

#include "peltakit/error/peltakit_error.h"

/// The vocabulary shared by the immune-repertoire store and its HTTP
/// handlers: enumerations and their texts, the clonotype list filters that
/// clients send, the client state saved in a Trevik file, the parameter and
/// result records of the dataset reader, the cluster identity text and the
/// store's error types. Nothing here reads or writes a file.
///
/// Integers are signed 64-bit unless said otherwise. Records with JSON keys
/// read them without regard to ASCII case and write them exactly.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace peltakit::trevikds {

// ---------------------------------------------------------------- enumerations

/// Comparison of a numeric threshold: 0 Invalid, 1 "=", 2 ">", 3 ">=",
/// 4 "<", 5 "<=". Values above 5 are refused when a filter is decoded.
enum class NumericFilterOperator : std::uint64_t {
    Invalid = 0,
    Equal = 1,
    Greater = 2,
    GreaterOrEqual = 3,
    Less = 4,
    LessOrEqual = 5,
};
/// "Invalid", "=", ">", ">=", "<", "<=".
/// @throws std::invalid_argument for a value above 5 (it has no text).
std::string String(NumericFilterOperator op);

/// iNKT / MAIT evidence filter: 1 neither, 2 iNKT, 3 MAIT, 4 both; any other
/// value adds no condition.
enum class EvidenceType : std::uint64_t {};
/// True for 1 to 4.
bool Valid(EvidenceType t) noexcept;

/// Antigen metric: 1 UMI count, 2 specificity score. 3 passes Valid but the
/// metric query refuses it.
enum class FeatureMetricType : std::uint64_t {};
/// True for 1 to 3.
bool Valid(FeatureMetricType t) noexcept;

/// Which alignment a chain page shows: 1 universal reference, 2 clonotype
/// consensus; everything else is unknown.
enum class AlignmentType : std::int64_t {};
/// "unknown", "universal", "consensus"; "unknown" for every other value.
std::string String(AlignmentType t);

/// Sequence kind of an export: 1 nucleotide, 2 amino acid.
enum class SequenceType : std::int64_t {};
/// "unknown", "NT", "AA"; "unknown" for every other value.
std::string String(SequenceType t);

/// Run types: an ordinary repertoire run (an empty stored value reads as it)
/// and an antigen-capture run.
inline constexpr const char* RunTypeVDJ = "VDJ";
inline constexpr const char* RunTypeZUVA = "ZUVA";

/// Identity of one cluster of an expression dataset, "%s:%d:%s:%d:%s:%d:%s".
struct ClusterHash {
    std::string Value;
    /// True when the text is not empty.
    bool Exists() const noexcept { return !Value.empty(); }
    /// True when the two texts are equal byte for byte.
    bool Validate(const ClusterHash& expected) const noexcept { return Value == expected.Value; }
};

// ---------------------------------------------------------------- filters

/// A threshold on an integer column.
struct IntNumericFilter {
    NumericFilterOperator Operator = NumericFilterOperator::Invalid; ///< "operator"
    std::int64_t Value = 0;                                          ///< "value"
    std::string SQLOperator() const { return String(Operator); }
};

/// A threshold on a real column.
struct Float64NumericFilter {
    NumericFilterOperator Operator = NumericFilterOperator::Invalid; ///< "operator"
    double Value = 0;                                                ///< "value"
    std::string SQLOperator() const { return String(Operator); }
};

/// UMI thresholds on one antigen.
struct AgUmiFilter {
    std::string AntigenID;                   ///< "antigenId"
    std::vector<IntNumericFilter> Operators; ///< "operators"
};

/// Specificity-score thresholds on one antigen.
struct AgSpecificityScoreFilter {
    std::string AntigenID;                       ///< "antigenId"
    std::vector<Float64NumericFilter> Operators; ///< "operators"
};

/// The clonotype filter set as clients send it. Every key is optional;
/// empty lists and texts add no condition. StartIdx/EndIdx page the list:
/// rows [StartIdx, EndIdx).
struct ClonotypeListFilters {
    std::vector<AgSpecificityScoreFilter> AgSpecificityScores; ///< "agSpecificityScores"
    std::vector<AgUmiFilter> AgUmiCounts;                      ///< "agUmiCounts"
    std::string Barcode;                                       ///< "barcode"
    std::string Cdr3Aa;                                        ///< "cdr3Aa"
    std::string Cdr3Nt;                                        ///< "cdr3Nt"
    std::int64_t EndIdx = 0;                                   ///< "endIdx"
    std::vector<std::int64_t> ExactClonotypeIds;               ///< "exactClonotypeIds"
    std::vector<std::int64_t> GemWells;                        ///< "gemWells"
    std::vector<std::vector<std::int64_t>> GeneIds;            ///< "geneIds"
    std::vector<std::int64_t> VGeneIDs;                        ///< "vGeneIds"
    std::vector<std::int64_t> JGeneIDs;                        ///< "jGeneIds"
    std::string Isotype;                                       ///< "isotype"
    std::string Name;                                          ///< "name"
    std::vector<IntNumericFilter> NClonotypeBarcodes;          ///< "nClonotypeBarcodes"
    std::int64_t StartIdx = 0;                                 ///< "startIdx"
    EvidenceType TypeEvidence{};                               ///< "typeEvidence"
    bool StarredExactClonotypesOnly = false;                   ///< "starredExactClonotypesOnly"
};

// ---------------------------------------------------------------- client state

struct NumericIntFilterMutableState {
    std::int64_t Min = 0; ///< "min", left out when 0
    std::int64_t Max = 0; ///< "max", left out when 0
};

struct NumericFloatFilterMutableState {
    double Min = 0; ///< "min", left out when 0
    double Max = 0; ///< "max", left out when 0
};

struct GeneFilterMutableState {
    std::vector<std::int64_t> Ids; ///< "ids"
    std::string Label;             ///< "label"
    std::string Value;             ///< "value"
};

struct SampleFilterMutableState {
    std::vector<std::int64_t> GemWells; ///< "gemWells"
    std::string Label;                  ///< "label"
    std::string Value;                  ///< "value"
};

/// One saved clonotype list filter of the user interface.
struct ClonotypeListFilterMutableState {
    std::vector<std::string> ActiveRuleTypes;                      ///< "activeRuleTypes"
    std::string Barcode;                                           ///< "barcode"
    std::string Cdr3Aa;                                            ///< "cdr3Aa"
    std::string Cdr3Nt;                                            ///< "cdr3Nt"
    ClusterHash Cluster;                                           ///< "cluster"
    std::vector<GeneFilterMutableState> Genes;                     ///< "genes"
    std::string InktMait;                                          ///< "inktMait"
    std::string Isotype;                                           ///< "isotype"
    std::string Name;                                              ///< "name"
    NumericIntFilterMutableState NClonotypeBarcodes;               ///< "nClonotypeBarcodes"
    std::optional<SampleFilterMutableState> Sample;                ///< "sample", null when absent
    std::map<std::string, NumericFloatFilterMutableState> Specificity; ///< "specificity"
    std::map<std::string, NumericIntFilterMutableState> Umi;       ///< "umi"
    bool StarredExactClonotypesOnly = false;                       ///< "starredExactClonotypesOnly"
};

/// The client state saved in section 1 of a Trevik file.
struct ClientState {
    std::vector<ClonotypeListFilterMutableState> ClonotypeListFilters; ///< "clonotypeListFilters"
    std::string NimbalPath;                                           ///< "nimbalPath"
    /// "starredExactClonotypeIDs": an object keyed by the id in decimal.
    std::map<std::int64_t, std::int64_t> StarredExactClonotypeIDs;
};

// JSON forms. Decoding throws nlohmann::json::exception for a member of the
// wrong type, std::invalid_argument for an operator above 5 or a starred key
// that is not a decimal integer.
void to_json(nlohmann::ordered_json& j, const IntNumericFilter& v);
void from_json(const nlohmann::json& j, IntNumericFilter& v);
void to_json(nlohmann::ordered_json& j, const Float64NumericFilter& v);
void from_json(const nlohmann::json& j, Float64NumericFilter& v);
void to_json(nlohmann::ordered_json& j, const AgUmiFilter& v);
void from_json(const nlohmann::json& j, AgUmiFilter& v);
void to_json(nlohmann::ordered_json& j, const AgSpecificityScoreFilter& v);
void from_json(const nlohmann::json& j, AgSpecificityScoreFilter& v);
void to_json(nlohmann::ordered_json& j, const ClonotypeListFilters& v);
void from_json(const nlohmann::json& j, ClonotypeListFilters& v);
void to_json(nlohmann::ordered_json& j, const NumericIntFilterMutableState& v);
void from_json(const nlohmann::json& j, NumericIntFilterMutableState& v);
void to_json(nlohmann::ordered_json& j, const NumericFloatFilterMutableState& v);
void from_json(const nlohmann::json& j, NumericFloatFilterMutableState& v);
void to_json(nlohmann::ordered_json& j, const GeneFilterMutableState& v);
void from_json(const nlohmann::json& j, GeneFilterMutableState& v);
void to_json(nlohmann::ordered_json& j, const SampleFilterMutableState& v);
void from_json(const nlohmann::json& j, SampleFilterMutableState& v);
void to_json(nlohmann::ordered_json& j, const ClonotypeListFilterMutableState& v);
void from_json(const nlohmann::json& j, ClonotypeListFilterMutableState& v);
void to_json(nlohmann::ordered_json& j, const ClientState& v);
void from_json(const nlohmann::json& j, ClientState& v);
/// Decodes the same records from an ordered value.
ClientState ClientStateFromJson(const nlohmann::ordered_json& j);

// ---------------------------------------------------------------- reader parameters

struct ChainConsensusParams {
    std::int64_t ChainId = 0; ///< a clonotype chain id
};

/// Page of the exact subclonotypes of one clonotype.
struct ClonotypeChainListFilters {
    std::int64_t ClonotypeId = 0;
    AlignmentType Alignment{};
    std::int64_t StartIdx = 0;
    std::int64_t EndIdx = 0; ///< inclusive
};

/// The number of items of the inclusive window [start, end]: end - start + 1
/// (zero or less for an empty window). A window whose size leaves the 64-bit
/// range is the largest size ("to the end"), or 0 when end lies before start.
std::int64_t InclusiveWindowSize(std::int64_t start, std::int64_t end);

/// Page of the exact chains of one clonotype chain.
struct ExactChainListFilters {
    std::int64_t ChainId = 0;
    AlignmentType Alignment{};
    std::int64_t StartIdx = 0;
    std::int64_t EndIdx = 0;
};

struct ExactChainExportFilters {
    std::int64_t ChainId = 0;
    SequenceType Sequence{};
};

/// Which gene regions to search, and the name prefix.
struct GeneFilter {
    bool V = false;
    bool J = false;
    std::string NamePrefix;
};

// ---------------------------------------------------------------- results

struct ClonotypeBarcode {
    std::string Barcode;
    std::int64_t ClonotypeId = 0;
    std::int64_t ChainCount = 0;
};

struct ClonotypeBarcodeList {
    std::vector<ClonotypeBarcode> Barcodes;
};

struct ClonotypeBarcodeGroup {
    std::int64_t ClonotypeID = 0;      ///< "clonotypeId"
    std::vector<std::string> Barcodes; ///< "barcodes"
};
using ClonotypeBarcodeGroups = std::vector<ClonotypeBarcodeGroup>;
void to_json(nlohmann::ordered_json& j, const ClonotypeBarcodeGroup& v);

struct ExportChain {
    std::string ChainType;
    std::int64_t ChainId = 0;
    std::int64_t SeqStart = 0;
    std::int64_t SeqEnd = 0;
    std::int64_t Cdr3Start = 0;
    std::int64_t Cdr3End = 0;
    std::string Cdr3NtSequence;
    std::string Cdr3AaSequence;
    std::int64_t VStart = 0;
    std::optional<std::string> VName, DName, JName, CName;
};

struct ExportClonotype {
    std::int64_t ClonotypeId = 0;
    std::int64_t Frequency = 0;
    /// Chains by chain type, each list in row order.
    std::map<std::string, std::vector<ExportChain>> Chains;
};

struct ExportClonotypeChain {
    std::string AaSequence;
    std::string Cdr3Aa;
    std::string Cdr3Nt;
    std::string CGene;
    std::int64_t ChainID = 0;
    std::int64_t ClonotypeID = 0;
    std::string DGene;
    std::int64_t ExactSubClonotypeID = 0;
    std::string JGene;
    std::string NtSequence;
    std::int64_t NumberBarcodes = 0;
    std::string VGene;
};

struct TopClonotype {
    std::int64_t ClonotypeId = 0;
    std::int64_t Frequency = 0;
    std::string ChainType;
    std::string VGene;
    std::optional<std::string> DGene;
    std::string JGene;
    std::optional<std::string> CGene;
    std::string Cdr3Aa;
};

struct TopCdr3 {
    std::int64_t Frequency = 0;
    std::string Cdr3Aa;
};

struct GeneCount {
    std::string Gene;
    std::int64_t Frequency = 0;
};

struct GeneCountWithWell {
    std::string Gene;
    std::int64_t GemWell = 0;
    std::int64_t Frequency = 0;
};

struct VJPair {
    std::string VGene;
    std::string JGene;
    std::int64_t Frequency = 0;
};

struct IsotypeCount {
    std::string Isotype;
    std::int64_t Frequency = 0;
};

struct IsotypeCountByGemWell {
    std::int64_t GemWell = 0;
    std::string Isotype;
    std::int64_t Frequency = 0;
};

struct ExactClonotypeIsotype {
    std::int64_t ExactClonotypeId = 0;
    std::string Isotype;
    std::int64_t Frequency = 0;
};

struct ExactIsotypeByGemWell {
    std::int64_t ExactClonotypeId = 0;
    std::string Isotype;
    std::int64_t Frequency = 0;
    std::int64_t GemWell = 0;
};

struct GemWellAbundance {
    std::int64_t GemWell = 0;
    std::int64_t ClonotypeId = 0;
    std::int64_t Abundance = 0;
};

struct Gene {
    std::string Region; ///< "region"
    std::string Name;   ///< "name"
    std::int64_t ID = 0; ///< "id"
};
void to_json(nlohmann::ordered_json& j, const Gene& v);

struct RunInfo {
    std::string Filename;
    std::string Name;
    std::string Description;
    std::vector<std::string> ChainTypes;
    std::string Type; ///< RunTypeVDJ or RunTypeZUVA
    bool HasAntigenSignal = false;
};

struct GemWellInfo {
    std::string Donor;
    std::string Origin;
    std::string LibraryId;
    std::map<std::string, std::string> AdditionalData;
};

/// Sample metadata of a Trevik file.
struct Metadata {
    std::vector<std::string> AdditionalColumns;
    std::vector<std::string> Donors;
    std::map<std::int64_t, GemWellInfo> PerGemWellInfo;
};

struct AntigenFeatureSummaryMetric {
    std::string ID;
    std::string Name;
    std::string FeatureType;
    double MaxSpecificityScore = 0;
    double MaxUmi = 0;
    std::string Allele;
    bool Targeting = false;
};

struct ExactClonotypeAntigenCount {
    std::int64_t ExactClonotypeID = 0;
    std::string AntigenID;
    double MedianCount = 0;
    double MedianSpecificityScore = 0;
};

struct FeatureExactClonotypeAntigenCount {
    std::map<std::int64_t, ExactClonotypeAntigenCount> CountsByExactClonotypeID;
    std::string FeatureName;
    std::string FeatureID;
};

struct ExactSubClonotypeFeatureMetric {
    std::string Barcode;
    double Value = 0;
};

// ---------------------------------------------------------------- errors

/// A bad list or sequence index: "TrevikDSReadError: %s\n Start index: %d, End index: %d".
class invalidIndexError : public peltakit::PeltakitError {
public:
    invalidIndexError(std::string message, std::int64_t start, std::int64_t end);
    const std::string& Message() const noexcept { return my_message; }
    std::int64_t StartIdx() const noexcept { return my_start; }
    std::int64_t EndIdx() const noexcept { return my_end; }

private:
    std::string my_message;
    std::int64_t my_start, my_end;
};

/// A value the database writer cannot store.
class invalidWriteValueError : public peltakit::PeltakitError {
public:
    invalidWriteValueError(const std::string& type, const std::string& field, const std::string& value);
};

/// CDR3 positions outside the sequence they cut.
class invalidStringPositionError : public peltakit::PeltakitError {
public:
    invalidStringPositionError(const std::string& table, const std::string& str_name, std::int64_t str_len,
                               std::int64_t start, std::int64_t end);
};

/// "alignment type %s (%d) is invalid".
class invalidAlignmentType : public peltakit::PeltakitError {
public:
    explicit invalidAlignmentType(AlignmentType t);
};

/// "sequence type %d (%d) is invalid".
class invalidSequenceType : public peltakit::PeltakitError {
public:
    explicit invalidSequenceType(SequenceType t);
};

/// "TrevikDSReadError: Gene type %s not valid. Must be V, D, J, or C.\n".
class invalidGeneTypeError : public peltakit::PeltakitError {
public:
    explicit invalidGeneTypeError(const std::string& gene_type);
};

} // namespace peltakit::trevikds
