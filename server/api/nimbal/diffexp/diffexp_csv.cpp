// The CSV export of a table the client holds.

#include "server/api/nimbal/diffexp/diffexp.h"

#include "peltakit/util/csv/csv.h"
#include "peltakit/util/file/export_target.h"
#include "server/api/nimbal/utils/replacing_file.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

namespace server::api::nimbal::diffexp {

// Gets the shortest digits that read back to the same value, then picks the notation from the
// decimal exponent: -4 to 5 is written out in full, anything else stays scientific. 0.25 first
// becomes "2.5e-01", exponent -1, and is returned as "0.25"; 1234567 has exponent 6 and stays
// "1.234567e+06".
std::string FormatGeneral(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    // Infinities and NaN must be gone before the search for 'e' below, since their text holds no
    // exponent.
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    std::array<char, 64> buffer;
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const std::size_t e_at = text.find('e');
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a '+' is stepped over: "e+06" reads as 6 and
    // "e-05" as -5.
    std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    if (exponent < -4 || exponent > 5) {
        return std::string(text); // "1e-05", "1.234567e+06": at least two exponent digits
    }
    // Reuses the buffer that text points into, so text must not be read after this call.
    result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    return std::string(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

// Checks the target and the list lengths before the scratch file is opened, so a refused table
// leaves an existing export untouched. The feature names set the row count; with none, the file
// holds just the header.
void ExportDiffExpCSV(const DiffExpExportTableForm& form) {
    // Refused before the table is checked, as the file would be.
    peltakit::util::CheckExportTarget(form.ExportPath);
    const std::size_t rows = form.FeatureNames.size();
    const std::size_t groups = form.DiffExpGroupNames.size();
    if (form.FeatureIds.size() < rows) {
        throw DiffExpDataError(fmt::format("the table has {} feature ids for {} rows", form.FeatureIds.size(), rows));
    }
    // Fewer groups of values than names is accepted: the columns of the names left over stay
    // empty.
    if (form.Stats.size() > groups) {
        throw DiffExpDataError(
            fmt::format("the table has {} groups of values for {} group names", form.Stats.size(), groups));
    }
    for (const ClusterDiffExpStats& entry : form.Stats) {
        if (entry.UMIAverageCounts.size() < rows || entry.Log2FoldChanges.size() < rows ||
            entry.PValues.size() < rows) {
            throw DiffExpDataError("group " + entry.ClusterName + " holds fewer values than the table has rows");
        }
    }

    utils::ReplacingFile file(form.ExportPath);
    peltakit::util::csv::Writer writer(file.Stream());
    std::vector<std::string> row{"FeatureID", "FeatureName"};
    for (const std::string& name : form.DiffExpGroupNames) {
        row.push_back(name + " Average");
        row.push_back(name + " Log2 Fold Change");
        row.push_back(name + " P-Value");
    }
    writer.WriteRow(row);
    for (std::size_t r = 0; r < rows; ++r) {
        // Blanks the cells of the previous row. Group c fills cells 2 + 3c to 4 + 3c, so with two
        // groups a row has 8 cells and the second group takes 5, 6 and 7.
        row.assign(2 + 3 * groups, std::string());
        row[0] = form.FeatureIds[r];
        row[1] = form.FeatureNames[r];
        for (std::size_t c = 0; c < form.Stats.size(); ++c) {
            row[2 + 3 * c] = FormatGeneral(form.Stats[c].UMIAverageCounts[r]);
            row[3 + 3 * c] = FormatGeneral(form.Stats[c].Log2FoldChanges[r]);
            row[4 + 3 * c] = FormatGeneral(form.Stats[c].PValues[r]);
        }
        writer.WriteRow(row);
    }
    // The rows must reach the scratch file before Commit puts it in place of the target.
    writer.Flush();
    file.Commit();
}

} // namespace server::api::nimbal::diffexp
