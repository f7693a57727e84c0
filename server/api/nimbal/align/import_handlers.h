#pragma once

// GET routes that load what an alignment starts from: the full-size page
// count and a downsized preview of a tissue image, and the slide layout of a
// slide or of one capture area from a GPR or GAL file, a slide serial number
// or a slide design file.

#include "peltakit/imaging/resample.h"
#include "server/api/common/handler.h"
#include "server/api/utils/form_decoder.h"

#include <cstdint>
#include <exception>
#include <string>

namespace server::api::nimbal::align {

struct ImagePagesForm {
    std::string ImportPath;
    static const api::utils::FormFields<ImagePagesForm>& Fields();
};

struct ImageImportForm {
    std::string ImportPath;
    std::int64_t PageIndex = 0;
    bool OverrideWarning = false;
    std::int64_t OutputSize = 0;
    static const api::utils::FormFields<ImageImportForm>& Fields();
};

struct GPRFileAreaForm {
    std::string ImportPath;
    std::string Area;
    static const api::utils::FormFields<GPRFileAreaForm>& Fields();
};

struct GPRSerialAreaForm {
    std::string Slide;
    std::string Area;
    static const api::utils::FormFields<GPRSerialAreaForm>& Fields();
};

struct GPRFileSlideForm {
    std::string ImportPath;
    static const api::utils::FormFields<GPRFileSlideForm>& Fields();
};

struct GPRSerialSlideForm {
    std::string Slide;
    static const api::utils::FormFields<GPRSerialSlideForm>& Fields();
};

struct GALFileImportForm {
    std::string Path;
    static const api::utils::FormFields<GALFileImportForm>& Fields();
};

/// Filled by ParseRequest: unknown keys ignored, a relative path taken
/// relative to the executable's directory.
struct BriselSlideImportFrom {
    std::string path;
    static const api::utils::FormFields<BriselSlideImportFrom>& Fields();
};

/// The preview of one page: the memory check, then the page downsized to
/// long side `size` as embedded PNG. On failure the record is empty and the
/// error is returned beside it. std::bad_alloc is thrown, not returned.
struct ImportImageResult {
    peltakit::imaging::ResampledImageMetadata metadata;
    std::exception_ptr error;
};
ImportImageResult ImportImage(const std::string& path, std::int64_t page, bool overrideWarning, std::int64_t size);

common::Handler ImageNumPagesHandler(const common::RendererPtr& renderer);
common::Handler ImportImageHandler(const common::RendererPtr& renderer);
common::Handler ImportGPRAreaFileHandler(const common::RendererPtr& renderer);
common::Handler ImportGPRAreaSerialHandler(const common::RendererPtr& renderer);
common::Handler ImportGPRSlideFileHandler(const common::RendererPtr& renderer);
common::Handler ImportGPRSlideSerialHandler(const common::RendererPtr& renderer);
common::Handler ImportGALHandler(const common::RendererPtr& renderer);
common::Handler ImportBriselSlideFileHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::align
