/*
 * Holds the record behaviour that needs more than the key bindings. The factory functions share
 * NewRecord, which fills the head, and then add any field of their own. Both checksum methods go
 * through ChecksumOrThrow, so a file that cannot be hashed is reported the same way whether a
 * checksum is being stored or verified.
 */
#include "peltakit/nimbal/nimbal_records.h"

#include "peltakit/nimbal/sampled_checksum.h"
#include "peltakit/nimbal/uuid.h"

namespace peltakit::nimbal {

namespace {

// Works for any record with Name, Uuid and FormatVersion members. Each call draws a new UUID, so
// two records made with the same name still differ.
template <class Record_>
Record_ NewRecord(std::string name, const peltaio::SemanticVersion& version) {
    // Value initialisation leaves counts at zero and block fields without a descriptor.
    Record_ record{};
    record.Name = std::move(name);
    record.Uuid = NewUUIDv4();
    record.FormatVersion = version;
    return record;
}

std::string ChecksumOrThrow(const std::string& path) {
    try {
        return SampledFileChecksum(path);
    } catch (const std::exception& e) {
        // Keeps the original exception along with its text, so the caller can still inspect the
        // cause.
        throw FileChecksumIncalculable(path, std::current_exception(), e.what());
    }
}

} // namespace

void NimbalFeatureBarcodeMatrix::AfterRead() {
    // For an old record the new fields are overwritten whatever they held: a CellCount of 10 gives
    // a BarcodeCount of 10. FormatVersion and the old fields stay as read, so running this again
    // changes nothing.
    if (FormatVersion < kMatrixNewLayoutVersion) {
        FeatureIds = Genes;
        FeatureNames = GeneNames;
        FeatureCount = GeneCount;
        BarcodeCount = CellCount;
    }
}

void NimbalClonotypeFile::UpdateChecksum() { Checksum = ChecksumOrThrow(Filename); }

void NimbalClonotypeFile::VerifyChecksumAtPath(const std::string& path) const {
    // Hashes the given path, not Filename, so a copy of the file elsewhere can be checked. A
    // record whose Checksum is still empty ends in a mismatch.
    std::string actual = ChecksumOrThrow(path);
    if (actual != Checksum) {
        throw FileChecksumMismatch(path, Checksum, std::move(actual));
    }
}

NimbalFeatureBarcodeSubmatrix NewNimbalFeatureBarcodeSubmatrix(std::string name) {
    return NewRecord<NimbalFeatureBarcodeSubmatrix>(std::move(name), NimbalFbSubmatrixVersion);
}

NimbalAnalysis NewNimbalAnalysis(std::string name) {
    return NewRecord<NimbalAnalysis>(std::move(name), NimbalAnalysisVersion);
}

NimbalProjection NewNimbalProjection(std::string name) {
    return NewRecord<NimbalProjection>(std::move(name), NimbalProjectionVersion);
}

NimbalClustering NewNimbalClustering(std::string name) {
    return NewRecord<NimbalClustering>(std::move(name), NimbalClusteringVersion);
}

NimbalCellTrack NewNimbalCellTrack(std::string name) {
    return NewRecord<NimbalCellTrack>(std::move(name), NimbalCellTrackVersion);
}

NimbalGeneList NewNimbalGeneList(std::string name) {
    return NewRecord<NimbalGeneList>(std::move(name), NimbalGeneListVersion);
}

NimbalBoolFilter NewNimbalBoolFilter(std::string name) {
    return NewRecord<NimbalBoolFilter>(std::move(name), NimbalBoolFilterVersion);
}

NimbalSpatialImageSettings NewNimbalSpatialImageSettings(std::string name, std::string image_uuid) {
    auto record = NewRecord<NimbalSpatialImageSettings>(std::move(name), NimbalSpatialImageSettingsVersion);
    // NewRecord leaves ParentUuid empty, so the link to the image is set here.
    record.ParentUuid = std::move(image_uuid);
    return record;
}

NimbalClonotypeFile NewNimbalClonotypeFile(std::string name, std::string absolute_path) {
    auto record = NewRecord<NimbalClonotypeFile>(std::move(name), NimbalClonotypeFileVersion);
    // Only the path is stored; the file is not opened at this point and need not be readable yet.
    record.Filename = std::move(absolute_path);
    return record;
}

} // namespace peltakit::nimbal
