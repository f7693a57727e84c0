/*
 * Loads gene and transcript tables from the Contents block of their records. Both readers follow
 * the same path: check that the block exists, read and parse its bytes, build the table, then add
 * the record's Source and Filter.
 */
#include "peltakit/peltaio/formats/read_annotations.h"

#include "peltakit/peltaio/formats/json_block.h"
#include "peltakit/peltaio/pelta_errors.h"

namespace peltakit::peltaio::formats {
namespace {

// Also called with transcript records, so their type must stay usable as a PeltaGeneAnnotations.
// The result refers to the record's own block.
const PeltaBlock& RequireContents(const nimbal::PeltaGeneAnnotations& record, std::string_view what) {
    if (!record.Contents) {
        throw PeltaFormatError(std::string(what) + ": record " + record.Name + " has no Contents block");
    }
    return *record.Contents;
}

} // namespace

genes::GeneAnnotations ReadGeneAnnotations(PeltaReader& reader, const nimbal::PeltaGeneAnnotations& record) {
    constexpr std::string_view kWhat = "gene annotations";
    genes::GeneAnnotations table =
        genes::GeneAnnotations::FromJson(detail::ReadJsonBytesBlock(reader, RequireContents(record, kWhat), kWhat));
    // Set after FromJson because the stored table JSON does not carry these two fields.
    table.Source = record.Source;
    table.Filter = record.Filter;
    return table;
}

genes::TranscriptAnnotations ReadTranscriptAnnotations(PeltaReader& reader,
                                                       const nimbal::PeltaTranscriptAnnotations& record) {
    constexpr std::string_view kWhat = "transcript annotations";
    genes::TranscriptAnnotations table = genes::TranscriptAnnotations::FromJson(
        detail::ReadJsonBytesBlock(reader, RequireContents(record, kWhat), kWhat));
    table.Source = record.Source;
    table.Filter = record.Filter;
    return table;
}

} // namespace peltakit::peltaio::formats
