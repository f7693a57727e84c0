/*
 * Converts between an in-memory Track and the clustering and cell-track records, which both keep a
 * JSON metadata block and a block of 16-bit group assignments. Both kinds share ReadTrackBlocks
 * and WriteTrackBlocks; they differ in which field holds the assignments and in the score and type
 * that a clustering adds to its metadata. Reading checks the shape of the stored data before a
 * Track is returned. Writing stores the metadata, then the assignments, and assigns only those two
 * block fields, so the record's name and identifiers are not taken from the Track.
 */
#include "peltakit/nimbal/formats/track_codecs.h"

#include "peltakit/nimbal/array_hash.h"
#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/json_fields.h"

#include <cmath>

namespace peltakit::nimbal::formats {

namespace {

using nlohmann::json;

// Being noreturn, it lets callers dereference a pointer right after the check that rejects null,
// with no else branch.
[[noreturn]] void Fail(std::string_view record, const std::string& name, const std::string& problem) {
    throw FormatError(std::string(record) + " \"" + name + "\" metadata: " + problem);
}

// A missing "groups" key and one of the wrong type fail with the same message, while an empty list
// is accepted and gives no names.
std::vector<std::string> ReadGroups(const json& metadata, std::string_view record, const std::string& name) {
    const json* groups = peltaio::FindField(metadata, "groups");
    if (groups == nullptr || !groups->is_array()) {
        Fail(record, name, "\"groups\" is not a list");
    }
    std::vector<std::string> names;
    names.reserve(groups->size());
    for (const json& g : *groups) {
        if (!g.is_string()) {
            Fail(record, name, "\"groups\" holds a value that is not a text");
        }
        names.push_back(g.get<std::string>());
    }
    return names;
}

// Components that a colour leaves out stay 0 and fractions are cut off, so [255, 12.9] becomes
// {255, 12, 0}.
std::vector<Color> ReadColors(const json& metadata, std::string_view record, const std::string& name) {
    const json* colors = peltaio::FindField(metadata, "colors");
    if (colors == nullptr || !colors->is_array()) {
        Fail(record, name, "\"colors\" is not a list");
    }
    std::vector<Color> out;
    out.reserve(colors->size());
    for (const json& c : *colors) {
        if (!c.is_array()) {
            Fail(record, name, "a colour is not a list");
        }
        // This bound keeps slot within the three components, since the writes through
        // color[slot++] below are not checked themselves.
        if (c.size() > 3) {
            Fail(record, name, "a colour has " + std::to_string(c.size()) + " components");
        }
        Color color{0, 0, 0};
        std::size_t slot = 0;
        for (const json& v : c) {
            // Unsigned values above the signed 64-bit maximum fail this test and also skip the
            // signed branch, which would wrap them to negative numbers. They end in the
            // floating-point path, where 9223372036854775808 is refused as out of range.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 9223372036854775807ULL) {
                color[slot++] = static_cast<std::int64_t>(v.get<std::uint64_t>());
                continue;
            }
            if (v.is_number_integer() && !v.is_number_unsigned()) {
                color[slot++] = v.get<std::int64_t>();
                continue;
            }
            if (!v.is_number()) {
                Fail(record, name, "a colour component is not a number");
            }
            // Truncation toward zero; a value no 64-bit integer holds (NaN
            // cannot be stored in JSON, but huge numbers can) is refused
            // rather than converted.
            const double d = v.get<double>();
            const double t = std::trunc(d);
            // The lower bound is inclusive because -2^63 fits in a signed 64-bit integer, and the
            // upper one is exclusive because 2^63 does not. Casting a double outside this range
            // would be undefined behaviour.
            if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
                Fail(record, name, "a colour component is out of range");
            }
            color[slot++] = static_cast<std::int64_t>(t);
        }
        out.push_back(color);
    }
    return out;
}

// Stops at the first value below -1: for {0, -1, -2} the error names assignment -2 of barcode 2.
// The message is built here instead of through Fail because the value comes from the assignments
// block, not the metadata.
void CheckAssignments(const std::vector<std::int16_t>& assignments, std::string_view record, const std::string& name) {
    for (std::size_t b = 0; b < assignments.size(); ++b) {
        if (assignments[b] < -1) {
            throw FormatError(std::string(record) + " \"" + name + "\": assignment " + std::to_string(assignments[b]) +
                              " of barcode " + std::to_string(b) + " is below -1");
        }
    }
}

// The values argument must be a field of the same record. The parsed JSON is handed back through
// metadata so that ReadClustering can take its extra keys from it without reading the block again.
template <class Record_>
Track ReadTrackBlocks(peltaio::PeltaReader& reader, const Record_& record, const OptionalBlock& values,
                      std::string_view values_name, json& metadata) {
    // Both fields are required before either block is read, so an incomplete record fails without
    // any block being decoded.
    const auto& metadata_block = RequireBlock(record.Metadata, Record_::kJsonName, "Metadata");
    const auto& values_block = RequireBlock(values, Record_::kJsonName, values_name);
    metadata = ReadJsonObjectFromBlock(reader, metadata_block);
    std::vector<std::int16_t> assignments = ReadInt16sFromBlock(reader, values_block);
    CheckAssignments(assignments, Record_::kJsonName, record.Name);
    Track track;
    track.Name = record.Name;
    track.GroupNames = ReadGroups(metadata, Record_::kJsonName, record.Name);
    track.GroupAssignments = std::move(assignments);
    track.GroupColors = ReadColors(metadata, Record_::kJsonName, record.Name);
    track.UUID = record.Uuid;
    return track;
}

// Starting from an explicit array makes an empty colour list come out as [] and not null, which
// ReadColors would reject.
json ColorsJson(const std::vector<Color>& colors) {
    json out = json::array();
    for (const Color& c : colors) {
        out.push_back(json::array({c[0], c[1], c[2]}));
    }
    return out;
}

template <class Record_>
void WriteTrackBlocks(peltaio::PeltaWriter& writer, Record_& record, const Track& track, OptionalBlock& values,
                      std::string_view values_name, const std::string* cluster_type, const double* cluster_score) {
    std::string hash;
    // Nothing is written in this step: the returned empty block is discarded, and the wrapper
    // serves to run the hashing under its own label, "Metadata: Hash". The hash covers the same
    // assignments that are stored below.
    detail::WriteRecordBlock(record, "Metadata: Hash", [&] {
        hash = SHA1ArraySum(std::span<const std::int16_t>(track.GroupAssignments));
        return peltaio::PeltaBlock{};
    });
    // A kind-27 object is written with its keys in ascending byte order.
    json metadata = json::object();
    metadata["assignmentHash"] = hash;
    if (cluster_score != nullptr) {
        // JSON has no form for NaN or infinity, so such a score is stored as null, which
        // ReadClustering turns into 0.
        metadata["clusterScore"] = std::isfinite(*cluster_score) ? json(*cluster_score) : json();
        metadata["clusterType"] = *cluster_type;
    }
    metadata["colors"] = ColorsJson(track.GroupColors);
    metadata["groups"] = track.GroupNames;
    record.Metadata = detail::WriteRecordBlock(
        record, "Metadata", [&] { return detail::WriteJsonObjectBlock(writer, std::move(metadata)); });
    // As with the metadata, the count is the number of assignments, not their size in bytes.
    values = detail::WriteRecordBlock(record, values_name, [&] {
        return writer.WriteBGZFCompressedBlock(track.GroupAssignments, peltaio::KindInt16,
                                               static_cast<std::int64_t>(track.GroupAssignments.size()), 0);
    });
}

} // namespace

ClusteringTrack ReadClustering(peltaio::PeltaReader& reader, const NimbalClustering& clustering) {
    json metadata;
    auto track =
        std::make_shared<Track>(ReadTrackBlocks(reader, clustering, clustering.Assignments, "Assignments", metadata));
    // A missing or null score gives 0, but any other value that is not a number is an error.
    double score = 0;
    if (const json* s = peltaio::FindField(metadata, "clusterScore"); s != nullptr && !s->is_null()) {
        if (!s->is_number()) {
            Fail(NimbalClustering::kJsonName, clustering.Name, "\"clusterScore\" is not a number");
        }
        score = s->get<double>();
    }
    // The type follows the same rule as the score, with "kmeans" standing in when the key is
    // missing or null.
    std::string type = "kmeans";
    if (const json* t = peltaio::FindField(metadata, "clusterType"); t != nullptr && !t->is_null()) {
        if (!t->is_string()) {
            Fail(NimbalClustering::kJsonName, clustering.Name, "\"clusterType\" is not a text");
        }
        type = t->get<std::string>();
    }
    return ClusteringTrack(std::move(track), score, std::move(type));
}

NimbalClustering& WriteClustering(peltaio::PeltaWriter& writer, NimbalClustering& clustering, const Track& track,
                                  const std::string& cluster_type, double cluster_score) {
    WriteTrackBlocks(writer, clustering, track, clustering.Assignments, "Assignments", &cluster_type, &cluster_score);
    return clustering;
}

// The override identifier comes from the record, because the metadata block does not carry it.
Track ReadCellTrack(peltaio::PeltaReader& reader, const NimbalCellTrack& track_record) {
    json metadata;
    Track track = ReadTrackBlocks(reader, track_record, track_record.Values, "Values", metadata);
    track.OverrideUUID = track_record.OverrideUuid;
    return track;
}

NimbalCellTrack& WriteCellTrack(peltaio::PeltaWriter& writer, NimbalCellTrack& track_record, const Track& track) {
    // The two null pointers keep "clusterScore" and "clusterType" out of a cell track's metadata.
    WriteTrackBlocks(writer, track_record, track, track_record.Values, "Values", nullptr, nullptr);
    return track_record;
}

} // namespace peltakit::nimbal::formats
