#pragma once

/// The working database schema: eleven tables, the contract between the
/// database writer and every query.
///
///     clonotype(id, frequency, chain_count)
///     clonotype_chain(id, clonotype_id, u?, v, d?, j, donor_v?, donor_j?,
///         v_end_ref, j_start_ref, seq_start, seq_end, universal_aln_start,
///         donor_aln_start, v_start, v_end, j_start, j_end, cdr3_start,
///         cdr3_end, c?, chain_type?, cdr3_seq_aa? BLOB)
///     exact_clonotype(id, clonotype_id, inkt_evidence?, mait_evidence?)
///     exact_clonotype_barcode(exact_clonotype_id, barcode, gem_group?)
///     exact_clonotype_chain(id, exact_clonotype_id, clonotype_chain_id,
///         seq_start, seq_end, v_start, j_end, c?, cdr3_start, cdr3_end,
///         clonotype_aln_start, donor_aln_start, universal_aln_start,
///         cdr3_seq_aa? BLOB, cdr3_seq_nt? BLOB, umi_total, read_total)
///     universal_reference(id, display_name, region, seq_start, seq_end)
///     donor_reference(id, universal_id, donor_id, display_name, region,
///         universal_aln_start, seq_start, seq_end)
///     features(id TEXT, name, feature_type)
///     antigen_metadata(antigen_id, allele, targeting)
///     antigen_counts(antigen_id, barcode, count, specificity_score)
///     exact_clonotype_antigen_counts(exact_clonotype_id, antigen_id,
///         median_count, median_specificity_score)
///
/// ("?" marks the columns that may be NULL.) Integer ids are the tables'
/// INTEGER PRIMARY KEYs, supplied by the writer; sequence columns are BLOBs.

#include <string>

namespace peltakit::trevikfile::sqlite {

/// The statements that create the empty tables and their lookup indexes.
const std::string& SchemaSQL();

} // namespace peltakit::trevikfile::sqlite
