/*
 * Produces a reduced copy of one image page together with a record describing it, then delivers
 * both as files, as embedded Base64, on standard output or simply as return values. The free
 * Resample function drives the path: it normalizes the format, lets a configured resampler read
 * the page and fill the record, chooses destinations, and hands them to WriteResampleResult as
 * option callbacks. That step completes the record with the output path and embedded image before
 * serializing it, so the JSON matches what is returned.
 */
#include "peltakit/imaging/resample.h"

#include "peltakit/imaging/checksum.h"
#include "peltakit/imaging/encoders.h"
#include "peltakit/imaging/json_number.h"
#include "peltakit/util/sys/io_error.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>

namespace peltakit::imaging {
namespace {

constexpr const char* kFormatMessage = "The \"format\" input must be either png or tiff.";

// Returns the text with its surrounding quotes. The replace handler turns invalid UTF-8, which a
// file path may contain, into U+FFFD where the default handler would throw.
std::string Quote(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Loops because write may accept only part of the buffer. An error midway leaves a truncated or
// partial file behind; mode matters only when the file is created.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw util::sys::IoError("open", path, errno);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw util::sys::IoError("write", path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write failure only at close, so its result counts as part
    // of the write.
    if (::close(fd) != 0) {
        throw util::sys::IoError("close", path, errno);
    }
}

// Normalizing is purely textual: with /work as current directory, "out/../a.png" becomes
// "/work/a.png". Symbolic links are not resolved and the file need not exist.
std::string Absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

// Only the length of the extension is used, so PathExtension must return a suffix of the name it
// is given.
std::string BaseWithoutExtension(const std::string& path) {
    const auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string ext = PathExtension(base);
    return base.substr(0, base.size() - ext.size());
}

} // namespace

std::string EncodeMetadataJSON(const ResampledImageMetadata& m) {
    std::string out = "{\"outpath\":" + Quote(m.Outpath) + ",\"checksum\":" + Quote(m.Checksum) +
                      ",\"scale\":" + ShortestFloat32(m.Scale) + ",\"image\":";
    // Reserves for the image text up front, since it can dwarf the other fields.
    out.reserve(out.size() + m.Base64Image.size() + 128);
    out += '"';
    out += m.Base64Image; // Base64 needs no escaping
    out += '"';
    out += ",\"width\":" + std::to_string(m.Width) + ",\"height\":" + std::to_string(m.Height) +
           ",\"pageIndex\":" + std::to_string(m.PageIndex) + ",\"isGrayscale\":" + (m.IsGrayscale ? "true" : "false") +
           ",\"format\":" + Quote(m.Format) + "}";
    return out;
}

ResamplerOption WithPageIndex(std::int64_t pageIndex) {
    return [pageIndex](resampler& r) { r.pageIndex = pageIndex; };
}

// Options run in order after both arguments are stored, so an option can override them and a later
// one wins.
resampler NewResampler(const std::string& path, std::int64_t longSide, const std::vector<ResamplerOption>& options) {
    resampler r;
    r.inputPath = path;
    r.outLongDim = longSide;
    for (const auto& option : options) {
        option(r);
    }
    return r;
}

// Opens the input by path separately for pixels and checksum, so the file must not change in
// between. Outpath and Base64Image stay empty here.
ResamplerResult resampler::Resample() const {
    DownsizedImage read = ReadDownsizedImageFile(inputPath, pageIndex, outLongDim);
    ResamplerResult result;
    result.Metadata.Checksum = GetChecksum(inputPath);
    result.Metadata.Width = read.size.Width;
    result.Metadata.Height = read.size.Height;
    result.Metadata.PageIndex = pageIndex;
    result.Metadata.Format = ImageFormatName(read.format);
    // Resizing keeps the kind (a palette comes out as RGBA; neither is grey).
    result.Metadata.IsGrayscale = IsGrayscale(read.image);
    result.Metadata.Scale = read.scale;
    // Moved last because IsGrayscale above still needs the image.
    result.image = std::move(read.image);
    return result;
}

std::string NormalizeOutputFormat(const std::string& format) {
    std::string lower = format;
    // The unsigned char parameter matters: std::tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "png") {
        return "png";
    }
    if (lower == "tif" || lower == "tiff") {
        return "tiff";
    }
    throw UnrecognizedImageFormatError(format, kFormatMessage);
}

// Matches exactly, so "PNG" or "tif" throws unless normalized first. Both the check and the
// encoding finish before the file is opened, so their failure leaves an existing file untouched.
void CreateOutputImage(const std::string& path, const std::string& format, const Image& image) {
    if (format != "png" && format != "tiff") {
        throw UnrecognizedImageFormatError(format, kFormatMessage);
    }
    WriteFile(path, format == "png" ? EncodePNG(image) : EncodeTIFF(image), 0666);
}

std::string CreateBase64Image(const std::string& format, const Image& image) {
    if (format == "png") {
        return Base64Encode(EncodePNG(image));
    }
    if (format == "tiff") {
        return Base64Encode(EncodeTIFF(image));
    }
    return "";
}

void WriteResampleResult(ResamplerResult& result, const std::string& format,
                         const std::vector<ResampledImageWriterOption>& options) {
    resampledImageWriter writer;
    for (const auto& option : options) {
        option(writer);
    }
    if (!writer.imageOutputPath.empty()) {
        result.Metadata.Outpath = writer.imageOutputPath;
        CreateOutputImage(writer.imageOutputPath, format, result.image);
    }
    if (writer.imageToMetadata) {
        result.Metadata.Base64Image = CreateBase64Image(format, result.image);
    }
    // Serialized only after Outpath and Base64Image are set. A failed image write throws before
    // this, leaving no new metadata file.
    const std::string json = EncodeMetadataJSON(result.Metadata);
    if (!writer.metadataOutputPath.empty()) {
        WriteFile(writer.metadataOutputPath, json, 0644);
    }
    if (writer.verboseOutput) {
        std::cout << json << "\n";
    }
}

ResampleResult Resample(const std::string& path, std::int64_t pageIndex, const std::string& outputFolder,
                        std::int64_t longSide, const std::string& format, bool writeMetadata,
                        const std::string& outputName, bool verbose) {
    // Checked first, so a bad format fails before any image is read.
    const std::string fmt = NormalizeOutputFormat(format);
    ResamplerResult result = NewResampler(path, longSide, {WithPageIndex(pageIndex)}).Resample();
    // For example, "scans/leaf.tif" with long side 512 gives "leaf_512" when the extension found
    // is ".tif".
    const std::string name =
        outputName.empty() ? BaseWithoutExtension(path) + "_" + std::to_string(longSide) : outputName;
    // With an empty folder this resolves against the current directory.
    const std::string metadataPath = Absolute((std::filesystem::path(outputFolder) / (name + ".json")).string());
    std::vector<ResampledImageWriterOption> options;
    ResampleResult out;
    if (verbose) {
        options.push_back([](resampledImageWriter& w) { w.verboseOutput = true; });
    }
    if (writeMetadata) {
        options.push_back([metadataPath](resampledImageWriter& w) { w.metadataOutputPath = metadataPath; });
        out.MetadataPath = metadataPath;
    }
    if (!outputFolder.empty()) {
        const std::string imagePath = Absolute((std::filesystem::path(outputFolder) / (name + "." + fmt)).string());
        options.push_back([imagePath](resampledImageWriter& w) { w.imageOutputPath = imagePath; });
        out.ImagePath = imagePath;
    } else {
        // Without a folder no image file is written, so the picture travels inside the record and
        // ImagePath stays empty.
        options.push_back([](resampledImageWriter& w) { w.imageToMetadata = true; });
    }
    WriteResampleResult(result, fmt, options);
    // Moved only after writing, which encodes the image and completes the metadata.
    out.image = std::move(result.image);
    out.Metadata = std::move(result.Metadata);
    return out;
}

} // namespace peltakit::imaging
