/*
 * Defines the lookup maps between part kinds and feature names, plus support level scores. The
 * first two are inverses, so a new kind needs an entry in both.
 */
#include "peltakit/peltaio/genes/transcript_tables.h"

namespace peltakit::peltaio::genes {

const std::map<TranscriptAnnotationType, std::string> TranscriptTypeMap = {
    {kTranscriptExon, "exon"},
    {kTranscriptUTR, "UTR"},
};

const std::map<std::string, TranscriptAnnotationType> TranscriptFeatureMap = {
    {"exon", kTranscriptExon},
    {"UTR", kTranscriptUTR},
};

// Levels 1 to 5 score 6 minus the level, so "2" gives 4.
const std::map<std::string, int> TranscriptSupportLevelScores = {
    {"1", 5},     {"2", 4},     {"3", 3},     {"4", 2},     {"5", 1},     {"NA", 0},     {"", 0},
    {"\"1\"", 5}, {"\"2\"", 4}, {"\"3\"", 3}, {"\"4\"", 2}, {"\"5\"", 1}, {"\"NA\"", 0},
};

} // namespace peltakit::peltaio::genes
