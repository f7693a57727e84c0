/*
 * Turns counts into one row of component scores per barcode: it normalises them lazily, decomposes
 * the result and forms the scores as the mode requires. Cancellation is checked after each of the
 * two costly steps, before any scores are formed.
 */
#include "tessik/pca/pca.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/normalize/log_normalize.h"
#include "tessik/pca/svd_bk.h"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>

namespace tessik::pca {

DenseMat pca_scores(const kompa::CountMatrix& counts, std::uint32_t num_pcs, int normalization_mode,
                    const CancelCheck& cancel) {
    log::info(kLogTarget, fmt::format("performing pca of mat: {} cells x {} genes", counts.cols(), counts.rows()));
    // This must precede the cast, so that the last else below can only mean Seurat. The opening
    // log line is written even for a rejected mode.
    if (normalization_mode < 0 || normalization_mode > 2) {
        throw QueryError(fmt::format("invalid PCA normalization mode: {}", normalization_mode));
    }
    const auto mode = static_cast<NormalizationMode>(normalization_mode);
    const std::size_t k = num_pcs;
    const auto l = static_cast<std::size_t>(std::ceil(2.0 * static_cast<double>(num_pcs)));
    DenseMat scores;
    if (mode == NormalizationMode::Oxbrin) {
        const auto x = normalize::log_normalize(counts, false, true);
        check_cancel(cancel);
        const SvdResult svd = svd_bk(x, k, l);
        check_cancel(cancel);
        log::info(kLogTarget, fmt::format("mat.shape: [{}, {}]", x.rows(), x.cols()));
        log::info(kLogTarget, fmt::format("u.shape: [{}, {}]", svd.u.rows(), svd.u.cols()));
        // With 25 genes, 40 barcodes and k = 4 this is (40 x 25) · (25 x 4), giving 40 x 4 scores.
        scores = kompa::t(x).dot(kompa::view_of(svd.u));
    } else {
        const auto x = normalize::log_normalize(counts, true, false);
        check_cancel(cancel);
        const SvdResult svd = svd_bk(x, k, l);
        check_cancel(cancel);
        if (mode == NormalizationMode::GlmPCA) {
            // Xᵀ·U equals V·diag(S) up to rounding, so this mode needs no further product with x.
            scores = svd.vt.transpose() * svd.s.asDiagonal();
        } else {
            scores = kompa::t(x).dot(kompa::view_of(svd.u));
        }
    }
    log::info(kLogTarget, "pca finished");
    return scores;
}

} // namespace tessik::pca
