/*
 * Builds the HTTP handlers that import microarray slide layouts and images for alignment. A
 * handler decodes the request into a form struct, using the field table from that struct's
 * Fields(), passes the values to a parser or resampler, and sends the encoded JSON through the
 * renderer it captured. FormRoute supplies this path for most routes. Image import has its own
 * body because failures map to different status codes, and Brisel import because its form is
 * decoded by a different call.
 */
#include "server/api/nimbal/align/import_handlers.h"

#include "peltakit/gpr/gpr.h"
#include "peltakit/gpr/gpr_download.h"
#include "peltakit/imaging/image_reader.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/align/align_json.h"
#include "server/slidesproto/brisel_schema/slide_state.h"
#include "peltakit/util/file/regular_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace server::api::nimbal::align {
namespace {

namespace gpr = peltakit::gpr;
namespace im = peltakit::imaging;
using api::utils::Field;
using api::utils::FormFields;

std::string ReadFileBytes(const std::string& path) { return peltakit::util::ReadRegularFile(path, "slide file"); }

// The area label comes from the caller, not from the parsed data, while the barcode comes from the
// headers. Both Headers and SpotLists must be set, since they are dereferenced directly.
std::string ProcessGPRArea(const gpr::GPR& parsed, const std::string& area) {
    return EncodeAreaState(parsed.Headers->Barcode, area, *parsed.SpotLists);
}

// Encodes only the default block set of the GAL file. Barcode and area are passed as empty
// strings, so the result has the same shape as a GPR area but names no slide.
std::string ProcessGAL(const std::string& path) {
    const gpr::GAL gal = gpr::ParseGAL(path);
    const gpr::GPR* first = gal.GetDefaultGPR();
    if (first == nullptr) {
        throw std::runtime_error("GAL file " + path + " has no capture area");
    }
    return EncodeAreaState("", "", *first->SpotLists);
}

// The operation must return text that is already JSON, because JSONEncoded receives it as is. It
// runs before JSONEncoded is entered, so if it throws, no 200 is written and the exception leaves
// the handler. Renderer and operation are captured by copy because the handler outlives this call.
template <class Form_, class Fn_>
common::Handler FormRoute(const common::RendererPtr& renderer, Fn_ operation) {
    return [renderer, operation](common::ResponseWriter& w, const common::Request& r) {
        Form_ form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        renderer->JSONEncoded(w, 200, operation(form));
    };
}

} // namespace

const FormFields<ImagePagesForm>& ImagePagesForm::Fields() {
    // The table is built once, on the first call, and lives until the program ends, so returning a
    // reference is valid. The string is the request key; changing it changes what clients must
    // send.
    static const FormFields<ImagePagesForm> f{Field("ImportPath", &ImagePagesForm::ImportPath)};
    return f;
}
const FormFields<ImageImportForm>& ImageImportForm::Fields() {
    static const FormFields<ImageImportForm> f{
        Field("ImportPath", &ImageImportForm::ImportPath), Field("PageIndex", &ImageImportForm::PageIndex),
        Field("OverrideWarning", &ImageImportForm::OverrideWarning), Field("OutputSize", &ImageImportForm::OutputSize)};
    return f;
}
const FormFields<GPRFileAreaForm>& GPRFileAreaForm::Fields() {
    static const FormFields<GPRFileAreaForm> f{Field("ImportPath", &GPRFileAreaForm::ImportPath),
                                               Field("Area", &GPRFileAreaForm::Area)};
    return f;
}
const FormFields<GPRSerialAreaForm>& GPRSerialAreaForm::Fields() {
    static const FormFields<GPRSerialAreaForm> f{Field("Slide", &GPRSerialAreaForm::Slide),
                                                 Field("Area", &GPRSerialAreaForm::Area)};
    return f;
}
const FormFields<GPRFileSlideForm>& GPRFileSlideForm::Fields() {
    static const FormFields<GPRFileSlideForm> f{Field("ImportPath", &GPRFileSlideForm::ImportPath)};
    return f;
}
const FormFields<GPRSerialSlideForm>& GPRSerialSlideForm::Fields() {
    static const FormFields<GPRSerialSlideForm> f{Field("Slide", &GPRSerialSlideForm::Slide)};
    return f;
}
const FormFields<GALFileImportForm>& GALFileImportForm::Fields() {
    static const FormFields<GALFileImportForm> f{Field("Path", &GALFileImportForm::Path)};
    return f;
}
const FormFields<BriselSlideImportFrom>& BriselSlideImportFrom::Fields() {
    // This key is lower case and is the only one here declared with FormParam::Path.
    static const FormFields<BriselSlideImportFrom> f{
        Field("path", &BriselSlideImportFrom::path, api::utils::FormParam::Path)};
    return f;
}

// Failures are stored in the result instead of thrown, so the caller can choose the response.
// Check error before using metadata, which is empty after a failure.
ImportImageResult ImportImage(const std::string& path, std::int64_t page, bool overrideWarning, std::int64_t size) {
    ImportImageResult result;
    try {
        // Runs before Resample so that a throw here skips the resampling work.
        im::CheckResampleMemoryRequirement(path, size, overrideWarning);
        result.metadata = im::Resample(path, page, "", size, "png", false, "", false).Metadata;
    } catch (const std::bad_alloc&) {
        // Must precede the catch-all, otherwise running out of memory would be stored and reported
        // as an unreadable image.
        throw;
    } catch (...) {
        result.metadata = {};
        // current_exception keeps the exception alive beyond this block, with its type intact for
        // a later rethrow.
        result.error = std::current_exception();
    }
    return result;
}

common::Handler ImageNumPagesHandler(const common::RendererPtr& renderer) {
    return FormRoute<ImagePagesForm>(renderer, [](const ImagePagesForm& form) {
        // Joining strings is enough here because a number needs no JSON escaping: 3 pages gives
        // {"pages":3}.
        return "{\"pages\":" + std::to_string(im::GetNumFullSizePages(form.ImportPath)) + "}";
    });
}

common::Handler ImportImageHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        ImageImportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        const ImportImageResult result =
            ImportImage(form.ImportPath, form.PageIndex, form.OverrideWarning, form.OutputSize);
        if (!result.error) {
            renderer->JSONEncoded(w, 200, im::EncodeMetadataJSON(result.metadata));
            return;
        }
        // Rethrowing recovers the concrete type, which selects the status. The more specific
        // LargeImageError clause has to stay ahead of std::exception.
        try {
            std::rethrow_exception(result.error);
        } catch (const im::LargeImageError&) {
            // A 202 with empty metadata sets an oversized image apart from both a finished import
            // and a 400.
            renderer->JSONEncoded(w, 202, im::EncodeMetadataJSON({}));
        } catch (const std::exception& e) {
            const std::string text = e.what();
            // rfind with position 0 can match only at the start, making this a prefix test. A text
            // such as "x: tiff: ReadHeader, bad order" fails it and is returned behind "Could not
            // read image: ".
            const std::string message = text.rfind("tiff: ReadHeader, bad order", 0) == 0
                                            ? "Only TIFF and JPEG images are accepted."
                                            : "Could not read image: " + text;
            // Goes through a JSON object so that quotes or backslashes in the message are escaped.
            renderer->JSON(w, 400, nlohmann::ordered_json{{"error", message}});
        }
    };
}

common::Handler ImportGPRAreaFileHandler(const common::RendererPtr& renderer) {
    return FormRoute<GPRFileAreaForm>(renderer, [](const GPRFileAreaForm& form) {
        return ProcessGPRArea(gpr::ParseGPRFromFile(form.ImportPath, form.Area), form.Area);
    });
}

common::Handler ImportGPRAreaSerialHandler(const common::RendererPtr& renderer) {
    return FormRoute<GPRSerialAreaForm>(renderer, [](const GPRSerialAreaForm& form) {
        return ProcessGPRArea(gpr::ParseGPRFromService(form.Slide, form.Area), form.Area);
    });
}

common::Handler ImportGPRSlideFileHandler(const common::RendererPtr& renderer) {
    return FormRoute<GPRFileSlideForm>(renderer, [](const GPRFileSlideForm& form) {
        // The parse result is a temporary that lives until the full expression ends, so Headers is
        // still valid while it is encoded.
        return EncodeSlideState(*gpr::ParseGPRHeadersFromFile(form.ImportPath).Headers);
    });
}

common::Handler ImportGPRSlideSerialHandler(const common::RendererPtr& renderer) {
    return FormRoute<GPRSerialSlideForm>(renderer, [](const GPRSerialSlideForm& form) {
        return EncodeSlideState(*gpr::ParseGPRHeadersFromService(form.Slide).Headers);
    });
}

common::Handler ImportGALHandler(const common::RendererPtr& renderer) {
    return FormRoute<GALFileImportForm>(renderer, [](const GALFileImportForm& form) { return ProcessGAL(form.Path); });
}

common::Handler ImportBriselSlideFileHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        BriselSlideImportFrom form;
        api::utils::ParseRequest(r, form);
        // The whole file is read into memory, parsed, then converted to slide state before
        // encoding; a throw at any of these steps happens before the 200 is written.
        const auto slide = slidesproto::brisel_schema::ParseBriselSlide(ReadFileBytes(form.path));
        renderer->JSONEncoded(w, 200, EncodeBriselState(slidesproto::brisel_schema::NewSlideStateFromProto(slide)));
    };
}

} // namespace server::api::nimbal::align
