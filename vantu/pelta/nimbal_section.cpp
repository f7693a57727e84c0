/*
 * Turns the JSON text of a section, or of a clustering's metadata, into plain records, and answers
 * version-dependent questions about a matrix. Each record reader pairs a kFields table with a
 * lambda: read_json_record hands the lambda a field's index in that table, and the lambda reads
 * that one value from the shared JsonReader. Table order, case numbers and the value order of the
 * array form must therefore change together. NimbalSection::from_json goes down through
 * read_records into the per-record readers and calls finish last. A value that doesn't fit raises
 * an exception, so no half-filled section is returned.
 */
#include "vantu/pelta/nimbal_section.h"

#include "vantu/pelta/json_reader.h"
#include "vantu/pelta/semver.h"

namespace vantu::pelta {

namespace {

// Gives a null block the same result as a key that is left out: an empty optional. The null has to
// be tried first, since PeltaBlock::read_json is meant for a block that is there.
std::optional<PeltaBlock> read_optional_block(JsonReader& in) {
    if (in.consume_null()) {
        return std::nullopt;
    }
    return PeltaBlock::read_json(in);
}

// Null reads as absent, which the count getters tell apart from a stored 0. A number outside the
// int32 range is an error and isn't cut down: 2147483648, one above the maximum, is refused.
std::optional<std::int32_t> read_count(JsonReader& in) {
    if (in.consume_null()) {
        return std::nullopt;
    }
    return in.read_integer<std::int32_t>();
}

// In the array form, Metadata and Scaffold need a place even though an object may omit them: six
// values fail with length 6. A missing "Type" is passed over there, so an array of three values
// fails one step later, with length 4.
NimbalRun read_run(JsonReader& in) {
    // "Type" may be missing in both forms; it then reads as the empty text.
    static constexpr JsonField kFields[] = {
        {"Name", true},          {"Description", true}, {"Uuid", true},      {"Type", false, true},
        {"FormatVersion", true}, {"Metadata", false},   {"Scaffold", false},
    };
    NimbalRun run;
    // The lambda captures the reader by reference and must consume exactly the value of the given
    // field, or the next key would be read from the wrong place.
    read_json_record(in, kFields, "struct NimbalRun", "struct NimbalRun with 7 elements", [&](std::size_t field) {
        switch (field) {
        case 0: run.Name = in.read_string(); break;
        case 1: run.Description = in.read_string(); break;
        case 2: run.Uuid = in.read_string(); break;
        case 3: run.Type = in.read_string(); break;
        case 4: run.FormatVersion = in.read_string(); break;
        case 5: run.Metadata = read_optional_block(in); break;
        // The last table entry, index 6, lands here. A field appended to kFields without its own
        // case would overwrite Scaffold.
        default: run.Scaffold = read_optional_block(in); break;
        }
    });
    return run;
}

// An empty object gives a valid matrix, as no entry is marked as required. The array form is
// stricter and needs all 24 values: ["a"] fails with length 1.
NimbalFeatureBarcodeMatrix read_matrix(JsonReader& in) {
    static constexpr JsonField kFields[] = {
        {"Name"},
        {"Uuid"},
        {"ParentUuid"},
        {"FormatVersion"},
        {"Reference"},
        {"FeatureCount"},
        {"BarcodeCount"},
        {"Metadata"},
        {"Barcodes"},
        {"FeatureIds"},
        {"FeatureNames"},
        {"FeatureTypeOffsets"},
        {"FeatureTypeIndices"},
        {"CSCValues"},
        {"CSCPointers"},
        {"CSCIndices"},
        {"CSRValues"},
        {"CSRPointers"},
        {"CSRIndices"},
        {"UMICounts"},
        {"GeneCount"},
        {"CellCount"},
        {"Genes"},
        {"GeneNames"},
    };
    NimbalFeatureBarcodeMatrix m;
    read_json_record(in, kFields, "struct NimbalFeatureBarcodeMatrix",
                     "struct NimbalFeatureBarcodeMatrix with 24 elements", [&](std::size_t field) {
                         switch (field) {
                         case 0: m.Name = in.read_string(); break;
                         case 1: m.Uuid = in.read_string(); break;
                         case 2: m.ParentUuid = in.read_string(); break;
                         case 3: m.FormatVersion = in.read_string(); break;
                         case 4: m.Reference = in.read_string(); break;
                         case 5: m.FeatureCount = read_count(in); break;
                         case 6: m.BarcodeCount = read_count(in); break;
                         case 7: m.Metadata = read_optional_block(in); break;
                         case 8: m.Barcodes = read_optional_block(in); break;
                         case 9: m.FeatureIds = read_optional_block(in); break;
                         case 10: m.FeatureNames = read_optional_block(in); break;
                         case 11: m.FeatureTypeOffsets = read_optional_block(in); break;
                         case 12: m.FeatureTypeIndices = read_optional_block(in); break;
                         case 13: m.CSCValues = read_optional_block(in); break;
                         case 14: m.CSCPointers = read_optional_block(in); break;
                         case 15: m.CSCIndices = read_optional_block(in); break;
                         case 16: m.CSRValues = read_optional_block(in); break;
                         case 17: m.CSRPointers = read_optional_block(in); break;
                         case 18: m.CSRIndices = read_optional_block(in); break;
                         case 19: m.UMICounts = read_optional_block(in); break;
                         // The older names fill fields of their own and aren't merged with the
                         // newer ones here. The choice between them waits for the getters, because
                         // FormatVersion may come after the counts in the JSON.
                         case 20: m.GeneCount = read_count(in); break;
                         case 21: m.CellCount = read_count(in); break;
                         case 22: m.Genes = read_optional_block(in); break;
                         default: m.GeneNames = read_optional_block(in); break;
                         }
                     });
    return m;
}

NimbalProjection read_projection(JsonReader& in) {
    static constexpr JsonField kFields[] = {
        {"Name", true}, {"Uuid", true}, {"ParentUuid", true}, {"FormatVersion", true},
        {"Dims", true}, {"Metadata"},   {"Matrix"},
    };
    NimbalProjection p;
    read_json_record(in, kFields, "struct NimbalProjection", "struct NimbalProjection with 7 elements",
                     [&](std::size_t field) {
                         switch (field) {
                         case 0: p.Name = in.read_string(); break;
                         case 1: p.Uuid = in.read_string(); break;
                         case 2: p.ParentUuid = in.read_string(); break;
                         case 3: p.FormatVersion = in.read_string(); break;
                         case 4:
                             p.Dims.clear();
                             // Each element must be a whole number from 0 up, so both -1 and 2.5
                             // end the read with an error. The number of dimensions isn't checked
                             // here.
                             read_json_list(in, [&] { p.Dims.push_back(in.read_integer<std::uint64_t>()); });
                             break;
                         case 5: p.Metadata = read_optional_block(in); break;
                         default: p.Matrix = read_optional_block(in); break;
                         }
                     });
    return p;
}

NimbalClustering read_clustering(JsonReader& in) {
    static constexpr JsonField kFields[] = {
        {"Name", true}, {"Uuid", true}, {"ParentUuid", true}, {"FormatVersion", true}, {"Metadata"}, {"Assignments"},
    };
    NimbalClustering c;
    read_json_record(in, kFields, "struct NimbalClustering", "struct NimbalClustering with 6 elements",
                     [&](std::size_t field) {
                         switch (field) {
                         case 0: c.Name = in.read_string(); break;
                         case 1: c.Uuid = in.read_string(); break;
                         case 2: c.ParentUuid = in.read_string(); break;
                         case 3: c.FormatVersion = in.read_string(); break;
                         case 4: c.Metadata = read_optional_block(in); break;
                         default: c.Assignments = read_optional_block(in); break;
                         }
                     });
    return c;
}

// UserSpecified is required and must be a real boolean. Unlike the two blocks after it, it has no
// absent state, so null is an error.
NimbalFeatureClass read_feature_class(JsonReader& in) {
    static constexpr JsonField kFields[] = {
        {"Name", true},          {"Uuid", true},      {"ParentUuid", true}, {"FormatVersion", true},
        {"UserSpecified", true}, {"TableOfContents"}, {"Indices"},
    };
    NimbalFeatureClass f;
    read_json_record(in, kFields, "struct NimbalFeatureClass", "struct NimbalFeatureClass with 7 elements",
                     [&](std::size_t field) {
                         switch (field) {
                         case 0: f.Name = in.read_string(); break;
                         case 1: f.Uuid = in.read_string(); break;
                         case 2: f.ParentUuid = in.read_string(); break;
                         case 3: f.FormatVersion = in.read_string(); break;
                         case 4: f.UserSpecified = in.read_bool(); break;
                         case 5: f.TableOfContents = read_optional_block(in); break;
                         default: f.Indices = read_optional_block(in); break;
                         }
                     });
    return f;
}

// Reads a JSON list by calling `read` once per element, keeping the order of the list. A null list
// is an error, so a caller that accepts null has to consume it before calling.
template <class T_, class Read_>
std::vector<T_> read_records(JsonReader& in, Read_ read) {
    std::vector<T_> out;
    read_json_list(in, [&] { out.push_back(read(in)); });
    return out;
}

} // namespace

// Whole texts are compared, so "ATAC" doesn't also catch "ATAC-GEX" and the order of the tests
// doesn't matter.
NimbalRunType NimbalRun::get_type() const noexcept {
    if (Type == "ATAC") {
        return NimbalRunType::Atac;
    }
    if (Type == "SPATIAL") {
        return NimbalRunType::Spatial;
    }
    if (Type == "ATAC-GEX") {
        return NimbalRunType::AtacGex;
    }
    return NimbalRunType::Gex;
}

bool NimbalFeatureBarcodeMatrix::is_version_2() const {
    // Parsed on the first call and reused by later ones; the language makes this initialization
    // safe across threads.
    static const SemVer kVersion2 = SemVer::parse("2.0.0");
    // Versions are compared by their numbers, not as text: "10.0.0" counts as newer than "2.0.0",
    // though it sorts before it as a string. A matrix read without a FormatVersion holds the empty
    // text, which makes this line throw.
    return SemVer::parse(FormatVersion) >= kVersion2;
}

// With FeatureCount 30 and GeneCount 7, version "3.0.0" gives 30 and "1.2.0" gives 7. The version
// is parsed first, so a bad one throws even when both counts are present.
std::int32_t NimbalFeatureBarcodeMatrix::get_feature_count() const {
    if (is_version_2() && FeatureCount) {
        return *FeatureCount;
    }
    return GeneCount.value_or(0);
}

std::int32_t NimbalFeatureBarcodeMatrix::get_barcode_count() const {
    if (is_version_2()) {
        // The test is for presence, not for a non-zero value: a stored BarcodeCount of 0 is
        // returned as 0 and doesn't fall back to CellCount.
        return BarcodeCount ? *BarcodeCount : CellCount.value_or(0);
    }
    return CellCount.value_or(0);
}

NimbalClusteringMetadata NimbalClusteringMetadata::from_json(std::string_view text) {
    // The order here also fixes the array form: clusterType comes first, then groups, as in
    // ["kmeans", ["a"]].
    static constexpr JsonField kFields[] = {{"clusterType", true}, {"groups", true}};
    JsonReader in(text);
    NimbalClusteringMetadata meta;
    read_json_record(in, kFields, "struct NimbalClusteringMetadata", "struct NimbalClusteringMetadata with 2 elements",
                     [&](std::size_t field) {
                         if (field == 0) {
                             meta.clusterType = in.read_string();
                         } else {
                             meta.groups.clear();
                             read_json_list(in, [&] { meta.groups.push_back(in.read_string()); });
                         }
                     });
    // Reading stops at the end of the record, so this call is what turns any text after it into an
    // error.
    in.finish();
    return meta;
}

NimbalSection NimbalSection::from_json(std::string_view text) {
    // All but FeatureClasses must be present. When several keys are missing, the error names the
    // first in this order, so without Uuid and Runs it reports Uuid.
    static constexpr JsonField kFields[] = {
        {"Uuid", true},        {"FormatVersion", true},   {"Runs", true}, {"Matrices", true}, {"Projections", true},
        {"Clusterings", true}, {"FeatureClasses", false},
    };
    JsonReader in(text);
    NimbalSection section;
    read_json_record(in, kFields, "struct NimbalSection", "struct NimbalSection with 7 elements",
                     [&](std::size_t field) {
                         switch (field) {
                         case 0: section.Uuid = in.read_string(); break;
                         case 1: section.FormatVersion = in.read_string(); break;
                         case 2: section.Runs = read_records<NimbalRun>(in, read_run); break;
                         case 3: section.Matrices = read_records<NimbalFeatureBarcodeMatrix>(in, read_matrix); break;
                         case 4: section.Projections = read_records<NimbalProjection>(in, read_projection); break;
                         case 5: section.Clusterings = read_records<NimbalClustering>(in, read_clustering); break;
                         default:
                             // Null must be consumed before read_records, which accepts only a
                             // list. The other lists have no such test, so null is an error for
                             // them.
                             if (in.consume_null()) {
                                 section.FeatureClasses.reset();
                             } else {
                                 section.FeatureClasses = read_records<NimbalFeatureClass>(in, read_feature_class);
                             }
                             break;
                         }
                     });
    in.finish();
    return section;
}

} // namespace vantu::pelta
