#pragma once

// Alignment files: how a tissue image was aligned to a slide layout. The
// export checks the alignment against the image file and writes it in the
// full layout (importable) or the compact one (tissue flags as a Base64
// bitmask); the import reads a full-layout file back.

#include "peltakit/gpr/spot.h"
#include "peltakit/util/json/binder.h"
#include "server/api/common/handler.h"
#include "server/api/errors/message_errors.h"
#include "server/api/utils/form_decoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::api::nimbal::align {

/// An alignment file that cannot be imported; 400.
class AlignFileError : public errors::MessageError {
public:
    explicit AlignFileError(const std::string& message) : MessageError("AlignFileError", 400, message) {}
};

using Rows = std::vector<std::vector<double>>;
using SpotList = std::optional<std::vector<peltakit::gpr::Spot>>;

/// Throws the failure of an alignment record's member as
/// utils::JSONDecodeError: "json: cannot read "<key>": <problem>", or
/// "json: "<key>" must be an object".
[[noreturn]] void AlignRecordFailure(const peltakit::util::json::FieldFailure& failure);

/// A list of spot objects (null when absent); spots are read with ReadSpot
/// and written with WriteSpot. Anything but a list fails with
/// utils::JSONDecodeError "json: "<key>" must be a list".
struct SpotListCodec {
    nlohmann::ordered_json Write(const SpotList& spots) const;
    void Stream(peltakit::util::json::JsonStream& out, const SpotList& spots) const;
    template <class Json_>
    void Read(const Json_& j, SpotList& out, const peltakit::util::json::Where& where) const {
        ReadSpotList(nlohmann::json(j), out, where);
    }
    static void ReadSpotList(const nlohmann::json& j, SpotList& out, const peltakit::util::json::Where& where);
};

/// A list of page names, left out when absent or empty.
struct PageNamesCodec {
    nlohmann::ordered_json Write(const std::optional<std::vector<std::string>>& names) const {
        return peltakit::util::json::ToJsonValue(names);
    }
    bool Absent(const std::optional<std::vector<std::string>>& names) const { return !names || names->empty(); }
    template <class Json_>
    void Read(const Json_& j, std::optional<std::vector<std::string>>& out,
              const peltakit::util::json::Where& where) const {
        peltakit::util::json::ReadValue(j, out, where);
    }
};

struct PravixPath {
    std::string pathHiRes;
    std::optional<Rows> transformImages;

    static constexpr std::string_view kJsonName = "PravixPath";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("pathHiRes", s.pathHiRes);
        b("transformImages", s.transformImages);
    }
    static void OnJsonFailure(const peltakit::util::json::FieldFailure& f) { AlignRecordFailure(f); }
};

struct PravixInfo {
    std::string checksumHiRes;
    std::optional<Rows> transformImages;

    static constexpr std::string_view kJsonName = "PravixInfo";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("checksumHiRes", s.checksumHiRes);
        b("transformImages", s.transformImages);
    }
    static void OnJsonFailure(const peltakit::util::json::FieldFailure& f) { AlignRecordFailure(f); }
};

/// "fiducial", "oligo", "transform", "serialNumber", "area". Absent lists
/// stay absent (written as null).
struct BaseAlignData {
    SpotList fiducial;
    SpotList oligo;
    std::optional<Rows> transform;
    std::string serialNumber;
    std::string area;

    /// The keys sit in the object of the record that holds the base.
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("fiducial", s.fiducial, SpotListCodec{});
        b("oligo", s.oligo, SpotListCodec{});
        b("transform", s.transform);
        b("serialNumber", s.serialNumber);
        b("area", s.area);
    }
};

/// The keys after the alignment in both file layouts: "checksum",
/// "pravixInfo" (left out when absent), "removeImagePages" and
/// "imagePageNames" (left out when absent or empty).
template <class Binder_, class Self_>
void BindAlignFileTail(Binder_& b, Self_& s) {
    b("checksum", s.checksum);
    b("pravixInfo", s.pravixInfo, peltakit::util::json::WhenAbsent::Omit);
    b("removeImagePages", s.removeImagePages);
    b("imagePageNames", s.imagePageNames, PageNamesCodec{}, peltakit::util::json::WhenAbsent::Omit);
}

struct AlignExportData {
    BaseAlignData base;
    std::string imagePath;
    std::optional<PravixPath> pravixPath;
    std::optional<std::vector<std::int64_t>> removeImagePages;
    std::optional<std::vector<std::string>> imagePageNames;

    static constexpr std::string_view kJsonName = "AlignExportData";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        BaseAlignData::Bind(b, s.base);
        b("imagePath", s.imagePath);
        b("pravixPath", s.pravixPath);
        b("removeImagePages", s.removeImagePages);
        b("imagePageNames", s.imagePageNames);
    }
    static void OnJsonFailure(const peltakit::util::json::FieldFailure& f) { AlignRecordFailure(f); }
};

/// The full layout.
struct AlignFileData {
    BaseAlignData base;
    std::string checksum;
    std::optional<PravixInfo> pravixInfo;
    std::optional<std::vector<std::int64_t>> removeImagePages;
    std::optional<std::vector<std::string>> imagePageNames;

    static constexpr std::string_view kJsonName = "AlignFileData";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        BaseAlignData::Bind(b, s.base);
        BindAlignFileTail(b, s);
    }
    static void OnJsonFailure(const peltakit::util::json::FieldFailure& f) { AlignRecordFailure(f); }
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
