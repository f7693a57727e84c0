/*
 * Counts barcodes by antibody isotype, either for each chain on its own or for heavy and light
 * chains paired within an exact clonotype, over the whole dataset or per sample. The unpaired path
 * adds each query row straight to its isotype. The paired path first gathers all rows per exact
 * clonotype and only then counts those with exactly one heavy and one light isotype. LoadIsotypes
 * picks among the four combinations from the form, and the to_json functions shape the result.
 */
#include "server/api/trevik/summary/isotypes.h"

#include "server/api/common/renderer.h"
#include "server/api/trevik/summary/charts.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/trevik/utils/samples.h"

#include <cctype>

namespace server::api::trevik::summary {

using nlohmann::ordered_json;
namespace ds = peltakit::trevikfile::ds;

namespace {

struct IsotypesForm {
    std::string Path;
    bool Paired = false;
    std::string SampleType;
    static const api::utils::FormFields<IsotypesForm>& Fields() {
        static const api::utils::FormFields<IsotypesForm> fields{
            api::utils::Field("Path", &IsotypesForm::Path),
            api::utils::Field("Paired", &IsotypesForm::Paired),
            api::utils::Field("SampleType", &IsotypesForm::SampleType),
        };
        return fields;
    }
};

// Both light-chain tables exist from the start, so the answer shows IGK and IGL with zeros even
// when no pair was found.
IsotypeCounts PairedZero() {
    IsotypeCounts c;
    c.IGK.emplace();
    c.IGL.emplace();
    return c;
}

// Sets only the unpaired table; callers dereference it without a check and rely on this.
IsotypeCounts UnpairedZero() {
    IsotypeCounts c;
    c.Unpaired.emplace();
    return c;
}

} // namespace

void to_json(ordered_json& j, const UnpairedIsotypeCounts& v) {
    j = ordered_json{{"IGHA", v.IGHA}, {"IGHD", v.IGHD}, {"IGHE", v.IGHE}, {"IGHG", v.IGHG},
                     {"IGHM", v.IGHM}, {"IGK", v.IGK},   {"IGL", v.IGL}};
}

// Writes only the tables that are set, so paired and unpaired answers carry different keys.
void to_json(ordered_json& j, const IsotypeCounts& v) {
    j = ordered_json::object();
    if (v.IGK) {
        j["IGK"] = *v.IGK;
    }
    if (v.IGL) {
        j["IGL"] = *v.IGL;
    }
    if (v.Unpaired) {
        j["unpaired"] = *v.Unpaired;
    }
}

void to_json(ordered_json& j, const SampleIsotypeCounts& v) {
    j = ordered_json::object();
    j["samples"] = v.Samples ? ordered_json(*v.Samples) : ordered_json(nullptr);
    j["isotypes"] = ordered_json::array();
    for (const auto& c : v.Isotypes) {
        j["isotypes"].push_back(ordered_json(c));
    }
}

// Gives 1 for a heavy chain, 2 for a light chain and 0 for a name not in the table. The match is
// case-sensitive.
unsigned IsotypeChainType(const std::string& isotype) {
    static const std::map<std::string, unsigned> table = {{"IGHA", 1}, {"IGHD", 1}, {"IGHE", 1}, {"IGHG", 1},
                                                          {"IGHM", 1}, {"IGKC", 2}, {"IGLC", 2}};
    const auto it = table.find(isotype);
    return it == table.end() ? 0 : it->second;
}

// Ignores case, and passes over names it does not know without an error. The light constants IGKC
// and IGLC are counted under IGK and IGL.
void addUnpairedIsotype(UnpairedIsotypeCounts& counts, const std::string& isotype, std::int64_t barcodes) {
    std::string name = isotype;
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (name.size() != 4) {
        return;
    }
    if (name == "IGHA") {
        counts.IGHA += barcodes;
    } else if (name == "IGHD") {
        counts.IGHD += barcodes;
    } else if (name == "IGHE") {
        counts.IGHE += barcodes;
    } else if (name == "IGHG") {
        counts.IGHG += barcodes;
    } else if (name == "IGHM") {
        counts.IGHM += barcodes;
    } else if (name == "IGKC") {
        counts.IGK += barcodes;
    } else if (name == "IGLC") {
        counts.IGL += barcodes;
    }
}

// The light chain picks the table and the heavy chain picks the counter inside it: IGKC with IGHG
// and 12 barcodes adds 12 to IGHG under IGK.
void addPairedIsotype(IsotypeCounts& counts, const std::string& light, const std::string& heavy,
                      std::int64_t barcodes) {
    std::string name = light;
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (name.size() != 4) {
        return;
    }
    if (name == "IGKC") {
        if (!counts.IGK) {
            counts.IGK.emplace();
        }
        addUnpairedIsotype(*counts.IGK, heavy, barcodes);
    } else if (name == "IGLC") {
        if (!counts.IGL) {
            counts.IGL.emplace();
        }
        addUnpairedIsotype(*counts.IGL, heavy, barcodes);
    }
}

// Records isotypes per exact clonotype, split into heavy and light. The first row of a type stores
// its name and barcodes; later ones only raise Count, which is enough because
// updateCountsFromIsosPerExactCl drops entries whose Count is not 1.
void populateIsoCounts(IsosPerExactCl& map, const std::string& isotype, std::int64_t exact_id, std::int64_t barcodes) {
    const unsigned type = isotype.size() == 4 ? IsotypeChainType(isotype) : 0;
    if (type == 0) {
        return;
    }
    auto& entry = map[exact_id];
    auto it = entry.find(type);
    if (it == entry.end()) {
        entry.emplace(type, IsotypeBarcodeCounts{1, isotype, barcodes});
    } else {
        ++it->second.Count;
    }
}

// Counts an exact clonotype only when its pairing is unambiguous. One IGHM and one IGKC row
// qualify; a second heavy row, or no light row, leaves the clonotype out. The barcodes added are
// those of the heavy row.
void updateCountsFromIsosPerExactCl(IsotypeCounts& counts, const IsosPerExactCl& map) {
    for (const auto& [id, entry] : map) {
        const auto heavy = entry.find(1);
        const auto light = entry.find(2);
        if (heavy == entry.end() || light == entry.end()) {
            continue;
        }
        if (heavy->second.Count != 1 || light->second.Count != 1) {
            continue;
        }
        addPairedIsotype(counts, light->second.Chain, heavy->second.Chain, heavy->second.Barcodes);
    }
}

IsotypeCounts getIsotypeCounts(ds::Reader& reader) {
    IsotypeCounts out = UnpairedZero();
    for (const auto& row : reader.GetIsotypeCounts()) {
        addUnpairedIsotype(*out.Unpaired, row.Isotype, row.Frequency);
    }
    return out;
}

// The map must be complete before counting starts, since a later row can still rule out a
// clonotype that looked paired.
IsotypeCounts getPairedIsotypeCounts(ds::Reader& reader) {
    IsosPerExactCl map;
    for (const auto& row : reader.GetIsotypesByExactClonotype()) {
        populateIsoCounts(map, row.Isotype, row.ExactClonotypeId, row.Frequency);
    }
    IsotypeCounts out = PairedZero();
    updateCountsFromIsosPerExactCl(out, map);
    return out;
}

// No value means that the sample type has no samples, which LoadIsotypes answers as JSON null.
// Otherwise the isotype entries follow the order of Samples.
std::optional<SampleIsotypeCounts> getMultiSampleIsotypeCounts(ds::Reader& reader, const std::string& sample_type) {
    const auto names = utils::GetSortedSampleNamesAndGemWells(reader, sample_type);
    if (names.Ordered.empty()) {
        return std::nullopt;
    }
    SampleIsotypeCounts out;
    out.Samples = names.Ordered;
    out.Isotypes.assign(names.Ordered.size(), UnpairedZero());
    for (const auto& row : reader.GetIsotypeCountsByGemWell()) {
        const auto s = names.GemWellToIndex.find(row.GemWell);
        // Rows from gem wells outside this sample type are left out of the counts.
        if (s == names.GemWellToIndex.end()) {
            continue;
        }
        addUnpairedIsotype(*out.Isotypes[s->second].Unpaired, row.Isotype, row.Frequency);
    }
    return out;
}

std::optional<SampleIsotypeCounts> getMultiSamplePairedIsotypeCounts(ds::Reader& reader,
                                                                     const std::string& sample_type) {
    const auto names = utils::GetSortedSampleNamesAndGemWells(reader, sample_type);
    if (names.Ordered.empty()) {
        return std::nullopt;
    }
    SampleIsotypeCounts out;
    out.Samples = names.Ordered;
    out.Isotypes.assign(names.Ordered.size(), PairedZero());
    // One map per sample, so an exact clonotype found in two samples is tested for pairing in each
    // of them separately.
    std::vector<IsosPerExactCl> maps(names.Ordered.size());
    for (const auto& row : reader.GetExactIsotypesByGemWell()) {
        const auto s = names.GemWellToIndex.find(row.GemWell);
        if (s == names.GemWellToIndex.end()) {
            continue;
        }
        populateIsoCounts(maps[s->second], row.Isotype, row.ExactClonotypeId, row.Frequency);
    }
    for (std::size_t s = 0; s < maps.size(); ++s) {
        updateCountsFromIsosPerExactCl(out.Isotypes[s], maps[s]);
    }
    return out;
}

common::Handler LoadIsotypes(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::RunWithDataset<IsotypesForm>(
            w, r, *renderer, utils::StrictDecoder(), [&](const IsotypesForm& form, ds::Reader& reader) {
                if (!form.SampleType.empty()) {
                    const auto counts = form.Paired ? getMultiSamplePairedIsotypeCounts(reader, form.SampleType)
                                                    : getMultiSampleIsotypeCounts(reader, form.SampleType);
                    renderer->JSON(w, 200, counts ? ordered_json(*counts) : ordered_json(nullptr));
                    return;
                }
                // Samples stays unset and is written as null, and the isotypes list holds a single
                // entry for the whole dataset.
                SampleIsotypeCounts answer;
                answer.Isotypes.push_back(form.Paired ? getPairedIsotypeCounts(reader) : getIsotypeCounts(reader));
                renderer->JSON(w, 200, ordered_json(answer));
            });
    };
}

} // namespace server::api::trevik::summary
