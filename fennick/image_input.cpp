/*
 * Turns an image file into a two-dimensional float grey image. itkReadUnknownAsGray32 reads only
 * the header to pick a route, then the colour, 8-bit or 16-bit reader opens the file again with
 * its own pixel type. These readers share itkReadImage and detach their results from the filters
 * that made them. The formats have to be registered with ITK before the header can be probed. Two
 * further helpers copy 3 x 3 matrices from and to flat arrays.
 */
#include "fennick/image_input.h"

#include <itkCastImageFilter.h>
#include <itkImageFileReader.h>
#include <itkImageIOFactory.h>
#include <itkRGBAPixel.h>
#include <itkRGBToLuminanceImageFilter.h>

#include <iostream>
#include <stdexcept>

namespace fennick {
namespace {

constexpr const char* kBadFormat = "Bad image format. Only support 8/16bit single channel images";

// The reader converts the stored pixels to Image_'s pixel type. Only the spacing is replaced;
// origin and direction stay as read.
template <typename Image_>
typename Image_::Pointer itkReadImage(const std::string& path) {
    auto reader = itk::ImageFileReader<Image_>::New();
    reader->SetFileName(path);
    reader->Update();
    typename Image_::Pointer image = reader->GetOutput();
    // Without the link to the reader, a later pipeline update cannot go back to it and restore the
    // file's spacing.
    image->DisconnectPipeline();
    typename Image_::SpacingType spacing;
    spacing.Fill(1.0);
    image->SetSpacing(spacing);
    return image;
}

// Values are cast, not rescaled: a 16-bit 40000 becomes 40000.0.
template <typename Image_>
FloatImage::Pointer read_cast(const std::string& path) {
    auto cast = itk::CastImageFilter<Image_, FloatImage>::New();
    cast->SetInput(itkReadImage<Image_>(path));
    cast->Update();
    FloatImage::Pointer out = cast->GetOutput();
    out->DisconnectPipeline();
    return out;
}

void print_type(const char* name) { std::cout << "INPUT image is of type: " << name << std::endl; }

} // namespace

FloatImage::Pointer itkReadRgbaAsGray32(const std::string& path) {
    using RgbaImage = itk::Image<itk::RGBAPixel<unsigned char>, 2>;
    auto lum = itk::RGBToLuminanceImageFilter<RgbaImage, FloatImage>::New();
    lum->SetInput(itkReadImage<RgbaImage>(path));
    lum->Update();
    FloatImage::Pointer out = lum->GetOutput();
    out->DisconnectPipeline();
    return out;
}

FloatImage::Pointer itkReadGray8AsGray32(const std::string& path) {
    return read_cast<itk::Image<unsigned char, 2>>(path);
}

FloatImage::Pointer itkReadGray16AsGray32(const std::string& path) {
    return read_cast<itk::Image<unsigned short, 2>>(path);
}

FloatImage::Pointer itkReadUnknownAsGray32(const std::string& path) {
    itk::ImageIOBase::Pointer io =
        itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::CommonEnums::IOFileMode::ReadMode);
    if (!io) {
        // No registered format reads the file.
        throw std::invalid_argument(kBadFormat);
    }
    io->SetFileName(path);
    io->ReadImageInformation();
    using Pixel = itk::IOPixelEnum;
    using Component = itk::IOComponentEnum;
    const Pixel pixel = io->GetPixelType();
    const Component component = io->GetComponentType();
    // Drops the probe's handle before the chosen reader opens the file itself.
    io = nullptr;
    // Colour is tested before the component type, since an 8-bit RGB file also reports UCHAR and
    // would otherwise take the grey route.
    if (pixel == Pixel::RGB) {
        print_type("RGB");
        return itkReadRgbaAsGray32(path);
    }
    if (pixel == Pixel::RGBA) {
        print_type("RGBA");
        return itkReadRgbaAsGray32(path);
    }
    switch (component) {
    case Component::UCHAR: print_type("uchar"); return itkReadGray8AsGray32(path);
    case Component::CHAR: print_type("char"); return itkReadGray8AsGray32(path);
    case Component::USHORT: print_type("ushort"); return itkReadGray16AsGray32(path);
    case Component::SHORT: print_type("short"); return itkReadGray16AsGray32(path);
    default: throw std::invalid_argument(kBadFormat);
    }
}

itk::Matrix<double, 3, 3> itkConvertArrayToMatrix(const std::array<double, 9>& values) {
    itk::Matrix<double, 3, 3> m;
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned c = 0; c < 3; ++c) {
            // Row-major order: m(1, 2) takes values[3 * 1 + 2], that is values[5].
            m(r, c) = values[3 * r + c];
        }
    }
    return m;
}

void itkConvertMatrixToArray(const itk::Matrix<double, 3, 3>& matrix, std::array<double, 9>& out) {
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned c = 0; c < 3; ++c) {
            out[3 * r + c] = matrix(r, c);
        }
    }
}

} // namespace fennick
