/*
 * Indexes the genes and transcript parts of annotation tables, answers window lookups on them and
 * shapes the results for display. The builders turn rows into shared constant features, list them
 * per contig in row order and then derive running maxima of the ends, so rows must arrive sorted
 * by start within a contig. FeaturesIn resolves coordinates to contig indexes and gathers the
 * overlaps; GetGeneUIFeatures joins genes to transcript parts through gene_id. Finished queries
 * can be kept in two process-wide maps guarded by one mutex. GetFlankedCoordinates separately
 * widens and clamps a window.
 */
#include "server/api/utils/gene_query.h"

#include "server/api/utils/genome_cache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace server::api::utils {

namespace genes = peltakit::peltaio::genes;
using peltakit::peltaio::Coordinate;
using peltakit::peltaio::Scaffold;

namespace {

// Lives at namespace scope so that ListOf can return a reference for a contig without features; a
// temporary would dangle.
const FeatureList kNoFeatures;

const FeatureList& ListOf(const std::unordered_map<std::int64_t, FeatureList>& map, std::int64_t contig) {
    const auto it = map.find(contig);
    return it == map.end() ? kNoFeatures : it->second;
}

// Ends of 100, 40 and 120 become 100, 100 and 120, which never fall and so can be searched by
// bisection. Entry i belongs to feature i, so a list changed later needs its maxima rebuilt.
detail::MaxEndMap RunningMaxEnds(const std::unordered_map<std::int64_t, FeatureList>& ref_map) {
    detail::MaxEndMap out;
    for (const auto& [contig, list] : ref_map) {
        std::vector<std::int64_t>& ends = out[contig];
        ends.reserve(list.size());
        std::int64_t best = std::numeric_limits<std::int64_t>::min();
        for (const FeaturePtr& f : list) {
            best = std::max(best, f->End);
            ends.push_back(best);
        }
    }
    return out;
}

// Features of `list` (ascending by start) that end at or after `from` and
// start before `to`, in list order. Ends are not sorted, so the features
// ending at or after `from` are found through the running maximum of the
// ends, which is sorted: none before its first position at or above `from`
// qualifies.
void AppendOverlapping(const FeatureList& list, const std::vector<std::int64_t>* max_ends, std::int64_t from,
                       std::optional<std::int64_t> to, FeatureList& out) {
    // Starts ascend, so the first feature starting at or after `to` closes the range.
    const auto stop =
        to ? std::partition_point(list.begin(), list.end(), [&](const FeaturePtr& f) { return f->Start < *to; })
           : list.end();
    auto it = list.begin();
    // The maxima serve only to skip ahead. When they are absent or differ in length from the list,
    // the scan starts at the first feature and finds the same features more slowly.
    if (max_ends != nullptr && max_ends->size() == list.size()) {
        it += std::partition_point(max_ends->begin(), max_ends->end(), [&](std::int64_t e) { return e < from; }) -
              max_ends->begin();
    }
    // The skip can pass `stop` when a feature ends before it starts; < then ends the loop at once,
    // where != would run off the list.
    for (; it < stop; ++it) {
        // Later features may still end too early: with ends 100, 40, 120 and `from` 50, the scan
        // begins at the 100 and drops the 40 here.
        if ((*it)->End >= from) {
            out.push_back(*it);
        }
    }
}

const std::vector<std::int64_t>* MaxEndsOf(const detail::MaxEndMap& map, std::int64_t contig) {
    const auto it = map.find(contig);
    return it == map.end() ? nullptr : &it->second;
}

FeatureList FeaturesInWindow(const Scaffold* scaffold, const std::unordered_map<std::int64_t, FeatureList>& ref_map,
                             const detail::MaxEndMap& max_ends, const Coordinate& start, const Coordinate& end) {
    if (scaffold == nullptr) {
        throw GeneQueryError("query has no scaffold");
    }
    // Contigs are ordered by their index in the scaffold, not by name, so names are resolved
    // before the two ends are compared.
    const std::int64_t cs = scaffold->GetContigIndexByName(start.Chrom);
    const std::int64_t ce = scaffold->GetContigIndexByName(end.Chrom);
    // Equal bases pass: a window from 100 to 100 finds a gene spanning 50 to 150, but not one
    // starting at 100, because the end bound is exclusive.
    if (ce < cs || (cs == ce && end.Base < start.Base)) {
        throw GeneQueryError("End comes before start");
    }
    FeatureList out;
    if (cs == ce) {
        AppendOverlapping(ListOf(ref_map, cs), MaxEndsOf(max_ends, cs), start.Base, end.Base, out);
        return out;
    }
    AppendOverlapping(ListOf(ref_map, cs), MaxEndsOf(max_ends, cs), start.Base, std::nullopt, out);
    for (std::int64_t c = cs + 1; c < ce; ++c) {
        const FeatureList& middle = ListOf(ref_map, c);
        out.insert(out.end(), middle.begin(), middle.end());
    }
    // The window enters this contig at its beginning, so the lowest value lets each end pass and
    // no maxima are needed.
    AppendOverlapping(ListOf(ref_map, ce), nullptr, std::numeric_limits<std::int64_t>::min(), end.Base, out);
    return out;
}

// The first attribute with the tag decides, even when it trims to nothing. Quotes and spaces
// inside the value stay.
std::string AttributeText(const genes::GffFeature& feature, std::string_view tag) {
    for (const auto& [t, value] : feature.Attributes) {
        if (t != tag) {
            continue;
        }
        const auto first = value.find_first_not_of("\" ");
        // Without this return, substr would be called with npos and throw.
        if (first == std::string::npos) {
            return "";
        }
        const auto last = value.find_last_not_of("\" ");
        return value.substr(first, last - first + 1);
    }
    return "";
}

} // namespace

FeaturePtr GeneQuery::FeatureById(const std::string& id) const {
    const auto it = IdMap.find(id);
    return it == IdMap.end() ? nullptr : it->second;
}

FeatureList GeneQuery::FeaturesByName(const std::string& name) const {
    const auto it = NameMap.find(name);
    return it == NameMap.end() ? FeatureList{} : it->second;
}

FeatureList GeneQuery::FeaturesIn(const Coordinate& start, const Coordinate& end) const {
    return FeaturesInWindow(Scaffold.get(), RefMap, MaxEnds, start, end);
}

std::vector<std::array<std::string, 2>> GeneQuery::GeneNameTuples() const {
    std::vector<std::array<std::string, 2>> out;
    out.reserve(IdMap.size());
    for (const std::string& id : IdOrder) {
        if (const FeaturePtr f = FeatureById(id)) {
            // For a repeated id, IdMap holds the last row, so the position comes from the first
            // row and the name from the last.
            out.push_back({id, GetFeatureGeneName(*f)});
        }
    }
    // A query assembled without IdOrder still lists every id.
    if (out.size() != IdMap.size()) {
        // Starting over avoids listing an id twice; the order is then that of the hash map, which
        // is unspecified.
        out.clear();
        for (const auto& [id, f] : IdMap) {
            out.push_back({id, GetFeatureGeneName(*f)});
        }
    }
    return out;
}

FeatureList TranscriptQuery::FeaturesIn(const Coordinate& start, const Coordinate& end) const {
    return FeaturesInWindow(Scaffold.get(), RefMap, MaxEnds, start, end);
}

GeneQuery NewGeneQuery(const genes::GeneAnnotations& table) {
    GeneQuery q = GetBlankGeneQuery(table.Scaffold);
    std::vector<std::int64_t> stack;
    std::optional<std::int64_t> contig;
    for (std::size_t i = 0; i < table.Len(); ++i) {
        genes::GffFeature f = table.Get(i); // checks the columns and the reference
        const std::int64_t ref = table.Refs[i];
        // An empty optional differs from any value, so the first row enters here too. Lanes
        // restart at 0 whenever the contig changes, which is why a contig's rows must be adjacent.
        if (contig != ref) {
            stack.clear();
            contig = ref;
        }
        // The display lane: compare with every stacked end from the top
        // down, and for each one the gene starts at or after, drop the top
        // entry (not the one compared).
        for (std::size_t j = stack.size(); j-- > 0;) {
            if (f.Start >= stack[j]) {
                stack.pop_back();
            }
        }
        stack.push_back(f.End);
        SetFeatureZ(f, static_cast<int>(stack.size() - 1));

        const std::string id = GetFeatureGeneId(f);
        const std::string name = GetFeatureGeneName(f);
        // The lane, id and name must be taken care of before this line, which moves from f and
        // makes the feature const. The three indexes then share one object.
        auto shared = std::make_shared<const genes::GffFeature>(std::move(f));
        // Must precede the assignment to IdMap, which creates the entry and would make each id
        // look already seen.
        if (q.IdMap.find(id) == q.IdMap.end()) {
            q.IdOrder.push_back(id);
        }
        q.IdMap[id] = shared;
        q.RefMap[ref].push_back(shared);
        q.NameMap[name].push_back(std::move(shared));
    }
    // Runs after the last row because AppendOverlapping uses the maxima only if they match the
    // finished list in length.
    q.MaxEnds = RunningMaxEnds(q.RefMap);
    return q;
}

TranscriptQuery NewTranscriptQuery(const genes::TranscriptAnnotations& table) {
    TranscriptQuery q = GetBlankTranscriptQuery(table.Scaffold);
    for (std::size_t i = 0; i < table.Len(); ++i) {
        genes::GffFeature f = table.Get(i);
        q.RefMap[table.Refs[i]].push_back(std::make_shared<const genes::GffFeature>(std::move(f)));
    }
    q.MaxEnds = RunningMaxEnds(q.RefMap);
    return q;
}

// Copies the scaffold, so the query does not depend on the table's lifetime. A lookup on the blank
// query still resolves names and checks their order, then returns no features.
GeneQuery GetBlankGeneQuery(const Scaffold& scaffold) {
    GeneQuery q;
    q.Scaffold = std::make_shared<const Scaffold>(scaffold);
    return q;
}

TranscriptQuery GetBlankTranscriptQuery(const Scaffold& scaffold) {
    TranscriptQuery q;
    q.Scaffold = std::make_shared<const Scaffold>(scaffold);
    return q;
}

namespace {

// Hands out the map without locking, so callers must already hold GenomeCacheLock().
std::unordered_map<std::string, std::shared_ptr<const GeneQuery>>& GeneCache() {
    static std::unordered_map<std::string, std::shared_ptr<const GeneQuery>> cache;
    return cache;
}

std::unordered_map<std::string, std::shared_ptr<const TranscriptQuery>>& TranscriptCache() {
    static std::unordered_map<std::string, std::shared_ptr<const TranscriptQuery>> cache;
    return cache;
}

} // namespace

std::shared_ptr<const GeneQuery> GetCachedGeneQuery(const peltakit::nimbal::PeltaGeneAnnotations& record) {
    std::lock_guard<std::mutex> lock(GenomeCacheLock());
    const auto it = GeneCache().find(record.Hash);
    // The shared pointer is copied before the lock is released, so a query in use survives the
    // replacement of its entry.
    return it == GeneCache().end() ? nullptr : it->second;
}

void SetCachedGeneQuery(const peltakit::nimbal::PeltaGeneAnnotations& record, std::shared_ptr<const GeneQuery> query) {
    std::lock_guard<std::mutex> lock(GenomeCacheLock());
    GeneCache()[record.Hash] = std::move(query);
}

std::shared_ptr<const TranscriptQuery>
GetCachedTranscriptQuery(const peltakit::nimbal::PeltaTranscriptAnnotations& record) {
    std::lock_guard<std::mutex> lock(GenomeCacheLock());
    const auto it = TranscriptCache().find(record.Hash);
    return it == TranscriptCache().end() ? nullptr : it->second;
}

void SetCachedTranscriptQuery(const peltakit::nimbal::PeltaTranscriptAnnotations& record,
                              std::shared_ptr<const TranscriptQuery> query) {
    std::lock_guard<std::mutex> lock(GenomeCacheLock());
    TranscriptCache()[record.Hash] = std::move(query);
}

// GetFeatureZ reads the first "Z", so a second call on the same feature leaves the reported lane
// as it was.
void SetFeatureZ(genes::GffFeature& feature, int lane) { feature.Attributes.emplace_back("Z", std::to_string(lane)); }

int GetFeatureZ(const genes::GffFeature& feature) {
    for (const auto& [tag, value] : feature.Attributes) {
        if (tag != "Z") {
            continue;
        }
        int lane = 0;
        const char* begin = value.data();
        const char* end = begin + value.size();
        const auto [ptr, ec] = std::from_chars(begin, end, lane);
        // A value such as 12a stops before the end, and one too large for int sets ec; both count
        // as no lane.
        if (value.empty() || ec != std::errc() || ptr != end) {
            return -1;
        }
        return lane;
    }
    return -1;
}

std::string GetFeatureGeneName(const genes::GffFeature& feature) { return AttributeText(feature, "gene_name"); }
std::string GetFeatureGeneId(const genes::GffFeature& feature) { return AttributeText(feature, "gene_id"); }

std::string StrandText(int strand) {
    switch (strand) {
    case 1: return "+";
    case -1: return "-";
    case 0: return ".";
    default: return "undefined";
    }
}

void to_json(nlohmann::ordered_json& j, const GenericFeature& f) {
    j = nlohmann::ordered_json{{"start", f.Start}, {"end", f.End}, {"strand", f.Strand}};
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
void to_json(nlohmann::ordered_json& j, const TranscriptUIFeature& f) {
    j = nlohmann::ordered_json::object();
    j["id"] = f.Id;
    // Creating the array first makes a transcript without exons serialize as [] and not lose the
    // key.
    j["exons"] = nlohmann::ordered_json::array();
    for (const GenericFeature& e : f.Exons) {
        j["exons"].push_back(e);
    }
    j["utrs"] = nlohmann::ordered_json::array();
    for (const GenericFeature& u : f.UTRs) {
        j["utrs"].push_back(u);
    }
    j["start"] = f.Start;
    j["end"] = f.End;
}

void to_json(nlohmann::ordered_json& j, const GeneUIFeature& f) {
    j = nlohmann::ordered_json::object();
    j["id"] = f.Id;
    j["name"] = f.Name;
    j["chrom"] = f.Chrom;
    j["start"] = f.Start;
    j["end"] = f.End;
    j["Z"] = f.Z;
    j["strand"] = f.Strand;
    j["transcript"] = f.Transcript ? nlohmann::ordered_json(*f.Transcript) : nlohmann::ordered_json(nullptr);
}

GeneUIFeature NewGeneUIFeature(const genes::GffFeature& gene) {
    GeneUIFeature out;
    out.Id = GetFeatureGeneId(gene);
    out.Name = GetFeatureGeneName(gene);
    out.Chrom = gene.SeqId;
    out.Start = gene.Start;
    out.End = gene.End;
    out.Z = GetFeatureZ(gene);
    out.Strand = StrandText(gene.Strand);
    return out;
}

// Groups the parts by gene_id once, so each gene needs one lookup and not a scan of all parts.
std::vector<GeneUIFeature> GetGeneUIFeatures(const FeatureList& genes_in, const FeatureList& transcripts) {
    std::unordered_map<std::string, FeatureList> groups;
    for (const FeaturePtr& t : transcripts) {
        groups[GetFeatureGeneId(*t)].push_back(t);
    }
    std::vector<GeneUIFeature> out;
    out.reserve(genes_in.size());
    for (const FeaturePtr& g : genes_in) {
        GeneUIFeature record = NewGeneUIFeature(*g);
        const auto it = groups.find(GetFeatureGeneId(*g));
        if (it != groups.end() && !it->second.empty()) {
            const FeatureList& parts = it->second;
            TranscriptUIFeature t;
            // The id comes from the first part alone, so parts with differing transcript ids are
            // merged under the first one's.
            t.Id = AttributeText(*parts.front(), "transcript_id");
            t.Start = parts.front()->Start;
            t.End = parts.front()->End;
            for (const FeaturePtr& p : parts) {
                const GenericFeature part{p->Start, p->End, StrandText(p->Strand)};
                if (p->Type == "exon") {
                    t.Exons.push_back(part);
                }
                if (p->Type == "UTR") {
                    t.UTRs.push_back(part);
                }
                // Parts of other types widen the span too, although neither list holds them.
                t.Start = std::min(t.Start, p->Start);
                t.End = std::max(t.End, p->End);
            }
            // A lone part from 9 to 5 leaves start 9 and end 5, which become 5 and 9.
            if (t.Start > t.End) {
                std::swap(t.Start, t.End);
            }
            record.Transcript = std::move(t);
        }
        out.push_back(std::move(record));
    }
    return out;
}

namespace {

// A decimal integer with an optional sign, wholly consumed.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed by hand. A lone +
    // becomes empty and is rejected.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A finite decimal number with an optional sign, wholly consumed.
std::optional<double> ParseNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // std::from_chars also reads inf and nan, which the finiteness test turns away.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    // Overflow needs operands of the same sign, so the sign of b alone tells which limit was
    // passed.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// `v` (already rounded) as a 64-bit integer, saturated at the type's range.
std::int64_t SaturatingCast(double v) {
    constexpr double kLimit = 9223372036854775807.0; // 2^63, the first value out of range
    // Casting a double outside the integer range is undefined, so both ends are tested first.
    // -2^63 itself fits, hence the strict < below against >= here.
    if (v >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (v < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(v);
}

} // namespace

// For example, "10bp" on 5 to 20 gives -5 to 30; the start is clamped to 1 and, on a contig ending
// at 25, the end to 25.
std::pair<Coordinate, Coordinate> GetFlankedCoordinates(const Scaffold& scaffold, std::string_view flanking,
                                                        const Coordinate& start, const Coordinate& end) {
    // Returns before the contig lookup, so empty text does not throw for an unknown chrom.
    if (flanking.empty()) {
        return {start, end};
    }
    Coordinate s = start;
    Coordinate e = end;
    if (flanking.ends_with("bp")) {
        const auto n = ParseInteger(flanking.substr(0, flanking.size() - 2));
        if (!n || *n < 0) {
            return {start, end};
        }
        s.Base = SaturatingAdd(start.Base, -*n);
        e.Base = SaturatingAdd(end.Base, *n);
    } else if (flanking.ends_with("x")) {
        // Bases on different contigs share no scale, so there is no length to multiply.
        if (start.Chrom != end.Chrom) {
            return {start, end};
        }
        const auto factor = ParseNumber(flanking.substr(0, flanking.size() - 1));
        if (!factor || *factor < 0) {
            return {start, end};
        }
        // Converting before subtracting keeps the difference from overflowing 64 bits. For "0.25x"
        // on 10 to 15, w is 1.25, and rounding outward gives 8 and 17.
        const double w = *factor * (static_cast<double>(end.Base) - static_cast<double>(start.Base));
        s.Base = SaturatingCast(std::floor(static_cast<double>(start.Base) - w));
        e.Base = SaturatingCast(std::ceil(static_cast<double>(end.Base) + w));
    }
    if (s.Base < 1) {
        s.Base = 1;
    }
    // The end may lie on another contig than the start, so its own chrom picks the limit.
    const std::int64_t contig = scaffold.GetContigIndexByName(e.Chrom);
    const std::int64_t last = scaffold.Contigs.at(static_cast<std::size_t>(contig)).Coordinates.End;
    if (e.Base > last) {
        e.Base = last;
    }
    return {s, e};
}

} // namespace server::api::utils
