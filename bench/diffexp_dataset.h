#pragma once

// The synthetic differential-expression dataset of the benchmarks: features
// x cells with a given share of stored counts and K clusters (cell c belongs
// to cluster c mod K), one marker cluster per feature pair, stored
// uncompressed with the clustering "Graph-based".

#include "peltakit/testing/nimbal_fixtures.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench {

struct DiffExpShape {
    std::size_t features = 20000;
    std::size_t cells = 100000;
    double density = 0.05;
    std::size_t clusters = 10;
};

/// Cell c belongs to cluster c mod K.
inline std::size_t diffexp_cluster_of(std::size_t cell, const DiffExpShape& s) { return cell % s.clusters; }

/// The stored counts of one feature: cells at geometric gaps (each cell
/// holds a count with probability `density`), counts 1 + a geometric number
/// with mean 1, doubled in the feature's marker cluster for every other
/// feature (f mod 2K < K marks cluster f mod 2K).
inline void generate_diffexp_feature(std::size_t f, const DiffExpShape& s, std::vector<std::int64_t>& cells,
                                     std::vector<double>& counts) {
    std::mt19937_64 rng(0x5eed0000u + f);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double log_miss = std::log1p(-s.density);
    const std::size_t marker = f % (2 * s.clusters);
    std::size_t c = 0;
    while (true) {
        const double u = 1.0 - uniform(rng); // in (0, 1]
        c += static_cast<std::size_t>(std::floor(std::log(u) / log_miss));
        if (c >= s.cells) {
            break;
        }
        double x = 1.0 + std::min(std::countr_zero(rng() | (std::uint64_t{1} << 20)), 20);
        if (marker == diffexp_cluster_of(c, s)) {
            x *= 2.0;
        }
        cells.push_back(static_cast<std::int64_t>(c));
        counts.push_back(x);
        ++c;
    }
}

/// Generates the counts and writes the dataset to `dataset`; `visit(f, cells,
/// counts)` sees every feature's stored counts first (in feature order).
/// `with_columns` also stores the compressed-column form, which reads of a
/// barcode selection need. Returns the number of stored counts.
inline std::size_t write_diffexp_dataset(
    const DiffExpShape& s, const std::filesystem::path& dataset,
    const std::function<void(std::size_t, const std::vector<std::int64_t>&, const std::vector<double>&)>& visit = {},
    bool with_columns = false) {
    namespace fx = peltakit::testing;
    constexpr std::int64_t kKindInt64 = 6;
    constexpr std::int64_t kKindFloat64 = 14;
    std::vector<std::vector<std::int64_t>> feature_cells(s.features);
    std::vector<std::vector<double>> feature_counts(s.features);
    oneapi::tbb::parallel_for(std::size_t{0}, s.features, [&](std::size_t f) {
        feature_cells[f].reserve(static_cast<std::size_t>(s.density * static_cast<double>(s.cells) * 1.1) + 16);
        feature_counts[f].reserve(feature_cells[f].capacity());
        generate_diffexp_feature(f, s, feature_cells[f], feature_counts[f]);
    });

    std::vector<std::int64_t> pointers(s.features + 1, 0);
    for (std::size_t f = 0; f < s.features; ++f) {
        pointers[f + 1] = pointers[f] + static_cast<std::int64_t>(feature_cells[f].size());
    }
    const std::size_t nnz = static_cast<std::size_t>(pointers.back());
    std::vector<std::int64_t> indices;
    std::vector<double> values;
    indices.reserve(nnz);
    values.reserve(nnz);
    for (std::size_t f = 0; f < s.features; ++f) {
        if (visit) {
            visit(f, feature_cells[f], feature_counts[f]);
        }
        indices.insert(indices.end(), feature_cells[f].begin(), feature_cells[f].end());
        values.insert(values.end(), feature_counts[f].begin(), feature_counts[f].end());
        std::vector<std::int64_t>().swap(feature_cells[f]);
        std::vector<double>().swap(feature_counts[f]);
    }

    std::vector<std::string> barcodes(s.cells);
    std::vector<std::int16_t> assignments(s.cells);
    for (std::size_t c = 0; c < s.cells; ++c) {
        barcodes[c] = "CELL" + std::to_string(1000000000 + c) + "-1";
        assignments[c] = static_cast<std::int16_t>(diffexp_cluster_of(c, s));
    }
    std::vector<std::string> ids(s.features);
    std::vector<std::string> names(s.features);
    for (std::size_t f = 0; f < s.features; ++f) {
        ids[f] = "ENSG" + std::to_string(100000000 + f);
        names[f] = "GENE" + std::to_string(f);
    }

    // The counts are stored uncompressed: range reads of raw blocks are
    // plain file reads, as with the pipeline's BGZF blocks once inflated.
    fx::NimbalFileBuilder b;
    b.AddRun("sample", "", std::nullopt, std::nullopt);
    fx::ordered_json r = {{"Name", "matrix"},       {"Uuid", fx::FixtureUuid(100)}, {"FormatVersion", "2.0.0"},
                          {"ParentUuid", ""},       {"Reference", "synthetic"},     {"FeatureCount", s.features},
                          {"BarcodeCount", s.cells}};
    r["Barcodes"] = b.Strings(barcodes, fx::Compression::Gzip);
    r["FeatureIds"] = b.Strings(ids, fx::Compression::Gzip);
    r["FeatureNames"] = b.Strings(names, fx::Compression::Gzip);
    r["FeatureTypeOffsets"] = nullptr;
    r["FeatureTypeIndices"] = nullptr;
    if (with_columns) {
        std::vector<std::int64_t> column_pointers(s.cells + 1, 0);
        for (const std::int64_t c : indices) {
            ++column_pointers[static_cast<std::size_t>(c) + 1];
        }
        for (std::size_t c = 0; c < s.cells; ++c) {
            column_pointers[c + 1] += column_pointers[c];
        }
        std::vector<std::int64_t> rows(nnz);
        std::vector<double> column_values(nnz);
        std::vector<std::int64_t> next(column_pointers.begin(), column_pointers.end() - 1);
        for (std::size_t f = 0; f < s.features; ++f) {
            for (auto k = pointers[f]; k < pointers[f + 1]; ++k) {
                const auto at =
                    static_cast<std::size_t>(next[static_cast<std::size_t>(indices[static_cast<std::size_t>(k)])]++);
                rows[at] = static_cast<std::int64_t>(f);
                column_values[at] = values[static_cast<std::size_t>(k)];
            }
        }
        r["CSCValues"] = b.Array(column_values, kKindFloat64, fx::Compression::Raw);
        r["CSCPointers"] = b.Array(column_pointers, kKindInt64, fx::Compression::Raw);
        r["CSCIndices"] = b.Array(rows, kKindInt64, fx::Compression::Raw);
    }
    r["CSRPointers"] = b.Array(pointers, kKindInt64, fx::Compression::Gzip);
    r["CSRValues"] = b.Array(values, kKindFloat64, fx::Compression::Raw);
    std::vector<double>().swap(values);
    r["CSRIndices"] = b.Array(indices, kKindInt64, fx::Compression::Raw);
    std::vector<std::int64_t>().swap(indices);
    r["UMICounts"] = nullptr;
    b.Append("Matrices", r);
    fx::TrackData clustering;
    clustering.Name = "Graph-based";
    clustering.Uuid = fx::FixtureUuid(210);
    clustering.Assignments = assignments;
    clustering.ClusterType = "graphclust";
    for (std::size_t k = 0; k < s.clusters; ++k) {
        clustering.Groups.push_back("Cluster " + std::to_string(k + 1));
    }
    b.AddClustering(clustering);
    b.WriteTo(dataset);
    return nnz;
}

} // namespace bench
