/*
 * Maps genome coordinates to bins and back over an ordered list of contigs, and reads and writes
 * that layout as JSON. Bins are numbered from zero through the contigs in list order, so a global
 * bin index is the sum of the Bins of the contigs before it plus an offset within its own contig.
 * Lookups by name go through Resolve, whose failure becomes either an exception or −1, and then
 * leave the position to the Contig methods. Base ranges include both ends, whereas bin spans
 * exclude their end. The checked helpers turn an overflow into a ScaffoldError that names the
 * contig.
 */
#include "peltakit/peltaio/scaffold.h"

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/sys/equal_fold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

namespace peltakit::peltaio {
namespace {

// Bin arithmetic on values read from a file: an overflow would be undefined
// behaviour, so it fails the operation instead.
std::int64_t CheckedAdd(std::int64_t a, std::int64_t b, const std::string& contig) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        throw ScaffoldError("bin arithmetic overflows on contig " + contig);
    }
    return out;
}

std::int64_t CheckedSub(std::int64_t a, std::int64_t b, const std::string& contig) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        throw ScaffoldError("bin arithmetic overflows on contig " + contig);
    }
    return out;
}

std::int64_t CheckedMul(std::int64_t a, std::int64_t b, const std::string& contig) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw ScaffoldError("bin arithmetic overflows on contig " + contig);
    }
    return out;
}

// Guards the methods that divide or multiply by BinWidth. A width of zero would make the division
// in BinForCoordinate undefined, and CoordinatesOfBin relies on BinWidth − 1 not being negative.
void RequireBinWidth(const Contig& contig) {
    if (contig.BinWidth <= 0) {
        throw ScaffoldError("invalid bin width " + std::to_string(contig.BinWidth) + " for contig " + contig.Name);
    }
}

using util::sys::LowerAscii;

// True when `text` in lower case equals `lower`, which is ASCII lower case.
// No character outside ASCII lower-cases to one of the letters compared
// here, so ASCII lowering decides it exactly.
bool LowerEquals(std::string_view text, std::string_view lower) noexcept {
    // Equal lengths also keep lower[i] in range in the loop below.
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (LowerAscii(text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

// The test is case-sensitive: "chr1" passes, "Chr1" does not. Passing also guarantees three bytes,
// so Resolve can call substr(3) without going out of range.
bool HasChrPrefix(std::string_view name) noexcept { return name.size() > 2 && name.substr(0, 3) == "chr"; }

// Decodes the code point at byte offset i and moves i past it; i must be below the size on entry.
// Ill-formed UTF-8 reads as U+FFFD, so two different broken sequences compare equal in
// EqualFoldUnicode.
UChar32 NextCodePoint(std::string_view s, std::int32_t& i) {
    UChar32 c = 0;
    U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
    return c < 0 ? 0xFFFD : c;
}

enum class Resolution { Found, Invalid, Ambiguous };

// Index is a position in Scaffold::Contigs and is usable only with Found; the other outcomes carry
// −1.
struct Resolved {
    std::int64_t Index = -1;
    Resolution Outcome = Resolution::Invalid;
};

// Name resolution without exceptions, for the lookups that answer −1 or
// skip a name instead of failing.
Resolved Resolve(const Scaffold& scaffold, std::string_view n) {
    const auto& contigs = scaffold.Contigs;
    const auto count = static_cast<std::int64_t>(contigs.size());
    // The earliest contig in list order wins when several names are equal apart from case.
    auto first_match = [&](std::string_view target) -> std::int64_t {
        for (std::int64_t i = 0; i < count; ++i) {
            if (EqualFoldUnicode(contigs[static_cast<std::size_t>(i)].Name, target)) {
                return i;
            }
        }
        return -1;
    };
    auto first_exact = [&](std::string_view target) -> std::int64_t {
        for (std::int64_t i = 0; i < count; ++i) {
            if (contigs[static_cast<std::size_t>(i)].Name == target) {
                return i;
            }
        }
        return -1;
    };

    // mt and chrm exclude each other and accept any letter case, while chr needs the lower-case
    // prefix. For "CHRM", chrm is true and chr is false.
    const bool chr = HasChrPrefix(n);
    const bool mt = LowerEquals(n, "mt");
    const bool chrm = !mt && LowerEquals(n, "chrm");

    // The steps run from the closest match to the loosest and stop at the first hit, so a contig
    // stored as "1" wins over "chr1" when "1" is asked for, whatever their list order.
    if (std::int64_t i = first_match(n); i >= 0) {
        return {i, Resolution::Found};
    }
    // Bridges the two naming styles in both directions: "1" finds "chr1", and "chr1" finds "1".
    if (!chr) {
        if (std::int64_t i = first_match("chr" + std::string(n)); i >= 0) {
            return {i, Resolution::Found};
        }
    } else {
        if (std::int64_t i = first_match(n.substr(3)); i >= 0) {
            return {i, Resolution::Found};
        }
    }
    // The mitochondrial names differ by more than the prefix, so the step above cannot link them:
    // "MT" became "chrMT" there, and "chrM" became "M". The stored name must match exactly here,
    // unlike in the other steps.
    if (mt) {
        if (std::int64_t i = first_exact("chrM"); i >= 0) {
            return {i, Resolution::Found};
        }
    } else if (chrm) {
        if (std::int64_t i = first_exact("MT"); i >= 0) {
            return {i, Resolution::Found};
        }
    }

    // Last resort for scaffolds whose contig names carry a species prefix. Matches are collected
    // over all species rather than stopping at the first, because a second match means the name
    // alone does not decide. With species A and B and contigs "A_chr1" and "B_chr1", the name "1"
    // gives two candidates and is Ambiguous; with "A_chr1" alone it is Found.
    std::vector<std::int64_t> candidates;
    for (const std::string& s : scaffold.Species) {
        if (s.empty()) {
            continue;
        }
        const std::string with_underscore = s + "_" + std::string(n);
        const std::string with_chr = s + "_chr" + std::string(n);
        // For names other than the mitochondrial ones the alias is empty, and the (mt || chrm)
        // test below keeps it from being compared.
        const std::string alias = mt ? s + "_chrM" : (chrm ? s + "_MT" : std::string());
        for (std::int64_t i = 0; i < count; ++i) {
            const std::string& name = contigs[static_cast<std::size_t>(i)].Name;
            // A name that already starts with "chr" skips the second form, which would double the
            // prefix to "A_chrchr1".
            if (EqualFoldUnicode(name, with_underscore) || (!chr && EqualFoldUnicode(name, with_chr))) {
                candidates.push_back(i);
            }
            if ((mt || chrm) && EqualFoldUnicode(name, alias)) {
                candidates.push_back(i);
            }
        }
    }
    if (candidates.size() == 1) {
        return {candidates.front(), Resolution::Found};
    }
    return {-1, candidates.empty() ? Resolution::Invalid : Resolution::Ambiguous};
}

// Used where an unknown name is the caller's error. The two exception texts keep an unknown name
// apart from one that matches several species contigs.
std::int64_t ResolveOrThrow(const Scaffold& scaffold, std::string_view n) {
    const Resolved r = Resolve(scaffold, n);
    switch (r.Outcome) {
    case Resolution::Found: return r.Index;
    case Resolution::Ambiguous:
        throw ContigNameError("ambiguous contig name (multiple species match): " + std::string(n));
    case Resolution::Invalid: break;
    }
    throw ContigNameError("invalid contig name: " + std::string(n));
}

// Ambiguous and unknown names both become −1 here, so callers cannot tell them apart.
std::int64_t ResolveOrMinusOne(const Scaffold& scaffold, std::string_view n) {
    const Resolved r = Resolve(scaffold, n);
    return r.Outcome == Resolution::Found ? r.Index : -1;
}

} // namespace

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
    // U8_NEXT indexes with 32-bit integers; names that long are compared
    // byte for byte.
    constexpr std::size_t kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (a.size() > kMaxLength || b.size() > kMaxLength) {
        return a == b;
    }
    // i and j advance separately because characters that fold together can differ in byte length:
    // the Kelvin sign U+212A takes three bytes and folds to the one-byte "k". For the same reason
    // unequal sizes do not settle the answer up front.
    std::int32_t i = 0;
    std::int32_t j = 0;
    const auto na = static_cast<std::int32_t>(a.size());
    const auto nb = static_cast<std::int32_t>(b.size());
    while (i < na && j < nb) {
        const auto ca = static_cast<unsigned char>(a[static_cast<std::size_t>(i)]);
        const auto cb = static_cast<unsigned char>(b[static_cast<std::size_t>(j)]);
        // Plain letters are compared without decoding. As soon as either byte is outside ASCII,
        // both sides are decoded, so an ASCII letter can still match a non-ASCII one.
        if (ca < 0x80 && cb < 0x80) {
            if (LowerAscii(static_cast<char>(ca)) != LowerAscii(static_cast<char>(cb))) {
                return false;
            }
            ++i;
            ++j;
            continue;
        }
        const UChar32 x = NextCodePoint(a, i);
        const UChar32 y = NextCodePoint(b, j);
        // u_foldCase maps one code point to one code point, so "ß" does not equal "ss".
        if (x != y && u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT)) {
            return false;
        }
    }
    // The loop stops when either text runs out; they are equal only if both did, otherwise one is
    // a mere prefix of the other.
    return i == na && j == nb;
}

// ---- Contig ----

std::int64_t Contig::BinForCoordinate(const Coordinate& c) const {
    // End itself belongs to the contig. Chrom is compared exactly, without the aliases of Resolve.
    // This test precedes the width check, so a contig with an invalid width throws only for a
    // coordinate that lies in it.
    if (c.Chrom != Coordinates.Chrom || c.Base < Coordinates.Start || c.Base > Coordinates.End) {
        return -1;
    }
    RequireBinWidth(*this);
    // The difference is not negative here, so the division rounds down: with Start 1 and BinWidth
    // 10, base 10 is in bin 0 and base 11 in bin 1.
    return CheckedSub(c.Base, Coordinates.Start, Name) / BinWidth;
}

// Clamps a base outside the range to the first or last bin; only a different Chrom, or a base
// beyond the end of a contig with no bins (Bins − 1 = −1), gives −1.
std::int64_t Contig::NearestBinForCoordinate(const Coordinate& c) const {
    if (c.Chrom != Coordinates.Chrom) {
        return -1;
    }
    if (c.Base < Coordinates.Start) {
        return 0;
    }
    if (c.Base > Coordinates.End) {
        return Bins - 1;
    }
    return BinForCoordinate(c);
}

std::optional<CoordinateRange> Contig::CoordinatesOfBin(std::int64_t i) const {
    if (i < 0 || i >= Bins) {
        return std::nullopt;
    }
    RequireBinWidth(*this);
    const std::int64_t start = CheckedAdd(Coordinates.Start, CheckedMul(i, BinWidth, Name), Name);
    // The last bin ends with the contig, since it may be shorter than the rest. With Start 1, End
    // 25, BinWidth 10 and 3 bins, bin 1 covers 11 to 20 and bin 2 covers 21 to 25.
    const std::int64_t end = (i == Bins - 1) ? Coordinates.End : CheckedAdd(start, BinWidth - 1, Name);
    return CoordinateRange{Coordinates.Chrom, start, end};
}

// Groups the bins into half-open spans of `factor` bins, with the remainder in a shorter last
// span. For 10 bins and factor 4, q = 2 and r = 2 give (0,4), (4,8) and (8,10). A contig with no
// bins gives an empty list, whereas nullopt is kept for a factor that is not positive.
std::optional<std::vector<BinSpan>> Contig::DownsampleBins(std::int64_t factor) const {
    if (factor <= 0) {
        return std::nullopt;
    }
    const std::int64_t q = Bins / factor;
    const std::int64_t r = Bins % factor;
    std::vector<BinSpan> pairs;
    if (q > 0) {
        pairs.reserve(static_cast<std::size_t>(q) + (r > 0 ? 1 : 0));
    }
    // f × (i + 1) ≤ Bins, so none of these products overflows.
    for (std::int64_t i = 0; i < q; ++i) {
        pairs.emplace_back(factor * i, factor * (i + 1));
    }
    if (r > 0) {
        pairs.emplace_back(factor * q, Bins);
    }
    return pairs;
}

std::optional<Contig> Contig::GetDownsampledContig(std::int64_t factor) const {
    auto pairs = DownsampleBins(factor);
    if (!pairs) {
        return std::nullopt;
    }
    // The range of bases stays the same while bins become fewer and wider: 10 bins of width 5 at
    // factor 4 become 3 bins of width 20. The last one may cover less, which CoordinatesOfBin
    // handles by ending it at Coordinates.End.
    return Contig{Name, static_cast<std::int64_t>(pairs->size()), CheckedMul(factor, BinWidth, Name), Coordinates};
}

// ---- Scaffold ----

std::int64_t Scaffold::TotalBins() const {
    std::int64_t total = 0;
    for (const Contig& c : Contigs) {
        total = CheckedAdd(total, c.Bins, c.Name);
    }
    return total;
}

std::int64_t Scaffold::TotalBases() const {
    std::int64_t total = 0;
    for (const Contig& c : Contigs) {
        // Both ends count, hence the added 1: a contig from 1 to 100 has 100 bases.
        const std::int64_t length = CheckedAdd(CheckedSub(c.Coordinates.End, c.Coordinates.Start, c.Name), 1, c.Name);
        total = CheckedAdd(total, length, c.Name);
    }
    return total;
}

std::optional<Coordinate> Scaffold::GetStartCoordinate() const {
    if (Contigs.empty()) {
        return std::nullopt;
    }
    return Contigs.front().Coordinates.GetStartCoordinate();
}

std::optional<Coordinate> Scaffold::GetEndCoordinate() const {
    if (Contigs.empty()) {
        return std::nullopt;
    }
    return Contigs.back().Coordinates.GetEndCoordinate();
}

// Walks the contigs, taking off the bins of each one passed. With contigs of 3 and 5 bins, bin 4
// gives the second contig and offset 1, and bin 8 gives nullptr. The pointer refers into Contigs,
// so it must not be used after that list is changed or destroyed.
std::pair<const Contig*, std::int64_t> Scaffold::ContigOffsetAtBin(std::int64_t bin) const {
    if (bin < 0) {
        return {nullptr, 0};
    }
    for (const Contig& c : Contigs) {
        if (bin < c.Bins) {
            return {&c, bin};
        }
        // bin ≥ Bins here; with a negative Bins the subtraction could
        // overflow, and such a contig can hold no bin anyway.
        if (c.Bins > 0) {
            bin -= c.Bins;
        }
    }
    return {nullptr, 0};
}

std::vector<std::int64_t> Scaffold::ContigStartBinBoundaries() const {
    std::vector<std::int64_t> out;
    out.reserve(Contigs.size());
    std::int64_t s = 0;
    for (const Contig& c : Contigs) {
        // Pushed before the addition, so each entry is the first global bin of its contig: 3 and 5
        // bins give 0 and 3. ContigEndBinBoundaries adds first and gives 3 and 8, the exclusive
        // ends.
        out.push_back(s);
        s = CheckedAdd(s, c.Bins, c.Name);
    }
    return out;
}

std::vector<std::int64_t> Scaffold::ContigEndBinBoundaries() const {
    std::vector<std::int64_t> out;
    out.reserve(Contigs.size());
    std::int64_t s = 0;
    for (const Contig& c : Contigs) {
        s = CheckedAdd(s, c.Bins, c.Name);
        out.push_back(s);
    }
    return out;
}

// Returns a half-open pair of global bins, and throws ContigNameError when the name does not
// resolve to one contig.
std::array<std::int64_t, 2> Scaffold::ContigBinBoundaries(std::string_view name) const {
    const auto k = static_cast<std::size_t>(ResolveOrThrow(*this, name));
    const std::int64_t start = ContigStartBinBoundaries()[k];
    return {start, CheckedAdd(start, Contigs[k].Bins, Contigs[k].Name)};
}

std::int64_t Scaffold::GetContigIndexByName(std::string_view name) const { return ResolveOrThrow(*this, name); }

// Unlike the bin lookups below, this compares Chrom with each contig's Coordinates.Chrom exactly,
// so "1" does not find "chr1".
std::int64_t Scaffold::GetContigIndexByCoordinate(const Coordinate& c) const {
    for (std::size_t i = 0; i < Contigs.size(); ++i) {
        if (Contigs[i].BinForCoordinate(c) != -1) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

std::int64_t Scaffold::GetBinIndexByCoordinate(const Coordinate& c) const {
    const std::int64_t k = ResolveOrMinusOne(*this, c.Chrom);
    if (k < 0) {
        return -1;
    }
    const Contig& contig = Contigs[static_cast<std::size_t>(k)];
    // The caller's spelling is replaced by the contig's own name, or an alias accepted by Resolve
    // would fail the exact Chrom comparison. This finds a bin only where Name equals
    // Coordinates.Chrom.
    const std::int64_t bin = contig.BinForCoordinate({contig.Name, c.Base});
    if (bin == -1) {
        return -1;
    }
    return CheckedAdd(ContigStartBinBoundaries()[static_cast<std::size_t>(k)], bin, contig.Name);
}

std::int64_t Scaffold::GetNearestBinIndexByCoordinate(const Coordinate& c) const {
    const std::int64_t k = ResolveOrMinusOne(*this, c.Chrom);
    if (k < 0) {
        return -1;
    }
    const Contig& contig = Contigs[static_cast<std::size_t>(k)];
    // A base outside the contig is clamped within that contig and never moves on to a neighbouring
    // one.
    const std::int64_t bin = contig.NearestBinForCoordinate({contig.Name, c.Base});
    if (bin == -1) {
        return -1;
    }
    return CheckedAdd(ContigStartBinBoundaries()[static_cast<std::size_t>(k)], bin, contig.Name);
}

std::optional<std::vector<BinSpan>> Scaffold::DownsampleBins(std::int64_t factor) const {
    if (factor <= 0) {
        return std::nullopt;
    }
    std::vector<BinSpan> out;
    std::int64_t s = 0;
    for (const Contig& c : Contigs) {
        // The factor was checked above, so the optional holds a value. Each contig is grouped by
        // itself, which keeps spans from crossing a contig border: 3 and 4 bins at factor 2 give
        // (0,2), (2,3), (3,5) and (5,7).
        const std::vector<BinSpan> pairs = *c.DownsampleBins(factor);
        for (const BinSpan& p : pairs) {
            out.emplace_back(CheckedAdd(p.first, s, c.Name), CheckedAdd(p.second, s, c.Name));
        }
        s = CheckedAdd(s, c.Bins, c.Name);
    }
    return out;
}

std::optional<Scaffold> Scaffold::GetDownsampledScaffold(std::int64_t factor) const {
    if (factor <= 0) {
        return std::nullopt;
    }
    Scaffold out{Name, {}, Species};
    out.Contigs.reserve(Contigs.size());
    for (const Contig& c : Contigs) {
        out.Contigs.push_back(*c.GetDownsampledContig(factor));
    }
    return out;
}

// Contigs come out in the order of `names`, and a name given twice yields its contig twice. Names
// that do not resolve are skipped but still appear in the new scaffold's name.
Scaffold Scaffold::GetContigSliceByName(const std::vector<std::string>& names) const {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            joined.push_back(',');
        }
        joined += names[i];
    }
    Scaffold out{Name + ":" + joined, {}, Species};
    for (const std::string& n : names) {
        const std::int64_t k = ResolveOrMinusOne(*this, n);
        if (k >= 0) {
            out.Contigs.push_back(Contigs[static_cast<std::size_t>(k)]);
        }
    }
    return out;
}

// Cuts out the contigs from `start` to `end`, widened to whole bins at both sides. The first
// contig is trimmed at its front, the later ones are copied whole, and the last one in the result
// is then trimmed at its back.
Scaffold Scaffold::GetSubScaffold(std::string name, const Coordinate& start, const Coordinate& end) const {
    const auto s = static_cast<std::size_t>(ResolveOrThrow(*this, start.Chrom));
    const auto e = static_cast<std::size_t>(ResolveOrThrow(*this, end.Chrom));
    if (e < s) {
        throw ScaffoldError("end chromosome before start");
    }
    const Contig& first = Contigs[s];
    const Contig& last = Contigs[e];
    if (first.Name == last.Name && end.Base < start.Base) {
        throw ScaffoldError("end position before start");
    }
    const std::int64_t bin_start = first.BinForCoordinate({first.Name, start.Base});
    if (bin_start == -1) {
        throw ScaffoldError("invalid coordinate for " + start.Chrom + ": " + std::to_string(start.Base));
    }

    Scaffold out{std::move(name), {}, Species};
    out.Contigs.reserve(e - s + 1);
    // Only whole leading bins are dropped. With Start 1, End 100 and 10 bins of width 10, start
    // base 25 lies in bin 2, so 8 bins remain and the new range starts at 21.
    out.Contigs.push_back(
        Contig{first.Name, CheckedSub(first.Bins, bin_start, first.Name), first.BinWidth,
               CoordinateRange{
                   first.Coordinates.Chrom,
                   CheckedAdd(first.Coordinates.Start, CheckedMul(bin_start, first.BinWidth, first.Name), first.Name),
                   first.Coordinates.End}});
    for (std::size_t k = s + 1; k <= e; ++k) {
        out.Contigs.push_back(Contigs[k]);
    }

    const std::int64_t bin_end = last.BinForCoordinate({last.Name, end.Base});
    if (bin_end == -1) {
        throw ScaffoldError("invalid coordinate for " + end.Chrom + ": " + std::to_string(end.Base));
    }
    // When s equals e this is the contig already trimmed at its front, so its count is adjusted
    // rather than set. Continuing the example with end base 57, bin_end is 5 and 8 + (5 − 10 + 1)
    // leaves 4 bins.
    Contig& tail = out.Contigs.back();
    // Drops the bins after bin_end; for s = e this leaves bin_end − bin_start + 1.
    tail.Bins = CheckedAdd(tail.Bins, CheckedAdd(CheckedSub(bin_end, last.Bins, last.Name), 1, last.Name), last.Name);
    // With bin_end as the contig's last bin, End stays as it is, because that bin may be short.
    // Otherwise, in the example, the next bin starts at 61 and End becomes 60.
    if (CheckedSub(last.Bins, bin_end, last.Name) > 1) {
        // The original contig's start: the last bin kept ends where bin
        // bin_end of the original contig ends.
        const std::int64_t next_bin_start = CheckedAdd(
            last.Coordinates.Start, CheckedMul(CheckedAdd(bin_end, 1, last.Name), last.BinWidth, last.Name), last.Name);
        tail.Coordinates.End = CheckedSub(next_bin_start, 1, last.Name);
    }
    return out;
}

// ---- JSON ----

namespace {

template <class Json_>
void ReadCoordinate(const Json_& j, Coordinate& value) {
    constexpr std::string_view what = "coordinate";
    if (!j.is_object()) {
        throw PeltaFormatError("coordinate: not a JSON object");
    }
    value.Chrom = FieldString(j, "chrom", what);
    value.Base = FieldInt64(j, "base", what);
}

template <class Json_>
void ReadRange(const Json_& j, CoordinateRange& value) {
    constexpr std::string_view what = "coordinate range";
    // Null resets the range to its defaults, the same result ReadContig gives when "pos" is
    // absent.
    if (j.is_null()) {
        value = {};
        return;
    }
    if (!j.is_object()) {
        throw PeltaFormatError("coordinate range: not a JSON object");
    }
    value.Chrom = FieldString(j, "chrom", what);
    value.Start = FieldInt64(j, "start", what);
    value.End = FieldInt64(j, "end", what);
}

template <class Json_>
void ReadContig(const Json_& j, Contig& value) {
    constexpr std::string_view what = "contig";
    if (!j.is_object()) {
        throw PeltaFormatError("contig: not a JSON object");
    }
    value.Name = FieldString(j, "name", what);
    value.Bins = FieldInt64(j, "bins", what);
    value.BinWidth = FieldInt64(j, "binWidth", what);
    value.Coordinates = {};
    if (const Json_* pos = FindField(j, "pos"); pos != nullptr) {
        ReadRange(*pos, value.Coordinates);
    }
}

template <class Json_>
void ReadScaffold(const Json_& j, Scaffold& value) {
    constexpr std::string_view what = "scaffold";
    if (!j.is_object()) {
        throw PeltaFormatError("scaffold: not a JSON object");
    }
    value.Name = FieldString(j, "name", what);
    // Old entries are cleared first, so reading into a used Scaffold replaces its lists instead of
    // appending. An absent or null "contigs" leaves an empty list. If a later element throws,
    // `value` stays partly filled.
    value.Contigs.clear();
    if (const Json_* contigs = FindField(j, "contigs"); contigs != nullptr && !contigs->is_null()) {
        if (!contigs->is_array()) {
            throw PeltaFormatError("scaffold: \"contigs\" is not an array");
        }
        value.Contigs.reserve(contigs->size());
        for (const auto& c : *contigs) {
            ReadContig(c, value.Contigs.emplace_back());
        }
    }
    value.Species.clear();
    if (const Json_* species = FindField(j, "species"); species != nullptr && !species->is_null()) {
        if (!species->is_array()) {
            throw PeltaFormatError("scaffold: \"species\" is not an array");
        }
        for (const auto& s : *species) {
            if (!s.is_string()) {
                throw PeltaFormatError("scaffold: \"species\" holds a value that is not a string");
            }
            value.Species.push_back(s.template get<std::string>());
        }
    }
}

// The writers are templates over the JSON type: ordered_json keeps the keys in the order assigned
// here, while nlohmann::json sorts them.
template <class Json_>
Json_ WriteRange(const CoordinateRange& value) {
    Json_ j = Json_::object();
    j["chrom"] = value.Chrom;
    j["start"] = value.Start;
    j["end"] = value.End;
    return j;
}

template <class Json_>
Json_ WriteContig(const Contig& value) {
    Json_ j = Json_::object();
    j["name"] = value.Name;
    j["bins"] = value.Bins;
    j["binWidth"] = value.BinWidth;
    j["pos"] = WriteRange<Json_>(value.Coordinates);
    return j;
}

template <class Json_>
Json_ WriteScaffold(const Scaffold& value) {
    Json_ j = Json_::object();
    j["name"] = value.Name;
    // Starting from an array makes a scaffold without contigs write [] rather than null.
    Json_ contigs = Json_::array();
    for (const Contig& c : value.Contigs) {
        contigs.push_back(WriteContig<Json_>(c));
    }
    j["contigs"] = std::move(contigs);
    j["species"] = value.Species;
    return j;
}

} // namespace

// The to_json and from_json overloads are the hooks nlohmann finds by argument-dependent lookup,
// so they must stay in the namespace of the types they convert.
void to_json(nlohmann::json& j, const Coordinate& value) {
    j = nlohmann::json{{"chrom", value.Chrom}, {"base", value.Base}};
}
void to_json(nlohmann::ordered_json& j, const Coordinate& value) {
    j = nlohmann::ordered_json::object();
    j["chrom"] = value.Chrom;
    j["base"] = value.Base;
}
void from_json(const nlohmann::json& j, Coordinate& value) { ReadCoordinate(j, value); }
void from_json(const nlohmann::ordered_json& j, Coordinate& value) { ReadCoordinate(j, value); }
void to_json(nlohmann::json& j, const CoordinateRange& value) { j = WriteRange<nlohmann::json>(value); }
void to_json(nlohmann::ordered_json& j, const CoordinateRange& value) { j = WriteRange<nlohmann::ordered_json>(value); }
void from_json(const nlohmann::json& j, CoordinateRange& value) { ReadRange(j, value); }
void from_json(const nlohmann::ordered_json& j, CoordinateRange& value) { ReadRange(j, value); }
void to_json(nlohmann::json& j, const Contig& value) { j = WriteContig<nlohmann::json>(value); }
void to_json(nlohmann::ordered_json& j, const Contig& value) { j = WriteContig<nlohmann::ordered_json>(value); }
void from_json(const nlohmann::json& j, Contig& value) { ReadContig(j, value); }
void from_json(const nlohmann::ordered_json& j, Contig& value) { ReadContig(j, value); }
void to_json(nlohmann::json& j, const Scaffold& value) { j = WriteScaffold<nlohmann::json>(value); }
void to_json(nlohmann::ordered_json& j, const Scaffold& value) { j = WriteScaffold<nlohmann::ordered_json>(value); }
void from_json(const nlohmann::json& j, Scaffold& value) { ReadScaffold(j, value); }
void from_json(const nlohmann::ordered_json& j, Scaffold& value) { ReadScaffold(j, value); }

} // namespace peltakit::peltaio
