/*
 * Holds one SQL text that creates the empty tables of the working database and, after the tables
 * that need them, the indexes on their lookup columns. Tables refer to one another through plain
 * id columns without FOREIGN KEY clauses, so the engine accepts a row whose target is absent, and
 * the code that writes the rows has to keep the ids consistent. The text has many statements, so
 * it has to go through Database::ExecScript, since Database::Query prepares only the first
 * statement it is given.
 */
#include "peltakit/trevikfile/sqlite/schema.h"

namespace peltakit::trevikfile::sqlite {

// No statement says IF NOT EXISTS, so running the text on a database that already has these tables
// fails. Columns declared INTEGER PRIMARY KEY are SQLite's rowid under another name, which is why
// the last insert rowid after an insert into such a table is the row's id. Columns without NOT
// NULL need a reader that can hold NULL, such as the optional overloads of Rows::Scan.
const std::string& SchemaSQL() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const std::string kSchema = R"sql(
CREATE TABLE clonotype (
    id INTEGER PRIMARY KEY,
    frequency INTEGER NOT NULL,
    chain_count INTEGER NOT NULL
);
CREATE TABLE clonotype_chain (
    id INTEGER PRIMARY KEY,
    clonotype_id INTEGER NOT NULL,
    u INTEGER,
    v INTEGER NOT NULL,
    d INTEGER,
    j INTEGER NOT NULL,
    donor_v INTEGER,
    donor_j INTEGER,
    v_end_ref INTEGER NOT NULL,
    j_start_ref INTEGER NOT NULL,
    seq_start INTEGER NOT NULL,
    seq_end INTEGER NOT NULL,
    universal_aln_start INTEGER NOT NULL,
    donor_aln_start INTEGER NOT NULL,
    v_start INTEGER NOT NULL,
    v_end INTEGER NOT NULL,
    j_start INTEGER NOT NULL,
    j_end INTEGER NOT NULL,
    cdr3_start INTEGER NOT NULL,
    cdr3_end INTEGER NOT NULL,
    c INTEGER,
    chain_type TEXT,
    cdr3_seq_aa BLOB
);
CREATE INDEX clonotype_chain_clonotype_id ON clonotype_chain (clonotype_id);
CREATE TABLE exact_clonotype (
    id INTEGER PRIMARY KEY,
    clonotype_id INTEGER NOT NULL,
    inkt_evidence INTEGER,
    mait_evidence INTEGER
);
CREATE INDEX exact_clonotype_clonotype_id ON exact_clonotype (clonotype_id);
CREATE TABLE exact_clonotype_barcode (
    exact_clonotype_id INTEGER NOT NULL,
    barcode TEXT NOT NULL,
    gem_group INTEGER
);
CREATE INDEX exact_clonotype_barcode_exact_clonotype_id ON exact_clonotype_barcode (exact_clonotype_id);
CREATE INDEX exact_clonotype_barcode_barcode ON exact_clonotype_barcode (barcode);
CREATE TABLE exact_clonotype_chain (
    id INTEGER PRIMARY KEY,
    exact_clonotype_id INTEGER NOT NULL,
    clonotype_chain_id INTEGER NOT NULL,
    seq_start INTEGER NOT NULL,
    seq_end INTEGER NOT NULL,
    v_start INTEGER NOT NULL,
    j_end INTEGER NOT NULL,
    c INTEGER,
    cdr3_start INTEGER NOT NULL,
    cdr3_end INTEGER NOT NULL,
    clonotype_aln_start INTEGER NOT NULL,
    donor_aln_start INTEGER NOT NULL,
    universal_aln_start INTEGER NOT NULL,
    cdr3_seq_aa BLOB,
    cdr3_seq_nt BLOB,
    umi_total INTEGER NOT NULL,
    read_total INTEGER NOT NULL
);
CREATE INDEX exact_clonotype_chain_exact_clonotype_id ON exact_clonotype_chain (exact_clonotype_id);
CREATE INDEX exact_clonotype_chain_clonotype_chain_id ON exact_clonotype_chain (clonotype_chain_id);
CREATE TABLE universal_reference (
    id INTEGER PRIMARY KEY,
    display_name TEXT NOT NULL,
    region TEXT NOT NULL,
    seq_start INTEGER NOT NULL,
    seq_end INTEGER NOT NULL
);
CREATE TABLE donor_reference (
    id INTEGER PRIMARY KEY,
    universal_id INTEGER NOT NULL,
    donor_id INTEGER NOT NULL,
    display_name TEXT NOT NULL,
    region TEXT NOT NULL,
    universal_aln_start INTEGER NOT NULL,
    seq_start INTEGER NOT NULL,
    seq_end INTEGER NOT NULL
);
CREATE TABLE features (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    feature_type TEXT NOT NULL
);
CREATE TABLE antigen_metadata (
    antigen_id TEXT NOT NULL,
    allele TEXT NOT NULL,
    targeting INTEGER NOT NULL
);
CREATE INDEX antigen_metadata_antigen_id ON antigen_metadata (antigen_id);
CREATE TABLE antigen_counts (
    antigen_id TEXT NOT NULL,
    barcode TEXT NOT NULL,
    count INTEGER NOT NULL,
    specificity_score REAL NOT NULL
);
CREATE INDEX antigen_counts_antigen_id ON antigen_counts (antigen_id);
CREATE TABLE exact_clonotype_antigen_counts (
    exact_clonotype_id INTEGER NOT NULL,
    antigen_id TEXT NOT NULL,
    median_count REAL NOT NULL,
    median_specificity_score REAL NOT NULL
);
CREATE INDEX exact_clonotype_antigen_counts_exact_clonotype_id
    ON exact_clonotype_antigen_counts (exact_clonotype_id);
CREATE INDEX exact_clonotype_antigen_counts_antigen_id ON exact_clonotype_antigen_counts (antigen_id);
)sql";
    return kSchema;
}

} // namespace peltakit::trevikfile::sqlite
