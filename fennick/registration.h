#pragma once

// Image registration: aligns a moving tissue image onto a fixed one with a
// three-level similarity registration (Mattes mutual information, regular
// step gradient descent) and returns the 3x3 transform from fixed-image
// pixel coordinates to moving-image pixel coordinates.

#include "proto/vantu.pb.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fennick {

/// The registration options, with the values used when a request has none.
struct MultiresRegistrationOpts {
    float grad_tol = 1e-8f;
    float learning_rate = 1.0f;
    float min_step = 0.01f;
    std::uint32_t num_hist_bin = 50;
    std::uint32_t num_iter = 100;
    float relax_factor = 0.5f;
    float sampling_rate = 0.01f;
    std::vector<std::uint32_t> shrink_factor{4, 2, 1};
    std::vector<std::uint32_t> smooth_sigma{2, 1, 0};
    bool verbose = false;
};

/// What a registration gives: the transform (row-major), the final metric
/// value and the error code (0 success, 1 failure).
struct RegistrationResult {
    std::array<double, 9> transform{1, 0, 0, 0, 1, 0, 0, 0, 1};
    double metric = 0.0;
    std::int32_t error = 0;
};

/// Registers the image file formats with ITK's object factory (once per
/// process, however often called).
void register_image_io_factories();

/// Runs the registration of `moving_path` onto `fixed_path` from the initial
/// transform `initial` (row-major). Every failure is caught: "Exception: "
/// and the text go to standard error and the result has error 1, keeping
/// the identity and metric 0 unless only the final metric failed.
RegistrationResult itk_multires_registration(const std::string& fixed_path, const std::string& moving_path,
                                             const std::array<double, 9>& initial,
                                             const MultiresRegistrationOpts& opts);

/// The RegisterImages call: options from the request (or the defaults),
/// request checks (nine transform values, three smoothing sigmas, paths
/// without a NUL byte), then the registration. Never throws.
::vantu::RegisterImagesResp register_images(const ::vantu::RegisterImagesReq& request);

} // namespace fennick
