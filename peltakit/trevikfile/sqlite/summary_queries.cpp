// Dataset-wide summaries behind the charts and per-sample views: top
// clonotypes and CDR3s, gene usage, V-J pairs, isotypes and abundance.

#include "peltakit/trevikfile/sqlite/query_helpers.h"
#include "peltakit/util/sys/equal_fold.h"

#include <algorithm>

namespace peltakit::trevikfile::sqlite {

using internal::Col;
using internal::ScanAll;

namespace {

using namespace trevikds;

// Shared isotype join, spliced into queries that alias exact_clonotype_barcode as ecb. The isotype
// is the first four characters of the C gene's name, so IGHG1 and IGHG2 both become IGHG. DISTINCT
// leaves one row per isotype and exact clonotype, so two chains of the same isotype don't double
// the barcode counts. Chains with no matching C gene drop out. The trailing whitespace lets
// callers append GROUP BY directly.
constexpr const char* kIsotypeJoin =
    "JOIN (SELECT DISTINCT SUBSTR(urc.display_name, 1, 4) AS isotype,\n\t\t\tecc.exact_clonotype_id\n\t\t\tFROM "
    "exact_clonotype_chain ecc\n\t\t\tJOIN universal_reference urc ON ecc.c = urc.id\n\t\t) isos ON "
    "ecb.exact_clonotype_id = isos.exact_clonotype_id\n\t\t";

// Each name here must match a column alias in the SQL, so rename both together.
// GetTopClonotypesForGemWells selects all eight columns, while GetTopClonotypes selects neither
// cgene nor cdr3aa.
std::vector<TopClonotype> ReadTopClonotypes(Rows rows) {
    return ScanAll<TopClonotype>(std::move(rows), Col("clonotypeid", &TopClonotype::ClonotypeId),
                                 Col("frequency", &TopClonotype::Frequency), Col("chaintype", &TopClonotype::ChainType),
                                 Col("vgene", &TopClonotype::VGene), Col("dgene", &TopClonotype::DGene),
                                 Col("jgene", &TopClonotype::JGene), Col("cgene", &TopClonotype::CGene),
                                 Col("cdr3aa", &TopClonotype::Cdr3Aa));
}

std::vector<GeneCount> ReadGeneCounts(Rows rows) {
    return ScanAll<GeneCount>(std::move(rows), Col("gene", &GeneCount::Gene), Col("frequency", &GeneCount::Frequency));
}

std::vector<GeneCountWithWell> ReadGeneCountsWithWell(Rows rows) {
    return ScanAll<GeneCountWithWell>(std::move(rows), Col("gene", &GeneCountWithWell::Gene),
                                      Col("gemwell", &GeneCountWithWell::GemWell),
                                      Col("frequency", &GeneCountWithWell::Frequency));
}

/// The region letter as it may be formatted into SQL: "d", "j" or "v".
/// This is the only client text that reaches an SQL text, so it is checked
/// here, where it is formatted.
const char* VdjColumn(const std::string& region) {
    // The result is a literal, not the argument, so the formatted text can only be one of three
    // constants. The match is case-sensitive: "V" throws, which is why the public entry points
    // lower the region first. "c" throws too, since C genes go through CGeneQuery.
    if (region == "d") {
        return "d";
    }
    if (region == "j") {
        return "j";
    }
    if (region == "v") {
        return "v";
    }
    throw invalidGeneTypeError(region);
}

// Base for both C gene counts; the caller supplies the SELECT list and adds grouping and order.
// The joins give one row per exact chain and barcode, so a barcode repeats when its exact
// clonotype has several chains, and callers need COUNT(DISTINCT ecb.barcode). Exact chains without
// a C gene are left out by the inner join.
SelectQuery CGeneQuery(const std::string& select, const std::string& chain_type) {
    SelectQuery q;
    q.AddSelect(select)
        .AddFrom("exact_clonotype_chain ecc")
        .AddJoin("", "exact_clonotype_barcode ecb ON ecc.exact_clonotype_id = ecb.exact_clonotype_id")
        .AddJoin("", "universal_reference ur ON ecc.c = ur.id");
    // An empty chain type means all chains. The chain type is read from clonotype_chain, so that
    // table is joined only when the filter needs it.
    if (!chain_type.empty()) {
        q.AddJoin("", "clonotype_chain cc ON ecc.clonotype_chain_id = cc.id");
        q.AddWhere("cc.chain_type = ?", {chain_type});
    }
    return q;
}

} // namespace

std::vector<TopClonotype> TrevikDBInfo::GetTopClonotypes(std::int64_t count) {
    // The limit sits in the subquery so that it counts clonotypes, not result rows: a count of 10
    // with two chains per clonotype gives 20 rows. The id breaks frequency ties, which keeps the
    // choice repeatable. The outer ORDER BY is needed as well, because a join need not keep a
    // subquery's order. LEFT JOINs keep chains that lack a gene, such as light chains with no D.
    static constexpr const char* kText =
        "SELECT cl.id AS clonotypeid,\n\t\t\tcl.frequency,\n\t\t\tcc.chain_type AS chaintype,\n\t\t\turv.display_name "
        "AS vgene,\n\t\t\turd.display_name AS dgene,\n\t\t\turj.display_name AS jgene\n\t\tFROM clonotype_chain cc, "
        "(SELECT id, frequency\n\t\t\tFROM clonotype\n\t\t\tORDER BY frequency DESC, id ASC\n\t\t\tLIMIT ?) AS "
        "cl\n\t\tLEFT JOIN universal_reference urv ON cc.v = urv.id\n\t\tLEFT JOIN universal_reference urd ON cc.d = "
        "urd.id\n\t\tLEFT JOIN universal_reference urj ON cc.j = urj.id\n\t\tWHERE cc.clonotype_id = "
        "cl.id\n\t\tORDER BY cl.frequency DESC, cl.id ASC\n\t\t";
    return ReadTopClonotypes(my_db->Query(kText, {count}));
}

std::vector<TopClonotype> TrevikDBInfo::GetTopClonotypesForGemWells(std::int64_t count,
                                                                    const std::vector<std::int64_t>& gem_wells) {
    ClonotypeListFilters wells;
    wells.GemWells = gem_wells;
    // The ranking must expose clonotype_id and barcode_count, which the ordering below and the
    // outer query use by name. The reported frequency is this barcode_count, not the stored
    // clonotype.frequency that GetTopClonotypes reads.
    SelectQuery ranking = createExactClonotypeQuery(&wells);
    // Order and limit go on the ranking before it is embedded, so the limit again counts
    // clonotypes and each chosen one keeps all its chain rows.
    ranking.AddOrderBy({"barcode_count DESC", "clonotype_id ASC"}).AddLimit(count, 0);
    SelectQuery q;
    q.AddSelect("cl.clonotype_id AS clonotypeid,\n\t\tcl.barcode_count AS frequency,\n\t\tcc.chain_type AS "
                "chaintype,\n\t\turv.display_name AS vgene,\n\t\turd.display_name AS dgene,\n\t\turj.display_name AS "
                "jgene,\n\t\turc.display_name AS cgene,\n\t\tcc.cdr3_seq_aa AS cdr3aa")
        .AddFrom("clonotype_chain cc")
        .AddJoinSubquery("", ranking, "cl ON cc.clonotype_id = cl.clonotype_id")
        .AddJoin("LEFT", "universal_reference urv ON cc.v = urv.id")
        .AddJoin("LEFT", "universal_reference urd ON cc.d = urd.id")
        .AddJoin("LEFT", "universal_reference urj ON cc.j = urj.id")
        .AddJoin("LEFT", "universal_reference urc ON cc.c = urc.id")
        .AddOrderBy({"cl.barcode_count DESC", "cl.clonotype_id ASC"});
    return ReadTopClonotypes(ExecuteQuery(q));
}

std::vector<TopCdr3> TrevikDBInfo::GetTopCdr3s(std::int64_t count, const std::string& chain_type) {
    // Grouping by sequence merges exact clonotypes that share a CDR3, and DISTINCT counts a
    // barcode once even if two of its chains carry that CDR3. The arguments follow the order of
    // the placeholders: chain type, then limit.
    static constexpr const char* kText =
        "SELECT COUNT(DISTINCT ecb.barcode) AS frequency,\n\t\tecc.cdr3_seq_aa AS cdr3aa\n\t\tFROM "
        "exact_clonotype_chain ecc\n\t\tJOIN clonotype_chain cc ON ecc.clonotype_chain_id = cc.id\n\t\tJOIN "
        "exact_clonotype_barcode ecb ON ecc.exact_clonotype_id = ecb.exact_clonotype_id\n\t\tWHERE cc.chain_type = ? "
        "AND ecc.cdr3_seq_aa IS NOT NULL AND ecc.cdr3_seq_aa != \"\"\n\t\tGROUP BY cdr3aa\n\t\tORDER BY frequency "
        "DESC\n\t\tLIMIT ?\n\t\t";
    return ScanAll<TopCdr3>(my_db->Query(kText, {chain_type, count}), Col("frequency", &TopCdr3::Frequency),
                            Col("cdr3aa", &TopCdr3::Cdr3Aa));
}

// Counts distinct non-empty CDR3s with no limit. Unlike GetTopCdr3s it does not join the barcodes,
// so a CDR3 whose exact clonotypes have no barcode row is still counted here.
std::int64_t TrevikDBInfo::GetTopCdr3Count(const std::string& chain_type) {
    static constexpr const char* kText =
        "SELECT COUNT(DISTINCT ecc.cdr3_seq_aa)\n\t\tFROM exact_clonotype_chain ecc\n\t\tJOIN clonotype_chain cc ON "
        "ecc.clonotype_chain_id = cc.id\n\t\tWHERE cc.chain_type = ? AND ecc.cdr3_seq_aa IS NOT NULL AND "
        "ecc.cdr3_seq_aa != \"\"\n\t\t";
    return my_db->GetInt(kText, {chain_type});
}

std::vector<std::int64_t> TrevikDBInfo::GetTopCdr3Counts(const std::vector<std::string>& chain_types) {
    // One pass over the exact chains counts the CDR3s of several chain types
    // at once: each type's count takes the CDR3s of its own rows alone (the
    // others give NULL, which COUNT leaves out), as GetTopCdr3Count's
    // condition does. The types go in groups, each count keeping a distinct
    // set of its own.
    static constexpr std::size_t kGroup = 16;
    // Results line up with chain_types by position, and a type given twice gets its count twice.
    // An empty input runs no query and returns an empty vector.
    std::vector<std::int64_t> out;
    out.reserve(chain_types.size());
    // With 20 types the groups are [0, 16) and [16, 20), giving one query of 16 counts and one of
    // 4.
    for (std::size_t begin = 0; begin < chain_types.size(); begin += kGroup) {
        const std::size_t end = std::min(chain_types.size(), begin + kGroup);
        std::string select;
        Args args;
        for (std::size_t i = begin; i < end; ++i) {
            select += i == begin ? "" : ",\n\t\t";
            select += "COUNT(DISTINCT CASE WHEN cc.chain_type = ? THEN ecc.cdr3_seq_aa END)";
            args.emplace_back(chain_types[i]);
        }
        // The types are bound twice, first for the CASE placeholders in the SELECT list and then
        // for the IN list, matching their order in the text. Two types A and B give A, B, A, B.
        // The IN list only narrows the rows; the CASE does the separation.
        args.insert(args.end(), chain_types.begin() + static_cast<std::ptrdiff_t>(begin),
                    chain_types.begin() + static_cast<std::ptrdiff_t>(end));
        Rows rows = my_db->Query("SELECT " + select +
                                     "\n\t\tFROM exact_clonotype_chain ecc\n\t\tJOIN clonotype_chain cc ON "
                                     "ecc.clonotype_chain_id = cc.id\n\t\tWHERE cc.chain_type IN (" +
                                     inQuestionMarks(end - begin) +
                                     ") AND ecc.cdr3_seq_aa IS NOT NULL AND ecc.cdr3_seq_aa != \"\"\n\t\t",
                                 args);
        // An aggregate without GROUP BY yields one row even when nothing matches, with counts of
        // 0, so a missing row is an error and not an empty result.
        if (!rows.Next()) {
            throw NoRowsError();
        }
        for (std::size_t i = begin; i < end; ++i) {
            // Columns restart at 0 in each group: type 17 in the group starting at 16 is column 1.
            out.push_back(rows.Int(static_cast<int>(i - begin)));
        }
    }
    return out;
}

// The meaning of frequency depends on the region: for C it is a count of distinct barcodes, while
// for V, D and J it is a sum of stored clonotype frequencies.
std::vector<GeneCount> TrevikDBInfo::GetGeneCounts(const std::string& region, const std::string& chain_type) {
    // Lowering lets "V" and "v" both work, and gives VdjColumn the only form it accepts. An error
    // therefore reports the lowered text.
    const std::string r = util::sys::LowerAscii(region);
    if (r == "c") {
        return GetCGeneCounts(chain_type);
    }
    if (r == "d" || r == "j" || r == "v") {
        return GetVDJGeneCounts(r, chain_type);
    }
    throw invalidGeneTypeError(r);
}

std::vector<GeneCount> TrevikDBInfo::GetCGeneCounts(const std::string& chain_type) {
    SelectQuery q = CGeneQuery("ur.display_name AS gene,\n\t\tCOUNT(DISTINCT ecb.barcode) AS frequency", chain_type);
    q.AddGroupBy({"gene"}).AddOrderBy({"gene ASC"});
    return ReadGeneCounts(ExecuteQuery(q));
}

// Builds a subquery aliased "genes", to be placed in another query's FROM. The text holds a
// placeholder when a chain type is given, so the returned arguments must travel with it. DISTINCT
// gives one row per gene and clonotype, which both callers rely on to avoid counting a clonotype
// twice.
std::pair<std::string, Args> TrevikDBInfo::GetClonotypeGeneQuery(const std::string& region,
                                                                 const std::string& chain_type) {
    const char* column = VdjColumn(region);
    SelectQuery q;
    q.AddSelect("DISTINCT display_name as gene, clonotype_id")
        .AddFrom("clonotype_chain cc")
        .AddJoin("", std::string("universal_reference ur ON cc.") + column + " = ur.id");
    q.AddAs("genes");
    if (!chain_type.empty()) {
        q.AddWhere("cc.chain_type = ?", {chain_type});
    }
    return q.GetQuery();
}

std::vector<GeneCount> TrevikDBInfo::GetVDJGeneCounts(const std::string& region, const std::string& chain_type) {
    auto [genes, args] = GetClonotypeGeneQuery(region, chain_type);
    SelectQuery q;
    // A clonotype of frequency 50 with two chains using the same V gene adds 50 to that gene, not
    // 100. If the chains use different V genes, each gene gets 50, so the totals can exceed the
    // number of cells.
    q.AddSelect("genes.gene, SUM(cl.frequency) AS frequency")
        .AddFrom("clonotype cl")
        .AddFrom(genes, args)
        .AddWhere("cl.id = genes.clonotype_id")
        .AddGroupBy({"gene"})
        .AddOrderBy({"gene ASC"});
    return ReadGeneCounts(ExecuteQuery(q));
}

std::vector<GeneCountWithWell> TrevikDBInfo::GetGeneCountsWithWell(const std::string& region,
                                                                   const std::string& chain_type) {
    const std::string r = util::sys::LowerAscii(region);
    if (r == "c") {
        return GetCGeneCountsWithWell(chain_type);
    }
    if (r == "d" || r == "j" || r == "v") {
        return GetVDJGeneCountsWithWell(r, chain_type);
    }
    throw invalidGeneTypeError(r);
}

std::vector<GeneCountWithWell> TrevikDBInfo::GetCGeneCountsWithWell(const std::string& chain_type) {
    SelectQuery q = CGeneQuery(
        "ur.display_name AS gene,\n\t\tecb.gem_group AS gemwell,\n\t\tCOUNT(DISTINCT ecb.barcode) AS frequency",
        chain_type);
    // Only the gene is ordered; the order of wells within a gene is not fixed.
    q.AddGroupBy({"gene", "gemwell"}).AddOrderBy({"gene ASC"});
    return ReadGeneCountsWithWell(ExecuteQuery(q));
}

std::vector<GeneCountWithWell> TrevikDBInfo::GetVDJGeneCountsWithWell(const std::string& region,
                                                                      const std::string& chain_type) {
    auto [genes, args] = GetClonotypeGeneQuery(region, chain_type);
    SelectQuery q;
    // The stored clonotype frequency has no split by well, so barcodes are counted instead,
    // reached through the exact clonotypes. A plain COUNT works because "genes" has one row per
    // gene and clonotype, so each barcode row meets a given gene once.
    q.AddSelect("genes.gene,\n\t\tecb.gem_group as gemwell,\n\t\tCOUNT(ecb.barcode) AS frequency")
        .AddFrom("exact_clonotype ec")
        .AddFrom(genes, args)
        .AddJoin("", "exact_clonotype_barcode ecb ON ec.id = ecb.exact_clonotype_id")
        .AddWhere("ec.clonotype_id = genes.clonotype_id")
        .AddGroupBy({"gene", "gemwell"})
        .AddOrderBy({"gene ASC"});
    return ReadGeneCountsWithWell(ExecuteQuery(q));
}

// V and J are taken from the same chain row, so genes from different chains of a clonotype are
// never paired. Chains missing either gene are left out. Keeping clonotype_id in the DISTINCT list
// leaves one row per pair and clonotype, ready for summing.
SelectQuery TrevikDBInfo::GetVJPairQuery(const std::string& chain_type) {
    SelectQuery q;
    q.AddSelect("DISTINCT urv.display_name AS vgene,\n\t\turj.display_name AS jgene,\n\t\tcc.clonotype_id")
        .AddFrom("clonotype_chain cc")
        .AddJoin("", "universal_reference urv ON cc.v = urv.id")
        .AddJoin("", "universal_reference urj ON cc.j = urj.id");
    if (!chain_type.empty()) {
        q.AddWhere("cc.chain_type = ?", {chain_type});
    }
    return q;
}

std::vector<VJPair> TrevikDBInfo::GetVJPairs(const std::string& chain_type) {
    SelectQuery q;
    // A clonotype of frequency 12 with two chains of the same V-J pair adds 12 to it, not 24.
    q.AddSelect("vj.vgene,\n\t\tvj.jgene,\n\t\tSUM(cl.frequency) AS frequency")
        .AddFrom("clonotype cl")
        .AddJoinSubquery("", GetVJPairQuery(chain_type), "vj ON cl.id = vj.clonotype_id")
        .AddGroupBy({"vgene", "jgene"})
        .AddOrderBy({"jgene DESC", "vgene ASC"});
    return ScanAll<VJPair>(ExecuteQuery(q), Col("vgene", &VJPair::VGene), Col("jgene", &VJPair::JGene),
                           Col("frequency", &VJPair::Frequency));
}

std::vector<IsotypeCount> TrevikDBInfo::GetIsotypeCounts() {
    // Barcodes count once for each isotype of their exact clonotype: 5 barcodes with IGHG and IGKC
    // chains add 5 to both, so the counts can sum to more than the number of barcodes.
    const std::string text = std::string("SELECT isos.isotype,\n\t\t\tCOUNT(ecb.barcode) AS frequency\n\t\tFROM "
                                         "exact_clonotype_barcode ecb\n\t\t") +
                             kIsotypeJoin + "GROUP BY isotype";
    return ScanAll<IsotypeCount>(my_db->Query(text), Col("isotype", &IsotypeCount::Isotype),
                                 Col("frequency", &IsotypeCount::Frequency));
}

// The join pairs every barcode of an exact clonotype with each of its isotypes, so all rows of one
// exact clonotype carry the same frequency.
std::vector<ExactClonotypeIsotype> TrevikDBInfo::GetIsotypesByExactClonotype() {
    const std::string text =
        std::string(
            "SELECT isos.exact_clonotype_id AS exactclonotypeid,\n\t\t\tisos.isotype,\n\t\t\tCOUNT(ecb.barcode) "
            "AS frequency\n\t\tFROM exact_clonotype_barcode ecb\n\t\t") +
        kIsotypeJoin + "GROUP BY isos.exact_clonotype_id, isos.isotype";
    return ScanAll<ExactClonotypeIsotype>(
        my_db->Query(text), Col("exactclonotypeid", &ExactClonotypeIsotype::ExactClonotypeId),
        Col("isotype", &ExactClonotypeIsotype::Isotype), Col("frequency", &ExactClonotypeIsotype::Frequency));
}

// Splits GetIsotypeCounts by well; adding up an isotype's wells gives its count there.
std::vector<IsotypeCountByGemWell> TrevikDBInfo::GetIsotypeCountsByGemWell() {
    const std::string text = std::string("\n\t\tSELECT isos.isotype, ecb.gem_group AS gemwell, COUNT(ecb.barcode) AS "
                                         "frequency\n\t\tFROM exact_clonotype_barcode ecb\n\t\t") +
                             kIsotypeJoin + "\n\t\tGROUP BY isos.isotype, ecb.gem_group\n\t";
    return ScanAll<IsotypeCountByGemWell>(my_db->Query(text), Col("gemwell", &IsotypeCountByGemWell::GemWell),
                                          Col("isotype", &IsotypeCountByGemWell::Isotype),
                                          Col("frequency", &IsotypeCountByGemWell::Frequency));
}

// The finest isotype split: summing over wells gives GetIsotypesByExactClonotype, and summing over
// exact clonotypes gives GetIsotypeCountsByGemWell.
std::vector<ExactIsotypeByGemWell> TrevikDBInfo::GetExactIsotypesByGemWell() {
    const std::string text =
        std::string(
            "\n\t\tSELECT isos.exact_clonotype_id AS exactclonotypeid,\n\t\t\tisos.isotype,\n\t\t\tecb.gem_group "
            "AS gemwell,\n\t\t\tCOUNT(ecb.barcode) AS frequency\n\t\tFROM exact_clonotype_barcode ecb\n\t\t") +
        kIsotypeJoin + "\n\t\tGROUP BY isos.exact_clonotype_id, isos.isotype, ecb.gem_group\n\t";
    return ScanAll<ExactIsotypeByGemWell>(
        my_db->Query(text), Col("exactclonotypeid", &ExactIsotypeByGemWell::ExactClonotypeId),
        Col("isotype", &ExactIsotypeByGemWell::Isotype), Col("frequency", &ExactIsotypeByGemWell::Frequency),
        Col("gemwell", &ExactIsotypeByGemWell::GemWell));
}

std::vector<GemWellAbundance> TrevikDBInfo::GetClonotypeAbundanceByGemWell() {
    // Abundance adds up the barcodes of all exact clonotypes under one clonotype in one well. A
    // clonotype absent from a well has no row instead of a zero. The sort runs across the whole
    // dataset, so rows of different wells are mixed, though each well's own rows still descend.
    static constexpr const char* kText =
        "SELECT ecb.gem_group AS gemwell,\n\t\t\tec.clonotype_id AS clonotypeid,\n\t\t\tCOUNT(ecb.barcode) AS "
        "abundance\n\t\tFROM exact_clonotype_barcode ecb\n\t\tJOIN exact_clonotype ec ON ecb.exact_clonotype_id = "
        "ec.id\n\t\tGROUP BY gemwell, clonotypeid\n\t\tORDER BY abundance DESC";
    return ScanAll<GemWellAbundance>(my_db->Query(kText), Col("gemwell", &GemWellAbundance::GemWell),
                                     Col("clonotypeid", &GemWellAbundance::ClonotypeId),
                                     Col("abundance", &GemWellAbundance::Abundance));
}

} // namespace peltakit::trevikfile::sqlite
