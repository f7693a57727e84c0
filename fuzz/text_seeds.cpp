// Writes the seed inputs of a text-reading fuzz target into the folder given
// as the only argument. Built once per target with PELTA_SEED_SET naming
// the target: small valid inputs of each form the target reads.

#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Seeds = std::vector<std::pair<const char*, const char*>>;

// The second ATF line gives the number of header lines and of columns, and must be kept in step
// with the text: 3 and 8 for gpr, 7 and 4 for gal. The last gpr row quotes some fields and has a
// negative flag; the gal rows are out of block order.
const Seeds kLayoutFiles = {
    {"gpr",
     "ATF\t1.0\n3\t8\n\"Barcode=S1\"\n\"GalFile=Quenby-6_COMBINED.gal\"\n\"BlockMapFiducials=A1:1\"\n"
     "Block\tColumn\tRow\tName\tX\tY\tDia.\tFlags\n"
     "1\t2\t1\tFRAME\t10.5\t20.25\t55\t0\n2\t3\t2\tACGT\t100\t200\t65\t0\n\"1\"\t\"4\"\t\"3\"\t\"FIDA\"\t1\t2\t3\t-50\n"},
    {"gal", "ATF\t1.0\n7\t4\nBlockCount=2\nBlockType=2\nBlockMapFiducials=A1:1\nBlockMapOligos=A1:2\n"
            "Block1=100, 200, 55.5, 10, 10, 10, 20\nBlock2=1000, 2000, 65, 10, 100, 10, 200\n"
            "FiducialNames=FIDA:a, FIDB:b\nBlock\tColumn\tRow\tName\n2\t3\t2\tACGT\n1\t2\t1\tFRAME\n1\t3\t1\tFIDA\n"
            "2\t4\t4\tEMPTY\n1\t9\t9\tMICROSPHERE\n"},
};

// Names refer to the small genome of range_request_fuzz.cpp: GENEA names two genes there, and G4
// ends at 19,999,000, far beyond the 10,000,000 window cap. The lines seed is not JSON, so its
// first line, 0.5x, is read as the flanking.
const Seeds kRangeRequest = {
    {"ranges",
     R"({"Ranges": ["chr1:100-900", "chr1:1,000-chr2:400", "chr2+1-500", "GENEA", "G4", "chrM"], "Flanking": "2x"})"},
    {"flanking", R"({"ranges": ["GENEB", "G2"], "flanking": "1000"})"},
    {"lines", "0.5x\nchr1:1-1000\nchr1:5-chr2:6\nGENEA\nchrM:1-10000001\n"},
};

// Adjacent raw literals join into one JSON text, so the source line break inside a seed is not
// part of it.
const Seeds kBoolFilter = {
    {"filter",
     R"({"logic":{"and":[{">":[{"feature_id":"CD3E","_":"log2"},1.500000]},{"not":{"of":{"cluster":"Cluster 1"}}},)"
     R"({"in":["rowid",[4,7]]}]},"name":"T cells","uuid":"0f0e0d0c-0b0a-4908-8706-050403020100"})"},
    {"list",
     R"([{"logic":{"or":[{"<=":[{"umi":"total"},3.000000]},{"==":[null,0.000000]},{"in":["rowid",null]}]},"name":"a"},)"
     R"({"logic":null,"name":"b"}])"},
    {"null", "null"},
};

// An unknown name gives the static empty set, which main turns into exit code 1.
const Seeds& SeedSet(const char* name) {
    static const Seeds none;
    if (std::strcmp(name, "layout_files") == 0) {
        return kLayoutFiles;
    }
    if (std::strcmp(name, "range_request") == 0) {
        return kRangeRequest;
    }
    if (std::strcmp(name, "bool_filter") == 0) {
        return kBoolFilter;
    }
    return none;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<std::filesystem::path> folder = pelta_fuzz::SeedFolder(argc, argv);
    if (!folder) {
        return 2;
    }
    const Seeds& seeds = SeedSet(PELTA_SEED_SET);
    for (const auto& [name, text] : seeds) {
        // The text is a C string, so a seed ends at its first zero byte and cannot contain one.
        std::ofstream(*folder / (std::string("seed-") + name), std::ios::binary) << text;
    }
    std::printf("%zu seeds in %s\n", seeds.size(), folder->c_str());
    return seeds.empty() ? 1 : 0;
}
