#include "peltakit/trevikds/types.h"

#include "peltakit/trevikds/json_read.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace peltakit::trevikds {

namespace {

const nlohmann::json* member(const nlohmann::json& j, std::string_view key) { return JsonMember(j, key); }

template <class T_>
void read(const nlohmann::json& j, std::string_view key, T_& field) {
    ReadJsonMember(j, key, field);
}

NumericFilterOperator readOperator(const nlohmann::json& j) {
    std::uint64_t op = 0;
    read(j, "operator", op);
    if (op > 5) {
        throw std::invalid_argument("numeric filter operator " + std::to_string(op) + " is not valid");
    }
    return static_cast<NumericFilterOperator>(op);
}

} // namespace

std::string String(NumericFilterOperator op) {
    switch (op) {
    case NumericFilterOperator::Invalid: return "Invalid";
    case NumericFilterOperator::Equal: return "=";
    case NumericFilterOperator::Greater: return ">";
    case NumericFilterOperator::GreaterOrEqual: return ">=";
    case NumericFilterOperator::Less: return "<";
    case NumericFilterOperator::LessOrEqual: return "<=";
    }
    throw std::invalid_argument("numeric filter operator " + std::to_string(static_cast<std::uint64_t>(op)) +
                                " is not valid");
}

bool Valid(EvidenceType t) noexcept {
    const auto v = static_cast<std::uint64_t>(t);
    return v >= 1 && v <= 4;
}

bool Valid(FeatureMetricType t) noexcept {
    const auto v = static_cast<std::uint64_t>(t);
    return v >= 1 && v <= 3;
}

std::string String(AlignmentType t) {
    switch (static_cast<std::int64_t>(t)) {
    case 1: return "universal";
    case 2: return "consensus";
    default: return "unknown";
    }
}

std::string String(SequenceType t) {
    switch (static_cast<std::int64_t>(t)) {
    case 1: return "NT";
    case 2: return "AA";
    default: return "unknown";
    }
}

// ---------------------------------------------------------------- JSON

void to_json(nlohmann::ordered_json& j, const IntNumericFilter& v) {
    j = {{"operator", static_cast<std::uint64_t>(v.Operator)}, {"value", v.Value}};
}
void from_json(const nlohmann::json& j, IntNumericFilter& v) {
    v.Operator = readOperator(j);
    read(j, "value", v.Value);
}
void to_json(nlohmann::ordered_json& j, const Float64NumericFilter& v) {
    j = {{"operator", static_cast<std::uint64_t>(v.Operator)}, {"value", v.Value}};
}
void from_json(const nlohmann::json& j, Float64NumericFilter& v) {
    v.Operator = readOperator(j);
    read(j, "value", v.Value);
}
void to_json(nlohmann::ordered_json& j, const AgUmiFilter& v) {
    j = nlohmann::ordered_json::object();
    j["antigenId"] = v.AntigenID;
    j["operators"] = v.Operators;
}
void from_json(const nlohmann::json& j, AgUmiFilter& v) {
    read(j, "antigenId", v.AntigenID);
    read(j, "operators", v.Operators);
}
void to_json(nlohmann::ordered_json& j, const AgSpecificityScoreFilter& v) {
    j = nlohmann::ordered_json::object();
    j["antigenId"] = v.AntigenID;
    j["operators"] = v.Operators;
}
void from_json(const nlohmann::json& j, AgSpecificityScoreFilter& v) {
    read(j, "antigenId", v.AntigenID);
    read(j, "operators", v.Operators);
}

void to_json(nlohmann::ordered_json& j, const ClonotypeListFilters& v) {
    j = nlohmann::ordered_json::object();
    j["agSpecificityScores"] = v.AgSpecificityScores;
    j["agUmiCounts"] = v.AgUmiCounts;
    j["barcode"] = v.Barcode;
    j["cdr3Aa"] = v.Cdr3Aa;
    j["cdr3Nt"] = v.Cdr3Nt;
    j["endIdx"] = v.EndIdx;
    j["exactClonotypeIds"] = v.ExactClonotypeIds;
    j["gemWells"] = v.GemWells;
    j["geneIds"] = v.GeneIds;
    j["vGeneIds"] = v.VGeneIDs;
    j["jGeneIds"] = v.JGeneIDs;
    j["isotype"] = v.Isotype;
    j["name"] = v.Name;
    j["nClonotypeBarcodes"] = v.NClonotypeBarcodes;
    j["startIdx"] = v.StartIdx;
    j["typeEvidence"] = static_cast<std::uint64_t>(v.TypeEvidence);
    j["starredExactClonotypesOnly"] = v.StarredExactClonotypesOnly;
}
void from_json(const nlohmann::json& j, ClonotypeListFilters& v) {
    read(j, "agSpecificityScores", v.AgSpecificityScores);
    read(j, "agUmiCounts", v.AgUmiCounts);
    read(j, "barcode", v.Barcode);
    read(j, "cdr3Aa", v.Cdr3Aa);
    read(j, "cdr3Nt", v.Cdr3Nt);
    read(j, "endIdx", v.EndIdx);
    read(j, "exactClonotypeIds", v.ExactClonotypeIds);
    read(j, "gemWells", v.GemWells);
    read(j, "geneIds", v.GeneIds);
    read(j, "vGeneIds", v.VGeneIDs);
    read(j, "jGeneIds", v.JGeneIDs);
    read(j, "isotype", v.Isotype);
    read(j, "name", v.Name);
    read(j, "nClonotypeBarcodes", v.NClonotypeBarcodes);
    read(j, "startIdx", v.StartIdx);
    std::uint64_t evidence = 0;
    read(j, "typeEvidence", evidence);
    v.TypeEvidence = static_cast<EvidenceType>(evidence);
    read(j, "starredExactClonotypesOnly", v.StarredExactClonotypesOnly);
}

void to_json(nlohmann::ordered_json& j, const NumericIntFilterMutableState& v) {
    j = nlohmann::ordered_json::object();
    if (v.Min != 0) j["min"] = v.Min;
    if (v.Max != 0) j["max"] = v.Max;
}
void from_json(const nlohmann::json& j, NumericIntFilterMutableState& v) {
    read(j, "min", v.Min);
    read(j, "max", v.Max);
}
void to_json(nlohmann::ordered_json& j, const NumericFloatFilterMutableState& v) {
    j = nlohmann::ordered_json::object();
    if (v.Min != 0) j["min"] = v.Min;
    if (v.Max != 0) j["max"] = v.Max;
}
void from_json(const nlohmann::json& j, NumericFloatFilterMutableState& v) {
    read(j, "min", v.Min);
    read(j, "max", v.Max);
}
void to_json(nlohmann::ordered_json& j, const GeneFilterMutableState& v) {
    j = nlohmann::ordered_json::object();
    j["ids"] = v.Ids;
    j["label"] = v.Label;
    j["value"] = v.Value;
}
void from_json(const nlohmann::json& j, GeneFilterMutableState& v) {
    read(j, "ids", v.Ids);
    read(j, "label", v.Label);
    read(j, "value", v.Value);
}
void to_json(nlohmann::ordered_json& j, const SampleFilterMutableState& v) {
    j = nlohmann::ordered_json::object();
    j["gemWells"] = v.GemWells;
    j["label"] = v.Label;
    j["value"] = v.Value;
}
void from_json(const nlohmann::json& j, SampleFilterMutableState& v) {
    read(j, "gemWells", v.GemWells);
    read(j, "label", v.Label);
    read(j, "value", v.Value);
}

void to_json(nlohmann::ordered_json& j, const ClonotypeListFilterMutableState& v) {
    j = nlohmann::ordered_json::object();
    j["activeRuleTypes"] = v.ActiveRuleTypes;
    j["barcode"] = v.Barcode;
    j["cdr3Aa"] = v.Cdr3Aa;
    j["cdr3Nt"] = v.Cdr3Nt;
    j["cluster"] = v.Cluster.Value;
    j["genes"] = v.Genes;
    j["inktMait"] = v.InktMait;
    j["isotype"] = v.Isotype;
    j["name"] = v.Name;
    j["nClonotypeBarcodes"] = v.NClonotypeBarcodes;
    j["sample"] = v.Sample ? nlohmann::ordered_json(*v.Sample) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json specificity = nlohmann::ordered_json::object();
    for (const auto& [k, f] : v.Specificity) specificity[k] = f;
    j["specificity"] = std::move(specificity);
    nlohmann::ordered_json umi = nlohmann::ordered_json::object();
    for (const auto& [k, f] : v.Umi) umi[k] = f;
    j["umi"] = std::move(umi);
    j["starredExactClonotypesOnly"] = v.StarredExactClonotypesOnly;
}
void from_json(const nlohmann::json& j, ClonotypeListFilterMutableState& v) {
    read(j, "activeRuleTypes", v.ActiveRuleTypes);
    read(j, "barcode", v.Barcode);
    read(j, "cdr3Aa", v.Cdr3Aa);
    read(j, "cdr3Nt", v.Cdr3Nt);
    read(j, "cluster", v.Cluster.Value);
    read(j, "genes", v.Genes);
    read(j, "inktMait", v.InktMait);
    read(j, "isotype", v.Isotype);
    read(j, "name", v.Name);
    read(j, "nClonotypeBarcodes", v.NClonotypeBarcodes);
    if (const nlohmann::json* s = member(j, "sample")) {
        v.Sample = s->get<SampleFilterMutableState>();
    }
    read(j, "specificity", v.Specificity);
    read(j, "umi", v.Umi);
    read(j, "starredExactClonotypesOnly", v.StarredExactClonotypesOnly);
}

void to_json(nlohmann::ordered_json& j, const ClientState& v) {
    j = nlohmann::ordered_json::object();
    j["clonotypeListFilters"] = v.ClonotypeListFilters;
    j["nimbalPath"] = v.NimbalPath;
    nlohmann::ordered_json starred = nlohmann::ordered_json::object();
    for (const auto& [id, value] : v.StarredExactClonotypeIDs) starred[std::to_string(id)] = value;
    j["starredExactClonotypeIDs"] = std::move(starred);
}
void from_json(const nlohmann::json& j, ClientState& v) {
    read(j, "clonotypeListFilters", v.ClonotypeListFilters);
    read(j, "nimbalPath", v.NimbalPath);
    if (const nlohmann::json* s = member(j, "starredExactClonotypeIDs")) {
        if (!s->is_object()) {
            throw std::invalid_argument("starredExactClonotypeIDs must be an object");
        }
        for (auto it = s->begin(); it != s->end(); ++it) {
            const std::string& key = it.key();
            std::int64_t id = 0;
            const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
            if (ec != std::errc() || end != key.data() + key.size()) {
                throw std::invalid_argument("starred exact clonotype id is not a decimal integer: " + key);
            }
            v.StarredExactClonotypeIDs[id] = it.value().is_null() ? 0 : it.value().get<std::int64_t>();
        }
    }
}
ClientState ClientStateFromJson(const nlohmann::ordered_json& j) {
    return nlohmann::json::parse(j.dump()).get<ClientState>();
}

void to_json(nlohmann::ordered_json& j, const ClonotypeBarcodeGroup& v) {
    j = nlohmann::ordered_json::object();
    j["clonotypeId"] = v.ClonotypeID;
    j["barcodes"] = v.Barcodes;
}
void to_json(nlohmann::ordered_json& j, const Gene& v) {
    j = nlohmann::ordered_json::object();
    j["region"] = v.Region;
    j["name"] = v.Name;
    j["id"] = v.ID;
}

// ---------------------------------------------------------------- errors

std::int64_t InclusiveWindowSize(std::int64_t start, std::int64_t end) {
    std::int64_t size = 0;
    if (__builtin_sub_overflow(end, start, &size) || __builtin_add_overflow(size, 1, &size)) {
        return start > end ? 0 : std::numeric_limits<std::int64_t>::max();
    }
    return size;
}

invalidIndexError::invalidIndexError(std::string message, std::int64_t start, std::int64_t end)
    : peltakit::PeltakitError("TrevikDSReadError: " + message + "\n Start index: " + std::to_string(start) +
                         ", End index: " + std::to_string(end)),
      my_message(std::move(message)), my_start(start), my_end(end) {}

invalidWriteValueError::invalidWriteValueError(const std::string& type, const std::string& field,
                                               const std::string& value)
    : peltakit::PeltakitError("TrevikDSWriteError: Encountered invalid value while writing Trevik file.\n\t\tData type: " +
                         type + ", Field name: " + field + ", Field value: " + value) {}

invalidStringPositionError::invalidStringPositionError(const std::string& table, const std::string& str_name,
                                                       std::int64_t str_len, std::int64_t start, std::int64_t end)
    : peltakit::PeltakitError("TrevikDSWriteError: In table " + table + ", string " + str_name + " length " +
                         std::to_string(str_len) + " not within position bounds:\n\t\tStart position: " +
                         std::to_string(start) + ", End position: " + std::to_string(end)) {}

invalidAlignmentType::invalidAlignmentType(AlignmentType t)
    : peltakit::PeltakitError("alignment type " + String(t) + " (" + std::to_string(static_cast<std::int64_t>(t)) +
                         ") is invalid") {}

invalidSequenceType::invalidSequenceType(SequenceType t)
    : peltakit::PeltakitError("sequence type " + std::to_string(static_cast<std::int64_t>(t)) + " (" +
                         std::to_string(static_cast<std::int64_t>(t)) + ") is invalid") {}

invalidGeneTypeError::invalidGeneTypeError(const std::string& gene_type)
    : peltakit::PeltakitError("TrevikDSReadError: Gene type " + gene_type + " not valid. Must be V, D, J, or C.\n") {}

} // namespace peltakit::trevikds
