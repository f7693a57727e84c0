/*
 * Converts the two JSON sections of a Trevik file to and from structs, and builds, measures and
 * splits the colon-joined sequence records. Reading runs from TrevikReader through
 * unmarshalJSONSection into the FromJson functions, which take members out with Text, Block and
 * List; nothing decoded is kept between calls. For the records, each length function must agree
 * byte for byte with its record function, and the order in which parts are joined fixes the index
 * getSeqPart needs to get one back. CIGAR text is reduced to a reference length separately.
 */
#include "peltakit/trevikfile/trevik_reader.h"

#include "peltakit/nimbal/quote_string.h"
#include "peltakit/nimbal/uuid.h"
#include "peltakit/peltaio/json_fields.h"
#include "peltakit/util/json/field_reader.h"
#include "peltakit/peltaio/signing_key.h"
#include "peltakit/trevikconverter/protoio/quellon_types/types.pb.h"

#include <charconv>

namespace peltakit::trevikfile {

namespace {

// A null result stands for a member that is not there, and each caller decides what that means.
const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) { return util::json::PresentField(j, key); }

std::string Text(const nlohmann::json& j, std::string_view key) {
    return peltaio::FieldString(j, key, "Trevik section");
}

// A missing block is not an error here: it reads as a default PeltaBlock.
peltaio::PeltaBlock Block(const nlohmann::json& j, std::string_view key) {
    const nlohmann::json* v = Member(j, key);
    return v == nullptr ? peltaio::PeltaBlock() : peltaio::PeltaBlock::FromJson(*v);
}

// Reads a list member by calling `read` on each element, keeping file order. A missing member
// gives an empty vector, while a member of another type is refused; whatever `read` throws ends
// the whole list.
template <class T_, class F_>
std::vector<T_> List(const nlohmann::json& j, std::string_view key, F_ read) {
    std::vector<T_> out;
    const nlohmann::json* v = Member(j, key);
    if (v == nullptr) {
        return out;
    }
    // The check has to come before the loop, because nlohmann::json can be iterated whatever its
    // type: an object would yield its values and a number would yield itself, each passed to
    // `read` as an element.
    if (!v->is_array()) {
        throw peltaio::PeltaFormatError("Trevik section: \"" + std::string(key) + "\" is not a list");
    }
    for (const auto& e : *v) {
        out.push_back(read(e));
    }
    return out;
}

} // namespace

// ClientState is left at its default; callers fill it afterwards with UpdateClientState.
MutableSection newPeltaSection() {
    MutableSection s;
    s.Uuid = nimbal::NewUUIDv4();
    s.FormatVersion = TREVIK_SECTION_FORMAT_VERSION;
    return s;
}

// ordered_json writes keys in the order they are added, so the order of the statements below is
// the key order in the output.
nlohmann::ordered_json ToJson(const TrevikSection& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Uuid"] = s.Uuid;
    j["FormatVersion"] = s.FormatVersion;
    // ordered_json stores its members in a vector, so adding another key to `j` can move them and
    // leave this reference dangling. Each list is therefore filled completely before the next key
    // is added; keep that order when adding members.
    auto& runs = j["Runs"] = nlohmann::ordered_json::array();
    for (const TrevikRun& r : s.Runs) {
        // Each inner brace is a pair that starts with a string, which makes the library build an
        // object. A single entry of another shape would turn the whole run into an array of
        // arrays.
        runs.push_back({{"Name", r.Name},
                        {"Description", r.Description},
                        {"Uuid", r.Uuid},
                        {"FormatVersion", r.FormatVersion},
                        {"Metadata", r.Metadata.ToJson()},
                        {"RunType", r.RunType}});
    }
    auto& dbs = j["Databases"] = nlohmann::ordered_json::array();
    for (const TrevikDB& d : s.Databases) {
        dbs.push_back({{"Name", d.Name},
                       {"Uuid", d.Uuid},
                       {"FormatVersion", d.FormatVersion},
                       {"ParentUuid", d.ParentUuid},
                       {"Database", d.Database.ToJson()}});
    }
    auto& infos = j["SequenceInfos"] = nlohmann::ordered_json::array();
    for (const TrevikSequenceInfo& i : s.SequenceInfos) {
        infos.push_back({{"Name", i.Name},
                         {"Uuid", i.Uuid},
                         {"FormatVersion", i.FormatVersion},
                         {"ParentUuid", i.ParentUuid},
                         {"UniversalRefSeqs", i.UniversalRefSeqs.ToJson()},
                         {"DonorRefSeqs", i.DonorRefSeqs.ToJson()},
                         {"ClonotypeSeqs", i.ClonotypeSeqs.ToJson()}});
    }
    auto& metas = j["SampleMetadata"] = nlohmann::ordered_json::array();
    for (const TrevikSampleMetadata& m : s.SampleMetadata) {
        metas.push_back({{"Name", m.Name},
                         {"Uuid", m.Uuid},
                         {"FormatVersion", m.FormatVersion},
                         {"ParentUuid", m.ParentUuid},
                         {"Contents", m.Contents.ToJson()}});
    }
    return j;
}

nlohmann::ordered_json ToJson(const MutableSection& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Uuid"] = s.Uuid;
    j["FormatVersion"] = s.FormatVersion;
    // The conversion comes from the to_json support of the ClientState type, so its keys are
    // decided there and not here.
    j["ClientState"] = s.ClientState;
    return j;
}

// Only the outermost value is checked for being an object; members are checked one at a time as
// they are read. Lists that are absent come back empty, so a caller must test for an entry before
// using the first one.
TrevikSection TrevikSectionFromJson(const nlohmann::json& j) {
    if (!j.is_object()) {
        throw peltaio::PeltaFormatError("Trevik section 0 is not a JSON object");
    }
    TrevikSection s;
    s.Uuid = Text(j, "Uuid");
    s.FormatVersion = Text(j, "FormatVersion");
    // The braces fill TrevikRun by position. The members are mostly strings, so swapping two of
    // them would still compile; the order must follow the struct, with Metadata ahead of RunType.
    s.Runs = List<TrevikRun>(j, "Runs", [](const nlohmann::json& e) {
        return TrevikRun{Text(e, "Name"),          Text(e, "Description"), Text(e, "Uuid"),
                         Text(e, "FormatVersion"), Block(e, "Metadata"),   Text(e, "RunType")};
    });
    s.Databases = List<TrevikDB>(j, "Databases", [](const nlohmann::json& e) {
        return TrevikDB{Text(e, "Name"), Text(e, "Uuid"), Text(e, "FormatVersion"), Text(e, "ParentUuid"),
                        Block(e, "Database")};
    });
    // Three blocks of the same type follow each other here, so only their position tells
    // universal, donor and clonotype sequences apart.
    s.SequenceInfos = List<TrevikSequenceInfo>(j, "SequenceInfos", [](const nlohmann::json& e) {
        return TrevikSequenceInfo{Text(e, "Name"),
                                  Text(e, "Uuid"),
                                  Text(e, "FormatVersion"),
                                  Text(e, "ParentUuid"),
                                  Block(e, "UniversalRefSeqs"),
                                  Block(e, "DonorRefSeqs"),
                                  Block(e, "ClonotypeSeqs")};
    });
    s.SampleMetadata = List<TrevikSampleMetadata>(j, "SampleMetadata", [](const nlohmann::json& e) {
        return TrevikSampleMetadata{Text(e, "Name"), Text(e, "Uuid"), Text(e, "FormatVersion"), Text(e, "ParentUuid"),
                                    Block(e, "Contents")};
    });
    return s;
}

MutableSection MutableSectionFromJson(const nlohmann::json& j) {
    if (!j.is_object()) {
        throw peltaio::PeltaFormatError("Trevik section 1 is not a JSON object");
    }
    MutableSection s;
    s.Uuid = Text(j, "Uuid");
    s.FormatVersion = Text(j, "FormatVersion");
    // Without a "ClientState" member the default state stays in place, so a section holding only
    // its head still reads.
    if (const nlohmann::json* c = Member(j, "ClientState")) {
        c->get_to(s.ClientState);
    }
    return s;
}

TrevikReader::TrevikReader(const std::string& path) : peltaio::PeltaReader(path, true) {}
TrevikReader::TrevikReader(const std::string& path, const peltaio::SigningKey& key)
    : peltaio::PeltaReader(path, true, key) {}

// The label built from the index becomes part of the parser's message, as in "section 1: JSON
// nested more than 1024 levels deep".
nlohmann::json TrevikReader::unmarshalJSONSection(std::int64_t index) {
    const std::vector<std::uint8_t> bytes = GetSectionBytes(index);
    return peltaio::ParseStoredJson(bytes, "section " + std::to_string(index));
}

TrevikSection TrevikReader::GetImmutableSection() { return TrevikSectionFromJson(unmarshalJSONSection(0)); }

MutableSection TrevikReader::GetMutableSection() {
    // A container with only section 0 has no section 1 to fetch. The result then has an empty Uuid
    // and FormatVersion, unlike the filled-in head from newPeltaSection.
    if (NumSections() < 2) {
        return MutableSection{};
    }
    return MutableSectionFromJson(unmarshalJSONSection(1));
}

// This reads and decodes all of section 0 for one string. A caller that also needs the section can
// fetch it once and parse its FormatVersion itself.
peltaio::SemanticVersion TrevikReader::GetFormatVersion() {
    return peltaio::SemanticVersion::Parse(GetImmutableSection().FormatVersion);
}

std::unique_ptr<TrevikReader> NewTrevikReader(const std::string& path) { return std::make_unique<TrevikReader>(path); }
std::unique_ptr<TrevikReader> NewTrevikReader(const std::string& path, const peltaio::SigningKey& key) {
    return std::make_unique<TrevikReader>(path, key);
}

// Finds the part by stepping over `index` colons and then cutting at the next one, without
// splitting the rest. For "a:b:c:d:e:f:g" with 6 parts and index 5, five colons are passed,
// `begin` is 10 and the result is "f:g".
std::string getSeqPart(std::string_view record, int part_count, int index) {
    if (record.empty() || index < 0 || index >= part_count) {
        return {};
    }
    // Only index 0 gets this far with one part, and colons in the record are then ordinary text:
    // "AC:GT" stays whole.
    if (part_count == 1) {
        return std::string(record);
    }
    std::size_t begin = 0;
    for (int i = 0; i < index; ++i) {
        const std::size_t colon = record.find(':', begin);
        // The record has fewer parts than the caller expects, as with "a:b" read as 5 parts at
        // index 4.
        if (colon == std::string_view::npos) {
            return {};
        }
        // `begin` may now equal the record's size, when the record ends in a colon. substr accepts
        // that position and gives empty text, so "ACG:MK::::" at index 5 yields "".
        begin = colon + 1;
    }
    if (index == part_count - 1) {
        return std::string(record.substr(begin));
    }
    // A middle part normally ends at a colon, but in a short record it may be the last text there
    // is: "a:b" read as 5 parts gives "b" at index 1.
    const std::size_t colon = record.find(':', begin);
    return std::string(record.substr(begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin));
}

// `start` marks the first character after the previous operation, so the digits of a count are the
// range from `start` to the operation letter. "5S10=1X3D4=" adds 10, 1, 3 and 4 and returns 18.
std::int64_t GetRefLengthFromCigar(std::string_view cigar) {
    std::int64_t total = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < cigar.size(); ++i) {
        const char c = cigar[i];
        if (c >= '0' && c <= '9') {
            continue;
        }
        // Any other non-digit is passed over with its count unread, "M" included, so "33M2I" gives
        // 0.
        if (c == '=' || c == 'X' || c == 'D') {
            std::int64_t count = 0;
            const char* first = cigar.data() + start;
            const char* last = cigar.data() + i;
            // from_chars reports a count too large for 64 bits through `ec` instead of wrapping.
            // The addition is tried last, once the count is known to be good.
            const auto [end, ec] = std::from_chars(first, last, count);
            // CIGARs come from the file: a missing or oversized count must
            // not turn into a wrong length.
            if (first == last || ec != std::errc() || end != last || __builtin_add_overflow(total, count, &total)) {
                throw FileFormatError("unreadable CIGAR count in " + nimbal::QuoteString(cigar));
            }
        }
        // This must run for skipped operations too; otherwise the "10" in "5S10=" would be read
        // together with the "5S" before it.
        start = i + 1;
    }
    return total;
}

// ---------------------------------------------------------------- record lengths

std::int64_t GetDonorRefSequenceLen(const quellon::types::DonorReferenceItem& item) {
    // Presence counts here, not just content: a sequence that is set but empty passes both checks
    // and gives length 1, the record ":".
    if (!item.has_nt_sequence() && !item.has_universal_aln()) {
        return 0;
    }
    if (!item.has_nt_sequence() && item.universal_aln().cigar().empty()) {
        return 0;
    }
    // The extra byte is the divider. With no sequence and the CIGAR "4M" the length is 0 + 2 + 1 =
    // 3, for ":4M".
    return static_cast<std::int64_t>(item.nt_sequence().size() + item.universal_aln().cigar().size()) + 1;
}

std::int64_t GetClonotypeChainSequenceLen(const quellon::types::ClonotypeChain& c) {
    // Reading an alignment that is not set yields protobuf's default message, whose CIGAR is
    // empty, so no presence checks are needed.
    const std::size_t sum = c.nt_sequence().size() + c.aa_sequence().size() + c.aa_sequence_universal().size() +
                            c.universal_reference_aln().cigar().size() + c.aa_sequence_donor().size() +
                            c.donor_reference_aln().cigar().size();
    // Six parts need five dividers, and they count even when most parts are empty: "ACG" and "MK"
    // make 5 + 5 = 10 bytes.
    return sum == 0 ? 0 : static_cast<std::int64_t>(sum) + 5;
}

std::int64_t GetExactSubClonotypeChainSequenceLen(const quellon::types::ExactSubClonotypeChain& c) {
    const std::size_t sum = c.nt_sequence().size() + c.aa_sequence().size() +
                            c.universal_reference_aln().cigar().size() + c.donor_reference_aln().cigar().size() +
                            c.clonotype_consensus_aln().cigar().size();
    // Five parts need four dividers, so a lone consensus CIGAR "3=" takes 6 bytes.
    return sum == 0 ? 0 : static_cast<std::int64_t>(sum) + 4;
}

// The length function decides whether there is a record at all, so the two cannot disagree about
// the empty case. A change to the parts must be made in both.
std::string DonorRefSequenceRecord(const quellon::types::DonorReferenceItem& item) {
    if (GetDonorRefSequenceLen(item) == 0) {
        return {};
    }
    return item.nt_sequence() + ":" + item.universal_aln().cigar();
}

std::string ClonotypeChainSequenceRecord(const quellon::types::ClonotypeChain& c) {
    if (GetClonotypeChainSequenceLen(c) == 0) {
        return {};
    }
    // The order of the parts is the format: the donor CIGAR, for one, is read back as index 5 of
    // 6.
    return c.nt_sequence() + ":" + c.aa_sequence() + ":" + c.aa_sequence_universal() + ":" +
           c.universal_reference_aln().cigar() + ":" + c.aa_sequence_donor() + ":" + c.donor_reference_aln().cigar();
}

std::string ExactSubClonotypeChainSequenceRecord(const quellon::types::ExactSubClonotypeChain& c) {
    if (GetExactSubClonotypeChainSequenceLen(c) == 0) {
        return {};
    }
    return c.nt_sequence() + ":" + c.aa_sequence() + ":" + c.universal_reference_aln().cigar() + ":" +
           c.donor_reference_aln().cigar() + ":" + c.clonotype_consensus_aln().cigar();
}

} // namespace peltakit::trevikfile
