/*
 * Turns a JSON list of crates into licence notices. RunCrateroll drives the whole path: the file
 * is decoded into records, these are grouped by licence identifier and then by author text, and
 * each identifier's text is fetched once and printed for each of its author groups. The empty
 * identifier is a special key, whose records bring a licence file of their own, read from the
 * crate sources. Records that cannot be grouped are dropped with a line on the report stream,
 * while a bad list or an exception from the fetcher ends the run.
 */
#include "tools/crateroll/crateroll.h"

#include "peltakit/util/json/outside_json.h"
#include "tools/common/log_time.h"
#include "tools/crateroll/license_download.h"
#include "tools/crateroll/license_expression.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace tools::crateroll {

const char* const kUsage = "crateroll: Generate yarn license-disclaimer like\n"
                           "\toutput for Rust dependencies.\n"
                           "\n"
                           "Usage:\n"
                           "    crateroll <license_json> <cargo_src> [options]\n"
                           "    crateroll -h | --help | --version\n"
                           "\n"
                           "Options:\n"
                           "    -h --help       Show this message.\n"
                           "    --version       Show version.";

namespace {

// The record's fields with their JSON keys: one list for reading.
struct FieldKey {
    const char* key;
    // A pointer to member lets one loop fill every field, so a further text field needs a struct
    // member and a line in the table below.
    std::string CargoLicenseRecord::*field;
};
constexpr FieldKey kFields[] = {
    {"name", &CargoLicenseRecord::Name},
    {"version", &CargoLicenseRecord::Version},
    {"authors", &CargoLicenseRecord::Authors},
    {"license", &CargoLicenseRecord::License},
    {"repository", &CargoLicenseRecord::Repository},
    {"license_file", &CargoLicenseRecord::LicenseFile},
    {"description", &CargoLicenseRecord::Description},
};

std::string ReadFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    // Tells a file that cannot be opened from an empty one, as both give empty text.
    ok = in.is_open();
    if (!ok) {
        return "";
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = !in.bad();
    return text;
}

std::string CrateName(const CargoLicenseRecord& r) { return r.Name + " " + r.Version; }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Searching goes on behind the inserted text. Otherwise an author text of "<owner>" put in
        // for "<owner>" would be found again without end.
        pos += to.size();
    }
}

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += parts[i];
    }
    return out;
}

} // namespace

std::vector<CargoLicenseRecord> processCargoLicenseFile(const std::string& path) {
    bool ok = false;
    const std::string text = ReadFile(path, ok);
    if (!ok) {
        throw CrateListError("cannot read " + path);
    }
    nlohmann::json doc;
    try {
        doc = peltakit::util::json::ParseOutsideJson(text, "");
    } catch (const peltakit::util::json::OutsideJsonError& e) {
        // Decoding errors are rethrown as CrateListError, so a caller has one type to catch for
        // anything wrong with the list.
        throw CrateListError("cannot decode " + path + ": " + e.what());
    }
    if (!doc.is_array()) {
        throw CrateListError("cannot decode " + path + ": not a JSON array");
    }
    std::vector<CargoLicenseRecord> records;
    records.reserve(doc.size());
    for (const auto& item : doc) {
        if (!item.is_object()) {
            throw CrateListError("cannot decode " + path + ": an element is not an object");
        }
        CargoLicenseRecord record;
        for (const auto& f : kFields) {
            const auto it = item.find(f.key);
            // A null value counts as an absent key and leaves the field empty.
            if (it == item.end() || it->is_null()) {
                continue;
            }
            if (!it->is_string()) {
                throw CrateListError("cannot decode " + path + ": \"" + f.key + "\" is not text");
            }
            record.*f.field = it->get<std::string>();
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<std::string> getLicenseTypes(const std::string& expression) {
    return ParseLicenseExpression(expression).identifiers;
}

LicenseGroups groupByLicense(const std::vector<CargoLicenseRecord>& records, std::ostream& report) {
    LicenseGroups groups;
    for (const auto& r : records) {
        // The expression goes first: a record with both an expression and a licence file is
        // grouped by the expression alone.
        if (!r.License.empty()) {
            const LicenseExpression e = ParseLicenseExpression(r.License);
            // The branches only report. The loop after them runs in each case, so leaving a record
            // out rests on its identifiers being empty.
            if (e.malformed) {
                report << "crateroll: leaving out " << CrateName(r) << ": cannot read the licence expression \""
                       << r.License << "\"\n";
            } else if (e.identifiers.empty()) {
                report << "crateroll: leaving out " << CrateName(r) << ": the licence expression \"" << r.License
                       << "\" names no licence text (WITH exceptions are not printed)\n";
            } else if (e.has_exception) {
                report << "crateroll: " << CrateName(r) << ": the WITH exception of \"" << r.License
                       << "\" is not printed\n";
            }
            // A record joins the group of each identifier, so "Apache-2.0 AND MIT" puts it under
            // both and it gets a notice with each text.
            for (const auto& id : e.identifiers) {
                groups[id].push_back(r);
            }
        } else if (!r.LicenseFile.empty()) {
            groups[""].push_back(r);
        } else {
            report << "crateroll: leaving out " << CrateName(r) << ": neither licence expression nor licence file\n";
        }
    }
    return groups;
}

LicenseAuthorGroups groupByLicenseAuthor(const std::vector<CargoLicenseRecord>& records, std::ostream& report) {
    LicenseAuthorGroups result;
    for (auto& [id, list] : groupByLicense(records, report)) {
        // The entry is made before the authors are looked at, so an identifier whose records all
        // lack authors stays in the result with an empty map.
        auto& by_author = result[id];
        for (const auto& r : list) {
            // A record in several groups is reported once for each, and the identifier in brackets
            // tells those lines apart.
            if (r.Authors.empty()) {
                report << "crateroll: leaving out " << CrateName(r) << (id.empty() ? "" : " (" + id + ")")
                       << ": empty authors\n";
                continue;
            }
            by_author[r.Authors].push_back(r);
        }
    }
    return result;
}

std::string downloadLicense(const std::string& identifier) {
    return HttpGet(LicenseTextUrl(LicenseBaseUrl(), identifier));
}

std::string printYarnLike(const std::string& license_text, const std::string& authors,
                          const std::vector<CargoLicenseRecord>& records, int year) {
    std::vector<std::string> names;
    std::vector<std::string> sources;
    for (const auto& r : records) {
        names.push_back(r.Name);
        // A single source stands alone; with more, each gets its crate's name, as in "r1 (alpha),
        // r2 (beta)".
        sources.push_back(records.size() > 1 ? r.Repository + " (" + r.Name + ")" : r.Repository);
    }
    std::string text = license_text;
    // The year goes in before the authors, so a "<year>" inside an author text is left as it is.
    ReplaceAll(text, "<year>", std::to_string(year));
    ReplaceAll(text, "<owner>", authors);
    ReplaceAll(text, "<copyright holders>", authors);
    return "\nThe following software may be included in this product: " + Join(names, ", ") +
           ".\nA copy of the source code may be downloaded from " + Join(sources, ", ") +
           ".\nThis software contains the following license and notice below:\n\n" + text + "\n";
}

void RunCrateroll(const std::string& license_json, const std::string& cargo_src, const LicenseFetcher& fetch,
                  std::ostream& out, std::ostream& report) {
    // Decoding and grouping finish before the first notice, so a bad list prints nothing on out.
    const LicenseAuthorGroups groups = groupByLicenseAuthor(processCargoLicenseFile(license_json), report);
    const int year = common::CurrentLocalYear();
    // std::map keeps identifiers and author texts in byte order.
    for (const auto& [id, by_author] : groups) {
        if (!id.empty()) {
            // Fetched once for all author groups of the identifier. If this throws, the notices of
            // earlier identifiers have already been written to out.
            const std::string text = fetch(id);
            for (const auto& [authors, records] : by_author) {
                out << printYarnLike(text, authors, records, year) << "\n";
            }
            continue;
        }
        for (const auto& [authors, records] : by_author) {
            // Each crate here has its own file, so crates of the same author still get separate
            // notices, each with a list of one record.
            for (const auto& r : records) {
                bool ok = false;
                // Crate eta 2.0.0 with the file LICENSE-OWN is read from
                // <cargo_src>/eta-2.0.0/LICENSE-OWN.
                const std::string text = ReadFile(cargo_src + "/" + r.Name + "-" + r.Version + "/" + r.LicenseFile, ok);
                if (!ok) {
                    continue;
                }
                out << printYarnLike(text, authors, {r}, year) << "\n";
            }
        }
        // The empty identifier sorts first in the map, so the notices from files are flushed
        // before the first fetch begins.
        out.flush();
    }
    out.flush();
}

} // namespace tools::crateroll
