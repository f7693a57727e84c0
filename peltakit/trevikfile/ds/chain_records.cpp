// Chain, consensus and reference records: one query of the working copy,
// then per row the sequence record its seq_start and seq_end point to.
// Barcode counts are computed per concerned exact subclonotype (correlated
// subqueries over the exact_clonotype_id index) rather than over the whole
// barcode table. Page orders end with an id so that pages neither repeat
// nor skip rows.

#include "peltakit/trevikfile/ds/reader.h"

#include "peltakit/trevikfile/sqlite/query_helpers.h"

namespace peltakit::trevikfile::ds {

using namespace trevikds;

namespace {

// Refers to the outer row by the alias ecc, so a query that embeds it must expose
// exact_clonotype_id under that alias. An exact subclonotype without barcodes counts as 0, not
// NULL.
constexpr const char* kBarcodeCount =
    "(SELECT count(*) FROM exact_clonotype_barcode ecb WHERE ecb.exact_clonotype_id = ecc.exact_clonotype_id)";

/// The alignment-start column and the CIGAR part of the exact-chain record.
struct AlignmentChoice {
    // Pasted into the SQL text as it stands, so it must remain one of the literals from
    // ChooseAlignment and never carry caller input.
    const char* column;
    // Zero-based index into the five-part exact-chain record. It must describe the same alignment
    // as column, or the start and the CIGAR would disagree.
    int cigar_part;
};

// Also serves as the validation of the requested type: code 1 gives the universal start with part
// 2, code 2 the clonotype start with part 4, and other codes throw. Callers run it first, so a bad
// type fails before a query is made.
AlignmentChoice ChooseAlignment(AlignmentType t) {
    switch (static_cast<std::int64_t>(t)) {
    case 1: return {"universal_aln_start", 2};
    case 2: return {"clonotype_aln_start", 4};
    default: throw invalidAlignmentType(t);
    }
}

// Takes the half-open range from begin to end, and returns an empty string when the range does not
// fit instead of clipping it. For a string of 10 characters, 4 to 7 gives three characters, while
// 4 to 11 gives none. Without the check, a negative length would turn into a huge unsigned one,
// and a begin past the end would make substr throw.
std::string Slice(const std::string& s, std::int64_t begin, std::int64_t end) {
    if (begin < 0 || end < begin || end > static_cast<std::int64_t>(s.size())) {
        return {};
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

} // namespace

std::string ChainConsensus::GetCDR3NtSequence() const { return Slice(NtSequence, CDR3Start, CDR3End); }

// The CDR3 bounds are nucleotide offsets, while the amino acid sequence is indexed from VStart,
// three nucleotides to a residue. With VStart 60, CDR3Start 360 and CDR3End 396 the slice is 100
// to 112, or 12 residues.
std::string ChainConsensus::GetCDR3AaSequence() const {
    return Slice(AaSequence, (CDR3Start - VStart) / 3, (CDR3End - VStart) / 3);
}

// Reads one row by id, then the sequence record it points to. An unknown id throws NoRowsError.
// Columns are read by position, so a change to the SELECT list must be carried through to the
// indices below.
ChainConsensus Reader::GetChainConsensusInfo(const ChainConsensusParams& p) {
    sqlite::Rows rows = my_db->GetDB().Query(
        "SELECT cc.universal_aln_start, cdr3_start, cdr3_end, u, v, d, j, c, donor_v, v_start, v_end, j_start, "
        "j_end, seq_start, seq_end FROM clonotype_chain cc WHERE cc.id = ? LIMIT 1",
        {p.ChainId});
    if (!rows.Next()) {
        throw sqlite::NoRowsError();
    }
    ChainConsensus c;
    c.UniversalAlnStart = rows.Int(0);
    c.CDR3Start = rows.Int(1);
    c.CDR3End = rows.Int(2);
    // The reference ids may be NULL and stay optional, so a missing gene is distinct from id 0.
    c.U = rows.OptInt(3);
    c.V = rows.OptInt(4);
    c.D = rows.OptInt(5);
    c.J = rows.OptInt(6);
    c.C = rows.OptInt(7);
    c.DonorV = rows.OptInt(8);
    c.VStart = rows.Int(9);
    c.VEnd = rows.Int(10);
    c.JStart = rows.Int(11);
    c.JEnd = rows.Int(12);
    // Both offsets must be copied out before Close, since they belong to the current row.
    const std::int64_t start = rows.Int(13), end = rows.Int(14);
    rows.Close();
    const std::string record = readBlockData(getSequenceInfo().ClonotypeSeqs, start, end);
    // Consensus records have six parts, unlike the five of exact-chain records, although both are
    // read through ClonotypeSeqs. Passing the wrong part count would misread the record.
    c.NtSequence = getSeqPart(record, 6, 0);
    c.AaSequence = getSeqPart(record, 6, 1);
    c.UniversalRefAaSequence = getSeqPart(record, 6, 2);
    c.UniversalRefAlnCigar = getSeqPart(record, 6, 3);
    c.DonorRefAaSequence = getSeqPart(record, 6, 4);
    return c;
}

// An unknown chain id also gives 0 here, whereas GetChainConsensusInfo throws for it.
std::int64_t Reader::GetChainConsensusUmiCount(const ChainConsensusParams& p) {
    // A chain without exact chains sums to 0, not to NULL.
    return my_db->GetDB().GetInt(
        "SELECT COALESCE(SUM(umi_total), 0) FROM exact_clonotype_chain ecc WHERE ecc.clonotype_chain_id = ?",
        {p.ChainId});
}

// Gives the total that GetClonotypeChainList pages over, using the same join and condition.
// DISTINCT is needed because the table has one row per exact chain: a subclonotype with two chains
// must count once.
std::int64_t Reader::GetExactClonotypeCount(const ClonotypeChainListFilters& f) {
    return my_db->GetDB().GetInt("SELECT count(DISTINCT exact_clonotype_id) FROM exact_clonotype_chain ecc LEFT JOIN "
                                 "clonotype_chain cc ON ecc.clonotype_chain_id = cc.id WHERE cc.clonotype_id = ?",
                                 {f.ClonotypeId});
}

// Pages by exact subclonotype, not by chain. The page query picks the subclonotypes, and the outer
// query joins back their chains, so a page boundary never splits one. StartIdx 0 and EndIdx 9
// select ten subclonotypes, which gives 20 entries if each has two chains.
ExactChainList Reader::GetClonotypeChainList(const ClonotypeChainListFilters& f) {
    const AlignmentChoice aln = ChooseAlignment(f.Alignment);
    // The ordering appears twice for two reasons: inside, it decides which subclonotypes the LIMIT
    // keeps; outside, it orders the joined rows, since a join does not preserve the order of the
    // page.
    const std::string text =
        std::string("WITH page AS (SELECT ecc.exact_clonotype_id AS exact_clonotype_id, ") + kBarcodeCount +
        " AS barcode_count FROM exact_clonotype_chain ecc LEFT JOIN clonotype_chain cc ON ecc.clonotype_chain_id = "
        "cc.id WHERE cc.clonotype_id = ? GROUP BY ecc.exact_clonotype_id ORDER BY barcode_count DESC, "
        "ecc.exact_clonotype_id ASC LIMIT ?, ?) "
        "SELECT ecc.id, ecc.clonotype_chain_id, ecc.exact_clonotype_id, ecc." +
        aln.column +
        ", ecc.seq_start, ecc.seq_end, ecc.cdr3_seq_aa, ecc.cdr3_seq_nt, ecc.v_start, ecc.umi_total, "
        "ecc.read_total, page.barcode_count, universal_reference.display_name, COALESCE(cc.chain_type, ''), "
        "(SELECT GROUP_CONCAT(DISTINCT barcode) FROM exact_clonotype_barcode ecb WHERE ecb.exact_clonotype_id = "
        "ecc.exact_clonotype_id) AS barcodes "
        "FROM page INNER JOIN exact_clonotype_chain ecc ON ecc.exact_clonotype_id = page.exact_clonotype_id "
        "LEFT JOIN universal_reference ON ecc.c = universal_reference.id "
        "LEFT JOIN clonotype_chain cc ON ecc.clonotype_chain_id = cc.id "
        "ORDER BY page.barcode_count DESC, ecc.exact_clonotype_id ASC, ecc.id ASC";
    // "LIMIT a, b": offset StartIdx, EndIdx - StartIdx + 1 exact subclonotypes (EndIdx inclusive).
    sqlite::Rows rows =
        my_db->GetDB().Query(text, {f.ClonotypeId, f.StartIdx, trevikds::InclusiveWindowSize(f.StartIdx, f.EndIdx)});
    // Fetched once ahead of the loop, as the same block locations serve all rows.
    const TrevikSequenceInfo seqs = getSequenceInfo();
    ExactChainList out;
    while (rows.Next()) {
        ExactChain c;
        c.Id = rows.Int(0);
        c.ClonotypeChainId = rows.Int(1);
        c.ExactClonotypeId = rows.Int(2);
        c.AlnStart = rows.Int(3);
        const std::int64_t start = rows.Int(4), end = rows.Int(5);
        // A NULL CDR3 becomes an empty string, while a missing C gene name below stays an empty
        // optional.
        c.Cdr3Aa = rows.OptText(6).value_or("");
        c.Cdr3Nt = rows.OptText(7).value_or("");
        c.VStart = rows.Int(8);
        c.UmiCount = rows.Int(9);
        c.ReadCount = rows.Int(10);
        c.BarcodeCount = rows.Int(11);
        c.CName = rows.OptText(12);
        c.ChainType = rows.Text(13);
        // GROUP_CONCAT yields NULL when there are no barcodes, and the list then stays empty. The
        // names are distinct, whereas BarcodeCount counts table rows.
        if (const auto barcodes = rows.OptText(14)) {
            c.Barcodes = sqlite::internal::SplitComma(*barcodes);
        }
        const std::string record = readBlockData(seqs.ClonotypeSeqs, start, end);
        c.NtSequence = getSeqPart(record, 5, 0);
        // Uses the part chosen together with the column behind AlnStart, so both describe the same
        // alignment.
        c.Cigar = getSeqPart(record, 5, aln.cigar_part);
        out.Chains.push_back(std::move(c));
    }
    return out;
}

// Pages over the exact chains of one consensus chain, one row each. StartIdx 20 with EndIdx 10
// skips 20 rows and returns up to ten, unlike GetClonotypeChainList, where EndIdx is an inclusive
// position. The CDR3 texts, chain type, barcodes and ClonotypeChainId are not selected and keep
// their defaults.
ExactChainList Reader::GetExactChainList(const ExactChainListFilters& f) {
    const AlignmentChoice aln = ChooseAlignment(f.Alignment);
    const std::string text = std::string("SELECT ecc.id, ecc.exact_clonotype_id, ecc.") + aln.column +
                             ", ecc.seq_start, ecc.seq_end, ecc.v_start, ecc.umi_total, ecc.read_total, " +
                             kBarcodeCount +
                             " AS barcode_count, universal_reference.display_name FROM exact_clonotype_chain ecc "
                             "LEFT JOIN universal_reference ON ecc.c = universal_reference.id WHERE "
                             "ecc.clonotype_chain_id = ? ORDER BY barcode_count DESC, ecc.id ASC LIMIT ?, ?";
    // "LIMIT a, b": offset StartIdx, at most EndIdx rows (EndIdx is a count here).
    sqlite::Rows rows = my_db->GetDB().Query(text, {f.ChainId, f.StartIdx, f.EndIdx});
    const TrevikSequenceInfo seqs = getSequenceInfo();
    ExactChainList out;
    while (rows.Next()) {
        ExactChain c;
        c.Id = rows.Int(0);
        c.ExactClonotypeId = rows.Int(1);
        c.AlnStart = rows.Int(2);
        const std::int64_t start = rows.Int(3), end = rows.Int(4);
        c.VStart = rows.Int(5);
        c.UmiCount = rows.Int(6);
        c.ReadCount = rows.Int(7);
        c.BarcodeCount = rows.Int(8);
        c.CName = rows.OptText(9);
        const std::string record = readBlockData(seqs.ClonotypeSeqs, start, end);
        c.NtSequence = getSeqPart(record, 5, 0);
        c.Cigar = getSeqPart(record, 5, aln.cigar_part);
        out.Chains.push_back(std::move(c));
    }
    return out;
}

// Counts with the same chain condition as GetExactChainList and ignores the window, so it is the
// total for paging.
std::int64_t Reader::GetExactChainCount(const ExactChainListFilters& f) {
    return my_db->GetDB().GetInt("SELECT count(*) FROM exact_clonotype_chain ecc WHERE ecc.clonotype_chain_id = ?",
                                 {f.ChainId});
}

// Adds the barcode count once per exact-chain row, so a subclonotype with two rows under this
// chain contributes twice.
std::int64_t Reader::GetExactChainBarcodeCountTotal(const ExactChainListFilters& f) {
    // A chain without exact chains sums to 0, not to NULL.
    return my_db->GetDB().GetInt(std::string("SELECT COALESCE(SUM(") + kBarcodeCount +
                                     "), 0) FROM exact_clonotype_chain ecc WHERE ecc.clonotype_chain_id = ?",
                                 {f.ChainId});
}

// Returns all exact chains of the chain without a window, in the same order as GetExactChainList.
// Only the sequence asked for is filled in.
ExactChainList Reader::GetExactChainListForExport(const ExactChainExportFilters& f) {
    sqlite::Rows rows = my_db->GetDB().Query(
        std::string("SELECT ecc.id, ecc.exact_clonotype_id, ecc.seq_start, ecc.seq_end, ecc.v_start, ") +
            kBarcodeCount +
            " AS barcode_count FROM exact_clonotype_chain ecc WHERE ecc.clonotype_chain_id = ? ORDER BY barcode_count "
            "DESC, ecc.id ASC",
        {f.ChainId});
    const TrevikSequenceInfo seqs = getSequenceInfo();
    ExactChainList out;
    while (rows.Next()) {
        ExactChain c;
        c.Id = rows.Int(0);
        c.ExactClonotypeId = rows.Int(1);
        const std::int64_t start = rows.Int(2), end = rows.Int(3);
        c.VStart = rows.Int(4);
        c.BarcodeCount = rows.Int(5);
        const std::int64_t type = static_cast<std::int64_t>(f.Sequence);
        // Other sequence types are not an error: both sequences stay empty and the block read is
        // skipped for each row.
        if (type == 1 || type == 2) {
            const std::string record = readBlockData(seqs.ClonotypeSeqs, start, end);
            if (type == 1) {
                c.NtSequence = getSeqPart(record, 5, 0);
            } else {
                c.AaSequence = getSeqPart(record, 5, 1);
            }
        }
        out.Chains.push_back(std::move(c));
    }
    return out;
}

// An empty starred list means no restriction, not an empty result.
std::vector<ExportClonotypeChain> Reader::GetClonotypeChainListForExport(std::int64_t clonotype_id,
                                                                         const std::vector<std::int64_t>& starred) {
    // V, D and J names come from the consensus chain, but the C name comes from the exact chain,
    // so it can differ between rows of one chain. The D name is coalesced because the D gene may
    // be absent.
    std::string text =
        std::string("SELECT cc.id, cc.clonotype_id, ecc.exact_clonotype_id, ") + kBarcodeCount +
        " AS barcode_count, urv.display_name AS vname, COALESCE(urd.display_name, '') AS dname, urj.display_name AS "
        "jname, urc.display_name AS cname, ecc.cdr3_seq_aa, ecc.cdr3_seq_nt, ecc.seq_start, ecc.seq_end "
        "FROM exact_clonotype_chain ecc LEFT JOIN clonotype_chain cc ON cc.id = ecc.clonotype_chain_id "
        "LEFT JOIN universal_reference urv ON cc.v = urv.id LEFT JOIN universal_reference urd ON cc.d = urd.id "
        "LEFT JOIN universal_reference urj ON cc.j = urj.id LEFT JOIN universal_reference urc ON ecc.c = urc.id "
        "WHERE cc.clonotype_id = ?";
    sqlite::Args args{clonotype_id};
    if (!starred.empty()) {
        // The single placeholder stands for the whole list and only works once ExpandLists has
        // processed the text. Its argument is appended after clonotype_id to match the order of
        // the placeholders.
        text += " AND ecc.exact_clonotype_id IN (?)";
        args.emplace_back(sqlite::IntList(starred));
    }
    // Has to be added last, because the optional condition above still belongs to the WHERE
    // clause.
    text += " ORDER BY barcode_count DESC, ecc.exact_clonotype_id ASC, ecc.id ASC";
    auto [expanded, expanded_args] = sqlite::ExpandLists(text, args);
    sqlite::Rows rows = my_db->GetDB().Query(expanded, expanded_args);
    const TrevikSequenceInfo seqs = getSequenceInfo();
    std::vector<ExportClonotypeChain> out;
    while (rows.Next()) {
        ExportClonotypeChain c;
        c.ChainID = rows.Int(0);
        c.ClonotypeID = rows.Int(1);
        c.ExactSubClonotypeID = rows.Int(2);
        c.NumberBarcodes = rows.Int(3);
        c.VGene = rows.Text(4);
        c.DGene = rows.Text(5);
        c.JGene = rows.Text(6);
        // The C gene and the CDR3 texts can be NULL and are exported as empty strings.
        c.CGene = rows.OptText(7).value_or("");
        c.Cdr3Aa = rows.OptText(8).value_or("");
        c.Cdr3Nt = rows.OptText(9).value_or("");
        const std::string record = readBlockData(seqs.ClonotypeSeqs, rows.Int(10), rows.Int(11));
        c.NtSequence = getSeqPart(record, 5, 0);
        c.AaSequence = getSeqPart(record, 5, 1);
        out.push_back(std::move(c));
    }
    return out;
}

// Looks up one universal reference and its sequence; an unknown id throws NoRowsError before any
// block is read.
UniversalReferenceInfo Reader::GetUniversalReferenceInfo(std::int64_t id) {
    sqlite::Rows rows = my_db->GetDB().Query(
        "SELECT id, display_name, seq_start, seq_end FROM universal_reference WHERE id = ? LIMIT 1", {id});
    if (!rows.Next()) {
        throw sqlite::NoRowsError();
    }
    // The sequence is left empty here and filled in after the row is closed.
    UniversalReferenceInfo info{rows.Int(0), rows.Text(1), {}};
    const std::int64_t start = rows.Int(2), end = rows.Int(3);
    rows.Close();
    // A universal reference record has a single part, the nucleotide sequence itself.
    info.NtSequence = getSeqPart(readBlockData(getSequenceInfo().UniversalRefSeqs, start, end), 1, 0);
    return info;
}

// Works like GetUniversalReferenceInfo but reads from the donor block, and also returns the id and
// alignment start that tie the donor sequence to its universal reference.
DonorReferenceInfo Reader::GetDonorReferenceInfo(std::int64_t id) {
    sqlite::Rows rows = my_db->GetDB().Query("SELECT id, display_name, universal_id, universal_aln_start, seq_start, "
                                             "seq_end FROM donor_reference WHERE id = ? LIMIT 1",
                                             {id});
    if (!rows.Next()) {
        throw sqlite::NoRowsError();
    }
    DonorReferenceInfo info{rows.Int(0), rows.Text(1), rows.Int(2), rows.Int(3), {}, {}};
    const std::int64_t start = rows.Int(4), end = rows.Int(5);
    rows.Close();
    const std::string record = readBlockData(getSequenceInfo().DonorRefSeqs, start, end);
    // Donor records have two parts: the nucleotide sequence, then the CIGAR that goes with the
    // universal alignment start.
    info.NtSequence = getSeqPart(record, 2, 0);
    info.Cigar = getSeqPart(record, 2, 1);
    return info;
}

} // namespace peltakit::trevikfile::ds
