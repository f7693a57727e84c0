#pragma once

// Alignment files: how a tissue image was aligned to a slide layout. The
// export checks the alignment against the image file and writes it in the
// full layout (importable) or the compact one (tissue flags as a Base64
// bitmask); the import reads a full-layout file back.

#include "peltakit/gpr/spot.h"
#include "server/api/common/handler.h"
#include "server/api/errors/message_errors.h"
#include "server/api/utils/form_decoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server::api::nimbal::align {

/// An alignment file that cannot be imported; 400.
class AlignFileError : public errors::MessageError {
public:
    explicit AlignFileError(const std::string& message) : MessageError("AlignFileError", 400, message) {}
};

using Rows = std::vector<std::vector<double>>;

struct PravixPath {
    std::string pathHiRes;
    std::optional<Rows> transformImages;
};

struct PravixInfo {
    std::string checksumHiRes;
    std::optional<Rows> transformImages;
};

/// "fiducial", "oligo", "transform", "serialNumber", "area". Absent lists
/// stay absent (written as null).
struct BaseAlignData {
    std::optional<std::vector<peltakit::gpr::Spot>> fiducial;
    std::optional<std::vector<peltakit::gpr::Spot>> oligo;
    std::optional<Rows> transform;
    std::string serialNumber;
    std::string area;
};

struct AlignExportData {
    BaseAlignData base;
    std::string imagePath;
    std::optional<PravixPath> pravixPath;
    std::optional<std::vector<std::int64_t>> removeImagePages;
    std::optional<std::vector<std::string>> imagePageNames;
};

/// The full layout.
struct AlignFileData {
    BaseAlignData base;
    std::string checksum;
    std::optional<PravixInfo> pravixInfo;
    std::optional<std::vector<std::int64_t>> removeImagePages;
    std::optional<std::vector<std::string>> imagePageNames;
};

struct AlignExportForm {
    std::string ExportPath;
    std::uint8_t AlignmentFormat = 0;
    static const api::utils::FormFields<AlignExportForm>& Fields();
};

struct AlignImportForm {
    std::string ImportPath;
    static const api::utils::FormFields<AlignImportForm>& Fields();
};

/// The export body (keys matched without regard to case when no exact
/// match exists). @throws std::runtime_error when none of the five base
/// keys is present, utils::JSONDecodeError for wrongly typed values.
AlignExportData ParseAlignExportData(const nlohmann::json& body);

/// The Base64 tissue bitmask of capture spots, first spot in the most
/// significant bit of the first byte.
std::string TissueBitmask(const std::vector<peltakit::gpr::Spot>& oligo);

/// Checks the alignment against its image and writes it to `path`: a
/// scratch file beside the target renamed over it, so a failed write keeps
/// the old file. `format` 1 is the compact layout.
void AlignExportJSON(const std::string& path, std::uint8_t format, const AlignExportData& body);

/// @throws AlignFileError "Could not parse file." or "JSON from file is invalid.".
AlignFileData AlignImportJSON(const std::string& path);

/// The full layout as JSON text.
std::string EncodeAlignFileData(const AlignFileData& data);

common::Handler AlignExportHandler(const common::RendererPtr& renderer);
common::Handler AlignImportHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::align
