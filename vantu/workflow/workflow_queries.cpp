// The bodies of the analysis database's derived queries: PCA scores,
// clustering, t-SNE and UMAP embeddings over the analysis algorithms.

#include "vantu/workflow/incremental.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/pca/pca.h"

#include <fmt/format.h>

#include <exception>

namespace vantu::workflow {
namespace {

Result<FloatMat2> pca_body(DatabaseImpl& db) {
    const ::vantu::MatrixPointer pointer = db.input_matrix();
    const pelta::AdaptiveFeatureBarcodeMatrix& matrix = db.get_matrix(pointer);
    const ::vantu::PcaParameters params = db.pca_parameters();
    if (auto e = check_cancellation(db)) {
        return Result<FloatMat2>::fail(*e);
    }
    try {
        return Result<FloatMat2>::ok(FloatMat2(
            tessik::pca::pca_scores(matrix.matrix, params.numpcs(), static_cast<int>(params.normalizationmode()))));
    } catch (const std::exception& e) {
        return Result<FloatMat2>::fail(e.what());
    }
}

} // namespace

WorkflowQueries default_queries() {
    WorkflowQueries q;
    q.pca = pca_body;
    return q;
}

} // namespace vantu::workflow
