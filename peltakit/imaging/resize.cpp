#include "peltakit/imaging/resize.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace peltakit::imaging {
namespace {

/// Taps of one output position along one axis.
struct Taps {
    std::vector<std::uint32_t> start; // first source index per output
    std::vector<std::uint32_t> count; // taps per output
    std::vector<float> weights;       // `width` weights per output
    std::uint32_t width = 0;
};

Taps MakeTaps(std::uint32_t srcN, std::uint32_t dstN) {
    Taps taps;
    const double ratio = static_cast<double>(srcN) / static_cast<double>(dstN);
    const double filterScale = std::max(ratio, 1.0);
    const double support = filterScale; // triangle of radius 1, widened
    taps.width = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
    taps.start.resize(dstN);
    taps.count.resize(dstN);
    taps.weights.assign(std::size_t{dstN} * taps.width, 0.0f);
    for (std::uint32_t i = 0; i < dstN; ++i) {
        const double center = (i + 0.5) * ratio - 0.5;
        const auto left = static_cast<std::int64_t>(std::ceil(center - support));
        const auto right = static_cast<std::int64_t>(std::floor(center + support));
        const std::int64_t lo = std::max<std::int64_t>(left, 0);
        const std::int64_t hi = std::min<std::int64_t>(right, static_cast<std::int64_t>(srcN) - 1);
        double sum = 0;
        std::vector<double> w;
        for (std::int64_t j = lo; j <= hi; ++j) {
            const double v = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) - center) / filterScale);
            w.push_back(v);
            sum += v;
        }
        if (sum <= 0) { // a position between samples at the very edge
            w.assign(1, 1.0);
            sum = 1;
        }
        const std::size_t n = std::min<std::size_t>(w.size(), taps.width);
        taps.start[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, srcN - 1));
        taps.count[i] = static_cast<std::uint32_t>(n);
        for (std::size_t k = 0; k < n; ++k) taps.weights[std::size_t{i} * taps.width + k] = static_cast<float>(w[k] / sum);
    }
    return taps;
}

template <class Fn_>
void ParallelRows(std::uint32_t rows, Fn_ fn) {
    const unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
    if (workers == 1 || rows < 64) {
        fn(0u, rows);
        return;
    }
    std::vector<std::thread> threads;
    const std::uint32_t chunk = (rows + workers - 1) / workers;
    for (unsigned t = 0; t < workers; ++t) {
        const std::uint32_t begin = t * chunk;
        const std::uint32_t end = std::min(rows, begin + chunk);
        if (begin >= end) break;
        threads.emplace_back([=] { fn(begin, end); });
    }
    for (auto& th : threads) th.join();
}

template <class T_>
T_ Clamp(float v) {
    constexpr float kMax = static_cast<float>(sizeof(T_) == 1 ? 255 : 65535);
    v = std::round(v);
    return static_cast<T_>(v < 0 ? 0 : v > kMax ? kMax : v);
}

// Resizes interleaved samples of `channels` per pixel.
template <class T_>
SampleBuffer<T_> ResizeSamples(const SampleBuffer<T_>& src, std::uint32_t srcW, std::uint32_t srcH, int channels,
                               std::uint32_t dstW, std::uint32_t dstH) {
    const std::size_t c = static_cast<std::size_t>(channels);
    // Horizontal pass: srcH rows of dstW pixels.
    // Both passes write every sample: the buffers are not zeroed first.
    SampleBuffer<T_> mid(std::size_t{dstW} * srcH * c);
    const Taps hx = MakeTaps(srcW, dstW);
    ParallelRows(srcH, [&](std::uint32_t y0, std::uint32_t y1) {
        std::vector<float> acc(c);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const T_* row = src.data() + std::size_t{y} * srcW * c;
            T_* out = mid.data() + std::size_t{y} * dstW * c;
            for (std::uint32_t x = 0; x < dstW; ++x) {
                std::fill(acc.begin(), acc.end(), 0.0f);
                const float* w = hx.weights.data() + std::size_t{x} * hx.width;
                const T_* p = row + std::size_t{hx.start[x]} * c;
                for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += c) {
                    for (std::size_t ch = 0; ch < c; ++ch) acc[ch] += w[k] * static_cast<float>(p[ch]);
                }
                for (std::size_t ch = 0; ch < c; ++ch) out[std::size_t{x} * c + ch] = Clamp<T_>(acc[ch]);
            }
        }
    });
    // Vertical pass.
    SampleBuffer<T_> dst(std::size_t{dstW} * dstH * c);
    const Taps vy = MakeTaps(srcH, dstH);
    const std::size_t rowLen = std::size_t{dstW} * c;
    ParallelRows(dstH, [&](std::uint32_t y0, std::uint32_t y1) {
        std::vector<float> acc(rowLen);
        for (std::uint32_t y = y0; y < y1; ++y) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const float* w = vy.weights.data() + std::size_t{y} * vy.width;
            for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
                const T_* row = mid.data() + std::size_t{vy.start[y] + k} * rowLen;
                const float wk = w[k];
                for (std::size_t i = 0; i < rowLen; ++i) acc[i] += wk * static_cast<float>(row[i]);
            }
            T_* out = dst.data() + std::size_t{y} * rowLen;
            for (std::size_t i = 0; i < rowLen; ++i) out[i] = Clamp<T_>(acc[i]);
        }
    });
    return dst;
}

} // namespace

Image ResizeTo(const Image& image, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) throw std::runtime_error("cannot resize an image to zero size");
    if (image.kind == PixelKind::Paletted) return ResizeTo(ToRGBA8(image), width, height);
    Image out;
    out.kind = image.kind;
    out.width = width;
    out.height = height;
    const int c = Channels(image.kind);
    if (Is16Bit(image.kind)) {
        out.pix16 = ResizeSamples(image.pix16, image.width, image.height, c, width, height);
    } else {
        out.pix8 = ResizeSamples(image.pix8, image.width, image.height, c, width, height);
    }
    return out;
}

ResizeResult Resize(const Image& image, const ImageSize& size, std::int64_t longSide) {
    ResizeResult result;
    std::int64_t w = size.Width;
    std::int64_t h = size.Height;
    if (h < size.Width) {
        result.scale = static_cast<float>(longSide) / static_cast<float>(size.Width);
        const double f = static_cast<double>(size.Width) / static_cast<double>(longSide);
        w = longSide;
        h = static_cast<std::int64_t>(static_cast<double>(size.Height) / f + 0.7);
    } else {
        result.scale = static_cast<float>(longSide) / static_cast<float>(size.Height);
        const double f = static_cast<double>(size.Height) / static_cast<double>(longSide);
        h = longSide;
        w = static_cast<std::int64_t>(static_cast<double>(size.Width) / f + 0.7);
    }
    w = std::max<std::int64_t>(w, 1);
    h = std::max<std::int64_t>(h, 1);
    if (w == image.width && h == image.height) {
        result.image = image;
        return result;
    }
    result.image = ResizeTo(image, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    return result;
}

} // namespace peltakit::imaging
