// The handlers of the differential-expression routes: each decodes its
// request, runs its step and renders the answer, with the error kind of
// each step.

#include "server/api/nimbal/diffexp/diffexp.h"

#include "server/api/common/headers.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"
#include "server/vantuproto/vantu_registry.h"

namespace server::api::nimbal::diffexp {

using errors::ServerError;

// The returned handler keeps its own share of the renderer, as it runs after this function has
// returned. Each step is wrapped with the error kind its failures are reported under.
common::Handler PrecomputedDiffExpHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        PrecomputedDiffExpForm form;
        errors::RaiseAs(errors::ServerErrorBadInput, [&] {
            const api::utils::Form values = api::utils::ParseForm(r);
            api::utils::StrictDecoder().Decode(values, form);
            // Looks at the raw pairs, ignoring case, to record that the key was sent at all, which
            // the decoded list of flags does not record.
            for (const auto& [key, value] : values.Pairs()) {
                form.HasChecked = form.HasChecked || common::EqualFold(key, "Checked");
            }
        });
        const auto reader =
            errors::RaiseAs(errors::ServerErrorPeltaIO, [&] { return utils::GetLoadReaderFromForm(form.Path); });
        const DiffExpStatsUI table =
            errors::RaiseAs(errors::ServerErrorPeltaIO, [&] { return GetClusteringDiffExpValues(form, *reader); });
        errors::RaiseAs(errors::ServerErrorInternal,
                        [&] { renderer->JSONEncoded(w, 200, EncodeDiffExpStatsUI(table)); });
    };
}

// Runs in a fixed order: form, dataset, body, barcodes in use, analysis server, computation. A
// failure in an early step therefore ends the request before the process-wide computation token is
// touched.
common::Handler DynamicDiffExpHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        DynamicDiffExpForm form;
        errors::RaiseAs(errors::ServerErrorBadInput,
                        [&] { api::utils::StrictDecoder().Decode(api::utils::ParseForm(r), form); });
        // Not wrapped, so a failure here keeps the kind it was thrown with.
        const std::string path = utils::GetLoadPathFromForm(form.Path);
        const auto reader =
            errors::RaiseAs(errors::ServerErrorPeltaIO, [&] { return utils::GetLoadReaderFromForm(form.Path); });
        NimbalDiffExpTrackState body;
        errors::RaiseAs(errors::ServerErrorInternal, [&] {
            // An empty body gets its own message instead of a JSON parse error; both are raised as
            // internal errors.
            if (r.body.empty()) {
                throw DiffExpDataError("the request has no track in its body");
            }
            api::utils::UnmarshalJSONFromBody(r, body);
        });
        std::vector<std::int64_t> non_null;
        // A null index that is no barcode arrives as a bad-input ServerError and must keep that
        // kind; read failures of other types become dataset IO errors. Wrapping the whole call in
        // one kind would lose this difference.
        try {
            non_null = GetNonNullBarcodeIndices(*reader, body.NullIndices);
        } catch (const ServerError&) {
            throw;
        } catch (...) {
            throw ServerError(errors::ServerErrorPeltaIO, std::current_exception());
        }
        const std::shared_ptr<vantuproto::VantuClient> client = vantuproto::GetDefaultVantuClient(form.WindowID);
        // Throws ServerErrors with kinds of its own, so it is not wrapped. The track is moved out
        // of the body here; its null indices have already been turned into non_null.
        const DiffExpStatsUI table =
            GetTrackDiffExpValuesProto(*reader, path, *client, std::move(body.Track), form.Checked, form.WithinChecked,
                                       form.FeatureType, non_null);
        errors::RaiseAs(errors::ServerErrorInternal,
                        [&] { renderer->JSONEncoded(w, 200, EncodeDiffExpStatsUI(table)); });
    };
}

// Parsing and writing share one error kind, so a malformed body and a file error are both raised
// as internal errors. The empty object is sent after the export has been committed.
common::Handler ExportDiffExpHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        DiffExpExportTableForm form;
        errors::RaiseAs(errors::ServerErrorInternal, [&] {
            api::utils::UnmarshalJSONFromBody(r, form);
            ExportDiffExpCSV(form);
        });
        renderer->JSON(w, 200, nlohmann::ordered_json::object());
    };
}

} // namespace server::api::nimbal::diffexp
