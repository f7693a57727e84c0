#include "peltakit/imaging/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        for (std::size_t k = 0; k < n; ++k) {
            taps.weights[std::size_t{i} * taps.width + k] = static_cast<float>(w[k] / sum);
        }
    }
    return taps;
}

/// Calls fn(begin, end) over [0, rows) split into one contiguous range per
/// worker; `threads` 0 for one per core, at most 16.
template <class Fn_>
void ParallelRows(std::uint32_t rows, unsigned threads, Fn_ fn) {
    const unsigned workers =
        threads != 0 ? threads : std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
    if (workers == 1 || rows < 64) {
        fn(0u, rows);
        return;
    }
    std::vector<std::thread> pool;
    const std::uint32_t chunk = (rows + workers - 1) / workers;
    for (unsigned t = 0; t < workers; ++t) {
        const std::uint32_t begin = t * chunk;
        const std::uint32_t end = std::min(rows, begin + chunk);
        if (begin >= end) {
            break;
        }
        pool.emplace_back([=] { fn(begin, end); });
    }
    for (auto& th : pool) {
        th.join();
    }
}

/// The sample nearest `v`, halves away from zero as std::round, clamped to
/// the type's range. Inlined instead of the libm call so the loops over it
/// vectorise: below 2^23 the fraction v - trunc(v) is exact.
template <class T_>
T_ Clamp(float v) {
    constexpr int kMax = sizeof(T_) == 1 ? 255 : 65535;
    if (!(v > 0)) {
        return 0;
    }
    if (v >= static_cast<float>(kMax)) {
        return static_cast<T_>(kMax);
    }
    int t = static_cast<int>(v);
    if (v - static_cast<float>(t) >= 0.5f) {
        ++t;
    }
    return static_cast<T_>(t);
}

/// One source row of `srcW` pixels through the horizontal taps: `dstW`
/// pixels of `c` samples into `out`. Every sample is summed over its taps in
/// order. `scratch` is the caller's, reused across rows.
template <class T_>
void FilterRow(const T_* row, [[maybe_unused]] std::uint32_t srcW, T_* out, std::uint32_t dstW, std::size_t c,
               const Taps& hx, [[maybe_unused]] std::vector<float>& scratch) {
#if defined(__SSE2__)
    if constexpr (sizeof(T_) == 1) {
        if (c == 4) { // the four samples of a pixel in the four lanes of one register
            const __m128i zero = _mm_setzero_si128();
            // Each source pixel feeds several outputs: converted to float once.
            scratch.resize(std::size_t{srcW} * 4);
            float* f = scratch.data();
            std::size_t i = 0;
            for (; i + 16 <= scratch.size(); i += 16) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
                const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
                const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
                _mm_storeu_ps(f + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
                _mm_storeu_ps(f + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
                _mm_storeu_ps(f + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
                _mm_storeu_ps(f + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
            }
            for (; i < scratch.size(); ++i) {
                f[i] = static_cast<float>(row[i]);
            }
            const auto tap = [](const float* p, float w) { return _mm_mul_ps(_mm_set1_ps(w), _mm_loadu_ps(p)); };
            // Clamp's rounding, lane by lane; the saturating packs clamp to 0..255.
            const auto store = [zero](__m128 acc, T_* to) {
                __m128i t = _mm_cvttps_epi32(acc);
                const __m128 fraction = _mm_sub_ps(acc, _mm_cvtepi32_ps(t));
                t = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
                const std::int32_t result = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(t, t), zero));
                std::memcpy(to, &result, 4);
            };
            std::uint32_t x = 0;
            // Two output pixels at a time: two independent chains of adds,
            // each still summed over its own taps in order.
            for (; x + 1 < dstW; x += 2) {
                const float* w0 = hx.weights.data() + std::size_t{x} * hx.width;
                const float* w1 = w0 + hx.width;
                const float* p0 = f + std::size_t{hx.start[x]} * 4;
                const float* p1 = f + std::size_t{hx.start[x + 1]} * 4;
                const std::uint32_t n0 = hx.count[x], n1 = hx.count[x + 1];
                __m128 acc0 = _mm_setzero_ps();
                __m128 acc1 = _mm_setzero_ps();
                std::uint32_t k = 0;
                for (; k < n0 && k < n1; ++k) {
                    acc0 = _mm_add_ps(acc0, tap(p0 + std::size_t{k} * 4, w0[k]));
                    acc1 = _mm_add_ps(acc1, tap(p1 + std::size_t{k} * 4, w1[k]));
                }
                for (std::uint32_t j = k; j < n0; ++j) {
                    acc0 = _mm_add_ps(acc0, tap(p0 + std::size_t{j} * 4, w0[j]));
                }
                for (std::uint32_t j = k; j < n1; ++j) {
                    acc1 = _mm_add_ps(acc1, tap(p1 + std::size_t{j} * 4, w1[j]));
                }
                store(acc0, out + std::size_t{x} * 4);
                store(acc1, out + std::size_t{x + 1} * 4);
            }
            for (; x < dstW; ++x) {
                const float* w = hx.weights.data() + std::size_t{x} * hx.width;
                const float* p = f + std::size_t{hx.start[x]} * 4;
                __m128 acc = _mm_setzero_ps();
                for (std::uint32_t k = 0; k < hx.count[x]; ++k) {
                    acc = _mm_add_ps(acc, tap(p + std::size_t{k} * 4, w[k]));
                }
                store(acc, out + std::size_t{x} * 4);
            }
            return;
        }
    }
#endif
    float acc[4];
    for (std::uint32_t x = 0; x < dstW; ++x) {
        std::fill(acc, acc + c, 0.0f);
        const float* w = hx.weights.data() + std::size_t{x} * hx.width;
        const T_* p = row + std::size_t{hx.start[x]} * c;
        for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += c) {
            for (std::size_t ch = 0; ch < c; ++ch) {
                acc[ch] += w[k] * static_cast<float>(p[ch]);
            }
        }
        for (std::size_t ch = 0; ch < c; ++ch) {
            out[std::size_t{x} * c + ch] = Clamp<T_>(acc[ch]);
        }
    }
}

/// Output row `y` of the vertical taps from the horizontally filtered rows
/// starting at `first` (source row vy.start[y]), `rowLen` samples each. The
/// row is done a block at a time so the sums stay in the first-level cache;
/// each sample is still summed over its taps in order.
template <class T_>
void FilterColumns(const T_* first, std::size_t rowLen, const Taps& vy, std::uint32_t y, T_* out) {
    constexpr std::size_t kBlock = 512;
    const float* w = vy.weights.data() + std::size_t{y} * vy.width;
    float acc[kBlock];
    for (std::size_t i0 = 0; i0 < rowLen; i0 += kBlock) {
        const std::size_t n = std::min(kBlock, rowLen - i0);
        std::fill(acc, acc + n, 0.0f);
        for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
            const T_* row = first + std::size_t{k} * rowLen + i0;
            const float wk = w[k];
            for (std::size_t i = 0; i < n; ++i) {
                acc[i] += wk * static_cast<float>(row[i]);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            out[i0 + i] = Clamp<T_>(acc[i]);
        }
    }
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
    ParallelRows(srcH, 0, [&](std::uint32_t y0, std::uint32_t y1) {
        std::vector<float> scratch;
        for (std::uint32_t y = y0; y < y1; ++y) {
            FilterRow(src.data() + std::size_t{y} * srcW * c, srcW, mid.data() + std::size_t{y} * dstW * c, dstW, c, hx,
                      scratch);
        }
    });
    // Vertical pass.
    SampleBuffer<T_> dst(std::size_t{dstW} * dstH * c);
    const Taps vy = MakeTaps(srcH, dstH);
    const std::size_t rowLen = std::size_t{dstW} * c;
    ParallelRows(dstH, 0, [&](std::uint32_t y0, std::uint32_t y1) {
        for (std::uint32_t y = y0; y < y1; ++y) {
            FilterColumns(mid.data() + std::size_t{vy.start[y]} * rowLen, rowLen, vy, y,
                          dst.data() + std::size_t{y} * rowLen);
        }
    });
    return dst;
}

} // namespace

Image ResizeTo(const Image& image, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        throw std::runtime_error("cannot resize an image to zero size");
    }
    if (image.kind == PixelKind::Paletted) {
        return ResizeTo(ToRGBA8(image), width, height);
    }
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

ResizePlan PlanResize(const ImageSize& size, std::int64_t longSide) {
    ResizePlan plan;
    std::int64_t w = size.Width;
    std::int64_t h = size.Height;
    if (h < size.Width) {
        plan.scale = static_cast<float>(longSide) / static_cast<float>(size.Width);
        const double f = static_cast<double>(size.Width) / static_cast<double>(longSide);
        w = longSide;
        h = static_cast<std::int64_t>(static_cast<double>(size.Height) / f + 0.7);
    } else {
        plan.scale = static_cast<float>(longSide) / static_cast<float>(size.Height);
        const double f = static_cast<double>(size.Height) / static_cast<double>(longSide);
        h = longSide;
        w = static_cast<std::int64_t>(static_cast<double>(size.Width) / f + 0.7);
    }
    plan.width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(w, 1, UINT32_MAX));
    plan.height = static_cast<std::uint32_t>(std::clamp<std::int64_t>(h, 1, UINT32_MAX));
    return plan;
}

ResizeResult Resize(const Image& image, const ImageSize& size, std::int64_t longSide) {
    const ResizePlan plan = PlanResize(size, longSide);
    ResizeResult result;
    result.scale = plan.scale;
    if (plan.width == image.width && plan.height == image.height) {
        result.image = image;
        return result;
    }
    result.image = ResizeTo(image, plan.width, plan.height);
    return result;
}

struct RowResizer::State {
    PixelKind kind = PixelKind::Gray8;
    std::uint32_t srcWidth = 0, srcHeight = 0, dstWidth = 0;
    std::size_t channels = 1;
    unsigned threads = 0;
    Taps hx, vy;
    /// Per output row: the lowest source row it or any later output reads.
    std::vector<std::uint32_t> keepFrom;
    std::uint32_t fed = 0;      // source rows fed so far
    std::uint32_t midFirst = 0; // source row of the first row held in mid
    std::uint32_t nextOut = 0;  // first output row not yet written
    // Horizontally filtered rows [midFirst, fed), dstWidth * channels each.
    SampleBuffer<std::uint8_t> mid8;
    SampleBuffer<std::uint16_t> mid16;
    Image out;
    bool spent = false;

    /// Checks that a band has this kind, `width` pixels per row and its
    /// samples.
    void CheckShape(const Image& band, std::uint32_t width, const char* what) const {
        if (band.kind != kind || band.width != width) {
            throw std::invalid_argument("a band of " + std::to_string(band.width) + " " + PixelKindName(band.kind) +
                                        " pixels does not match the " + what + "'s " + std::to_string(width) + " " +
                                        PixelKindName(kind));
        }
        const std::size_t samples = std::size_t{band.width} * band.height * channels;
        if ((Is16Bit(kind) ? band.pix16.size() : band.pix8.size()) != samples) {
            throw std::invalid_argument("a band's samples do not match its size");
        }
    }

    /// Checks a band of `width` pixels for the next rows.
    void CheckBand(const Image& band, std::uint32_t width, const char* what) const {
        if (spent) {
            throw std::logic_error("the resizer has finished");
        }
        CheckShape(band, width, what);
        if (band.height > srcHeight - fed) {
            throw std::invalid_argument("a band of " + std::to_string(band.height) + " rows goes beyond the source's " +
                                        std::to_string(srcHeight));
        }
    }

    /// The horizontal pass of `rows` source rows into `to`.
    template <class T_>
    void FilterRows(const T_* band, std::uint32_t rows, T_* to, unsigned workers) const {
        const std::size_t rowLen = std::size_t{dstWidth} * channels;
        const std::size_t srcLen = std::size_t{srcWidth} * channels;
        ParallelRows(rows, workers, [&](std::uint32_t y0, std::uint32_t y1) {
            std::vector<float> scratch;
            for (std::uint32_t y = y0; y < y1; ++y) {
                FilterRow(band + y * srcLen, srcWidth, to + y * rowLen, dstWidth, channels, hx, scratch);
            }
        });
    }

    /// Appends `rows` horizontally filtered rows (written by `fill` into the
    /// pointer it is given), then writes every output row whose taps have
    /// all arrived.
    template <class T_, class Fill_>
    void Take(std::uint32_t rows, SampleBuffer<T_>& mid, SampleBuffer<T_>& dst, Fill_ fill) {
        const std::size_t rowLen = std::size_t{out.width} * channels;
        const std::size_t held = fed - midFirst;
        mid.resize((held + rows) * rowLen); // every new sample is written by `fill`
        fill(mid.data() + held * rowLen);
        fed += rows;
        // The output rows whose taps have all arrived, in order.
        std::uint32_t ready = nextOut;
        while (ready < out.height && vy.start[ready] + vy.count[ready] <= fed) {
            ++ready;
        }
        const std::uint32_t first = nextOut;
        ParallelRows(ready - first, threads, [&](std::uint32_t i0, std::uint32_t i1) {
            for (std::uint32_t i = i0; i < i1; ++i) {
                const std::uint32_t y = first + i;
                FilterColumns(mid.data() + (vy.start[y] - midFirst) * rowLen, rowLen, vy, y,
                              dst.data() + std::size_t{y} * rowLen);
            }
        });
        nextOut = ready;
        // Rows below what any pending output reads are dropped.
        const std::uint32_t keep = nextOut < out.height ? std::min(keepFrom[nextOut], fed) : fed;
        if (keep > midFirst) {
            const std::size_t drop = (keep - midFirst) * rowLen;
            std::memmove(mid.data(), mid.data() + drop, (mid.size() - drop) * sizeof(T_));
            mid.resize(mid.size() - drop);
            midFirst = keep;
        }
    }
};

RowResizer::RowResizer(PixelKind kind, std::uint32_t srcWidth, std::uint32_t srcHeight, std::uint32_t dstWidth,
                       std::uint32_t dstHeight, unsigned threads)
    : my_state(std::make_unique<State>()) {
    if (kind == PixelKind::Paletted) {
        throw std::invalid_argument("a paletted image is resized as RGBA");
    }
    if (srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) {
        throw std::invalid_argument("cannot resize an image to or from zero size");
    }
    State& s = *my_state;
    s.kind = kind;
    s.srcWidth = srcWidth;
    s.srcHeight = srcHeight;
    s.dstWidth = dstWidth;
    s.channels = static_cast<std::size_t>(Channels(kind));
    s.threads = threads;
    s.hx = MakeTaps(srcWidth, dstWidth);
    s.vy = MakeTaps(srcHeight, dstHeight);
    s.keepFrom.resize(dstHeight);
    std::uint32_t lowest = srcHeight;
    for (std::uint32_t y = dstHeight; y-- > 0;) {
        lowest = std::min(lowest, s.vy.start[y]);
        s.keepFrom[y] = lowest;
    }
    s.out = Image::Allocate(kind, dstWidth, dstHeight); // every row is written before Finish returns
}

RowResizer::RowResizer(RowResizer&& other) noexcept = default;
RowResizer& RowResizer::operator=(RowResizer&& other) noexcept = default;
RowResizer::~RowResizer() = default;

void RowResizer::Feed(const Image& band) {
    State& s = *my_state;
    s.CheckBand(band, s.srcWidth, "source");
    if (band.height == 0) {
        return;
    }
    if (Is16Bit(s.kind)) {
        s.Take(band.height, s.mid16, s.out.pix16,
               [&](std::uint16_t* to) { s.FilterRows(band.pix16.data(), band.height, to, s.threads); });
    } else {
        s.Take(band.height, s.mid8, s.out.pix8,
               [&](std::uint8_t* to) { s.FilterRows(band.pix8.data(), band.height, to, s.threads); });
    }
}

Image RowResizer::FilterBand(const Image& band, unsigned threads) const {
    const State& s = *my_state;
    s.CheckShape(band, s.srcWidth, "source");
    Image filtered = Image::Allocate(s.kind, s.dstWidth, band.height); // every row is written
    if (Is16Bit(s.kind)) {
        s.FilterRows(band.pix16.data(), band.height, filtered.pix16.data(), threads);
    } else {
        s.FilterRows(band.pix8.data(), band.height, filtered.pix8.data(), threads);
    }
    return filtered;
}

void RowResizer::FeedFiltered(const Image& filtered) {
    State& s = *my_state;
    s.CheckBand(filtered, s.dstWidth, "result");
    if (filtered.height == 0) {
        return;
    }
    if (Is16Bit(s.kind)) {
        s.Take(filtered.height, s.mid16, s.out.pix16,
               [&](std::uint16_t* to) { std::copy(filtered.pix16.begin(), filtered.pix16.end(), to); });
    } else {
        s.Take(filtered.height, s.mid8, s.out.pix8,
               [&](std::uint8_t* to) { std::copy(filtered.pix8.begin(), filtered.pix8.end(), to); });
    }
}

Image RowResizer::Finish() {
    State& s = *my_state;
    if (s.spent) {
        throw std::logic_error("the resizer has finished");
    }
    if (s.fed != s.srcHeight) {
        throw std::logic_error(std::to_string(s.fed) + " of " + std::to_string(s.srcHeight) + " rows were fed");
    }
    s.spent = true;
    s.mid8 = {};
    s.mid16 = {};
    return std::move(s.out);
}

} // namespace peltakit::imaging
