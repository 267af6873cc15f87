// The keyword loader's measurements: [[measured]] files read as `quon import` reads them and
// placed on the run's clock, a measured sample as a zone's start, the outdoor air and a source's
// rate over time, the instruments whose view of the model the outputs show, and [pm].
#include "src/model/keyword_read.h"

#include "quon/constants.h"
#include "quon/measurements.h"
#include "src/model/sources.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

namespace quon {
namespace keyword {

namespace {

namespace m = quon::measure;
using namespace std::string_literals;

// The importer's words for its command-line options, as the keys of a [[measured]] entry.
std::string in_project_terms(std::string text) {
    static const std::pair<const char*, const char*> names[] = {
        {"--instrument NAME", "measured.layout"},
        {"--instrument", "measured.layout"},
        {"--sample-s", "measured.sample_s"},
        {"--stamp", "measured.stamp"},
        {"--date-order", "measured.date_order"},
        {"--density", "measured.density_g_cm3"},
        {"--shape-factor", "measured.shape_factor"},
        {"--timezone", "measured.timezone"},
        {"--skip-nan", "measured.skip_nan = true"},
        {"--open-edge", "measured.open_edge_um"},
        {"--diameter-type", "measured.diameter_type"},
        {"--counts", "measured.counts"},
        {"--optical-table", "measured.optical_table"},
        {"--geometric", "measured.geometric = true"},
        {"--start", "time.start"},
    };
    for (const auto& [from, to] : names)
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + std::string(to).size()))
            text.replace(at, std::string(from).size(), to);
    return text;
}

[[noreturn]] void refuse_measured(const m::MeasurementError& e) {
    const std::string what = in_project_terms(e.what());
    throw Error(e.kind, in_project_terms(e.text), e.file, e.project_line, source_name, what);
}

std::string choice_text(const Section& s, const char* k, const std::vector<std::string>& names) {
    const auto i = s.choice(k, names);
    s.note(k);
    return i ? names[*i] : std::string();
}

bool boolean(const Section& s, const char* k) {
    const toml::node* n = s.node(k);
    if (!n) return false;
    if (!n->is_boolean()) s.wrong_type(k, "true or false");
    s.note(k);
    return n->as_boolean()->get();
}

double positive(const Section& s, const char* k, double fallback) {
    if (!s.has(k)) return fallback;
    const double v = *s.real(k);
    s.check(v > 0, k, "it must be above 0");
    s.note(k);
    return v;
}

// A CSV of optical_um,geometric_um named by key k.
std::vector<std::pair<double, double>> optical_table(const Section& s, const char* k,
                                                     std::string& path) {
    path = *s.string(k);
    s.note(k);
    std::istringstream in(read_text_file(s, k, path));
    try {
        return m::read_optical_table(in, path);
    } catch (const m::MeasurementError& e) {
        refuse_measured(e);
    }
}

// A CSV of time_s,number_cm3: totals over time, as a series of one-channel samples.
bool read_totals(const std::string& text, const std::string& path, bool skip_nan, MeasuredData& d,
                 Reader& r, const Origin& at) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    bool header = false;
    int negatives = 0, skipped = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (!header) {
            if (t != "time_s,number_cm3") return false;
            header = true;
            continue;
        }
        const std::size_t comma = line.find(',');
        const std::string fields[2] = {trim(line.substr(0, comma)),
                                       comma == std::string::npos ? ""
                                                                  : trim(line.substr(comma + 1))};
        const int columns[2] = {1, static_cast<int>(comma) + 2};
        if (comma == std::string::npos || fields[1].find(',') != std::string::npos)
            refuse({path, number}, "this line is not two fields, time_s,number_cm3");
        double values[2];
        bool missing = false;
        for (int f = 0; f < 2; ++f) {
            const std::string& x = fields[f];
            char* end = nullptr;
            values[f] = std::strtod(x.c_str(), &end);
            const bool nan = x.empty() || x == "NaN" || x == "nan" || x == "NA";
            if (f == 1 && nan) {
                if (!skip_nan)
                    refuse({path, number, columns[f]},
                           "number_cm3 has no value (NaN or empty); give measured.skip_nan = true "
                           "to leave such rows out (they are counted)");
                missing = true;
                break;
            }
            if (x.empty() || end != x.c_str() + x.size() || !std::isfinite(values[f]))
                refuse({path, number, columns[f]}, "\"" + x + "\" is not a number (" +
                                                       (f == 0 ? "time_s" : "number_cm3") + ")");
        }
        if (missing) {
            ++skipped;
            continue;
        }
        if (!d.samples.empty() && !(values[0] > d.samples.back().time_s))
            refuse({path, number, 1}, "time_s = " + shortest(values[0]) + " follows " +
                                          shortest(d.samples.back().time_s) +
                                          " s; the times must increase");
        MeasuredData::Sample s;
        s.time_s = values[0];
        s.number_cm3 = {values[1]};
        s.line = number;
        if (values[1] < 0) ++negatives;
        d.samples.push_back(s);
    }
    if (!header) return false;
    if (d.samples.empty()) refuse({path, number}, "the series of totals has no rows");
    d.totals = true;
    if (skipped > 0)
        r.warn(at, "measured",
               path + ": " + std::to_string(skipped) + " row(s) without a value left out");
    if (negatives > 0) d.notes.push_back(std::to_string(negatives) + " total(s) below 0");
    return true;
}

// The file of d read: a series of totals, or what `quon import` reads, on the run's clock.
void load(Reader& r, const Section& s, const char* k, Inputs& in, const m::ImportOptions& options,
          MeasuredData& d) {
    d.text = read_text_file(s, k, d.path);
    const Origin at = s.origin(k);
    if (read_totals(d.text, d.path, options.skip_nan, d, r, at)) return;
    m::MeasuredTable table;
    try {
        table = m::import_text(d.text, d.path, options);
    } catch (const m::MeasurementError& e) {
        refuse_measured(e);
    }
    for (const std::string& w : table.warnings) r.warn(at, s.key(k), in_project_terms(w));
    if (!table.has_time_s)
        refuse(at, s.key(k) + " = \"" + d.path +
                       "\": its samples have no times on the run's clock; give time.start (ISO "
                       "8601 with its offset), and measured.timezone for a file whose times carry "
                       "no offset" +
                       (in.start.empty() ? "" : " (the file's times could not be placed by it)"));
    d.diameter_type = m::name(table.spectra.front().diameter_type);
    d.density_g_cm3 = options.density_g_cm3;
    d.shape_factor = options.shape_factor > 0 ? options.shape_factor : 1.0;
    d.optical_table = options.optical_table;
    for (const m::Spectrum& sp : table.spectra) {
        MeasuredData::Sample x;
        x.time_s = sp.time_s;
        x.sample_s = sp.sample_s;
        x.zone = sp.zone;
        x.line = sp.line;
        for (const m::Channel& c : sp.channels) {
            x.lower_um.push_back(c.lower_um);
            x.upper_um.push_back(c.upper_um);
        }
        x.number_cm3 = sp.number_cm3;
        x.dN_dlog10Dp_cm3 = sp.dN_dlog10Dp_cm3;
        d.samples.push_back(std::move(x));
    }
}

m::ImportOptions import_options(const Section& s, const Inputs& in) {
    m::ImportOptions o;
    o.start = in.start;
    const std::string layout = choice_text(
        s, "layout",
        {"auto", "aim", "nanoscan", "grimm", "grimm-software", "pms5003", "sps30", "table"});
    if (!layout.empty()) m::parse_layout(layout, o.layout);
    if (const auto zone = s.string("timezone")) {
        o.timezone = *zone;
        s.note("timezone");
        m::TimeZone z;
        std::string why;
        if (!m::parse_timezone(*zone, z, why)) s.not_allowed("timezone", why);
    }
    o.sample_s = positive(s, "sample_s", 0);
    const std::string stamp = choice_text(s, "stamp", {"start", "middle", "end"});
    o.stamp = stamp == "start"    ? m::Stamp::start
              : stamp == "middle" ? m::Stamp::middle
              : stamp == "end"    ? m::Stamp::end
                                  : m::Stamp::unknown;
    const std::string order = choice_text(s, "date_order", {"mdy", "dmy"});
    o.date_order = order == "mdy"   ? m::DateOrder::mdy
                   : order == "dmy" ? m::DateOrder::dmy
                                    : m::DateOrder::unknown;
    const std::string counts = choice_text(s, "counts", {"differential", "cumulative"});
    o.counts = counts == "differential" ? m::Counts::differential
               : counts == "cumulative" ? m::Counts::cumulative
                                        : m::Counts::unknown;
    o.density_g_cm3 = positive(s, "density_g_cm3", 0);
    o.shape_factor = positive(s, "shape_factor", 1);
    o.skip_nan = boolean(s, "skip_nan");
    o.open_edge_um = positive(s, "open_edge_um", 0);
    const std::string type =
        choice_text(s, "diameter_type", {"mobility", "aerodynamic", "optical", "geometric"});
    if (!type.empty()) {
        o.diameter_type_given = true;
        m::parse_diameter_type(type, o.diameter_type);
    }
    o.to_geometric = boolean(s, "geometric");
    if (s.has("optical_table"))
        o.optical_table = optical_table(s, "optical_table", o.optical_table_name);
    return o;
}

// The entry a key names: a [[measured]] entry by its name, else a file read with the importer's
// defaults (named by its path).
std::size_t named_measured(Reader& r, const Section& s, const char* k, Inputs& in) {
    const auto value = s.string(k);
    if (!value) s.wrong_type(k, "a [[measured]] entry's name or a file's name");
    s.note(k);
    for (std::size_t i = 0; i < in.measured.size(); ++i)
        if (in.measured[i].name == *value) return i;
    MeasuredData d;
    d.name = *value;
    d.path = *value;
    m::ImportOptions o;
    o.start = in.start;
    load(r, s, k, in, o, d);
    in.measured.push_back(std::move(d));
    return in.measured.size() - 1;
}

// The samples a model input takes from d: those of zone (when the file names zones).
std::vector<const MeasuredData::Sample*>
samples_of(const Section& s, const char* k, const MeasuredData& d, const std::string& zone) {
    std::vector<const MeasuredData::Sample*> out;
    std::vector<std::string> zones;
    for (const MeasuredData::Sample& x : d.samples)
        if (!x.zone.empty() && std::find(zones.begin(), zones.end(), x.zone) == zones.end())
            zones.push_back(x.zone);
    for (const MeasuredData::Sample& x : d.samples)
        if (zones.empty() || x.zone == zone) out.push_back(&x);
    if (out.empty())
        refuse(s.origin(k), s.key(k) + " = \"" + d.name + "\": " + d.path + " holds samples of " +
                                join_or(zones) +
                                (zone.empty() ? " and this input has no zone to choose by"
                                              : ", none of zone \"" + zone + "\""));
    if (zones.size() > 1 && zone.empty())
        refuse(s.origin(k), s.key(k) + " = \"" + d.name + "\": " + d.path +
                                " holds samples of several zones (" + join_or(zones) +
                                "); give a table of one zone");
    return out;
}

// A sample as channels with stated edges for the model: the closed channels, values below 0 set
// to 0 (counted), the number of an open channel left out (it has no edge).
SizeDistribution channels_of(const MeasuredData::Sample& x, int& negatives, double& open) {
    SizeDistribution size;
    size.from_channels = true;
    for (std::size_t c = 0; c < x.number_cm3.size(); ++c) {
        if (!(x.lower_um[c] > 0) || std::isinf(x.upper_um[c])) {
            open += std::max(0.0, x.number_cm3[c]);
            continue;
        }
        double dn = x.dN_dlog10Dp_cm3[c];
        if (dn < 0) {
            ++negatives;
            dn = 0;
        }
        size.lower_um.push_back(x.lower_um[c]);
        size.upper_um.push_back(x.upper_um[c]);
        size.dN_dlog10Dp_cm3.push_back(dn);
    }
    return size;
}

void require_geometric(const Section& s, const char* k, const MeasuredData& d) {
    if (d.diameter_type == "geometric") return;
    refuse(s.origin(k), s.key(k) + " = \"" + d.name + "\": the diameters of " + d.path + " are " +
                            d.diameter_type +
                            " and the model's are geometric (volume-equivalent); give its "
                            "[[measured]] entry geometric = true, with shape_factor, "
                            "density_g_cm3 or optical_table as the conversion needs");
}

// The mean particle mass of a size distribution over its whole range, ug.
double particle_mass_ug(const SizeDistribution& size, double density_g_cm3) {
    double volume_cm3 = 0;
    if (size.from_table) {
        volume_cm3 = table_volume(size.table) / table_number(size.table);
    } else {
        double weight = 0;
        for (const LogNormalMode& mode : size.modes) weight += mode.number_cm3;
        for (const LogNormalMode& mode : size.modes) {
            const double w = weight > 0 ? mode.number_cm3 / weight
                                        : 1.0 / static_cast<double>(size.modes.size());
            const double s = std::log(mode.gsd);
            volume_cm3 += w * constants::pi_double / 6 * std::pow(mode.gmd_um * 1e-4, 3.0) *
                          std::exp(4.5 * s * s);
        }
    }
    return density_g_cm3 * volume_cm3 * 1e6;
}

// The edges of channels as an array of increasing numbers or of [lower, upper] pairs.
void read_edges(Reader& r, const Section& s, const char* k, Instrument& ins) {
    const toml::node* n = s.node(k);
    const std::string key = s.key(k);
    s.note(k);
    const toml::array* a = n->as_array();
    if (!a) s.wrong_type(k, "an array of edges or of [lower, upper] pairs");
    const bool pairs = !a->empty() && a->get(0)->is_array();
    std::vector<std::pair<double, double>> channels;
    std::vector<Origin> at;
    double last = 0;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const toml::node& e = *a->get(i);
        const Origin o = r.origin_at(e);
        if (pairs) {
            const toml::array* p = e.as_array();
            if (!p || p->size() != 2 || !is_number(*p->get(0)) || !is_number(*p->get(1)))
                refuse(o, key + "[" + std::to_string(i + 1) +
                              "] is not a pair [lower, upper] of numbers");
            const double lo = number_of(*p->get(0)), hi = number_of(*p->get(1));
            if (!(lo > 0) || !(hi > lo) || !std::isfinite(hi))
                refuse(o, key + "[" + std::to_string(i + 1) + "] = [" + shortest(lo) + ", " +
                              shortest(hi) +
                              "] is not allowed; a channel's upper edge lies above its lower "
                              "one, both above 0");
            if (!channels.empty() && lo < channels.back().first)
                refuse(o, key + ": channel " + std::to_string(i + 1) + " (from " + shortest(lo) +
                              " um) lies below channel " + std::to_string(i) + " (from " +
                              shortest(channels.back().first) +
                              " um); channels must be sorted by size");
            if (!channels.empty() && lo < channels.back().second)
                refuse(o, key + ": channel " + std::to_string(i + 1) + " starts at " +
                              shortest(lo) + " um, inside channel " + std::to_string(i) +
                              " (up to " + shortest(channels.back().second) +
                              " um); channels must not overlap");
            channels.push_back({lo, hi});
            continue;
        }
        if (!is_number(e) || !std::isfinite(number_of(e)))
            refuse(o, key + "[" + std::to_string(i + 1) + "] = " + shown(e) +
                          " is not allowed; it must be a finite number");
        const double x = number_of(e);
        if (!(x > 0))
            refuse(o, key + "[" + std::to_string(i + 1) + "] = " + shortest(x) +
                          " is not allowed; an edge lies above 0");
        if (i > 0 && !(x > last))
            refuse(o, key + "[" + std::to_string(i + 1) + "] = " + shortest(x) + " follows " +
                          shortest(last) + "; the edges must increase");
        if (i > 0) channels.push_back({last, x});
        last = x;
    }
    if (channels.empty()) refuse(s.origin(k), key + " holds no channel; give at least two edges");
    for (const auto& [lo, hi] : channels) {
        ins.lower_um.push_back(lo);
        ins.upper_um.push_back(hi);
    }
}

int zone_named(const Inputs& in, const std::string& name) {
    for (std::size_t z = 0; z < in.zones.size(); ++z)
        if (in.zones[z].name == name) return static_cast<int>(z);
    return -1000;
}

std::vector<std::string> zone_names(const Inputs& in) {
    std::vector<std::string> out;
    for (const ZoneInputs& z : in.zones) out.push_back("\"" + z.name + "\"");
    return out;
}

} // namespace

void read_measured(Reader& r, const Section& top, Inputs& in) {
    const Section time = subsection(top, "time");
    if (const auto start = time.string("start")) {
        m::TimePoint t;
        std::string why;
        if (!m::parse_iso8601(*start, t, why, true)) time.not_allowed("start", why);
        in.start = *start;
        time.note("start");
    }
    std::set<std::string> names;
    for (const Section& s : sections(top, "measured")) {
        MeasuredData d;
        d.name = read_name(s, "measured" + std::to_string(in.measured.size() + 1), names);
        if (!s.has("file")) s.missing("file", "an instrument's export or quon's standard table");
        d.path = *s.string("file");
        s.note("file");
        load(r, s, "file", in, import_options(s, in), d);
        in.measured.push_back(std::move(d));
    }
}

void read_measured_zones(Reader& r, const Section& top, Inputs& in) {
    const std::vector<Section> entries = sections(top, "measured");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Section& s = entries[i];
        MeasuredData& d = in.measured[i];
        const bool outdoor = in.outdoor.over_time.source == d.name;
        std::string zone;
        if (r.format == 2 && s.has("zone")) {
            zone = *s.string("zone");
            s.note("zone");
        }
        if (outdoor || zone == "outdoors") {
            if (!zone.empty() && zone != "outdoors")
                s.not_allowed("zone", "outdoor.table_over_time names this entry, so it was "
                                      "measured outdoors; use \"outdoors\" or leave it out");
            d.zone = outdoors;
            continue;
        }
        if (zone.empty()) {
            if (in.zones.size() > 1)
                refuse(s.at, s.key("zone") + " is missing; it is required when the project has "
                                             "several zones (where it was measured)");
            d.zone = 0;
        } else {
            d.zone = zone_named(in, zone);
            if (d.zone < 0)
                s.not_allowed("zone", "it names no zone; use " + join_or(zone_names(in)) +
                                          " or \"outdoors\"");
        }
        d.compared = true;
    }
}

void read_initial_measured(Reader& r, const Section& initial, Inputs& in, ZoneInputs& z) {
    initial.exclusive("measured", {"distribution", "number_cm3", "gmd_um", "gsd", "mode", "table"},
                      "give the start by a measured sample, modes, a table or one mode's keys");
    const std::size_t index = named_measured(r, initial, "measured", in);
    const MeasuredData& d = in.measured[index];
    if (d.totals)
        refuse(initial.origin("measured"),
               initial.key("measured") + " = \"" + d.name + "\": " + d.path +
                   " holds totals over time, no size distribution to start from");
    require_geometric(initial, "measured", d);
    double at = 0;
    if (const toml::node* n = initial.node("at")) {
        if (is_number(*n)) {
            at = *initial.real("at");
        } else if (n->is_string()) {
            m::TimePoint t, start;
            std::string why;
            if (!m::parse_iso8601(n->as_string()->get(), t, why))
                refuse(r.origin_at(*n),
                       initial.key("at") + " = " + shown(*n) + " is not allowed; " + why);
            if (in.start.empty())
                refuse(r.origin_at(*n), initial.key("at") + " = " + shown(*n) +
                                            " is a date and time; it needs time.start, the date "
                                            "and time of t = 0");
            m::parse_iso8601(in.start, start, why, true);
            if (!t.zoned) t = m::in_zone(t, m::TimeZone{start.offset_minutes, ""});
            at = m::seconds_between(start, t);
        } else {
            initial.wrong_type("at", "seconds or an ISO 8601 time");
        }
        initial.note("at");
    }
    const std::vector<const MeasuredData::Sample*> samples =
        samples_of(initial, "measured", d, z.name);
    const MeasuredData::Sample* chosen = nullptr;
    double first = std::numeric_limits<double>::infinity(), last = -first;
    for (const MeasuredData::Sample* x : samples) {
        const double lo = x->time_s - 0.5 * x->sample_s, hi = x->time_s + 0.5 * x->sample_s;
        first = std::min(first, lo);
        last = std::max(last, hi);
        if (chosen == nullptr && at >= lo && at < hi) chosen = x;
    }
    if (chosen == nullptr) {
        const toml::node* n = initial.node("at");
        refuse(n ? r.origin_at(*n) : initial.origin("measured"),
               initial.key("at") + " = " + shortest(at) + " s lies outside every sample of " +
                   d.path + " (the samples span " + shortest(first) + " to " + shortest(last) +
                   " s on the run's clock)");
    }
    MeasuredStart& start = z.measured_start;
    start.given = true;
    start.source = d.name;
    start.at_s = at;
    start.sample_time_s = chosen->time_s;
    start.sample_s = chosen->sample_s;
    z.initial = channels_of(*chosen, start.negatives, start.open_number_cm3);
    if (z.initial.dN_dlog10Dp_cm3.empty())
        refuse(initial.origin("measured"), initial.key("measured") + " = \"" + d.name +
                                               "\": the sample at line " +
                                               std::to_string(chosen->line) + " of " + d.path +
                                               " has no channel with both edges");
    z.initial_given = true;
    z.number_cm3 = 0;
    if (start.negatives > 0)
        r.warn(initial.origin("measured"), initial.key("measured"),
               d.path + ":" + std::to_string(chosen->line) + ": " +
                   std::to_string(start.negatives) +
                   " channel value(s) below 0 set to 0 for the start (" + initial.key("measured") +
                   ")");
    if (start.open_number_cm3 > 0)
        r.warn(initial.origin("measured"), initial.key("measured"),
               d.path + ":" + std::to_string(chosen->line) + ": the open channel's " +
                   shortest(start.open_number_cm3) +
                   " #/cm3 has no edge and is left out of the start (give measured.open_edge_um)");
}

void read_outdoor_over_time(Reader& r, const Section& outdoor, Inputs& in) {
    OutdoorOverTime& over = in.outdoor.over_time;
    const std::size_t index = named_measured(r, outdoor, "table_over_time", in);
    MeasuredData& d = in.measured[index];
    d.zone = outdoors;
    over.source = d.name;
    over.interpolation = read_interpolation(outdoor, "interpolation");
    if (d.totals) {
        outdoor.exclusive("table_over_time", {"number_cm3"},
                          "its totals give the number; give the shape by gmd_um and gsd, "
                          "[[outdoor.mode]] or table");
        if (!outdoor.has("gmd_um") && !outdoor.has("gsd") && !outdoor.has("mode") &&
            !outdoor.has("table"))
            refuse(
                outdoor.origin("table_over_time"),
                outdoor.key("table_over_time") + " = \"" + d.name +
                    "\" gives totals over "
                    "time; give their size distribution's shape by outdoor.gmd_um and outdoor.gsd, "
                    "[[outdoor.mode]] or outdoor.table");
        in.outdoor.size = read_size(outdoor, "number_cm3", false);
        int negatives = 0;
        for (const MeasuredData::Sample& x : d.samples) {
            over.time_s.push_back(x.time_s);
            over.total_cm3.push_back(std::max(0.0, x.number_cm3[0]));
            negatives += x.number_cm3[0] < 0;
        }
        if (negatives > 0)
            r.warn(outdoor.origin("table_over_time"), outdoor.key("table_over_time"),
                   d.path + ": " + std::to_string(negatives) +
                       " total(s) below 0 set to 0 for the outdoor air");
        return;
    }
    outdoor.exclusive("table_over_time", {"number_cm3", "gmd_um", "gsd", "mode", "table"},
                      "its samples give the outdoor size distribution");
    require_geometric(outdoor, "table_over_time", d);
    int negatives = 0;
    double open = 0;
    for (const MeasuredData::Sample* x : samples_of(outdoor, "table_over_time", d, "outdoors")) {
        over.time_s.push_back(x->time_s);
        over.sizes.push_back(channels_of(*x, negatives, open));
    }
    if (negatives > 0)
        r.warn(outdoor.origin("table_over_time"), outdoor.key("table_over_time"),
               d.path + ": " + std::to_string(negatives) +
                   " channel value(s) below 0 set to 0 for the outdoor air");
    if (open > 0)
        r.warn(outdoor.origin("table_over_time"), outdoor.key("table_over_time"),
               d.path + ": the open channel has no edge and is left out of the outdoor air "
                        "(give measured.open_edge_um)");
}

void read_source_rates(const Section& s, Inputs& in, Source& src) {
    const char* forms[] = {"number_rate_per_s", "mass_rate_mg_min", "rate_over_time",
                           "mass_rate_over_time"};
    int given = 0;
    for (const char* k : forms) given += s.has(k);
    const std::string why = "a source's emission is one number rate, mass rate or rate over time";
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) s.exclusive(forms[a], {forms[b]}, why);
    if (given == 0) s.missing("number_rate_per_s", "particles per second");
    const bool mass = s.has("mass_rate_mg_min") || s.has("mass_rate_over_time");
    src.density_g_cm3 = positive(s, "density_g_cm3", in.density_g_cm3);
    if (s.has("density_g_cm3") && !mass)
        s.r.warn(s.origin("density_g_cm3"), s.key("density_g_cm3"),
                 s.key("density_g_cm3") + " is used only with a mass rate");
    // Particles per mg of the whole size distribution.
    const double per_mg = mass ? 1e3 / particle_mass_ug(src.size, src.density_g_cm3) : 0;
    if (s.has("number_rate_per_s")) {
        src.number_rate_per_s = *s.real("number_rate_per_s");
        s.check(src.number_rate_per_s >= 0, "number_rate_per_s", "it must be 0 or above");
        s.note("number_rate_per_s");
    } else if (s.has("mass_rate_mg_min")) {
        src.mass_rate_mg_min = *s.real("mass_rate_mg_min");
        s.check(src.mass_rate_mg_min >= 0, "mass_rate_mg_min", "it must be 0 or above");
        s.note("mass_rate_mg_min");
        src.number_rate_per_s = src.mass_rate_mg_min / constants::s_per_min * per_mg;
    }
    const char* profile = s.has("rate_over_time")        ? "rate_over_time"
                          : s.has("mass_rate_over_time") ? "mass_rate_over_time"
                                                         : nullptr;
    if (profile == nullptr) {
        if (s.has("interpolation"))
            s.r.warn(s.origin("interpolation"), s.key("interpolation"),
                     s.key("interpolation") + " is used only with a rate over time");
        return;
    }
    for (const char* k : {"start_s", "duration_s", "repeat_every_s", "repeat_count"})
        s.exclusive(profile, {k}, "a rate over time gives the emission over the whole run");
    src.rate_over_time = read_series(
        s, profile, mass ? "mass_rate_mg_min" : "number_rate_per_s",
        [](double v) { return v >= 0; }, "it must be 0 or above");
    src.rate_over_time.interpolation = read_interpolation(s, "interpolation");
    if (mass)
        for (double& v : src.rate_over_time.value) v = v / constants::s_per_min * per_mg;
    src.start_s = 0;
    src.duration_s = in.duration_s;
    src.repeat_count = 1;
}

void read_instruments(Reader& r, const Section& top, Inputs& in) {
    std::set<std::string> names;
    for (const MeasuredData& d : in.measured) names.insert(d.name);
    std::vector<std::string> preset_names;
    for (const m::Preset& p : m::presets()) preset_names.push_back(p.name);
    const bool several = in.zones.size() > 1;
    for (const Section& s : sections(top, "instrument")) {
        Instrument ins;
        ins.name = read_name(s, "instrument" + std::to_string(in.instruments.size() + 1), names);
        s.exclusive("preset", {"edges_um"}, "give the channels by a preset or by their edges");
        std::string diameter = "geometric";
        if (s.has("preset")) {
            const std::string name = choice_text(s, "preset", preset_names);
            const m::Preset& p = *m::find_preset(name);
            ins.preset = p.name;
            diameter = m::name(p.diameter_type);
            const double edge = positive(s, "open_edge_um", 0);
            for (const m::Channel& c : p.channels) {
                double lo = c.lower_um, hi = c.upper_um;
                if (c.open()) {
                    if (!(edge > 0)) continue; // no edge: left out of the series
                    if (c.open_below()) lo = edge;
                    if (c.open_above()) hi = edge;
                    if (!(hi > lo))
                        s.not_allowed("open_edge_um",
                                      "it must lie " +
                                          std::string(c.open_below() ? "below " : "above ") +
                                          shortest(c.open_below() ? hi : lo) +
                                          " um, the open channel's other edge");
                }
                ins.lower_um.push_back(lo);
                ins.upper_um.push_back(hi);
            }
        } else if (s.has("edges_um")) {
            read_edges(r, s, "edges_um", ins);
            if (s.has("open_edge_um"))
                r.warn(s.origin("open_edge_um"), s.key("open_edge_um"),
                       s.key("open_edge_um") + " is used only with a preset's open channel");
        } else {
            refuse(s.at, s.key("preset") + " is missing; give the instrument's channels by a "
                                           "preset or by edges_um");
        }
        const std::string type =
            choice_text(s, "diameter", {"mobility", "aerodynamic", "optical", "geometric"});
        ins.diameter_type = type.empty() ? diameter : type;
        const std::string weight =
            choice_text(s, "weight", {"number", "surface", "volume", "mass"});
        ins.weight = weight.empty() ? "number" : weight;
        ins.density_g_cm3 = positive(s, "density_g_cm3", in.density_g_cm3);
        ins.shape_factor = positive(s, "shape_factor", 1);
        std::string table_path;
        if (s.has("optical_table"))
            ins.optical_table = optical_table(s, "optical_table", table_path);
        if (ins.diameter_type == "optical" && ins.optical_table.empty())
            refuse(s.has("diameter") ? s.origin("diameter") : s.origin("preset"),
                   s.key("diameter") + " = \"optical\" needs " + s.key("optical_table") +
                       ", a CSV of optical_um,geometric_um for the particles' refractive index: "
                       "an optical diameter is the calibration aerosol's, so the model's "
                       "diameters reach it only through that table (or give diameter = "
                       "\"geometric\" to read the channels as geometric diameters)");
        if (ins.diameter_type == "optical") {
            const double lo = ins.optical_table.front().first, hi = ins.optical_table.back().first;
            if (ins.lower_um.front() < lo * (1 - 1e-12) || ins.upper_um.back() > hi * (1 + 1e-12))
                refuse(s.origin("optical_table"),
                       s.key("optical_table") + " = \"" + table_path + "\" spans " + shortest(lo) +
                           " to " + shortest(hi) +
                           " um of optical diameter; it must cover the channels, " +
                           shortest(ins.lower_um.front()) + " to " + shortest(ins.upper_um.back()) +
                           " um");
        }
        if (r.format == 2 && s.has("zone")) {
            const std::string zone = *s.string("zone");
            s.note("zone");
            ins.zone = zone == "building" ? building : zone_named(in, zone);
            if (ins.zone == -1000)
                s.not_allowed("zone", "it names no zone; use " + join_or(zone_names(in)) +
                                          " or \"building\"");
        } else if (several) {
            refuse(s.at, s.key("zone") + " is missing; it is required when the project has "
                                         "several zones (where the instrument stands, or "
                                         "\"building\")");
        }
        in.instruments.push_back(std::move(ins));
    }
    // Each measured file compared with the model: the model in its channels.
    for (std::size_t i = 0; i < in.measured.size(); ++i) {
        const MeasuredData& d = in.measured[i];
        if (!d.compared || d.totals || d.samples.empty()) continue;
        Instrument ins;
        ins.name = d.name;
        ins.measured = static_cast<int>(i);
        ins.zone = d.zone;
        ins.diameter_type = d.diameter_type;
        ins.density_g_cm3 = d.density_g_cm3 > 0 ? d.density_g_cm3 : in.density_g_cm3;
        ins.shape_factor = d.shape_factor;
        ins.optical_table = d.optical_table;
        const MeasuredData::Sample& x = d.samples.front();
        for (std::size_t c = 0; c < x.lower_um.size(); ++c) {
            if (!(x.lower_um[c] > 0) || std::isinf(x.upper_um[c])) continue;
            ins.lower_um.push_back(x.lower_um[c]);
            ins.upper_um.push_back(x.upper_um[c]);
        }
        if (ins.lower_um.empty()) continue;
        if (ins.diameter_type == "optical" && ins.optical_table.empty()) {
            r.warn({r.name, 0}, "measured",
                   d.path + ": its diameters are optical and its [[measured]] entry gives no "
                            "optical_table, so the model is not shown in its channels");
            continue;
        }
        in.instruments.push_back(std::move(ins));
    }
}

void read_pm(const Section& pm, Inputs& in) {
    if (!pm.t) return;
    const std::string diameter = choice_text(pm, "diameter", {"physical", "aerodynamic"});
    in.pm.aerodynamic = diameter == "aerodynamic";
    in.pm.density_g_cm3 = positive(pm, "density_g_cm3", in.density_g_cm3);
    in.pm.shape_factor = positive(pm, "shape_factor", 1);
    const std::string convention = choice_text(pm, "convention", {"iso7708", "sharp"});
    in.pm.iso7708 = convention != "sharp";
    if (!in.pm.aerodynamic)
        for (const char* k : {"density_g_cm3", "shape_factor", "convention"})
            if (pm.has(k))
                pm.r.warn(pm.origin(k), pm.key(k),
                          pm.key(k) + " is used only with pm.diameter = \"aerodynamic\"");
}

} // namespace keyword
} // namespace quon
