#pragma once

#include "peltakit/error/peltakit_error.h"

/// The JSON content types records store in their blocks, and the in-memory
/// forms the record codecs return.

#include "peltakit/nimbal/json_binder.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal {

/// One gene of a gene list. JSON "name", "secondaryName", "id", "ensembl",
/// "type".
struct GeneRecord {
    static constexpr std::string_view kJsonName = "GeneRecord";

    std::string Name;
    std::string SecondaryName;
    std::string Id;
    std::string Ensembl;
    std::string Type;

    /// Ensembl when non-empty, else Id.
    const std::string& GetID() const noexcept { return Ensembl.empty() ? Id : Ensembl; }
    /// "Gene Expression" when Ensembl is non-empty, else Type.
    std::string GetFeatureType() const { return Ensembl.empty() ? Type : std::string("Gene Expression"); }

    friend bool operator==(const GeneRecord&, const GeneRecord&) = default;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("name", s.Name);
        b("secondaryName", s.SecondaryName);
        b("id", s.Id);
        b("ensembl", s.Ensembl);
        b("type", s.Type);
    }
};

/// A named gene list with its combine method. JSON "name", "genes",
/// "combineMethod".
struct GeneList {
    static constexpr std::string_view kJsonName = "GeneList";

    std::string Name;
    std::vector<GeneRecord> Genes;
    std::string CombineMethod;

    friend bool operator==(const GeneList&, const GeneList&) = default;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("name", s.Name);
        b("genes", s.Genes);
        b("combineMethod", s.CombineMethod);
    }
};

/// PCA parameters: "num_pcs".
struct PcaParams {
    static constexpr std::string_view kJsonName = "pca_params";
    std::int64_t NumPcs = 0;
    friend bool operator==(const PcaParams&, const PcaParams&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("num_pcs", s.NumPcs);
    }
};

/// t-SNE parameters: "num_pcs", "perplexity".
struct TsneParams {
    static constexpr std::string_view kJsonName = "tsne_params";
    std::int64_t NumPcs = 0;
    double Perplexity = 0;
    friend bool operator==(const TsneParams&, const TsneParams&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("num_pcs", s.NumPcs);
        b("perplexity", s.Perplexity);
    }
};

/// UMAP parameters: "min_dist", "num_neighbors".
struct UmapParams {
    static constexpr std::string_view kJsonName = "umap_params";
    double MinDist = 0;
    std::int64_t NumNeighbors = 0;
    friend bool operator==(const UmapParams&, const UmapParams&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("min_dist", s.MinDist);
        b("num_neighbors", s.NumNeighbors);
    }
};

/// The dimensionality-reduction parameters of an analysis. The three nested
/// objects are left out of the JSON when absent; records written before
/// they existed carry only the three top-level values (see Normalize).
struct DimensionalityReductionParams {
    static constexpr std::string_view kJsonName = "DimensionalityReductionParams";

    std::int64_t NumPcs = 0;
    std::int64_t NumTsnePcs = 0;
    double Perplexity = 0;
    std::optional<nimbal::PcaParams> PcaParams;
    std::optional<nimbal::TsneParams> TsneParams;
    std::optional<nimbal::UmapParams> UmapParams;

    /// When none of the nested objects is present: PcaParams {NumPcs} and
    /// TsneParams {NumTsnePcs, Perplexity}; UmapParams stays absent. When any
    /// is present nothing changes.
    void Normalize();

    friend bool operator==(const DimensionalityReductionParams&, const DimensionalityReductionParams&) = default;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("num_pcs", s.NumPcs);
        b("num_tsne_pcs", s.NumTsnePcs);
        b("perplexity", s.Perplexity);
        b("pca_params", s.PcaParams, WhenAbsent::Omit);
        b("tsne_params", s.TsneParams, WhenAbsent::Omit);
        b("umap_params", s.UmapParams, WhenAbsent::Omit);
    }
};

/// The filter that produced a submatrix.
struct SubmatrixFilterParams {
    static constexpr std::string_view kJsonName = "SubmatrixFilterParams";

    std::optional<std::vector<std::int64_t>> UploadBarcodes;
    bool IsUploadBarcodesInclude = false;
    double MinUMI = 0;
    double MaxUMI = 0;
    std::string UmiScale;
    double MinFeatures = 0;
    double MaxFeatures = 0;
    std::string FeaturesScale;
    double MinFeatureFrac = 0;
    double MaxFeatureFrac = 0;
    std::optional<std::vector<GeneRecord>> FeatureFracList;
    bool IsUserBarcodeList = false;

    friend bool operator==(const SubmatrixFilterParams&, const SubmatrixFilterParams&) = default;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("uploadBarcodes", s.UploadBarcodes);
        b("isUploadBarcodesInclude", s.IsUploadBarcodesInclude);
        b("minUMI", s.MinUMI);
        b("maxUMI", s.MaxUMI);
        b("umiScale", s.UmiScale);
        b("minFeatures", s.MinFeatures);
        b("maxFeatures", s.MaxFeatures);
        b("featuresScale", s.FeaturesScale);
        b("minFeatureFrac", s.MinFeatureFrac);
        b("maxFeatureFrac", s.MaxFeatureFrac);
        b("featureFracList", s.FeatureFracList);
        b("isUserBarcodeList", s.IsUserBarcodeList);
    }
};

/// A flat list of 64-bit floats with its shape.
struct ShapedFloat64 {
    std::vector<double> Data;
    std::vector<std::int64_t> Dims;

    const std::vector<double>& GetData() const noexcept { return Data; }
    const std::vector<std::int64_t>& GetDims() const noexcept { return Dims; }

    friend bool operator==(const ShapedFloat64&, const ShapedFloat64&) = default;
};

/// A projection: coordinates in the shape of its matrix ("Dims"[0] rows of
/// "Dims"[1] values: for two dimensions every x, then every y), the barcode
/// indices without coordinates, its type and the image it belongs to.
struct Projection {
    std::string Name;
    ShapedFloat64 Matrix;
    std::vector<std::uint32_t> Nulls;
    std::int64_t Type = 0;
    std::string ParentImageUUID;

    friend bool operator==(const Projection&, const Projection&) = default;
};

/// Per-feature spatial enrichment statistics.
struct SpatialEnrichment {
    std::vector<std::string> FeatureNames;
    std::vector<std::string> FeatureIds;
    std::vector<double> I;
    std::vector<double> P;
    std::vector<double> AdjustedP;
    std::vector<std::int64_t> UMICountsPerFeature;
    std::vector<double> MNACountsPerFeature;
    std::vector<std::int64_t> BarcodesPerFeature;

    friend bool operator==(const SpatialEnrichment&, const SpatialEnrichment&) = default;
};

/// "Invalid %s index (size: %d): %d" with the structure name, its length and
/// the index.
class DiffExpIndexError : public peltakit::PeltakitError {
public:
    DiffExpIndexError(std::int64_t index, std::int64_t length, std::string structure);
    std::int64_t Index() const noexcept { return my_index; }
    std::int64_t Length() const noexcept { return my_length; }
    const std::string& Struct() const noexcept { return my_struct; }

private:
    std::int64_t my_index;
    std::int64_t my_length;
    std::string my_struct;
};

/// "Invalid %s shape (real size: %d): %d" with the structure name, the real
/// and the desired size.
class DiffExpShapeError : public peltakit::PeltakitError {
public:
    DiffExpShapeError(std::int64_t desired, std::int64_t real, std::string structure);
    std::int64_t Desired() const noexcept { return my_desired; }
    std::int64_t Real() const noexcept { return my_real; }
    const std::string& Struct() const noexcept { return my_struct; }

private:
    std::int64_t my_desired;
    std::int64_t my_real;
    std::string my_struct;
};

} // namespace peltakit::nimbal
