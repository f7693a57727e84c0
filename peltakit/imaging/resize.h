#pragma once

// Bilinear (triangle-filter) downsizing in two separable passes; when
// shrinking, the filter support widens with the reduction so that every
// source pixel contributes. Grey and 16-bit kinds are kept.

#include "peltakit/imaging/image.h"

#include <cstdint>
#include <memory>

namespace peltakit::imaging {

/// The image resized to `width` × `height` (palette images come out as
/// premultiplied RGBA).
Image ResizeTo(const Image& image, std::uint32_t width, std::uint32_t height);

struct ResizeResult {
    Image image;
    float scale = 1;
};

/// The sides and scale of a resize to long side `longSide`.
struct ResizePlan {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    float scale = 1;
};

/// The long side becomes `longSide` (above 0): the width when the height is
/// below the width, else the height; the other side is trunc(old / f + 0.7)
/// with f = old given side / new given side, at least 1. The scale is
/// longSide / that old side in single precision.
ResizePlan PlanResize(const ImageSize& size, std::int64_t longSide);

/// Resizes to PlanResize's sides. A result of the source's own size is the
/// source itself.
ResizeResult Resize(const Image& image, const ImageSize& size, std::int64_t longSide);

/// Resizes an image whose rows arrive in bands, top to bottom, holding only
/// the rows the vertical filter still needs: a source far larger than memory
/// can be downsized. The samples are those of ResizeTo on the whole image,
/// for any number of threads (each output sample is summed in one fixed
/// order). Move-only.
///
/// Usage: construct with the two sizes, Feed every source row in order (in
/// bands of any height), or FeedFiltered the bands FilterBand made of
/// them, then Finish once.
class RowResizer {
public:
    /// `kind` is the source's and the result's kind (any but Paletted);
    /// `threads` 0 uses one per core, at most 16.
    /// @throws std::invalid_argument for a Paletted kind or a zero side.
    RowResizer(PixelKind kind, std::uint32_t srcWidth, std::uint32_t srcHeight, std::uint32_t dstWidth,
               std::uint32_t dstHeight, unsigned threads = 0);
    RowResizer(RowResizer&& other) noexcept;
    RowResizer& operator=(RowResizer&& other) noexcept;
    RowResizer(const RowResizer&) = delete;
    RowResizer& operator=(const RowResizer&) = delete;
    ~RowResizer();

    /// Takes the next `band.height` source rows. The band is only read
    /// during the call.
    /// @throws std::invalid_argument for a band of another kind or width, or
    /// rows beyond the source's height.
    void Feed(const Image& band);
    /// The horizontal pass of a band of source rows alone, on `threads`
    /// threads (0 for one per core): a band of the result's width for
    /// FeedFiltered. Several threads may filter bands at once, so the pass
    /// can run where the rows are decoded.
    /// @throws std::invalid_argument for a band of another kind or width.
    Image FilterBand(const Image& band, unsigned threads) const;
    /// Feed of a band already through FilterBand, in the same order.
    /// @throws std::invalid_argument as Feed, for the result's width.
    void FeedFiltered(const Image& filtered);
    /// The resized image; the resizer is spent.
    /// @throws std::logic_error before every source row was fed.
    Image Finish();

private:
    struct State;
    std::unique_ptr<State> my_state;
};

} // namespace peltakit::imaging
