#pragma once

// Bilinear (triangle-filter) downsizing in two separable passes; when
// shrinking, the filter support widens with the reduction so that every
// source pixel contributes. Grey and 16-bit kinds are kept.

#include "peltakit/imaging/image.h"

#include <cstdint>

namespace peltakit::imaging {

/// The image resized to `width` × `height` (palette images come out as
/// premultiplied RGBA).
Image ResizeTo(const Image& image, std::uint32_t width, std::uint32_t height);

struct ResizeResult {
    Image image;
    float scale = 1;
};

/// Resizes so that the long side becomes `longSide`: the width when the
/// height is below the width, else the height; the other side is
/// trunc(old / f + 0.7) with f = old given side / new given side. The scale is
/// longSide / that old side in single precision. A result of the source's
/// own size is the source itself.
ResizeResult Resize(const Image& image, const ImageSize& size, std::int64_t longSide);

} // namespace peltakit::imaging
