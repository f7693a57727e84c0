#pragma once

// One full-size page read, fingerprinted, downsized so that its long side
// has a requested length, and described in a metadata record; optionally
// written to an image file and a JSON file, or embedded as Base64.

#include "peltakit/imaging/image.h"
#include "peltakit/imaging/image_reader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace peltakit::imaging {

/// JSON keys in this order: "outpath", "checksum", "scale", "image",
/// "width", "height", "pageIndex", "isGrayscale", "format".
struct ResampledImageMetadata {
    std::string Outpath;
    std::string Checksum;
    float Scale = 0;
    std::string Base64Image;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::int64_t PageIndex = 0;
    bool IsGrayscale = false;
    std::string Format;
};

/// Compact JSON of the record (scale in shortest float form).
std::string EncodeMetadataJSON(const ResampledImageMetadata& metadata);

struct ResamplerResult {
    Image image;
    ResampledImageMetadata Metadata;
};

class resampler;
using ResamplerOption = std::function<void(resampler&)>;

class resampler {
public:
    std::string inputPath;
    std::int64_t pageIndex = 0;
    std::int64_t outLongDim = 0;

    /// Reads the page, fingerprints the file and downsizes. A long side of
    /// 0 or below keeps the page's size with scale 1.
    ResamplerResult Resample() const;
};

/// Sets the page index.
ResamplerOption WithPageIndex(std::int64_t pageIndex);
resampler NewResampler(const std::string& path, std::int64_t longSide,
                       const std::vector<ResamplerOption>& options = {});

struct resampledImageWriter {
    bool imageToMetadata = false;
    std::string imageOutputPath;
    bool verboseOutput = false;
    std::string metadataOutputPath;
};
using ResampledImageWriterOption = std::function<void(resampledImageWriter&)>;

struct ResampleResult {
    Image image;
    ResampledImageMetadata Metadata;
    std::string ImagePath;
    std::string MetadataPath;
};

/// Lower-cased "png", or "tif"/"tiff" as "tiff".
/// @throws UnrecognizedImageFormatError with "The \"format\" input must be
/// either png or tiff.".
std::string NormalizeOutputFormat(const std::string& format);

void WriteResampleResult(ResamplerResult& result, const std::string& format,
                         const std::vector<ResampledImageWriterOption>& options);

ResampleResult Resample(const std::string& path, std::int64_t pageIndex, const std::string& outputFolder,
                        std::int64_t longSide, const std::string& format, bool writeMetadata,
                        const std::string& outputName, bool verbose);

/// Writes the image file (created or truncated, 0666 before the umask).
void CreateOutputImage(const std::string& path, const std::string& format, const Image& image);
/// The encoded image as Base64; "" for a format other than png and tiff.
std::string CreateBase64Image(const std::string& format, const Image& image);

} // namespace peltakit::imaging
