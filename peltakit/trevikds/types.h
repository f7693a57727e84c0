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

#include "peltakit/util/json/binder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
/// @throws invalidFilterValueError for a value above 5 (it has no text).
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

// ---------------------------------------------------------------- JSON forms

// The records below list their keys once in Bind (util/json/binder.h).
// Decoding fails with util::json::RecordJSONError for a member of the wrong
// type or a number that does not fit its field, invalidFilterValueError for
// an operator above 5 or a starred key that is not a decimal integer.
using util::json::from_json;
using util::json::to_json;

/// A filter or client-state value the field does not take: a numeric filter
/// operator above 5, starred clonotype ids that are no object or a key that
/// is no decimal integer. The text says which.
class invalidFilterValueError : public peltakit::PeltakitError {
public:
    explicit invalidFilterValueError(const std::string& message) : peltakit::PeltakitError(message) {}
};

namespace json_forms {

/// An enumeration written and read as its unsigned value.
struct EnumNumber {
    template <class Enum_>
    nlohmann::ordered_json Write(Enum_ value) const {
        return static_cast<std::uint64_t>(value);
    }
    template <class Json_, class Enum_>
    void Read(const Json_& j, Enum_& out, const util::json::Where& where) const {
        std::uint64_t value = 0;
        util::json::ReadValue(j, value, where);
        out = static_cast<Enum_>(value);
    }
};

/// A filter operator: its value, refused above 5.
struct OperatorNumber : EnumNumber {
    template <class Json_>
    void Read(const Json_& j, NumericFilterOperator& out, const util::json::Where& where) const {
        std::uint64_t value = 0;
        util::json::ReadValue(j, value, where);
        if (value > 5) {
            throw invalidFilterValueError("numeric filter operator " + std::to_string(value) + " is not valid");
        }
        out = static_cast<NumericFilterOperator>(value);
    }
};

/// A bound that counts as absent when 0 (left out with WhenAbsent::Omit).
struct ZeroAbsent {
    template <class T_>
    nlohmann::ordered_json Write(T_ value) const {
        return value;
    }
    template <class T_>
    bool Absent(T_ value) const {
        return value == 0;
    }
    template <class Json_, class T_>
    void Read(const Json_& j, T_& out, const util::json::Where& where) const {
        util::json::ReadValue(j, out, where);
    }
};

/// Ids keyed by their decimal text.
struct DecimalKeys {
    nlohmann::ordered_json Write(const std::map<std::int64_t, std::int64_t>& values) const;
    template <class Json_>
    void Read(const Json_& j, std::map<std::int64_t, std::int64_t>& out, const util::json::Where& where) const {
        if (!j.is_object()) {
            throw invalidFilterValueError("starredExactClonotypeIDs must be an object");
        }
        for (auto it = j.begin(); it != j.end(); ++it) {
            std::int64_t value = 0;
            util::json::ReadValue(it.value(), value, where); // null reads as 0
            out[DecimalKey(it.key())] = value;
        }
    }
    /// @throws invalidFilterValueError when `key` is not a decimal integer.
    static std::int64_t DecimalKey(const std::string& key);
};

} // namespace json_forms

// ---------------------------------------------------------------- filters

/// A threshold on an integer column.
struct IntNumericFilter {
    NumericFilterOperator Operator = NumericFilterOperator::Invalid; ///< "operator"
    std::int64_t Value = 0;                                          ///< "value"
    std::string SQLOperator() const { return String(Operator); }

    static constexpr std::string_view kJsonName = "IntNumericFilter";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("operator", s.Operator, json_forms::OperatorNumber{});
        b("value", s.Value);
    }
};

/// A threshold on a real column.
struct Float64NumericFilter {
    NumericFilterOperator Operator = NumericFilterOperator::Invalid; ///< "operator"
    double Value = 0;                                                ///< "value"
    std::string SQLOperator() const { return String(Operator); }

    static constexpr std::string_view kJsonName = "Float64NumericFilter";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("operator", s.Operator, json_forms::OperatorNumber{});
        b("value", s.Value);
    }
};

/// UMI thresholds on one antigen.
struct AgUmiFilter {
    std::string AntigenID;                   ///< "antigenId"
    std::vector<IntNumericFilter> Operators; ///< "operators"

    static constexpr std::string_view kJsonName = "AgUmiFilter";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("antigenId", s.AntigenID);
        b("operators", s.Operators);
    }
};

/// Specificity-score thresholds on one antigen.
struct AgSpecificityScoreFilter {
    std::string AntigenID;                       ///< "antigenId"
    std::vector<Float64NumericFilter> Operators; ///< "operators"

    static constexpr std::string_view kJsonName = "AgSpecificityScoreFilter";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("antigenId", s.AntigenID);
        b("operators", s.Operators);
    }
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

    static constexpr std::string_view kJsonName = "ClonotypeListFilters";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("agSpecificityScores", s.AgSpecificityScores);
        b("agUmiCounts", s.AgUmiCounts);
        b("barcode", s.Barcode);
        b("cdr3Aa", s.Cdr3Aa);
        b("cdr3Nt", s.Cdr3Nt);
        b("endIdx", s.EndIdx);
        b("exactClonotypeIds", s.ExactClonotypeIds);
        b("gemWells", s.GemWells);
        b("geneIds", s.GeneIds);
        b("vGeneIds", s.VGeneIDs);
        b("jGeneIds", s.JGeneIDs);
        b("isotype", s.Isotype);
        b("name", s.Name);
        b("nClonotypeBarcodes", s.NClonotypeBarcodes);
        b("startIdx", s.StartIdx);
        b("typeEvidence", s.TypeEvidence, json_forms::EnumNumber{});
        b("starredExactClonotypesOnly", s.StarredExactClonotypesOnly);
    }
};

// ---------------------------------------------------------------- client state

struct NumericIntFilterMutableState {
    std::int64_t Min = 0; ///< "min", left out when 0
    std::int64_t Max = 0; ///< "max", left out when 0

    static constexpr std::string_view kJsonName = "NumericIntFilterMutableState";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("min", s.Min, json_forms::ZeroAbsent{}, util::json::WhenAbsent::Omit);
        b("max", s.Max, json_forms::ZeroAbsent{}, util::json::WhenAbsent::Omit);
    }
};

struct NumericFloatFilterMutableState {
    double Min = 0; ///< "min", left out when 0
    double Max = 0; ///< "max", left out when 0

    static constexpr std::string_view kJsonName = "NumericFloatFilterMutableState";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("min", s.Min, json_forms::ZeroAbsent{}, util::json::WhenAbsent::Omit);
        b("max", s.Max, json_forms::ZeroAbsent{}, util::json::WhenAbsent::Omit);
    }
};

struct GeneFilterMutableState {
    std::vector<std::int64_t> Ids; ///< "ids"
    std::string Label;             ///< "label"
    std::string Value;             ///< "value"

    static constexpr std::string_view kJsonName = "GeneFilterMutableState";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("ids", s.Ids);
        b("label", s.Label);
        b("value", s.Value);
    }
};

struct SampleFilterMutableState {
    std::vector<std::int64_t> GemWells; ///< "gemWells"
    std::string Label;                  ///< "label"
    std::string Value;                  ///< "value"

    static constexpr std::string_view kJsonName = "SampleFilterMutableState";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("gemWells", s.GemWells);
        b("label", s.Label);
        b("value", s.Value);
    }
};

/// One saved clonotype list filter of the user interface.
struct ClonotypeListFilterMutableState {
    std::vector<std::string> ActiveRuleTypes;                          ///< "activeRuleTypes"
    std::string Barcode;                                               ///< "barcode"
    std::string Cdr3Aa;                                                ///< "cdr3Aa"
    std::string Cdr3Nt;                                                ///< "cdr3Nt"
    ClusterHash Cluster;                                               ///< "cluster"
    std::vector<GeneFilterMutableState> Genes;                         ///< "genes"
    std::string InktMait;                                              ///< "inktMait"
    std::string Isotype;                                               ///< "isotype"
    std::string Name;                                                  ///< "name"
    NumericIntFilterMutableState NClonotypeBarcodes;                   ///< "nClonotypeBarcodes"
    std::optional<SampleFilterMutableState> Sample;                    ///< "sample", null when absent
    std::map<std::string, NumericFloatFilterMutableState> Specificity; ///< "specificity"
    std::map<std::string, NumericIntFilterMutableState> Umi;           ///< "umi"
    bool StarredExactClonotypesOnly = false;                           ///< "starredExactClonotypesOnly"

    static constexpr std::string_view kJsonName = "ClonotypeListFilterMutableState";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("activeRuleTypes", s.ActiveRuleTypes);
        b("barcode", s.Barcode);
        b("cdr3Aa", s.Cdr3Aa);
        b("cdr3Nt", s.Cdr3Nt);
        b("cluster", s.Cluster.Value);
        b("genes", s.Genes);
        b("inktMait", s.InktMait);
        b("isotype", s.Isotype);
        b("name", s.Name);
        b("nClonotypeBarcodes", s.NClonotypeBarcodes);
        b("sample", s.Sample);
        b("specificity", s.Specificity);
        b("umi", s.Umi);
        b("starredExactClonotypesOnly", s.StarredExactClonotypesOnly);
    }
};

/// The client state saved in section 1 of a Trevik file.
struct ClientState {
    std::vector<ClonotypeListFilterMutableState> ClonotypeListFilters; ///< "clonotypeListFilters"
    std::string NimbalPath;                                            ///< "nimbalPath"
    /// "starredExactClonotypeIDs": an object keyed by the id in decimal.
    std::map<std::int64_t, std::int64_t> StarredExactClonotypeIDs;

    static constexpr std::string_view kJsonName = "ClientState";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("clonotypeListFilters", s.ClonotypeListFilters);
        b("nimbalPath", s.NimbalPath);
        b("starredExactClonotypeIDs", s.StarredExactClonotypeIDs, json_forms::DecimalKeys{});
    }
};

/// Decodes the client state from an ordered value.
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

    static constexpr std::string_view kJsonName = "ClonotypeBarcodeGroup";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("clonotypeId", s.ClonotypeID);
        b("barcodes", s.Barcodes);
    }
};
using ClonotypeBarcodeGroups = std::vector<ClonotypeBarcodeGroup>;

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
    std::string Region;  ///< "region"
    std::string Name;    ///< "name"
    std::int64_t ID = 0; ///< "id"

    static constexpr std::string_view kJsonName = "Gene";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("region", s.Region);
        b("name", s.Name);
        b("id", s.ID);
    }
};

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
