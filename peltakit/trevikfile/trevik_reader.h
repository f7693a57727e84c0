#pragma once

#include "peltakit/error/peltakit_error.h"

/// Trevik files: one immune-repertoire dataset in a Pelta container.
///
/// Section 0 (`TrevikSection`, written by the pipeline, never changed) lists
/// the runs, the database block (a complete SQLite file), the three sequence
/// blocks and the sample metadata. Section 1 (`MutableSection`, written by a
/// save) holds the client state. Section keys are written exactly and read
/// without regard to ASCII case.
///
/// Sequence records: each chain or reference sequence is the byte range
/// [seq_start, seq_end) of one sequence block; a record's parts are joined by
/// one ":" byte. A record whose parts are all empty is zero bytes long.
///
///     universal reference  1 part   nt
///     donor reference      2 parts  nt:cigar
///     clonotype chain      6 parts  nt:aa:universal aa:universal cigar:donor aa:donor cigar
///     exact chain          5 parts  nt:aa:universal cigar:donor cigar:consensus cigar

#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/semantic_version.h"
#include "peltakit/trevikds/types.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quellon::types {
class DonorReferenceItem;
class ClonotypeChain;
class ExactSubClonotypeChain;
} // namespace quellon::types

namespace peltakit::trevikfile {

/// Container format version written into the headers of a saved copy; the
/// load gate opens files newer than this read-only.
inline constexpr const char* TREVIK_FORMAT_VERSION = "5.0.0";
/// "FormatVersion" of every new section 1.
inline constexpr const char* TREVIK_SECTION_FORMAT_VERSION = "5.0.0";

/// A Trevik file that lacks something its layout requires; the text is the
/// whole message ("immutable section does not contain databases").
class FileFormatError : public peltakit::PeltakitError {
public:
    explicit FileFormatError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// One run the dataset was made from.
struct TrevikRun {
    std::string Name;
    std::string Description;
    std::string Uuid;
    std::string FormatVersion;
    peltaio::PeltaBlock Metadata; ///< run metadata JSON
    std::string RunType;          ///< "VDJ", "ZUVA", or empty (read as "VDJ")
};

/// The working database of the dataset.
struct TrevikDB {
    std::string Name;
    std::string Uuid;
    std::string FormatVersion;
    std::string ParentUuid;
    peltaio::PeltaBlock Database; ///< the bytes of a SQLite 3 database file
};

/// The three sequence blocks.
struct TrevikSequenceInfo {
    std::string Name;
    std::string Uuid;
    std::string FormatVersion;
    std::string ParentUuid;
    peltaio::PeltaBlock UniversalRefSeqs;
    peltaio::PeltaBlock DonorRefSeqs;
    peltaio::PeltaBlock ClonotypeSeqs;
};

struct TrevikSampleMetadata {
    std::string Name;
    std::string Uuid;
    std::string FormatVersion;
    std::string ParentUuid;
    peltaio::PeltaBlock Contents; ///< sample metadata JSON
};

/// Section 0.
struct TrevikSection {
    std::string Uuid;
    std::string FormatVersion;
    std::vector<TrevikRun> Runs;
    std::vector<TrevikDB> Databases;
    std::vector<TrevikSequenceInfo> SequenceInfos;
    std::vector<TrevikSampleMetadata> SampleMetadata;

    void AddRun(TrevikRun run) { Runs.push_back(std::move(run)); }
    void AddDatabase(TrevikDB db) { Databases.push_back(std::move(db)); }
    void AddSequenceInfo(TrevikSequenceInfo info) { SequenceInfos.push_back(std::move(info)); }
    void AddSampleMetadata(TrevikSampleMetadata m) { SampleMetadata.push_back(std::move(m)); }
};

/// Section 1: the client state of the browser.
struct MutableSection {
    std::string Uuid;
    std::string FormatVersion;
    trevikds::ClientState ClientState;

    void UpdateClientState(trevikds::ClientState state) { ClientState = std::move(state); }
};

/// A new section 1 head: a fresh version 4 UUID and
/// TREVIK_SECTION_FORMAT_VERSION.
MutableSection newPeltaSection();

nlohmann::ordered_json ToJson(const TrevikSection& s);
nlohmann::ordered_json ToJson(const MutableSection& s);
/// @throws nlohmann::json::exception, peltaio::PeltaFormatError for members of the wrong type.
TrevikSection TrevikSectionFromJson(const nlohmann::json& j);
MutableSection MutableSectionFromJson(const nlohmann::json& j);

/// A Trevik file opened through the container reader; the signature of
/// section 0 is checked on every open. Sections are decoded anew on every
/// call. Used by one task at a time.
class TrevikReader : public peltaio::PeltaReader {
public:
    /// Opens `path`, checking its signature with the process's key.
    /// @throws the container reader's errors unchanged (FileSequenceError
    /// when the signature does not match).
    explicit TrevikReader(const std::string& path);
    TrevikReader(const std::string& path, const peltaio::SigningKey& key);

    /// Section `index` decoded as JSON.
    /// @throws the container's read errors; peltaio::PeltaFormatError for a
    /// section that is not JSON or nests too deeply.
    nlohmann::json unmarshalJSONSection(std::int64_t index);
    /// Section 0.
    TrevikSection GetImmutableSection();
    /// Section 1, or an empty one when the file was never saved.
    MutableSection GetMutableSection();
    /// Section 0's "FormatVersion".
    /// @throws peltaio::SemanticVersionError when it is not a version.
    peltaio::SemanticVersion GetFormatVersion();
};

std::unique_ptr<TrevikReader> NewTrevikReader(const std::string& path);
std::unique_ptr<TrevikReader> NewTrevikReader(const std::string& path, const peltaio::SigningKey& key);

/// Part `index` (from 0) of `record` split on ":" into at most `part_count`
/// parts; the last part keeps any further ":". Empty text for an empty
/// record or an index past the last part. A part count of 1 returns the
/// record whole.
std::string getSeqPart(std::string_view record, int part_count, int index);

/// Reference positions a CIGAR covers: the counts of its "=", "X" and "D"
/// operations summed; other operations add nothing; "" gives 0.
/// @throws FileFormatError "unreadable CIGAR count in %q" for such an
/// operation without decimal digits before it, or a count or total beyond
/// the signed 64-bit range.
std::int64_t GetRefLengthFromCigar(std::string_view cigar);

/// Record lengths the database writer assigns (one-byte dividers).
std::int64_t GetDonorRefSequenceLen(const quellon::types::DonorReferenceItem& item);
std::int64_t GetClonotypeChainSequenceLen(const quellon::types::ClonotypeChain& chain);
std::int64_t GetExactSubClonotypeChainSequenceLen(const quellon::types::ExactSubClonotypeChain& chain);

/// The records themselves, laid out as their lengths say.
std::string DonorRefSequenceRecord(const quellon::types::DonorReferenceItem& item);
std::string ClonotypeChainSequenceRecord(const quellon::types::ClonotypeChain& chain);
std::string ExactSubClonotypeChainSequenceRecord(const quellon::types::ExactSubClonotypeChain& chain);

} // namespace peltakit::trevikfile
