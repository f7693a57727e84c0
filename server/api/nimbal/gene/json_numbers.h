#pragma once

/// Fast JSON text of long per-barcode number lists: integral values (most
/// counts) are written as integers, others in the shortest form that reads
/// back as the same double, NaN and infinities as null.

#include <cstdint>
#include <span>
#include <string>

namespace server::api::nimbal::gene {

/// Appends the values as one JSON array. Long lists are written in parts on
/// up to `threads` threads (0: as many as the machine offers); the text is
/// the same for any thread count.
void AppendJsonNumbers(std::string& out, std::span<const double> values, unsigned threads = 0);

/// Appends the `count` values of a sparse list as one JSON array, without
/// the list in full: values[k] at index indices[k] (which rise strictly and
/// lie below count), 0 elsewhere. The text is the one AppendJsonNumbers
/// writes for the list in full; long lists are written in parts on up to
/// `threads` threads as there.
void AppendSparseJsonNumbers(std::string& out, std::size_t count, std::span<const std::int64_t> indices,
                             std::span<const double> values, unsigned threads = 0);

} // namespace server::api::nimbal::gene
