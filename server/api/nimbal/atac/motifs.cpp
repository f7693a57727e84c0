/*
 * Answers a request for one motif with the row of z-scores the dataset stores for it, as a JSON
 * object holding a single array. The form's path opens the dataset, the table is looked up by name
 * in section 0, and the table's labels turn the motif name into a row number. A dataset without
 * the table is a normal answer holding null, while a table without the motif raises
 * InvalidMotifError.
 */
#include "server/api/nimbal/atac/motifs.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/content_codecs.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form.h"
#include "server/api/utils/response_utils.h"

#include <cmath>
#include <stdexcept>

namespace server::api::nimbal::atac {

namespace nb = peltakit::nimbal;
namespace formats = peltakit::nimbal::formats;

namespace {
constexpr std::string_view kMotifTable = "MotifZScore";
} // namespace

InvalidMotifError NewInvalidMotifError(const std::string& message) { return InvalidMotifError(message); }

MotifZScoreStruct NewMotifZScoreStruct(std::optional<std::vector<double>> zscores) {
    return MotifZScoreStruct{std::move(zscores)};
}

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid for the rest of the program.
const api::utils::FormFields<MotifZScoreForm>& MotifZScoreForm::Fields() {
    static const api::utils::FormFields<MotifZScoreForm> fields{
        api::utils::Field("Path", &MotifZScoreForm::Path),
        api::utils::Field("Motif", &MotifZScoreForm::Motif),
    };
    return fields;
}

common::Handler MotifZScoreHandler(const common::RendererPtr& renderer) {
    // The renderer is captured by copy because the handler runs after the reference parameter has
    // gone.
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        MotifZScoreForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        const auto reader = utils::GetLoadReaderFromForm(form.Path);
        const nb::NimbalSection section = reader->GetSection(0);
        // Points into section.CellDataTables, so section must stay alive and unchanged until the
        // row has been read.
        const nb::NimbalCellDataTable* table = nullptr;
        for (const nb::NimbalCellDataTable& candidate : section.CellDataTables) {
            if (candidate.Name == kMotifTable) {
                table = &candidate;
                break;
            }
        }
        MotifZScoreStruct answer;
        if (table != nullptr) {
            const std::vector<std::string> labels = formats::readStringsFromBlock(
                *reader, formats::RequireBlock(table->Labels, nb::NimbalCellDataTable::kJsonName, "Labels"));
            std::int64_t row = -1;
            // The loop runs to the end, so with repeated labels the last match wins: labels A, B,
            // A and motif A give row 2.
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (labels[i] == form.Motif) {
                    row = static_cast<std::int64_t>(i);
                }
            }
            if (row < 0) {
                throw InvalidMotifError("The " + form.Motif + " motif was not found in this dataset");
            }
            std::vector<double> values = formats::ReadCellDataTableRow(*reader, *table, row);
            // JSON has no NaN or infinity, so such scores become 0: 1.5, NaN, -inf is sent as 1.5,
            // 0, 0.
            for (double& v : values) {
                if (!std::isfinite(v)) {
                    v = 0;
                }
            }
            answer = NewMotifZScoreStruct(std::move(values));
        }
        peltakit::util::json::JsonStream out;
        out.BeginObject();
        out.Key("zscores");
        // Null means there is no table; a table whose row has no values still gives an empty
        // array.
        if (answer.ZScores) {
            out.Doubles(*answer.ZScores);
        } else {
            out.Null();
        }
        out.EndObject();
        renderer->JSONEncoded(w, 200, out.Take());
    };
}

} // namespace server::api::nimbal::atac
