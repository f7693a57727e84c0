/*
 * Turns a CSV of feature names or ids into named gene lists matched against a dataset, and writes
 * such lists back as CSV, behind one import and one export route. An import loads the dataset's
 * features into case-folded lookups, parses the rows, and settles the columns from the first row
 * or, failing that, from the first row that matches a known feature. A row then finds the builder
 * of its list and adds the records it matches, by id when an id column is known and by name
 * otherwise. Builders live for one import and carry the ids seen so far, so a repeated id is
 * caught.
 */
#include "server/api/nimbal/genelist/genelist.h"

#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/json_binder.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/text_case.h"
#include "peltakit/util/csv/csv.h"
#include "peltakit/util/file/regular_file.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/utils/export_handler.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/nimbal/utils/replacing_file.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace server::api::nimbal::genelist {

namespace nb = peltakit::nimbal;
namespace csv = peltakit::util::csv;

namespace {

constexpr std::string_view kImportedCombineMethod = "log2max";
// The type a name must have when the row has no type cell. It keeps an antibody that shares a
// gene's name out of a plain list of names.
constexpr std::string_view kDefaultFeatureType = "Gene Expression";

std::string ReadWholeFile(const std::string& path) { return peltakit::util::ReadRegularFile(path, "gene list file"); }

/// Columns named by the file (-1: none).
struct Columns {
    // Without this column the whole file becomes one list, named after the file.
    int List = -1;
    int Name = -1;
    // When known, rows are matched by id alone and the name column just supplies the display name.
    int Id = -1;
    int Type = -1;
};

// Runs on the first row whether or not it is a header; cells that are no known title are ignored,
// so a data row normally leaves all four at -1. The titles are compared in lower case, and a later
// cell overwrites an earlier one of the same kind: "Gene,Name" gives Name = 1. The export's own
// header "List,Name,ID,FeatureType" gives 0, 1, 2 and 3.
Columns DetectHeader(const std::vector<std::string>& row) {
    Columns columns;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string cell = nb::LowerCase(row[i]);
        const int position = static_cast<int>(i);
        if (cell == "list") {
            columns.List = position;
        } else if (cell == "gene" || cell == "name") {
            columns.Name = position;
        } else if (cell == "ensembl" || cell == "id") {
            columns.Id = position;
        } else if (cell == "featuretype") {
            columns.Type = position;
        }
    }
    return columns;
}

/// The cell of `row` at `column`, or none when the column is not known or
/// the row is too short to hold it (rows may differ in length).
const std::string* Cell(const std::vector<std::string>& row, int column) {
    if (column < 0 || static_cast<std::size_t>(column) >= row.size()) {
        return nullptr;
    }
    return &row[static_cast<std::size_t>(column)];
}

// A list under construction. SeenIds holds the ids of List.Genes exactly as spelled there, and
// AddRecords keeps the two in step.
struct ListBuilder {
    nb::GeneList List;
    std::unordered_set<std::string> SeenIds;
};

/// The dataset's features, with lookups by lower-cased name and id.
struct DatasetFeatures {
    std::vector<std::string> Names;
    std::vector<std::string> Ids;
    std::vector<std::string> Types;
    // One name can belong to several features, so a lookup gives all their positions, in rising
    // order.
    std::unordered_map<std::string, std::vector<std::size_t>> ByName;
    std::unordered_map<std::string, std::size_t> ById;
};

// Builds the lookups once per import, so that a row costs a hash lookup instead of a scan over the
// features. The stored values are positions that index Names, Ids and Types alike.
DatasetFeatures ReadDatasetFeatures(nb::NimbalReader& reader) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    DatasetFeatures features;
    features.Names = nb::formats::ReadFeatureNames(reader, matrix);
    features.Ids = nb::formats::ReadFeatureIds(reader, matrix);
    features.Types = nb::formats::ReadFeatureTypes(reader, matrix, static_cast<std::int64_t>(features.Ids.size()));
    // A position taken from one lookup is used on all three vectors without a further check, so
    // unequal lengths must stop here.
    if (features.Names.size() != features.Ids.size() || features.Types.size() != features.Ids.size()) {
        throw std::runtime_error("dataset feature names, ids and types differ in length");
    }
    for (std::size_t f = 0; f < features.Ids.size(); ++f) {
        features.ByName[nb::LowerCase(features.Names[f])].push_back(f);
        // Of two ids that differ only in case, the later feature wins.
        features.ById[nb::LowerCase(features.Ids[f])] = f;
    }
    return features;
}

std::vector<std::vector<std::string>> ParseGeneListRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    try {
        rows = csv::ReadAll(text);
    } catch (const csv::CsvError&) {
        // The parser's own message is dropped in favour of one text for the user, answered as a
        // client error.
        throw GeneListError("Gene list not formatted as CSV.");
    }
    // Callers take rows.front() without a check and rely on this refusal. A file of blank lines
    // ends here too.
    if (rows.empty()) {
        throw GeneListError("Empty gene list supplied.");
    }
    return rows;
}

/// Without a name or id header, the columns of the first row that holds a
/// known id or name (the last such cell of each kind wins).
void GuessNameAndIdColumns(const std::vector<std::vector<std::string>>& rows, const DatasetFeatures& features,
                           Columns& columns) {
    // One of the two columns is enough to match rows, so a header that names either is taken at
    // its word and the data is not searched.
    if (columns.Name >= 0 || columns.Id >= 0) {
        return;
    }
    for (const auto& row : rows) {
        bool matched = false;
        // The row is searched to its end even after a match, so one row can settle both columns.
        // With the rows "nothing,here" and "x,ENSG2", the first matches nothing and the second
        // sets Id to 1.
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string cell = nb::LowerCase(row[i]);
            if (features.ById.count(cell) != 0) {
                columns.Id = static_cast<int>(i);
                matched = true;
            }
            if (features.ByName.count(cell) != 0) {
                columns.Name = static_cast<int>(i);
                matched = true;
            }
        }
        if (matched) {
            break;
        }
    }
    if (columns.Name < 0 && columns.Id < 0) {
        throw GeneListError("Could not identify feature names or IDs that match this file.");
    }
}

/// The builder of the list named `name`, added at the end when new.
ListBuilder& ListNamed(const std::string& name, std::vector<ListBuilder>& lists,
                       std::map<std::string, std::size_t>& positions) {
    // The map holds positions, not pointers, because growing the vector moves the builders. For
    // the same reason the returned reference holds just until the next call that adds a list.
    // try_emplace leaves a known name's position alone, so lists.size() is used for a new name
    // only, where it is the slot filled by the push_back below.
    auto [where, added] = positions.try_emplace(name, lists.size());
    if (added) {
        ListBuilder builder;
        builder.List.Name = name;
        builder.List.CombineMethod = std::string(kImportedCombineMethod);
        lists.push_back(std::move(builder));
    }
    return lists[where->second];
}

/// The dataset feature a row names by id (none when it names no known id).
std::vector<nb::GeneRecord> RecordsById(const std::vector<std::string>& row, const Columns& columns,
                                        const DatasetFeatures& features) {
    const std::string* id_cell = Cell(row, columns.Id);
    if (id_cell == nullptr) {
        return {};
    }
    const auto found = features.ById.find(nb::LowerCase(*id_cell));
    if (found == features.ById.end()) {
        return {};
    }
    const std::size_t f = found->second;
    const std::string* name_cell = Cell(row, columns.Name);
    const std::string* type_cell = Cell(row, columns.Type);
    nb::GeneRecord record;
    // An empty name cell falls back to the dataset's name, but a type cell that is present is
    // taken even when empty. This lets an exported gene with an empty type read back unchanged.
    record.Name = (name_cell != nullptr && !name_cell->empty()) ? *name_cell : features.Names[f];
    // The id keeps the file's spelling, not the dataset's, and the duplicate check therefore sees
    // it as written.
    record.Id = *id_cell;
    record.Type = type_cell != nullptr ? *type_cell : features.Types[f];
    return {std::move(record)};
}

/// Every dataset feature of the row's type that carries the name the row
/// gives (names are not unique).
std::vector<nb::GeneRecord> RecordsByName(const std::vector<std::string>& row, const Columns& columns,
                                          const DatasetFeatures& features) {
    const std::string* name_cell = Cell(row, columns.Name);
    if (name_cell == nullptr) {
        return {};
    }
    const auto found = features.ByName.find(nb::LowerCase(*name_cell));
    if (found == features.ByName.end()) {
        return {};
    }
    const std::string* type_cell = Cell(row, columns.Type);
    // The type is compared exactly, unlike names and ids. A present but empty cell asks for
    // features whose type is empty, not for the default.
    const std::string wanted = type_cell != nullptr ? *type_cell : std::string(kDefaultFeatureType);
    std::vector<nb::GeneRecord> records;
    for (const std::size_t f : found->second) {
        if (features.Types[f] != wanted) {
            continue;
        }
        nb::GeneRecord record;
        record.Name = *name_cell;
        record.Id = features.Ids[f];
        record.Type = wanted;
        records.push_back(std::move(record));
    }
    return records;
}

// Throws at the first id already in the list, which ends the whole import. Ids are compared as
// spelled, and matching by name can collide too: if "CD3E" and "cd3e" are two features, the first
// of two rows with these names adds both, and the second row then repeats them.
void AddRecords(std::vector<nb::GeneRecord> records, ListBuilder& target) {
    for (nb::GeneRecord& record : records) {
        if (!target.SeenIds.insert(record.Id).second) {
            throw GeneListError("Detected duplicate rows with the same feature ID in the same list.");
        }
        target.List.Genes.push_back(std::move(record));
    }
}

/// The lists that matched at least one feature, in the order the file first
/// named them.
std::vector<nb::GeneList> NonEmptyLists(std::vector<ListBuilder>& lists) {
    std::vector<nb::GeneList> kept;
    for (ListBuilder& builder : lists) {
        if (!builder.List.Genes.empty()) {
            kept.push_back(std::move(builder.List));
        }
    }
    if (kept.empty()) {
        throw GeneListError("No names or IDs from the feature lists match this file.");
    }
    return kept;
}

} // namespace

const api::utils::FormFields<GeneImportForm>& GeneImportForm::Fields() {
    // Built on the first call and shared by later ones. The strict decoder refuses a query key
    // that is not listed here.
    static const api::utils::FormFields<GeneImportForm> fields{
        api::utils::Field("Path", &GeneImportForm::Path),
        api::utils::Field("ImportPath", &GeneImportForm::ImportPath),
    };
    return fields;
}

const api::utils::FormFields<GeneExportForm>& GeneExportForm::Fields() {
    static const api::utils::FormFields<GeneExportForm> fields{
        api::utils::Field("ExportPath", &GeneExportForm::ExportPath),
    };
    return fields;
}

void from_json(const nlohmann::json& j, NimbalGeneExportListInfo& info) {
    const nlohmann::json* lists = api::utils::FindKey(j, "geneLists");
    // Cleared before the early return, so that an absent or null "geneLists" yields no lists even
    // if `info` held some.
    info.GeneLists.clear();
    if (lists == nullptr || lists->is_null()) {
        return;
    }
    info.GeneLists = nb::FromJsonValue<std::vector<nb::GeneList>>(*lists, "geneLists");
}

nlohmann::ordered_json ToJson(const NimbalGeneExportListInfo& info) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["geneLists"] = nb::ToJsonValue(info.GeneLists);
    return answer;
}

std::vector<nb::GeneList> ImportGeneListCSV(const std::string& path, nb::NimbalReader& reader) {
    // Read ahead of the dataset, so an unreadable path fails before the features are loaded.
    const std::string text = ReadWholeFile(path);
    const DatasetFeatures features = ReadDatasetFeatures(reader);
    const std::vector<std::vector<std::string>> rows = ParseGeneListRows(text);
    // The first row is not removed after this. It passes through the loop below like the others
    // and adds nothing unless its cells match a feature.
    Columns columns = DetectHeader(rows.front());
    GuessNameAndIdColumns(rows, features, columns);

    // The extension stays: "/data/mine.csv" gives the list name "mine.csv".
    const std::string single_list_name = std::filesystem::path(path).filename().string();
    std::vector<ListBuilder> lists;
    std::map<std::string, std::size_t> list_positions;
    for (const auto& row : rows) {
        std::string list_name = single_list_name;
        if (columns.List >= 0) {
            const std::string* cell = Cell(row, columns.List);
            if (cell == nullptr) {
                continue; // a row too short to name its list belongs to none
            }
            list_name = *cell;
        }
        // The list exists once a row names it, even if none of its rows match.
        ListBuilder& target = ListNamed(list_name, lists, list_positions);
        // The choice holds for the whole file. With an id column, a row whose id is unknown adds
        // nothing, even if its name would match.
        AddRecords(columns.Id >= 0 ? RecordsById(row, columns, features) : RecordsByName(row, columns, features),
                   target);
    }
    return NonEmptyLists(lists);
}

void ExportGeneListCSV(const std::string& path, const std::vector<nb::GeneList>& lists) {
    utils::ReplacingFile file(path);
    csv::Writer writer(file.Stream());
    writer.WriteRow({"List", "Name", "ID", "FeatureType"});
    for (const nb::GeneList& list : lists) {
        for (const nb::GeneRecord& gene : list.Genes) {
            writer.WriteRow({list.Name, gene.Name, gene.Id, gene.Type});
        }
    }
    // The rows must have reached the stream before Commit puts the new file in the target's place.
    // An exception before that point leaves the target as it was.
    writer.Flush();
    file.Commit();
}

common::Handler GeneListImportHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        GeneImportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        const auto reader = utils::GetLoadReaderFromForm(form.Path);
        NimbalGeneExportListInfo info;
        // The import works on the reader by reference, so `reader` has to outlive this call. A
        // GeneListError passes through here and is not caught.
        info.GeneLists = ImportGeneListCSV(form.ImportPath, *reader);
        renderer->JSON(w, 200, ToJson(info));
    };
}

common::Handler GeneListExportHandler(const common::RendererPtr& renderer) {
    return utils::ExportHandler<GeneExportForm>(renderer, [](const common::Request& r, const GeneExportForm& form) {
        NimbalGeneExportListInfo info;
        // The body is decoded in full before the export starts, so a malformed one fails without
        // touching the target.
        api::utils::UnmarshalJSONFromBody(r, info);
        ExportGeneListCSV(form.ExportPath, info.GeneLists);
    });
}

} // namespace server::api::nimbal::genelist
