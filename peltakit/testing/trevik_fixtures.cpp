/*
 * Turns repertoire text into a complete Trevik file that tests can open. The text goes through
 * protoc into binary form and is parsed into one QuellonOutputs message, which then feeds two
 * products that must agree: a SQLite database filled by the trevikfile writer and three sequence
 * blocks concatenated here. Both are added to a PeltaFileBuilder, and what each add returns is
 * placed in the section JSON, so a section can be ended only after its blocks are in. Options
 * change single parts of this path and leave the rest alone.
 */
#include "peltakit/testing/trevik_fixtures.h"

#include "peltakit/trevikconverter/protoio/quellon_types/types.pb.h"
#include "peltakit/trevikfile/sqlite/schema.h"
#include "peltakit/trevikfile/trevik_reader.h"
#include "peltakit/util/sys/subprocess.h"

#include <cstdio>
#include <stdexcept>

namespace peltakit::testing {

namespace {

namespace fs = std::filesystem;
namespace qt = quellon::types;
using nlohmann::ordered_json;

/// Runs a command line made of fixed text and paths this file created, with
/// the test's own standard streams.
void RunShell(const std::string& command) {
    // The shell is needed for the < and > redirections in the command. The inherited streams carry
    // what is not redirected, such as protoc's error text, into the test's own output.
    util::sys::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", command};
    options.stdin_stream = {util::sys::StreamTarget::kInherit, {}};
    options.stdout_stream = {util::sys::StreamTarget::kInherit, {}};
    options.stderr_stream = {util::sys::StreamTarget::kInherit, {}};
    const int status = util::sys::Subprocess::Spawn(options).Wait();
    // Throwing on a non-zero status keeps callers from reading an output file that a failed
    // command left empty or half written.
    if (status != 0) {
        throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
    }
}

// Single quotes stop the shell from interpreting spaces or dollar signs in a path. The path must
// not hold a single quote itself, as that would end the quoting early.
std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// `mode` is --encode or --decode and takes the message type name after it as its argument, so the
// two must stay adjacent. The compiled-in paths are inserted unquoted, unlike the scratch paths,
// and must therefore hold no spaces.
std::string ProtocCommand(const char* mode) {
    return std::string(PELTA_PROTOC) + " " + mode +
           " quellon.types.QuellonOutputs --proto_path=" + PELTA_QUELLON_PROTO_DIR + " types.proto";
}

Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Gem wells 1 and 2 match the barcode suffixes -1 and -2 in SmallRepertoireText, and the donor and
// the tissue column match its metadata block. A text that uses other wells needs its own
// sample_metadata to describe them.
ordered_json DefaultSampleMetadata() {
    return ordered_json::parse(R"({"AdditionalColumns":["tissue"],"Donors":["donor1"],"PerGemWellInfo":{
        "1":{"Donor":"donor1","Origin":"blood","LibraryId":"lib1","AdditionalData":{"tissue":"pbmc"}},
        "2":{"Donor":"donor1","Origin":"tumor","LibraryId":"lib2","AdditionalData":{"tissue":"lung"}}}})");
}

} // namespace

Bytes EncodeQuellonOutputs(const std::string& text, const fs::path& scratch_dir) {
    // The file names are fixed, so a second call with the same directory overwrites both files.
    // Tests that run at the same time need separate directories.
    const fs::path in = scratch_dir / "quellon.txt", out = scratch_dir / "quellon.pb";
    WriteFile(in, BytesOf(text));
    RunShell(ProtocCommand("--encode") + " < " + Quoted(in) + " > " + Quoted(out));
    return ReadFile(out);
}

std::string DecodeQuellonOutputs(const Bytes& bytes, const fs::path& scratch_dir) {
    // The roles of the two files are swapped compared with EncodeQuellonOutputs: decoding in the
    // same directory replaces the text that was encoded there.
    const fs::path in = scratch_dir / "quellon.pb", out = scratch_dir / "quellon.txt";
    WriteFile(in, bytes);
    RunShell(ProtocCommand("--decode") + " < " + Quoted(in) + " > " + Quoted(out));
    const Bytes text = ReadFile(out);
    return std::string(text.begin(), text.end());
}

TrevikFixture WriteTrevikFixture(const fs::path& dir, const std::string& name, const std::string& quellon_text,
                                 const TrevikFixtureOptions& options) {
    // The fixture directory doubles as the scratch directory, so quellon.txt and quellon.pb stay
    // behind next to the fixture.
    const Bytes encoded = EncodeQuellonOutputs(quellon_text, dir);
    qt::QuellonOutputs outputs;
    // The partial parse does not insist on required fields, so a test text may leave some out. It
    // still fails on bytes that are not a valid message.
    if (!outputs.ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size()))) {
        throw std::runtime_error("tool output does not decode");
    }

    TrevikFixture fixture;
    fixture.path = dir / (name + ".trevik");
    fixture.db_path = dir / (name + ".source.db");
    // A database left by an earlier call with the same name would already hold tables and rows
    // when the schema script runs. Removing a file that does not exist is not an error.
    fs::remove(fixture.db_path);
    {
        auto db = trevikfile::sqlite::TrevikDBInfo::OpenTrevikDBInfoForWriting(fixture.db_path.string());
        // The schema must exist before the first insert. With synchronous=OFF SQLite does not wait
        // for the disk, which is faster and acceptable for a file that can be rebuilt at will.
        db->GetDB().ExecScript("PRAGMA synchronous=OFF;" + trevikfile::sqlite::SchemaSQL());
        db->AddUniversalReference(outputs.universal_reference());
        db->AddDonorReference(outputs.donor_reference());
        // One inserter serves the whole loop and is called once per clonotype, in message order.
        // The sequence loops below walk the same message in the same order.
        auto insert = db->InitializeClonotypeCounts();
        for (const qt::Clonotype& c : outputs.clonotypes()) {
            (*insert)(c);
        }
        db->InsertFeatures(options.features);
        db->InsertAntigenMetadata(options.antigen_metadata);
        db->InsertAntigenCounts(options.antigen_counts);
        db->InsertExactClonotypeAntigenCounts(options.exact_clonotype_antigen_counts);
        // The file is read back as plain bytes further down, so the database has to be closed
        // first.
        db->Close();
    }

    // Sequence blocks, records end to end in the writer's order.
    std::string universal, donor, clonotype_seqs;
    // Sequences are joined without separators, so a record can be found only by offset and length.
    // In the small repertoire the first two items take 10 and 3 bytes, the third starts at offset
    // 13, and the whole block is 41 bytes.
    for (const auto& item : outputs.universal_reference().items()) {
        universal += item.nt_sequence();
    }
    for (const auto& item : outputs.donor_reference().items()) {
        donor += trevikfile::DonorRefSequenceRecord(item);
    }
    // For each clonotype the consensus chains come first, then the chains of each exact
    // subclonotype in turn. The small repertoire gives 2+2+1, 2+2 and 1+1 records, 11 in all.
    // Changing the nesting or the order would shift the offsets of later records.
    for (const qt::Clonotype& c : outputs.clonotypes()) {
        for (const auto& chain : c.chains()) {
            clonotype_seqs += trevikfile::ClonotypeChainSequenceRecord(chain);
        }
        for (const auto& ec : c.exact_clonotypes()) {
            for (const auto& info : ec.chains()) {
                clonotype_seqs += trevikfile::ExactSubClonotypeChainSequenceRecord(info.chain());
            }
        }
    }
    // Taken before any block compression, so it is the length of the plain sequence data whatever
    // sequence_compression says.
    fixture.clonotype_seqs_size = static_cast<std::int64_t>(clonotype_seqs.size());

    PeltaFileBuilder b;
    b.BeginSection();
    // The Uuids in this function are constants, so fixtures built with the same options carry the
    // same identifiers.
    ordered_json section = SectionObject("5f0c3a1e-0d3b-4c55-8f7e-1a2b3c4d5e6f", options.format_version);
    // Set even when no run follows, so that the key is present with an empty array instead of
    // missing.
    section["Runs"] = ordered_json::array();
    if (options.with_run) {
        ordered_json run_metadata = {{"Chains", options.chains}, {"HasAntigenSignal", options.has_antigen_signal}};
        section["Runs"].push_back({{"Name", "run1"},
                                   {"Description", "small repertoire"},
                                   {"Uuid", "7a9e2c44-5b1d-4f3a-9c8e-0d1e2f3a4b5c"},
                                   {"FormatVersion", options.format_version},
                                   {"Metadata", b.AddJson(run_metadata, 25, Compression::Raw)},
                                   {"RunType", options.run_type}});
    }
    // The switch comes after the generated database has been written, so that file stays on disk.
    // The returned db_path names the supplied file, and it still matches what is embedded.
    if (options.database_file) {
        fixture.db_path = *options.database_file;
    }
    const Bytes db_bytes = ReadFile(fixture.db_path);
    const auto db_size = static_cast<std::int64_t>(db_bytes.size());
    // The extra brace level makes an array holding one object; with one level fewer, array() would
    // take the name/value pairs as its elements. The size delta changes only the declared size,
    // not the bytes: 4096 bytes with a delta of 1 are declared as 4097.
    section["Databases"] =
        ordered_json::array({{{"Name", "clonotypes"},
                              {"Uuid", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                              {"FormatVersion", options.format_version},
                              {"ParentUuid", ""},
                              {"Database", b.AddBlock(db_bytes, 28, db_size + options.database_size_delta, 0,
                                                      options.database_compression)}}});
    // Each call adds a block to the open section and returns the value that describes it. The size
    // passed is the uncompressed byte count, also when the block is compressed.
    auto seqBlock = [&](const std::string& s) {
        const Bytes bytes = BytesOf(s);
        return b.AddBlock(bytes, 8, static_cast<std::int64_t>(bytes.size()), 0, options.sequence_compression);
    };
    // Braced initializers are evaluated left to right, so the three blocks are added in the order
    // written here. Moving an entry also moves its block in the file.
    section["SequenceInfos"] = ordered_json::array({{{"Name", "sequences"},
                                                     {"Uuid", "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a"},
                                                     {"FormatVersion", options.format_version},
                                                     {"ParentUuid", ""},
                                                     {"UniversalRefSeqs", seqBlock(universal)},
                                                     {"DonorRefSeqs", seqBlock(donor)},
                                                     {"ClonotypeSeqs", seqBlock(clonotype_seqs)}}});
    // A caller's sample_metadata replaces the default as a whole; the two are not merged.
    section["SampleMetadata"] = ordered_json::array(
        {{{"Name", "samples"},
          {"Uuid", "3e4f5a6b-7c8d-4e9f-0a1b-2c3d4e5f6a7b"},
          {"FormatVersion", options.format_version},
          {"ParentUuid", ""},
          {"Contents", b.AddJson(options.sample_metadata.value_or(DefaultSampleMetadata()), 25, Compression::Raw)}}});
    SectionOptions section_options;
    section_options.version = options.format_version;
    // By now `section` holds the entries of all its blocks. Nothing more can be added to section 0
    // after this call.
    b.EndSection(section, section_options);
    if (options.client_state) {
        b.BeginSection();
        // This section has its own fixed version, so a fixture with an older format_version still
        // gets a 5.0.0 client state.
        ordered_json mutable_section = SectionObject("4f5a6b7c-8d9e-4f0a-1b2c-3d4e5f6a7b8c", "5.0.0");
        // The JSON is stored as given, without passing through ClientStateFromJson, so a test can
        // also plant a state that the reader refuses.
        mutable_section["ClientState"] = *options.client_state;
        SectionOptions saved;
        saved.version = "5.0.0";
        b.EndSection(mutable_section, saved);
    }
    b.WriteTo(fixture.path);
    return fixture;
}

// The string is built on the first call and lives until the program ends, so the returned
// reference can be kept.
const std::string& SmallRepertoireText() {
    // The parts depend on each other. Positions are zero-based with an exclusive end: the first
    // heavy chain has 33 bases for 11 amino acids, and its CDR3 at 9 to 24 is 15 bases, CASSF.
    // Each frequency equals the clonotype's barcode count, 6+3=9 for the first. Gene fields such
    // as v_idx refer to ref_idx. The third clonotype has a light chain only, with the same
    // sequence as the first one's, so a search for that CDR3 finds both. No chain uses TRBV9.
    static const std::string kText = R"pb(
version: "test-1.0"
metadata { additional_columns: "tissue" donors: "donor1" }
universal_reference {
  items { ref_idx: 0 display_name: "IGHV1" region: V nt_sequence: "ACGTACGTAC" }
  items { ref_idx: 1 display_name: "IGHD2" region: D nt_sequence: "GGG" }
  items { ref_idx: 2 display_name: "IGHJ4" region: J nt_sequence: "TTTT" }
  items { ref_idx: 3 display_name: "IGHG1" region: C nt_sequence: "CCCC" }
  items { ref_idx: 4 display_name: "IGKV3" region: V nt_sequence: "AAAA" }
  items { ref_idx: 5 display_name: "IGKJ1" region: J nt_sequence: "GGTT" }
  items { ref_idx: 6 display_name: "IGKC" region: C nt_sequence: "CCGG" }
  items { ref_idx: 7 display_name: "IGHM" region: C nt_sequence: "CATG" }
  items { ref_idx: 8 display_name: "TRBV9" region: V nt_sequence: "ACGT" }
}
donor_reference {
  items { universal_idx: 0 donor_idx: 0 display_name: "IGHV1" region: V nt_sequence: "ACGTACGTAA" universal_aln { ref_start: 0 cigar: "10M" } }
  items { universal_idx: 4 donor_idx: 0 display_name: "IGKV3" region: V universal_aln { ref_start: 3 cigar: "" } }
}
num_clonotypes: 3
clonotypes {
    chains { nt_sequence: "ATGGCCAAGTGTGCGAGCTCGTTTTGGGGCCAA" v_idx: 0 d_idx: 1 j_idx: 2 c_idx: 3 donor_v_idx: 0 universal_reference: "" universal_reference_aln { ref_start: 2 cigar: "5S10=1X3D4=" } donor_reference: "" donor_reference_aln { ref_start: 1 cigar: "33M" } v_start: 0 v_end: 12 v_end_ref: 12 j_start: 24 j_start_ref: 0 j_end: 33 cdr3_start: 9 cdr3_end: 24 chain_type: "IGH" aa_sequence: "MAKCASSFWGQ" aa_sequence_universal: "MAK" aa_sequence_donor: "MAR" }
    chains { nt_sequence: "GACATCCAGTGTCAGCAGTATTTCGGC" v_idx: 4 j_idx: 5 c_idx: 6 universal_reference: "" universal_reference_aln { ref_start: 2 cigar: "5S10=1X3D4=" } donor_reference: "" donor_reference_aln { ref_start: 1 cigar: "27M" } v_start: 0 v_end: 12 v_end_ref: 12 j_start: 21 j_start_ref: 0 j_end: 27 cdr3_start: 9 cdr3_end: 21 chain_type: "IGK" aa_sequence: "DIQCQQYFG" aa_sequence_universal: "MAK" aa_sequence_donor: "MAR" }
    exact_clonotypes {
      chains { index: 0 chain { nt_sequence: "ATGGCCAAGTGTGCGAGCTCGTTTTGGGGCCAA" aa_sequence: "MAKCASSFWGQ" v_start: 0 j_end: 33 c_region_idx: 3 cdr3_start: 9 cdr3_end: 24 umi_counts: 3 umi_counts: 4 read_counts: 10 read_counts: 20 contig_ids: "contig_1" clonotype_consensus_aln { ref_start: 0 cigar: "33=" } donor_reference_aln { ref_start: 1 cigar: "33M" } universal_reference_aln { ref_start: 2 cigar: "33M" } } }
      chains { index: 1 chain { nt_sequence: "GACATCCAGTGTCAGCAGTATTTCGGC" aa_sequence: "DIQCQQYFG" v_start: 0 j_end: 27 c_region_idx: 6 cdr3_start: 9 cdr3_end: 21 umi_counts: 5 read_counts: 50 contig_ids: "contig_1" clonotype_consensus_aln { ref_start: 0 cigar: "27=" } donor_reference_aln { ref_start: 1 cigar: "27M" } universal_reference_aln { ref_start: 2 cigar: "27M" } } }
      cell_barcodes: "CTAAAAAAAAAAAAAA-1"
      cell_barcodes: "ATTTGTCAAAAAAAAA-1"
      cell_barcodes: "TGGTCTTAAAAAAAAA-1"
      cell_barcodes: "GGCTATCCAAAAAAAA-1"
      cell_barcodes: "CGATTGTCAAAAAAAA-1"
      cell_barcodes: "AGTGGGCGAAAAAAAA-1"
      inkt_evidence { AlphaChainGeneMatch: false AlphaChainJunctionMatch: false BetaChainGeneMatch: false BetaChainJunctionMatch: false }
      mait_evidence { AlphaChainGeneMatch: false AlphaChainJunctionMatch: false BetaChainGeneMatch: true BetaChainJunctionMatch: false }
    }
    exact_clonotypes {
      chains { index: 0 chain { nt_sequence: "ATGGCCAAGTGTGCGAGCTCGTTTTGGGGCCAA" aa_sequence: "MAKCASSFWGQ" v_start: 0 j_end: 33 c_region_idx: 7 cdr3_start: 9 cdr3_end: 24 umi_counts: 2 read_counts: 7 contig_ids: "contig_1" clonotype_consensus_aln { ref_start: 0 cigar: "33=" } donor_reference_aln { ref_start: 1 cigar: "33M" } universal_reference_aln { ref_start: 2 cigar: "33M" } } }
      cell_barcodes: "TCGGCGTGAAAAAAAA-2"
      cell_barcodes: "GCCGAGCTAAAAAAAA-2"
      cell_barcodes: "CCAGTCTTAAAAAAAA-2"
    }
  frequency: 9
}
clonotypes {
    chains { nt_sequence: "ATGGCCAAGTGTGCGAGGGATTACTGGGGCCAA" v_idx: 0 j_idx: 2 c_idx: 3 universal_reference: "" universal_reference_aln { ref_start: 2 cigar: "5S10=1X3D4=" } donor_reference: "" donor_reference_aln { ref_start: 1 cigar: "33M" } v_start: 0 v_end: 12 v_end_ref: 12 j_start: 24 j_start_ref: 0 j_end: 33 cdr3_start: 9 cdr3_end: 24 chain_type: "IGH" aa_sequence: "MAKCARDYWGQ" aa_sequence_universal: "MAK" aa_sequence_donor: "MAR" }
    chains { nt_sequence: "GACATCCAGTGTCAGCAGTCGTTCGGC" v_idx: 4 j_idx: 5 c_idx: 6 universal_reference: "" universal_reference_aln { ref_start: 2 cigar: "5S10=1X3D4=" } donor_reference: "" donor_reference_aln { ref_start: 1 cigar: "27M" } v_start: 0 v_end: 12 v_end_ref: 12 j_start: 21 j_start_ref: 0 j_end: 27 cdr3_start: 9 cdr3_end: 21 chain_type: "IGK" aa_sequence: "DIQCQQSFG" aa_sequence_universal: "MAK" aa_sequence_donor: "MAR" }
    exact_clonotypes {
      chains { index: 0 chain { nt_sequence: "ATGGCCAAGTGTGCGAGGGATTACTGGGGCCAA" aa_sequence: "MAKCARDYWGQ" v_start: 0 j_end: 33 c_region_idx: 3 cdr3_start: 9 cdr3_end: 24 umi_counts: 3 umi_counts: 4 read_counts: 10 read_counts: 20 contig_ids: "contig_1" clonotype_consensus_aln { ref_start: 0 cigar: "33=" } donor_reference_aln { ref_start: 1 cigar: "33M" } universal_reference_aln { ref_start: 2 cigar: "33M" } } }
      chains { index: 1 chain { nt_sequence: "GACATCCAGTGTCAGCAGTCGTTCGGC" aa_sequence: "DIQCQQSFG" v_start: 0 j_end: 27 c_region_idx: 6 cdr3_start: 9 cdr3_end: 21 umi_counts: 3 umi_counts: 4 read_counts: 10 read_counts: 20 contig_ids: "contig_1" clonotype_consensus_aln { ref_start: 0 cigar: "27=" } donor_reference_aln { ref_start: 1 cigar: "27M" } universal_reference_aln { ref_start: 2 cigar: "27M" } } }
      cell_barcodes: "ACTCGCCACAAAAAAA-1"
      cell_barcodes: "TAGCCCTACAAAAAAA-1"
      cell_barcodes: "GACCACCCCAAAAAAA-1"
      cell_barcodes: "CAACTATCCAAAAAAA-1"
      cell_barcodes: "AATAGACGCAAAAAAA-1"
      inkt_evidence { AlphaChainGeneMatch: true AlphaChainJunctionMatch: false BetaChainGeneMatch: false BetaChainJunctionMatch: false }
      mait_evidence { AlphaChainGeneMatch: false AlphaChainJunctionMatch: false BetaChainGeneMatch: false BetaChainJunctionMatch: false }
    }
  frequency: 5
}
clonotypes {
    chains { nt_sequence: "GACATCCAGTGTCAGCAGTATTTCGGC" v_idx: 4 j_idx: 5 universal_reference: "" universal_reference_aln { ref_start: 2 cigar: "5S10=1X3D4=" } donor_reference: "" donor_reference_aln { ref_start: 1 cigar: "27M" } v_start: 0 v_end: 12 v_end_ref: 12 j_start: 21 j_start_ref: 0 j_end: 27 cdr3_start: 9 cdr3_end: 21 chain_type: "IGK" aa_sequence: "DIQCQQYFG" aa_sequence_universal: "MAK" aa_sequence_donor: "MAR" }
    exact_clonotypes {
      chains { index: 0 chain { nt_sequence: "GACATCCAGTGTCAGCAGTATTTCGGC" aa_sequence: "DIQCQQYFG" v_start: 0 j_end: 27 cdr3_start: 9 cdr3_end: 21 umi_counts: 1 umi_counts: 1 read_counts: 4 read_counts: 4 contig_ids: "contig_1" clonotype_consensus_aln { ref_start: 0 cigar: "27=" } donor_reference_aln { ref_start: 1 cigar: "27M" } universal_reference_aln { ref_start: 2 cigar: "27M" } } }
      cell_barcodes: "TTCACATGCAAAAAAA-2"
      cell_barcodes: "GTAAAACTCAAAAAAA-2"
      cell_barcodes: "CTTTGTGTCAAAAAAA-2"
      cell_barcodes: "ATGTCTAAGAAAAAAA-2"
      cell_barcodes: "TGCTATGAGAAAAAAA-2"
      inkt_evidence { AlphaChainGeneMatch: false AlphaChainJunctionMatch: false BetaChainGeneMatch: false BetaChainJunctionMatch: false }
      mait_evidence { AlphaChainGeneMatch: false AlphaChainJunctionMatch: false BetaChainGeneMatch: false BetaChainJunctionMatch: false }
    }
  frequency: 5
}
)pb";
    return kText;
}

} // namespace peltakit::testing
