/*
 * Exports projections as CSV text, a row per barcode that has coordinates and, when a track is
 * given, lies in a visible group. ExportProjectionCSV reads the barcodes once and shares them
 * between all projections. One projection becomes a plain CSV file, while none or several become a
 * zip archive. Output goes through a ReplacingFile whose Commit is the last step on each path, so
 * an error thrown earlier skips it.
 */
#include "server/api/nimbal/fileio/projection_export.h"

#include "peltakit/util/csv/csv.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/fileio/barcode_files.h"
#include "server/api/nimbal/utils/replacing_file.h"

#include <zip.h>

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace server::api::nimbal::fileio {

namespace csv = peltakit::util::csv;

namespace {

// An archive without entries is its end-of-central-directory record alone:
// signature "PK\5\6" followed by 18 zero bytes (disk numbers, entry counts,
// directory size and offset, comment length).
constexpr std::array<char, 22> kEmptyZip = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Drops the archive without writing its pending changes, which is what an exception midway through
// WriteZip needs.
struct ZipDiscard {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// The message is copied into the exception while the archive is still open, since zip_strerror
// returns text that belongs to it.
[[noreturn]] void ThrowZipError(const std::string& what, zip_t* archive) {
    throw std::runtime_error("zip: " + what + ": " + zip_strerror(archive));
}

// `names` and `contents` run in parallel: entry i takes its bytes from contents[i], so `contents`
// must be at least as long as `names`.
void WriteZip(const std::string& scratch, const std::vector<std::string>& names,
              const std::vector<std::string>& contents) {
    int code = 0;
    ZipHandle archive(zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    // Without an archive there is no handle to ask for the error, so the code is turned into text
    // through a temporary zip_error_t, copied before zip_error_fini releases it.
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("zip: cannot open archive: " + text);
    }
    const std::time_t now = std::time(nullptr);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The buffers outlive the archive's close, which reads them.
        zip_source_t* source = zip_source_buffer(archive.get(), contents[i].data(), contents[i].size(), 0);
        if (source == nullptr) {
            ThrowZipError("cannot add " + names[i], archive.get());
        }
        const zip_int64_t index = zip_file_add(archive.get(), names[i].c_str(), source, ZIP_FL_ENC_UTF_8);
        // The archive takes over the source only when the add succeeds; after a failure it is
        // still ours to free.
        if (index < 0) {
            zip_source_free(source);
            ThrowZipError("cannot add " + names[i], archive.get());
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        // Level 0 selects the default deflate level, not storage without compression.
        if (zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_mtime(archive.get(), entry, now, 0) != 0) {
            ThrowZipError("cannot add " + names[i], archive.get());
        }
    }
    // Compression and writing happen here, not in the loop. A failed close leaves the archive
    // open, so the handle still has to discard it.
    if (zip_close(archive.get()) != 0) {
        ThrowZipError("cannot write archive", archive.get());
    }
    static_cast<void>(archive.release()); // closed: freed by zip_close
}

} // namespace

// Gives plain decimal text without an exponent; zero comes out as "0" and negative zero as "-0".
std::string FormatCoordinate(double value) {
    // The shortest digits that read back as the same double come from the
    // scientific form ("d.ddde+XX"); the exponent is then written out as
    // zeros or a shifted point, so 2.3e22 becomes 23 followed by 21 zeros
    // rather than every digit of the nearest binary value.
    std::array<char, 64> buffer;
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (result.ec != std::errc()) {
        throw std::runtime_error("cannot format coordinate");
    }
    const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const std::size_t e_at = text.find('e');
    if (!std::isfinite(value) || e_at == std::string_view::npos) {
        return std::string(text); // "nan", "inf"
    }
    const bool negative = text.front() == '-';
    std::string digits;
    for (const char c : text.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    // std::from_chars accepts a leading minus but not a plus, so a '+' is stepped over: "e+03"
    // gives 3 and "e-03" gives -3.
    std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    std::string out = negative ? "-" : "";
    // 0.00125 arrives as "1.25e-03": digits "125", exponent -3, so two zeros follow the point.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
        // 1500 arrives as "1.5e+03": four integer places for the two digits "15", so two zeros are
        // appended.
        out += digits;
        out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
    } else {
        // 123.5 arrives as "1.235e+02": the point goes after the third digit of "1235".
        const std::size_t point = static_cast<std::size_t>(exponent) + 1;
        out.append(digits, 0, point);
        out += '.';
        out.append(digits, point);
    }
    return out;
}

// Separators go first, because removing them can itself bring dots together: "./." becomes "..",
// which the later loop takes out. A name with nothing left falls back to its position, as in
// "2-Projection.csv".
std::string ProjectionEntryName(const std::string& name, std::size_t position) {
    std::string clean;
    clean.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '/' || name[i] == '\\') {
            continue;
        }
        clean.push_back(name[i]);
    }
    // Taking ".." out can join two dots into a new pair ("...." -> ".."),
    // so repeat until none is left.
    for (auto at = clean.find(".."); at != std::string::npos; at = clean.find("..")) {
        clean.erase(at, 2);
    }
    if (clean.empty()) {
        clean = std::to_string(position);
    }
    return clean + "-Projection.csv";
}

// Sizes and track assignments are all checked before the header is written, so bad input throws
// without leaving partial output in the stream.
void WriteProjectionToCSV(std::ostream& out, std::span<const std::string> barcodes,
                          const NimbalProjectionState& projection, const NimbalTrackState* track) {
    const std::size_t n = barcodes.size();
    if (projection.Coordinates.size() < 2 || projection.Coordinates[0].size() < n ||
        projection.Coordinates[1].size() < n) {
        throw errors::ServerError(errors::ServerErrorBadInput,
                                  "projection does not hold two coordinates for every barcode");
    }
    if (track != nullptr) {
        if (track->Track.GroupAssignments.size() < n) {
            throw errors::ServerError(errors::ServerErrorBadInput, "track does not assign every barcode");
        }
        // Valid assignments run from -1, meaning no group, to groups - 1: with three groups, -1 to
        // 2. This check is what keeps the Visibility lookup below within bounds.
        const auto groups = static_cast<std::int64_t>(track->Visibility.size());
        for (std::size_t b = 0; b < n; ++b) {
            const std::int16_t a = track->Track.GroupAssignments[b];
            if (a < -1 || a >= groups) {
                throw errors::ServerError(errors::ServerErrorBadInput,
                                          "track assignment " + std::to_string(a) + " names no group");
            }
        }
    }

    csv::Writer writer(out);
    writer.WriteRow({"Barcode", "X Coordinate", "Y Coordinate"});
    static const std::vector<std::uint32_t> kNoNulls;
    const std::vector<std::uint32_t>& nulls = projection.NullIndices ? *projection.NullIndices : kNoNulls;
    std::size_t cursor = 0;
    const auto& xs = projection.Coordinates[0];
    const auto& ys = projection.Coordinates[1];
    for (std::size_t b = 0; b < n; ++b) {
        // Nulls are ascending; skip any below b so an unsorted list cannot
        // stall the cursor.
        while (cursor < nulls.size() && nulls[cursor] < b) {
            ++cursor;
        }
        // One cursor moves along with b, so the nulls are walked once. With nulls {1, 3}, rows 1
        // and 3 are left out; a repeated index is skipped on the next barcode.
        if (cursor < nulls.size() && nulls[cursor] == b) {
            ++cursor;
            continue;
        }
        if (track != nullptr) {
            const std::int16_t a = track->Track.GroupAssignments[b];
            // -1 must be tested first, since cast to std::size_t it would index far beyond
            // Visibility.
            if (a == -1 || !track->Visibility[static_cast<std::size_t>(a)]) {
                continue;
            }
        }
        // Both strings are named because WriteRow is handed views into them.
        const std::string x = FormatCoordinate(xs[b]);
        const std::string y = FormatCoordinate(ys[b]);
        writer.WriteRow({std::string_view(barcodes[b]), std::string_view(x), std::string_view(y)});
    }
    writer.Flush();
}

void ExportProjectionCSV(const std::string& path, peltakit::nimbal::NimbalReader& reader,
                         const std::vector<ProjectionExportData>& projections) {
    const std::vector<std::string> barcodes = GetBarcodes(reader);
    utils::ReplacingFile file(path, {reader.Path()});
    if (projections.size() == 1) {
        const ProjectionExportData& only = projections.front();
        WriteProjectionToCSV(file.Stream(), barcodes, only.Projection, only.Track ? &*only.Track : nullptr);
        file.Commit();
        return;
    }
    if (projections.empty()) {
        // libzip by default writes no file for an archive without entries, so the bytes are
        // written directly.
        file.Stream().write(kEmptyZip.data(), static_cast<std::streamsize>(kEmptyZip.size()));
        file.Commit();
        return;
    }
    // Every CSV text is held in memory until the archive is closed, because libzip reads the
    // buffers only then.
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < projections.size(); ++i) {
        const ProjectionExportData& data = projections[i];
        std::ostringstream text;
        WriteProjectionToCSV(text, barcodes, data.Projection, data.Track ? &*data.Track : nullptr);
        names.push_back(ProjectionEntryName(data.Projection.Name, i + 1));
        contents.push_back(std::move(text).str());
    }
    // The stream must be closed before libzip opens the same scratch path, or buffered output
    // could land in the finished archive.
    file.CloseStream();
    WriteZip(file.ScratchPath(), names, contents);
    file.Commit();
}

} // namespace server::api::nimbal::fileio
