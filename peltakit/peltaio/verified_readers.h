#pragma once

/// The process-wide verdict cache of section-0 signatures: an unchanged file
/// is digested once per process unless a caller forces the check. Keyed on
/// the path string the opener was given, the file size and its modification
/// time in nanoseconds, so a file replaced or rewritten at the same path is
/// verified again. Guarded by one reader-writer lock; entries are never
/// removed.

#include "peltakit/peltaio/pelta_file.h"

#include <cstdint>

namespace peltakit::peltaio {

/// The cached verdict for this version of the file; false when there is none.
/// Takes the shared side of the lock.
bool checkVerified(const FileIdentity& file);

/// Records a verdict, replacing an earlier one for the same key. Takes the
/// exclusive side of the lock.
void setVerified(const FileIdentity& file, bool verified);

/// How many section-0 digests (HVerify) this process has run: lets tests see
/// whether an open was served from the cache.
std::uint64_t SectionVerificationCount() noexcept;

namespace detail {
void CountSectionVerification() noexcept;
} // namespace detail

} // namespace peltakit::peltaio
