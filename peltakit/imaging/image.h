#pragma once

// Decoded images that keep the pixel kind their decoder produced, so that
// grey detection, channel extraction and the encoders see what the file
// held (16-bit grey stays 16-bit, a JPEG stays YCbCr or CMYK, a PNG keeps
// its palette).

#include <array>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace peltakit::imaging {

enum class PixelKind {
    Gray8,    ///< one 8-bit sample
    Gray16,   ///< one 16-bit sample (native byte order)
    Alpha8,   ///< alpha only, 8-bit
    Alpha16,  ///< alpha only, 16-bit
    RGBA8,    ///< R, G, B, A 8-bit, alpha premultiplied
    NRGBA8,   ///< R, G, B, A 8-bit, alpha not premultiplied
    RGBA16,   ///< R, G, B, A 16-bit, premultiplied
    NRGBA16,  ///< R, G, B, A 16-bit, not premultiplied
    CMYK8,    ///< C, M, Y, K 8-bit
    YCbCr8,   ///< Y, Cb, Cr 8-bit (JFIF), full resolution
    Paletted, ///< one 8-bit index into `palette`
};

/// The type name of a kind, as messages print it.
const char* PixelKindName(PixelKind kind) noexcept;
/// Samples per pixel of a kind.
int Channels(PixelKind kind) noexcept;
/// Whether the kind stores 16-bit samples (in `pix16`).
bool Is16Bit(PixelKind kind) noexcept;

/// The allocator of sample buffers: resize(n) leaves new samples unwritten,
/// so the pages of a large buffer are committed only where pixels are
/// stored (a truncated file costs what it decodes, not what its header
/// claims); resize(n, v) and assign still write every sample.
template <class T_>
struct SampleAllocator {
    using value_type = T_;
    SampleAllocator() noexcept = default;
    template <class U_>
    SampleAllocator(const SampleAllocator<U_>&) noexcept {} // NOLINT(google-explicit-constructor): rebinding
    T_* allocate(std::size_t n) { return std::allocator<T_>{}.allocate(n); }
    void deallocate(T_* p, std::size_t n) noexcept { std::allocator<T_>{}.deallocate(p, n); }
    template <class U_>
    void construct(U_* p) noexcept {
        ::new (static_cast<void*>(p)) U_; // default-initialised: no store
    }
    template <class U_, class... Args_>
    void construct(U_* p, Args_&&... args) {
        ::new (static_cast<void*>(p)) U_(std::forward<Args_>(args)...);
    }
    template <class U_>
    bool operator==(const SampleAllocator<U_>&) const noexcept {
        return true;
    }
};

template <class T_>
using SampleBuffer = std::vector<T_, SampleAllocator<T_>>;

/// One decoded image. Samples are interleaved, rows top to bottom without
/// padding: 8-bit kinds in `pix8`, 16-bit kinds in `pix16`.
struct Image {
    PixelKind kind = PixelKind::Gray8;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SampleBuffer<std::uint8_t> pix8;
    SampleBuffer<std::uint16_t> pix16;
    /// Non-premultiplied R, G, B, A colours of a Paletted image.
    std::vector<std::array<std::uint8_t, 4>> palette;

    /// A zeroed image of that kind and size.
    /// @throws std::bad_alloc when it does not fit in memory.
    static Image Make(PixelKind kind, std::uint32_t width, std::uint32_t height);
    /// An image of that kind and size whose samples are not written, for a
    /// decoder that stores every sample or fails: memory is committed only
    /// as rows are decoded.
    /// @throws std::bad_alloc when it does not fit in memory.
    static Image Allocate(PixelKind kind, std::uint32_t width, std::uint32_t height);

    std::uint64_t PixelCount() const noexcept { return std::uint64_t{width} * height; }
};

/// ImageSize of an image (JSON numbers written as strings).
struct ImageSize {
    std::int64_t Height = 0;
    std::int64_t Width = 0;
};

/// A Deep Zoom image descriptor as JSON carries it.
struct DZIImage {
    std::string XMLNamespace;
    std::string Format;
    std::int64_t Overlap = 0;
    std::int64_t TileSize = 0;
    ImageSize Size;
};

/// XML namespace of the Deep Zoom format's 2008 schema.
inline constexpr const char* DZIXMLNamespace = "http://schemas.microsoft.com/deepzoom/2008";

ImageSize GetImageSize(const Image& image) noexcept;

/// {"Height": "h", "Width": "w"}: the numbers as JSON strings.
std::string EncodeImageSizeJSON(const ImageSize& size);
/// {"xmlns", "Format", "Overlap", "TileSize", "Size"}, numbers as strings.
std::string EncodeDZIImageJSON(const DZIImage& image);

/// True for single-channel kinds (grey and alpha); a palette is not grey.
bool IsGrayscale(const Image& image) noexcept;

/// A deep copy.
Image CloneImage(const Image& image);

/// The same picture as 8-bit premultiplied RGBA (palette, CMYK and YCbCr
/// converted with their standard formulas).
Image ToRGBA8(const Image& image);

/// The JFIF YCbCr-to-RGB conversion to 8 bits.
std::array<std::uint8_t, 3> YCbCrToRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) noexcept;
/// The standard CMYK-to-RGB conversion to 8 bits.
std::array<std::uint8_t, 3> CMYKToRGB(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) noexcept;

} // namespace peltakit::imaging
