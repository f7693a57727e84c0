#pragma once

#include "server/api/common/handler.h"
#include "server/api/common/renderer.h"
#include "server/api/common/request.h"
#include "server/api/common/response_writer.h"
#include "server/api/utils/form_decoder.h"
#include "server/api/utils/response_utils.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace server::api::nimbal::utils {

/// The frame of a route that writes a file the client names: the query is
/// decoded into a fresh `Form_` with the strict decoder, `write(request,
/// form)` reads the body and writes the file at `form.ExportPath`, and the
/// answer is 200 {"path": form.ExportPath}. Every failure is thrown to the
/// error layer, which answers it.
///     return ExportHandler<FilterExportForm>(renderer, [](const common::Request& r, const FilterExportForm& form) {
///         ExportFilterJSON(form.ExportPath, ReadBody(r));
///     });
template <class Form_, class Write_>
common::Handler ExportHandler(const common::RendererPtr& renderer, Write_ write) {
    return [renderer, write = std::move(write)](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        Form_ form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        write(r, form);
        renderer->JSON(w, 200, nlohmann::ordered_json{{"path", form.ExportPath}});
    };
}

} // namespace server::api::nimbal::utils
