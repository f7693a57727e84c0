#pragma once

#include "peltakit/peltaio/pelta_base_writer.h"

#include <memory>
#include <string>

namespace peltakit::peltaio {

/// Writes a new container that begins with a byte-for-byte copy of a source
/// container's section 0 (at the same offsets, so its descriptors and
/// signature stay valid) and then one new section. Saves write to a scratch
/// file and replace the dataset only after WriteSectionIndex completed.
class PeltaCopyWriter final : public PeltaBaseWriter {
public:
    const std::string& SourcePath() const noexcept { return my_source_path; }

private:
    friend std::unique_ptr<PeltaCopyWriter> NewPeltaCopyWriter(const std::string&, const std::string&,
                                                               const SemanticVersion&, const SigningKey&);
    PeltaCopyWriter(PeltaFile output, std::int64_t current_offset, PeltaHeader header0, SemanticVersion file_version,
                    const SigningKey& key, std::string source_path)
        : PeltaBaseWriter(std::move(output), current_offset, std::move(header0), std::move(file_version), key),
          my_source_path(std::move(source_path)) {}

    std::string my_source_path;
};

/// Opens `source` with forced verification, creates `path` (mode 0666 before
/// the umask, truncated) and copies section 0 into it; new headers carry
/// `file_version`, new sections are signed with the process's key.
///
/// When header 0 says "nextHeaderOffset" -1 (no section follows), a section
/// appended after it would be unreachable; the copy's header-0 slot (outside
/// the signed range) is rewritten with "nextHeaderOffset" = the length of
/// section 0, so that the new section is found. The source is never changed.
///
/// @throws FileSequenceError when the source's section 0 does not verify;
/// PeltaWriteError "Could not copy entire immutable section from %s" when the
/// source ends early, and for an output that is the source itself, a section
/// 0 that ends before its own index block, or a header 0 with no room for the
/// rewritten offset; PeltaIoError and the reader's failures.
std::unique_ptr<PeltaCopyWriter> NewPeltaCopyWriter(const std::string& source, const std::string& path,
                                                    const SemanticVersion& file_version);
/// As above, verifying the source and signing with `key`.
std::unique_ptr<PeltaCopyWriter> NewPeltaCopyWriter(const std::string& source, const std::string& path,
                                                    const SemanticVersion& file_version, const SigningKey& key);

} // namespace peltakit::peltaio
