#pragma once

// Splitting of matrix walks over the oneTBB pool. Every split hands each task
// a disjoint set of logical rows, and every row still receives its entries in
// ascending column order, so results do not depend on the number of threads.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace kompa::detail {

/// Below this many stored entries (times output columns) a walk stays on the
/// calling thread: splitting costs more than it saves.
inline constexpr std::size_t serial_work_limit = 1 << 15;

/// Calls body(begin, end) over [0, n) in chunks of at least `grain`, on the
/// pool when `parallel`, else once on the calling thread.
template <class Body_>
void run_chunks(std::size_t n, std::size_t grain, bool parallel, Body_&& body) {
    if (n == 0) {
        return;
    }
    if (!parallel || n <= grain) {
        body(std::size_t{0}, n);
        return;
    }
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

/// Chunk size for splitting the positions of column-stored vectors: a
/// multiple of 256 (the block size of the sparse layouts, so each chunk seeks
/// straight to its first block), about four chunks per worker.
inline std::size_t position_chunk(std::size_t positions) {
    const std::size_t workers = static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    std::size_t chunk = (positions + 4 * workers - 1) / (4 * workers);
    chunk = (chunk + 255) / 256 * 256;
    return std::max<std::size_t>(chunk, 256);
}

/// Calls body(begin, end) for disjoint ranges of positions covering
/// [0, positions) in ascending order within each task, each a multiple of 256
/// long except the last and none longer than `max_chunk` (rounded up to 256).
template <class Body_>
void run_position_ranges(std::size_t positions, bool parallel, std::size_t max_chunk, Body_&& body) {
    if (positions == 0) {
        return;
    }
    std::size_t chunk = parallel ? position_chunk(positions) : positions;
    chunk = std::min(chunk, std::max<std::size_t>((max_chunk + 255) / 256 * 256, 256));
    const std::size_t chunks = (positions + chunk - 1) / chunk;
    run_chunks(chunks, 1, parallel && chunks > 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            body(i * chunk, std::min(positions, (i + 1) * chunk));
        }
    });
}

template <class Body_>
void run_position_ranges(std::size_t positions, bool parallel, Body_&& body) {
    run_position_ranges(positions, parallel, std::numeric_limits<std::size_t>::max() - 255, body);
}

/// Bytes of B's rows a row-stored product keeps in a core's cache while all
/// rows of a task add their entries from them (half of a typical 512 KiB
/// second-level cache).
inline constexpr std::size_t row_tile_bytes = 256 * 1024;
/// Bytes of C's rows a transposed product updates while every stored vector
/// adds its entries to them. Its random updates are prefetched, so a tile the
/// size of a share of the last-level cache is enough.
inline constexpr std::size_t column_tile_bytes = 4 * 1024 * 1024;

/// How many rows of `width` doubles make one tile of `budget` bytes: a
/// multiple of 256 (so the sparse layouts seek straight to a tile's first
/// block), at least 256, or all `rows` when they fit at once.
inline std::size_t cache_tile(std::size_t width, std::size_t rows, std::size_t budget) {
    const std::size_t row_bytes = std::max<std::size_t>(width, 1) * sizeof(double);
    if (rows <= budget / row_bytes) {
        return std::max<std::size_t>(rows, 1);
    }
    return std::max<std::size_t>(budget / row_bytes / 256 * 256, 256);
}

/// Stored vectors per task of a row-stored product: enough for each task to
/// reuse every cache tile of B many times, about four tasks per worker.
inline std::size_t row_grain(std::size_t vectors, bool parallel) {
    if (!parallel) {
        return std::max<std::size_t>(vectors, 1);
    }
    const std::size_t workers = static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    return std::max<std::size_t>(vectors / (4 * workers), 8);
}

/// Sum of the stored entries of the vectors, the work estimate of a walk.
template <class Vectors_>
std::size_t stored_entries(const Vectors_& vectors) {
    std::size_t total = 0;
    for (const auto& v : vectors) {
        total += v.nnz();
    }
    return total;
}

} // namespace kompa::detail
