#include "server/api/nimbal/fileio/load_save_handlers.h"

#include "server/api/common/renderer.h"
#include "server/api/nimbal/fileio/nimbal_state.h"
#include "server/api/nimbal/fileio/save_state.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

namespace server::api::nimbal::fileio {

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

const api::utils::FormDecoder& FileIODecoder() {
    static const api::utils::FormDecoder decoder(api::utils::FormDecoderOptions{.ignore_unknown_keys = false});
    return decoder;
}

common::Handler LoadFile(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        const std::string path = utils::GetLoadPath(r);
        if (!utils::FileStatusReadable(path)) {
            AnswerNotFound(w, *renderer);
            return;
        }
        // The document is freed before the answer is copied out, so the
        // records and the encoded text are never held alongside the body.
        std::string encoded;
        {
            const NimbalState state = GetNimbalState(path);
            encoded = EncodeNimbalState(state);
        }
        renderer->JSONEncoded(w, 200, std::move(encoded));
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
        SaveNimbalState(path, path, state);
        renderer->JSON(w, 200, nlohmann::ordered_json::object());
    };
}

common::Handler SaveFileAs(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        SaveAsForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, FileIODecoder(), form);
        if (!utils::FileStatusReadable(form.Path)) {
            AnswerNotFound(w, *renderer);
            return;
        }
        NimbalMutableState state;
        api::utils::UnmarshalJSONFromBody(r, state);
        SaveNimbalState(form.Path, form.SaveAsPath, state);
        nlohmann::ordered_json answer = nlohmann::ordered_json::object();
        answer["path"] = form.SaveAsPath;
        renderer->JSON(w, 200, answer);
    };
}

} // namespace server::api::nimbal::fileio
