/*
 * Serves a registration request by turning both images into grey TIFF files on disk, passing their
 * paths to the analysis client and sending its answer back as JSON. The handler parses the body,
 * checks the memory needs, then reads the moving image as it is and the fixed one downsized; the
 * downsizing scale is divided out of the transform before the call and multiplied back in after
 * it. Fluorescence pages first go through EnhanceIFImage, the table-driven counterpart of the
 * PixelMatrix functions. Each file lasts as long as its TempTIFF owner, so both owners must
 * outlive the client call. Failures leave as exceptions.
 */
#include "server/api/nimbal/align/registration.h"

#include "peltakit/imaging/encoders.h"
#include "peltakit/imaging/image_reader.h"
#include "peltakit/imaging/resample.h"
#include "server/api/common/renderer.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"
#include "server/nimbalmath/vector_math.h"
#include "server/vantuproto/vantu_registry.h"
#include "peltakit/util/sys/io_error.h"

#include <google/protobuf/util/json_util.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace server::api::nimbal::align {
namespace {

namespace im = peltakit::imaging;
using im::PixelKind;

ChannelImage NewChannel(std::uint32_t w, std::uint32_t h) { return im::Image::Make(PixelKind::Gray16, w, h); }

/// Channel `index` of the image's channel list (see ExtractImageChannels).
ChannelImage ExtractChannel(const im::Image& image, int index) {
    // The result is Gray16 at the image's own size whatever the source kind. index must be below
    // ChannelCount(image.kind): the cases below use it as an offset without a check.
    ChannelImage out = NewChannel(image.width, image.height);
    const std::uint64_t n = image.PixelCount();
    const int c = im::Channels(image.kind);
    switch (image.kind) {
    case PixelKind::Gray8:
    case PixelKind::Alpha8:
        for (std::uint64_t i = 0; i < n; ++i) {
            // The value is widened, not stretched: 200 stays 200 and does not become 51400.
            out.pix16[i] = image.pix8[i];
        }
        break;
    case PixelKind::Gray16:
    // The samples already have the output's form, so the buffer is copied whole and index plays no
    // part.
    case PixelKind::Alpha16: out.pix16 = image.pix16; break;
    case PixelKind::RGBA8:
    case PixelKind::NRGBA8:
        for (std::uint64_t i = 0; i < n; ++i) {
            // Samples are interleaved, c to a pixel: with c = 4, index 1 of pixel 2 is at 2 * 4 +
            // 1 = 9. ExtractImageChannels stops at index 2, so alpha is not extracted as a
            // channel.
            out.pix16[i] = image.pix8[i * c + index];
        }
        break;
    case PixelKind::RGBA16:
    case PixelKind::NRGBA16:
        for (std::uint64_t i = 0; i < n; ++i) {
            out.pix16[i] = image.pix16[i * c + index];
        }
        break;
    case PixelKind::CMYK8:
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t* p = &image.pix8[i * 4];
            // index selects from the converted red, green and blue, not from the four stored inks.
            out.pix16[i] = im::CMYKToRGB(p[0], p[1], p[2], p[3])[index];
        }
        break;
    case PixelKind::YCbCr8:
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t* p = &image.pix8[i * 3];
            out.pix16[i] = im::YCbCrToRGB(p[0], p[1], p[2])[index];
        }
        break;
    case PixelKind::Paletted:
        // The palette colour's 16-bit alpha-premultiplied value.
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t k = image.pix8[i];
            // A pixel that points past the end of the palette counts as transparent black and
            // gives 0, which keeps the lookup in range.
            const std::array<std::uint8_t, 4> col =
                k < image.palette.size() ? image.palette[k] : std::array<std::uint8_t, 4>{0, 0, 0, 0};
            // Multiplying by 0x101 repeats the byte in both halves, so 0x80 becomes 0x8080 and
            // 0xff becomes 0xffff, the full 16-bit range.
            const std::uint32_t v = std::uint32_t{col[static_cast<std::size_t>(index)]} * 0x101;
            const std::uint32_t a = std::uint32_t{col[3]} * 0x101;
            // The largest product, 0xffff * 0xffff, still fits 32 unsigned bits. A colour and an
            // alpha of 0x80 each give 32896 * 32896 / 65535 = 16512.
            out.pix16[i] = static_cast<std::uint16_t>(v * a / 0xffff);
        }
        break;
    }
    return out;
}

// Kinds not named here count as red, green and blue, so alpha, or the black of CMYK, is not a
// channel of its own. A new single-channel kind must be added to the list, or ExtractChannel is
// asked for indexes 1 and 2.
int ChannelCount(PixelKind kind) {
    switch (kind) {
    case PixelKind::Gray8:
    case PixelKind::Gray16:
    case PixelKind::Alpha8:
    case PixelKind::Alpha16: return 1;
    default: return 3;
    }
}

std::string TempPattern() { return (std::filesystem::temp_directory_path() / "img_XXXXXX.tiff").string(); }

// Adding 1 keeps the logarithm defined at 0 and maps 0 to 0, so a test for v > 0 on the result
// still tells empty pixels from lit ones; 99 gives 2.
double Log1p10(double v) { return std::log10(v + 1); }

} // namespace

// The file held so far is deleted before the new path is taken over. Without the self-assignment
// test an object would delete its own file; the exchange empties the source so that one owner is
// left to remove the file.
TempTIFF& TempTIFF::operator=(TempTIFF&& other) noexcept {
    if (this != &other) {
        if (!my_path.empty()) {
            ::unlink(my_path.c_str());
        }
        my_path = std::exchange(other.my_path, {});
    }
    return *this;
}

// An empty path marks a default-constructed or moved-from object, which owns no file.
TempTIFF::~TempTIFF() {
    if (!my_path.empty()) {
        ::unlink(my_path.c_str()); // removal failures are ignored
    }
}

DownsizedPage ReadAndResizeFromPath(const std::string& path, std::int64_t page, std::int64_t longSide) {
    im::ResamplerResult r = im::NewResampler(path, longSide, {im::WithPageIndex(page)}).Resample();
    return DownsizedPage{std::move(r.image), r.Metadata.Scale};
}

std::vector<im::Image> ReadAndResizeAllPagesFromPath(const std::string& path, std::int64_t longSide, float& scale) {
    const std::int64_t n = im::GetNumFullSizePages(path);
    std::vector<im::Image> pages;
    scale = 0;
    for (std::int64_t p = 0; p < n; ++p) {
        DownsizedPage page = ReadAndResizeFromPath(path, p, longSide);
        // Each page overwrites the scale, so one value stands for the whole set; EnhanceIFImage
        // later throws if the downsized pages differ in size.
        scale = page.scale;
        pages.push_back(std::move(page.image));
    }
    return pages;
}

std::vector<ChannelImage> ExtractImageChannels(const im::Image& image) {
    std::vector<ChannelImage> channels;
    const int n = ChannelCount(image.kind);
    for (int i = 0; i < n; ++i) {
        channels.push_back(ExtractChannel(image, i));
    }
    return channels;
}

TempTIFF NormalizeImageToGray16Tiff(const im::Image& image) {
    std::string pattern = TempPattern();
    // mkstemps replaces the X's in place, so pattern holds the real path from here on. The 5 is
    // the length of the ".tiff" suffix after them and must change along with TempPattern.
    const int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0) {
        throw peltakit::util::sys::IoError("create", pattern, errno);
    }
    TempTIFF owner(pattern); // removed again on every failure below
    std::FILE* file = ::fdopen(fd, "wb");
    // When fdopen fails the descriptor still belongs to this function and has to be closed by
    // hand; once it succeeds, fclose closes both.
    if (file == nullptr) {
        const int error = errno; // before close() can change it
        ::close(fd);
        throw peltakit::util::sys::IoError("open", pattern, error);
    }
    // The stream uses this 4 MiB buffer until it is closed, so both fclose calls must run while
    // the vector exists, and setvbuf has to come before the first write.
    std::vector<char> buffer(1 << 22);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    try {
        // For the colour kinds index 1 is green, taken after conversion to RGB where the image is
        // stored as CMYK or YCbCr.
        const ChannelImage channel = ExtractChannel(image, ChannelCount(image.kind) == 1 ? 0 : 1);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(channel.pix16.data());
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples are written low byte first");
        im::WriteStripTIFF(file, channel.width, channel.height, 1, 16, 1, false,
                           std::span<const std::uint8_t>(bytes, channel.pix16.size() * 2));
    } catch (...) {
        // The stream is closed before the exception goes on; owner then deletes the partial file.
        std::fclose(file);
        throw;
    }
    // Closing flushes what is left in the buffer, so a full disk may show up only here. Without
    // the check a cut-off file would be returned as a good one.
    if (std::fclose(file) != 0) {
        throw peltakit::util::sys::IoError("write", pattern, errno);
    }
    return owner;
}

TempTIFF NormalizeImageToGray16TiffFromPath(const std::string& path, std::int64_t page) {
    return NormalizeImageToGray16Tiff(im::ReadImageFile(path, page).image);
}

// Cols() is the length of the first row and cells are read without a check, so no row may be
// shorter than the first.
PixelMatrix PixelMatrix::Map(const std::function<double(double)>& f) const {
    PixelMatrix out;
    out.Pixels.resize(Rows());
    for (std::size_t r = 0; r < Rows(); ++r) {
        out.Pixels[r].resize(Cols());
        for (std::size_t c = 0; c < Cols(); ++c) {
            out.Pixels[r][c] = f(Pixels[r][c]);
        }
    }
    return out;
}

// Values come out row by row, without their positions.
std::vector<double> PixelMatrix::Filter(const std::function<bool(double)>& p) const {
    std::vector<double> out;
    for (const auto& row : Pixels) {
        for (const double v : row) {
            if (p(v)) {
                out.push_back(v);
            }
        }
    }
    return out;
}

ChannelImage PixelMatrix::ConvertToGray16() const {
    ChannelImage out = NewChannel(static_cast<std::uint32_t>(Cols()), static_cast<std::uint32_t>(Rows()));
    for (std::size_t r = 0; r < Rows(); ++r) {
        for (std::size_t c = 0; c < Cols(); ++c) {
            // The fraction is dropped and the low 16 bits are kept: 254.9 gives 254, 65536 gives 0
            // and -1 gives 65535. The step through a signed 64-bit integer is needed because
            // converting a negative double straight to an unsigned type is undefined.
            out.pix16[r * Cols() + c] =
                static_cast<std::uint16_t>(static_cast<std::int64_t>(std::trunc(Pixels[r][c])) & 0xffff);
        }
    }
    return out;
}

PixelMatrix NewPixelMatrixFromGray16(const ChannelImage& channel) {
    PixelMatrix m;
    m.Pixels.resize(channel.height);
    for (std::uint32_t y = 0; y < channel.height; ++y) {
        m.Pixels[y].resize(channel.width);
        for (std::uint32_t x = 0; x < channel.width; ++x) {
            // y is widened first so that the offset is not computed in 32 bits, where it would
            // wrap on very large images.
            m.Pixels[y][x] = channel.pix16[std::size_t{y} * channel.width + x];
        }
    }
    return m;
}

// Stretches the logarithms so that lo maps to 0 and hi to 255, clamping what lies outside. With lo
// = 1 and hi = 3, a sample of 99 has the logarithm 2, t = 0.5 and the result 127.5.
PixelMatrix ProcessFLChannel(const PixelMatrix& m) {
    const PixelMatrix L = m.Map(Log1p10);
    // Zeros are left out of the statistics; otherwise empty background would pull lo down to 0.
    const std::vector<double> P = L.Filter([](double v) { return v > 0; });
    double lo = 0, hi = 0;
    if (!P.empty()) {
        lo = *std::min_element(P.begin(), P.end());
        hi = nimbalmath::Quantile(P, 0.99);
    }
    const double d = hi - lo;
    return L.Map([lo, d](double v) {
        // Without any spread, as in an all-zero or constant channel, the logarithms are returned
        // unstretched, which avoids a division by zero.
        if (d == 0) {
            return v;
        }
        const double t = (v - lo) / d;
        return t < 0 ? 0.0 : t > 1 ? 255.0 : 255 * t;
    });
}

PixelMatrix ProcessMultipleFLChannels(const std::vector<PixelMatrix>& list) {
    std::vector<PixelMatrix> processed;
    for (const auto& m : list) {
        processed.push_back(ProcessFLChannel(m));
    }
    PixelMatrix out;
    const std::size_t rows = list.empty() ? 0 : list.front().Rows();
    const std::size_t cols = list.empty() ? 0 : list.front().Cols();
    out.Pixels.assign(rows, std::vector<double>(cols, 0.0));
    for (const auto& p : processed) {
        // The first matrix sets the output size. A smaller one would be read out of bounds below,
        // so it throws.
        if (p.Rows() < rows || p.Cols() < cols) {
            throw std::runtime_error("fluorescence channels differ in size");
        }
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                out.Pixels[r][c] = std::max(out.Pixels[r][c], p.Pixels[r][c]);
            }
        }
    }
    // Inversion turns the brightest signal into 0 and empty background into 255.
    return out.Map([](double v) { return 255 - v; });
}

ChannelImage EnhanceIFImage(const std::vector<im::Image>& pages) {
    if (pages.empty()) {
        throw std::runtime_error("no fluorescence pages to enhance");
    }
    std::vector<ChannelImage> kept;
    for (const im::Image& page : pages) {
        if (pages.size() > 1) {
            kept.push_back(ExtractChannel(page, 0));
        } else {
            for (auto& c : ExtractImageChannels(page)) {
                kept.push_back(std::move(c));
            }
        }
    }
    // kept cannot be empty here: there is at least one page, and each page yields at least one
    // channel.
    const std::uint32_t w = kept.front().width;
    const std::uint32_t h = kept.front().height;
    const std::uint64_t n = std::uint64_t{w} * h;
    // log10(v + 1) of every 16-bit value; L is monotone in v, so the
    // minimum and the quantile of the non-zero values come from a histogram.
    static const std::vector<double> kLog = [] {
        // Built on the first call and shared by later ones. It has an entry for each possible
        // 16-bit sample, so a sample can index it without a check.
        std::vector<double> t(65536);
        for (std::size_t v = 0; v < t.size(); ++v) {
            t[v] = Log1p10(static_cast<double>(v));
        }
        return t;
    }();
    std::vector<double> best(n, 0.0);
    for (const ChannelImage& ch : kept) {
        if (ch.width != w || ch.height != h) {
            throw std::runtime_error("fluorescence channels differ in size");
        }
        std::vector<std::uint64_t> histogram(65536, 0);
        for (const std::uint16_t v : ch.pix16) {
            ++histogram[v];
        }
        // Zeros are taken out of the count, as the filter in ProcessFLChannel does; an all-zero
        // channel leaves count, lo and hi at 0.
        const std::uint64_t count = n - histogram[0];
        double lo = 0, hi = 0;
        if (count > 0) {
            // rank counts from 0, hence the strict comparison. With two samples of 9 and one of
            // 99, ranks 0 and 1 give 1 and rank 2 gives 2.
            auto rankValue = [&](std::uint64_t rank) { // value of the rank-th smallest non-zero sample
                std::uint64_t seen = 0;
                for (std::size_t v = 1; v < histogram.size(); ++v) {
                    seen += histogram[v];
                    if (seen > rank) {
                        return kLog[v];
                    }
                }
                return kLog.back();
            };
            lo = rankValue(0);
            // The quantile is interpolated between neighbouring ranks. Those three samples give p
            // = 2 * 0.99 = 1.98, so i = 1, f = 0.98 and hi = 1 * 0.02 + 2 * 0.98 = 1.98.
            const double p = static_cast<double>(count - 1) * 0.99;
            const auto i = static_cast<std::uint64_t>(std::floor(p));
            const double f = p - static_cast<double>(i);
            hi = rankValue(i) * (1 - f);
            // When f is 0, rank i + 1 may not exist, as with a single non-zero sample, so it is
            // not looked up.
            if (f > 0) {
                hi += rankValue(i + 1) * f;
            }
        }
        const double d = hi - lo;
        // The stretch is worked out once per possible sample value rather than per pixel. In the
        // example 9 maps to 0, while 99 gives t = 1 / 0.98, above 1, and is clamped to 255.
        std::vector<double> mapped(65536);
        for (std::size_t v = 0; v < mapped.size(); ++v) {
            const double L = kLog[v];
            if (d == 0) {
                mapped[v] = L;
            } else {
                const double t = (L - lo) / d;
                mapped[v] = t < 0 ? 0.0 : t > 1 ? 255.0 : 255 * t;
            }
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            best[i] = std::max(best[i], mapped[ch.pix16[i]]);
        }
    }
    ChannelImage out = NewChannel(w, h);
    for (std::uint64_t i = 0; i < n; ++i) {
        // best lies between 0 and 255, so the 16-bit output stays in that range too: 127.5 gives
        // 127.
        out.pix16[i] = static_cast<std::uint16_t>(static_cast<std::int64_t>(std::trunc(255 - best[i])) & 0xffff);
    }
    return out;
}

RegisterImagesBody ParseRegisterImagesBody(const nlohmann::json& body) {
    if (!body.is_object()) {
        throw utils::JSONDecodeError("json: the registration body must be an object");
    }
    RegisterImagesBody out;
    std::string fixed, moving;
    std::vector<double> transform;
    utils::ReadKey(body, "fixedImage", fixed);
    utils::ReadKey(body, "movingImage", moving);
    utils::ReadKey(body, "transform", transform);
    utils::ReadKey(body, "isIF", out.isIF);
    utils::ReadKey(body, "fixedImagePage", out.fixedImagePage);
    utils::ReadKey(body, "movingImagePage", out.movingImagePage);
    out.req.set_fixedimage(fixed);
    out.req.set_movingimage(moving);
    for (const double v : transform) {
        out.req.add_transform(v);
    }
    // With "opts" absent or null the submessage is not created; an empty object does create it,
    // because mutable_opts marks it as present.
    if (const nlohmann::json* o = utils::FindKey(body, "opts"); o != nullptr && !o->is_null()) {
        if (!o->is_object()) {
            throw utils::JSONDecodeError("json: \"opts\" must be an object");
        }
        vantu::RegisterImagesReqOpts* opts = out.req.mutable_opts();
        std::vector<std::uint32_t> list;
        // An option that is present, even as null, is set (null as 0).
        const auto option = [&]<class Value_>(std::string_view key, void (vantu::RegisterImagesReqOpts::*set)(Value_)) {
            if (utils::FindKey(*o, key) == nullptr) {
                return;
            }
            // The type comes from the setter's parameter, so each option is read as the type of
            // its own field.
            Value_ value{};
            utils::ReadKey(*o, key, value);
            (opts->*set)(value);
        };
        option("gradTol", &vantu::RegisterImagesReqOpts::set_gradtol);
        option("learningRate", &vantu::RegisterImagesReqOpts::set_learningrate);
        option("minStep", &vantu::RegisterImagesReqOpts::set_minstep);
        option("numHistBin", &vantu::RegisterImagesReqOpts::set_numhistbin);
        option("numIter", &vantu::RegisterImagesReqOpts::set_numiter);
        option("relaxFactor", &vantu::RegisterImagesReqOpts::set_relaxfactor);
        option("samplingRate", &vantu::RegisterImagesReqOpts::set_samplingrate);
        option("verbose", &vantu::RegisterImagesReqOpts::set_verbose);
        list.clear();
        utils::ReadKey(*o, "shrinkFactor", list);
        for (const auto v : list) {
            opts->add_shrinkfactor(v);
        }
        // The list is shared by both keys; clearing it keeps shrink factors from being taken for
        // smoothing values when "smoothSigma" is absent.
        list.clear();
        utils::ReadKey(*o, "smoothSigma", list);
        for (const auto v : list) {
            opts->add_smoothsigma(v);
        }
    }
    return out;
}

common::Handler RegisterImagesHandler(const common::RendererPtr& renderer) {
    return RegisterImagesHandlerWith(
        renderer, []() -> vantuproto::VantuClientAPI& { return *vantuproto::GetDefaultVantuClient(0); });
}

common::Handler RegisterImagesHandlerWith(const common::RendererPtr& renderer, VantuClientSource client) {
    // Both captures are copies because the handler runs after this function has returned.
    return [renderer, client](common::ResponseWriter& w, const common::Request& r) {
        const nlohmann::json document = r.body.empty() ? nlohmann::json::object() : utils::ParseJSONBody(r.body);
        RegisterImagesBody body = ParseRegisterImagesBody(document);
        // Checked before any image is touched; the loop below then may use indexes up to 4 freely.
        if (body.req.transform_size() != 9) {
            throw std::runtime_error("initial transform must be length 9");
        }
        // The memory estimate of each image as it is read: the moving one at
        // full size, the fixed one downsized. Either image is refused before
        // any pixel is decoded when the machine cannot hold it.
        im::CheckImageMemoryLimit(im::GetResampleMemoryRequirement(body.req.movingimage(), 0, 4));
        im::CheckImageMemoryLimit(im::GetResampleMemoryRequirement(body.req.fixedimage(), kRegistrationLongSide, 4));
        // Declared moving first: the fixed file is removed first.
        const TempTIFF moving = NormalizeImageToGray16TiffFromPath(body.req.movingimage(), body.movingImagePage);
        TempTIFF fixed;
        double s = 1;
        if (body.isIF) {
            float scale = 0;
            // This branch reads all pages, so fixedImagePage has no effect on it.
            const auto pages = ReadAndResizeAllPagesFromPath(body.req.fixedimage(), kRegistrationLongSide, scale);
            fixed = NormalizeImageToGray16Tiff(EnhanceIFImage(pages));
            s = static_cast<double>(scale);
        } else {
            const DownsizedPage page =
                ReadAndResizeFromPath(body.req.fixedimage(), body.fixedImagePage, kRegistrationLongSide);
            fixed = NormalizeImageToGray16Tiff(page.image);
            s = static_cast<double>(page.scale);
        }
        // In a row-major 3x3 matrix these are the four linear entries; the offsets at 2 and 5 stay
        // as they are. With s = 0.25 an entry of 2 is sent as 8, and an answer of 8 comes back as
        // 2.
        for (const int i : {0, 1, 3, 4}) {
            body.req.set_transform(i, body.req.transform(i) / s);
        }
        // The request now names the temporary files, so everything that needs the original paths
        // has to come before this.
        body.req.set_fixedimage(fixed.Path());
        body.req.set_movingimage(moving.Path());
        vantu::RegisterImagesResp answer = client().RegisterImages(body.req);
        // The loop below reaches index 4, so a shorter answer, such as an empty one, is refused
        // before it is indexed.
        if (answer.transform_size() < 5) {
            throw std::runtime_error("registration answer holds " + std::to_string(answer.transform_size()) +
                                     " transform values; expected 9");
        }
        for (const int i : {0, 1, 3, 4}) {
            answer.set_transform(i, answer.transform(i) * s);
        }
        std::string json;
        google::protobuf::util::JsonPrintOptions options;
        // By default protobuf's JSON leaves out fields that are zero, false or empty and renames
        // the rest to lowerCamelCase; these two options keep such fields and the names of the
        // .proto file.
        options.always_print_primitive_fields = true;
        options.preserve_proto_field_names = true;
        const auto status = google::protobuf::util::MessageToJsonString(answer, &json, options);
        if (!status.ok()) {
            throw std::runtime_error("encode registration answer: " + status.ToString());
        }
        utils::SetContentType(w, "application/json");
        renderer->Data(w, 200, json);
    };
}

} // namespace server::api::nimbal::align
