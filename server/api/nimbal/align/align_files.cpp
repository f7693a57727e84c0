#include "server/api/nimbal/align/align_files.h"

#include "peltakit/imaging/checksum.h"
#include "peltakit/imaging/encoders.h"
#include "peltakit/imaging/image_reader.h"
#include "peltakit/util/file/regular_file.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/align/align_json.h"
#include "server/api/nimbal/align/import_handlers.h"
#include "server/api/nimbal/utils/export_handler.h"
#include "server/api/nimbal/utils/replacing_file.h"
#include "server/api/utils/json_body.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace server::api::nimbal::align {
namespace {

using api::utils::Field;
using api::utils::FindKey;
using api::utils::ReadKey;

std::optional<std::vector<peltakit::gpr::Spot>> ReadSpots(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = FindKey(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_array()) throw api::utils::JSONDecodeError(std::string("json: \"") + key + "\" must be a list");
    std::vector<peltakit::gpr::Spot> spots;
    spots.reserve(value->size());
    for (const auto& item : *value) spots.push_back(ReadSpot(item));
    return spots;
}

template <class Value_>
std::optional<Value_> ReadOptional(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = FindKey(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    Value_ out{};
    ReadKey(object, key, out);
    return out;
}

BaseAlignData ReadBase(const nlohmann::json& object) {
    BaseAlignData base;
    base.fiducial = ReadSpots(object, "fiducial");
    base.oligo = ReadSpots(object, "oligo");
    base.transform = ReadOptional<Rows>(object, "transform");
    ReadKey(object, "serialNumber", base.serialNumber);
    ReadKey(object, "area", base.area);
    return base;
}

void WriteRows(JsonStream& out, const std::optional<Rows>& rows) {
    if (!rows) {
        out.Null();
        return;
    }
    out.BeginArray();
    for (const auto& row : *rows) out.Doubles(row);
    out.EndArray();
}

void WriteSpotList(JsonStream& out, const std::optional<std::vector<peltakit::gpr::Spot>>& spots) {
    if (!spots) {
        out.Null();
        return;
    }
    out.BeginArray();
    for (const auto& s : *spots) WriteSpot(out, s);
    out.EndArray();
}

/// "checksum", "pravixInfo", "removeImagePages", "imagePageNames".
void WriteCommon(JsonStream& out, const std::string& checksum, const std::optional<PravixInfo>& pravix,
                 const std::optional<std::vector<std::int64_t>>& remove,
                 const std::optional<std::vector<std::string>>& names) {
    out.Key("checksum"); out.String(checksum);
    if (pravix) {
        out.Key("pravixInfo");
        out.BeginObject();
        out.Key("checksumHiRes"); out.String(pravix->checksumHiRes);
        out.Key("transformImages"); WriteRows(out, pravix->transformImages);
        out.EndObject();
    }
    out.Key("removeImagePages");
    if (remove) out.Int64s(*remove);
    else out.Null();
    if (names && !names->empty()) {
        out.Key("imagePageNames");
        out.Strings(*names);
    }
}

} // namespace

const api::utils::FormFields<AlignExportForm>& AlignExportForm::Fields() {
    static const api::utils::FormFields<AlignExportForm> f{Field("ExportPath", &AlignExportForm::ExportPath),
                                                           Field("AlignmentFormat", &AlignExportForm::AlignmentFormat)};
    return f;
}

const api::utils::FormFields<AlignImportForm>& AlignImportForm::Fields() {
    static const api::utils::FormFields<AlignImportForm> f{Field("ImportPath", &AlignImportForm::ImportPath)};
    return f;
}

AlignExportData ParseAlignExportData(const nlohmann::json& body) {
    if (!body.is_object()) throw api::utils::JSONDecodeError("json: the export body must be an object");
    bool anyBase = false;
    for (const char* key : {"fiducial", "oligo", "transform", "serialNumber", "area"}) {
        if (FindKey(body, key) != nullptr) anyBase = true;
    }
    if (!anyBase) throw std::runtime_error("export body holds none of fiducial, oligo, transform, serialNumber, area");
    AlignExportData data;
    data.base = ReadBase(body);
    ReadKey(body, "imagePath", data.imagePath);
    if (const nlohmann::json* p = FindKey(body, "pravixPath"); p != nullptr && !p->is_null()) {
        if (!p->is_object()) throw api::utils::JSONDecodeError("json: \"pravixPath\" must be an object");
        PravixPath pravix;
        ReadKey(*p, "pathHiRes", pravix.pathHiRes);
        pravix.transformImages = ReadOptional<Rows>(*p, "transformImages");
        data.pravixPath = pravix;
    }
    data.removeImagePages = ReadOptional<std::vector<std::int64_t>>(body, "removeImagePages");
    data.imagePageNames = ReadOptional<std::vector<std::string>>(body, "imagePageNames");
    return data;
}

std::string TissueBitmask(const std::vector<peltakit::gpr::Spot>& oligo) {
    std::string bytes((oligo.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < oligo.size(); ++i) {
        if (oligo[i].Tissue) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    }
    return peltakit::imaging::Base64Encode(bytes);
}

std::string EncodeAlignFileData(const AlignFileData& d) {
    JsonStream out;
    out.BeginObject();
    out.Key("fiducial"); WriteSpotList(out, d.base.fiducial);
    out.Key("oligo"); WriteSpotList(out, d.base.oligo);
    out.Key("transform"); WriteRows(out, d.base.transform);
    out.Key("serialNumber"); out.String(d.base.serialNumber);
    out.Key("area"); out.String(d.base.area);
    WriteCommon(out, d.checksum, d.pravixInfo, d.removeImagePages, d.imagePageNames);
    out.EndObject();
    return out.Take();
}

void AlignExportJSON(const std::string& path, std::uint8_t format, const AlignExportData& body) {
    AlignFileData file;
    file.base = body.base;
    file.checksum = peltakit::imaging::GetChecksum(body.imagePath);
    if (body.pravixPath) {
        file.pravixInfo = PravixInfo{peltakit::imaging::GetChecksum(body.pravixPath->pathHiRes),
                                     body.pravixPath->transformImages};
    }
    const std::int64_t pageCount = peltakit::imaging::GetNumFullSizePages(body.imagePath);
    if (body.imagePageNames) {
        const auto& names = *body.imagePageNames;
        if (static_cast<std::int64_t>(names.size()) != pageCount) {
            throw std::runtime_error("length of imagePageNames(" + std::to_string(names.size()) +
                                     ") must equal pageCount(" + std::to_string(pageCount) + ")");
        }
        std::vector<std::string> filled = names;
        for (std::size_t i = 0; i < filled.size(); ++i) {
            if (filled[i].empty()) filled[i] = std::to_string(i + 1);
        }
        file.imagePageNames = filled;
    }
    file.removeImagePages = body.removeImagePages.value_or(std::vector<std::int64_t>{});
    for (const std::int64_t p : *file.removeImagePages) {
        if (p < 0 || p >= pageCount) {
            throw std::runtime_error("Image page " + std::to_string(p) + " is not a valid page, must be between [0," +
                                     std::to_string(pageCount - 1) + "]");
        }
    }
    std::string text;
    if (format == 1) {
        JsonStream out;
        out.BeginObject();
        out.Key("oligo"); out.String(TissueBitmask(body.base.oligo.value_or(std::vector<peltakit::gpr::Spot>{})));
        out.Key("transform"); WriteRows(out, body.base.transform);
        out.Key("serialNumber"); out.String(body.base.serialNumber);
        WriteCommon(out, file.checksum, file.pravixInfo, file.removeImagePages, file.imagePageNames);
        out.EndObject();
        text = out.Take();
    } else {
        text = EncodeAlignFileData(file);
    }
    // The image files are read by this request: the alignment never
    // replaces one of them.
    nimbal::utils::ReplacingFile out(path, {body.imagePath, body.pravixPath ? body.pravixPath->pathHiRes : std::string()},
                             0644);
    out.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    out.CommitSynced();
}

AlignFileData AlignImportJSON(const std::string& path) {
    std::string bytes;
    try {
        bytes = peltakit::util::ReadRegularFile(path, "alignment file");
    } catch (const peltakit::util::RegularFileError&) {
        throw AlignFileError("Could not parse file.");
    }
    try {
        const nlohmann::json doc = peltakit::util::json::ParseOutsideJson(bytes, "alignment file");
        if (!doc.is_object()) throw AlignFileError("JSON from file is invalid.");
        AlignFileData data;
        data.base = ReadBase(doc);
        ReadKey(doc, "checksum", data.checksum);
        if (const nlohmann::json* p = FindKey(doc, "pravixInfo"); p != nullptr && !p->is_null()) {
            if (!p->is_object()) throw AlignFileError("JSON from file is invalid.");
            PravixInfo info;
            ReadKey(*p, "checksumHiRes", info.checksumHiRes);
            info.transformImages = ReadOptional<Rows>(*p, "transformImages");
            data.pravixInfo = info;
        }
        data.removeImagePages = ReadOptional<std::vector<std::int64_t>>(doc, "removeImagePages");
        data.imagePageNames = ReadOptional<std::vector<std::string>>(doc, "imagePageNames");
        return data;
    } catch (const AlignFileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw AlignFileError("JSON from file is invalid.");
    }
}

common::Handler AlignExportHandler(const common::RendererPtr& renderer) {
    return utils::ExportHandler<AlignExportForm>(renderer, [](const common::Request& r, const AlignExportForm& form) {
        const nlohmann::json body = api::utils::ParseJSONBody(r.body);
        AlignExportJSON(form.ExportPath, form.AlignmentFormat, ParseAlignExportData(body));
    });
}

common::Handler AlignImportHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        AlignImportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        renderer->JSONEncoded(w, 200, EncodeAlignFileData(AlignImportJSON(form.ImportPath)));
    };
}

} // namespace server::api::nimbal::align
