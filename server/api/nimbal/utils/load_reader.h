#pragma once

/// The common first steps of every "/nimbal" request: the dataset path from
/// the form value "Path", the request's own reader on it, and the dataset's
/// feature list.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/common/renderer.h"
#include "server/api/common/request.h"
#include "server/api/common/response_writer.h"
#include "server/api/utils/form_decoder.h"
#include "server/autocomplete/nimbal_feature.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server::api::nimbal::utils {

/// The form record every "/nimbal" form embeds: the dataset file, absolute
/// when it begins with "/", else relative to the program's folder.
struct NimbalFileForm {
    std::string Path;
    static const api::utils::FormFields<NimbalFileForm>& Fields();
};

/// One feature of a dataset as the user interface receives it (its JSON
/// form is defined with the type).
using NimbalFeature = autocomplete::NimbalFeature;

/// The resolved dataset path of the request (RelOrAbsPath of "Path"; an
/// empty "Path" gives the program's folder).
/// @throws api::utils::FormParseError, api::utils::FormDecodeError unchanged.
std::string GetLoadPath(const common::Request& request);

/// A reader on GetLoadPath's path.
/// @throws as GetLoadPath, and the reader's opening errors unchanged
/// (OldFileVersionError, FileSequenceError, ...).
std::unique_ptr<peltakit::nimbal::NimbalReader> GetLoadReader(const common::Request& request);

/// As GetLoadReader, but a dataset file whose status cannot be read is
/// answered here: 404 {"error": "Could not find the specified .nimbal file",
/// "errorType": "nimbal"}, and nullptr is returned (the caller then ends).
/// @throws as GetLoadPath (nothing answered) and the reader's opening errors.
std::unique_ptr<peltakit::nimbal::NimbalReader>
GetLoadReaderOr404JSON(common::ResponseWriter& w, const common::Request& request, const common::Renderer& renderer);

/// RelOrAbsPath of an already decoded "Path".
std::string GetLoadPathFromForm(const std::string& path);
/// A reader on GetLoadPathFromForm(path).
std::unique_ptr<peltakit::nimbal::NimbalReader> GetLoadReaderFromForm(const std::string& path);

/// Whether the file's status can be read (it exists and is reachable).
bool FileStatusReadable(const std::string& path);

/// One NimbalFeature per feature of the base matrix, in row order. Names of
/// "Promoter Sum" features without " Promoter " in them become "<name
/// without a final ' Sum'> Promoter Sum".
/// @throws the base-matrix lookup's and the block reads' errors;
/// peltakit::nimbal::formats::FormatError when the name, secondary-name,
/// count or type lists are shorter than the id list.
std::vector<NimbalFeature> GetFeatureInfoState(peltakit::nimbal::NimbalReader& reader);

/// The display name of a feature of type `type` (the promoter-sum rule above).
std::string FeatureDisplayName(const std::string& name, const std::string& type);

} // namespace server::api::nimbal::utils
