#pragma once

// Reading registration images: any 8/16-bit grey, RGB or RGBA file that a
// registered ITK format reads, as a 2-D image of float grey values with
// spacing (1, 1).

#include <itkImage.h>
#include <itkMatrix.h>

#include <array>
#include <string>

namespace fennick {

using FloatImage = itk::Image<float, 2>;

/// Dispatches on the file's pixel and component type, prints
/// "INPUT image is of type: ..." and reads it.
/// @throws std::invalid_argument "Bad image format. Only support 8/16bit
/// single channel images" for another layout, or when no format reads the
/// file; itk::ExceptionObject for read failures.
FloatImage::Pointer itkReadUnknownAsGray32(const std::string& path);
FloatImage::Pointer itkReadRgbaAsGray32(const std::string& path);
FloatImage::Pointer itkReadGray8AsGray32(const std::string& path);
FloatImage::Pointer itkReadGray16AsGray32(const std::string& path);

itk::Matrix<double, 3, 3> itkConvertArrayToMatrix(const std::array<double, 9>& values);
void itkConvertMatrixToArray(const itk::Matrix<double, 3, 3>& matrix, std::array<double, 9>& out);

} // namespace fennick
