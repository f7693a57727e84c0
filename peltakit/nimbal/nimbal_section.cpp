/*
 * Parses section objects and creates new empty ones; both Parse overloads end in ParseRecord and
 * so fail in the same ways.
 */
#include "peltakit/nimbal/nimbal_section.h"

#include "peltakit/nimbal/uuid.h"
#include "peltakit/nimbal/versions.h"

namespace peltakit::nimbal {

NimbalSection NimbalSection::Parse(std::string_view text) { return ParseRecord<NimbalSection>(text); }

NimbalSection NimbalSection::Parse(std::span<const std::uint8_t> text) {
    // Views the caller's bytes without copying them.
    return Parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

NimbalSection NewNimbalSection() {
    NimbalSection section;
    section.Uuid = NewUUIDv4();
    section.FormatVersion = NIMBAL_SECTION_FORMAT_VERSION;
    return section;
}

} // namespace peltakit::nimbal
