/*
 * Turns label columns of a barcode CSV into track groups of a dataset, and writes one track back
 * out as CSV. Both directions rest on the order of the dataset's barcode list: a barcode's
 * position there is its index in a track's assignments, and -1 stands for no group. An import
 * parses the file, rejects duplicates, matches rows to dataset positions and only then builds one
 * group per label column. An export checks the whole track against the dataset before it opens the
 * output file. The two handlers decode the request, open the dataset and pass the work to these
 * functions.
 */
#include "server/api/nimbal/fileio/barcode_files.h"

#include "peltakit/error/peltakit_error.h"
#include "peltakit/barcodes/barcodes.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/palette.h"
#include "peltakit/util/csv/csv.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/message_errors.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/fileio/track_groups.h"
#include "server/api/nimbal/utils/replacing_file.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;
namespace bc = peltakit::barcodes;
namespace csv = peltakit::util::csv;

namespace {

// Share of the imported barcodes that may be missing from the dataset.
constexpr float kMissTolerance = 0.25f;
// At most this many repeated barcodes are named in the duplicate message.
constexpr std::size_t kMaxNamedDuplicates = 5;
// Tracks with more groups than this get evenly spaced HCL colours instead
// of the fixed palette.
constexpr std::size_t kPaletteGroups = 10;
constexpr double kHclLuminance = 0.7;
constexpr double kHclChroma = 0.6;

/// The base name without its last "." part ("a.b.csv" gives "a.b").
std::string FileStem(const std::string& path) {
    const std::string base = std::filesystem::path(path).filename().string();
    const auto dot = base.rfind('.');
    // A name whose only dot comes first, such as ".csv", gives an empty stem.
    return dot == std::string::npos ? base : base.substr(0, dot);
}

std::string JoinComma(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += texts[i];
    }
    return out;
}

} // namespace

const api::utils::FormFields<BarcodeImportForm>& BarcodeImportForm::Fields() {
    // Built once on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const api::utils::FormFields<BarcodeImportForm> fields{
        api::utils::Field("Path", &BarcodeImportForm::Path),
        api::utils::Field("ImportPath", &BarcodeImportForm::ImportPath),
    };
    return fields;
}

const api::utils::FormFields<BarcodeExportForm>& BarcodeExportForm::Fields() {
    static const api::utils::FormFields<BarcodeExportForm> fields{
        api::utils::Field("Path", &BarcodeExportForm::Path),
        api::utils::Field("ExportPath", &BarcodeExportForm::ExportPath),
        api::utils::Field("Unassigned", &BarcodeExportForm::Unassigned),
    };
    return fields;
}

std::vector<std::string> GetBarcodes(nb::NimbalReader& reader) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    return nb::formats::ReadBarcodes(reader, matrix);
}

std::unordered_map<std::string, std::int32_t> GetBarcodeIndices(nb::NimbalReader& reader) {
    const std::vector<std::string> barcodes = GetBarcodes(reader);
    // Checked before the loop so that the casts below cannot overflow: the largest accepted list,
    // 2147483647 barcodes, ends at index 2147483646.
    if (barcodes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("dataset holds too many barcodes for 32-bit indices");
    }
    std::unordered_map<std::string, std::int32_t> indices;
    indices.reserve(barcodes.size());
    for (std::size_t i = 0; i < barcodes.size(); ++i) {
        // If a text occurs twice in the dataset, the later index replaces the earlier one.
        indices[barcodes[i]] = static_cast<std::int32_t>(i);
    }
    return indices;
}

// The order of the checks decides which error a file with several faults gets: format first, then
// duplicates, then barcodes that do not match.
BarcodeImport ImportBarcodeCSV(const std::string& path, nb::NimbalReader& reader) {
    bc::BarcodeCSVRecords records;
    // Only these two exception types are reported as a format error; anything else passes through
    // unchanged.
    try {
        records = bc::GetBarcodeCSVRecords(path);
    } catch (const bc::BarcodeFileError& e) {
        throw errors::BarcodeInvalidFormatError(e.what());
    } catch (const csv::CsvError& e) {
        throw errors::BarcodeInvalidFormatError(e.what());
    }

    BarcodeImport result;
    result.Rows = std::move(records.Rows);
    if (records.Header) {
        result.Header = std::move(*records.Header);
    } else {
        // Names just two columns, so a file without a header yields at most one track group even
        // if its rows are wider. "clusters.csv" gives "barcode" and "clusters".
        result.Header = {"barcode", FileStem(path)};
    }
    result.DatasetBarcodes = GetBarcodes(reader);

    std::vector<std::string> imported;
    imported.reserve(result.Rows.size());
    for (const auto& row : result.Rows) {
        // An empty row still adds an entry, which keeps `imported` in step with Rows; the match
        // results are later looked up by row number.
        imported.push_back(row.empty() ? std::string() : row.front());
    }

    // Must pass before matching: two rows for one barcode would write to the same assignment, and
    // the later row would silently win.
    const bc::DuplicateBarcodes duplicates = bc::DetectDuplicates(imported);
    if (duplicates.Found) {
        if (duplicates.Barcodes.size() <= kMaxNamedDuplicates) {
            throw errors::BarcodeDuplicateError("Duplicate barcodes detected: " + JoinComma(duplicates.Barcodes));
        }
        throw errors::BarcodeDuplicateError("More than five duplicate barcodes detected.");
    }

    try {
        result.TargetIndices = bc::TargetGemBarcodeIndices(imported, result.DatasetBarcodes);
    } catch (const peltakit::PeltakitError& e) {
        // A bad barcode is the client's; anything else is left to the error layer.
        throw errors::BarcodeWrongBarcodesError(e.what());
    }
    static const std::string kWrongBarcodes = "The imported set of barcodes does not belong to this dataset.";
    // An empty result holds no position for any row, so it has to be refused before a caller looks
    // one up by row.
    if (result.TargetIndices.empty()) {
        throw errors::BarcodeWrongBarcodesError(kWrongBarcodes);
    }
    // The miss threshold takes both list sizes into account, since the import may be far shorter
    // or longer than the dataset's list.
    const std::int64_t threshold =
        bc::GetMissThreshold(static_cast<std::int64_t>(imported.size()),
                             static_cast<std::int64_t>(result.DatasetBarcodes.size()), kMissTolerance);
    if (!bc::SufficientBarcodeOverlap(result.TargetIndices, threshold)) {
        throw errors::BarcodeWrongBarcodesError(kWrongBarcodes);
    }
    // The matching promises positions inside the dataset list; the callers
    // index with them, so hold it to that.
    const auto count = static_cast<std::int64_t>(result.DatasetBarcodes.size());
    // With 100 barcodes, -1 (no match) and 0 to 99 pass, while 100 throws. This is a plain
    // runtime_error because a position out of range is not the fault of the imported file.
    for (const std::int64_t target : result.TargetIndices) {
        if (target < -1 || target >= count) {
            throw std::runtime_error("barcode match outside the dataset's barcode list");
        }
    }
    return result;
}

TrackValues ExtractTrackValues(const std::vector<std::vector<std::string>>& rows,
                               [[maybe_unused]] const std::string& column_name, std::size_t column) {
    // The sorted map both removes repeats and fixes the label order. Positions can be given only
    // after all rows are seen, hence the second pass. Cells "B", "A", "", "B" give Labels A, B and
    // Indices 1, 0, -1, 1.
    std::map<std::string, std::int64_t> positions;
    for (const auto& row : rows) {
        if (column < row.size() && !row[column].empty()) {
            positions.emplace(row[column], 0);
        }
    }
    TrackValues values;
    values.Labels.reserve(positions.size());
    for (auto& [label, position] : positions) {
        // Must be set before the push: the size at this moment is the index the label is about to
        // get.
        position = static_cast<std::int64_t>(values.Labels.size());
        values.Labels.push_back(label);
    }
    values.Indices.reserve(rows.size());
    for (const auto& row : rows) {
        if (column < row.size() && !row[column].empty()) {
            values.Indices.push_back(positions.at(row[column]));
        } else {
            // Rows without a label still add an entry, so Indices[i] belongs to rows[i].
            values.Indices.push_back(-1);
        }
    }
    return values;
}

std::vector<NimbalTrackGroup> ImportBarcodeTracksCSV(const std::string& path, nb::NimbalReader& reader) {
    const BarcodeImport imported = ImportBarcodeCSV(path, reader);
    const std::size_t barcode_count = imported.DatasetBarcodes.size();

    std::vector<NimbalTrackGroup> groups;
    // Column 0 holds the barcodes; labels start at column 1.
    for (std::size_t c = 1; c < imported.Header.size(); ++c) {
        const std::string& name = imported.Header[c];
        TrackValues values = ExtractTrackValues(imported.Rows, name, c);
        // Keeps the narrowing cast below exact: 32767 labels are accepted, and the highest index
        // is then 32766.
        if (values.Labels.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
            throw errors::BarcodeInvalidFormatError("Too many distinct labels in column " + name + ".");
        }

        NimbalTrackState state;
        state.Track.Name = name;
        state.Track.GroupNames = std::move(values.Labels);
        // Sized by the dataset, not the file, so barcodes the file does not mention stay
        // unassigned.
        state.Track.GroupAssignments.assign(barcode_count, -1);
        for (std::size_t row = 0; row < imported.Rows.size(); ++row) {
            const std::int64_t target = imported.TargetIndices[row];
            // Rows that match no dataset barcode are skipped, but their labels are already in
            // GroupNames, so a group can end up with no barcodes.
            if (target >= 0) {
                state.Track.GroupAssignments[static_cast<std::size_t>(target)] =
                    static_cast<std::int16_t>(values.Indices[row]);
            }
        }
        // Counted from GroupNames because values.Labels has been moved from. A column with only
        // empty cells gives 0 and a track without groups or colours.
        const std::size_t n = state.Track.GroupNames.size();
        // Ten groups still use the palette and eleven do not. The copy below needs a palette of at
        // least kPaletteGroups colours, so raise that constant only together with the palette.
        if (n > kPaletteGroups) {
            ReplaceColorsHCL(state.Track, kHclLuminance, kHclChroma);
        } else {
            state.Track.GroupColors.assign(nb::PlotlyColorPalette.begin(),
                                           nb::PlotlyColorPalette.begin() + static_cast<std::ptrdiff_t>(n));
        }
        state.UserCreated = true;
        // One flag per group, in step with GroupNames; ExportTrackCSV indexes both lists with the
        // same assignment.
        state.Visibility.assign(n, true);
        state.SelectedMember = -1;

        NimbalTrackGroup group;
        group.Name = name;
        group.SelectedTrack = 0;
        group.Tracks.push_back(std::move(state));
        groups.push_back(std::move(group));
    }
    return groups;
}

void ExportTrackCSV(const std::string& path, nb::NimbalReader& reader, const NimbalTrackState& track,
                    bool write_unassigned) {
    const std::vector<std::string> barcodes = GetBarcodes(reader);
    const auto& assignments = track.Track.GroupAssignments;
    // The row loop uses an assignment's position to index `barcodes`, so a longer track would read
    // past its end. A shorter one is accepted; the barcodes after its end are not written, not
    // even as unassigned.
    if (assignments.size() > barcodes.size()) {
        throw errors::ServerError(errors::ServerErrorBadInput,
                                  "track has more assignments than the dataset has barcodes");
    }
    // An assignment indexes both GroupNames and Visibility, so the shorter list sets the limit: 4
    // names with 3 flags allow groups 0 to 2.
    const auto groups = static_cast<std::int64_t>(std::min(track.Track.GroupNames.size(), track.Visibility.size()));
    for (const std::int16_t a : assignments) {
        if (a < -1 || a >= groups) {
            throw errors::ServerError(errors::ServerErrorBadInput,
                                      "track assignment " + std::to_string(a) + " names no group");
        }
    }

    utils::ReplacingFile file(path, {reader.Path()});
    csv::Writer writer(file.Stream());
    writer.WriteRow({std::string_view("Barcode"), std::string_view(track.Track.Name)});
    for (std::size_t b = 0; b < assignments.size(); ++b) {
        const std::int16_t a = assignments[b];
        if (a == -1) {
            // The empty cell survives a round trip: ExtractTrackValues reads it back as -1.
            if (write_unassigned) {
                writer.WriteRow({std::string_view(barcodes[b]), std::string_view()});
            }
        } else if (track.Visibility[static_cast<std::size_t>(a)]) {
            // Barcodes of a hidden group are left out entirely; `write_unassigned` does not bring
            // them back.
            writer.WriteRow(
                {std::string_view(barcodes[b]), std::string_view(track.Track.GroupNames[static_cast<std::size_t>(a)])});
        }
    }
    // Buffered rows must reach the stream before Commit puts the new file in place. An exception
    // earlier on skips Commit.
    writer.Flush();
    file.Commit();
}

common::Handler ImportBarcodes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        BarcodeImportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        const auto reader = utils::GetLoadReaderFromForm(form.Path);
        // The whole import finishes before any JSON is built, so a failure cannot leave a partial
        // list in the answer.
        const std::vector<NimbalTrackGroup> groups = ImportBarcodeTracksCSV(form.ImportPath, *reader);
        JsonStream out;
        out.BeginObject();
        out.Key("trackGroups");
        out.BeginArray();
        for (const NimbalTrackGroup& group : groups) {
            WriteJson(out, group);
        }
        out.EndArray();
        out.EndObject();
        renderer->JSONEncoded(w, 200, out.Take());
    };
}

common::Handler ExportBarcodes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        BarcodeExportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        NimbalTrackState track;
        // The track is read before the dataset is opened, so a malformed body fails without
        // loading it.
        api::utils::UnmarshalJSONFromBody(r, track);
        const auto reader = utils::GetLoadReaderFromForm(form.Path);
        // Only the value 1 turns unassigned rows on; any other number counts as off.
        ExportTrackCSV(form.ExportPath, *reader, track, form.Unassigned == 1);
        renderer->JSON(w, 200, nlohmann::json::object());
    };
}

} // namespace server::api::nimbal::fileio
