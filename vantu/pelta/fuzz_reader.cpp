// libFuzzer target for the dataset reader. The first input byte picks what the
// rest is fed to: a JSON document for the record readers, or a whole dataset
// file for the reader, its section and every matrix, clustering and
// projection read the analysis server makes. Any exception but the reader's
// own Error, and any memory or undefined-behaviour fault, is a finding.

#include "vantu/pelta/error.h"
#include "vantu/pelta/label_class.h"
#include "vantu/pelta/matrix_reader.h"
#include "vantu/pelta/nimbal_reader.h"
#include "vantu/pelta/nimbal_section.h"
#include "vantu/pelta/pelta_header.h"
#include "vantu/pelta/track.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

namespace pelta = vantu::pelta;

// Declared counts size whole arrays (one double per barcode, one index per
// feature); the harness skips reads whose arrays would exceed the fuzzer's
// memory limit rather than report them.
constexpr std::int32_t kMaxDeclared = 1 << 20;

/// The input as a file: one memory file per process, rewritten per input.
const std::string& input_file(const std::uint8_t* data, std::size_t size) {
    static const int fd = [] {
        const int f = memfd_create("fuzz_vantu_reader", 0);
        if (f < 0) {
            std::abort();
        }
        return f;
    }();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
        std::abort();
    }
    return path;
}

template <class Fn_>
void attempt(Fn_&& fn) {
    try {
        fn();
    } catch (const pelta::Error&) {
        // a malformed input, reported as it should be
    }
}

void read_matrix(const pelta::NimbalReader& reader, const pelta::NimbalFeatureBarcodeMatrix& m) {
    std::int32_t features = 0, barcodes = 0;
    attempt([&] {
        features = m.get_feature_count();
        barcodes = m.get_barcode_count();
    });
    if (features > kMaxDeclared || barcodes > kMaxDeclared) {
        return;
    }
    const std::uint32_t genes[] = {0, 7};
    const std::uint32_t cells[] = {0, 1, 1, 3};
    attempt([&] { pelta::read_adaptive_csr_matrix(reader, m, "Gene Expression", std::nullopt, std::nullopt, 3.0); });
    attempt([&] { pelta::read_adaptive_csr_matrix(reader, m, "", genes, cells, 2.220446049250313e-16); });
    attempt([&] { pelta::read_adaptive_csr_matrix(reader, m, std::nullopt, std::nullopt, cells, 0.0); });
    attempt([&] { pelta::read_umi_counts(reader, m); });
    attempt([&] { pelta::read_expression_counts(reader, m, 0); });
    attempt([&] { pelta::read_expression_counts(reader, m, 1); });
    attempt([&] { pelta::_read_feature_barcode_feature_types(reader, m); });
}

void read_dataset(const std::uint8_t* data, std::size_t size) {
    attempt([&] {
        const pelta::NimbalReader reader = pelta::NimbalReader::open(input_file(data, size));
        const pelta::NimbalSection section = reader.get_section();
        for (std::size_t i = 0; i < section.Matrices.size() && i < 2; ++i) {
            read_matrix(reader, section.Matrices[i]);
        }
        for (const auto& c : section.Clusterings) {
            attempt([&] { pelta::read_clustering_assignments(reader, c); });
            if (c.Metadata) {
                attempt([&] {
                    const pelta::PeltaDataBlock meta = reader.read_block(*c.Metadata);
                    if (const auto* bytes = meta.get_if<pelta::PeltaDataBlock::Tag::Bytes>()) {
                        pelta::NimbalClusteringMetadata::from_json(
                            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
                    }
                });
            }
        }
        for (const auto& p : section.Projections) {
            if (p.Matrix) {
                attempt([&] {
                    reader.read_block(*p.Matrix);
                    reader.read_block_range(*p.Matrix, 1, 3);
                });
            }
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    switch (mode % 4) {
    case 0: attempt([&] { pelta::NimbalSection::from_json(text); }); break;
    case 1:
        attempt(
            [&] { pelta::LabelClass::from_json(text).retain_labels([](std::string_view l) { return l.size() % 2; }); });
        attempt([&] { pelta::NimbalClusteringMetadata::from_json(text); });
        attempt([&] { pelta::PeltaHeader::parse(text); });
        break;
    default: read_dataset(data, size); break;
    }
    return 0;
}
