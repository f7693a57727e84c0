/*
 * Builds the spatial part of the state document from an open dataset: the image entries, the
 * enriched features and the linked repertoire files. Image geometry and tile levels come from
 * section 0, while settings may also come from later sections, where a later record replaces an
 * earlier one. GetSpatialImageState drives the image helpers, once per image of section 0.
 * GetClonotypeFiles also searches folders on disk and accepts a candidate by checksum, not by its
 * name. Malformed dims or tile keys throw, whereas a linked file that cannot be found is still
 * listed, as unverified.
 */
#include "server/api/nimbal/fileio/spatial_state.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/content_codecs.h"
#include "peltakit/nimbal/sampled_checksum.h"
#include "server/api/utils/path_utils.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;

namespace {

// Compared with a projection's Type in GetSpatialImageState, where a match lets that projection
// stand as the image's parent.
constexpr std::int64_t kTypeSpatial = 3;
/// Enrichment thresholds: features kept have I >= 0.05 and adjusted p <= 0.05.
constexpr double kMinMoransI = 0.05;
constexpr double kMaxAdjustedP = 0.05;

// Takes the text from the last dot on, dot included: "a.b.trevik" gives ".trevik". A file named
// just ".trevik" also matches, which std::filesystem's extension() would not allow.
std::string Extension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

/// The ".trevik" files of a folder in name order. A folder that does not
/// exist or cannot be listed is skipped (nothing is lost: the file is then
/// reported unverified).
std::vector<std::string> TrevikFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return {};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return {};
        }
        // The entry's type has its own error code, so an entry that cannot be examined counts as
        // no directory and goes on to the name test instead of ending the listing.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            continue;
        }
        const std::string name = it->path().filename().string();
        if (Extension(name) == kTrevikExtension) {
            names.push_back(name);
        }
    }
    // Directory iteration has no defined order; sorting keeps the candidate that GetClonotypeFiles
    // accepts first the same from run to run.
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const auto& name : names) {
        paths.push_back(api::utils::JoinPath(folder, name));
    }
    return paths;
}

} // namespace

std::optional<nlohmann::json> getSettingsForImage(nb::NimbalReader& reader, const nb::NimbalSection& section,
                                                  const std::string& image_uuid) {
    for (const auto& record : section.SpatialImageSettings) {
        // Decoded before the uuid is compared, so a decoding error surfaces even when the record
        // belongs to another image. The first matching record is the one returned.
        const nlohmann::json settings = nb::formats::ReadSpatialImageSettings(reader, record);
        if (record.ParentUuid == image_uuid) {
            return settings;
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::json> GetSpatialImageSettings(nb::NimbalReader& reader, const std::string& image_uuid) {
    const std::vector<nb::NimbalSection> sections = reader.GetSections();
    std::optional<nlohmann::json> result = getSettingsForImage(reader, sections.front(), image_uuid);
    // Section 0 has already supplied the fallback. Each later match overwrites the result, so with
    // records in sections 0, 2 and 5 the one from section 5 is returned.
    for (std::size_t s = 1; s < sections.size(); ++s) {
        for (const auto& record : sections[s].SpatialImageSettings) {
            nlohmann::json settings = nb::formats::ReadSpatialImageSettings(reader, record);
            if (record.ParentUuid == image_uuid) {
                result = std::move(settings);
            }
        }
    }
    return result;
}

// No value means the image has no tile set, an empty list means a set without tiles;
// getDziZoomForImage depends on the difference.
std::optional<std::vector<std::string>> getTileKeysForImage(const nb::NimbalSection& section,
                                                            const std::string& image_uuid) {
    for (const auto& tiles : section.SpatialImageTiles) {
        if (tiles.ParentUuid != image_uuid) {
            continue;
        }
        std::vector<std::string> keys;
        if (tiles.Tiles) {
            for (const auto& [key, _] : *tiles.Tiles) {
                keys.push_back(key);
            }
        }
        // This is text order, in which "10/..." comes before "2/...", so the zoom range cannot be
        // read off the first and last key.
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    return std::nullopt;
}

std::pair<std::int64_t, std::int64_t> getDziZoomForImage(const nb::NimbalSection& section,
                                                         const std::string& image_uuid) {
    const auto keys = getTileKeysForImage(section, image_uuid);
    if (!keys) {
        return {0, 0};
    }
    if (keys->empty()) {
        return {-1, -1};
    }
    std::int64_t low = 0, high = 0;
    bool first = true;
    for (const std::string& key : *keys) {
        const std::string zoom_text = key.substr(0, key.find('/'));
        std::int64_t zoom = 0;
        const auto [ptr, ec] = std::from_chars(zoom_text.data(), zoom_text.data() + zoom_text.size(), zoom);
        // from_chars stops at the first character that does not fit, so the whole prefix must have
        // been consumed: "12/0_0" gives 12, "3x/0_0" is refused. A key without a slash is parsed
        // whole.
        if (ec != std::errc() || ptr != zoom_text.data() + zoom_text.size() || zoom_text.empty()) {
            throw nb::formats::FormatError("spatial image tiles: tile key \"" + key + "\" has no decimal zoom level");
        }
        // The first key sets both bounds; starting from the zeros instead would report levels 9 to
        // 14 as 0 to 14.
        if (first || zoom < low) {
            low = zoom;
        }
        if (first || zoom > high) {
            high = zoom;
        }
        first = false;
    }
    return {low, high};
}

std::vector<NimbalSpatialImageState> GetSpatialImageState(nb::NimbalReader& reader) {
    const std::vector<nb::NimbalSection> sections = reader.GetSections();
    const nb::NimbalSection& section0 = sections.front();
    if (section0.SpatialImages.empty()) {
        throw ImageFileIOError("No spatial image in Nimbal of type spatial.");
    }
    std::vector<NimbalSpatialImageState> states;
    for (const auto& image : section0.SpatialImages) {
        NimbalSpatialImageState state;
        state.ImageUuid = image.Uuid;
        if (!image.Dims || image.Dims->size() < 2) {
            throw nb::formats::FormatError("spatial image " + image.Uuid + ": fewer than two dims");
        }
        state.Dims = ImageDims{(*image.Dims)[0], (*image.Dims)[1]};
        std::optional<nlohmann::json> settings = GetSpatialImageSettings(reader, image.Uuid);
        // The image's own parent is the default. A spatial projection of section 0 that names this
        // image replaces it, the last one if several do.
        state.ParentUuid = image.ParentUuid;
        for (const auto& projection : section0.Projections) {
            if (projection.Type == kTypeSpatial && projection.ParentImageUuid == image.Uuid) {
                state.ParentUuid = projection.Uuid;
            }
        }
        // Anything but an object becomes {}, because setting a key on a JSON list or text would
        // throw. The name filled in below also keeps the object from being empty, so
        // SettingsObject does not omit it.
        state.Settings = settings && settings->is_object() ? *settings : nlohmann::json::object();
        if (!state.Settings.contains("name")) {
            // Channels count from 0 in the dataset and from 1 in the label: channel 0 becomes
            // "Channel 1".
            state.Settings["name"] = "Channel " + std::to_string(image.Channel + 1);
        }
        std::tie(state.MinDZI, state.MaxDZI) = getDziZoomForImage(section0, image.Uuid);
        state.Type = image.GetImageType();
        state.Channel = image.Channel;
        states.push_back(std::move(state));
    }
    return states;
}

std::optional<NimbalSpatialEnrichmentState> GetSpatialEnrichmentState(nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    if (section.SpatialEnrichments.empty()) {
        return std::nullopt;
    }
    // The codec checks that all eight lists have one entry per feature name.
    const nb::SpatialEnrichment e = nb::formats::ReadSpatialEnrichment(reader, section.SpatialEnrichments.front());
    NimbalSpatialEnrichmentState state;
    // A kept feature is appended to all five lists, so one index still means one feature across
    // them. The limits themselves pass: I = 0.05 with adjusted p = 0.05 is kept, I = 0.04 is
    // dropped.
    for (std::size_t i = 0; i < e.FeatureNames.size(); ++i) {
        // NaN fails both comparisons and is kept.
        if (e.I[i] < kMinMoransI || e.AdjustedP[i] > kMaxAdjustedP) {
            continue;
        }
        state.FeatureNames.push_back(e.FeatureNames[i]);
        state.FeatureIds.push_back(e.FeatureIds[i]);
        state.I.push_back(e.I[i]);
        state.MNACountsPerFeature.push_back(e.MNACountsPerFeature[i]);
        state.BarcodesPerFeature.push_back(e.BarcodesPerFeature[i]);
    }
    return state;
}

std::optional<std::vector<ClonotypeFileInfo>> GetClonotypeFiles(nb::NimbalReader& reader,
                                                                const std::string& dataset_path) {
    std::vector<ClonotypeFileInfo> infos;
    // Separates a dataset without links, written as null, from a list of links.
    bool any = false;
    const std::string dataset_dir = api::utils::DirName(dataset_path);
    for (const nb::NimbalSection& section : reader.GetMutableSections()) {
        for (const nb::NimbalClonotypeFile& record : section.ClonotypeFiles) {
            any = true;
            ClonotypeFileInfo info;
            info.Filename = record.Filename;
            info.Name = record.Name;
            // The order is the preference, since the first match wins: the recorded path, the same
            // file name beside the dataset, then every ".trevik" file of the recorded folder and
            // of the dataset's folder, which finds a renamed file.
            std::vector<std::string> candidates = {
                record.Filename, api::utils::JoinPath(dataset_dir, api::utils::BaseName(record.Filename))};
            const std::string record_dir = api::utils::DirName(record.Filename);
            for (auto& p : TrevikFilesIn(record_dir)) {
                candidates.push_back(std::move(p));
            }
            if (dataset_dir != record_dir) {
                for (auto& p : TrevikFilesIn(dataset_dir)) {
                    candidates.push_back(std::move(p));
                }
            }
            for (const std::string& candidate : candidates) {
                try {
                    // Failure is reported by exception. A mismatch or a checksum that cannot be
                    // computed moves on to the next candidate; other exceptions end the whole
                    // call.
                    record.VerifyChecksumAtPath(candidate);
                } catch (const nb::FileChecksumMismatch&) {
                    continue;
                } catch (const nb::FileChecksumIncalculable&) {
                    continue;
                }
                info.ActualFilename = candidate;
                info.Verified = true;
                break;
            }
            infos.push_back(std::move(info));
        }
    }
    if (!any) {
        return std::nullopt;
    }
    return infos;
}

} // namespace server::api::nimbal::fileio
