// Clonotype list queries: how each field of a ClonotypeListFilters record
// becomes SQL, and the page, export, totals and barcode operations.
//
// Field groups:
//  - count thresholds (NClonotypeBarcodes): "(frequency <op> ?)" on the outer
//    query; the bare name is the clonotype table's stored frequency where the
//    query reads `clonotype`, the clonotype subquery's column in the export;
//  - gene filters (GeneIds, VGeneIDs, JGeneIDs): the ids of clonotypes with a
//    chain meeting every gene condition at once;
//  - exact-clonotype filters (Barcode, TypeEvidence 1-4, Cdr3Aa, Cdr3Nt,
//    Isotype of exactly 4 bytes, GemWells, ExactClonotypeIds, AgUmiCounts,
//    AgSpecificityScores): conditions on exact subclonotype barcodes,
//    counted per clonotype by the exact clonotype subquery;
//  - paging (StartIdx, EndIdx): the page query's LIMIT and OFFSET only.

#include "peltakit/trevikfile/sqlite/query_helpers.h"

#include <algorithm>

namespace peltakit::trevikfile::sqlite {

namespace {

using trevikds::ClonotypeListFilters;

// Holds a reference to the filter, so it must not outlive it. The callers here pass it as a
// temporary that is used up within one AddNumericOperatorWhere call.
struct IntThreshold final : NumericOperator {
    explicit IntThreshold(const trevikds::IntNumericFilter& f) : filter(f) {}
    std::string SQLOperator() const override { return filter.SQLOperator(); }
    Value SQLValue() const override { return filter.Value; }
    const trevikds::IntNumericFilter& filter;
};

// Same borrowing rule as IntThreshold, with a floating-point value bound instead of an integer.
struct RealThreshold final : NumericOperator {
    explicit RealThreshold(const trevikds::Float64NumericFilter& f) : filter(f) {}
    std::string SQLOperator() const override { return filter.SQLOperator(); }
    Value SQLValue() const override { return filter.Value; }
    const trevikds::Float64NumericFilter& filter;
};

// A text of any other length counts as no isotype filter, and every user of the field asks this
// function so that they agree.
bool IsotypeFilter(const ClonotypeListFilters& f) { return f.Isotype.size() == 4; }

// Each threshold becomes its own AND condition, so two of them can form a range, such as >= 2 and
// <= 10. A null record adds nothing.
void AddCountThresholds(SelectQuery& q, const ClonotypeListFilters* f) {
    if (f == nullptr) {
        return;
    }
    for (const auto& t : f->NClonotypeBarcodes) {
        q.AddNumericOperatorWhere("frequency", IntThreshold(t));
    }
}

/// Adds the expanded "<text>" condition for a non-empty integer list.
void AddExpandedList(SelectQuery& q, const char* text, const std::vector<std::int64_t>& values) {
    auto [expanded, args] = ExpandLists(text, {IntList(values)});
    q.AddWhere(std::move(expanded), std::move(args));
}

} // namespace

namespace internal {

// Columns are read by name, so a query may list them in any order as long as its aliases match
// these names.
static ClonotypeChain ScanClonotypeChain(const Rows& rows) {
    ClonotypeChain c;
    rows.Scan("clonotype_id", c.ClonotypeId);
    rows.Scan("frequency", c.Frequency);
    rows.Scan("chain_count", c.ChainCount);
    rows.Scan("chain_id", c.ChainId);
    rows.Scan("chain_type", c.ChainType);
    rows.Scan("vname", c.V);
    rows.Scan("dname", c.D);
    rows.Scan("jname", c.J);
    rows.Scan("cdr3_seq_aa", c.Cdr3AaSeq);
    return c;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty string
// rather than an empty vector.
std::vector<std::string> SplitComma(const std::string& text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        // The piece is stored before the end test, so the text after the last comma is not lost.
        out.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (comma == std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    return out;
}

ClonotypeChainList ReadClonotypeChains(Rows rows) {
    ClonotypeChainList out;
    while (rows.Next()) {
        out.ClonotypeChains.push_back(ScanClonotypeChain(rows));
    }
    return out;
}

} // namespace internal

using internal::Col;
using internal::ReadClonotypeChains;
using internal::ScanAll;
using internal::SplitComma;

// Decides whether frequency is the stored number or a count of matching barcodes. It must name
// each field that addExactClonotypeFilters acts on; a field left out here would be ignored by the
// page and the totals whenever it is the sole filter set.
bool hasExactClonotypeFilter(const ClonotypeListFilters* f) {
    if (f == nullptr) {
        return false;
    }
    return !f->Barcode.empty() || trevikds::Valid(f->TypeEvidence) || !f->Cdr3Aa.empty() || !f->Cdr3Nt.empty() ||
           IsotypeFilter(*f) || !f->GemWells.empty() || !f->ExactClonotypeIds.empty() || !f->AgUmiCounts.empty() ||
           !f->AgSpecificityScores.empty();
}

// Ids within a group are alternatives, while the groups must all hold for the same cc2 row. For
// {{5,7},{9}} the text has two parenthesised conditions joined by AND, and the arguments are
// 5,7,5,7,5,7,9,9,9. Empty groups are skipped, so the text can be empty even when the outer list
// is not.
std::pair<std::string, Args> makeGeneIdFilter(const std::vector<std::vector<std::int64_t>>& gene_ids) {
    std::string text;
    Args args;
    for (const auto& group : gene_ids) {
        if (group.empty()) {
            continue;
        }
        const std::string marks = inQuestionMarks(group.size());
        if (!text.empty()) {
            text += " AND ";
        }
        text += "(cc2.v IN (" + marks + ") OR cc2.d IN (" + marks + ") OR cc2.j IN (" + marks + "))";
        // The whole group is bound once per column, v, d and j, because the placeholders are
        // positional and the marks appear three times.
        for (int k = 0; k < 3; ++k) {
            for (std::int64_t id : group) {
                args.emplace_back(id);
            }
        }
    }
    return {std::move(text), std::move(args)};
}

// No value means that no gene filter is set, which callers must test before using the query. When
// GeneIds holds nothing but empty groups and the other lists are empty, the query has no WHERE and
// yields each clonotype that has a chain. Ids may repeat, once per matching chain; callers absorb
// that with IN or GROUP BY.
std::optional<SelectQuery> createClonotypeGeneFilterQuery(const ClonotypeListFilters* f) {
    if (f == nullptr || (f->GeneIds.empty() && f->VGeneIDs.empty() && f->JGeneIDs.empty())) {
        return std::nullopt;
    }
    SelectQuery q;
    q.AddSelect("cc2.clonotype_id").AddFrom("clonotype_chain cc2");
    if (!f->GeneIds.empty()) {
        auto [text, args] = makeGeneIdFilter(f->GeneIds);
        if (!text.empty()) {
            q.AddWhere(std::move(text), std::move(args));
        }
    }
    if (!f->VGeneIDs.empty()) {
        Args args(f->VGeneIDs.begin(), f->VGeneIDs.end());
        q.AddWhere("cc2.v IN (" + inQuestionMarks(f->VGeneIDs.size()) + ")", std::move(args));
    }
    if (!f->JGeneIDs.empty()) {
        Args args(f->JGeneIDs.begin(), f->JGeneIDs.end());
        q.AddWhere("cc2.j IN (" + inQuestionMarks(f->JGeneIDs.size()) + ")", std::move(args));
    }
    return q;
}

// Yields one row per clonotype with at least one matching barcode; a clonotype without one has no
// row, so an inner join on this query drops it. COUNT needs DISTINCT because the chain join added
// by the filters repeats a barcode for each matching chain.
SelectQuery createExactClonotypeQuery(const ClonotypeListFilters* f) {
    SelectQuery q;
    q.AddSelect("ec.clonotype_id,\n\t\tCOUNT(DISTINCT ecb.barcode) AS barcode_count")
        .AddFrom("exact_clonotype_barcode ecb")
        .AddJoin("", "exact_clonotype ec ON ecb.exact_clonotype_id = ec.id")
        .AddGroupBy({"ec.clonotype_id"});
    addExactClonotypeFilters(q, f);
    return q;
}

// Expects a query that already has exact_clonotype as ec and exact_clonotype_barcode in its FROM
// or joins, as the conditions name them. It adds joins and conditions but no select items, so the
// counting query and the barcode listings can share it.
void addExactClonotypeFilters(SelectQuery& q, const ClonotypeListFilters* f) {
    if (f == nullptr) {
        return;
    }
    if (!f->Barcode.empty()) {
        q.AddWhere("barcode = ?", {f->Barcode});
    }
    // One join serves the CDR3 and isotype conditions together, so a single chain must meet them
    // all. It has to be added before the urc join below, whose ON clause reads ecc.
    if (!f->Cdr3Aa.empty() || !f->Cdr3Nt.empty() || IsotypeFilter(*f)) {
        q.AddJoin("", "exact_clonotype_chain ecc ON ec.id = ecc.exact_clonotype_id");
    }
    addCdr3Filters(q, f);
    if (IsotypeFilter(*f)) {
        q.AddJoin("", "universal_reference urc ON ecc.c = urc.id");
        // The four bytes are a prefix: "IGHG" also finds "IGHG1" and "IGHG2".
        q.AddWhere("urc.display_name LIKE ?", {f->Isotype + "%"});
    }
    // Value 2 does not exclude barcodes that also have MAIT evidence, while 4 asks for both kinds.
    // Values outside 1 to 4 add no condition.
    switch (static_cast<std::uint64_t>(f->TypeEvidence)) {
    case 1: q.AddWhere("inkt_evidence = 0 AND mait_evidence = 0"); break;
    case 2: q.AddWhere("inkt_evidence = 1"); break;
    case 3: q.AddWhere("mait_evidence = 1"); break;
    case 4: q.AddWhere("inkt_evidence = 1 AND mait_evidence = 1"); break;
    default: break;
    }
    if (!f->GemWells.empty()) {
        AddExpandedList(q, "gem_group IN (?)", f->GemWells);
    }
    if (!f->ExactClonotypeIds.empty()) {
        AddExpandedList(q, "ec.id IN (?)", f->ExactClonotypeIds);
    }
    if (!f->AgUmiCounts.empty() || !f->AgSpecificityScores.empty()) {
        addAntigenFilters(q, f);
    }
}

// Both conditions read ecc, so the caller must have joined exact_clonotype_chain under that alias.
void addCdr3Filters(SelectQuery& q, const ClonotypeListFilters* f) {
    if (f == nullptr) {
        return;
    }
    if (!f->Cdr3Aa.empty()) {
        q.AddWhere("ecc.cdr3_seq_aa LIKE ?", {convertCdr3Search(f->Cdr3Aa)});
    }
    if (!f->Cdr3Nt.empty()) {
        q.AddWhere("ecc.cdr3_seq_nt LIKE ?", {convertCdr3Search(f->Cdr3Nt)});
    }
}

// Turns the search into a LIKE pattern that matches anywhere in the sequence. A '.' stands for
// exactly one character and '*' is dropped, so "CAS.F*" becomes "%CAS_F%".
std::string convertCdr3Search(const std::string& search) {
    std::string out = "%";
    for (char c : search) {
        if (c == '*') {
            continue;
        }
        out += c == '.' ? '_' : c;
    }
    out += '%';
    return out;
}

// Each filter joins the counts table again under its own numbered alias, so conditions on several
// antigens can hold for one exact subclonotype. The antigen id is tested in the ON clause: in
// WHERE it would remove subclonotypes that have no row for that antigen. With the outer join and
// COALESCE these count as 0, so "< 5" keeps them and "> 0" does not.
void addAntigenFilters(SelectQuery& q, const ClonotypeListFilters* f) {
    if (f == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < f->AgUmiCounts.size(); ++i) {
        const auto& filter = f->AgUmiCounts[i];
        const std::string alias = "ag_counts_" + std::to_string(i);
        q.AddJoin("LEFT OUTER",
                  "exact_clonotype_antigen_counts AS " + alias + " ON ec.id = " + alias + ".exact_clonotype_id AND " +
                      alias + ".antigen_id = ?",
                  {filter.AntigenID});
        for (const auto& t : filter.Operators) {
            q.AddNumericOperatorWhere("COALESCE(" + alias + ".median_count, 0)", IntThreshold(t));
        }
    }
    for (std::size_t i = 0; i < f->AgSpecificityScores.size(); ++i) {
        const auto& filter = f->AgSpecificityScores[i];
        // The prefix differs from the one used for counts, because both lists start at index 0 and
        // may join the same table in one query.
        const std::string alias = "ag_specificity_scores" + std::to_string(i);
        q.AddJoin("LEFT OUTER",
                  "exact_clonotype_antigen_counts AS " + alias + " ON ec.id = " + alias + ".exact_clonotype_id AND " +
                      alias + ".antigen_id = ?",
                  {filter.AntigenID});
        for (const auto& t : filter.Operators) {
            q.AddNumericOperatorWhere("COALESCE(" + alias + ".median_specificity_score, 0)", RealThreshold(t));
        }
    }
}

// Adds the frequency column to a query that has clonotype joined as cl. With exact-clonotype
// filters the inner join also narrows the list to clonotypes that have a matching barcode, so this
// call filters as well as selects.
void addFrequencyToClonotypeQuery(SelectQuery& q, const ClonotypeListFilters* f) {
    if (hasExactClonotypeFilter(f)) {
        const SelectQuery ecq = createExactClonotypeQuery(f);
        q.AddSelect("ecq.barcode_count AS frequency");
        q.AddJoinSubquery("INNER", ecq, "ecq ON cl.id = ecq.clonotype_id");
    } else {
        q.AddSelect("cl.frequency");
    }
}

namespace {

/// The chain rows of the clonotype list with `select`: every chain of every
/// clonotype `f` lets through, with the gene names joined when `gene_names`,
/// in list order (frequency DESC, clonotype id ASC).
SelectQuery ClonotypeSummaryRowsQuery(const ClonotypeListFilters* f, std::string select, bool gene_names) {
    // The caller's select text comes first and addFrequencyToClonotypeQuery appends the frequency
    // column later, so callers need not name it themselves.
    SelectQuery q;
    q.AddSelect(std::move(select)).AddFrom("clonotype_chain cc").AddJoin("", "clonotype cl ON cc.clonotype_id = cl.id");
    if (gene_names) {
        q.AddJoin("LEFT", "universal_reference urv ON cc.v = urv.id")
            .AddJoin("LEFT", "universal_reference urd ON cc.d = urd.id")
            .AddJoin("LEFT", "universal_reference urj ON cc.j = urj.id");
    }
    AddCountThresholds(q, f);
    addFrequencyToClonotypeQuery(q, f);
    if (auto genes = createClonotypeGeneFilterQuery(f); genes && !genes->IsEmpty()) {
        // Testing the clonotype id, not the chain, keeps all chains of a matching clonotype,
        // including those that do not carry the gene.
        q.AddWhereInSubquery("cc.clonotype_id", *genes);
    }
    // In ORDER BY, SQLite takes the bare name as the output column, so under exact-clonotype
    // filters the list is sorted by the counted barcodes. The thresholds in WHERE still compare
    // the stored number. The id breaks ties, which keeps pages stable between calls.
    q.AddOrderBy({"frequency DESC, cl.id ASC"});
    return q;
}

/// The page query of GetClonotypeSummaryList without its limit.
SelectQuery ClonotypeSummaryPageQuery(const ClonotypeListFilters* f) {
    return ClonotypeSummaryRowsQuery(
        f,
        "cc.clonotype_id,\n\t\tchain_count,\n\t\tcc.id AS chain_id,\n\t\tcc.chain_type,\n\t\turv.display_name "
        "AS vname,\n\t\turd.display_name AS dname,\n\t\turj.display_name AS jname,\n\t\tcc.cdr3_seq_aa",
        true);
}

/// The most clonotypes GetClonotypeSummaryListFromRuns names in its query;
/// a window of more is read as GetClonotypeSummaryList reads it.
constexpr std::size_t kMaxWindowClonotypes = 1000;

} // namespace

// Guards the half-open window [StartIdx, EndIdx). Equal indices are refused too, so after this
// check the record is not null and the window holds at least one row.
void CheckClonotypeListIndices(const ClonotypeListFilters* f) {
    if (f == nullptr) {
        throw trevikds::invalidIndexError("No indexes provided for clonotype list", 0, 0);
    }
    if (f->StartIdx < 0 || f->EndIdx < 0) {
        throw trevikds::invalidIndexError("At least one clonotype list index is negative.", f->StartIdx, f->EndIdx);
    }
    if (f->EndIdx <= f->StartIdx) {
        throw trevikds::invalidIndexError("List start index greater than end index.", f->StartIdx, f->EndIdx);
    }
}

ClonotypeChainList TrevikDBInfo::GetClonotypeSummaryList(const ClonotypeListFilters* f) {
    // Must run first, because the limit below reads the record without a null test.
    CheckClonotypeListIndices(f);
    SelectQuery q = ClonotypeSummaryPageQuery(f);
    // The window counts chain rows, not clonotypes: [50, 75) becomes LIMIT 25 OFFSET 50, and a
    // clonotype's chains may be split between two pages.
    q.AddLimit(f->EndIdx - f->StartIdx, f->StartIdx);
    return ReadClonotypeChains(ExecuteQuery(q));
}

// Reads the same window without sorting the whole list, by first finding which clonotypes it
// touches. The runs must belong to the same filters, be in list order and start at row 0. With
// runs of 2, 3 and 2 rows and the window [3, 6), the first run is passed over, the other two are
// named and skip is 1, which gives LIMIT 3 OFFSET 1.
ClonotypeChainList TrevikDBInfo::GetClonotypeSummaryListFromRuns(const ClonotypeListFilters* f,
                                                                 const std::vector<ClonotypeRowRun>& runs) {
    CheckClonotypeListIndices(f);
    // The clonotypes whose rows meet the window, and the rows of the first
    // one before it.
    std::vector<std::int64_t> ids;
    std::int64_t row = 0, skip = 0;
    for (const ClonotypeRowRun& run : runs) {
        // Runs that begin at or after the end of the window cannot add rows.
        if (row >= f->EndIdx) {
            break;
        }
        if (row + run.Rows > f->StartIdx) {
            if (ids.empty()) {
                // Set for the first clonotype alone, since the later ones begin inside the window.
                skip = std::max<std::int64_t>(f->StartIdx - row, 0);
            }
            ids.push_back(run.ClonotypeId);
        }
        row += run.Rows;
    }
    // The window lies past the rows the runs cover, so the answer is empty and no query is needed.
    if (ids.empty()) {
        return ClonotypeChainList{};
    }
    if (ids.size() > kMaxWindowClonotypes) {
        return GetClonotypeSummaryList(f);
    }
    // The same query and order over those clonotypes alone. Rows of one
    // clonotype tie in the order; the engine keeps tied rows in the order it
    // reads them (the clonotype's chains by id, whether it scans the chain
    // table or its clonotype index), so the rows come as the page has them.
    SelectQuery q = ClonotypeSummaryPageQuery(f);
    // The filters of f stay in force beside the id list, because the frequency column may be a
    // count that depends on them.
    AddExpandedList(q, "cc.clonotype_id IN (?)", ids);
    // The offset is relative to the first named clonotype, so StartIdx would skip too far here.
    q.AddLimit(f->EndIdx - f->StartIdx, skip);
    return ReadClonotypeChains(ExecuteQuery(q));
}

// Returned runs are cut to the window. With clonotypes of 2, 3 and 2 chain rows and the window [3,
// 6), the first is used up by skip, the second gives 2 rows and the third gives 1. Runs that are
// to feed GetClonotypeSummaryListFromRuns must therefore come from a window that starts at 0.
std::vector<ClonotypeRowRun> TrevikDBInfo::GetClonotypeSummaryListRuns(const ClonotypeListFilters* f) {
    CheckClonotypeListIndices(f);
    // One row per clonotype with the number of its chain rows, sorted as the
    // page sorts them: a million chains are counted without sorting each.
    // The page's gene-name joins are left out: each is a LEFT JOIN on the
    // reference table's integer primary key, so it neither adds nor drops a
    // row.
    SelectQuery q =
        ClonotypeSummaryRowsQuery(f, "cl.id AS clonotype_id,\n\t\tchain_count,\n\t\tCOUNT(*) AS chain_rows", false);
    // Makes COUNT(*) a count per clonotype. The other selected columns depend on the clonotype
    // alone, so they have one value within each group.
    q.AddGroupBy({"cl.id"});
    Rows rows = ExecuteQuery(q);
    const int id = rows.ColumnIndex("clonotype_id");
    const int count = rows.ColumnIndex("chain_count");
    const int chain_rows = rows.ColumnIndex("chain_rows");
    // The frequency is read too, so that a NULL fails the read as it fails
    // the page's rows.
    const int frequency = rows.ColumnIndex("frequency");
    // The window [StartIdx, EndIdx) of the chain rows, as the page's LIMIT
    // and OFFSET take it.
    std::int64_t skip = f->StartIdx;
    std::int64_t left = f->EndIdx - f->StartIdx;
    std::vector<ClonotypeRowRun> out;
    // Testing left first avoids fetching another row once the window is full.
    while (left > 0 && rows.Next()) {
        std::int64_t n = rows.Int(chain_rows);
        // The whole clonotype lies before the window. When n equals skip, the next clonotype
        // starts exactly at StartIdx.
        if (n <= skip) {
            skip -= n;
            continue;
        }
        n = std::min(n - skip, left);
        skip = 0;
        left -= n;
        (void)rows.Int(frequency);
        out.push_back({rows.Int(id), rows.Int(count), n});
    }
    return out;
}

// Returns the query without running it. The outer part lists chains with a non-empty type, and the
// subquery cl2 decides which clonotypes take part and supplies their frequency.
SelectQuery TrevikDBInfo::GetClonotypeSummaryListWithChainsForExportQuery(const ClonotypeListFilters* f) {
    SelectQuery q;
    q.AddSelect("cc.clonotype_id,\n\t\tcc.chain_type,\n\t\tcc.id AS chain_id,\n\t\tcc.seq_start,\n\t\tcc.seq_end,\n\t\t"
                "cc.cdr3_start,\n\t\tcc.cdr3_end,\n\t\tcc.cdr3_seq_aa,\n\t\tcc.v_start,\n\t\turv.display_name AS "
                "vname,\n\t\turd.display_name AS dname,\n\t\turj.display_name AS jname,\n\t\turc.display_name AS "
                "cname,\n\t\tfrequency")
        .AddFrom("clonotype_chain cc")
        .AddJoin("LEFT", "universal_reference urv ON cc.v = urv.id")
        .AddJoin("LEFT", "universal_reference urd ON cc.d = urd.id")
        .AddJoin("LEFT", "universal_reference urj ON cc.j = urj.id")
        .AddJoin("LEFT", "universal_reference urc ON cc.c = urc.id")
        .AddWhere("cc.chain_type != '' AND cc.chain_type IS NOT NULL");
    // The clonotype table is read inside cl2 alone, so with exact-clonotype filters these
    // thresholds compare the counted barcodes, unlike those of the page query.
    AddCountThresholds(q, f);
    SelectQuery cl2;
    // The gene query becomes the base of cl2 and already selects the clonotype id. Without gene
    // filters an equal select over all chains takes its place, so the steps below work on either.
    if (auto genes = createClonotypeGeneFilterQuery(f); genes && !genes->IsEmpty()) {
        cl2 = std::move(*genes);
    } else {
        cl2.AddSelect("cc2.clonotype_id").AddFrom("clonotype_chain cc2");
    }
    cl2.AddJoin("", "clonotype cl ON cc2.clonotype_id = cl.id");
    addFrequencyToClonotypeQuery(cl2, f);
    // Grouping leaves one row per clonotype. Without it, a clonotype with two chains would appear
    // twice in cl2 and the outer join would return four chain rows instead of two.
    cl2.AddGroupBy({"cc2.clonotype_id, frequency"}).AddOrderBy({"frequency DESC, cl.id ASC"});
    q.AddJoinSubquery("INNER", cl2, "cl2 ON cl2.clonotype_id = cc.clonotype_id");
    // The order inside a joined subquery does not bind the outer result, so it is sorted again
    // here, with chain type and chain id settling the order within a clonotype.
    q.AddOrderBy({"frequency DESC, cc.clonotype_id ASC, chain_type ASC, cc.id ASC"});
    return q;
}

// Computes all four totals in one aggregate row. Genes are tested with IN rather than by a join,
// so a clonotype with several matching chains is summed once. If nothing matches, COUNT gives 0
// while SUM and MAX give NULL.
ClonotypeListSummaryMetrics TrevikDBInfo::GetClonotypeListMetrics(const ClonotypeListFilters* f) {
    SelectQuery q;
    q.AddSelect("COUNT(DISTINCT cl.id) AS clonotypes,\n\t\tSUM(cl.chain_count) AS chains").AddFrom("clonotype cl");
    AddCountThresholds(q, f);
    // Barcodes and the largest frequency then come from the barcodes that pass the filters, while
    // chains still sums the stored chain_count.
    if (hasExactClonotypeFilter(f)) {
        q.AddSelect("SUM(ecq.barcode_count) AS barcodes,\n\t\t\tMAX(ecq.barcode_count) AS max_frequency");
        q.AddJoinSubquery("INNER", createExactClonotypeQuery(f), "ecq ON cl.id = ecq.clonotype_id");
    } else {
        q.AddSelect("SUM(frequency) AS barcodes,\n\t\t\tMAX(frequency) AS max_frequency");
    }
    if (auto genes = createClonotypeGeneFilterQuery(f); genes && !genes->IsEmpty()) {
        q.AddWhereInSubquery("cl.id", *genes);
    }
    Rows rows = ExecuteQuery(q);
    // An aggregate without GROUP BY returns a row even for an empty list, so this throw does not
    // stand for "no clonotypes".
    if (!rows.Next()) {
        throw NoRowsError();
    }
    ClonotypeListSummaryMetrics m;
    rows.Scan("clonotypes", m.ClonotypeCount);
    rows.Scan("chains", m.ChainCount);
    rows.Scan("barcodes", m.BarcodeCount);
    rows.Scan("max_frequency", m.MaxFrequency);
    return m;
}

// Has joins and conditions but no select list. Callers must add one before running it, because a
// SelectQuery without select items renders as an empty text.
SelectQuery TrevikDBInfo::getAllClonotypeListBarcodesQuery(const ClonotypeListFilters* f) {
    SelectQuery q;
    q.AddFrom("exact_clonotype_barcode ecb")
        .AddJoin("", "exact_clonotype ec ON ecb.exact_clonotype_id = ec.id")
        .AddJoin("", "clonotype cl ON ec.clonotype_id = cl.id");
    AddCountThresholds(q, f);
    addExactClonotypeFilters(q, f);
    if (auto genes = createClonotypeGeneFilterQuery(f); genes && !genes->IsEmpty()) {
        q.AddWhereInSubquery("cl.id", *genes);
    }
    return q;
}

trevikds::ClonotypeBarcodeList TrevikDBInfo::GetAllClonotypeListBarcodes(const ClonotypeListFilters* f) {
    SelectQuery q = getAllClonotypeListBarcodesQuery(f);
    // DISTINCT is needed because the filters may join chains, which repeats a barcode for each
    // matching chain.
    q.AddSelect("DISTINCT ec.clonotype_id AS clonotypeid,\n\t\tbarcode,\n\t\tchain_count AS chaincount");
    using Barcode = trevikds::ClonotypeBarcode;
    trevikds::ClonotypeBarcodeList out;
    out.Barcodes = ScanAll<Barcode>(ExecuteQuery(q), Col("barcode", &Barcode::Barcode),
                                    Col("clonotypeid", &Barcode::ClonotypeId), Col("chaincount", &Barcode::ChainCount));
    return out;
}

// Gathers each clonotype's barcodes into one text and splits it again. GROUP_CONCAT with DISTINCT
// takes no separator argument and joins with a comma, which SplitComma relies on; a barcode must
// therefore contain no comma. The order within a group is not fixed.
trevikds::ClonotypeBarcodeGroups TrevikDBInfo::GetClonotypeBarcodeGroups(const ClonotypeListFilters* f) {
    SelectQuery q = getAllClonotypeListBarcodesQuery(f);
    q.AddSelect("ec.clonotype_id AS clonotypeid, GROUP_CONCAT(DISTINCT barcode)").AddGroupBy({"clonotypeid"});
    Rows rows = ExecuteQuery(q);
    trevikds::ClonotypeBarcodeGroups out;
    while (rows.Next()) {
        out.push_back({rows.Int(0), SplitComma(rows.Text(1))});
    }
    return out;
}

// Applies the exact-clonotype filters of f but not its gene filters, count thresholds or paging. A
// null record lists all barcodes of the clonotype.
std::vector<std::string> TrevikDBInfo::GetBarcodesInClonotype(std::int64_t clonotype_id,
                                                              const ClonotypeListFilters* f) {
    SelectQuery q;
    q.AddSelect("DISTINCT barcode")
        .AddFrom("exact_clonotype ec")
        .AddJoin("", "exact_clonotype_barcode ecb ON ecb.exact_clonotype_id = ec.id")
        .AddWhere("clonotype_id = ?", {clonotype_id});
    addExactClonotypeFilters(q, f);
    Rows rows = ExecuteQuery(q);
    std::vector<std::string> out;
    while (rows.Next()) {
        out.push_back(rows.Text(0));
    }
    return out;
}

} // namespace peltakit::trevikfile::sqlite
