/*
 * Turns analysis parameter records into one-line text for logging. An overload per record type
 * passes its fields to fmt, leaning on small helpers for enumerations, lists, quoted strings and
 * doubles. The clustering form nests the forms of its two optional sub-records. The functions keep
 * no state, so call order does not matter.
 */
#include "vantu/workflow/debug_form.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace vantu::workflow {
namespace {

// Maps 0, 1 and 2 to the given names and falls back to the number, so a value of 7 gives "7". An
// empty v2 marks a two-value enumeration: 2 then prints as "2" instead of as an empty name.
std::string enum_form(int value, std::string_view v0, std::string_view v1, std::string_view v2) {
    switch (value) {
    case 0: return std::string(v0);
    case 1: return std::string(v1);
    case 2:
        if (!v2.empty()) {
            return std::string(v2);
        }
        break;
    default: break;
    }
    return std::to_string(value);
}

// The separator goes in front of each element but the first, so {4, 7} gives "[4, 7]" and an empty
// list gives "[]".
template <typename List_>
std::string list_form(const List_& values) {
    std::string out = "[";
    bool first = true;
    for (const auto v : values) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += std::to_string(v);
    }
    return out + "]";
}

// Escapes quotes and backslashes so that the end of the text stays recognisable: a"b becomes
// "a\"b" with its outer quotes. Other characters, line breaks included, pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

const char* flag(bool b) { return b ? "true" : "false"; }

} // namespace

std::string number_form(double v) {
    // NaN and the infinities are spelled out here, so their text does not depend on to_chars.
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    // The shortest form of a double takes at most 24 characters, so 64 leaves room and the error
    // code needs no check. to_chars writes no terminating zero, hence the string is built from the
    // end pointer.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string debug_form(const ::vantu::MatrixPointer& m) {
    // Doubled braces are fmt's escape for a literal brace; a single one would open a placeholder.
    return fmt::format("MatrixPointer {{ nimbal_filename: {}, gene_selection: {}, cell_selection: {} }}",
                       quoted(m.nimbalfilename()), list_form(m.geneselection()), list_form(m.cellselection()));
}

std::string debug_form(const ::vantu::PcaParameters& m) {
    return fmt::format("PcaParameters {{ num_pcs: {}, normalization_mode: {} }}", m.numpcs(),
                       enum_form(m.normalizationmode(), "Oxbrin", "GlmPca", "Seurat"));
}

std::string debug_form(const ::vantu::TsneParameters& m) {
    return fmt::format("TsneParameters {{ perplexity: {}, input_pcs: {}, n_dims: {}, theta: {} }}",
                       number_form(m.perplexity()), m.inputpcs(), m.ndims(), number_form(m.theta()));
}

std::string debug_form(const ::vantu::UmapParameters& m) {
    return fmt::format("UmapParameters {{ min_dist: {}, spread: {}, n_neighbors: {}, embedding_dim: {} }}",
                       number_form(m.mindist()), number_form(m.spread()), m.nneighbors(), m.embeddingdim());
}

std::string debug_form(const ::vantu::LouvainParameters& m) {
    return fmt::format("LouvainParameters {{ neighbors: {} }}", m.neighbors());
}

std::string debug_form(const ::vantu::KCLusteringParameters& m) {
    return fmt::format("KcLusteringParameters {{ k: {}, cluster_style: {} }}", m.k(),
                       enum_form(m.clusterstyle(), "KMeans", "KMedioids", "SphericalKMeans"));
}

std::string debug_form(const ::vantu::ClusteringParameters& m) {
    // Presence is tested first because protobuf getters return a default record for an absent one,
    // which would otherwise print as if it had been sent. A present record reads like
    // "Some(LouvainParameters { neighbors: 20 })".
    return fmt::format("ClusteringParameters {{ louvain: {}, kclustering: {}, clustering_type: {} }}",
                       m.has_louvain() ? "Some(" + debug_form(m.louvain()) + ")" : std::string("None"),
                       m.has_kclustering() ? "Some(" + debug_form(m.kclustering()) + ")" : std::string("None"),
                       enum_form(m.clusteringtype(), "Louvain", "Kcluster", ""));
}

std::string debug_form(const ::vantu::AnalysisPlots& m) {
    return fmt::format("AnalysisPlots {{ generate_tsne: {}, generate_umap: {}, generate_spatial: {} }}",
                       flag(m.generatetsne()), flag(m.generateumap()), flag(m.generatespatial()));
}

} // namespace vantu::workflow
