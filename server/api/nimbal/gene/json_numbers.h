#pragma once

/// Fast JSON text of long per-barcode number lists: integral values (most
/// counts) are written as integers, others in the shortest form that reads
/// back as the same double, NaN and infinities as null.

#include <span>
#include <string>

namespace server::api::nimbal::gene {

/// Appends the values as one JSON array. Long lists are written in parts on
/// up to `threads` threads (0: as many as the machine offers); the text is
/// the same for any thread count.
void AppendJsonNumbers(std::string& out, std::span<const double> values, unsigned threads = 0);

} // namespace server::api::nimbal::gene
