#pragma once

/// Genome windows of the genome-browser requests: each range text (a gene
/// id or name, a contig name, or an explicit range such as
/// chr1:1,000,000-1,200,000, also across contigs) becomes one sub-scaffold of
/// the run scaffold and the peaks inside it. Gene windows are widened by a
/// flanking rule; windows above a maximum size, and more ranges than a limit,
/// are refused.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/peltaio/scaffold.h"
#include "server/api/errors/client_facing_error.h"
#include "server/api/nimbal/utils/peak_index.h"
#include "server/api/utils/gene_query.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace server::api::nimbal::utils {

/// Most ranges one request may name unless `PELTA_MAX_PEAK_RANGES` says
/// otherwise: every range adds its peaks and sub-scaffold to the answer.
inline constexpr std::size_t kDefaultMaxPeakRanges = 100;

/// A request without any range, or with more ranges than the limit. 416;
/// client and log text the message.
class InvalidAtacRangeRequest : public errors::ClientFacingError {
public:
    explicit InvalidAtacRangeRequest(const std::string& message) : ClientFacingError(416, message, message) {}
};
InvalidAtacRangeRequest NewInvalidAtacRangeRequest(const std::string& message);

/// A window above the maximum: 416 "Cannot return results for a window
/// larger than <maximum> bases.".
class LargePeakWindowError : public errors::ClientFacingError {
public:
    explicit LargePeakWindowError(std::int64_t window_size);
    std::int64_t WindowSize() const noexcept { return my_window_size; }

private:
    std::int64_t my_window_size;
};
LargePeakWindowError NewLargePeakWindowError(std::int64_t window_size);

/// The part of a request that names its windows ("Ranges", "Flanking"; keys
/// matched without regard to case).
struct GenomeRangeForm {
    std::vector<std::string> Ranges;
    std::string Flanking;
};
void from_json(const nlohmann::json& j, GenomeRangeForm& form);

/// One sub-scaffold and one peak list per range, in range order.
struct PeakQueryResult {
    std::vector<peltakit::peltaio::Scaffold> Scaffolds;
    std::vector<PeakArray> Peaks;

    /// Every peak of every range, range after range.
    PeakArray FlatPeaks() const;
};

/// Texts without leading and trailing white space.
std::vector<std::string> trimAllSpace(const std::vector<std::string>& texts);

/// @throws InvalidAtacRangeRequest (also "Cannot return results for more than
/// <limit> ranges." for a list longer than the limit), LargePeakWindowError,
/// errors::LocationFormatError "Invalid location format."; the flanking,
/// sub-scaffold and peak lookups' errors unchanged.
void ParsePeakRangeRequests(const peltakit::peltaio::Scaffold& scaffold, const api::utils::GeneQuery& genes,
                            const PeakQuery& peaks, const GenomeRangeForm& form, std::int64_t max_window,
                            std::vector<PeakArray>& peaks_out, std::vector<peltakit::peltaio::Scaffold>& scaffolds_out);

/// The dataset's gene query, peak index and run scaffold, then
/// ParsePeakRangeRequests. A maximum of 0 or less sets no limit.
PeakQueryResult GetPeakQueryResultForForm(peltakit::nimbal::NimbalReader& reader, const GenomeRangeForm& form,
                                          std::int64_t max_window);

} // namespace server::api::nimbal::utils
