/*
 * Turns the container's raw section bytes into parsed section objects. Both range helpers in the
 * header go through GetSectionRange, which calls GetSection once per index, so bounds are checked
 * in one place.
 */
#include "peltakit/nimbal/nimbal_reader.h"

#include "peltakit/peltaio/pelta_errors.h"

namespace peltakit::nimbal {

NimbalReader::NimbalReader(const std::string& path) : peltaio::PeltaReader(path, false) {}

NimbalReader::NimbalReader(const std::string& path, const peltaio::SigningKey& key)
    : peltaio::PeltaReader(path, false, key) {}

NimbalSection NimbalReader::GetSection(std::int64_t i) {
    const std::vector<std::uint8_t> bytes = GetSectionBytes(i);
    return NimbalSection::Parse(bytes);
}

std::vector<NimbalSection> NimbalReader::GetSectionRange(std::int64_t start, std::int64_t end) {
    // Runs before the subtraction below, where a negative difference cast to std::size_t would
    // become a huge reservation. With two sections, [1, 1) passes and gives an empty list, while
    // [0, 3) throws.
    if (start < 0 || end < start || end > NumSections()) {
        throw peltaio::PeltaError("section range [" + std::to_string(start) + ", " + std::to_string(end) +
                                  ") outside the " + std::to_string(NumSections()) + " sections");
    }
    std::vector<NimbalSection> sections;
    sections.reserve(static_cast<std::size_t>(end - start));
    for (std::int64_t i = start; i < end; ++i) {
        // A throw here discards the sections already parsed, so callers get the whole range or
        // nothing.
        sections.push_back(GetSection(i));
    }
    return sections;
}

std::unique_ptr<NimbalReader> NewNimbalReader(const std::string& path) { return std::make_unique<NimbalReader>(path); }

std::unique_ptr<NimbalReader> NewNimbalReader(const std::string& path, const peltaio::SigningKey& key) {
    return std::make_unique<NimbalReader>(path, key);
}

} // namespace peltakit::nimbal
