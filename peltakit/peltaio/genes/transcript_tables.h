#pragma once

/// The fixed tables of the annotation module: transcript part kinds and
/// their names, and the scores of transcript support levels. Process-wide
/// constants, only read after start-up.

#include <cstdint>
#include <map>
#include <string>

namespace peltakit::peltaio::genes {

/// The kind of a transcript part, as stored in a transcript table's "types".
using TranscriptAnnotationType = std::uint32_t;

constexpr TranscriptAnnotationType kTranscriptExon = 1;
constexpr TranscriptAnnotationType kTranscriptUTR = 2;

/// Kind to feature type: 1 → "exon", 2 → "UTR".
extern const std::map<TranscriptAnnotationType, std::string> TranscriptTypeMap;

/// Feature type to kind: "exon" → 1, "UTR" → 2.
extern const std::map<std::string, TranscriptAnnotationType> TranscriptFeatureMap;

/// A transcript support level ("1" to "5", "NA" or empty, bare or wrapped in
/// double quotes) to a score from 5 (level 1) down to 0 (NA, empty): 13
/// entries.
extern const std::map<std::string, int> TranscriptSupportLevelScores;

} // namespace peltakit::peltaio::genes
