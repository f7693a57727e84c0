#pragma once

/// Test fixture of the fragments tests: a synthetic fragments file of three
/// contigs, compressed with Debian's bgzip and indexed with `tabix -p bed`,
/// its .tbi stored in a raw and in a BGZF block of a dataset file, and the
/// reference answers tabix itself prints for a region. Built once per test
/// program, in a temporary folder removed at exit. Tests only.

#include "peltakit/codec/bgzf.h"
#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/testing/run_tool.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace peltakit::nimbal::formats::test {

inline std::vector<std::uint8_t> AsBytes(std::string_view text) { return {text.begin(), text.end()}; }

/// The first BGZF member of `text` alone (no end-of-file block).
inline std::vector<std::uint8_t> OneMember(std::string_view text) {
    const std::vector<std::uint8_t> stream = codec::BgzfCompress(AsBytes(text));
    const codec::BgzfMemberInfo info = codec::ParseBgzfMember(stream, 0);
    return {stream.begin(), stream.begin() + info.size};
}

struct FragmentsFiles {
    testsupport::TempDir Dir;
    std::filesystem::path Tsv;
    std::filesystem::path Gz;
    /// Number of BGZF members of the compressed file.
    std::size_t Members = 0;
    /// The index read back from a raw block and from a BGZF block.
    TabixIndex Index;
    TabixIndex IndexFromBgzf;
    bool Ready = false;
};

/// Writes the fragments text: sorted by start per contig, equal starts
/// allowed, ends in no particular order, seeded so every run sees the same
/// file.
inline void WriteFragmentsText(const std::filesystem::path& path) {
    std::mt19937_64 random(20261221);
    std::ofstream out(path, std::ios::binary);
    struct Contig {
        const char* name;
        int lines;
        int max_step;
    };
    static constexpr char kBases[] = "ACGT";
    for (const Contig& c : {Contig{"chr1", 60000, 100}, Contig{"chr2", 15000, 80}, Contig{"chrX", 5000, 40}}) {
        std::int64_t start = 0;
        for (int i = 0; i < c.lines; ++i) {
            start += static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(c.max_step));
            const std::int64_t end = start + 20 + static_cast<std::int64_t>(random() % 680);
            std::string barcode;
            for (int k = 0; k < 16; ++k) {
                barcode.push_back(kBases[random() % 4]);
            }
            out << c.name << '\t' << start << '\t' << end << '\t' << barcode << "-1\t" << (1 + random() % 5) << '\n';
        }
    }
}

/// The shared fixture files, built on first use.
inline FragmentsFiles& Files() {
    static FragmentsFiles files;
    static const bool built = [] {
        if (!testing::ToolAvailable("bgzip") || !testing::ToolAvailable("tabix")) {
            return false;
        }
        files.Tsv = files.Dir / "fragments.tsv";
        WriteFragmentsText(files.Tsv);
        // bgzip -c keeps the text for the tests that need a non-BGZF file.
        const testing::ToolResult gz = testing::RunTool({"bgzip", "-c", files.Tsv.string()}, files.Dir.path());
        if (gz.exit_code != 0) {
            return false;
        }
        files.Gz = files.Dir / "fragments.tsv.gz";
        testing::WriteFile(files.Gz, AsBytes(gz.output));
        if (testing::RunTool({"tabix", "-p", "bed", files.Gz.string()}, files.Dir.path()).exit_code != 0) {
            return false;
        }
        const testing::Bytes compressed = testing::ReadFile(files.Gz);
        for (std::size_t at = 0; at < compressed.size(); ++files.Members) {
            at += codec::ParseBgzfMember(std::span(compressed).subspan(at), at).size;
        }

        // Store the .tbi in a dataset, once raw and once as BGZF, and read it back.
        const testing::Bytes tbi = testing::ReadFile(files.Dir / "fragments.tsv.gz.tbi");
        testing::PeltaFileBuilder b;
        b.BeginSection();
        const auto size = static_cast<std::int64_t>(tbi.size());
        NimbalFragmentsIndex raw;
        raw.Data = peltaio::PeltaBlock::FromJson(b.AddBlock(tbi, 28, size, 0, testing::Compression::Raw));
        NimbalFragmentsIndex bgzf;
        bgzf.Data = peltaio::PeltaBlock::FromJson(b.AddBlock(tbi, 28, size, 0, testing::Compression::Bgzf));
        b.EndSection(testing::SectionObject());
        b.WriteTo(files.Dir / "dataset.pelta");
        const auto reader = peltaio::NewPeltaReader((files.Dir / "dataset.pelta").string(), true);
        files.Index = ReadFragmentsIndex(*reader, raw);
        files.IndexFromBgzf = ReadFragmentsIndex(*reader, bgzf);
        files.Ready = true;
        return true;
    }();
    (void)built;
    return files;
}

/// What `tabix` prints for the region [start, end) (0-based, end exclusive),
/// as fragments in the order the reads return them: by start, then end,
/// file order for ties.
inline std::vector<Fragment> TabixFragments(const std::string& chrom, std::int64_t start, std::int64_t end) {
    if (start >= end) {
        return {};
    }
    const std::string region = chrom + ":" + std::to_string(start + 1) + "-" + std::to_string(end);
    const testing::ToolResult r = testing::RunTool({"tabix", Files().Gz.string(), region}, Files().Dir.path());
    EXPECT_EQ(r.exit_code, 0) << region;
    std::vector<Fragment> out;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Fragment f;
        fields >> f.Chrom >> f.Start >> f.End >> f.Name;
        out.push_back(f);
    }
    std::stable_sort(out.begin(), out.end(), [](const Fragment& a, const Fragment& b) {
        return a.Start < b.Start || (a.Start == b.Start && a.End < b.End);
    });
    return out;
}

/// Tests over the real files; skipped where bgzip and tabix are missing.
class FragmentsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Files().Ready) {
            GTEST_SKIP() << "bgzip and tabix (Debian package tabix) are needed";
        }
    }
    static const FragmentsFiles& Fixture() { return Files(); }
};

} // namespace peltakit::nimbal::formats::test
