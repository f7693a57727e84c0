// Chain and gene queries that take no clonotype list filters: chains of
// chosen clonotypes, barcodes of one exact subclonotype, and two gene
// searches.

#include "peltakit/trevikfile/sqlite/query_helpers.h"

namespace peltakit::trevikfile::sqlite {

// Chains come back in no stated order, because the statement has no ORDER BY. An id given twice
// still yields its chains once, since IN is a set test. The LEFT JOINs keep a chain that has no V,
// D or J reference and leave that name NULL.
ClonotypeChainList TrevikDBInfo::GetClonotypeChainsById(const std::vector<std::int64_t>& ids) {
    static constexpr const char* kText =
        "\n\t\tSELECT cc.clonotype_id,\n\t\t\tcc.id AS chain_id,\n\t\t\tcc.chain_type,\n\t\t\turv.display_name AS "
        "vname,\n\t\t\turd.display_name AS dname,\n\t\t\turj.display_name AS jname,\n\t\t\tcc.cdr3_seq_aa\n\t\tFROM "
        "clonotype_chain cc\n\t\tJOIN clonotype cl ON cc.clonotype_id = cl.id\n\t\tLEFT JOIN universal_reference urv "
        "ON cc.v = urv.id\n\t\tLEFT JOIN universal_reference urd ON cc.d = urd.id\n\t\tLEFT JOIN universal_reference "
        "urj ON cc.j = urj.id\n\t\tWHERE cl.id IN (?)\n\t\t";
    auto [text, args] = ExpandLists(kText, {IntList(ids)});
    return internal::ReadClonotypeChains(my_db->Query(text, args));
}

// An id without barcodes gives an empty vector. Nothing sorts or deduplicates the rows here.
std::vector<std::string> TrevikDBInfo::GetBarcodesInExactClonotype(std::int64_t exact_clonotype_id) {
    Rows rows = my_db->Query("SELECT barcode FROM exact_clonotype_barcode\n\t\tWHERE exact_clonotype_id = ?",
                             {exact_clonotype_id});
    std::vector<std::string> out;
    while (rows.Next()) {
        out.push_back(rows.Text(0));
    }
    return out;
}

RefGeneList TrevikDBInfo::GetReferenceGeneList(const std::string& search) {
    // The inner SELECT picks up to 25 distinct names and the outer one returns each reference row
    // bearing such a name. The limit therefore counts names, not rows: 25 names with two rows each
    // give 50 genes.
    std::string text = "SELECT id, name\n\t\tFROM universal_reference, (\n\t\t\tSELECT DISTINCT display_name AS "
                       "name\n\t\t\tFROM universal_reference\n\t\t\tWHERE region IN ('V','D','J')\n\t\t";
    Args args;
    if (!search.empty()) {
        text += "AND display_name LIKE ?";
        args.emplace_back("%" + search + "%");
    }
    text += "\n\t\tLIMIT 25\n\t\t) AS names\n\t\tWHERE display_name = name";
    RefGeneList out;
    out.RefGenes = internal::ScanAll<RefGene>(my_db->Query(text, args), internal::Col("id", &RefGene::GeneId),
                                              internal::Col("name", &RefGene::GeneName));
    return out;
}

// Builds one member query per requested region and lets UNION merge them. With neither region
// asked for it returns early, as a union without members has no SELECT to run.
std::vector<trevikds::Gene> TrevikDBInfo::GetClonotypeGenes(const trevikds::GeneFilter& filter) {
    if (!filter.V && !filter.J) {
        return {};
    }
    // The region serves both as the column name in the join text and as a bound value, so it must
    // stay one of the fixed letters passed below. The inner join keeps just the genes that some
    // chain uses, and DISTINCT folds the repeats from many chains.
    auto member = [&](const char* region) {
        SelectQuery q;
        q.AddFrom("universal_reference")
            .AddSelect("DISTINCT universal_reference.id AS id")
            .AddSelect("universal_reference.display_name AS name")
            .AddSelect("universal_reference.region AS region")
            .AddJoin("INNER", std::string("clonotype_chain ON clonotype_chain.") + region + " = universal_reference.id")
            .AddWhere("universal_reference.region = ?", {std::string(region)});
        if (!filter.NamePrefix.empty()) {
            q.AddWhere("lower(universal_reference.display_name) LIKE lower(?)", {filter.NamePrefix + "%"});
        }
        return q;
    };
    UnionQuery u;
    if (filter.V) {
        u.AddQuery({member("V")});
    }
    if (filter.J) {
        u.AddQuery({member("J")});
    }
    // Sorting and limit apply to the merged result, so V and J genes share the 25 places.
    u.AddOrderBy({"name"}).AddLimit(25, 0);
    Rows rows = ExecuteQuery(u);
    std::vector<trevikds::Gene> out;
    while (rows.Next()) {
        trevikds::Gene g;
        g.ID = rows.Int(0);
        g.Name = rows.Text(1);
        g.Region = rows.Text(2);
        out.push_back(std::move(g));
    }
    return out;
}

} // namespace peltakit::trevikfile::sqlite
