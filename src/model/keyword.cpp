// Keyword project loader: reads a TOML project (format 1: one zone; format 2: zones, flows and
// a near field) into quon::Inputs through the schema's rows, refuses what a run cannot use with
// the file, line and dotted key, applies --set assignments (to a table's values by index too),
// writes the keyword form of a legacy project and upgrades format 1 to format 2.
#include "quon/keyword.h"
#include "quon/files.h"
#include "src/model/plausibility.h"
#include "quon/keyword_toml.h"

#include "quon/constants.h"
#include "src/model/keyword_read.h"
#include "src/model/keyword_schema.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace quon {

using namespace keyword;

namespace {

using namespace std::string_literals;
namespace sc = schema;

// A real as a TOML float: shortest round-trip digits, with ".0" where they look like an integer.
// The exponent is written without "+" and leading zeros (2e5, not 2e+05).
std::string toml_real(double v) {
    std::string s = shortest(v);
    const auto e = s.find('e');
    if (e != std::string::npos) {
        std::size_t digits = e + 1;
        if (s[digits] == '+')
            s.erase(digits, 1);
        else if (s[digits] == '-')
            ++digits;
        while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    }
    if (s.find_first_of(".eni") == std::string::npos) s += ".0";
    return s;
}

// ---- The keys of a format ---------------------------------------------------------------------

bool is_table(const std::string& k, int format) {
    const sc::TableRow* t = sc::table_at(k, format);
    return t && !t->array;
}
bool is_array(const std::string& k, int format) {
    const sc::TableRow* t = sc::table_at(k, format);
    return t && t->array;
}
bool known_in_other_format(const std::string& k, int format) {
    const int other = format == 1 ? 2 : 1;
    return sc::key_at(k, other) != nullptr || sc::table_at(k, other) != nullptr;
}

// The format a project table says it is, for the keys --set may use: 2 only when it says 2.
int format_of(const toml::table& project) {
    const toml::node* f = project.get("format");
    return f && f->is_integer() && f->as_integer()->get() == 2 ? 2 : 1;
}

[[noreturn]] void refuse_unknown(const Origin& o, const std::string& key, int format) {
    if (format == 2) {
        for (const char* moved : {"ventilation", "deposition", "initial"})
            if (key == moved || key.rfind(std::string(moved) + ".", 0) == 0)
                refuse(o, key + " belongs to a zone in format 2: write it as [zone." + moved +
                              "] after the zone's [[zone]] (format 1's one zone had it at the "
                              "top)");
    }
    if (known_in_other_format(key, format) && !sc::table_at(key, format))
        refuse(o, format == 1
                      ? key + " is a key of format 2; write format = 2 (quon convert --to 2 "
                              "upgrades a format-1 project)"
                      : key + " is a key of format 1 only");
    refuse(o, key + " is not a known key; did you mean " +
                  join_or(closest(key, sc::known_names(format))) + "?");
}

// The keys whose value may be a table written inline.
bool takes_table(const sc::KeyRow& k) {
    return k.kind == sc::Kind::table || k.kind == sc::Kind::real_or_table;
}

// Every key of the project is known, every table is where a table belongs.
void check_keys(const Reader& r, const toml::table& t, const std::string& prefix) {
    const int format = r.format;
    for (const auto& [k, v] : t) {
        const std::string full = dotted(prefix, std::string(k.str()));
        const Origin o = r.origin(v);
        // The settings of quon fit, which reads and checks them itself; a run has no use for them.
        if (full == "fit") {
            if (!v.is_table()) refuse(o, "fit = " + shown(v) + " must be a table ([fit])");
            continue;
        }
        if (const sc::KeyRow* row = sc::key_at(full, format)) {
            if (v.is_table() && !takes_table(*row))
                refuse(o, full + " is a table here; it must be a value");
            continue;
        }
        if (is_array(full, format)) {
            if (v.is_array_of_tables()) {
                for (const auto& e : *v.as_array()) check_keys(r, *e.as_table(), full);
                continue;
            }
            refuse(o, full + " must be an array of tables, written [[" + full + "]]" +
                          (full == "zone" ? " with a name for each zone" : ""));
        }
        if (is_table(full, format)) {
            if (!v.is_table())
                refuse(o, full + " = " + shown(v) + " must be a table ([" + full + "])" +
                              (full == "zone" && v.is_array_of_tables()
                                   ? "; several zones need format = 2"
                                   : ""));
            check_keys(r, *v.as_table(), full);
            continue;
        }
        refuse_unknown(o, full, format);
    }
}

// ---- The legacy rules and plausibility ---------------------------------------------------------

using Lookup = std::function<Given(const std::string& key, double shown_value)>;

bool lai_nazaroff(Deposition d) {
    return d == Deposition::lai_nazaroff_mixed || d == Deposition::lai_nazaroff;
}

// The refusals of the legacy loader, over the record, in keyword terms.
void check_legacy_rules(const Inputs& in, const Lookup& at) {
    const auto fail = [&](const char* key, double value, const std::string& allowed) {
        const Given g = at(key, value);
        refuse(g.origin, std::string(key) + " = " + g.value + " is not allowed; " + allowed);
    };
    const ZoneInputs& z = in.zones[0];
    // Every legacy value by its row, shown in the key's unit.
    sc::Place place{const_cast<Inputs*>(&in), const_cast<ZoneInputs*>(&z)};
    for (const sc::KeyRow& k : sc::keys()) {
        if (k.legacy_token < 0 || !k.real) continue;
        const double v = sc::from_member(k.unit_of_member, *k.real(place));
        if (!std::isfinite(v)) fail(k.dotted().c_str(), v, "it must be a finite number");
    }

    const double pa = sc::from_member(sc::Unit::pa, in.pressure_atm);
    const double diameter = sc::from_member(sc::Unit::diameter_um, in.first_radius_cm);
    if (!(in.temperature_k > 0)) fail("air.temperature_K", in.temperature_k, "it must be above 0");
    if (!(in.pressure_atm > 0)) fail("air.pressure_Pa", pa, "it must be above 0");
    if (!(in.first_radius_cm > 0)) fail("grid.first_diameter_um", diameter, "it must be above 0");
    if (!(in.volume_ratio > 1))
        fail("grid.volume_ratio", in.volume_ratio, "it must be above 1 (the grid must increase)");
    const bool lognormal = z.distribution == Distribution::lognormal && !z.initial_given;
    if (lognormal && !(z.gmd_um > 0))
        fail("initial.gmd_um", z.gmd_um, "it must be above 0 for a log-normal start");
    if (lognormal && !(z.gsd > 1))
        fail("initial.gsd", z.gsd, "it must be above 1 for a log-normal start");
    if (z.number_cm3 < 0) fail("initial.number_cm3", z.number_cm3, "it must be 0 or above");
    if (!(in.step_s > 0)) fail("time.step_s", in.step_s, "it must be above 0");
    if (!(in.duration_s >= 0)) fail("time.duration_s", in.duration_s, "it must be 0 or above");
    if (!((in.duration_s + 1e-5) / in.step_s < 2147483648.0))
        fail("time.duration_s", in.duration_s,
             "divided by time.step_s it must stay below 2147483648 steps");

    const bool smooth = lai_nazaroff(z.deposition);
    if ((in.kernel == Kernel::brownian || smooth) && !(in.density_g_cm3 > 0))
        fail("grid.density_g_cm3", in.density_g_cm3,
             "it must be above 0 for the Brownian kernel and the Lai/Nazaroff deposition models");
    if (smooth) {
        if (z.characteristic_length_m > 0 && !(z.volume_m3 > 0))
            fail("zone.volume_m3", z.volume_m3,
                 "it must be above 0 for the Lai/Nazaroff deposition models");
        if (z.floor_m2 < 0) fail("zone.floor_m2", z.floor_m2, "it must be 0 or above");
        if (z.wall_m2 < 0) fail("zone.wall_m2", z.wall_m2, "it must be 0 or above");
    }
    if (z.air_changes_per_s < 0)
        fail("ventilation.air_changes_per_h", sc::from_member(sc::Unit::per_h, z.air_changes_per_s),
             "it must be 0 or above");

    // The top bin as the grid builds it: the sum of two of its volumes must stay finite.
    if (in.bin_count >= 1 && in.first_radius_cm > 0 && in.volume_ratio > 1) {
        const double top =
            std::pow(in.volume_ratio, (in.bin_count - 1.0) / 3.0) * in.first_radius_cm;
        const double volume = top * constants::four_thirds_pi * top * top;
        if (!std::isfinite(volume + volume))
            fail("grid.bins", in.bin_count,
                 "with this grid.volume_ratio and grid.first_diameter_um the top bin lies beyond "
                 "the range of numbers; use fewer bins or a smaller volume ratio");
    }
}

void plausibility(const Inputs& in, const Lookup& at, std::vector<Warning>& out) {
    const auto warn = [&](const char* key, double value, const std::string& text) {
        const Given g = at(key, value);
        const std::string w = where(g.origin);
        const std::string body = std::string(key) + " = " + g.value + " " + text;
        out.push_back({g.origin.file, g.origin.line, key, w.empty() ? body : w + ": " + body});
    };
    if (in.temperature_k < 250 || in.temperature_k > 330)
        warn("air.temperature_K", in.temperature_k,
             "is outside 250 to 330 K, unusual for indoor air");
    const double pa = sc::from_member(sc::Unit::pa, in.pressure_atm);
    if (pa < 50000 || pa > 110000)
        warn("air.pressure_Pa", pa, "is outside 50 to 110 kPa, unusual for indoor air");
    // Format 2 says it of each zone as the zone is read.
    if (in.format == 1 && lai_nazaroff(in.zones[0].deposition) &&
        in.zones[0].friction_velocity_m_s > 0.2)
        warn("deposition.friction_velocity_m_s", in.zones[0].friction_velocity_m_s,
             "is above 0.2 m/s; indoors it is about 0.01 m/s (a measured loss rate can be given "
             "as deposition.model = \"rate\")");
}

} // namespace

// ---- The zone's own tables, shared by both formats
// ------------------------------------------------

namespace keyword {

void read_zone_tables(Reader& r, const ZoneTables& s, Inputs& in, ZoneInputs& z, bool first) {
    sc::Place place{&in, &z};
    read_rows(s.zone, "zone", place);

    const Section& ventilation = s.ventilation;
    ventilation.exclusive("schedule", {"air_changes_per_h"}, "give a constant rate or a schedule");
    if (ventilation.has("schedule")) {
        z.ventilation_per_h = read_schedule(
            ventilation, "schedule", [](double v) { return v >= 0; }, "it must be 0 or above");
        z.air_changes_per_s = sc::to_member(sc::Unit::per_h, z.ventilation_per_h.value[0]);
    } else {
        read_row(ventilation, row("ventilation", "air_changes_per_h"), place);
    }

    const Section& deposition = s.deposition;
    const sc::KeyRow& model_row = row("deposition", "model");
    std::vector<std::string> model_names;
    for (const sc::Choice& c : sc::deposition_models()) model_names.push_back(c.name);
    const std::size_t model = deposition.choice("model", model_names).value_or(sc::model_none);
    model_row.set_choice(place, sc::deposition_models()[model].code);
    deposition.note("model");
    const bool smooth = lai_nazaroff(z.deposition);
    read_rows(deposition, "deposition", place);
    MeasuredDeposition& measured = z.measured_deposition;
    if (model == sc::model_rate) {
        measured.kind = MeasuredDeposition::Kind::rate;
        measured.rate_per_h =
            deposition.required_real("rate_per_h", "the measured loss rate of every size, 1/h");
        deposition.check(measured.rate_per_h >= 0, "rate_per_h", "it must be 0 or above");
        deposition.note("rate_per_h");
    } else if (model == sc::model_table) {
        measured.kind = MeasuredDeposition::Kind::table;
        if (!deposition.has("table"))
            deposition.missing("table", "a CSV file of diameter_um,rate_per_h");
        measured.table = read_table(deposition, "table", rate_column);
    }
    if (deposition.has("multiplier")) {
        measured.multiplier = *deposition.real("multiplier");
        deposition.check(measured.multiplier >= 0, "multiplier", "it must be 0 or above");
        deposition.note("multiplier");
    }
    // Keys that the chosen model does not use: kept, but said.
    const std::string model_name = deposition.key("model") + " = \"" + model_names[model] + "\"";
    const auto unused = [&](const char* k, bool used) {
        if (used || !deposition.has(k)) return;
        if (is_number(*deposition.node(k)) && number_of(*deposition.node(k)) == 0) return;
        r.warn(deposition.origin(k), deposition.key(k),
               deposition.key(k) + " is not used with " + model_name);
    };
    unused("rate_per_h", model == sc::model_rate);
    unused("table", model == sc::model_table);
    unused("friction_velocity_m_s", smooth);
    unused("free_stream_velocity_m_s", smooth);
    if (deposition.has("multiplier") && !smooth && measured.multiplier != 1)
        r.warn(deposition.origin("multiplier"), deposition.key("multiplier"),
               deposition.key("multiplier") +
                   " scales the Lai/Nazaroff rates; it is not used with " + model_name);
    if (smooth) {
        if (!(z.volume_m3 > 0))
            refuse(s.zone.origin("volume_m3"),
                   s.zone.key("volume_m3") + " = " + shortest(z.volume_m3) +
                       " is not allowed; it must be above 0 for " + model_name);
        if (!(z.friction_velocity_m_s > 0) && !(z.free_stream_velocity_m_s > 0))
            refuse(deposition.origin("model"),
                   model_name + " needs " + deposition.key("friction_velocity_m_s") + " or " +
                       deposition.key("free_stream_velocity_m_s") + " above 0");
        if (r.format == 2 && z.friction_velocity_m_s > 0.2)
            r.warn(deposition.origin("friction_velocity_m_s"),
                   deposition.key("friction_velocity_m_s"),
                   deposition.key("friction_velocity_m_s") + " = " +
                       shown(*deposition.node("friction_velocity_m_s")) +
                       " is above 0.2 m/s; indoors it is about 0.01 m/s (a measured loss rate "
                       "can be given as deposition.model = \"rate\")");
    }

    // The start: the legacy mode for the first zone, modes or a table for any.
    const Section& initial = s.initial;
    std::vector<std::string> distribution_names;
    for (const sc::Choice& c : sc::distributions()) distribution_names.push_back(c.name);
    const auto distribution = initial.choice("distribution", distribution_names);
    const Distribution kind =
        static_cast<Distribution>(sc::distributions()[distribution.value_or(0)].code);
    initial.note("distribution");
    double scale = 1;
    if (initial.has("scale")) {
        scale = *initial.real("scale");
        initial.check(scale >= 0, "scale", "it must be 0 or above");
        initial.note("scale");
    }
    if (initial.has("measured")) {
        read_initial_measured(r, initial, in, z);
    } else if (initial.has("at")) {
        refuse(initial.origin("at"), initial.key("at") +
                                         " is the time of a measured sample; it "
                                         "needs " +
                                         initial.key("measured"));
    } else if (initial.has("mode") || initial.has("table")) {
        if (distribution)
            initial.check(kind == Distribution::lognormal, "distribution",
                          "modes and tables are log-normal or measured; leave it out or use "
                          "\"lognormal\"");
        z.initial_given = true;
        z.initial = read_size(initial, "number_cm3", true);
        z.number_cm3 = 0; // the run takes the start from the zone's initial
    } else if (initial.t) {
        LogNormalMode mode{z.number_cm3, z.gmd_um, z.gsd};
        mode.number_cm3 = initial.required_real("number_cm3", "the number concentration, #/cm3");
        if (kind == Distribution::lognormal) {
            mode.gmd_um = initial.required_real("gmd_um", "the geometric mean diameter, um");
            mode.gsd = initial.required_real("gsd", "the geometric standard deviation, above 1");
        } else {
            mode.gmd_um = initial.real("gmd_um", mode.gmd_um);
            mode.gsd = initial.real("gsd", mode.gsd);
        }
        for (const char* k : {"number_cm3", "gmd_um", "gsd"}) initial.note(k);
        if (first) {
            z.distribution = kind;
            z.number_cm3 = mode.number_cm3;
            z.gmd_um = mode.gmd_um;
            z.gsd = mode.gsd;
        } else {
            // Only the first zone starts the legacy way; another holds its one mode.
            if (kind != Distribution::lognormal)
                initial.not_allowed("distribution",
                                    "only the first zone by name can start with every particle "
                                    "in bin 1; give this zone a log-normal mode or a table");
            initial.check(mode.number_cm3 >= 0, "number_cm3", "it must be 0 or above");
            initial.check(mode.gmd_um > 0, "gmd_um", "it must be above 0");
            initial.check(mode.gsd > 1, "gsd", "it must be above 1");
            z.initial_given = true;
            z.initial.modes = {mode};
            z.number_cm3 = 0;
        }
    } else {
        z.number_cm3 = 0; // no [initial]: the zone starts without particles
    }
    if (initial.has("scale")) {
        if (!z.initial_given) z.number_cm3 *= scale;
        for (LogNormalMode& m : z.initial.modes) m.number_cm3 *= scale;
        for (double& v : z.initial.table.value) v *= scale;
        for (double& v : z.initial.dN_dlog10Dp_cm3) v *= scale;
    }
}

// A source of the project into place's source; its zone is named apart.
Source read_source(const Section& s, Inputs& in, std::set<std::string>& names, std::size_t number) {
    Source src;
    src.name = read_name(s, "source" + std::to_string(number), names);
    sc::Place place{&in, nullptr, &src};
    read_rows(s, "source", place);
    src.size = read_size(s, "weight", false);
    read_source_rates(s, in, src);
    if (src.repeat_count > 1 && !(src.repeat_every_s >= src.duration_s && src.repeat_every_s > 0))
        refuse(s.origin("repeat_every_s"),
               s.key("repeat_every_s") + " = " + shortest(src.repeat_every_s) +
                   " is not allowed with repeat_count " + std::to_string(src.repeat_count) +
                   "; it must be above 0 and at least duration_s (" + shortest(src.duration_s) +
                   " s) so that the repeats do not overlap");
    return src;
}

Filter read_filter(const Section& s, Inputs& in, std::set<std::string>& names, std::size_t number) {
    Filter f;
    f.name = read_name(s, "filter" + std::to_string(number), names);
    sc::Place place{&in, nullptr, nullptr, &f};
    read_rows(s, "filter", place);
    if (!s.has("efficiency"))
        s.missing("efficiency", "0 to 1, or a CSV file of diameter_um,efficiency");
    const SizeFactor e = read_factor(s, "efficiency", efficiency_column);
    f.efficiency = e.value;
    f.efficiency_from_table = e.from_table;
    f.efficiency_table = e.table;
    if (s.has("schedule"))
        f.on = read_schedule(
            s, "schedule", [](double v) { return v == 0 || v == 1; }, "use 1 (on) or 0 (off)");
    return f;
}

void read_outdoor(const Section& outdoor, Inputs& in) {
    if (!outdoor.t) return;
    in.outdoor.present = true;
    if (outdoor.has("table_over_time"))
        read_outdoor_over_time(outdoor.r, outdoor, in);
    else
        in.outdoor.size = read_size(outdoor, "number_cm3", true);
    for (const char* k : {"interpolation"})
        if (outdoor.has(k) && !outdoor.has("table_over_time"))
            refuse(outdoor.origin(k), outdoor.key(k) + " is how " + outdoor.key("table_over_time") +
                                          " goes between its samples; it needs that key");
    outdoor.exclusive("penetration_over_time", {"penetration"},
                      "give the penetration as a constant, a table over size or a series over "
                      "time");
    if (outdoor.has("penetration_over_time")) {
        in.outdoor.penetration_over_time = read_series(
            outdoor, "penetration_over_time", "penetration",
            [](double v) { return v >= 0 && v <= 1; }, "it must be from 0 to 1");
        in.outdoor.penetration_over_time.interpolation =
            read_interpolation(outdoor, "penetration_interpolation");
    } else if (outdoor.has("penetration_interpolation")) {
        refuse(outdoor.origin("penetration_interpolation"),
               outdoor.key("penetration_interpolation") + " needs " +
                   outdoor.key("penetration_over_time"));
    }
    if (outdoor.has("penetration")) {
        const SizeFactor p = read_factor(outdoor, "penetration", penetration_column);
        in.outdoor.penetration = p.value;
        in.outdoor.penetration_from_table = p.from_table;
        in.outdoor.penetration_table = p.table;
    }
}

} // namespace keyword

namespace {

// The record from a project table; sets already applied.
Inputs interpret(Reader& r, const toml::table& project) {
    Section top{r, &project, "", {r.name, 0}, "", ""};
    if (!top.has("format"))
        refuse({r.name, 0}, "format is missing; a keyword project begins with format = 1");
    const auto format = top.integer("format");
    top.check(*format == 1 || *format == 2, "format",
              "this program reads format = 1 (one zone) and format = 2 (zones and flows)");
    r.format = static_cast<int>(*format);
    check_keys(r, project, "");

    Inputs in;
    in.format = r.format;
    in.component_count = 1;
    sc::Place place{&in, &in.zones[0]};

    read_rows(section(r, project, "log"), "log", place);
    read_rows(section(r, project, "air"), "air", place);
    read_rows(section(r, project, "grid"), "grid", place);
    read_rows(section(r, project, "time"), "time", place);
    read_rows(section(r, project, "coagulation"), "coagulation", place);
    read_measured(r, top, in);

    if (r.format == 1) {
        ZoneInputs& z = in.zones[0];
        const ZoneTables zone{section(r, project, "zone"), section(r, project, "ventilation"),
                              section(r, project, "deposition"), section(r, project, "initial")};
        read_zone_tables(r, zone, in, z, true);
        std::set<std::string> names;
        for (const Section& s : sections(top, "source"))
            z.sources.push_back(read_source(s, in, names, z.sources.size() + 1));
        read_outdoor(section(r, project, "outdoor"), in);
        names.clear();
        for (const Section& s : sections(top, "filter"))
            z.filters.push_back(read_filter(s, in, names, z.filters.size() + 1));
        if ((!z.sources.empty() || !z.filters.empty()) && !(z.volume_m3 > 0))
            refuse(zone.zone.origin("volume_m3"),
                   "zone.volume_m3 = " + shortest(z.volume_m3) +
                       " is not allowed; sources and filters need a zone volume above 0");
    } else {
        read_outdoor(section(r, project, "outdoor"), in);
        read_zones(r, top, in);
    }
    read_exposure(r, top, in);
    read_measured_zones(r, top, in);
    read_instruments(r, top, in);
    read_pm(section(r, project, "pm"), in);

    for (const TableEdit& e : r.edits)
        if (!e.used)
            refuse({e.assignment, 0}, e.key + ": the project reads no table at " +
                                          e.key.substr(0, e.key.rfind('.')) +
                                          " (its model or form takes none)");

    const Lookup lookup = [&](const std::string& key, double value) -> Given {
        const auto g = r.given.find(key);
        if (g != r.given.end()) return g->second;
        return {{r.name, 0}, shortest(value) + " (the default)"};
    };
    check_legacy_rules(in, lookup);
    plausibility(in, lookup, r.warnings);
    // The plausibility table, at the line of the key where the project gives it.
    for (const Implausible& f : implausible_values(in)) {
        const auto g = r.given.find(f.key);
        const Origin o = g != r.given.end() ? g->second.origin : Origin{r.name, 0};
        const std::string value = g != r.given.end() ? g->second.value : shortest(f.value);
        r.warn(o, f.key, f.key + " = " + value + " " + f.text);
    }
    return in;
}

// ---- --set ------------------------------------------------------------------------------------

bool is_bare_word(const std::string& s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

void split_assignment(const std::string& assignment, std::string& key, std::string& value) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos)
        refuse({set_prefix + assignment, 0},
               "--set needs KEY=VALUE, for example ventilation.air_changes_per_h=4");
    key = trim(assignment.substr(0, eq));
    value = trim(assignment.substr(eq + 1));
}

std::vector<std::string> split_dots(const std::string& key) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(key);
    while (std::getline(in, part, '.')) parts.push_back(part);
    return parts;
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c); });
}

// "COLUMN[I]": the column and the index from 1; false when part is not of that form.
bool element(const std::string& part, std::string& column, std::size_t& index) {
    const auto open = part.find('[');
    if (open == std::string::npos || open == 0 || part.back() != ']') return false;
    const std::string digits = part.substr(open + 1, part.size() - open - 2);
    if (!all_digits(digits) || digits.size() > 9) return false;
    column = part.substr(0, open);
    index = std::strtoul(digits.c_str(), nullptr, 10);
    return true;
}

// toml++ 3.3.0 reaches an unreachable branch on some non-ASCII code points where it expects
// white space (U+01BE after a key, for one, or U+0345 read ahead past a value such as 1"...),
// so such bytes are refused before it parses: TOML allows them only in strings and comments.
// A quote opens a string only where a string can start (at the start of a line or after = [
// , { or .); one glued to a value is read on as plain text. Gives the line of the first one,
// 0 when none.
int non_ascii_outside_strings(const std::string& text) {
    enum { plain, comment, basic, literal, multi_basic, multi_literal } state = plain;
    int line = 1;
    char before = '\n'; // the last character in plain text on this line that is not blank
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool triple = text.compare(i, 3, std::string(3, c)) == 0;
        if (c == '\n') {
            ++line;
            before = '\n';
            if (state == comment || state == basic || state == literal) state = plain;
            continue;
        }
        switch (state) {
        case plain: {
            if (static_cast<unsigned char>(c) >= 0x80) return line;
            const bool opens = std::string_view("\n=[,{.").find(before) != std::string_view::npos;
            if (c != ' ' && c != '\t') before = c;
            if (c == '#') state = comment;
            if (!opens) break;
            if (c == '"') state = triple ? multi_basic : basic;
            if (c == '\'') state = triple ? multi_literal : literal;
            if (triple && (c == '"' || c == '\'')) i += 2;
            break;
        }
        case basic:
        case multi_basic:
            if (c == '\\')
                ++i;
            else if (c == '"' && (state == basic || triple)) {
                if (state == multi_basic) i += 2;
                state = plain;
            }
            break;
        case literal:
        case multi_literal:
            if (c == '\'' && (state == literal || triple)) {
                if (state == multi_literal) i += 2;
                state = plain;
            }
            break;
        case comment:
            break;
        }
    }
    return 0;
}

// The value of a --set as a TOML node whose source names the assignment.
toml::table parse_set_value(const std::string& key, const std::string& value,
                            const std::string& assignment) {
    const std::string origin = set_prefix + assignment;
    toml::table parsed;
    bool ok = false;
    if (value.find_first_of("\r\n") == std::string::npos && non_ascii_outside_strings(value) == 0) {
        try {
            parsed = toml::parse("v = " + value, origin);
            ok = parsed.size() == 1 && parsed.contains("v");
        } catch (const toml::parse_error&) {
            if (is_bare_word(value)) {
                parsed = toml::parse("v = \"" + value + "\"", origin);
                ok = true;
            }
        }
    }
    if (!ok)
        refuse({origin, 0}, key + ": " + value +
                                " is not a value; give a number, a word, a quoted string, "
                                "true/false or an array");
    return parsed;
}

// Where a --set key lands in the project table: the table that holds it, its last part, its
// schema key, and the path of its table with entries by number; for a table's value by index,
// the column and the index too.
struct Landing {
    toml::table* table = nullptr;
    std::string part;
    const sc::KeyRow* row = nullptr;
    std::string canonical; // of the table holding the key: "zone.2.deposition"
    bool element = false;
    std::string column;
    std::size_t index = 0;
};

Landing land(toml::table& project, const std::string& key, const Origin& at) {
    const int format = format_of(project);
    const std::vector<std::string> parts = split_dots(key);
    toml::table* t = &project;
    std::string schema_path, canonical;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const std::string full = dotted(schema_path, part);
        const bool last = i + 1 == parts.size();
        const sc::KeyRow* row = sc::key_at(full, format);
        if (last && row) return {t, part, row, canonical, false, "", 0};
        Landing out{t, part, row, canonical, true, "", 0};
        if (row && takes_table(*row) && i + 2 == parts.size() &&
            element(parts[i + 1], out.column, out.index)) {
            const toml::node* n = t->get(part);
            if (!n || !(n->is_string() || n->is_table()))
                refuse(at, key + " names no table: the project gives no table at " + full);
            return out;
        }
        if (!last && is_table(full, format)) {
            toml::node* n = t->get(part);
            if (!n) n = t->insert_or_assign(part, toml::table{}).first->second.as_table();
            if (!n->is_table()) refuse(at, full + " is not a table in the project");
            t = n->as_table();
            schema_path = full;
            canonical = dotted(canonical, part);
            continue;
        }
        if (!last && is_array(full, format)) {
            toml::node* n = t->get(part);
            toml::array* entries = n ? n->as_array() : nullptr;
            if (!entries || !entries->is_array_of_tables() || entries->empty())
                refuse(at, key + " names no entry: the project has no [[" + full +
                               "]]; add it to the project");
            const std::string& next = parts[i + 1];
            const bool named = sc::key_at(full + ".name", format) != nullptr;
            std::size_t index = 0;
            std::string column;
            std::size_t unused = 0;
            if (all_digits(next)) {
                index = std::strtoul(next.c_str(), nullptr, 10);
                if (index < 1 || index > entries->size())
                    refuse(at, key + ": there is no [[" + full + "]] number " + next +
                                   "; the project has " + std::to_string(entries->size()) +
                                   " (counted from 1)");
                index -= 1;
                ++i;
            } else if (sc::key_at(dotted(full, next), format) ||
                       is_array(dotted(full, next), format) ||
                       is_table(dotted(full, next), format) || element(next, column, unused)) {
                if (entries->size() != 1)
                    refuse(at, key + ": the project has " + std::to_string(entries->size()) +
                                   " [[" + full + "]]; name one by its number from 1" +
                                   (named ? " or its name" : "") + ", for example " + full + ".1." +
                                   next);
                index = 0;
            } else {
                bool found = false;
                for (std::size_t e = 0; e < entries->size() && !found; ++e) {
                    const auto name = (*entries)[e].as_table()->get("name");
                    if (name && name->is_string() && name->as_string()->get() == next) {
                        index = e;
                        found = true;
                    }
                }
                // Nothing after it: a misspelt key of the one entry, not a name.
                if (!found && i + 2 == parts.size()) refuse_unknown(at, key, format);
                if (!found) {
                    std::string names;
                    for (std::size_t e = 0; e < entries->size(); ++e) {
                        const auto name = (*entries)[e].as_table()->get("name");
                        if (name && name->is_string())
                            names += (names.empty() ? "" : ", ") + name->as_string()->get();
                    }
                    refuse(at,
                           key + ": there is no [[" + full + "]] named " + next +
                               (names.empty() ? "" : " (the project's are named " + names + ")"));
                }
                ++i;
            }
            if (i + 1 == parts.size()) refuse(at, key + " names an entry, not a key of it");
            t = (*entries)[index].as_table();
            schema_path = full;
            canonical = dotted(canonical, part + "." + std::to_string(index + 1));
            continue;
        }
        refuse_unknown(at, key, format);
    }
    refuse_unknown(at, key, format);
}

void apply_one(toml::table& project, const std::string& assignment, std::vector<TableEdit>& edits) {
    std::string key, value;
    split_assignment(assignment, key, value);
    const Origin at{set_prefix + assignment, 0};
    const Landing l = land(project, key, at);
    toml::table parsed = parse_set_value(key, value, assignment);
    toml::node& v = *parsed.get("v");
    if (l.element) {
        if (!is_number(v) || !std::isfinite(number_of(v)))
            refuse(at, key + " = " + value + " is not allowed; it must be a finite number");
        edits.push_back({dotted(l.canonical, l.part), l.column, l.index, number_of(v),
                         set_prefix + assignment, key});
        return;
    }
    v.visit([&](auto& n) { l.table->insert_or_assign(l.part, std::move(n)); });
    // A constant and a schedule of one setting exclude each other: the one set replaces the other.
    if (*l.row->replaces) l.table->erase(l.row->replaces);
}

} // namespace

// ---- Public -------------------------------------------------------------------------------

const std::vector<std::string>& keyword_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const sc::KeyRow& k : sc::keys())
            if (sc::in_format(k.formats, 1)) out.push_back(k.dotted(1));
        return out;
    }();
    return keys;
}

std::vector<std::string> keyword_keys(int format) {
    std::vector<std::string> out;
    for (const sc::KeyRow& k : sc::keys())
        if (sc::in_format(k.formats, format)) out.push_back(k.dotted(format));
    return out;
}

std::string keyword_key_table(int format) {
    return sc::guide_table(format);
}

std::string keyword_key_table(const std::vector<std::string>& tables) {
    return sc::guide_table(tables);
}

void apply_set(toml::table& project, const std::string& assignment) {
    std::vector<TableEdit> edits;
    apply_one(project, assignment, edits);
    if (!edits.empty())
        refuse({set_prefix + assignment, 0},
               edits[0].key + ": a table's value by index is applied as the project loads; give "
                              "it among the loader's sets");
}

namespace {

toml::table parse_project(const std::string& text, const std::string& name) {
    if (const int line = non_ascii_outside_strings(text))
        refuse({name, line}, "not a keyword project: a character beyond ASCII stands outside a "
                             "string or comment, where TOML does not allow it");
    try {
        return toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        refuse({name, static_cast<int>(e.source().begin.line)},
               "not a keyword project: " + std::string(e.description()));
    }
}

} // namespace

std::vector<std::string> key_settings(const std::string& text, const std::string& name,
                                      const std::string& key) {
    toml::table project = parse_project(text, name);
    const Landing l = land(project, key, {set_prefix + key, 0});
    const std::string at = dotted(l.canonical, l.part);
    if (l.element) return {at + "." + l.column + "[" + std::to_string(l.index) + "]"};
    std::vector<std::string> out = {at};
    if (*l.row->replaces) out.push_back(dotted(l.canonical, l.row->replaces));
    return out;
}

namespace {

KeyValueKind kind_of(const sc::KeyRow& row) {
    switch (row.kind) {
    case sc::Kind::real:
    case sc::Kind::real_or_table:
        return KeyValueKind::real;
    case sc::Kind::integer:
        return KeyValueKind::integer;
    default:
        return KeyValueKind::other;
    }
}

} // namespace

KeyValueKind key_value_kind(const std::string& text, const std::string& name,
                            const std::string& key) {
    toml::table project = parse_project(text, name);
    const Landing l = land(project, key, {set_prefix + key, 0});
    return l.element ? KeyValueKind::real : kind_of(*l.row);
}

KeyValueKind legacy_key_value_kind(const std::string& key) {
    const sc::KeyRow* row = sc::key_at(key, 1);
    return row ? kind_of(*row) : KeyValueKind::other;
}

bool same_setting(const std::string& a, const std::string& b) {
    const auto within = [](const std::string& inner, const std::string& outer) {
        return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
               (inner[outer.size()] == '.' || inner[outer.size()] == '[');
    };
    return a == b || within(a, b) || within(b, a);
}

namespace {

LoadedProject load_table(toml::table& project, const std::string& name, const std::string& base_dir,
                         const std::vector<std::string>& sets) {
    Reader r;
    r.name = name;
    r.base_dir = base_dir;
    for (const auto& s : sets) apply_one(project, s, r.edits);
    LoadedProject out;
    out.inputs = interpret(r, project);
    out.warnings = std::move(r.warnings);
    out.keys = std::move(r.in_play);
    return out;
}

} // namespace

LoadedProject load_keyword_table(const toml::table& project, const std::string& name,
                                 const std::string& base_dir,
                                 const std::vector<std::string>& sets) {
    toml::table copy = project;
    return load_table(copy, name, base_dir, sets);
}

LoadedProject load_keyword_text(const std::string& given_text, const std::string& name,
                                const std::string& base_dir, const std::vector<std::string>& sets) {
    // An editor's byte-order mark is no part of the project.
    const bool bom = given_text.rfind("\xEF\xBB\xBF", 0) == 0;
    toml::table project = parse_project(bom ? given_text.substr(3) : given_text, name);
    LoadedProject out = load_table(project, name, base_dir, sets);
    out.text = given_text;
    return out;
}

struct ParsedKeywordProject::Table {
    toml::table project;
};

ParsedKeywordProject::ParsedKeywordProject(const std::string& text, const std::string& name,
                                           const std::string& base_dir)
    : table_(std::make_unique<Table>()), name_(name), base_dir_(base_dir) {
    const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    table_->project = parse_project(bom ? text.substr(3) : text, name);
}

ParsedKeywordProject::~ParsedKeywordProject() = default;

LoadedProject ParsedKeywordProject::load(const std::vector<std::string>& sets) const {
    return load_keyword_table(table_->project, name_, base_dir_, sets);
}

LoadedProject load_keyword_project(const std::string& path, const std::vector<std::string>& sets) {
    std::string text;
    try {
        text = read_file_bounded(path, input_file_limit);
    } catch (const FileError& e) {
        throw Error(ErrorKind::unreadable, e.what(), "", 0, "file");
    }
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    return load_keyword_text(text, path, slash == 0 ? "/" : dir, sets);
}

// ---- --set on a legacy project ------------------------------------------------------------

void apply_set_legacy(Inputs& in, const std::string& key, const std::string& value) {
    const std::string assignment = key + "=" + value;
    const Origin at{set_prefix + assignment, 0};
    const sc::KeyRow* row = sc::key_at(key, 1);
    if (!row) {
        if (is_table(key, 1) || is_array(key, 1))
            refuse(at, key + " is not a setting of a legacy project; convert the project first "
                             "(quon convert) and set it in the keyword project");
        refuse_unknown(at, key, 1);
    }
    if ((row->legacy_token < 0 && !row->legacy_set) ||
        (!row->real && !row->integer && !row->set_choice))
        refuse(at, key + " is not a setting of a legacy project; convert the project first "
                         "(quon convert) and set it in the keyword project");
    sc::Place place{&in, &in.zones[0]};
    const std::string s = trim(value);
    if (row->choices) {
        // Names, with or without TOML quotes; only those a legacy project can hold.
        std::string name = s;
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
            name.back() == name.front())
            name = name.substr(1, name.size() - 2);
        std::vector<std::string> quoted;
        bool found = false;
        for (const sc::Choice& c : *row->choices) {
            if (!c.legacy) continue;
            quoted.push_back("\""s + c.name + "\"");
            if (name == c.name) {
                row->set_choice(place, c.code);
                found = true;
            }
        }
        if (!found) refuse(at, key + " = " + value + " is not allowed; use " + join_or(quoted));
    } else if (row->integer) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(s.c_str(), &end, 10);
        if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || v < INT32_MIN ||
            v > INT32_MAX)
            refuse(at, key + " = " + value + " is not allowed; it must be a whole number");
        // The legacy loader's own limit, which a --set must not step past.
        if (key == "grid.bins" && (v < 1 || v > 1290))
            refuse(at, key + " = " + value +
                           " is not allowed; a legacy project has from 1 to 1290 bins (convert it "
                           "with quon convert for more)");
        *row->integer(place) = static_cast<int>(v);
    } else {
        // Reals as the legacy loader reads them: strtof over the whole text, widened.
        char* end = nullptr;
        errno = 0;
        const float f = std::strtof(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE)
            refuse(at, key + " = " + value + " is not allowed; it must be a number");
        double member = sc::to_member(row->unit_of_member, static_cast<double>(f));
        // The file's own radius is a single-precision token in cm: the same diameter gives
        // the same run.
        if (row->unit_of_member == sc::Unit::diameter_um)
            member = static_cast<double>(static_cast<float>(member));
        *row->real(place) = member;
    }

    const Lookup lookup = [&](const std::string& k, double v) -> Given {
        if (k == key) return {at, value};
        return {at, shortest(v) + " (from the project)"};
    };
    check_legacy_rules(in, lookup);
}

void apply_set_legacy(Inputs& in, const std::string& assignment) {
    std::string key, value;
    split_assignment(assignment, key, value);
    apply_set_legacy(in, key, value);
}

std::vector<KeyInPlay> legacy_keys_in_play(const Inputs& in) {
    std::vector<const sc::KeyRow*> rows;
    for (const sc::KeyRow& k : sc::keys())
        if (k.legacy_token >= 0) rows.push_back(&k);
    std::sort(rows.begin(), rows.end(), [](const sc::KeyRow* a, const sc::KeyRow* b) {
        return a->legacy_token < b->legacy_token;
    });
    Inputs copy = in;
    sc::Place place{&copy, &copy.zones[0]};
    std::vector<KeyInPlay> out;
    for (const sc::KeyRow* k : rows) {
        std::string value;
        if (k->choices) {
            const int code = k->get_choice(place);
            for (const sc::Choice& c : *k->choices)
                if (c.code == code) value = "\""s + c.name + "\"";
        } else if (k->integer) {
            value = std::to_string(*k->integer(place));
        } else {
            value = shortest(sc::from_member(k->unit_of_member, *k->real(place)));
        }
        out.push_back({k->dotted(1), value, k->unit, 0});
    }
    // A choice a --set made that the record holds no token for, when it is not the default.
    for (const sc::KeyRow& k : sc::keys()) {
        if (!k.legacy_set || !k.choices) continue;
        const int code = k.get_choice(place);
        if (code == static_cast<int>(k.default_value)) continue;
        for (const sc::Choice& c : *k.choices)
            if (c.code == code) out.push_back({k.dotted(1), "\""s + c.name + "\"", k.unit, 0});
    }
    return out;
}

// ---- format 1 to format 2 --------------------------------------------------------------------

namespace {

bool zone_table(const std::string& name) {
    for (const char* t : {"zone", "ventilation", "deposition", "initial"})
        if (name == t || name.rfind(std::string(t) + ".", 0) == 0) return true;
    return false;
}

// The format-2 table a format-1 project table becomes.
toml::table upgraded(const toml::table& project, const std::string& zone_name) {
    toml::table out;
    toml::table zone;
    zone.insert("name", zone_name);
    for (const auto& [k, v] : project) {
        const std::string key(k.str());
        if (key == "format") {
            out.insert("format", 2);
        } else if (key == "zone") {
            if (const toml::table* t = v.as_table())
                for (const auto& [zk, zv] : *t) zone.insert_or_assign(zk, zv);
        } else if (zone_table(key)) {
            zone.insert_or_assign(k, v);
        } else {
            out.insert_or_assign(k, v);
        }
    }
    toml::array zones;
    zones.push_back(std::move(zone));
    out.insert_or_assign("zone", std::move(zones));
    return out;
}

// A line of the project as the text upgrade sees it: a table header and its name, or other.
struct TextLine {
    std::string text;
    std::string header; // the table's name, "" when the line is no header
    bool array = false;
};

// The project's lines, with the headers found outside multi-line strings; false when a header
// is written in a form the upgrade does not rewrite (quoted names).
bool header_lines(const std::string& text, std::vector<TextLine>& out) {
    std::istringstream in(text);
    std::string line;
    const char* open_quote = nullptr;
    while (std::getline(in, line)) {
        TextLine l{line, "", false};
        if (!open_quote) {
            const std::string t = trim(line);
            if (!t.empty() && t[0] == '[') {
                l.array = t.rfind("[[", 0) == 0;
                const std::size_t start = l.array ? 2 : 1;
                const std::size_t end = t.find(l.array ? "]]" : "]", start);
                if (end == std::string::npos) return false;
                l.header = trim(t.substr(start, end - start));
                if (l.header.find_first_of("\"' ") != std::string::npos) return false;
            }
        }
        for (const char* q : {"\"\"\"", "'''"}) {
            std::size_t at = 0;
            while ((at = line.find(q, at)) != std::string::npos) {
                if (!open_quote)
                    open_quote = q;
                else if (open_quote == q)
                    open_quote = nullptr;
                at += 3;
            }
        }
        out.push_back(l);
    }
    return true;
}

// The text upgrade: the format line changed, the zone's tables gathered under one [[zone]]
// where the first of them stood, each with the comment lines just above it.
std::string upgrade_text(const std::string& text, const std::string& zone_name, bool& ok) {
    std::vector<TextLine> lines;
    ok = header_lines(text, lines);
    if (!ok) return "";
    // Blocks: the lines before the first header, then a header with its lines; comment lines
    // right above a header go with it.
    struct Block {
        std::vector<std::string> lines;
        std::string header;
        bool array = false;
    };
    std::vector<Block> blocks(1);
    for (const TextLine& l : lines) {
        if (l.header.empty()) {
            blocks.back().lines.push_back(l.text);
            continue;
        }
        Block b{{}, l.header, l.array};
        std::vector<std::string>& before = blocks.back().lines;
        std::size_t keep = before.size();
        while (keep > 0 && trim(before[keep - 1]).rfind('#', 0) == 0) --keep;
        b.lines.assign(before.begin() + static_cast<std::ptrdiff_t>(keep), before.end());
        before.resize(keep);
        b.lines.push_back(l.text);
        blocks.push_back(b);
    }
    bool format_changed = false;
    for (std::string& l : blocks[0].lines) {
        const std::string t = trim(l);
        if (!format_changed && t.rfind("format", 0) == 0) {
            const auto eq = t.find('=');
            if (eq != std::string::npos && trim(t.substr(6, eq - 6)).empty() &&
                trim(t.substr(eq + 1)).rfind('1', 0) == 0) {
                const auto one = l.find('1', l.find('='));
                l[one] = '2';
                format_changed = true;
            }
        }
    }
    ok = format_changed;
    std::string out;
    const auto put = [&](const Block& b) {
        for (const std::string& l : b.lines) out += l + "\n";
    };
    put(blocks[0]);
    bool zone_written = false;
    const auto write_zone = [&]() {
        if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") != 0) out += "\n";
        out += "[[zone]]\nname = \"" + zone_name + "\"\n";
        for (const Block& b : blocks)
            if (b.header == "zone")
                for (std::size_t i = 0; i < b.lines.size(); ++i)
                    if (trim(b.lines[i]).rfind('[', 0) != 0) out += b.lines[i] + "\n";
        for (const Block& b : blocks) {
            if (b.header == "zone" || !zone_table(b.header)) continue;
            for (const std::string& l : b.lines) {
                const std::string t = trim(l);
                if (t.rfind('[', 0) == 0) {
                    const std::string open = b.array ? "[[" : "[";
                    const std::size_t at = l.find(open);
                    out += l.substr(0, at + open.size()) + "zone." +
                           l.substr(l.find(b.header, at)) + "\n";
                } else {
                    out += l + "\n";
                }
            }
        }
        zone_written = true;
    };
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        if (zone_table(blocks[i].header)) {
            if (!zone_written) write_zone();
            continue;
        }
        put(blocks[i]);
    }
    if (!zone_written) write_zone();
    return out;
}

} // namespace

std::string upgrade_to_format_2(const std::string& text, const std::string& name,
                                const std::string& zone_name) {
    toml::table project = parse_project(text, name);
    const toml::node* format = project.get("format");
    if (!format || !format->is_integer() || format->as_integer()->get() != 1)
        refuse({name, format ? static_cast<int>(format->source().begin.line) : 0},
               "only a project of format = 1 is upgraded to format 2");
    if (zone_name.empty() || !(zone_name[0] >= 'a' && zone_name[0] <= 'z') ||
        zone_name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        refuse({name, 0}, "the zone's name \"" + zone_name +
                              "\" is not allowed; it starts with a small letter and holds small "
                              "letters, digits and '_'");
    for (const auto& [k, v] : project)
        if (std::string(k.str()) == "zone" && !v.is_table())
            refuse({name, static_cast<int>(v.source().begin.line)},
                   "zone must be a table ([zone]) in format 1");
    const toml::table want = upgraded(project, zone_name);
    bool ok = false;
    const std::string upgraded_text = upgrade_text(text, zone_name, ok);
    if (ok) {
        try {
            if (toml::parse(upgraded_text, name) == want) return upgraded_text;
        } catch (const toml::parse_error&) {
        }
    }
    // A layout the line-by-line upgrade cannot follow (an inline [zone], dotted keys at the
    // top): the same project written afresh, without its comments.
    std::ostringstream fresh;
    fresh << "# Upgraded to format 2 from " << name
          << "; its layout could not be kept, nor its comments.\n"
          << toml::toml_formatter(want) << "\n";
    return fresh.str();
}

// ---- convert ------------------------------------------------------------------------------

namespace {

// A token of a legacy project, with the comment text met since the previous token.
struct LegacyToken {
    std::string text;
    std::vector<std::string> comments;
};

// The value tokens of a legacy project in reading order, as its reader finds them: blank
// separated, '!' to the end of the line a comment, each terminator the first token of a line
// after the last value. Terminators are left out.
std::vector<LegacyToken> legacy_tokens(const std::string& text, std::vector<std::string>& lead) {
    std::vector<LegacyToken> out;
    std::size_t pos = 0;
    std::vector<std::string> comments;
    const auto skip_line = [&]() {
        const auto nl = text.find('\n', pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
    };
    const auto next = [&]() -> std::string {
        while (pos < text.size()) {
            while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
            if (pos >= text.size()) break;
            std::size_t end = pos;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
            if (text[pos] == '!') {
                const auto nl = text.find('\n', pos);
                const std::size_t stop = nl == std::string::npos ? text.size() : nl;
                std::string c = text.substr(pos + 1, stop - pos - 1);
                c.erase(c.find_last_not_of(" \t\r") + 1);
                comments.push_back(c);
                pos = stop;
                continue;
            }
            std::string token = text.substr(pos, end - pos);
            pos = end;
            return token;
        }
        return "";
    };
    const auto value = [&]() {
        LegacyToken t{next(), comments};
        comments.clear();
        out.push_back(t);
    };
    const auto terminator = [&]() {
        skip_line();
        next();
    };
    next(); // magic
    lead = comments;
    comments.clear();
    next();  // version
    value(); // detail bits
    for (int i = 0; i < 2; ++i) value();
    terminator();
    for (int i = 0; i < 8; ++i) value();
    terminator();
    for (int i = 0; i < 4; ++i) value();
    terminator();
    for (int i = 0; i < 7; ++i) value();
    return out;
}

// The double x nearest to guess for which forward(x) is target, within a few steps; the guess
// itself when none is exact.
double invert(double target, double guess, const std::function<double(double)>& forward,
              std::initializer_list<double> preferred) {
    for (double p : preferred)
        if (forward(p) == target) return p;
    double up = guess, down = guess;
    for (int i = 0; i < 64; ++i) {
        if (forward(up) == target) return up;
        if (forward(down) == target) return down;
        up = std::nextafter(up, HUGE_VAL);
        down = std::nextafter(down, -HUGE_VAL);
    }
    return guess;
}

double widened(const std::string& token) {
    return static_cast<double>(std::strtof(token.c_str(), nullptr));
}

} // namespace

std::string convert_legacy_to_keyword(const Inputs& in, const std::string& original_text) {
    std::vector<std::string> lead;
    std::vector<LegacyToken> tokens = legacy_tokens(original_text, lead);
    tokens.resize(22);

    // The tables in the order they are written, each key with the legacy file's comments above
    // it and its token after it; within a table the keys come in the order of their tokens.
    const std::vector<std::string> order = {"log",        "air",  "grid",
                                            "initial",    "time", "coagulation",
                                            "deposition", "zone", "ventilation"};
    std::map<std::string, std::string> tables;
    const auto line = [&](const std::string& table, const std::string& key,
                          const std::string& value, std::size_t token,
                          const std::string& note = "") {
        const LegacyToken& t = tokens[token];
        std::string& s = tables[table];
        for (const auto& c : t.comments) s += "#" + c + "\n";
        s += key + " = " + value;
        if (!t.text.empty() || !note.empty()) s += "  # " + t.text + note;
        s += "\n";
    };

    std::vector<const sc::KeyRow*> rows(22, nullptr);
    for (const sc::KeyRow& k : sc::keys())
        if (k.legacy_token >= 0) rows[static_cast<std::size_t>(k.legacy_token)] = &k;
    Inputs copy = in;
    sc::Place place{&copy, &copy.zones[0]};
    for (std::size_t token = 0; token < rows.size(); ++token) {
        const sc::KeyRow& k = *rows[token];
        if (k.choices) {
            const int code = k.get_choice(place);
            const Deposition method = in.zones[0].deposition;
            if (k.choices == &sc::deposition_models() &&
                (method == Deposition::label_only_3 || method == Deposition::label_only_4))
                line(k.table, k.key, "\"none\"", token,
                     " (legacy method " + std::to_string(static_cast<int>(method)) +
                         ": computes no deposition)");
            else
                for (const sc::Choice& c : *k.choices)
                    if (c.code == code) line(k.table, k.key, "\""s + c.name + "\"", token);
            continue;
        }
        if (k.integer) {
            line(k.table, k.key, std::to_string(*k.integer(place)), token);
            continue;
        }
        const double member = *k.real(place);
        // Legacy values below 0 mean "derive it", which a keyword project writes as 0.
        if (k.legacy_below_zero_derives && member < 0) {
            line(k.table, k.key, "0.0", token, " (below 0: derived)");
            continue;
        }
        double value = member;
        if (k.unit_of_member != sc::Unit::same) {
            // The key's value whose conversion gives back the record's exactly; the file's own
            // token first, where it is in the key's unit.
            const sc::Unit unit = k.unit_of_member;
            const auto forward = [unit](double x) { return sc::to_member(unit, x); };
            const double guess = sc::from_member(unit, member);
            value = unit == sc::Unit::diameter_um
                        ? invert(member, guess, forward, {})
                        : invert(member, guess, forward, {widened(tokens[token].text)});
        }
        line(k.table, k.key, toml_real(value), token,
             k.unit_of_member == sc::Unit::diameter_um ? " (the radius of bin 1 in cm)" : "");
    }
    // What a --set gave that the legacy file has no token for, after its table's tokens.
    for (const sc::KeyRow& k : sc::keys()) {
        if (!k.legacy_set || !k.choices) continue;
        const int code = k.get_choice(place);
        if (code == static_cast<int>(k.default_value)) continue;
        for (const sc::Choice& c : *k.choices)
            if (c.code == code) tables[k.table] += std::string(k.key) + " = \"" + c.name + "\"\n";
    }

    std::string out;
    for (const auto& c : lead) out += "#" + c + "\n";
    if (!lead.empty()) out += "\n";
    out += "# Converted from a legacy project: each value is the double the legacy loader holds,\n"
           "# the text of the legacy file in the comment after it.\n"
           "format = 1\n";
    for (const auto& name : order) out += "\n[" + name + "]\n" + tables[name];
    return out;
}

} // namespace quon
