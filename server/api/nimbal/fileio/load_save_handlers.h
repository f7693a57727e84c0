#pragma once

/// GET /load, POST /save and POST /saveas of the "/nimbal" group.

#include "server/api/common/handler.h"
#include "server/api/common/response_writer.h"
#include "server/api/utils/form_decoder.h"

#include <string>

namespace server::api::nimbal::fileio {

/// Form of /saveas: the file to read and the file to write, both used
/// exactly as sent. Keys that are not fields fail the decoding.
struct SaveAsForm {
    std::string Path;
    std::string SaveAsPath;
    static const api::utils::FormFields<SaveAsForm>& Fields();
};

struct NimbalState;

/// The state document of `state` as compact JSON, handed to `sink` in
/// pieces of about 1 MiB as it is encoded.
/// @throws peltakit::util::json::JsonStreamAborted when the sink refuses a piece.
void StreamNimbalState(const NimbalState& state, const common::BodySink& sink);

/// 200 with the state document, streamed (chunked) once the dataset has
/// been read; 404 {} for a missing file; an error answer when reading fails.
common::Handler LoadFile(const common::RendererPtr& renderer);
/// Saves the posted state into the dataset itself; 200 {}, 404 {}.
common::Handler SaveFile(const common::RendererPtr& renderer);
/// Saves into SaveAsPath; 200 {"path": SaveAsPath as sent}, 404 {}.
common::Handler SaveFileAs(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::fileio
