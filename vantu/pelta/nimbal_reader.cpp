#include "vantu/pelta/nimbal_reader.h"

#include "vantu/pelta/error.h"

#include <cstring>
#include <set>

namespace vantu::pelta {

namespace {

// Headers are read in chunks of this many bytes until their NUL.
constexpr std::size_t kHeaderChunk = 8192;

/// The text of the header at `offset`: the bytes before its NUL byte.
std::string read_header_text(const DatasetFile& file, std::uint64_t offset) {
    std::string text;
    std::uint8_t chunk[kHeaderChunk];
    std::uint64_t at = offset;
    while (true) {
        const std::size_t n = file.read_at(at, chunk);
        if (n == 0) {
            // An empty read at the start leaves an empty text, which the JSON
            // reader reports as an end of input; a header cut off by the end
            // of the file has lost its NUL.
            if (!text.empty()) {
                throw Error("Pelta header at offset " + std::to_string(offset) +
                            " is not ended by a NUL byte before the end of the file");
            }
            return text;
        }
        const void* nul = std::memchr(chunk, 0, n);
        const std::size_t take =
            nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - chunk) : n;
        if (text.size() + take > NimbalReader::kMaxHeaderBytes) {
            throw Error("Pelta header at offset " + std::to_string(offset) + " has no NUL byte within " +
                        std::to_string(NimbalReader::kMaxHeaderBytes) + " bytes");
        }
        text.append(reinterpret_cast<const char*>(chunk), take);
        if (nul != nullptr) {
            return text;
        }
        at += n;
    }
}

} // namespace

NimbalReader NimbalReader::open(std::string_view path) {
    std::string owned(path);
    DatasetFile file = DatasetFile::open(owned);
    const std::uint64_t size = file.size();
    std::vector<PeltaHeader> headers;
    std::set<std::int64_t> read_offsets = {0};
    std::int64_t current = 0;
    while (true) {
        headers.push_back(PeltaHeader::parse(read_header_text(file, static_cast<std::uint64_t>(current))));
        const std::int64_t next = headers.back().nextHeaderOffset;
        if (next == -1 || static_cast<std::uint64_t>(next) >= size || read_offsets.count(next) != 0) {
            break;
        }
        read_offsets.insert(next);
        current = next;
    }
    return NimbalReader(std::move(owned), std::move(file), std::move(headers));
}

NimbalSection NimbalReader::get_section() const {
    PeltaDataBlock block = _read_entire_block(my_headers.front().indexBlock);
    const auto* bytes = block.get_if<PeltaDataBlock::Tag::Bytes>();
    if (bytes == nullptr) {
        throw Error("Unrecognized data block passed to get_section");
    }
    return NimbalSection::from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

} // namespace vantu::pelta
