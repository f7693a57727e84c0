#pragma once

/// Files written by the exports. An export never truncates the file it
/// replaces: it writes a scratch file beside the target and renames it over
/// the target once complete, so a failed export leaves the old file (or no
/// file) behind. The target must be a regular file or absent, and not the
/// dataset the request reads; anything else there is refused with
/// overwriteError (409), as is a target in a folder that does not exist.

#include "server/api/nimbal/utils/replacing_file.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace server::api::trevik::utils {

/// Checks that `path` is a regular file or absent, and none of the dataset
/// files in `sources` (see peltakit::util::CheckExportTarget). Export
/// handlers call it with the datasets they read before they export.
/// @throws overwriteError otherwise, and when the folder of `path` does not
/// exist.
void CheckExportTarget(const std::string& path, std::initializer_list<std::string> sources = {});

/// An export file in progress: rows go to a scratch file, Commit() puts it
/// at the target. Destroyed without Commit(), the scratch file is removed.
class ExportFile {
public:
    /// @throws overwriteError for a target that is not a regular file, in a
    /// missing folder, or when no file can be created beside it.
    explicit ExportFile(const std::string& path);

    std::ostream& Stream() noexcept { return my_file->Stream(); }
    /// One CSV row (see CsvRow).
    void WriteRow(const std::vector<std::string>& row);
    /// @throws std::runtime_error when a write failed or the rename fails.
    void Commit();

private:
    std::unique_ptr<nimbal::utils::ReplacingFile> my_file;
};

/// Fields joined by commas, ended by LF; a field is quoted when it holds a
/// comma, a double quote, CR or LF or begins with white space.
std::string CsvRow(const std::vector<std::string>& row);

/// Writes the rows as CSV to `path`.
/// @throws as ExportFile.
void WriteCSV(const std::string& path, const std::vector<std::vector<std::string>>& rows);

/// Shortest decimal text that reads back as the same double, never in
/// exponent form; "NaN" for NaN.
std::string FormatFixedShortest(double value);
/// Shortest round-trip text, in exponent form (two or more exponent digits)
/// when the decimal exponent is below -4 or at least 6.
std::string FormatShortest(double value);

} // namespace server::api::trevik::utils
