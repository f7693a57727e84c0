/*
 * Turns the range texts of a request into sub-scaffolds of the run scaffold and the peaks inside
 * them. Each text is tried as a gene id, then a gene name, then a contig name, and is parsed as an
 * explicit range if none of these match, so a gene wins over a contig of the same name. Each
 * branch checks the window size before it looks up peaks and adds one entry to both result lists,
 * which keeps them parallel. GetPeakQueryResultForForm supplies the indexes and the scaffold.
 */
#include "server/api/nimbal/utils/range_request.h"

#include "peltakit/util/sys/positive_setting.h"
#include "server/api/errors/message_errors.h"
#include "server/api/utils/json_body.h"
#include "server/logging/log.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace server::api::nimbal::utils {

namespace pio = peltakit::peltaio;

namespace {

constexpr std::string_view kDefaultFlanking = "0.5x";
constexpr std::string_view kLocationFormat = "Invalid location format.";

std::string TrimSpace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // The cast matters: isspace is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

[[noreturn]] void BadLocation() { throw errors::LocationFormatError(std::string(kLocationFormat)); }

/// A decimal integer with an optional sign; anything else is a bad location.
std::int64_t ParsePosition(const std::string& text) {
    // from_chars accepts a leading minus but no plus, so the plus is removed here. "+-5" has to be
    // refused by hand, as it would otherwise be read as -5.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            BadLocation();
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // The number must use up the whole text: "12x" stops early and fails, as do an empty text and
    // a value too large for 64 bits.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        BadLocation();
    }
    return value;
}

/// Splits at the first `separator`; fewer than two parts is a bad location.
std::pair<std::string, std::string> SplitOnce(const std::string& text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string::npos) {
        BadLocation();
    }
    // Later separators stay in the second part: "chr1:100-chr2:200" split at the colon gives
    // "chr1" and "100-chr2:200".
    const std::vector<std::string> parts = trimAllSpace({text.substr(0, at), text.substr(at + 1)});
    return {parts[0], parts[1]};
}

// A window of exactly the maximum passes.
void CheckWindow(std::int64_t size, std::int64_t max_window) {
    if (max_window > 0 && size > max_window) {
        throw LargePeakWindowError(max_window);
    }
}

} // namespace

InvalidAtacRangeRequest NewInvalidAtacRangeRequest(const std::string& message) {
    return InvalidAtacRangeRequest(message);
}

// The stored size is the allowed maximum, not the size of the refused window.
LargePeakWindowError::LargePeakWindowError(std::int64_t window_size)
    : ClientFacingError(416,
                        "Cannot return results for a window larger than " + std::to_string(window_size) + " bases.",
                        "Cannot return results for a window larger than " + std::to_string(window_size) + " bases."),
      my_window_size(window_size) {}

LargePeakWindowError NewLargePeakWindowError(std::int64_t window_size) { return LargePeakWindowError(window_size); }

void from_json(const nlohmann::json& j, GenomeRangeForm& form) {
    api::utils::ReadKey(j, "Ranges", form.Ranges);
    api::utils::ReadKey(j, "Flanking", form.Flanking);
}

// Ranges that overlap repeat their shared peaks. The entries are shared pointers, so the peaks
// themselves are not copied.
PeakArray PeakQueryResult::FlatPeaks() const {
    PeakArray all;
    for (const PeakArray& list : Peaks) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

// Keeps one output per input, even when a text trims to nothing; SplitOnce relies on this when it
// reads both parts.
std::vector<std::string> trimAllSpace(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        out.push_back(TrimSpace(text));
    }
    return out;
}

void ParsePeakRangeRequests(const pio::Scaffold& scaffold, const api::utils::GeneQuery& genes, const PeakQuery& peaks,
                            const GenomeRangeForm& form, std::int64_t max_window, std::vector<PeakArray>& peaks_out,
                            std::vector<pio::Scaffold>& scaffolds_out) {
    if (form.Ranges.empty()) {
        throw InvalidAtacRangeRequest("A range or gene is required to search for peaks.");
    }
    // The count is checked before any lookup, so an oversized list is refused without work on its
    // ranges.
    const std::size_t max_ranges = peltakit::util::sys::PositiveSetting("PELTA_MAX_PEAK_RANGES", kDefaultMaxPeakRanges);
    if (form.Ranges.size() > max_ranges) {
        throw InvalidAtacRangeRequest("Cannot return results for more than " + std::to_string(max_ranges) + " ranges.");
    }
    // Results are gathered locally and moved out after the last range, so an error in any range
    // leaves the caller's lists as they were.
    std::vector<PeakArray> found_peaks;
    std::vector<pio::Scaffold> found_scaffolds;
    for (const std::string& r : form.Ranges) {
        api::utils::FeaturePtr gene = genes.FeatureById(r);
        if (!gene) {
            const api::utils::FeatureList named = genes.FeaturesByName(r);
            if (!named.empty()) {
                // Several genes can share a name; the first one listed is used.
                gene = named.front();
            }
        }
        if (gene) {
            // Adding 1 to Start alone turns a zero-based, half-open gene span into one-based bases
            // with both ends included: Start 999 and End 2000 become 1000 to 2000.
            const pio::Coordinate s{gene->SeqId, gene->Start + 1};
            const pio::Coordinate e{gene->SeqId, gene->End};
            server::logging::PrintStdout("flanking: " + server::logging::Escaped(form.Flanking) + "\n");
            const std::string flanking = form.Flanking.empty() ? std::string(kDefaultFlanking) : form.Flanking;
            const auto [ws, we] = api::utils::GetFlankedCoordinates(scaffold, flanking, s, e);
            pio::Scaffold sub = scaffold.GetSubScaffold(r, ws, we);
            // Replaces the range text as the name, so a gene is labelled the same whether it was
            // asked for by id or by name.
            sub.Name = api::utils::GetFeatureGeneName(*gene) + ":" + api::utils::GetFeatureGeneId(*gene);
            // The size includes the flanks, so a gene shorter than the maximum can still be
            // refused.
            CheckWindow(sub.TotalBases(), max_window);
            found_peaks.push_back(peaks.PeaksIn(ws, we));
            found_scaffolds.push_back(std::move(sub));
            continue;
        }

        std::int64_t contig = -1;
        try {
            // An unknown name is no failure yet, since the text may still be an explicit range; -1
            // sends it on to the parsing below.
            contig = scaffold.GetContigIndexByName(r);
        } catch (const pio::ContigNameError&) {
            contig = -1;
        }
        if (contig >= 0 && static_cast<std::size_t>(contig) < scaffold.Contigs.size()) {
            const pio::Contig& k = scaffold.Contigs[static_cast<std::size_t>(contig)];
            CheckWindow(k.Coordinates.End - k.Coordinates.Start, max_window);
            found_peaks.push_back(peaks.PeaksIn(k.Coordinates.GetStartCoordinate(), k.Coordinates.GetEndCoordinate()));
            pio::Scaffold sub;
            sub.Name = r;
            sub.Contigs.push_back(k);
            sub.Species = scaffold.Species;
            found_scaffolds.push_back(std::move(sub));
            continue;
        }

        // Commas are dropped and a plus becomes a colon, so "chr1+1,000-2,000" is read as
        // "chr1:1000-2000". The gene and contig lookups above used the unchanged text.
        std::string t;
        for (const char c : r) {
            if (c == '+') {
                t.push_back(':');
            } else if (c != ',') {
                t.push_back(c);
            }
        }
        const auto [start_chrom, rest] = SplitOnce(t, ':');
        const auto [start_text, end_text] = SplitOnce(rest, '-');
        const std::int64_t start_base = ParsePosition(start_text);
        pio::Coordinate s{start_chrom, start_base};
        // The end is on the start's contig unless the end text names its own, as in
        // "chr1:1000-chr2:500".
        pio::Coordinate e{start_chrom, 0};
        if (end_text.find(':') == std::string::npos) {
            e.Base = ParsePosition(end_text);
        } else {
            std::vector<std::string> pieces;
            std::size_t from = 0;
            while (true) {
                const auto at = end_text.find(':', from);
                pieces.push_back(end_text.substr(from, at == std::string::npos ? std::string::npos : at - from));
                if (at == std::string::npos) {
                    break;
                }
                from = at + 1;
            }
            // Spaces around the second colon are still there at this point: "chr2 : 500" splits
            // into "chr2 " and " 500", and an untrimmed number would be refused.
            pieces = trimAllSpace(pieces);
            if (pieces.size() < 2) {
                BadLocation();
            }
            e.Chrom = pieces[0];
            e.Base = ParsePosition(pieces[1]);
        }
        const std::int64_t start_bin = scaffold.GetBinIndexByCoordinate(s);
        const std::int64_t end_bin = scaffold.GetBinIndexByCoordinate(e);
        // Both ends must be found and the end must lie in a later bin, so a range within a single
        // bin is refused too: with 100-base bins, 110 to 150 is a bad location.
        if (start_bin == -1 || end_bin == -1 || start_bin >= end_bin) {
            BadLocation();
        }
        pio::Scaffold sub = scaffold.GetSubScaffold(t, s, e);
        CheckWindow(sub.TotalBases(), max_window);
        found_peaks.push_back(peaks.PeaksIn(s, e));
        found_scaffolds.push_back(std::move(sub));
    }
    peaks_out = std::move(found_peaks);
    scaffolds_out = std::move(found_scaffolds);
}

PeakQueryResult GetPeakQueryResultForForm(peltakit::nimbal::NimbalReader& reader, const GenomeRangeForm& form,
                                          std::int64_t max_window) {
    const auto genes = GetGeneQuery(reader);
    const auto peaks = GetPeakQuery(reader);
    const std::optional<pio::Scaffold> scaffold = GetRunScaffold(reader);
    // The scaffold is optional and is dereferenced below, so its absence has to end the call here.
    if (!scaffold) {
        throw std::runtime_error("dataset has no run scaffold");
    }
    PeakQueryResult result;
    ParsePeakRangeRequests(*scaffold, *genes, *peaks, form, max_window, result.Peaks, result.Scaffolds);
    return result;
}

} // namespace server::api::nimbal::utils
