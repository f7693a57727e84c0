#pragma once

#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/peltaio/genes/gene_annotations.h"
#include "peltakit/peltaio/genes/transcript_annotations.h"
#include "peltakit/peltaio/pelta_reader.h"

namespace peltakit::peltaio::formats {

/// Reads the gene table a record points to: its Contents block whole, which
/// must decode to a byte list holding the table's JSON. Rows are kept in
/// stored order (sorting is the caller's step); Source and Filter are copied
/// from the record.
/// @throws PeltaFormatError when the record has no block, the block does not
/// hold bytes or the text is not a gene table; the block read's failures.
genes::GeneAnnotations ReadGeneAnnotations(PeltaReader& reader, const nimbal::PeltaGeneAnnotations& record);

/// As ReadGeneAnnotations for a transcript table.
genes::TranscriptAnnotations ReadTranscriptAnnotations(PeltaReader& reader,
                                                       const nimbal::PeltaTranscriptAnnotations& record);

} // namespace peltakit::peltaio::formats
