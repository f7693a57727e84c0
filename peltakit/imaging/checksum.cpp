/*
 * Fingerprints a file by passing its path straight to the sampled checksum.
 */
#include "peltakit/imaging/checksum.h"

#include "peltakit/nimbal/sampled_checksum.h"

namespace peltakit::imaging {

std::string GetChecksum(const std::string& path) { return nimbal::SampledFileChecksum(path); }

} // namespace peltakit::imaging
