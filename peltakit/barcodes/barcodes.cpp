/*
 * Reads barcode lists and matches one list against another. A GEM barcode is split into its
 * nucleotide part and the group number after the dash, lists are grouped by that number, and parts
 * are then looked up group by group. TargetGemBarcodeIndices chooses between comparing whole
 * texts, one target group for the whole imported list, and one target group per imported group.
 * Its answer has one entry per imported barcode, the position in the target or -1, which is the
 * form SufficientBarcodeOverlap counts misses in. The grouping and lookup tables hold views into
 * the caller's strings, so those strings must stay unchanged while the tables are in use.
 */
#include "peltakit/barcodes/barcodes.h"

#include "peltakit/util/csv/csv.h"
#include "peltakit/util/csv/white_space.h"
#include "peltakit/util/file/regular_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

namespace peltakit::barcodes {
namespace {

// Built at compile time and indexed by byte value. Only the four upper-case letters are true, so
// lower-case letters and N end a nucleotide run.
constexpr std::array<bool, 256> MakeNucleotideTable() {
    std::array<bool, 256> table{};
    table['A'] = table['C'] = table['G'] = table['T'] = true;
    return table;
}
constexpr std::array<bool, 256> kNucleotide = MakeNucleotideTable();

/// Number of nucleotide letters at the start of `text`.
std::size_t NucleotidePrefix(std::string_view text) noexcept {
    std::size_t i = 0;
    // The cast keeps bytes above 127 from becoming negative indices where char is signed.
    while (i < text.size() && kNucleotide[static_cast<unsigned char>(text[i])]) {
        ++i;
    }
    return i;
}

/// Where the dash of a GEM barcode is, or npos when `text` is none.
std::size_t GemDash(std::string_view text) noexcept {
    const std::size_t letters = NucleotidePrefix(text);
    // The length test comes before text[letters], so the index is always inside the text. It also
    // demands at least one character after the dash, which the loop below then requires to be a
    // digit.
    if (letters < kMinBarcodeLength || letters + 1 >= text.size() || text[letters] != '-') {
        return std::string_view::npos;
    }
    for (std::size_t i = letters + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::string_view::npos;
        }
    }
    return letters;
}

/// One GEM barcode split into its parts; throws as GetGemBarcodeGroup.
struct ParsedBarcode {
    std::string_view part;
    std::int64_t group;
};

// The returned part is a view into `text` and lives no longer than it. Since only digits follow
// the dash, the group is never negative, which leaves -1 free to mean "no group" in the matching
// code. Leading zeros vanish: "-01" and "-1" both give group 1.
ParsedBarcode ParseGemBarcode(std::string_view text) {
    const std::size_t dash = GemDash(text);
    if (dash == std::string_view::npos) {
        throw GemBarcodeError(std::string(text));
    }
    std::int64_t group = 0;
    for (std::size_t i = dash + 1; i < text.size(); ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, because signed overflow is undefined. With group
        // 922337203685477580, a digit of 7 gives exactly the 64-bit maximum and passes, while 8
        // lowers the bound to 922337203685477579 and throws.
        if (group > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            throw GemGroupRangeError(std::string(text));
        }
        group = group * 10 + digit;
    }
    return {text.substr(0, dash), group};
}

/// A list split by GEM group: per group, the positions of its barcodes in
/// the list and their barcode parts (views into the list's texts).
struct GroupedList {
    std::map<std::int64_t, std::vector<std::int64_t>> positions;
    std::map<std::int64_t, std::vector<std::string_view>> parts;
};

// Positions and parts are pushed together, so entry k of a group's positions and entry k of its
// parts describe the same barcode. Both follow list order. One malformed barcode fails the whole
// list.
GroupedList GroupByGemGroup(std::span<const std::string> barcodes) {
    if (barcodes.empty()) {
        throw EmptyBarcodeListError();
    }
    GroupedList grouped;
    for (std::size_t i = 0; i < barcodes.size(); ++i) {
        const ParsedBarcode parsed = ParseGemBarcode(barcodes[i]);
        grouped.positions[parsed.group].push_back(static_cast<std::int64_t>(i));
        grouped.parts[parsed.group].push_back(parsed.part);
    }
    return grouped;
}

/// Barcode part to its position inside one group; a part present twice maps
/// to its later position.
using PartIndex = std::unordered_map<std::string_view, std::int64_t>;

PartIndex IndexParts(const std::vector<std::string_view>& parts) {
    PartIndex index;
    index.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Assigning through operator[] is what lets a repeated part take its later position;
        // emplace would keep the first one.
        index[parts[i]] = static_cast<std::int64_t>(i);
    }
    return index;
}

// Counts entries of `parts`, not distinct ones: a part listed twice and present in the index adds
// 2.
std::size_t CountHits(const std::vector<std::string_view>& parts, const PartIndex& index) {
    std::size_t hits = 0;
    for (std::string_view part : parts) {
        hits += index.count(part);
    }
    return hits;
}

/// The in-group positions of `parts` inside the group `index` describes.
std::vector<std::int64_t> InGroupPositions(const std::vector<std::string_view>& parts, const PartIndex& index) {
    std::vector<std::int64_t> result(parts.size(), -1);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (auto it = index.find(parts[i]); it != index.end()) {
            result[i] = it->second;
        }
    }
    return result;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    try {
        return util::ReadRegularFile(path.string(), "barcode file");
    } catch (const util::RegularFileError& e) {
        // Rethrown as the error type the CSV parser also uses, so a caller of GetBarcodeCSVRecords
        // can handle unreadable and malformed files alike.
        throw BarcodeFileError(e.what());
    }
}

bool IsAnyBarcode(std::string_view text) noexcept { return IsBarcode(text) || IsGemBarcode(text); }

} // namespace

bool IsBarcode(std::string_view text) noexcept {
    return text.size() >= kMinBarcodeLength && NucleotidePrefix(text) == text.size();
}

bool IsGemBarcode(std::string_view text) noexcept { return GemDash(text) != std::string_view::npos; }

GemBarcodeParts GetGemBarcodeGroup(std::string_view text) {
    const ParsedBarcode parsed = ParseGemBarcode(text);
    return {std::string(parsed.part), parsed.group};
}

BarcodeCSVRecords GetBarcodeCSVRecords(const std::filesystem::path& path) {
    return ParseBarcodeCSVRecords(ReadWholeFile(path));
}

BarcodeCSVRecords ParseBarcodeCSVRecords(std::string_view contents) {
    std::vector<std::vector<std::string>> rows = util::csv::ReadAll(contents);
    if (rows.empty()) {
        throw BarcodeFileError("empty barcode list supplied");
    }
    // The CSV reader never yields an empty row, so every row has a first cell.
    BarcodeCSVRecords records;
    std::size_t first_data_row = 0;
    bool too_many_columns = false;
    // A first cell that is no barcode makes row 0 a header, provided row 1 exists and starts with
    // a barcode. Later rows are not checked for barcodes.
    if (!IsAnyBarcode(rows[0][0])) {
        if (rows.size() == 1) {
            throw BarcodeFileError("empty barcode list supplied");
        }
        if (!IsAnyBarcode(rows[1][0])) {
            throw BarcodeFileError("first column must be a kivo barcode");
        }
        records.Header = std::move(rows[0]);
        first_data_row = 1;
    } else {
        // Without a header a row may hold a barcode and one data cell; a third cell in any row is
        // an error. The throw waits until the rows are filtered, so that the error can carry them.
        too_many_columns = std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.size() > 2; });
    }
    for (std::size_t i = first_data_row; i < rows.size(); ++i) {
        // Rows whose first cell is blank are dropped without an error.
        if (!util::csv::TrimWhiteSpace(rows[i][0]).empty()) {
            records.Rows.push_back(std::move(rows[i]));
        }
    }
    if (too_many_columns) {
        throw BarcodeFileError("datasets with more than one data column need headers", std::move(records.Rows));
    }
    return records;
}

// Stops at the second distinct group, so barcodes after it are not parsed. A false result means
// that every barcode was parsed and is well formed, or that the list is empty.
bool IsAggrGemBarcodeList(std::span<const std::string> barcodes) {
    std::optional<std::int64_t> first_group;
    for (const std::string& barcode : barcodes) {
        const std::int64_t group = ParseGemBarcode(barcode).group;
        if (!first_group) {
            first_group = group;
        } else if (group != *first_group) {
            return true;
        }
    }
    return false;
}

std::map<std::int64_t, std::vector<std::int64_t>> GetBarcodeIndicesByGemGroup(std::span<const std::string> barcodes) {
    return GroupByGemGroup(barcodes).positions;
}

// Positions ascend within a group, so each group's texts keep their list order. An empty list
// throws, as in GetBarcodeIndicesByGemGroup.
std::map<std::int64_t, std::vector<std::string>> SplitBarcodesByGemGroup(std::span<const std::string> barcodes) {
    std::map<std::int64_t, std::vector<std::string>> result;
    for (const auto& [group, positions] : GetBarcodeIndicesByGemGroup(barcodes)) {
        std::vector<std::string>& texts = result[group];
        texts.reserve(positions.size());
        for (std::int64_t p : positions) {
            texts.push_back(barcodes[static_cast<std::size_t>(p)]);
        }
    }
    return result;
}

// Keeps order and length, so equal parts from different groups appear repeatedly. An empty list
// gives an empty result here instead of throwing.
std::vector<std::string> RemoveGemGroups(std::span<const std::string> barcodes) {
    std::vector<std::string> parts;
    parts.reserve(barcodes.size());
    for (const std::string& barcode : barcodes) {
        parts.emplace_back(ParseGemBarcode(barcode).part);
    }
    return parts;
}

namespace detail {

// Matches each imported group on its own to the target group sharing the most parts. Choices are
// independent, so two imported groups may land on the same target group. `assignments` may be
// null; otherwise it receives an entry for every imported group, including those without a hit.
std::vector<std::int64_t> aggrGemBarcodeIndices(std::span<const std::string> imported,
                                                std::span<const std::string> target,
                                                std::map<std::int64_t, TargetAssignment>* assignments) {
    const GroupedList from = GroupByGemGroup(imported);
    const GroupedList to = GroupByGemGroup(target);

    std::map<std::int64_t, PartIndex> target_index;
    for (const auto& [group, parts] : to.parts) {
        target_index.emplace(group, IndexParts(parts));
    }

    std::vector<std::int64_t> result(imported.size(), -1);
    for (const auto& [group, parts] : from.parts) {
        // The target group with the most hits; a later group replaces the
        // choice only with strictly more, so ties keep the smallest group.
        std::int64_t best_group = -1;
        std::size_t best_hits = 0;
        for (const auto& [target_group, index] : target_index) {
            const std::size_t hits = CountHits(parts, index);
            if (hits > best_hits) {
                best_hits = hits;
                best_group = target_group;
            }
        }
        TargetAssignment assignment;
        if (best_group != -1) {
            assignment.TargetGemGroup = best_group;
            assignment.TargetIndices = InGroupPositions(parts, target_index.at(best_group));
            const std::vector<std::int64_t>& target_positions = to.positions.at(best_group);
            const std::vector<std::int64_t>& own_positions = from.positions.at(group);
            // Translates twice: k becomes a list position through own_positions, and the in-group
            // index becomes one through target_positions. If the target group sits at list
            // positions 4 and 9, in-group index 1 yields 9.
            for (std::size_t k = 0; k < parts.size(); ++k) {
                const std::int64_t in_group = assignment.TargetIndices[k];
                if (in_group != -1) {
                    result[static_cast<std::size_t>(own_positions[k])] =
                        target_positions[static_cast<std::size_t>(in_group)];
                }
            }
        }
        // Moved from only now, because the loop above still reads TargetIndices.
        if (assignments != nullptr) {
            (*assignments)[group] = std::move(assignment);
        }
    }
    return result;
}

// Treats the imported list as one block and ignores its group numbers: a single target group, the
// one with the most shared parts, serves all of it.
std::vector<std::int64_t> singleAggrGemBarcodeIndices(std::span<const std::string> imported,
                                                      std::span<const std::string> target) {
    const GroupedList to = GroupByGemGroup(target);
    std::vector<std::string_view> parts;
    parts.reserve(imported.size());
    for (const std::string& barcode : imported) {
        parts.push_back(ParseGemBarcode(barcode).part);
    }

    std::int64_t best_group = -1;
    std::size_t best_hits = 0;
    for (const auto& [group, group_parts] : to.parts) {
        const std::size_t hits = CountHits(parts, IndexParts(group_parts));
        // Groups come in ascending order and only strictly more hits replace the choice, so a tie
        // goes to the smallest group.
        if (hits > best_hits) {
            best_hits = hits;
            best_group = group;
        }
    }
    std::vector<std::int64_t> result(imported.size(), -1);
    if (best_group == -1) {
        return result;
    }
    const std::vector<std::int64_t> in_group = InGroupPositions(parts, IndexParts(to.parts.at(best_group)));
    const std::vector<std::int64_t>& target_positions = to.positions.at(best_group);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (in_group[p] != -1) {
            result[p] = target_positions[static_cast<std::size_t>(in_group[p])];
        }
    }
    return result;
}

} // namespace detail

std::vector<std::int64_t> TargetGemBarcodeIndices(std::span<const std::string> imported,
                                                  std::span<const std::string> target) {
    // These calls also validate: a list with a single group is parsed to its end, so a malformed
    // barcode throws even where only whole texts are compared below.
    const bool imported_aggr = IsAggrGemBarcodeList(imported);
    const bool target_aggr = IsAggrGemBarcodeList(target);

    if (!imported_aggr && !target_aggr) {
        std::unordered_map<std::string_view, std::int64_t> position;
        position.reserve(target.size());
        for (std::size_t t = 0; t < target.size(); ++t) {
            // Keys are whole texts, group suffix included, so the same part under another group
            // number does not match. A repeated target text keeps its later position.
            position[target[t]] = static_cast<std::int64_t>(t);
        }
        std::vector<std::int64_t> result(imported.size(), -1);
        for (std::size_t i = 0; i < imported.size(); ++i) {
            if (auto it = position.find(imported[i]); it != position.end()) {
                result[i] = it->second;
            }
        }
        return result;
    }
    if (!imported_aggr) {
        return detail::singleAggrGemBarcodeIndices(imported, target);
    }
    if (target_aggr) {
        return detail::aggrGemBarcodeIndices(imported, target);
    }
    // Imported aggregated, target not: match the target against the imported
    // list and invert the answer (a later target position wins).
    const std::vector<std::int64_t> swapped = detail::aggrGemBarcodeIndices(target, imported);
    // For example, with imported parts P, Q, R in groups 1, 2, 2 and target R, Q, group 2 wins,
    // swapped is {2, 1} and the result is {-1, 1, 0}.
    std::vector<std::int64_t> result(imported.size(), -1);
    for (std::size_t t = 0; t < swapped.size(); ++t) {
        if (swapped[t] != -1) {
            result[static_cast<std::size_t>(swapped[t])] = static_cast<std::int64_t>(t);
        }
    }
    return result;
}

DuplicateBarcodes DetectDuplicates(std::span<const std::string> barcodes) {
    std::unordered_map<std::string_view, std::size_t> counts;
    counts.reserve(barcodes.size());
    for (const std::string& barcode : barcodes) {
        ++counts[barcode];
    }
    DuplicateBarcodes result;
    for (const auto& [text, count] : counts) {
        if (count > 1) {
            result.Barcodes.emplace_back(text);
        }
    }
    // The hash map yields its entries in no fixed order; sorting makes the result repeatable.
    std::sort(result.Barcodes.begin(), result.Barcodes.end());
    result.Found = !result.Barcodes.empty();
    return result;
}

namespace {

/// Truncation toward zero of a float, clamped to the 64-bit range; NaN is 0.
std::int64_t TruncateClamped(float value) noexcept {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exactly representable as a float; every float below it
    // converts without overflow.
    constexpr float kLimit = 9223372036854775808.0f;
    if (value >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // The lower bound itself is allowed through, since -2^63 is a valid 64-bit value.
    if (value < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Addition overflows only when both operands have the same sign, so the sign of b tells
        // which limit was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

} // namespace

// The allowance is the fraction f of the smaller count, plus the surplus n - m that cannot find a
// partner when n is larger. With f = 0.25 and m = 80, n = 40 gives 10 and n = 100 gives 20 + 20 =
// 40.
std::int64_t GetMissThreshold(std::int64_t n, std::int64_t m, float f) noexcept {
    if (n < m) {
        return TruncateClamped(static_cast<float>(n) * f);
    }
    // n >= m, so n - m cannot overflow unless m is negative.
    std::int64_t extra = 0;
    if (__builtin_sub_overflow(n, m, &extra)) {
        extra = std::numeric_limits<std::int64_t>::max();
    }
    return SaturatingAdd(extra, TruncateClamped(static_cast<float>(m) * f));
}

bool SufficientBarcodeOverlap(std::span<const std::int64_t> matches, std::int64_t threshold) noexcept {
    std::int64_t misses = 0;
    for (std::int64_t match : matches) {
        // The threshold is inclusive: with 2, two misses pass and the third returns false at once.
        // A list without misses passes whatever the threshold.
        if (match == -1 && ++misses > threshold) {
            return false;
        }
    }
    return true;
}

} // namespace peltakit::barcodes
