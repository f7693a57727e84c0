/*
 * Exports and imports alignment files. An export request is parsed into a record, checked against
 * the page count of its image, completed with checksums and written in one of two layouts. An
 * import reads a file back into the full record and answers with that record encoded afresh. Key
 * names and their order come from the Bind functions, which serve reading and writing alike, so a
 * changed Bind changes the file format. Failures leave as exceptions for the layers around the
 * handlers to answer.
 */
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
namespace sj = peltakit::util::json;

/// The compact layout: the tissue flags of the capture spots as a Base64
/// bitmask, no fiducials and no area.
struct CompactAlignFile {
    // Holds the Base64 text from TissueBitmask here, not a list of spots as in the full layout.
    std::string oligo;
    std::optional<Rows> transform;
    std::string serialNumber;
    std::string checksum;
    std::optional<PravixInfo> pravixInfo;
    std::optional<std::vector<std::int64_t>> removeImagePages;
    std::optional<std::vector<std::string>> imagePageNames;

    static constexpr std::string_view kJsonName = "CompactAlignFile";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("oligo", s.oligo);
        b("transform", s.transform);
        b("serialNumber", s.serialNumber);
        // The shared tail reaches the members by name, so checksum, pravixInfo, removeImagePages
        // and imagePageNames must be called the same here as in AlignFileData.
        BindAlignFileTail(b, s);
    }
};

} // namespace

// An empty key means that the record itself is at fault, not one of its members; that case takes
// the general message of BodyFieldFailure. The function is declared noreturn, so both paths have
// to throw.
void AlignRecordFailure(const sj::FieldFailure& failure) {
    if (failure.Problem == sj::JsonProblem::NotObject && !failure.Key.empty()) {
        throw api::utils::JSONDecodeError("json: \"" + std::string(failure.Key) + "\" must be an object");
    }
    api::utils::BodyFieldFailure(failure);
}

// Goes through Stream and parses the result, so that the two ways of writing a list cannot drift
// apart.
nlohmann::ordered_json SpotListCodec::Write(const SpotList& spots) const {
    JsonStream out;
    Stream(out, spots);
    return nlohmann::ordered_json::parse(out.Take());
}

// An absent list becomes null and an empty one [], so a reader can tell them apart.
void SpotListCodec::Stream(JsonStream& out, const SpotList& spots) const {
    if (!spots) {
        out.Null();
        return;
    }
    out.BeginArray();
    for (const auto& s : *spots) {
        WriteSpot(out, s);
    }
    out.EndArray();
}

void SpotListCodec::ReadSpotList(const nlohmann::json& j, SpotList& out, const sj::Where& where) {
    if (!j.is_array()) {
        throw api::utils::JSONDecodeError("json: \"" + std::string(where.Key) + "\" must be a list");
    }
    // Filled aside and moved at the end: if one spot fails to read, the caller's list is left as
    // it was.
    std::vector<peltakit::gpr::Spot> spots;
    spots.reserve(j.size());
    for (const auto& item : j) {
        spots.push_back(ReadSpot(item));
    }
    out = std::move(spots);
}

// The table is built on the first call and kept for the life of the process, so the returned
// reference stays valid.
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
    if (!body.is_object()) {
        throw api::utils::JSONDecodeError("json: the export body must be an object");
    }
    // One of the five keys is enough. Only presence is tested here; wrongly typed values are found
    // by ReadRecord below.
    bool anyBase = false;
    for (const char* key : {"fiducial", "oligo", "transform", "serialNumber", "area"}) {
        if (FindKey(body, key) != nullptr) {
            anyBase = true;
        }
    }
    if (!anyBase) {
        throw std::runtime_error("export body holds none of fiducial, oligo, transform, serialNumber, area");
    }
    return sj::ReadRecord<AlignExportData>(body);
}

// Packs one flag per spot, eight to a byte. Spots flagged 1, 0, 1 give the byte 0xA0 and the text
// "oA==". Unused bits of the last byte stay 0, so the number of spots cannot be recovered from the
// mask.
std::string TissueBitmask(const std::vector<peltakit::gpr::Spot>& oligo) {
    // Rounds up to whole bytes: 8 spots need one, 9 need two, and an empty list needs none.
    std::string bytes((oligo.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < oligo.size(); ++i) {
        if (oligo[i].Tissue) {
            // Spot 0 sets 0x80 in byte 0; spot 9 sets 0x40 in byte 1.
            bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
        }
    }
    return peltakit::imaging::Base64Encode(bytes);
}

std::string EncodeAlignFileData(const AlignFileData& d) {
    JsonStream out;
    sj::StreamRecord(out, d);
    return out.Take();
}

// Completes and checks the record before the output file is opened, so a rejected alignment leaves
// an existing file at the path untouched. Formats other than 1 give the full layout.
void AlignExportJSON(const std::string& path, std::uint8_t format, const AlignExportData& body) {
    AlignFileData file;
    file.base = body.base;
    file.checksum = peltakit::imaging::GetChecksum(body.imagePath);
    if (body.pravixPath) {
        file.pravixInfo =
            PravixInfo{peltakit::imaging::GetChecksum(body.pravixPath->pathHiRes), body.pravixPath->transformImages};
    }
    const std::int64_t pageCount = peltakit::imaging::GetNumFullSizePages(body.imagePath);
    if (body.imagePageNames) {
        const auto& names = *body.imagePageNames;
        // Names belong to pages by position, so a list that is too short or too long is refused
        // instead of being padded or cut.
        if (static_cast<std::int64_t>(names.size()) != pageCount) {
            throw std::runtime_error("length of imagePageNames(" + std::to_string(names.size()) +
                                     ") must equal pageCount(" + std::to_string(pageCount) + ")");
        }
        std::vector<std::string> filled = names;
        for (std::size_t i = 0; i < filled.size(); ++i) {
            if (filled[i].empty()) {
                // A blank name becomes its page number counted from 1: {"", "b"} is stored as
                // {"1", "b"}.
                filled[i] = std::to_string(i + 1);
            }
        }
        file.imagePageNames = filled;
    }
    // An absent list is stored as an empty one, so the file holds [] and the loop below can
    // dereference it.
    file.removeImagePages = body.removeImagePages.value_or(std::vector<std::int64_t>{});
    for (const std::int64_t p : *file.removeImagePages) {
        // Unlike the default names, these page numbers count from 0: an image of 3 pages accepts 0
        // to 2.
        if (p < 0 || p >= pageCount) {
            throw std::runtime_error("Image page " + std::to_string(p) + " is not a valid page, must be between [0," +
                                     std::to_string(pageCount - 1) + "]");
        }
    }
    std::string text;
    if (format == 1) {
        // The values follow the member order of CompactAlignFile. An absent spot list counts as
        // empty; fiducial and area are not carried over.
        const CompactAlignFile compact{TissueBitmask(body.base.oligo.value_or(std::vector<peltakit::gpr::Spot>{})),
                                       body.base.transform,
                                       body.base.serialNumber,
                                       file.checksum,
                                       file.pravixInfo,
                                       file.removeImagePages,
                                       file.imagePageNames};
        JsonStream out;
        sj::StreamRecord(out, compact);
        text = out.Take();
    } else {
        text = EncodeAlignFileData(file);
    }
    // The image files are read by this request: the alignment never
    // replaces one of them.
    nimbal::utils::ReplacingFile out(
        path, {body.imagePath, body.pravixPath ? body.pravixPath->pathHiRes : std::string()}, 0644);
    // The text is complete by now, so an encoding failure cannot leave a half-written file.
    out.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    out.CommitSynced();
}

AlignFileData AlignImportJSON(const std::string& path) {
    std::string bytes;
    try {
        bytes = peltakit::util::ReadRegularFile(path, "alignment file");
    } catch (const peltakit::util::RegularFileError&) {
        // Each failure to read the file gets this one message, whatever the cause.
        throw AlignFileError("Could not parse file.");
    }
    try {
        const nlohmann::json doc = peltakit::util::json::ParseOutsideJson(bytes, "alignment file");
        if (!doc.is_object()) {
            throw AlignFileError("JSON from file is invalid.");
        }
        // A compact file fails here: its "oligo" is a string, and ReadSpotList accepts only an
        // array.
        return sj::ReadRecord<AlignFileData>(doc);
    } catch (const AlignFileError&) {
        // Passes the error thrown above on as it is, ahead of the general clause below.
        throw;
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the file, so it must not turn into a 400.
        throw;
    } catch (const std::exception&) {
        // Covers text that does not parse as well as members of the wrong type; the detailed
        // message is dropped.
        throw AlignFileError("JSON from file is invalid.");
    }
}

common::Handler AlignExportHandler(const common::RendererPtr& renderer) {
    return utils::ExportHandler<AlignExportForm>(renderer, [](const common::Request& r, const AlignExportForm& form) {
        // A body that is not JSON, or lacks the base keys, throws before the export starts and so
        // before a file is touched.
        const nlohmann::json body = api::utils::ParseJSONBody(r.body);
        AlignExportJSON(form.ExportPath, form.AlignmentFormat, ParseAlignExportData(body));
    });
}

common::Handler AlignImportHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        AlignImportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        // The file is read and encoded before JSONEncoded is entered, so a failed import throws
        // while the response is still unwritten. The client gets the record encoded again, not the
        // bytes of the file.
        renderer->JSONEncoded(w, 200, EncodeAlignFileData(AlignImportJSON(form.ImportPath)));
    };
}

} // namespace server::api::nimbal::align
