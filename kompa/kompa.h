#pragma once

// The sparse count matrices of the analysis server, in one include.
//   adaptive_vec.h     AdaptiveVec and its five layouts
//   value_maps.h       MatrixIntoMap, ScaleAxis, ScalarMap, ComposedMap,
//                      TransposeMap, SizeNormalized
//   adaptive_mat.h     AdaptiveMat, from_csr, t, compose_map
//   stats.h            sum_axis, mean_axis, sum_rows_dual, mean_var_rows
//   prod.h             mat_densemat_mult and the row and column kernels
//   cpu_features.h     choice of the kernels' processor build
//   low_rank_offset.h  LowRankOffset, scale_and_center

#include "kompa/adaptive_mat.h"
#include "kompa/adaptive_vec.h"
#include "kompa/cpu_features.h"
#include "kompa/dense_view.h"
#include "kompa/errors.h"
#include "kompa/low_rank_offset.h"
#include "kompa/prod.h"
#include "kompa/stats.h"
#include "kompa/value_maps.h"
