#pragma once

#include <Eigen/SparseCore>

#include <cstdint>

namespace tessik::umap {

/// n × n sparse matrix compressed by rows: the directed memberships and the
/// fuzzy graph. 64-bit indices: the graph holds up to 2·n·k entries.
using SparseMat = Eigen::SparseMatrix<double, Eigen::RowMajor, std::int64_t>;

} // namespace tessik::umap
