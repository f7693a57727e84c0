// Writes seed inputs for fuzz_trevik_file into the folder given as the only
// argument: small signed Trevik files with raw, gzip and BGZF sequence
// blocks, an older format version, and a saved client state.

#include "fuzz/fuzz_support.h"
#include "peltakit/testing/trevik_fixtures.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace pt = peltakit::testing;

int main(int argc, char** argv) {
    const std::optional<std::filesystem::path> folder = pelta_fuzz::SeedFolder(argc, argv);
    if (!folder) {
        return 2;
    }
    const std::filesystem::path& dir = *folder;
    const std::filesystem::path scratch = dir / ".scratch";
    std::filesystem::create_directories(scratch);
    int written = 0;
    auto save = [&](const std::string& name, pt::TrevikFixtureOptions options) {
        // The database compresses well; gzip keeps the seeds under the input size cap.
        options.database_compression = pt::Compression::Gzip;
        const pt::TrevikFixture f = pt::WriteTrevikFixture(scratch, name, pt::SmallRepertoireText(), options);
        std::filesystem::copy_file(f.path, dir / ("seed-" + name), std::filesystem::copy_options::overwrite_existing);
        ++written;
    };
    for (const pt::Compression c : {pt::Compression::Raw, pt::Compression::Gzip, pt::Compression::Bgzf}) {
        pt::TrevikFixtureOptions options;
        options.sequence_compression = c;
        save("sequences-" + std::to_string(static_cast<int>(c)), options);
    }
    pt::TrevikFixtureOptions older;
    older.format_version = "4.0.0";
    older.with_run = false;
    save("older", older);
    pt::TrevikFixtureOptions saved;
    saved.client_state =
        nlohmann::ordered_json{{"nimbalPath", "sample.pelta"}, {"starredExactClonotypeIDs", {{"1", 1}}}};
    save("saved", saved);
    std::filesystem::remove_all(scratch);
    std::printf("%d seeds in %s\n", written, dir.c_str());
    return 0;
}
