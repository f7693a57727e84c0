#pragma once

/// Per-barcode z-scores of one transcription-factor motif, for colouring a
/// projection of a chromatin-accessibility dataset.

#include "server/api/common/handler.h"
#include "server/api/errors/message_errors.h"
#include "server/api/utils/form_decoder.h"

#include <optional>
#include <string>
#include <vector>

namespace server::api::nimbal::atac {

/// A motif the dataset does not hold: 400 with the message; logged as
/// "InvalidMotifError: <message>".
class InvalidMotifError : public errors::MessageError {
public:
    explicit InvalidMotifError(const std::string& message) : MessageError("InvalidMotifError", 400, message) {}
};
InvalidMotifError NewInvalidMotifError(const std::string& message);

struct MotifZScoreForm {
    std::string Path;
    std::string Motif;
    static const api::utils::FormFields<MotifZScoreForm>& Fields();
};

/// {"zscores": values, or null when the dataset has no z-score table}.
struct MotifZScoreStruct {
    std::optional<std::vector<double>> ZScores;
};
MotifZScoreStruct NewMotifZScoreStruct(std::optional<std::vector<double>> zscores);

/// GET /motifs/coloring.
common::Handler MotifZScoreHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::atac
