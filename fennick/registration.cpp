/*
 * Aligns a moving image to a fixed one by a scale, a rotation and a translation, found by
 * maximising their mutual information over three resolution levels. register_images unpacks and
 * checks a request, then calls itk_multires_registration, which reads both files, starts from the
 * caller's 3 x 3 matrix and returns a refined one. The transform type cannot express a mirror, so
 * for a mirrored start the moving image is flipped first and the flip is folded back into the
 * result. Failures inside the registration come back as error 1 with a message on stderr, not as
 * exceptions.
 */
#include "fennick/registration.h"

#include "fennick/image_input.h"
#include "tessik/core/memory_budget.h"

#include <itkBMPImageIOFactory.h>
#include <itkBioRadImageIOFactory.h>
#include <itkBruker2dseqImageIOFactory.h>
#include <itkCommand.h>
#include <itkFlipImageFilter.h>
#include <itkGDCMImageIOFactory.h>
#include <itkGE4ImageIOFactory.h>
#include <itkGE5ImageIOFactory.h>
#include <itkGiplImageIOFactory.h>
#include <itkHDF5ImageIOFactory.h>
#include <itkImageRegistrationMethodv4.h>
#include <itkJPEG2000ImageIOFactory.h>
#include <itkJPEGImageIOFactory.h>
#include <itkLSMImageIOFactory.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMINCImageIOFactory.h>
#include <itkMRCImageIOFactory.h>
#include <itkMattesMutualInformationImageToImageMetricv4.h>
#include <itkMetaImageIOFactory.h>
#include <itkNiftiImageIOFactory.h>
#include <itkNrrdImageIOFactory.h>
#include <itkPNGImageIOFactory.h>
#include <itkRegistrationParameterScalesFromPhysicalShift.h>
#include <itkRegularStepGradientDescentOptimizerv4.h>
#include <itkSimilarity2DTransform.h>
#include <itkStimulateImageIOFactory.h>
#include <itkTIFFImageIOFactory.h>
#include <itkVTKImageIOFactory.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace fennick {
namespace {

using Transform = itk::Similarity2DTransform<double>;
using Optimizer = itk::RegularStepGradientDescentOptimizerv4<double>;
using Metric = itk::MattesMutualInformationImageToImageMetricv4<FloatImage, FloatImage>;
using Registration = itk::ImageRegistrationMethodv4<FloatImage, FloatImage, Transform>;

/// Prints every iteration of the optimiser when the options ask for it.
template <typename Optimizer_>
class OptimizerCommand : public itk::Command {
public:
    using Self = OptimizerCommand;
    using Pointer = itk::SmartPointer<Self>;
    // Supplies New(), which hands out reference-counted objects; the constructor is protected so
    // that callers go through it.
    itkNewMacro(Self);

    void Execute(itk::Object* caller, const itk::EventObject& event) override {
        // ITK may notify with a const or a non-const caller; both end in the const overload.
        Execute(static_cast<const itk::Object*>(caller), event);
    }
    void Execute(const itk::Object* caller, const itk::EventObject& event) override {
        if (!itk::IterationEvent().CheckEvent(&event)) {
            return;
        }
        // The cast is unchecked, so this command may only be attached to an object of type
        // Optimizer_.
        const auto* optimizer = static_cast<const Optimizer_*>(caller);
        std::cout << optimizer->GetCurrentIteration() << " = " << optimizer->GetValue() << " : "
                  << optimizer->GetCurrentPosition() << std::endl;
    }

protected:
    OptimizerCommand() = default;
};

// Gives "[2, 1, 1]" for three values and "[]" for an empty list.
template <typename List_>
std::string list_text(const List_& values) {
    std::ostringstream out;
    out << "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out << (i ? ", " : "") << values[i];
    }
    out << "]";
    return out.str();
}

// The matrix shown is the caller's own, before a flip changes it.
void print_options(const std::string& fixed, const std::string& moving, const std::array<double, 9>& m,
                   const MultiresRegistrationOpts& o) {
    std::cout << "ITK Multires Registration" << std::endl;
    std::cout << "Fixed Image: " << fixed << std::endl;
    std::cout << "Moving Image: " << moving << std::endl;
    std::cout << "Initial Transform:" << std::endl;
    for (int r = 0; r < 3; ++r) {
        std::cout << "    " << m[3 * r] << ", " << m[3 * r + 1] << ", " << m[3 * r + 2] << std::endl;
    }
    std::cout << "Options:" << std::endl;
    std::cout << "    grad_tol: " << o.grad_tol << std::endl;
    std::cout << "    learning_rate: " << o.learning_rate << std::endl;
    std::cout << "    min_step: " << o.min_step << std::endl;
    std::cout << "    num_hist_bin: " << o.num_hist_bin << std::endl;
    std::cout << "    num_iter: " << o.num_iter << std::endl;
    std::cout << "    relax_factor: " << o.relax_factor << std::endl;
    std::cout << "    sampling_rate: " << o.sampling_rate << std::endl;
    std::cout << "    shrink_factor:" << std::endl << "        " << list_text(o.shrink_factor) << std::endl;
    std::cout << "    smooth_sigma:" << std::endl << "        " << list_text(o.smooth_sigma) << std::endl;
}

} // namespace

void register_image_io_factories() {
    static std::once_flag once;
    // Concurrent callers wait here until the list is finished, so none of them goes on to probe a
    // file with only some of the formats present.
    std::call_once(once, [] {
        itk::BMPImageIOFactory::RegisterOneFactory();
        itk::BioRadImageIOFactory::RegisterOneFactory();
        itk::Bruker2dseqImageIOFactory::RegisterOneFactory();
        itk::GDCMImageIOFactory::RegisterOneFactory();
        itk::GE4ImageIOFactory::RegisterOneFactory();
        itk::GE5ImageIOFactory::RegisterOneFactory();
        itk::GiplImageIOFactory::RegisterOneFactory();
        itk::HDF5ImageIOFactory::RegisterOneFactory();
        itk::JPEGImageIOFactory::RegisterOneFactory();
        itk::JPEG2000ImageIOFactory::RegisterOneFactory();
        itk::LSMImageIOFactory::RegisterOneFactory();
        itk::MINCImageIOFactory::RegisterOneFactory();
        itk::MRCImageIOFactory::RegisterOneFactory();
        itk::MetaImageIOFactory::RegisterOneFactory();
        itk::NiftiImageIOFactory::RegisterOneFactory();
        itk::NrrdImageIOFactory::RegisterOneFactory();
        itk::PNGImageIOFactory::RegisterOneFactory();
        itk::StimulateImageIOFactory::RegisterOneFactory();
        itk::TIFFImageIOFactory::RegisterOneFactory();
        itk::VTKImageIOFactory::RegisterOneFactory();
    });
}

RegistrationResult itk_multires_registration(const std::string& fixed_path, const std::string& moving_path,
                                             const std::array<double, 9>& initial,
                                             const MultiresRegistrationOpts& opts) {
    RegistrationResult result;
    try {
        // Has to come before the reads, because the file probe asks the registered factories.
        register_image_io_factories();
        if (opts.verbose) {
            print_options(fixed_path, moving_path, initial, opts);
        }
        FloatImage::Pointer fixed = itkReadUnknownAsGray32(fixed_path);
        FloatImage::Pointer moving = itkReadUnknownAsGray32(moving_path);

        std::array<double, 9> m = initial;
        // A reflection is told by the sign of the determinant of the linear
        // part, which also catches a mirror combined with a quarter turn
        // ([[0, 1], [1, 0]]) that the diagonal alone misses.
        const double det = m[0] * m[4] - m[1] * m[3];
        // f and w describe the mirror G, x -> f * x + w, used on the way in and again on the way
        // out. The values 1 and 0 make it the identity, so the unflipped case needs no branch
        // later.
        double f = 1.0;
        double w = 0.0;
        if (det < 0) {
            using Flip = itk::FlipImageFilter<FloatImage>;
            auto flip = Flip::New();
            Flip::FlipAxesArrayType axes;
            // Axis 0 is x, so each row is reversed and the order of the rows stays.
            axes[0] = true;
            axes[1] = false;
            flip->SetFlipAxes(axes);
            flip->SetInput(moving);
            flip->Update();
            moving = flip->GetOutput();
            moving->DisconnectPipeline();
            // The flip filter alters the image's geometry as well as its pixels. Resetting origin
            // and direction puts pixel (i, j) at point (i, j) again, given the reader's unit
            // spacing, and the mirror formula below relies on that.
            FloatImage::PointType origin;
            origin.Fill(0.0);
            moving->SetOrigin(origin);
            FloatImage::DirectionType direction;
            direction.SetIdentity();
            moving->SetDirection(direction);
            // Column i of the flipped image holds column W - 1 - i of the
            // stored one (pixel centres at integer coordinates), so the
            // mirror is x -> (W - 1) - x.
            w = static_cast<double>(moving->GetLargestPossibleRegion().GetSize()[0]) - 1.0;
            f = -1.0;
            // This is G times m: the transform takes fixed points to moving points, so the mirror
            // of the moving image acts after it. With W = 101, w is 100, and a start with rows
            // [-1, 0, 100] and [0, 1, 0] becomes the identity: -(-1) + 100 * 0 = 1 and -100 + 100
            // * 1 = 0.
            const std::array<double, 9> fm{
                -m[0] + w * m[6], -m[1] + w * m[7], -m[2] + w * m[8], m[3], m[4], m[5], m[6], m[7], m[8]};
            m = fm;
        }
        // For a similarity the determinant of the linear part is the square of the scale.
        const double s = std::sqrt(std::abs(m[0] * m[4] - m[1] * m[3]));
        // An exact similarity without a mirror has m[0] equal to m[4], so sigma is 1 for it.
        const double sigma = m[0] * m[4] < 0 ? -1.0 : 1.0;
        // The linear part is s * [[cos, -sin], [sin, cos]], so the two arguments are its sine and
        // cosine, each averaged over two entries. For [[0, -2], [2, 0]], s is 2 and theta is
        // atan2(4 / 4, 0), a quarter turn.
        const double theta = std::atan2((m[3] - m[1]) / (2 * s), (sigma * m[0] + m[4]) / (2 * s));

        auto metric = Metric::New();
        metric->SetNumberOfHistogramBins(opts.num_hist_bin);
        metric->SetFixedInterpolator(itk::LinearInterpolateImageFunction<FloatImage, double>::New());
        metric->SetMovingInterpolator(itk::LinearInterpolateImageFunction<FloatImage, double>::New());

        // Scale, angle and translation have different units. The estimator weighs each parameter
        // by how far a small change of it moves points, so that one step length suits all four.
        auto scales = itk::RegistrationParameterScalesFromPhysicalShift<Metric>::New();
        scales->SetMetric(metric);
        scales->SetCentralRegionRadius(5);
        scales->SetSmallParameterVariation(1.0);
        scales->SetTransformForward(true);

        // The step is multiplied by the relaxation factor whenever the gradient turns back on
        // itself, so a factor of 0.5 takes 1 to 0.5 and then 0.25. A level ends at the minimum
        // step, the gradient tolerance or the iteration limit.
        auto optimizer = Optimizer::New();
        optimizer->SetLearningRate(opts.learning_rate);
        optimizer->SetMinimumStepLength(opts.min_step);
        optimizer->SetNumberOfIterations(opts.num_iter);
        optimizer->SetGradientMagnitudeTolerance(opts.grad_tol);
        optimizer->SetRelaxationFactor(opts.relax_factor);
        optimizer->SetScalesEstimator(scales);
        if (opts.verbose) {
            optimizer->AddObserver(itk::IterationEvent(), OptimizerCommand<Optimizer>::New());
        }

        auto registration = Registration::New();
        registration->SetMetric(metric);
        registration->SetOptimizer(optimizer);
        registration->SetFixedImage(fixed);
        registration->SetMovingImage(moving);
        registration->SetMetricSamplingStrategy(Registration::MetricSamplingStrategyEnum::REGULAR);
        // ITK takes a fraction here despite the name: 0.25 samples a quarter of the points.
        registration->SetMetricSamplingPercentage(opts.sampling_rate);
        // A fixed seed keeps the sample points the same from run to run.
        registration->MetricSamplingReinitializeSeed(42);

        auto start = Transform::New();
        Transform::InputPointType centre;
        // With the centre at the origin, the transform's offset equals its translation, so m[2]
        // and m[5] can be passed on unchanged below.
        centre.Fill(0.0);
        start->SetCenter(centre);
        start->SetScale(s);
        start->SetAngle(theta);
        Transform::OutputVectorType translation;
        translation[0] = m[2];
        translation[1] = m[5];
        start->SetTranslation(translation);
        registration->SetInitialTransform(start);
        // The optimiser works on a copy and leaves start as it is; the result is fetched with
        // GetTransform().
        registration->InPlaceOff();

        constexpr unsigned kLevels = 3;
        Registration::ShrinkFactorsArrayType shrink(kLevels);
        const std::uint32_t kDefaultShrink[kLevels] = {2, 1, 1};
        Registration::SmoothingSigmasArrayType sigmas(kLevels);
        for (unsigned k = 0; k < kLevels; ++k) {
            // Missing factors are filled in by position: a list holding only 4 gives 4, 1, 1.
            // Entries past the third are ignored.
            shrink[k] = k < opts.shrink_factor.size() ? opts.shrink_factor[k] : kDefaultShrink[k];
            // Sigmas have no fallback: at() throws when fewer than three are given, which ends as
            // error 1.
            sigmas[k] = static_cast<double>(opts.smooth_sigma.at(k));
        }
        registration->SetNumberOfLevels(kLevels);
        registration->SetShrinkFactorsPerLevel(shrink);
        registration->SetSmoothingSigmasPerLevel(sigmas);
        // The reader sets the spacing to 1, so a physical unit is one pixel of the full-size
        // image.
        registration->SetSmoothingSigmasAreSpecifiedInPhysicalUnits(true);
        registration->Update();
        if (opts.verbose) {
            std::cout << "Optimizer stop condition: " << optimizer->GetStopConditionDescription() << std::endl;
        }

        const Transform* out = registration->GetTransform();
        const auto a = out->GetMatrix();
        const auto c = out->GetCenter();
        const auto t = out->GetTranslation();
        double o[2];
        for (unsigned r = 0; r < 2; ++r) {
            // Rewrites x -> A(x - c) + c + t as Ax + o. With c at zero, o is simply t.
            o[r] = t[r] + c[r] - (a(r, 0) * c[0] + a(r, 1) * c[1]);
        }
        // H = G [A | o] with G = [[f, 0, w], [0, 1, 0], [0, 0, 1]].
        result.transform = {f * a(0, 0), f * a(0, 1), f * o[0] + w, a(1, 0), a(1, 1), o[1], 0.0, 0.0, 1.0};
        // Evaluates the metric once more at the final transform. The setter wants a non-const
        // pointer, hence the cast.
        metric->SetMovingTransform(const_cast<Transform*>(out));
        metric->Initialize();
        // ITK returns the mutual information negated, so a lower value means a better match.
        result.metric = metric->GetValue();
        result.error = 0;
    } catch (const itk::ExceptionObject& e) {
        // ITK's exception type derives from std::exception, so its handler has to stand first to
        // print the full ITK description.
        std::cerr << "Exception: " << e << std::endl;
        result.error = 1;
    } catch (const std::exception& e) {
        std::cerr << "Exception: " << e.what() << std::endl;
        result.error = 1;
    } catch (...) {
        std::cerr << "Exception unknown: " << std::endl;
        result.error = 1;
    }
    return result;
}

namespace {

/// The metric keeps, per worker thread, a joint histogram of bins x bins
/// doubles with its ratio table and one derivative table per transform
/// parameter (four): six bins x bins tables.
std::optional<std::string> histogram_memory_problem(std::uint32_t bins) {
    // hardware_concurrency() may return 0 when the count is unknown; one thread is then assumed.
    const double threads = std::max(1u, std::thread::hardware_concurrency());
    // Computed in double because the square can exceed 32 bits: 70000 bins give 4.9e9 cells. The
    // 48 below is six tables of 8-byte doubles, so 100 bins on 16 threads need 48 * 10000 * 16 =
    // 7,680,000 bytes.
    const double b = bins;
    return tessik::memory_problem("a registration with " + std::to_string(bins) + " histogram bins",
                                  48.0 * b * b * threads, tessik::machine_memory_bytes());
}

} // namespace

::vantu::RegisterImagesResp register_images(const ::vantu::RegisterImagesReq& request) {
    MultiresRegistrationOpts opts;
    // Without an options message the struct's own defaults hold. With one, every field below is
    // overwritten, so a field left unset brings the message's default and not the struct's.
    if (request.has_opts()) {
        const auto& o = request.opts();
        opts.grad_tol = o.gradtol();
        opts.learning_rate = o.learningrate();
        opts.min_step = o.minstep();
        opts.num_hist_bin = o.numhistbin();
        opts.num_iter = o.numiter();
        opts.relax_factor = o.relaxfactor();
        opts.sampling_rate = o.samplingrate();
        opts.shrink_factor.assign(o.shrinkfactor().begin(), o.shrinkfactor().end());
        opts.smooth_sigma.assign(o.smoothsigma().begin(), o.smoothsigma().end());
        opts.verbose = o.verbose();
    }
    RegistrationResult result;
    std::string problem;
    // The first failed check supplies the message and the files are then not opened. Values beyond
    // the ninth are accepted and ignored.
    if (request.transform_size() < 9) {
        problem = "the initial transform needs 9 values, got " + std::to_string(request.transform_size());
    } else if (opts.smooth_sigma.size() < 3) {
        problem = "smooth_sigma needs 3 values (one per level), got " + std::to_string(opts.smooth_sigma.size());
    } else if (std::optional<std::string> memory = histogram_memory_problem(opts.num_hist_bin)) {
        problem = *memory;
    } else if (request.fixedimage().find('\0') != std::string::npos ||
               request.movingimage().find('\0') != std::string::npos) {
        // The path reaches ITK as a C string, which would end at the NUL and name a different
        // file.
        problem = "an image path holds a NUL byte";
    }
    if (!problem.empty()) {
        std::cerr << "Exception: " << problem << std::endl;
        result.error = 1;
    } else {
        std::array<double, 9> initial;
        for (int i = 0; i < 9; ++i) {
            initial[static_cast<std::size_t>(i)] = request.transform(i);
        }
        result = itk_multires_registration(request.fixedimage(), request.movingimage(), initial, opts);
    }
    ::vantu::RegisterImagesResp answer;
    // The transform and metric are sent after a failure too, so a receiver has to look at error
    // before using them.
    for (const double v : result.transform) {
        answer.add_transform(v);
    }
    answer.set_metric(result.metric);
    answer.set_error(result.error);
    return answer;
}

} // namespace fennick
