#pragma once

#include "peltakit/error/peltakit_error.h"

// Cell and spot barcodes: recognising barcodes and GEM barcodes, reading
// barcode files, splitting lists by GEM group, matching an imported list to a
// dataset's list, and finding duplicates.
//
// A barcode is 14 or more of the upper-case letters A, C, G, T and nothing
// else. A GEM barcode is a barcode, a dash and one or more decimal digits (the
// GEM group, the library the barcode came from): AAACCCAAGAAACACT-1. Lists
// that combine several libraries ("aggregated" lists) hold more than one GEM
// group, and the same nucleotide text may occur in several of them.
//
// Everything here is stateless: the two patterns are matched by hand (with
// exactly the meaning of the regular expressions below), so there is nothing
// to compile or share between threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::barcodes {

/// The barcode pattern, as a regular expression (documentation only).
inline constexpr std::string_view BarcodeRegex = "^[ACGT]{14,}$";
/// The GEM barcode pattern; group 1 is the barcode part, group 2 the GEM group.
inline constexpr std::string_view BarcodeGemRegex = "^([ACGT]{14,})-(\\d+)$";
/// Fewest nucleotide letters a barcode has.
inline constexpr std::size_t kMinBarcodeLength = 14;

// ---------------------------------------------------------------- errors

/// A text that should be a barcode and is not: "Invalid barcode: %s".
class BarcodeError : public peltakit::PeltakitError {
public:
    explicit BarcodeError(std::string barcode)
        : peltakit::PeltakitError("Invalid barcode: " + barcode), my_barcode(std::move(barcode)) {}
    const std::string& Barcode() const noexcept { return my_barcode; }

private:
    std::string my_barcode;
};

/// A text that should be a GEM barcode and is not: "Not a GEM barcode: %s".
class GemBarcodeError : public peltakit::PeltakitError {
public:
    explicit GemBarcodeError(std::string barcode)
        : peltakit::PeltakitError("Not a GEM barcode: " + barcode), my_barcode(std::move(barcode)) {}
    const std::string& Barcode() const noexcept { return my_barcode; }

private:
    std::string my_barcode;
};

/// The digits of a GEM barcode do not fit a 64-bit integer:
/// "GEM group out of range: %s" with the whole text.
class GemGroupRangeError : public peltakit::PeltakitError {
public:
    explicit GemGroupRangeError(const std::string& barcode)
        : peltakit::PeltakitError("GEM group out of range: " + barcode) {}
};

/// A barcode list that must not be empty is: "empty barcode list".
class EmptyBarcodeListError : public peltakit::PeltakitError {
public:
    EmptyBarcodeListError() : peltakit::PeltakitError("empty barcode list") {}
};

/// A barcode file that cannot be used. The texts are "cannot open barcode
/// file: %s" (with the path), "cannot read barcode file: %s: %s" (path and
/// system error), "empty barcode list supplied", "first column must be a
/// kivo barcode" and "datasets with more than one data column need headers".
/// The last one still carries the rows that were read (Rows()), which the
/// caller may show; it is a failure all the same.
class BarcodeFileError : public peltakit::PeltakitError {
public:
    explicit BarcodeFileError(const std::string& message) : peltakit::PeltakitError(message) {}
    BarcodeFileError(const std::string& message, std::vector<std::vector<std::string>> rows)
        : peltakit::PeltakitError(message), my_rows(std::move(rows)) {}
    const std::vector<std::vector<std::string>>& Rows() const noexcept { return my_rows; }

private:
    std::vector<std::vector<std::string>> my_rows;
};

// ---------------------------------------------------------------- texts

/// True when the whole text is a barcode.
bool IsBarcode(std::string_view text) noexcept;

/// True when the whole text is a GEM barcode.
bool IsGemBarcode(std::string_view text) noexcept;

/// The two parts of a GEM barcode.
struct GemBarcodeParts {
    std::string Barcode;       ///< the text before the dash
    std::int64_t GemGroup = 0; ///< the digits after it
};

/// Splits a GEM barcode. Throws GemBarcodeError when `text` is no GEM
/// barcode, GemGroupRangeError when its digits do not fit 64 bits.
GemBarcodeParts GetGemBarcodeGroup(std::string_view text);

// ---------------------------------------------------------------- files

/// What a barcode file holds.
struct BarcodeCSVRecords {
    /// Data rows in file order; the first cell of each is the barcode. Rows
    /// whose first cell is empty or white space are left out.
    std::vector<std::vector<std::string>> Rows;
    /// The first row when its first cell is neither a barcode nor a GEM
    /// barcode; absent otherwise.
    std::optional<std::vector<std::string>> Header;
};

/// Reads a barcode file: comma-separated rows of any length (see
/// peltakit/util/csv/csv.h for the exact rules), an optional header row.
/// Throws BarcodeFileError with the texts listed there, and the CSV reader's
/// CsvError unchanged for a malformed file (such as a stray quote). The file
/// is closed on every path.
BarcodeCSVRecords GetBarcodeCSVRecords(const std::filesystem::path& path);

/// The same rules applied to file contents already in memory.
BarcodeCSVRecords ParseBarcodeCSVRecords(std::string_view contents);

// ---------------------------------------------------------------- lists

/// True when the list holds more than one distinct GEM group; stops
/// examining at the second group. Throws the GemBarcodeError of the first
/// text (up to that point) that is no GEM barcode. An empty list is not
/// aggregated.
bool IsAggrGemBarcodeList(std::span<const std::string> barcodes);

/// Positions of the barcodes of every GEM group, ascending. Throws
/// EmptyBarcodeListError for an empty list, or the error of the first text
/// that is no GEM barcode.
std::map<std::int64_t, std::vector<std::int64_t>> GetBarcodeIndicesByGemGroup(std::span<const std::string> barcodes);

/// The barcodes (whole texts) of every GEM group, in list order. Errors as
/// GetBarcodeIndicesByGemGroup.
std::map<std::int64_t, std::vector<std::string>> SplitBarcodesByGemGroup(std::span<const std::string> barcodes);

/// The barcode parts of the list, in the same order. Throws the
/// GemBarcodeError of the first text that is no GEM barcode.
std::vector<std::string> RemoveGemGroups(std::span<const std::string> barcodes);

/// For one GEM group of an imported list: the target group chosen for it
/// (-1 when none was) and, per barcode of the group in list order, the
/// position of the same barcode part inside that target group, or -1.
struct TargetAssignment {
    std::int64_t TargetGemGroup = -1;
    std::vector<std::int64_t> TargetIndices;
};

/// Matches an imported barcode list to a target list (usually the
/// dataset's), even when the two number their GEM groups differently.
/// Returns, per imported barcode, its position in `target` or -1.
///   - neither list aggregated: whole texts are compared;
///   - only the target aggregated: the target group holding most of the
///     imported barcode parts is used;
///   - both aggregated: each imported group is matched to the target group
///     holding most of its barcode parts;
///   - only the imported list aggregated: the same with the roles swapped.
/// Where groups tie on hits the one with the smallest GEM group wins.
/// Throws GemBarcodeError (a text that is no GEM barcode) and
/// EmptyBarcodeListError (an aggregated imported list against an empty
/// target).
std::vector<std::int64_t> TargetGemBarcodeIndices(std::span<const std::string> imported,
                                                  std::span<const std::string> target);

/// Texts that occur more than once in a list.
struct DuplicateBarcodes {
    bool Found = false;                ///< whether any text occurs more than once
    std::vector<std::string> Barcodes; ///< those texts, each once, in ascending byte order
};

/// Finds the texts that occur more than once.
DuplicateBarcodes DetectDuplicates(std::span<const std::string> barcodes);

/// The number of unmatched imported barcodes still tolerated when `n`
/// barcodes are imported into a list of `m` with tolerated fraction `f`:
/// trunc(f * n) when n < m, else (n - m) + trunc(f * m), the products in
/// single precision. A non-finite or out-of-range product is clamped to
/// the 64-bit range (NaN counts as 0).
std::int64_t GetMissThreshold(std::int64_t n, std::int64_t m, float f) noexcept;

/// True when no more entries of `matches` than `threshold` are -1.
bool SufficientBarcodeOverlap(std::span<const std::int64_t> matches, std::int64_t threshold) noexcept;

namespace detail {

/// Both lists aggregated: the assignment of every GEM group of `imported`
/// and the answer per imported barcode.
std::vector<std::int64_t> aggrGemBarcodeIndices(std::span<const std::string> imported,
                                                std::span<const std::string> target,
                                                std::map<std::int64_t, TargetAssignment>* assignments = nullptr);

/// Imported list in one group, target aggregated.
std::vector<std::int64_t> singleAggrGemBarcodeIndices(std::span<const std::string> imported,
                                                      std::span<const std::string> target);

} // namespace detail

} // namespace peltakit::barcodes
