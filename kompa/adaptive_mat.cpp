/*
 * Checks CSR arrays and cuts them into one AdaptiveVec per row, which the returned row-stored
 * matrix then owns.
 */
#include "kompa/adaptive_mat.h"

#include <string>

namespace kompa {

CountMatrix from_csr(std::size_t rows, std::size_t cols, std::span<const std::uint64_t> indptr,
                     std::span<const std::uint32_t> indices, std::span<const std::uint32_t> counts) {
    if (indptr.size() != rows + 1) {
        throw InvalidInput("from_csr: " + std::to_string(indptr.size()) + " row offsets for " + std::to_string(rows) +
                           " rows");
    }
    if (indices.size() != counts.size()) {
        throw InvalidInput("from_csr: " + std::to_string(indices.size()) + " indices but " +
                           std::to_string(counts.size()) + " counts");
    }
    // The size check above makes indptr[0] and indptr[rows] readable even for zero rows.
    if (indptr[0] != 0 || indptr[rows] != indices.size()) {
        throw InvalidInput("from_csr: row offsets must run from 0 to the number of entries");
    }
    std::vector<AdaptiveVec> vectors;
    vectors.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        if (indptr[r + 1] < indptr[r]) {
            throw InvalidInput("from_csr: row offsets decrease at row " + std::to_string(r));
        }
        // A correct last offset does not bound the middle ones: offsets 0, 9, 4 with 4 entries
        // pass the earlier checks at row 0, and subspan(0, 9) would then overrun the arrays.
        if (indptr[r + 1] > indices.size()) {
            throw IndexOutOfRange("from_csr: row offset " + std::to_string(indptr[r + 1]) + " of row " +
                                  std::to_string(r) + " beyond the " + std::to_string(indices.size()) + " entries");
        }
        const std::size_t begin = indptr[r], n = indptr[r + 1] - indptr[r];
        // Counts go before indices here, the reverse of from_csr's own order; both are uint32_t
        // spans, so a swap would still compile. Equal offsets give an empty row.
        vectors.emplace_back(cols, counts.subspan(begin, n), indices.subspan(begin, n));
    }
    return CountMatrix(rows, cols, std::move(vectors));
}

} // namespace kompa
