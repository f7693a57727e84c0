#include "server/api/nimbal/utils/load_reader.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "server/api/utils/form.h"
#include "server/api/utils/path_utils.h"
#include "server/api/utils/response_utils.h"

#include <sys/stat.h>

namespace server::api::nimbal::utils {

namespace {
bool EndsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

const api::utils::FormFields<NimbalFileForm>& NimbalFileForm::Fields() {
    static const api::utils::FormFields<NimbalFileForm> fields{
        api::utils::Field("Path", &NimbalFileForm::Path, api::utils::FormParam::Path),
    };
    return fields;
}

std::string GetLoadPath(const common::Request& request) {
    NimbalFileForm form;
    api::utils::LenientDecoder().Decode(api::utils::ParseForm(request), form);
    return api::utils::RelOrAbsPath(form.Path);
}

std::unique_ptr<peltakit::nimbal::NimbalReader> GetLoadReader(const common::Request& request) {
    return peltakit::nimbal::NewNimbalReader(GetLoadPath(request));
}

bool FileStatusReadable(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::unique_ptr<peltakit::nimbal::NimbalReader>
GetLoadReaderOr404JSON(common::ResponseWriter& w, const common::Request& request, const common::Renderer& renderer) {
    const std::string path = GetLoadPath(request);
    if (!FileStatusReadable(path)) {
        api::utils::SetContentType(w, "application/json");
        nlohmann::ordered_json answer = nlohmann::ordered_json::object();
        answer["error"] = "Could not find the specified .nimbal file";
        answer["errorType"] = "nimbal";
        renderer.JSON(w, 404, answer);
        return nullptr;
    }
    return peltakit::nimbal::NewNimbalReader(path);
}

std::string GetLoadPathFromForm(const std::string& path) { return api::utils::RelOrAbsPath(path); }

std::unique_ptr<peltakit::nimbal::NimbalReader> GetLoadReaderFromForm(const std::string& path) {
    return peltakit::nimbal::NewNimbalReader(GetLoadPathFromForm(path));
}

std::string FeatureDisplayName(const std::string& name, const std::string& type) {
    if (type != "Promoter Sum" || name.find(" Promoter ") != std::string::npos) {
        return name;
    }
    std::string base = name;
    if (EndsWith(base, " Sum")) {
        base.resize(base.size() - 4);
    }
    return base + " Promoter Sum";
}

std::vector<NimbalFeature> GetFeatureInfoState(peltakit::nimbal::NimbalReader& reader) {
    namespace formats = peltakit::nimbal::formats;
    const auto matrix = peltakit::nimbal::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const std::vector<std::string> ids = formats::ReadFeatureIds(reader, matrix);
    const std::vector<std::string> names = formats::ReadFeatureNames(reader, matrix);
    const auto count = static_cast<std::int64_t>(ids.size());
    const std::vector<std::string> secondary = formats::ReadFeatureSecondaryNames(reader, matrix, count);
    const std::vector<std::int64_t> counts = formats::ReadFeatureCounts(reader, matrix);
    const std::vector<std::string> types = formats::ReadFeatureTypes(reader, matrix, count);
    const auto check = [&](std::size_t size, std::string_view what) {
        if (size < ids.size()) {
            throw formats::FormatError("feature list: " + std::string(what) + " has " + std::to_string(size) +
                                       " entries for " + std::to_string(ids.size()) + " feature ids");
        }
    };
    check(names.size(), "names");
    check(secondary.size(), "secondary names");
    check(counts.size(), "counts");
    check(types.size(), "types");

    std::vector<NimbalFeature> features;
    features.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        NimbalFeature f;
        f.Id = ids[i];
        f.Name = FeatureDisplayName(names[i], types[i]);
        f.SecondaryName = secondary[i];
        f.Count = counts[i];
        f.Type = types[i];
        features.push_back(std::move(f));
    }
    return features;
}

} // namespace server::api::nimbal::utils
