/*
 * Provides the hash, index checks and sort order that the annotation tables build on. HashJson
 * works on the serialized text, so key order and null versus [] change the result. SortedOrder
 * only computes a permutation; the caller applies it to each column.
 */
#include "peltakit/peltaio/genes/annotation_json.h"

#include "peltakit/peltaio/genes/annotation_error.h"

#include <openssl/evp.h>

#include <algorithm>
#include <numeric>

namespace peltakit::peltaio::genes::detail {

std::string HashJson(const nlohmann::ordered_json& table) {
    std::string text;
    try {
        // dump() throws on text that is not valid UTF-8; the catch turns that into the tables' own
        // error type.
        text = table.dump();
    } catch (const nlohmann::json::exception& e) {
        throw AnnotationError(std::string("cannot encode annotation table: ") + e.what());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw AnnotationError("cannot compute the MD5 digest of an annotation table");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x8f becomes "8f", so the 16 bytes of an MD5 give 32 digits.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

const std::string& ContigName(const Scaffold& scaffold, std::int64_t ref, std::string_view what, std::size_t row) {
    // Valid references run from 0 to size - 1: with 2 contigs, 2 and -1 both throw.
    if (ref < 0 || static_cast<std::uint64_t>(ref) >= scaffold.Contigs.size()) {
        throw AnnotationError(std::string(what) + " row " + std::to_string(row) + ": contig index " +
                              std::to_string(ref) + " outside the scaffold (" +
                              std::to_string(scaffold.Contigs.size()) + " contigs)");
    }
    // A reference into the scaffold, valid only while its contig list is unchanged.
    return scaffold.Contigs[static_cast<std::size_t>(ref)].Name;
}

void RequireEntry(std::size_t size, std::size_t row, std::string_view what, std::string_view key) {
    if (row >= size) {
        throw AnnotationError(std::string(what) + " row " + std::to_string(row) + ": column \"" + std::string(key) +
                              "\" has only " + std::to_string(size) + " entries");
    }
}

// Each column needs at least `rows` entries, as they are indexed unchecked here. Refs {1,0,1} with
// starts {5,9,2} give {1,2,0}: old row 1 comes first.
std::vector<std::size_t> SortedOrder(const std::vector<std::int64_t>& refs, const std::vector<std::int64_t>& starts,
                                     const std::vector<std::int64_t>& ends, std::size_t rows) {
    std::vector<std::size_t> order(rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (refs[a] != refs[b]) {
            return refs[a] < refs[b];
        }
        if (starts[a] != starts[b]) {
            return starts[a] < starts[b];
        }
        return ends[a] < ends[b];
    });
    return order;
}

} // namespace peltakit::peltaio::genes::detail
