#pragma once

/// Clusterings and cell tracks: a metadata object (kind 27, gzip) and one
/// 16-bit group index per barcode (kind 4, BGZF; -1 = unassigned).
///
/// Metadata objects, keys in ascending byte order as written:
///     clustering  {"assignmentHash", "clusterScore", "clusterType", "colors", "groups"}
///     cell track  {"assignmentHash", "colors", "groups"}
/// "assignmentHash" is SHA1ArraySum of the assignment list.

#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/nimbal/track.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/peltaio/pelta_writer.h"

#include <string>

namespace peltakit::nimbal::formats {

/// The clustering as a track with its score ("clusterScore", 0 when absent)
/// and type ("clusterType", "kmeans" when absent). "clusters" is left empty.
/// @throws FormatError when a field is missing, "groups" is not a list of
/// texts, "colors" not a list of lists of numbers, a colour has more than
/// three components or one outside the integers, or an assignment is below
/// -1; the block reads' failures.
ClusteringTrack ReadClustering(peltaio::PeltaReader& reader, const NimbalClustering& clustering);

/// Writes the metadata object and the assignments of `track`.
/// @throws peltaio::BlockWriteError with block "Metadata: Hash", "Metadata"
/// or "Assignments".
NimbalClustering& WriteClustering(peltaio::PeltaWriter& writer, NimbalClustering& clustering, const Track& track,
                                  const std::string& cluster_type, double cluster_score);

/// The cell track as a track ("overrideUUID" from the record's "OverrideUuid").
/// @throws as ReadClustering.
Track ReadCellTrack(peltaio::PeltaReader& reader, const NimbalCellTrack& track_record);

/// @throws peltaio::BlockWriteError with block "Metadata: Hash", "Metadata"
/// or "Values".
NimbalCellTrack& WriteCellTrack(peltaio::PeltaWriter& writer, NimbalCellTrack& track_record, const Track& track);

} // namespace peltakit::nimbal::formats
