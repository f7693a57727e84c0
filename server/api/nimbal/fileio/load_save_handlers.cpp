/*
 * Turns HTTP requests into loads and saves of a dataset. Loading builds the complete state first
 * and then streams it; both saves decode the posted state and pass it to SaveNimbalState with a
 * source and a target path. Each factory returns a lambda holding its own copy of the renderer
 * pointer. An unreadable source is answered with 404, and exceptions from the called functions
 * pass through uncaught.
 */
#include "server/api/nimbal/fileio/load_save_handlers.h"

#include "peltakit/util/json/json_stream.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/fileio/nimbal_state.h"
#include "server/api/nimbal/fileio/save_state.h"
#include "server/api/nimbal/fileio/state_records.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

#include <memory>

namespace server::api::nimbal::fileio {

void StreamNimbalState(const NimbalState& state, const common::BodySink& sink) {
    JsonStream out(sink);
    WriteJson(out, state);
    // Hands over the tail that did not fill a whole piece; without it the document would end
    // early.
    out.Flush();
}

namespace {
void AnswerNotFound(common::ResponseWriter& w, const common::Renderer& renderer) {
    renderer.JSON(w, 404, nlohmann::ordered_json::object());
}
} // namespace

const api::utils::FormFields<SaveAsForm>& SaveAsForm::Fields() {
    static const api::utils::FormFields<SaveAsForm> fields{
        api::utils::Field("Path", &SaveAsForm::Path),
        api::utils::Field("SaveAsPath", &SaveAsForm::SaveAsPath),
    };
    return fields;
}

common::Handler LoadFile(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        const std::string path = utils::GetLoadPath(r);
        if (!utils::FileStatusReadable(path)) {
            AnswerNotFound(w, *renderer);
            return;
        }
        // Everything that can fail (reading the dataset) is done here; the
        // document is then written straight to the connection as it is
        // encoded, so its text is never held whole, and the records are
        // freed once the last byte is out.
        auto state = std::make_shared<const NimbalState>(GetNimbalState(path));
        // The callback shares ownership of the state, so the records stay alive even if it runs
        // after this handler has returned.
        renderer->JSONStreamed(w, 200, [state](const common::BodySink& sink) { StreamNimbalState(*state, sink); });
    };
}

common::Handler SaveFile(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        (void)api::utils::ParseForm(r);
        const std::string path = utils::GetLoadPath(r);
        if (!utils::FileStatusReadable(path)) {
            AnswerNotFound(w, *renderer);
            return;
        }
        NimbalMutableState state;
        api::utils::UnmarshalJSONFromBody(r, state);
        // Source and target are the same path, which makes this an in-place save.
        SaveNimbalState(path, path, state);
        renderer->JSON(w, 200, nlohmann::ordered_json::object());
    };
}

common::Handler SaveFileAs(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        SaveAsForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        // Only the source is checked; the target need not exist yet.
        if (!utils::FileStatusReadable(form.Path)) {
            AnswerNotFound(w, *renderer);
            return;
        }
        NimbalMutableState state;
        // Decoded before the save starts, so a body that fails to decode leaves both paths
        // untouched.
        api::utils::UnmarshalJSONFromBody(r, state);
        SaveNimbalState(form.Path, form.SaveAsPath, state);
        nlohmann::ordered_json answer = nlohmann::ordered_json::object();
        // The path goes back unresolved: "copy.nimbal" stays relative.
        answer["path"] = form.SaveAsPath;
        renderer->JSON(w, 200, answer);
    };
}

} // namespace server::api::nimbal::fileio
