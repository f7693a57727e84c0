#pragma once

#include "peltakit/nimbal/nimbal_section.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/signing_key.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace peltakit::nimbal {

/// An open Nimbal file: a Pelta container whose section objects are
/// NimbalSections. Section 0 comes from the analysis pipeline; a saved file
/// has one more section holding the user's state. Every operation of
/// PeltaReader is available; the section operations return NimbalSections,
/// parsed anew on every call (nothing is cached in the reader). Used by one
/// task at a time; closed by its destructor on every path.
class NimbalReader : public peltaio::PeltaReader {
public:
    /// Opens `path` without forcing verification: section 0's signature is
    /// digested only when the process-wide verdict cache holds no positive
    /// verdict for this version of the file.
    /// @throws as PeltaReader's constructor, FileSequenceError included.
    explicit NimbalReader(const std::string& path);
    NimbalReader(const std::string& path, const peltaio::SigningKey& key);

    /// The section object of section i.
    /// @throws the block read's failures; RecordJSONError or
    /// peltaio::PeltaFormatError when it does not parse.
    NimbalSection GetSection(std::int64_t i);
    /// Sections [start, end) in order; empty for start == end. The first
    /// failure ends the operation.
    /// @throws peltaio::PeltaError for a range outside [0, NumSections()].
    std::vector<NimbalSection> GetSectionRange(std::int64_t start, std::int64_t end);
    /// Section 0.
    NimbalSection GetImmutableSection() { return GetSection(0); }
    /// Every section.
    std::vector<NimbalSection> GetSections() { return GetSectionRange(0, NumSections()); }
    /// Sections 1 onward; empty for a file that was never saved.
    std::vector<NimbalSection> GetMutableSections() { return GetSectionRange(1, NumSections()); }
};

/// Opens a Nimbal file (see NimbalReader's constructor).
std::unique_ptr<NimbalReader> NewNimbalReader(const std::string& path);
std::unique_ptr<NimbalReader> NewNimbalReader(const std::string& path, const peltaio::SigningKey& key);

} // namespace peltakit::nimbal
