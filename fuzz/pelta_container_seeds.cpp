// Writes seed inputs for fuzz_pelta_container into the folder given as the
// only argument: small valid containers with every kind and encoding, several
// sections, both last-offset forms.

#include "fuzz/fuzz_support.h"
#include "peltakit/testing/pelta_file_builder.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pt = peltakit::testing;

// Returns 2 when SeedFolder yields no folder, and 0 after writing seven seeds: two for each of the
// three encodings, then one with an empty array.
int main(int argc, char** argv) {
    const std::optional<std::filesystem::path> folder = pelta_fuzz::SeedFolder(argc, argv);
    if (!folder) {
        return 2;
    }
    const std::filesystem::path& dir = *folder;
    int written = 0;
    // WriteTo runs on the builder as it stands, so one builder can be saved, extended with another
    // section and saved again under a new name.
    auto save = [&](const pt::PeltaFileBuilder& b, const std::string& name) {
        b.WriteTo(dir / ("seed-" + name));
        ++written;
    };
    const std::vector<std::int32_t> ints = {1, -2, 3, 400000, -5};
    // 3000 equal values, 6000 bytes raw, give the compressed encodings a long run next to the
    // arrays of a few elements.
    const std::vector<std::int16_t> shorts(3000, 7);
    const std::vector<double> doubles = {0.5, -1.25, 3e10};
    for (const pt::Compression c : {pt::Compression::Raw, pt::Compression::Gzip, pt::Compression::Bgzf}) {
        pt::PeltaFileBuilder b;
        b.BeginSection();
        auto section = pt::SectionObject();
        section["Ints"] = b.AddArray(ints, 5, c);
        section["Shorts"] = b.AddArray(shorts, 4, c);
        section["Doubles"] = b.AddArray(doubles, 14, c);
        section["Names"] = b.AddStrings({"AB", "ABCD"}, 4, c);
        section["Meta"] = b.AddJson({{"groups", {"a", "b"}}}, 27, c);
        section["Record"] = b.AddJson({{"Name", "x"}}, 25, c);
        section["Flags"] = b.AddBlock(std::vector<std::uint8_t>{0, 1, 2}, 1, 3, 0, c);
        section["Bytes"] = b.AddBlock(std::vector<std::uint8_t>{9, 9}, 28, 2, 0, c);
        pt::SectionOptions options;
        // Only the Gzip seed ends its section with Next::None; the Raw and Bgzf seeds use
        // Next::End, so the loop covers both forms.
        options.next = c == pt::Compression::Gzip ? pt::SectionOptions::Next::None : pt::SectionOptions::Next::End;
        b.EndSection(section, options);
        save(b, "kinds-" + std::to_string(static_cast<int>(c)));
        // A saved file: a mutable section after it.
        b.BeginSection();
        auto mutable_section = pt::SectionObject("22222222-2222-4222-8222-222222222222");
        // This block is Bgzf whatever c is, so the Raw and Gzip files mix encodings across their
        // two sections.
        mutable_section["Tracks"] =
            nlohmann::ordered_json::array({{{"Assignments", b.AddArray(shorts, 4, pt::Compression::Bgzf)}}});
        b.EndSection(mutable_section);
        save(b, "two-sections-" + std::to_string(static_cast<int>(c)));
    }
    pt::PeltaFileBuilder empty;
    empty.BeginSection();
    auto section = pt::SectionObject();
    // With no elements, the decoded content of this Bgzf block is zero bytes long.
    section["Empty"] = empty.AddArray(std::vector<std::int64_t>{}, 6, pt::Compression::Bgzf);
    empty.EndSection(section);
    save(empty, "empty-bgzf");
    std::printf("%d seeds in %s\n", written, dir.c_str());
    return 0;
}
