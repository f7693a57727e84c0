#pragma once

/// GET and POST /load, GET /load/nimbal, POST /save and POST /cache/clear of
/// the "/trevik" group.

#include "peltakit/trevikds/types.h"
#include "server/api/common/handler.h"

#include <nlohmann/json.hpp>

#include <string>

namespace server::api::trevik::fileio {

/// The posted state of a save.
struct TrevikMutableState {
    peltakit::trevikds::ClientState ClientState; ///< "clientState"
};
/// @throws JSONDecodeError for a value that is not an object.
void from_json(const nlohmann::json& j, TrevikMutableState& v);

/// Saves `state` as the one new section after section 0 of `path`: in place
/// (scratch "~<name>", backup "<name>.orig") when `save_as_path` is empty or
/// names the same file by any spelling (device and inode), else into
/// `save_as_path` through a scratch file renamed over it once complete.
/// Saves of one file are serialised. False (nothing written) when `path` is
/// not a regular file.
/// @throws the copy's and the renames' errors; overwriteError for a target
/// that is not a regular file.
bool SaveTrevikState(const std::string& path, const std::string& save_as_path, const TrevikMutableState& state);

/// Writes section 0 of `source` and one new section with the state to `target`.
void copyTrevikFileWithMutableState(const std::string& source, const std::string& target,
                                    const TrevikMutableState& state);

common::Handler LoadFile(const common::RendererPtr& renderer);
common::Handler LoadNimbalFile(const common::RendererPtr& renderer);
common::Handler SaveFileAs(const common::RendererPtr& renderer);
common::Handler ClearDatabases(const common::RendererPtr& renderer);

} // namespace server::api::trevik::fileio
