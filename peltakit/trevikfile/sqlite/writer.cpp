// The database writer: references, then clonotype by clonotype the consensus
// chains, the clonotype row, the exact subclonotypes with their barcodes and
// chains, each clonotype in one transaction. Ids count from 0 per table; the
// chain records of "ClonotypeSeqs" are laid end to end in write order.

#include "peltakit/trevikfile/sqlite/trevik_db_info.h"

#include "peltakit/barcodes/barcodes.h"
#include "peltakit/trevikconverter/protoio/quellon_types/types.pb.h"
#include "peltakit/trevikfile/trevik_reader.h"

#include <google/protobuf/unknown_field_set.h>

#include <limits>

namespace peltakit::trevikfile::sqlite {

namespace {

namespace qt = quellon::types;

constexpr const char* kInsertClonotype =
    "INSERT INTO clonotype\n\t\t(id, frequency, chain_count)\n\t\tVALUES (?, ?, ?);";
// The 23 placeholders are bound by position, so this column list and the argument list in
// ClonotypeInserter::operator() must change together. A swap of two integer columns would be
// accepted without an error and store wrong coordinates.
constexpr const char* kInsertClonotypeChain =
    "INSERT INTO clonotype_chain\n\t\t(id, clonotype_id, u, v, d, j, donor_v, donor_j, v_end_ref,\n\t\t\tj_start_ref, "
    "seq_start, seq_end, universal_aln_start, donor_aln_start,\n\t\t\tv_start, v_end, j_start, j_end, cdr3_start, "
    "cdr3_end, c, chain_type,\n\t\t\tcdr3_seq_aa)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?,\n\t\t\t?, ?, ?);";
constexpr const char* kInsertExactClonotype =
    "INSERT INTO exact_clonotype\n\t\t(id, clonotype_id, inkt_evidence, mait_evidence)\n\t\tVALUES (?, ?, ?, ?);";
constexpr const char* kInsertBarcode =
    "INSERT INTO exact_clonotype_barcode\n\t\t(exact_clonotype_id, barcode, gem_group)\n\t\tVALUES (?, ?, ?);";
// The alignment starts come here in the order clonotype, donor, universal, whereas clonotype_chain
// puts universal before donor. The arguments bound for the 17 placeholders follow this order, so
// they cannot be copied from the consensus chain insert.
constexpr const char* kInsertExactChain =
    "INSERT INTO exact_clonotype_chain\n\t\t(id, exact_clonotype_id, clonotype_chain_id, seq_start, seq_end, "
    "v_start,\n\t\t\tj_end, c, cdr3_start, cdr3_end, clonotype_aln_start, donor_aln_start,\n\t\t\tuniversal_aln_start, "
    "cdr3_seq_aa, cdr3_seq_nt, umi_total, read_total)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kInsertUniversal =
    "INSERT INTO universal_reference\n\t\t\t(id, display_name, region, seq_start, seq_end)\n\t\t\tVALUES (?, ?, ?, ?, "
    "?);";
constexpr const char* kInsertDonor =
    "INSERT INTO donor_reference\n\t\t\t(id, universal_id, donor_id, display_name, region, "
    "universal_aln_start,\n\t\t\t\tseq_start, seq_end)\n\t\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?);";

// An unset index must become NULL and not 0, because ids count from 0 and 0 therefore names a real
// row. The caller passes the presence flag because a protobuf getter yields its default for an
// unset field.
Value Optional(bool has, std::uint32_t v) { return has ? Value(std::int64_t{v}) : Value(Null{}); }
// Widening to signed 64 bits keeps values above 2147483647 positive: 3000000000 is stored as
// 3000000000.
Value U32(std::uint32_t v) { return std::int64_t{v}; }

/// CDR3 amino acids: [(cdr3_start - v_start) / 3, (cdr3_end - v_start) / 3)
/// of the amino-acid sequence, in signed 64-bit, truncating toward zero.
Blob CutCdr3Aa(const char* table, const std::string& aa, std::uint32_t v_start, std::uint32_t cdr3_start,
               std::uint32_t cdr3_end) {
    // Both operands are widened before the subtraction, since an unsigned 32-bit difference would
    // wrap when cdr3_start lies below v_start. With v_start 57, cdr3_start 357 and cdr3_end 402,
    // start is 300 / 3 = 100 and end is 345 / 3 = 115, which cuts 15 amino acids.
    const std::int64_t start = (std::int64_t{cdr3_start} - std::int64_t{v_start}) / 3;
    const std::int64_t end = (std::int64_t{cdr3_end} - std::int64_t{v_start}) / 3;
    const auto len = static_cast<std::int64_t>(aa.size());
    // An end equal to the length is allowed because the range is half-open, and start == end gives
    // an empty blob. Checking here matters because substr would silently shorten a range that runs
    // past the end instead of reporting it.
    if (len < end || len < start || end < start || start < 0) {
        throw trevikds::invalidStringPositionError(table, "cdr3 aa", len, start, end);
    }
    return Blob{aa.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))};
}

// Cuts the half-open range [cdr3_start, cdr3_end) straight from the nucleotide sequence. Unlike
// the amino-acid cut, v_start is not subtracted, since these positions already count from the
// start of that sequence: 357 to 402 gives 45 bases, matching 15 amino acids.
Blob CutCdr3Nt(const std::string& nt, std::uint32_t cdr3_start, std::uint32_t cdr3_end) {
    const auto len = static_cast<std::int64_t>(nt.size());
    // The unsigned bounds are promoted to 64-bit signed for these comparisons, so no value wraps.
    // The last test also keeps the unsigned subtraction in the substr call from underflowing.
    if (len < cdr3_end || len < cdr3_start || cdr3_end < cdr3_start) {
        throw trevikds::invalidStringPositionError("exact_clonotype_chain", "cdr3 nt", len, cdr3_start, cdr3_end);
    }
    return Blob{nt.substr(cdr3_start, cdr3_end - cdr3_start)};
}

/// 1 when any match flag of the annotation is set, 0 when none, NULL
/// without an annotation.
Value CellTypeEvidence(bool has, const qt::InvariantTCellAnnotation& a) {
    // NULL keeps "no annotation" apart from "annotated, nothing matched". Without this test an
    // absent message would read as a default one and be stored as 0.
    if (!has) {
        return Null{};
    }
    return std::int64_t{a.alphachaingenematch() || a.alphachainjunctionmatch() || a.betachaingenematch() ||
                        a.betachainjunctionmatch()};
}

/// The name of a Region value; a number outside the enumeration (kept by
/// the decoder among the unknown fields) as its decimal text.
template <class Item_>
std::string RegionText(const Item_& item, int field_number) {
    // For an enumeration number it does not know, the decoder leaves the field unset, so this test
    // fails and the number has to be looked up among the unknown fields.
    if (item.has_region()) {
        return qt::Region_Name(item.region());
    }
    const auto& unknown = item.GetReflection()->GetUnknownFields(item);
    // Walks backwards because the last occurrence of a repeated singular field wins in protobuf.
    for (int i = unknown.field_count() - 1; i >= 0; --i) {
        const auto& f = unknown.field(i);
        if (f.number() == field_number && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            // The varint holds the enumeration value sign-extended to 64 bits; narrowing it to 32
            // bits restores a negative number, so -1 is written as "-1" and not as a huge unsigned
            // value.
            return std::to_string(static_cast<std::int32_t>(f.varint()));
        }
    }
    // The region was neither set nor found as an unknown number, so the getter gives the field's
    // default and that name is stored.
    return qt::Region_Name(item.region());
}

/// The gem group of a barcode: NULL for plain bases, the number after the
/// dash for a GEM barcode.
Value GemGroupValue(const std::string& barcode) {
    if (barcodes::IsBarcode(barcode)) {
        return Null{};
    }
    // Text that is neither form ends in the BarcodeError below. Thrown during an insert, it undoes
    // the whole clonotype and not just this barcode's row.
    if (barcodes::IsGemBarcode(barcode)) {
        const std::int64_t group = barcodes::GetGemBarcodeGroup(barcode).GemGroup;
        // Gem groups are stored as unsigned 32-bit values; a larger number
        // would be stored truncated, so it is refused.
        if (group > std::numeric_limits<std::uint32_t>::max()) {
            throw trevikds::invalidWriteValueError("exact clonotype barcode", "gem group", barcode);
        }
        return group;
    }
    throw barcodes::BarcodeError(barcode);
}

} // namespace

// The body must not call insertTransaction itself: SQLite refuses a BEGIN inside an open
// transaction. The result is whatever the body returns, handed back only after the commit has
// succeeded.
std::int64_t TrevikDBInfo::insertTransaction(const std::function<std::int64_t(Database&)>& body) {
    my_db->Exec("BEGIN");
    std::int64_t id = -1;
    try {
        id = body(*my_db);
    } catch (...) {
        try {
            my_db->Exec("ROLLBACK");
        } catch (...) {
            // A failed rollback leaves nothing more to undo; the body's
            // failure is the one reported.
        }
        // Once the inner handler has finished, the body's exception is again the current one, so
        // this rethrows that and not the rollback's error.
        throw;
    }
    try {
        my_db->Exec("COMMIT");
    } catch (...) {
        // A failed COMMIT, for example on a busy database, can leave the transaction open. Without
        // this rollback the next BEGIN on the connection would fail.
        try {
            my_db->Exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    return id;
}

// The inserter keeps a reference to this object, which must outlive it. Its counters start at 0
// and are not read from the database, so one inserter has to write all clonotypes of a file; a
// second one would hand out the same ids again.
std::unique_ptr<ClonotypeInserter> TrevikDBInfo::InitializeClonotypeCounts() {
    return std::make_unique<ClonotypeInserter>(*this);
}

// Writes the clonotype in one transaction, using the member counters as the next free ids and
// advancing them as rows go in. The database rolls back its rows on failure, but the counters live
// in memory and are restored by the handler at the end.
InsertedClonotype ClonotypeInserter::operator()(const qt::Clonotype& clonotype) {
    // Snapshot: a failed clonotype leaves no rows behind, so its ids and its
    // sequence range must not be used up either.
    const std::int64_t chains0 = my_chains, exact0 = my_exact, exact_chains0 = my_exact_chains, offset0 = my_offset;
    const std::set<std::string> types0 = my_chain_types;
    try {
        my_db.insertTransaction([&](Database& db) -> std::int64_t {
            // Maps a chain's index within this clonotype to its id in clonotype_chain, with -1 for
            // a slot not yet filled. If my_chains is 40 and there are two chains, it becomes {40,
            // 41}, and an exact chain with index 1 is linked to row 41.
            std::vector<std::int64_t> positions(static_cast<std::size_t>(clonotype.chains_size()), -1);
            std::int64_t last = -1;
            for (int i = 0; i < clonotype.chains_size(); ++i) {
                const qt::ClonotypeChain& c = clonotype.chains(i);
                // The record takes [my_offset, seq_end) and the next begins at seq_end. Consensus
                // chains of 900 and 800 followed by an exact chain of 700 give [0, 900), [900,
                // 1700) and [1700, 2400) for a first clonotype, so changing the order of these
                // loops changes every stored range.
                const std::int64_t seq_end = my_offset + GetClonotypeChainSequenceLen(c);
                Blob aa = CutCdr3Aa("clonotype_chain", c.aa_sequence(), c.v_start(), c.cdr3_start(), c.cdr3_end());
                // Absent optional indices are stored as NULL, but an absent alignment is stored as
                // start 0 and so looks the same as one that begins at 0.
                last = db.Exec(kInsertClonotypeChain,
                               {my_chains,
                                my_clonotypes,
                                Optional(c.has_u_idx(), c.u_idx()),
                                U32(c.v_idx()),
                                Optional(c.has_d_idx(), c.d_idx()),
                                U32(c.j_idx()),
                                Optional(c.has_donor_v_idx(), c.donor_v_idx()),
                                Optional(c.has_donor_j_idx(), c.donor_j_idx()),
                                U32(c.v_end_ref()),
                                U32(c.j_start_ref()),
                                my_offset,
                                seq_end,
                                U32(c.has_universal_reference_aln() ? c.universal_reference_aln().ref_start() : 0),
                                U32(c.has_donor_reference_aln() ? c.donor_reference_aln().ref_start() : 0),
                                U32(c.v_start()),
                                U32(c.v_end()),
                                U32(c.j_start()),
                                U32(c.j_end()),
                                U32(c.cdr3_start()),
                                U32(c.cdr3_end()),
                                Optional(c.has_c_idx(), c.c_idx()),
                                c.has_chain_type() ? Value(c.chain_type()) : Value(Null{}),
                                std::move(aa)});
                my_offset = seq_end;
                positions[static_cast<std::size_t>(i)] = my_chains;
                // An unset chain type reads as "" and is skipped here. One that is set but empty
                // is skipped too, although its row holds "" and not NULL.
                if (!c.chain_type().empty()) {
                    my_chain_types.insert(c.chain_type());
                }
                ++my_chains;
            }
            last = db.Exec(kInsertClonotype,
                           {my_clonotypes, U32(clonotype.frequency()), std::int64_t{clonotype.chains_size()}});
            for (const qt::ExactSubClonotype& ec : clonotype.exact_clonotypes()) {
                last = db.Exec(kInsertExactClonotype,
                               {my_exact, my_clonotypes, CellTypeEvidence(ec.has_inkt_evidence(), ec.inkt_evidence()),
                                CellTypeEvidence(ec.has_mait_evidence(), ec.mait_evidence())});
                for (const std::string& barcode : ec.cell_barcodes()) {
                    last = db.Exec(kInsertBarcode, {my_exact, barcode, GemGroupValue(barcode)});
                }
                for (const qt::ExactSubClonotypeChainInfo& info : ec.chains()) {
                    // An unset index would read as 0 and quietly attach the exact chain to the
                    // clonotype's first consensus chain.
                    if (!info.has_index()) {
                        throw trevikds::invalidWriteValueError("exact clonotype chain", "clonotype chain index",
                                                               "null");
                    }
                    if (info.index() >= positions.size()) {
                        throw trevikds::invalidWriteValueError("exact clonotype chain", "clonotype chain index",
                                                               std::to_string(info.index()));
                    }
                    const std::int64_t chain_id = positions[info.index()];
                    if (chain_id < 0) {
                        throw trevikds::invalidWriteValueError("exact clonotype chain", "clonotype chain", "null");
                    }
                    const qt::ExactSubClonotypeChain& c = info.chain();
                    // Exact chains continue the same running offset as the consensus chains, so
                    // both tables' ranges point into one shared block.
                    const std::int64_t seq_end = my_offset + GetExactSubClonotypeChainSequenceLen(c);
                    Blob nt = CutCdr3Nt(c.nt_sequence(), c.cdr3_start(), c.cdr3_end());
                    Blob aa =
                        CutCdr3Aa("exact_clonotype_chain", c.aa_sequence(), c.v_start(), c.cdr3_start(), c.cdr3_end());
                    // The two totals are meant to cover the same entries, so lists of different
                    // lengths are refused before either is summed.
                    if (c.umi_counts_size() != c.read_counts_size()) {
                        throw trevikds::invalidWriteValueError(
                            "exact clonotype chain", "umi/read counts",
                            "counts length umi: " + std::to_string(c.umi_counts_size()) +
                                " read: " + std::to_string(c.read_counts_size()));
                    }
                    // Totals in 64 bits: a 32-bit sum would wrap for large counts.
                    std::int64_t umi_total = 0, read_total = 0;
                    for (std::uint32_t u : c.umi_counts()) {
                        umi_total += u;
                    }
                    for (std::uint32_t r : c.read_counts()) {
                        read_total += r;
                    }
                    last = db.Exec(kInsertExactChain,
                                   {my_exact_chains, my_exact, chain_id, my_offset, seq_end, U32(c.v_start()),
                                    U32(c.j_end()), Optional(c.has_c_region_idx(), c.c_region_idx()),
                                    U32(c.cdr3_start()), U32(c.cdr3_end()),
                                    U32(c.has_clonotype_consensus_aln() ? c.clonotype_consensus_aln().ref_start() : 0),
                                    U32(c.has_donor_reference_aln() ? c.donor_reference_aln().ref_start() : 0),
                                    U32(c.has_universal_reference_aln() ? c.universal_reference_aln().ref_start() : 0),
                                    std::move(aa), std::move(nt), umi_total, read_total});
                    my_offset = seq_end;
                    ++my_exact_chains;
                }
                // Advanced only after the barcode and chain rows have used the current value as
                // their exact_clonotype_id.
                ++my_exact;
            }
            return last;
        });
    } catch (...) {
        my_chains = chains0;
        my_exact = exact0;
        my_exact_chains = exact_chains0;
        my_offset = offset0;
        my_chain_types = types0;
        throw;
    }
    // Incremented only after the commit, which is why my_clonotypes needs no snapshot. The first
    // call writes id 0 and reports 1 clonotype written.
    ++my_clonotypes;
    return {my_clonotypes, my_chain_types};
}

// Stores each item under its position in the message as the id. Donor items refer to universal
// items by index, and that index is stored unchanged, so reordering the items would break those
// links. An empty reference returns before any transaction is opened.
std::int64_t TrevikDBInfo::AddUniversalReference(const qt::UniversalReference& ref) {
    if (ref.items_size() == 0) {
        return 0;
    }
    return insertTransaction([&](Database& db) {
        std::int64_t offset = 0, last = 0;
        for (int i = 0; i < ref.items_size(); ++i) {
            const qt::UniversalReferenceItem& item = ref.items(i);
            const auto len = static_cast<std::int64_t>(item.nt_sequence().size());
            last = db.Exec(kInsertUniversal,
                           {std::int64_t{i}, item.display_name(), RegionText(item, 3), offset, offset + len});
            // Ranges are laid end to end from 0, apart from the clonotype offset: sequences of 300
            // and 12 bases get [0, 300) and [300, 312).
            offset += len;
        }
        return last;
    });
}

// Works as AddUniversalReference does, with its own offset starting at 0. The region is looked up
// as field 4 here and as field 3 there, because the two messages number it differently.
std::int64_t TrevikDBInfo::AddDonorReference(const qt::DonorReference& ref) {
    if (ref.items_size() == 0) {
        return 0;
    }
    return insertTransaction([&](Database& db) {
        std::int64_t offset = 0, last = 0;
        for (int i = 0; i < ref.items_size(); ++i) {
            const qt::DonorReferenceItem& item = ref.items(i);
            const std::int64_t len = GetDonorRefSequenceLen(item);
            last = db.Exec(kInsertDonor,
                           {std::int64_t{i}, U32(item.universal_idx()), U32(item.donor_idx()), item.display_name(),
                            RegionText(item, 4), U32(item.has_universal_aln() ? item.universal_aln().ref_start() : 0),
                            offset, offset + len});
            offset += len;
        }
        return last;
    });
}

// Only the value is bound as a parameter; table and column become part of the SQL text. The table
// must have the three columns scanned below. If several rows match, the first one returned is
// used, and without an ORDER BY its choice is not defined.
ExactClonotypeBarcodeRow TrevikDBInfo::getOneRowWithEqualsFilter(const std::string& table, const std::string& column,
                                                                 const Value& value) {
    Rows rows = my_db->Query("SELECT * FROM " + table + " WHERE " + column + " = ?", {value});
    if (!rows.Next()) {
        throw NoRowsError();
    }
    ExactClonotypeBarcodeRow row;
    rows.Scan("exact_clonotype_id", row.ExactClonotypeId);
    rows.Scan("barcode", row.Barcode);
    rows.Scan("gem_group", row.GemGroup);
    return row;
}

// The barcode is compared with the text as it was inserted, so a GEM barcode must include its dash
// and group number. An unknown barcode ends in NoRowsError.
std::int64_t TrevikDBInfo::GetExactClonotypeIDForBarcode(const std::string& barcode) {
    return getOneRowWithEqualsFilter("exact_clonotype_barcode", "barcode", barcode).ExactClonotypeId;
}

} // namespace peltakit::trevikfile::sqlite
