/*
 * Turns rows into CSV files and doubles into text for exports. A file is built in a fixed order:
 * constructing ExportFile opens the replacing file, WriteRow streams formatted rows into it, and
 * Commit finishes it; WriteCSV runs these steps for rows already in memory. Failures while
 * checking or opening the target are rethrown as overwriteError, while errors from Commit pass
 * through unchanged.
 */
#include "server/api/trevik/utils/export_files.h"

#include "server/api/trevik/utils/frame.h"
#include "server/api/trevik/utils/store.h"

#include "peltakit/util/csv/csv.h"
#include "peltakit/util/file/export_target.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace server::api::trevik::utils {

void CheckExportTarget(const std::string& path, std::initializer_list<std::string> sources) {
    try {
        // The full qualification is needed: an unqualified call would find this function itself
        // and recurse.
        peltakit::util::CheckExportTarget(path, sources);
    } catch (const peltakit::util::ExportTargetError& e) {
        throw overwriteError(e.ClientMessage());
    } catch (const peltakit::util::ExportFolderMissingError& e) {
        throw overwriteError(e.what());
    }
}

ExportFile::ExportFile(const std::string& path) {
    // Every failure to put a file at the path, a refused target and a
    // missing folder included, is the overwrite refusal.
    try {
        my_file = std::make_unique<nimbal::utils::ReplacingFile>(path);
    } catch (const peltakit::PeltakitError& e) {
        throw overwriteError(e.what());
    }
}

void ExportFile::WriteRow(const std::vector<std::string>& row) { my_file->Stream() << CsvRow(row); }

void ExportFile::Commit() { my_file->Commit(); }

std::string CsvRow(const std::vector<std::string>& row) { return peltakit::util::csv::FormatRow(row); }

void WriteCSV(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
    ExportFile file(path);
    for (const auto& row : rows) {
        file.WriteRow(row);
    }
    file.Commit();
}

std::string FormatFixedShortest(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // The longest fixed text is about 327 characters, for values such as -5e-324 that need 324
    // decimals, so the buffer is large enough and result.ec is not tested.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

std::string FormatShortest(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // Also catches -0.0, which compares equal to 0 and loses its sign here; FormatFixedShortest
    // would give "-0".
    if (value == 0) {
        return "0";
    }
    char text[64];
    const auto sci = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    std::string s(text, sci.ptr);
    const auto e = s.find('e');
    const int exponent = std::stoi(s.substr(e + 1));
    // 123456 has exponent 5 and falls through to fixed form, while 1234567 has exponent 6 and
    // gives "1.234567e+06".
    if (exponent < -4 || exponent >= 6) {
        std::string mantissa = s.substr(0, e);
        std::string digits = std::to_string(std::abs(exponent));
        // stoi dropped the leading zero, so 0.00001 arrives as "5" and is padded back to give
        // "1e-05".
        if (digits.size() < 2) {
            digits = "0" + digits;
        }
        return mantissa + "e" + (exponent < 0 ? "-" : "+") + digits;
    }
    return FormatFixedShortest(value);
}

} // namespace server::api::trevik::utils
