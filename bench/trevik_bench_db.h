#pragma once

// The working database of the repertoire benchmarks, generated with SQL:
// 1,000,000 clonotypes (3 chains each: 3,000,000 clonotype chains and
// 3,000,000 exact chains, one exact subclonotype of two barcodes per
// clonotype, frequencies 2 to 98). CDR3s are stored as text so that the
// sqlite3 shell's built-in LIKE and ours select the same rows.

#include "peltakit/trevikfile/sqlite/schema.h"
#include "peltakit/trevikfile/sqlite/trevik_db_info.h"

#include <string>

namespace bench {

inline constexpr const char* kBenchRepertoireFill = R"sql(
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
BEGIN;
INSERT INTO universal_reference VALUES (0,'IGHV1','V',0,0),(1,'IGHD2','D',0,0),(2,'IGHJ4','J',0,0),
    (3,'IGHG1','C',0,0),(4,'IGKV3','V',0,0),(5,'IGKJ1','J',0,0),(6,'IGKC','C',0,0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO clonotype SELECT i, 2 + (i * 7919) % 97, 3 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO exact_clonotype SELECT i, i, 0, 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999999)
INSERT INTO exact_clonotype_barcode SELECT i / 2, printf('%016d-1', i), 1 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999999)
INSERT INTO clonotype_chain SELECT i, i / 3, NULL, CASE i % 3 WHEN 0 THEN 0 ELSE 4 END,
    CASE i % 3 WHEN 0 THEN 1 ELSE NULL END, CASE i % 3 WHEN 0 THEN 2 ELSE 5 END, NULL, NULL, 0, 0,
    i * 40, i * 40 + 40, 0, 0, 0, 10, 20, 40, 9, 24, CASE i % 3 WHEN 0 THEN 3 ELSE 6 END,
    CASE i % 3 WHEN 0 THEN 'IGH' ELSE 'IGK' END,
    'CAS' || substr('ACDEFGHIKLMNPQRSTVWY', (i * 7) % 20 + 1, 1) || substr('ACDEFGHIKLMNPQRSTVWY', i % 20 + 1, 1) || 'F'
    FROM n;
INSERT INTO exact_clonotype_chain SELECT id, clonotype_id, id, seq_start, seq_end, 0, 40, c, 9, 24, 0, 0, 0,
    cdr3_seq_aa, 'TGTGCGAGCTCGTTT', 5, 50 FROM clonotype_chain;
COMMIT;
)sql";

/// Creates the schema at `path` and fills it.
inline void WriteBenchRepertoireDatabase(const std::string& path) {
    auto w = peltakit::trevikfile::sqlite::TrevikDBInfo::OpenTrevikDBInfoForWriting(path);
    w->GetDB().ExecScript(peltakit::trevikfile::sqlite::SchemaSQL());
    w->GetDB().ExecScript(kBenchRepertoireFill);
}

} // namespace bench
