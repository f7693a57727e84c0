/*
 * Supplies what the Bind lists cannot express alone: deep copies of projections, the wording of
 * read failures, the codecs for coordinates, barcodes and settings, and the encoding of the whole
 * document. The coordinate and barcode codecs write the field's own values when Stored is null,
 * and otherwise read the block from the dataset at that moment. Write builds a JSON tree and
 * Stream writes text directly, so a change to one form needs the same change in the other.
 * EncodeNimbalState ties these together, and the readers behind stored blocks must still be open
 * when it runs.
 */
#include "server/api/nimbal/fileio/state_records.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/peltaio/block_kind.h"
#include "server/api/utils/json_body.h"

#include <cstring>
#include <limits>
#include <span>

namespace server::api::nimbal::fileio {

using api::utils::JSONDecodeError;
using peltakit::util::json::FieldFailure;
using peltakit::util::json::JsonProblem;
using peltakit::util::json::Where;

// Written by hand because the unique_ptr in Fiducials rules out an implicit copy. The fiducial
// frame is cloned recursively, while StoredCoordinates is shared between the copies. A field added
// to the struct must be added here too, or copies silently get its default.
NimbalProjectionState::NimbalProjectionState(const NimbalProjectionState& other)
    : Coordinates(other.Coordinates), NullIndices(other.NullIndices), UserCreated(other.UserCreated),
      SpotDiameters(other.SpotDiameters), Type(other.Type), Uuid(other.Uuid), Name(other.Name),
      ParentUuid(other.ParentUuid),
      Fiducials(other.Fiducials ? std::make_unique<NimbalProjectionState>(*other.Fiducials) : nullptr),
      MicronsPerPixel(other.MicronsPerPixel), StoredCoordinates(other.StoredCoordinates) {}

NimbalProjectionState& NimbalProjectionState::operator=(const NimbalProjectionState& other) {
    if (this != &other) {
        // The full copy is made before anything here changes, so a failed allocation leaves this
        // object as it was. It also makes assigning a projection from its own Fiducials work, as
        // the source is destroyed only after it was copied.
        NimbalProjectionState copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void StateRecordFailure(const FieldFailure& failure) {
    // Only this case can name the record that was expected; other failures get the general field
    // message. The function is declared noreturn, so BodyFieldFailure has to throw as well.
    if (failure.Problem == JsonProblem::NotObject && !failure.Expected.empty()) {
        throw JSONDecodeError("json: " + std::string(failure.Expected) + " is not an object");
    }
    api::utils::BodyFieldFailure(failure);
}

namespace {

template <class Json_>
void ReadCoordinateRows(const Json_& j, std::vector<std::vector<double>>& out) {
    if (!j.is_array()) {
        throw JSONDecodeError("json: \"coords\" is not a list");
    }
    // Rows are collected aside and moved out at the end, so a bad value midway leaves `out`
    // unchanged. [[1,null],[2,3]] becomes {1, NaN} and {2, 3}. Row count and equal row lengths are
    // not checked here.
    std::vector<std::vector<double>> rows;
    rows.reserve(j.size());
    for (const auto& row : j) {
        if (!row.is_array()) {
            throw JSONDecodeError("json: \"coords\" row is not a list");
        }
        std::vector<double> values;
        values.reserve(row.size());
        for (const auto& v : row) {
            if (v.is_null()) {
                values.push_back(std::numeric_limits<double>::quiet_NaN());
            } else if (v.is_number()) {
                values.push_back(v.template get<double>());
            } else {
                throw JSONDecodeError("json: \"coords\" value is not a number");
            }
        }
        rows.push_back(std::move(values));
    }
    out = std::move(rows);
}

namespace formats = peltakit::nimbal::formats;

/// The values of a stored coordinate block: its ArraySize 64-bit floats,
/// two rows of half as many.
/// @throws formats::FormatError for a block that holds another count.
std::vector<double> StoredRowValues(const StoredBlock& stored) {
    std::vector<double> values = formats::ReadFloat64sFromBlock(*stored.Reader, stored.Block);
    // The even count lets callers split at size() / 2 without losing a value: 6 values make two
    // rows of 3, while 5 are refused.
    if (static_cast<std::int64_t>(values.size()) != stored.Block.ArraySize || values.size() % 2 != 0) {
        throw formats::FormatError("coordinate block at offset " + std::to_string(stored.Block.Start) + " holds " +
                                   std::to_string(values.size()) + " values for two rows of " +
                                   std::to_string(stored.Block.ArraySize / 2));
    }
    return values;
}

/// The bytes of a stored fixed-width text block: ArraySize slots of
/// ArrayWidth bytes, each text ending at its first NUL.
/// @throws formats::FormatError for a block of another size.
std::vector<std::uint8_t> StoredTextBytes(const StoredBlock& stored) {
    std::vector<std::uint8_t> bytes = formats::RequireList<std::uint8_t>(
        stored.Reader->ReadUnconvertedBlockData(stored.Block), "barcode block", "fixed-width texts");
    // The width is tested first because ForEachStoredText divides by it. Three texts of width 18
    // must come as exactly 54 bytes.
    if (stored.Block.ArrayWidth <= 0 || bytes.size() != static_cast<std::size_t>(stored.Block.ArraySize) *
                                                            static_cast<std::size_t>(stored.Block.ArrayWidth)) {
        throw formats::FormatError("barcode block at offset " + std::to_string(stored.Block.Start) + " holds " +
                                   std::to_string(bytes.size()) + " bytes for " +
                                   std::to_string(stored.Block.ArraySize) + " texts");
    }
    return bytes;
}

/// Calls visit(text) for each text of a stored fixed-width text block.
template <class Visit_>
void ForEachStoredText(const StoredBlock& stored, Visit_&& visit) {
    const std::vector<std::uint8_t> bytes = StoredTextBytes(stored);
    const auto width = static_cast<std::size_t>(stored.Block.ArrayWidth);
    // visit runs once, with the number of texts and a function that returns text i. The returned
    // views point into `bytes` and end with this call, so a visitor that keeps a text must copy
    // it.
    visit(bytes.size() / width, [&bytes, width](std::size_t i) {
        const char* slot = reinterpret_cast<const char*>(bytes.data()) + i * width;
        const void* nul = std::memchr(slot, 0, width);
        // A text that fills its slot has no NUL. With width 4, "AB" followed by two NULs gives
        // "AB", and "ABCD" gives all four characters.
        return std::string_view(slot, nul == nullptr ? width
                                                     : static_cast<std::size_t>(static_cast<const char*>(nul) - slot));
    });
}

template <class Json_>
void ReadSettings(const Json_& j, nlohmann::json& out) {
    if (!j.is_object()) {
        throw JSONDecodeError("json: \"settings\" is not an object");
    }
    // Only the outer type is checked; the members are taken as posted. Coming from an
    // ordered_json, the keys end up sorted, as nlohmann::json keeps its objects in key order.
    out = nlohmann::json(j);
}

} // namespace

void CoordinateRows::Read(const nlohmann::json& j, std::vector<std::vector<double>>& out, const Where&) const {
    ReadCoordinateRows(j, out);
}

void CoordinateRows::Read(const nlohmann::ordered_json& j, std::vector<std::vector<double>>& out, const Where&) const {
    ReadCoordinateRows(j, out);
}

nlohmann::ordered_json CoordinateRows::Write(const std::vector<std::vector<double>>& rows) const {
    if (Stored == nullptr) {
        return peltakit::util::json::ToJsonValue(rows);
    }
    // With a stored block the `rows` argument is ignored; the first half of the values is row 0,
    // the second half row 1.
    const std::vector<double> values = StoredRowValues(*Stored);
    const auto half = static_cast<std::ptrdiff_t>(values.size() / 2);
    return peltakit::util::json::ToJsonValue(std::vector<std::vector<double>>{{values.begin(), values.begin() + half},
                                                                              {values.begin() + half, values.end()}});
}

void CoordinateRows::Stream(JsonStream& out, const std::vector<std::vector<double>>& rows) const {
    if (Stored == nullptr) {
        peltakit::util::json::StreamValue(out, rows);
        return;
    }
    const std::vector<double> values = StoredRowValues(*Stored);
    // Both rows are written as views of the one buffer, which spares the two row vectors that
    // Write builds.
    const std::span<const double> all(values);
    out.BeginArray();
    out.Doubles(all.first(values.size() / 2));
    out.Doubles(all.subspan(values.size() / 2));
    out.EndArray();
}

nlohmann::ordered_json BarcodeTexts::Write(const std::vector<std::string>& texts) const {
    if (Stored == nullptr) {
        return peltakit::util::json::ToJsonValue(texts);
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    ForEachStoredText(*Stored, [&](std::size_t count, const auto& text_at) {
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(std::string(text_at(i)));
        }
    });
    return list;
}

void BarcodeTexts::Stream(JsonStream& out, const std::vector<std::string>& texts) const {
    if (Stored == nullptr) {
        out.Strings(texts);
        return;
    }
    ForEachStoredText(*Stored, [&](std::size_t count, const auto& text_at) { out.StringsOf(count, text_at); });
}

std::size_t NimbalRunState::BarcodeCount() const noexcept {
    // Taken from the block's descriptor without reading the block, so asking for the count before
    // encoding costs no file access.
    return StoredBarcodes ? static_cast<std::size_t>(StoredBarcodes->Block.ArraySize) : Barcodes.size();
}

void SettingsObject::Read(const nlohmann::json& j, nlohmann::json& out, const Where&) const { ReadSettings(j, out); }

void SettingsObject::Read(const nlohmann::ordered_json& j, nlohmann::json& out, const Where&) const {
    ReadSettings(j, out);
}

std::string EncodeNimbalState(const NimbalState& state) {
    JsonStream out;
    // A first guess of the text's size from its largest parts: every barcode
    // and, per barcode, its assignments and coordinates.
    std::size_t per_barcode = 24;
    for (const auto& group : state.Run.TrackGroupInfo.TrackGroups) {
        per_barcode += 3 * group.Tracks.size();
    }
    for (const auto& analysis : state.Run.Analyses) {
        per_barcode += 40 * analysis.Projections.size();
    }
    per_barcode += 40 * state.Run.Projections.size();
    // With 10 tracks and 3 projections in all, a barcode is put at 24 + 30 + 120 = 174 bytes, so
    // 10,000 barcodes reserve 1,740,000 bytes plus the fixed 65,536. The fixed part covers a
    // document with few or no barcodes.
    out.Reserve(state.Run.BarcodeCount() * per_barcode + (std::size_t{1} << 16));
    peltakit::util::json::StreamRecord(out, state);
    return out.Take();
}

} // namespace server::api::nimbal::fileio
