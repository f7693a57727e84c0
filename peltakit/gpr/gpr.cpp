/*
 * Turns the text of GAL and GPR layout files into lists of fiducial and oligo spots on a
 * doubled-row grid. Both paths draw on one AtfReader and must take its records in order:
 * parseHeaders, then ParseColumns, then the data rows. The block maps tie block numbers to areas.
 * ParseGAL fills all mapped areas and computes spot positions from the block geometry, while
 * ParseGPRFromReader keeps one area and takes the positions from the rows. Rows that are too short
 * are skipped without an error.
 */
#include "peltakit/gpr/gpr.h"

#include "peltakit/gpr/atf_reader.h"
#include "peltakit/gpr/gpr_errors.h"
#include "peltakit/util/file/regular_file.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace peltakit::gpr {
namespace {

using Position = std::pair<std::int64_t, std::int64_t>;
/// Pattern name by [row, col] in doubled-row coordinates.
using FiducialLocations = std::map<Position, std::string>;

struct Pattern {
    const char* name;
    std::vector<Position> positions;
};

FiducialLocations MakeTable(const std::vector<Pattern>& patterns) {
    FiducialLocations table;
    for (const Pattern& p : patterns) {
        for (const Position& at : p.positions) {
            table.emplace(at, p.name);
        }
    }
    return table;
}

// In these tables row plus column is even at each position, since neighbouring columns are shifted
// by one doubled row. DoubledRow gives the same parity under rule "2": row 1, column 2 becomes
// doubled row 1, col 1.
const std::vector<Position> kHourglass = {{0, 0}, {0, 2}, {0, 4}, {1, 1}, {1, 3}, {2, 0}, {2, 2}, {2, 4}};

const FiducialLocations& FidLoc1k() {
    static const FiducialLocations table = MakeTable({
        {"HOURGLASS", kHourglass},
        {"HEXOPEN", {{0, 72}, {0, 74}, {1, 71}, {1, 75}, {2, 72}, {2, 74}}},
        {"HEXFILLED", {{42, 72}, {42, 74}, {43, 71}, {43, 73}, {43, 75}, {44, 72}, {44, 74}}},
        {"TRIANGLE", {{42, 2}, {43, 1}, {43, 3}, {44, 0}, {44, 2}, {44, 4}}},
    });
    return table;
}

const FiducialLocations& FidLoc5k() {
    static const FiducialLocations table = MakeTable({
        {"HOURGLASS", kHourglass},
        {"HEXOPEN", {{56, 96}, {56, 98}, {57, 95}, {57, 99}, {58, 96}, {58, 98}}},
        {"HEXFILLED", {{0, 96}, {0, 98}, {1, 95}, {1, 97}, {1, 99}, {2, 96}, {2, 98}}},
        {"TRIANGLE", {{56, 2}, {57, 1}, {57, 3}, {58, 0}, {58, 2}, {58, 4}}},
    });
    return table;
}

const FiducialLocations& FidLocXL() {
    static const FiducialLocations table = MakeTable({
        {"HOURGLASS", kHourglass},
        {"HEXOPEN", {{90, 160}, {90, 162}, {91, 159}, {91, 163}, {92, 160}, {92, 162}}},
        {"HEXFILLED", {{0, 160}, {0, 162}, {1, 159}, {1, 161}, {1, 163}, {2, 160}, {2, 162}}},
        {"TRIANGLE", {{90, 2}, {91, 1}, {91, 3}, {92, 0}, {92, 2}, {92, 4}}},
    });
    return table;
}

std::string FiducialNameAt(const FiducialLocations& table, std::int64_t row, std::int64_t col) {
    const auto it = table.find({row, col});
    return it == table.end() ? std::string() : it->second;
}

// The path comes from a request: only a regular file under the import cap is
// read, so a device or a FIFO can neither exhaust memory nor stall the read.
std::string ReadWholeFile(const std::string& path) { return util::ReadRegularFile(path, "layout file"); }

struct HeaderBlock {
    std::map<std::string, std::string> headers;
    std::int64_t fieldsPerRow = 0;
};

void NextOrEnd(AtfReader& reader, std::vector<std::string>& record) {
    if (!reader.Next(record)) {
        throw std::runtime_error("unexpected end of file in the header block");
    }
}

// Leaves the reader just before the column-name line, provided the stated header count is right.
// That count decides how many records are taken: too low and a header is read as column names, too
// high and the column line is read as a header.
HeaderBlock parseHeaders(AtfReader& reader) {
    std::vector<std::string> record;
    NextOrEnd(reader, record);
    if (record.front() != "ATF") {
        throw GPRFormatError("file must start with ATF line");
    }
    NextOrEnd(reader, record);
    long long count = 0;
    if (!TryParseInteger(record.front(), count)) {
        throw GPRFormatError("first element of second line must contain number of header entries");
    }
    long long fields = 0;
    if (record.size() < 2 || !TryParseInteger(record[1], fields)) {
        throw GPRFormatError("second element of second line must contain number of fields per row");
    }
    HeaderBlock block;
    block.fieldsPerRow = fields;
    for (long long i = 0; i < count; ++i) {
        NextOrEnd(reader, record);
        std::string_view text = record.front();
        // The reader has already removed the enclosing quotes; this takes off those that doubled
        // quotes left at the ends, as in """A=b""", which arrives as "A=b" with one pair still on.
        while (!text.empty() && text.front() == '"') {
            text.remove_prefix(1);
        }
        while (!text.empty() && text.back() == '"') {
            text.remove_suffix(1);
        }
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) {
            throw GPRFormatError("header " + QuoteText(text) +
                                 " does not look like a header (missing \"=\"); check the number of headers");
        }
        // Only the first "=" splits, so "A=b=c" gives the name A and the value b=c.
        const std::string name(text.substr(0, eq));
        if (!block.headers.emplace(name, std::string(text.substr(eq + 1))).second) {
            throw GPRFormatError("header " + QuoteText(name) + " appears twice");
        }
    }
    return block;
}

std::string HeaderValue(const std::map<std::string, std::string>& headers, const std::string& name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

/// A block map header; nullopt when it is malformed (the caller then uses
/// the defaults and reports nothing).
std::optional<BlockMap> ParseBlockMap(const std::string& value) {
    BlockMap map;
    // For "A1:1, B1:3" this yields A1 = 1 and B1 = 3. An empty value still gives one empty entry,
    // which has no colon, so an absent header ends as nullopt.
    for (const std::string_view entry : Split(TrimSpace(value), ", ")) {
        const auto parts = Split(entry, ":");
        long long block = 0;
        if (parts.size() != 2 || !TryParseInteger(parts[1], block)) {
            return std::nullopt;
        }
        map[std::string(parts[0])] = block;
    }
    return map;
}

// The headers count only as a pair: if one map is missing or malformed, both come from the
// defaults, so fiducial and oligo blocks are not mixed from two sources.
BlockMaps ParseBlockMaps(const std::map<std::string, std::string>& headers, int defaultVersion) {
    const auto fiducials = ParseBlockMap(HeaderValue(headers, "BlockMapFiducials"));
    const auto oligos = ParseBlockMap(HeaderValue(headers, "BlockMapOligos"));
    if (fiducials && oligos && !fiducials->empty() && !oligos->empty()) {
        return BlockMaps{*fiducials, *oligos};
    }
    return DefaultBlockMaps(defaultVersion);
}

// The name before the colon becomes the key that ParseGAL compares with a row's Name. An empty
// value or a trailing comma leaves an entry without a colon and throws.
FiducialNames ParseFiducialNames(const std::string& value) {
    FiducialNames names;
    for (const std::string_view raw : Split(TrimSpace(value), ",")) {
        const std::string_view entry = TrimSpace(raw);
        const auto parts = Split(entry, ":");
        if (parts.size() < 2) {
            throw GALFormatError("FiducialNames entry " + QuoteText(entry) + " is missing \":\"");
        }
        names[std::string(parts[0])] = std::string(parts[1]);
    }
    return names;
}

GALHeaders parseGALHeaders(const std::map<std::string, std::string>& headers) {
    GALHeaders out;
    out.BlockType = HeaderValue(headers, "BlockType");
    if (const auto it = headers.find("BlockCount"); it != headers.end()) {
        out.BlockCount = ParseInteger(it->second);
    }
    if (const auto it = headers.find("FiducialNames"); it != headers.end()) {
        out.FidNames = ParseFiducialNames(it->second);
    }
    if (out.BlockCount <= 0) {
        throw GALFormatError("BlockCount header is missing");
    }
    if (out.BlockType.empty()) {
        throw GALFormatError("BlockType header is missing");
    }
    out.Maps = ParseBlockMaps(headers, 2);
    return out;
}

/// Column positions by name (a repeated name keeps its last position).
struct Columns {
    std::map<std::string, std::size_t> positions;

    std::size_t Distinct() const { return positions.size(); }
    bool Has(const std::string& name) const { return positions.count(name) != 0; }
    std::size_t At(const std::string& name) const { return positions.at(name); }
    /// Largest position a row must reach for the named columns.
    std::size_t NeededWidth(std::initializer_list<const char*> names) const {
        // One past the rightmost position: names at 0, 1 and 5 need 6 fields. Names the file lacks
        // are passed over, which lets a caller list optional columns.
        std::size_t width = 0;
        for (const char* name : names) {
            const auto it = positions.find(name);
            if (it != positions.end()) {
                width = std::max(width, it->second + 1);
            }
        }
        return width;
    }
};

template <class Error_>
Columns ParseColumns(AtfReader& reader, std::int64_t fieldsPerRow, std::initializer_list<const char*> required) {
    std::vector<std::string> record;
    NextOrEnd(reader, record);
    Columns columns;
    for (std::size_t i = 0; i < record.size(); ++i) {
        // Checked before the field count, because a header left over from a too low header count
        // would otherwise be reported as a wrong number of fields.
        if (record[i].find('=') != std::string::npos) {
            throw Error_("field name contains \"=\"; check the number of headers");
        }
    }
    if (static_cast<std::int64_t>(record.size()) != fieldsPerRow) {
        throw Error_("number of fields per row doesn't match header");
    }
    for (std::size_t i = 0; i < record.size(); ++i) {
        columns.positions[record[i]] = i;
    }
    for (const char* name : required) {
        if (!columns.Has(name)) {
            throw Error_(std::string(name) + " field is missing");
        }
    }
    return columns;
}

/// Doubled-row coordinate of a 1-based (row, column) by the GAL block type;
/// GPR files always use rule "2".
std::int64_t DoubledRow(const std::string& blockType, std::int64_t row, std::int64_t column) {
    // Compared with 0, not 1, because the remainder of a negative odd number is -1.
    const bool odd = column % 2 != 0;
    if (blockType == "2") {
        // Row 3 becomes 4 in column 1 and 5 in column 2; rule "1" below swaps the two.
        return odd ? 2 * row - 2 : 2 * row - 1;
    }
    if (blockType == "1") {
        return odd ? 2 * row - 1 : 2 * row - 2;
    }
    return row - 1;
}

// The lookup assumes that ParseColumns has checked the name and the caller the row's width.
std::string LookupField(const std::vector<std::string>& record, const Columns& columns, const char* name) {
    return record[columns.At(name)];
}

/// The largest Row or Column (either sign) a layout may name: far beyond any
/// slide, and small enough that the doubled-row arithmetic cannot overflow.
constexpr std::int64_t kMaxGridIndex = std::int64_t{1} << 30;

/// The Row or Column field of a data row.
/// @throws Error_ "<name> <value> is outside the layout grid (-N to N)".
template <class Error_>
std::int64_t GridIndex(const std::vector<std::string>& record, const Columns& columns, const char* name) {
    const std::int64_t value = ParseInteger(LookupField(record, columns, name));
    if (value < -kMaxGridIndex || value > kMaxGridIndex) {
        throw Error_(std::string(name) + " " + std::to_string(value) + " is outside the layout grid (-" +
                     std::to_string(kMaxGridIndex) + " to " + std::to_string(kMaxGridIndex) + ")");
    }
    return value;
}

// The version has to be known before the block maps, since it selects their defaults. It is handed
// out because the caller also needs it to pick the fiducial table; an unlisted GAL file counts as
// version 2.
HeaderBlock ReadGPRHeaderBlock(AtfReader& reader, GPRHeaders& headers, int& version) {
    HeaderBlock block = parseHeaders(reader);
    headers.Barcode = HeaderValue(block.headers, "Barcode");
    headers.GALFile = HeaderValue(block.headers, "GalFile");
    version = SlideVersionOfGALFile(headers.GALFile).value_or(2);
    headers.Maps = ParseBlockMaps(block.headers, version);
    return block;
}

} // namespace

// The whole name must match, case included; a name with a folder in front gives nullopt.
// std::less<> lets find take the string_view without a temporary string.
std::optional<int> SlideVersionOfGALFile(std::string_view name) {
    static const std::map<std::string, int, std::less<>> kGALNameMap = {
        {"Orvane.gal", 0},
        {"Quenby-2_COMBINED.gal", 1},
        {"Quenby-6_COMBINED.gal", 2},
        {"lumora-v5.gal", 3},
    };
    const auto it = kGALNameMap.find(name);
    if (it == kGALNameMap.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Version 0 uses one block for both kinds: C1 is 1 and 1, C2 is 2 and 2. Versions 1 and 2 pair an
// odd fiducial block with the next even oligo block: in version 2, B1 is 3 and 4. Other versions,
// 3 among them, get empty maps, so their areas have to come from the file's own headers.
BlockMaps DefaultBlockMaps(int version) {
    static const std::map<int, std::vector<std::string>> kAreaNumMap = {
        {0, {"C1", "C2", "D1", "D2", "E1", "E2"}},
        {1, {"B1", "B2", "C1", "C2", "D1", "D2", "E1", "E2"}},
        {2, {"A1", "B1", "C1", "D1"}},
    };
    BlockMaps maps;
    const auto it = kAreaNumMap.find(version);
    if (it == kAreaNumMap.end()) {
        return maps;
    }
    for (std::size_t n = 0; n < it->second.size(); ++n) {
        const auto area = it->second[n];
        const auto k = static_cast<std::int64_t>(n);
        if (version == 0) {
            maps.Fiducials[area] = k + 1;
            maps.Oligos[area] = k + 1;
        } else {
            maps.Fiducials[area] = 2 * k + 1;
            maps.Oligos[area] = 2 * k + 2;
        }
    }
    return maps;
}

// The pointer leads into Areas and must not outlive this GAL; null means there are no areas.
const GPR* GAL::GetDefaultGPR() const { return Areas.empty() ? nullptr : &Areas.begin()->second; }

// Reads headers such as Block3 into geometry. The result holds blocks 1 to blockCount in order
// with no gaps, so block b sits at index b - 1, as ParseGAL expects.
std::vector<BlockInfo> ParseGALBlockInfo(const std::map<std::string, std::string>& headers, std::int64_t blockCount) {
    static const std::set<std::string> kOther = {"BlockCount", "BlockType", "BlockMapFiducials", "BlockMapOligos"};
    std::map<std::int64_t, BlockInfo> found;
    for (const auto& [name, value] : headers) {
        // rfind from 0 tests just the beginning of the name. Apart from the listed names, one that
        // begins with Block must go on with a number, so an unknown one is refused rather than
        // ignored.
        if (name.rfind("Block", 0) != 0 || kOther.count(name) != 0) {
            continue;
        }
        long long number = 0;
        if (!TryParseInteger(std::string_view(name).substr(5), number)) {
            throw GALFormatError("header " + QuoteText(name) + " is not an allowed block info header");
        }
        if (number < 1 || number > blockCount) {
            throw GALFormatError("header " + QuoteText(name) + " has an invalid block number " +
                                 std::to_string(number) + "; expected block numbers 1-" + std::to_string(blockCount));
        }
        const auto values = Split(TrimSpace(value), ", ");
        if (values.size() < 7) {
            throw GALFormatError("header " + QuoteText(name) + " must hold 7 values; it holds " +
                                 std::to_string(values.size()));
        }
        BlockInfo info;
        info.BlockNum = number;
        info.XOrigin = ParseFloat32(values[0]);
        info.YOrigin = ParseFloat32(values[1]);
        info.Diameter = ParseFloat32(values[2]);
        info.XFeatures = ParseInteger(values[3]);
        info.XSpacing = ParseFloat32(values[4]);
        info.YFeatures = ParseInteger(values[5]);
        info.YSpacing = ParseFloat32(values[6]);
        found[number] = info;
    }
    // Every block needs its geometry; the list is built only once that holds,
    // so a huge BlockCount never allocates more than the headers hold.
    for (std::int64_t b = 1; b <= blockCount; ++b) {
        if (found.count(b) == 0) {
            throw GALFormatError("Block" + std::to_string(b) + " header is missing");
        }
    }
    std::vector<BlockInfo> blocks;
    blocks.reserve(found.size());
    for (auto& [number, info] : found) {
        blocks.push_back(info);
    }
    return blocks;
}

GAL ParseGAL(const std::string& path) {
    const std::string text = ReadWholeFile(path);
    // The reader keeps a view of text, so text must stay alive until the last row is read.
    AtfReader reader(text);
    const HeaderBlock block = parseHeaders(reader);
    GAL gal;
    gal.Headers = parseGALHeaders(block.headers);
    const std::vector<BlockInfo> geometry = ParseGALBlockInfo(block.headers, gal.Headers.BlockCount);
    const Columns columns =
        ParseColumns<GALFormatError>(reader, block.fieldsPerRow, {"Block", "Column", "Row", "Name"});
    // The table is chosen from the path, folders included, and is used only when the file names no
    // fiducials itself.
    const FiducialLocations& table = path.find("lumora-v5") != std::string::npos ? FidLocXL() : FidLoc5k();
    // All mapped areas get empty lists up front: an area without spots still appears, and the
    // dereference of SpotLists further down has a value to work on.
    for (const auto& [area, b] : gal.Headers.Maps.Fiducials) {
        gal.Areas[area].SpotLists.emplace();
    }
    for (const auto& [area, b] : gal.Headers.Maps.Oligos) {
        gal.Areas[area].SpotLists.emplace();
    }
    const std::size_t needed = columns.NeededWidth({"Block", "Column", "Row", "Name"});

    std::vector<std::string> record;
    while (reader.Next(record)) {
        // Two tests, because a repeated column name makes them differ: with Block, Column, Row,
        // Name, Name there are 4 distinct names, but Name is read from position 4 and needs 5
        // fields.
        if (record.size() < columns.Distinct() || record.size() < needed) {
            continue;
        }
        const std::int64_t blockNum = ParseInteger(LookupField(record, columns, "Block"));
        const std::int64_t row = GridIndex<GALFormatError>(record, columns, "Row");
        const std::int64_t column = GridIndex<GALFormatError>(record, columns, "Column");
        const std::int64_t doubledRow = DoubledRow(gal.Headers.BlockType, row, column);
        // Must come before the geometry lookup, which uses blockNum - 1 as an index.
        if (blockNum < 1 || blockNum > gal.Headers.BlockCount) {
            throw GALFormatError("data row names block " + std::to_string(blockNum) + "; expected block numbers 1-" +
                                 std::to_string(gal.Headers.BlockCount));
        }
        const BlockInfo& info = geometry[static_cast<std::size_t>(blockNum - 1)];
        // Points at a key of the map, not at a copy, so the map must not change while area is in
        // use. Fiducial blocks are searched first.
        const std::string* area = nullptr;
        for (const auto& [name, b] : gal.Headers.Maps.Fiducials) {
            if (b == blockNum) {
                area = &name;
                break;
            }
        }
        if (area == nullptr) {
            for (const auto& [name, b] : gal.Headers.Maps.Oligos) {
                if (b == blockNum) {
                    area = &name;
                    break;
                }
            }
        }
        if (area == nullptr) {
            throw GALFormatError(
                "GAL headers not formatted correctly. Block numbers and area map header do not match.");
        }
        Spot spot;
        spot.X = static_cast<float>(column - 1) * info.XSpacing + info.XOrigin;
        // A doubled row is half a row spacing: doubled row 3 at a spacing of 200 lies 300 beyond
        // the origin.
        spot.Y = ((static_cast<float>(doubledRow) * info.YSpacing) * 0.5f) + info.YOrigin;
        spot.Row = doubledRow;
        spot.Col = column - 1;
        spot.Diameter = info.Diameter;
        const std::string name = LookupField(record, columns, "Name");
        Spots& lists = *gal.Areas[*area].SpotLists;
        // Names from the FiducialNames header win over the fixed words below, so a listed EMPTY or
        // FRAME is a fiducial under its own name.
        if (gal.Headers.FidNames.count(name) != 0) {
            spot.FiducialName = name;
            lists.Fiducial.Add(std::move(spot));
        } else if (name == "FRAME" || name == "MICROSPHERE") {
            // Once the file lists its own names, the pattern table is left out and the spot gets
            // no name from it.
            if (gal.Headers.FidNames.empty()) {
                spot.FiducialName = FiducialNameAt(table, spot.Row, spot.Col);
            }
            lists.Fiducial.Add(std::move(spot));
        } else if (name == "EMPTY" || name.empty()) {
            continue;
        } else {
            lists.Oligo.Add(std::move(spot));
        }
    }
    return gal;
}

// Stops after the header block: SpotLists is left as constructed, and the column line and the rows
// are not checked.
GPR ParseGPRHeadersFromReader(std::string_view text) {
    AtfReader reader(text);
    GPR gpr;
    gpr.Headers.emplace();
    int version = 2;
    ReadGPRHeaderBlock(reader, *gpr.Headers, version);
    return gpr;
}

// The temporary string lives until the call returns, which is as long as the view is needed.
GPR ParseGPRHeadersFromFile(const std::string& path) { return ParseGPRHeadersFromReader(ReadWholeFile(path)); }

GPR ParseGPRFromReader(std::string_view text, const std::string& area) {
    AtfReader reader(text);
    GPR gpr;
    gpr.Headers.emplace();
    int version = 2;
    const HeaderBlock block = ReadGPRHeaderBlock(reader, *gpr.Headers, version);
    const auto fid = gpr.Headers->Maps.Fiducials.find(area);
    const auto oli = gpr.Headers->Maps.Oligos.find(area);
    // The area needs a block in both maps; one alone is refused before a data row is read.
    if (fid == gpr.Headers->Maps.Fiducials.end() || oli == gpr.Headers->Maps.Oligos.end()) {
        throw InvalidAreaError(area);
    }
    const std::int64_t fidBlock = fid->second;
    const std::int64_t oligoBlock = oli->second;
    const Columns columns =
        ParseColumns<GPRFormatError>(reader, block.fieldsPerRow, {"Block", "Column", "Row", "X", "Y", "Dia.", "Name"});
    // Version 1 and version 2, which also stands for unlisted GAL files, share the 5k table.
    const FiducialLocations& table = version == 0 ? FidLoc1k() : version == 3 ? FidLocXL() : FidLoc5k();
    const bool hasFlags = columns.Has("Flags");
    const std::size_t needed = columns.NeededWidth({"Block", "Column", "Row", "X", "Y", "Dia.", "Name", "Flags"});

    Spots& lists = gpr.SpotLists.emplace();
    std::vector<std::string> record;
    while (reader.Next(record)) {
        if (record.size() < columns.Distinct() || record.size() < needed) {
            continue;
        }
        long long blockNum = 0;
        // A Block field that is no integer skips the row here, whereas ParseGAL throws.
        if (!TryParseInteger(LookupField(record, columns, "Block"), blockNum)) {
            continue;
        }
        // Rows of other areas leave before their remaining fields are parsed, so bad numbers there
        // do not matter.
        if (blockNum != fidBlock && blockNum != oligoBlock) {
            continue;
        }
        const std::int64_t row = GridIndex<GPRFormatError>(record, columns, "Row");
        const std::int64_t column = GridIndex<GPRFormatError>(record, columns, "Column");
        Spot spot;
        spot.X = ParseFloat32(LookupField(record, columns, "X"));
        spot.Y = ParseFloat32(LookupField(record, columns, "Y"));
        spot.Diameter = ParseFloat32(LookupField(record, columns, "Dia."));
        // Comes after the numbers, so a flagged row with an unreadable X, Y or Dia. still throws.
        // A nonzero flag drops the spot.
        if (hasFlags && ParseInteger(LookupField(record, columns, "Flags")) != 0) {
            continue;
        }
        spot.Row = DoubledRow("2", row, column);
        spot.Col = column - 1;
        const std::string name = LookupField(record, columns, "Name");
        // The block decides as well as the name. With fiducial block 3 and oligo block 4, FRAME in
        // block 3 is a fiducial, FRAME in block 4 falls through to the oligos, and an ordinary
        // name in block 3 is dropped. If both are the same block, as in the version 0 defaults,
        // the name alone decides.
        if ((name == "FRAME" || name == "MICROSPHERE") && blockNum == fidBlock) {
            spot.FiducialName = FiducialNameAt(table, spot.Row, spot.Col);
            lists.Fiducial.Add(std::move(spot));
        } else if (name == "EMPTY" || name.empty() || blockNum != oligoBlock) {
            continue;
        } else {
            lists.Oligo.Add(std::move(spot));
        }
    }
    return gpr;
}

// An unknown area is noticed only after the whole file has been read into memory.
GPR ParseGPRFromFile(const std::string& path, const std::string& area) {
    return ParseGPRFromReader(ReadWholeFile(path), area);
}

} // namespace peltakit::gpr
