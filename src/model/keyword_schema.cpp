// The keyword schema's rows: every key of both keyword formats, in the order the loader reads
// them, and the user guide's key tables made from them.
#include "src/model/keyword_schema.h"

#include "quon/constants.h"

#include <algorithm>

namespace quon {
namespace schema {

namespace {

// A row under construction: the setters return the row, so a table reads one key a line.
struct R {
    KeyRow r;
    R(const char* table, const char* key, Kind kind, unsigned formats = both_formats) {
        r.table = table;
        r.key = key;
        r.kind = kind;
        r.formats = formats;
    }
    R& unit(const char* u) {
        r.unit = u;
        return *this;
    }
    R& fallback(const char* text) {
        r.fallback = text;
        return *this;
    }
    R& def(double v, const char* text) {
        r.default_value = v;
        r.fallback = text;
        return *this;
    }
    R& required(const char* what) {
        r.required = true;
        r.required_what = what;
        r.fallback = "required";
        return *this;
    }
    R& allowed(const char* text) {
        r.allowed = text;
        return *this;
    }
    R& refusal(const char* text) {
        r.refusal = text;
        return *this;
    }
    R& range(Range g) {
        r.range = g;
        return *this;
    }
    R& notes(const char* text) {
        r.notes = text;
        return *this;
    }
    R& held(Unit u) {
        r.unit_of_member = u;
        return *this;
    }
    R& member(double* (*m)(Place&)) {
        r.real = m;
        return *this;
    }
    R& member(int* (*m)(Place&)) {
        r.integer = m;
        return *this;
    }
    R& choice(const std::vector<Choice>& names, void (*set)(Place&, int), int (*get)(Place&)) {
        r.choices = &names;
        r.set_choice = set;
        r.get_choice = get;
        return *this;
    }
    R& by_row() {
        r.by_row = true;
        return *this;
    }
    R& follows(double (*d)(Place&)) {
        r.dynamic_default = d;
        return *this;
    }
    R& legacy(int token, bool below_zero_derives = false) {
        r.legacy_token = token;
        r.legacy_below_zero_derives = below_zero_derives;
        return *this;
    }
    R& legacy_set() {
        r.legacy_set = true;
        return *this;
    }
    R& replaces(const char* key) {
        r.replaces = key;
        return *this;
    }
    operator KeyRow() const { return r; }
};

Range at_least(double lo) {
    return {lo, false, 1e308, false};
}
Range above(double lo) {
    return {lo, true, 1e308, false};
}
Range from_to(double lo, double hi) {
    return {lo, false, hi, false};
}

const char* type_text(Kind kind) {
    switch (kind) {
    case Kind::real:
        return "real";
    case Kind::integer:
        return "integer";
    case Kind::choice:
        return "name";
    case Kind::name:
        return "string";
    case Kind::place:
        return "zone name";
    case Kind::places:
        return "array of names";
    case Kind::table:
        return "[table](#tables)";
    case Kind::real_or_table:
        return "real or [table](#tables)";
    case Kind::schedule:
        return "[schedule](#schedules)";
    case Kind::reals3:
        return "array of 3 reals";
    case Kind::file:
        return "file name";
    case Kind::place_times:
        return "[schedule](#schedules) of places";
    case Kind::level:
        return "name, or a schedule of names";
    case Kind::text:
        return "string";
    case Kind::boolean:
        return "true/false";
    case Kind::time:
        return "ISO 8601 time";
    case Kind::time_or_s:
        return "s or ISO 8601 time";
    case Kind::series:
        return "[series](#series-over-time)";
    case Kind::measured:
        return "name or file name";
    case Kind::edges:
        return "array of reals or of pairs";
    }
    return "";
}

} // namespace

bool in_format(unsigned formats, int format) {
    return format >= 1 && format <= 2 && (formats & (1u << (format - 1))) != 0;
}

bool Range::holds(double v) const {
    return (lo_open ? v > lo : v >= lo) && (hi_open ? v < hi : v <= hi);
}

double to_member(Unit unit, double value) {
    switch (unit) {
    case Unit::same:
        return value;
    case Unit::per_h:
        return value / constants::s_per_h;
    case Unit::pa:
        return value / constants::pa_per_atm;
    case Unit::diameter_um:
        return value / constants::um_diameter_per_cm_radius;
    }
    return value;
}

double from_member(Unit unit, double member) {
    switch (unit) {
    case Unit::same:
        return member;
    case Unit::per_h:
        return member * constants::s_per_h;
    case Unit::pa:
        return member * constants::pa_per_atm;
    case Unit::diameter_um:
        return member * constants::um_diameter_per_cm_radius;
    }
    return member;
}

std::string table_in(const std::string& path, int format) {
    if (format != 2) return path;
    for (const char* moved : {"ventilation", "deposition", "initial"})
        if (path == moved || path.rfind(std::string(moved) + ".", 0) == 0) return "zone." + path;
    return path;
}

std::string KeyRow::dotted(int format) const {
    const std::string t = table_in(table, format);
    return t.empty() ? key : t + "." + key;
}

std::string KeyRow::allowed_refusal() const {
    return refusal ? refusal : "it must be " + std::string(allowed);
}

const std::vector<Choice>& distributions() {
    static const std::vector<Choice> c = {
        {"lognormal", static_cast<int>(Distribution::lognormal), true},
        {"monodisperse", static_cast<int>(Distribution::monodisperse), true},
        {"smoluchowski", static_cast<int>(Distribution::smoluchowski), true}};
    return c;
}

const std::vector<Choice>& kernels() {
    static const std::vector<Choice> c = {{"none", static_cast<int>(Kernel::none), true},
                                          {"brownian", static_cast<int>(Kernel::brownian), true},
                                          {"constant", static_cast<int>(Kernel::constant), true}};
    return c;
}

const std::vector<Choice>& deposition_models() {
    static const std::vector<Choice> c = {{"none", model_none, true},
                                          {"lai-nazaroff-mixed", model_mixed, true},
                                          {"lai-nazaroff", model_lai_nazaroff, true},
                                          {"rate", model_rate, false},
                                          {"table", model_table, false}};
    return c;
}

const std::vector<Choice>& schemes() {
    static const std::vector<Choice> c = {
        {"split", static_cast<int>(CoagulationScheme::split), true},
        {"cell-average", static_cast<int>(CoagulationScheme::cell_average), true}};
    return c;
}

const std::vector<Choice>& activities() {
    static const std::vector<Choice> c = {
        {"sleeping", static_cast<int>(Activity::sleeping), false},
        {"sitting", static_cast<int>(Activity::sitting), false},
        {"light_exercise", static_cast<int>(Activity::light_exercise), false},
        {"heavy_exercise", static_cast<int>(Activity::heavy_exercise), false}};
    return c;
}

const std::vector<Choice>& interpolations() {
    static const std::vector<Choice> c = {
        {"linear", static_cast<int>(Interpolation::linear), false},
        {"constant", static_cast<int>(Interpolation::constant), false}};
    return c;
}

const std::vector<TableRow>& tables() {
    static const std::vector<TableRow> t = {
        {"log", false, both_formats, "", ""},
        {"air", false, both_formats, "", ""},
        {"grid", false, both_formats, "", ""},
        {"initial", false, format_1,
         "one of the three forms below; without `[initial]` the room starts empty", "no particles"},
        {"initial.mode", true, format_1, "", ""},
        {"time", false, both_formats, "", ""},
        {"coagulation", false, both_formats, "", ""},
        {"zone", false, format_1, "", ""},
        {"ventilation", false, format_1, "", ""},
        {"deposition", false, format_1, "", ""},
        {"source", true, both_formats, "one table per emission source", "none"},
        {"source.mode", true, both_formats, "", ""},
        {"outdoor", false, both_formats,
         "outdoor air brought in by the air change and by flows from outdoors", "none"},
        {"outdoor.mode", true, both_formats, "", ""},
        {"filter", true, both_formats, "one table per filter or air cleaner", "none"},
        {"exposure", false, both_formats, "its presence asks for exposure metrics", ""},
        {"occupant", true, both_formats, "one table per person", "none"},
        {"zone", true, format_2,
         "one table per zone, with the keys of format 1's `[zone]` and its own "
         "`[zone.ventilation]`, "
         "`[zone.deposition]` and `[zone.initial]` (each as in format 1)",
         "required"},
        {"zone.ventilation", false, format_2, "", ""},
        {"zone.deposition", false, format_2, "", ""},
        {"zone.initial", false, format_2, "", "no particles"},
        {"zone.initial.mode", true, format_2, "", ""},
        {"flow", true, format_2, "one table per airflow path", "none"},
        {"exhaust", true, format_2, "one table per local exhaust with capture (a range hood)",
         "none"},
        {"near_field", false, format_2,
         "a near field around the sources inside a room: two zones and the exchange between them",
         "none"},
        {"flow_table", true, format_2, "path flows over time from a CSV file", "none"},
        {"measured", true, both_formats,
         "one table per measured file: an instrument's export or quon's standard table, read as "
         "`quon import` reads it",
         "none"},
        {"instrument", true, both_formats,
         "one table per instrument whose view of the model the outputs show "
         "(`BASE.instruments.csv`)",
         "none"},
        {"pm", false, both_formats, "PM by aerodynamic diameter beside the physical PM columns",
         "physical only"},
    };
    return t;
}

const std::vector<KeyRow>& keys() {
    static const std::vector<KeyRow> rows = {
        R("", "format", Kind::integer)
            .required("")
            .allowed("`1` or `2`")
            .notes("first line of the file; `2` for zones, flows and the near field"),
        R("", "balance_with", Kind::place, format_2)
            .fallback("`\"outdoors\"`")
            .allowed("`\"outdoors\"` or a zone's name")
            .notes("where a zone's air-balance residual of the typed flows goes (at most 1e-9 of "
                   "its flows)"),

        R("log", "detail", Kind::integer)
            .def(0, "`0`")
            .range(from_to(0, 63))
            .allowed("0 to 63")
            .refusal("it must be a sum of the detail bits 1, 2, 4, 8, 16 and 32 (0 to 63)")
            .notes("the detail bits of the [run log](#the-run-log-and-the-detail-bits)")
            .member([](Place& p) { return &p.in->detail_bits; })
            .by_row()
            .legacy(0),

        R("air", "temperature_K", Kind::real)
            .unit("K")
            .def(298.15, "`298.15`")
            .range(above(0))
            .allowed("above 0")
            .member([](Place& p) { return &p.in->temperature_k; })
            .by_row()
            .legacy(1),
        R("air", "pressure_Pa", Kind::real)
            .unit("Pa")
            .def(constants::pa_per_atm, "`101325`")
            .range(above(0))
            .allowed("above 0")
            .notes("the program works in atm: Pa / 101325")
            .held(Unit::pa)
            .member([](Place& p) { return &p.in->pressure_atm; })
            .by_row()
            .legacy(2),

        R("grid", "bins", Kind::integer)
            .required("the number of size bins, at least 1")
            .range(from_to(1, 30000))
            .allowed("1 to 30000")
            .refusal("it must be from 1 to 30000")
            .notes("memory grows with bins²: about 48 N² bytes, 31 MB for 800 bins, 4.8 GB for "
                   "10000 (`quon check` prints it)")
            .member([](Place& p) { return &p.in->bin_count; })
            .by_row()
            .legacy(4),
        R("grid", "first_diameter_um", Kind::real)
            .unit("µm")
            .required("the diameter of the first bin, um")
            .range(above(0))
            .allowed("above 0")
            .notes("diameter of bin 1; the radius in cm is `first_diameter_um / 2e4`")
            .held(Unit::diameter_um)
            .member([](Place& p) { return &p.in->first_radius_cm; })
            .by_row()
            .legacy(5),
        R("grid", "volume_ratio", Kind::real)
            .required("the volume ratio of neighbouring bins")
            .range(above(1))
            .allowed("above 1")
            .refusal("it must be above 1 (the grid must increase)")
            .notes("particle volume ratio of neighbouring bins")
            .member([](Place& p) { return &p.in->volume_ratio; })
            .by_row()
            .legacy(6),
        R("grid", "density_g_cm3", Kind::real)
            .unit("g/cm³")
            .def(1.0, "`1.0`")
            .allowed("above 0 with the Brownian kernel or a Lai/Nazaroff model")
            .member([](Place& p) { return &p.in->density_g_cm3; })
            .by_row()
            .legacy(7),

        R("initial", "distribution", Kind::choice)
            .def(0, "`\"lognormal\"`")
            .allowed("`\"lognormal\"`, `\"monodisperse\"`, `\"smoluchowski\"`")
            .notes("the last two put every particle in bin 1 (legacy types 1 and 2)")
            .choice(
                distributions(),
                [](Place& p, int code) { p.zone->distribution = static_cast<Distribution>(code); },
                [](Place& p) { return static_cast<int>(p.zone->distribution); })
            .legacy(3),
        R("initial", "number_cm3", Kind::real)
            .unit("#/cm³")
            .required("the number concentration, #/cm3")
            .allowed("0 or above")
            .notes("total number")
            .member([](Place& p) { return &p.zone->number_cm3; })
            .legacy(10),
        R("initial", "gmd_um", Kind::real)
            .unit("µm")
            .fallback("required for `\"lognormal\"`")
            .allowed("above 0")
            .notes("geometric mean (count median) diameter")
            .member([](Place& p) { return &p.zone->gmd_um; })
            .legacy(8),
        R("initial", "gsd", Kind::real)
            .fallback("required for `\"lognormal\"`")
            .allowed("above 1")
            .notes("geometric standard deviation")
            .member([](Place& p) { return &p.zone->gsd; })
            .legacy(9),
        R("initial", "table", Kind::table)
            .allowed("a [table](#tables) of `diameter_um,dN_dlog10Dp_cm3`")
            .notes("a measured distribution, as instruments export it; not with the keys above"),
        R("initial", "scale", Kind::real)
            .def(1, "`1`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("a factor on the whole initial distribution, whichever form gives it"),
        R("initial", "measured", Kind::measured)
            .allowed("a `[[measured]]` entry's name, or a measured file")
            .notes("a measured sample as the start (the one that covers `at`), placed so that "
                   "the number inside the grid is kept; not with the keys above"),
        R("initial", "at", Kind::time_or_s)
            .unit("s")
            .def(0, "`0`")
            .allowed("seconds on the run's clock, or an ISO 8601 time (with `time.start`)")
            .notes("the time whose sample `measured` takes"),
        R("initial.mode", "number_cm3", Kind::real)
            .unit("#/cm³")
            .required("the mode's number concentration, #/cm3")
            .allowed("0 or above")
            .notes("any number of log-normal modes, each a `[[initial.mode]]` table with all three "
                   "keys; not with the keys above"),
        R("initial.mode", "gmd_um", Kind::real).unit("µm").required("").allowed("above 0"),
        R("initial.mode", "gsd", Kind::real).required("").allowed("above 1"),

        R("time", "step_s", Kind::real)
            .unit("s")
            .required("the time step, s")
            .range(above(0))
            .allowed("above 0")
            .notes("the run takes int((duration_s + 1e-5) / step_s) steps, below 2147483648")
            .member([](Place& p) { return &p.in->step_s; })
            .by_row()
            .legacy(11),
        R("time", "duration_s", Kind::real)
            .unit("s")
            .required("the simulated time, s")
            .range(at_least(0))
            .allowed("0 or above")
            .member([](Place& p) { return &p.in->duration_s; })
            .by_row()
            .legacy(12),
        R("time", "output_every_s", Kind::real)
            .unit("s")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .refusal("it must be 0 (the first and last state only) or above")
            .notes("0: the first and last state only")
            .member([](Place& p) { return &p.in->output_every_s; })
            .by_row(),
        R("time", "start", Kind::time)
            .fallback("none")
            .allowed("ISO 8601 with its offset, `\"2026-03-01T10:00:00+01:00\"`")
            .notes("the date and time of t = 0: measured files' times are placed on the run's "
                   "clock by it"),

        R("coagulation", "kernel", Kind::choice)
            .def(1, "`\"brownian\"`")
            .allowed("`\"none\"`, `\"brownian\"`, `\"constant\"`")
            .notes("Brownian with Fuchs' transition-regime form; constant 8kT/(3µ)")
            .choice(
                kernels(), [](Place& p, int code) { p.in->kernel = static_cast<Kernel>(code); },
                [](Place& p) { return static_cast<int>(p.in->kernel); })
            .by_row()
            .legacy(14),
        R("coagulation", "scheme", Kind::choice)
            .def(0, "`\"split\"`")
            .allowed("`\"split\"`, `\"cell-average\"`")
            .notes("`split`: each pair's volume split between the two bins around it, first "
                   "order in the step; `cell-average`: number and volume kept in every cell, "
                   "second order in the step, a distribution's tail on fewer bins, its own "
                   "tables (about 40 N² bytes) in place of the splitting lists (see [Coagulation "
                   "schemes](#coagulation-schemes)); on a legacy project by `--set`, not with "
                   "`--format qsim`")
            .choice(
                schemes(),
                [](Place& p, int code) { p.in->scheme = static_cast<CoagulationScheme>(code); },
                [](Place& p) { return static_cast<int>(p.in->scheme); })
            .by_row()
            .legacy_set(),

        R("zone", "name", Kind::name, format_2)
            .required("the zone's name")
            .allowed("`[a-z][a-z0-9_]*`, not `outdoors`, `building` nor a key of `[[zone]]`; "
                     "different for each zone")
            .notes("zones are kept in the order of their names"),
        R("zone", "floor_m2", Kind::real)
            .unit("m²")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("also the ceiling area (in format 2 unless `ceiling_m2` is given)")
            .member([](Place& p) { return &p.zone->floor_m2; })
            .by_row()
            .legacy(15),
        R("zone", "wall_m2", Kind::real)
            .unit("m²")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .member([](Place& p) { return &p.zone->wall_m2; })
            .by_row()
            .legacy(16),
        R("zone", "ceiling_m2", Kind::real, format_2)
            .unit("m²")
            .def(-1, "the floor's")
            .range(at_least(0))
            .allowed("0 or above")
            .member([](Place& p) { return &p.zone->ceiling_m2; })
            .by_row(),
        R("zone", "volume_m3", Kind::real)
            .unit("m³")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("above 0 with a Lai/Nazaroff model, a source or a filter, and in a project of "
                   "several zones")
            .member([](Place& p) { return &p.zone->volume_m3; })
            .by_row()
            .legacy(17),
        R("zone", "characteristic_length_m", Kind::real)
            .unit("m")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("0: the cube root of the volume")
            .member([](Place& p) { return &p.zone->characteristic_length_m; })
            .by_row()
            .legacy(21, true),

        R("ventilation", "air_changes_per_h", Kind::real)
            .unit("1/h")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("the program works per second: per_h / 3600. In format 2 a balanced pair of "
                   "flows of air_changes_per_h × volume_m3, in from outdoors and out to outdoors")
            .held(Unit::per_h)
            .member([](Place& p) { return &p.zone->air_changes_per_s; })
            .legacy(18)
            .replaces("schedule"),
        R("ventilation", "schedule", Kind::schedule)
            .unit("s, 1/h")
            .allowed("rates 0 or above")
            .notes("`[[0, 0.5], [1800, 4]]`: 0.5 per hour, 4 per hour from 1800 s; not with "
                   "`air_changes_per_h`")
            .replaces("air_changes_per_h"),

        R("deposition", "model", Kind::choice)
            .def(model_none, "`\"none\"`")
            .allowed("`\"none\"`, `\"lai-nazaroff-mixed\"`, `\"lai-nazaroff\"`, `\"rate\"`, "
                     "`\"table\"`")
            .notes("`lai-nazaroff-mixed`: numerical below 0.01 µm, closed form above (legacy "
                   "method 1); `lai-nazaroff`: numerical for every bin (method 2). The legacy "
                   "methods 3 and 4 compute no deposition and have no name")
            .choice(
                deposition_models(),
                [](Place& p, int code) {
                    p.zone->deposition = code == model_mixed ? Deposition::lai_nazaroff_mixed
                                         : code == model_lai_nazaroff ? Deposition::lai_nazaroff
                                                                      : Deposition::none;
                },
                [](Place& p) {
                    const Deposition d = p.zone->deposition;
                    return d == Deposition::lai_nazaroff_mixed ? int(model_mixed)
                           : d == Deposition::lai_nazaroff     ? int(model_lai_nazaroff)
                                                               : int(model_none);
                })
            .legacy(13),
        R("deposition", "friction_velocity_m_s", Kind::real)
            .unit("m/s")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .refusal("it must be 0 (derived from the free-stream velocity) or above")
            .notes("Lai/Nazaroff models; 0 derives it from the free-stream velocity. One of the "
                   "two velocities must be above 0")
            .member([](Place& p) { return &p.zone->friction_velocity_m_s; })
            .by_row()
            .legacy(19, true),
        R("deposition", "free_stream_velocity_m_s", Kind::real)
            .unit("m/s")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("used only when the friction velocity is 0")
            .member([](Place& p) { return &p.zone->free_stream_velocity_m_s; })
            .by_row()
            .legacy(20),
        R("deposition", "rate_per_h", Kind::real)
            .unit("1/h")
            .fallback("required for `\"rate\"`")
            .allowed("0 or above")
            .notes("a measured loss rate, the same for every size"),
        R("deposition", "table", Kind::table)
            .fallback("required for `\"table\"`")
            .allowed("a [table](#tables) of `diameter_um,rate_per_h`, rates 0 or above")
            .notes("interpolated in log diameter"),
        R("deposition", "multiplier", Kind::real)
            .def(1, "`1`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("factor on the computed Lai/Nazaroff rates"),

        R("source", "name", Kind::name)
            .fallback("`source1`, `source2`, ...")
            .allowed("letters, digits, `_`, `-`; different for each source")
            .notes("names the source's columns"),
        R("source", "zone", Kind::place, format_2)
            .fallback("the only zone; the near field")
            .allowed("a zone's name")
            .notes("the zone it emits into; required with several zones"),
        R("source", "number_rate_per_s", Kind::real)
            .unit("1/s")
            .fallback("required, unless a mass rate or a rate over time is given")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("particles per second into the whole zone"),
        R("source", "mass_rate_mg_min", Kind::real)
            .unit("mg/min")
            .allowed("0 or above")
            .notes("a mass rate in place of the number rate: divided by the mean particle mass "
                   "of the whole size distribution at `density_g_cm3`"),
        R("source", "rate_over_time", Kind::series)
            .unit("s, 1/s")
            .allowed("a [series](#series-over-time) of `time_s,number_rate_per_s`, rates 0 or "
                     "above")
            .notes("the number rate over time (an emission profile), in place of the rate and "
                   "its on/off block"),
        R("source", "mass_rate_over_time", Kind::series)
            .unit("s, mg/min")
            .allowed("a [series](#series-over-time) of `time_s,mass_rate_mg_min`, rates 0 or "
                     "above")
            .notes("the mass rate over time, turned into number as `mass_rate_mg_min` is"),
        R("source", "interpolation", Kind::choice)
            .def(0, "`\"linear\"`")
            .allowed("`\"linear\"`, `\"constant\"`")
            .notes("how a rate over time goes between its times: straight, or each value "
                   "holding until the next"),
        R("source", "density_g_cm3", Kind::real)
            .unit("g/cm³")
            .fallback("`grid.density_g_cm3`")
            .allowed("above 0")
            .notes("the particles' density, for a mass rate"),
        R("source", "gmd_um", Kind::real)
            .unit("µm")
            .allowed("above 0")
            .notes("the size distribution as one log-normal mode, with `gsd`, or:"),
        R("source", "gsd", Kind::real).allowed("above 1"),
        R("source", "table", Kind::table)
            .allowed("a [table](#tables) of `diameter_um,dN_dlog10Dp_cm3`")
            .notes("the shape of the emitted distribution"),
        R("source.mode", "weight", Kind::real)
            .def(1, "`1`")
            .allowed("0 or above")
            .notes("several modes, emitted in proportion to their weights"),
        R("source.mode", "gmd_um", Kind::real).unit("µm").required("").allowed("above 0"),
        R("source.mode", "gsd", Kind::real).required("").allowed("above 1"),
        R("source", "start_s", Kind::real)
            .unit("s")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("when it switches on")
            .member([](Place& p) { return &p.source->start_s; })
            .by_row(),
        R("source", "duration_s", Kind::real)
            .unit("s")
            .fallback("`time.duration_s`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("how long it stays on")
            .follows([](Place& p) { return p.in->duration_s; })
            .member([](Place& p) { return &p.source->duration_s; })
            .by_row(),
        R("source", "repeat_every_s", Kind::real)
            .unit("s")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("period of the repeats; above 0 and at least `duration_s` when `repeat_count` "
                   "is above 1")
            .member([](Place& p) { return &p.source->repeat_every_s; })
            .by_row(),
        R("source", "repeat_count", Kind::integer)
            .def(1, "`1`")
            .range(from_to(1, 2147483647))
            .allowed("1 or more")
            .refusal("it must be 1 (once) or more")
            .notes("1: once")
            .member([](Place& p) { return &p.source->repeat_count; })
            .by_row(),

        R("outdoor", "number_cm3", Kind::real)
            .unit("#/cm³")
            .allowed("0 or above")
            .notes("one log-normal mode with `gmd_um` and `gsd`, or `[[outdoor.mode]]` tables, or "
                   "`table`"),
        R("outdoor", "gmd_um", Kind::real).unit("µm").allowed("above 0"),
        R("outdoor", "gsd", Kind::real).allowed("above 1"),
        R("outdoor", "table", Kind::table)
            .allowed("a [table](#tables) of `diameter_um,dN_dlog10Dp_cm3`")
            .notes("measured outdoor distribution"),
        R("outdoor.mode", "number_cm3", Kind::real)
            .unit("#/cm³")
            .required("")
            .allowed("0 or above"),
        R("outdoor.mode", "gmd_um", Kind::real).unit("µm").required("").allowed("above 0"),
        R("outdoor.mode", "gsd", Kind::real).required("").allowed("above 1"),
        R("outdoor", "penetration", Kind::real_or_table)
            .def(1, "`1`")
            .allowed(
                "0 to 1, or a [table](#tables) of `diameter_um,penetration` with values 0 to 1")
            .notes("share of the outdoor particles that enter; in format 2 the default of every "
                   "flow from outdoors"),
        R("outdoor", "table_over_time", Kind::measured)
            .allowed("a `[[measured]]` entry's name, or a measured file, or a CSV file of "
                     "`time_s,number_cm3`")
            .notes("the outdoor concentration over time: measured size distributions, or totals "
                   "times the shape of the size keys above"),
        R("outdoor", "interpolation", Kind::choice)
            .def(0, "`\"linear\"`")
            .allowed("`\"linear\"`, `\"constant\"`")
            .notes("how `table_over_time` goes between its samples"),
        R("outdoor", "penetration_over_time", Kind::series)
            .allowed("a [series](#series-over-time) of `time_s,penetration`, values 0 to 1")
            .notes("the penetration of every size over time; not with `penetration`"),
        R("outdoor", "penetration_interpolation", Kind::choice)
            .def(0, "`\"linear\"`")
            .allowed("`\"linear\"`, `\"constant\"`")
            .notes("how `penetration_over_time` goes between its times"),

        R("filter", "name", Kind::name).fallback("`filter1`, ...").allowed("as for sources"),
        R("filter", "zone", Kind::place, format_2)
            .fallback("the only zone; the room of a near field")
            .allowed("a zone's name")
            .notes("the zone whose air it cleans; required with several zones"),
        R("filter", "flow_m3_h", Kind::real)
            .unit("m³/h")
            .required("the air flow through the filter, m3/h")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("loss rate flow × efficiency / volume")
            .member([](Place& p) { return &p.filter->flow_m3_h; })
            .by_row(),
        R("filter", "efficiency", Kind::real_or_table)
            .required("0 to 1, or a CSV file of diameter_um,efficiency")
            .allowed("0 to 1, or a [table](#tables) of `diameter_um,efficiency` with values 0 to 1")
            .notes("single-pass removal efficiency"),
        R("filter", "schedule", Kind::schedule)
            .unit("s, on/off")
            .fallback("always on")
            .allowed("values 1 (on) or 0 (off)")
            .notes("`[[0, 0], [1800, 1]]`: switched on at 30 minutes"),

        R("exposure", "average_over_s", Kind::real)
            .unit("s")
            .def(0, "`0`: the run")
            .range(at_least(0))
            .allowed("0 or above")
            .refusal("it must be 0 (the run) or above")
            .notes("the TWA's reference period; 28800 for the 8-hour TWA")
            .member([](Place& p) { return &p.in->exposure.average_over_s; })
            .by_row(),
        R("exposure", "rolling_window_s", Kind::real)
            .unit("s")
            .def(0, "`900`")
            .range(above(0))
            .allowed("at least the step, at most the run")
            .notes("the rolling average's length; without the key a run shorter than 15 minutes "
                   "has no rolling maximum")
            .member([](Place& p) { return &p.in->exposure.rolling_window_s; })
            .by_row(),

        R("occupant", "name", Kind::name)
            .required("the occupant's name")
            .allowed("letters, digits, `_`, `-`; different for each occupant")
            .notes("names the occupant's rows"),
        R("occupant", "schedule", Kind::place_times)
            .unit("s, place")
            .fallback("the first zone all the run")
            .allowed("a zone's name (`\"indoors\"` without named zones), `\"outdoors\"`, "
                     "`\"away\"`")
            .notes("`[[0, \"kitchen\"], [1800, \"living\"], [3600, \"away\"]]`"),
        R("occupant", "breathing_m3_h", Kind::real)
            .unit("m³/h")
            .def(0.54, "`0.54`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("not with `activity`")
            .member([](Place& p) { return &p.occupant->breathing_m3_h; })
            .by_row(),
        R("occupant", "activity", Kind::level)
            .allowed("`\"sleeping\"`, `\"sitting\"`, `\"light_exercise\"`, `\"heavy_exercise\"`")
            .notes("`[[0, \"sitting\"], [600, \"light_exercise\"]]`; not with `breathing_m3_h`"),

        R("flow", "name", Kind::name, format_2)
            .fallback("none")
            .allowed("`[a-z][a-z0-9_]*`, different for each flow")
            .notes("needed for `--set flow.NAME.KEY` and sweeps"),
        R("flow", "from", Kind::place, format_2)
            .required("a zone's name or \"outdoors\"")
            .allowed("a zone's name or `\"outdoors\"`")
            .notes("where the air comes from"),
        R("flow", "to", Kind::place, format_2)
            .required("a zone's name or \"outdoors\"")
            .allowed("a zone's name or `\"outdoors\"`, not `from`")
            .notes("where it goes"),
        R("flow", "flow_m3_h", Kind::real, format_2)
            .unit("m³/h")
            .required("the air flow, m3/h, or a schedule of it")
            .range(at_least(0))
            .allowed("0 or above")
            .member([](Place& p) { return &p.flow->flow_m3_h; })
            .replaces("schedule"),
        R("flow", "schedule", Kind::schedule, format_2)
            .unit("s, m³/h")
            .allowed("flows 0 or above")
            .notes("the flow over time; not with `flow_m3_h`")
            .replaces("flow_m3_h"),
        R("flow", "penetration", Kind::real_or_table, format_2)
            .fallback("`outdoor.penetration`")
            .allowed("0 to 1, or a [table](#tables) of `diameter_um,penetration`")
            .notes(
                "only for a flow from outdoors: the share of the outdoor particles it brings in"),
        R("flow", "filter_efficiency", Kind::real_or_table, format_2)
            .def(0, "`0`")
            .allowed("0 to 1, or a [table](#tables) of `diameter_um,efficiency`")
            .notes("a filter in the path: the share of each size it catches"),

        R("exhaust", "name", Kind::name, format_2)
            .fallback("`exhaust1`, ...")
            .allowed("`[a-z][a-z0-9_]*`, different for each exhaust"),
        R("exhaust", "zone", Kind::place, format_2)
            .fallback("the only zone")
            .allowed("a zone's name")
            .notes("the zone it draws from; required with several zones"),
        R("exhaust", "flow_m3_h", Kind::real, format_2)
            .unit("m³/h")
            .required("the exhaust's air flow, m3/h")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("drawn out of the zone to outdoors while on")
            .member([](Place& p) { return &p.exhaust->flow_m3_h; })
            .by_row(),
        R("exhaust", "capture_efficiency", Kind::real, format_2)
            .def(0, "`0`")
            .range(from_to(0, 1))
            .allowed("0 to 1")
            .refusal("it must be from 0 to 1")
            .notes("the share of the named sources' emission that goes straight out (`captured`)")
            .member([](Place& p) { return &p.exhaust->capture_efficiency; })
            .by_row(),
        R("exhaust", "sources", Kind::places, format_2)
            .fallback("none")
            .allowed("names of sources in the exhaust's zone")
            .notes("the sources whose emission it captures"),
        R("exhaust", "schedule", Kind::schedule, format_2)
            .unit("s, on/off")
            .fallback("always on")
            .allowed("values 1 (on) or 0 (off)")
            .notes("the make-up flow follows it"),
        R("exhaust", "makeup_from", Kind::place, format_2)
            .fallback("`\"outdoors\"`")
            .allowed("`\"outdoors\"` or another zone's name")
            .notes("where the make-up air comes from"),

        R("near_field", "zone", Kind::place, format_2)
            .fallback("the only zone")
            .allowed("a zone's name")
            .notes("the room the near field lies in; it becomes the far field, keeping its name"),
        R("near_field", "volume_m3", Kind::real, format_2)
            .unit("m³")
            .allowed("above 0, below the room's volume")
            .notes("the near field's volume; or `hemisphere_radius_m`, or `box_m`")
            .member([](Place& p) { return &p.near_field->volume_m3; }),
        R("near_field", "hemisphere_radius_m", Kind::real, format_2)
            .unit("m")
            .allowed("above 0")
            .notes("a hemisphere of this radius: volume 2/3 π r³, free surface 2 π r²")
            .member([](Place& p) { return &p.near_field->hemisphere_radius_m; }),
        R("near_field", "box_m", Kind::reals3, format_2)
            .unit("m")
            .allowed("three lengths above 0")
            .notes("a box `[x, y, z]`: volume x y z"),
        R("near_field", "exchange_m3_h", Kind::real, format_2)
            .unit("m³/h")
            .allowed("above 0")
            .notes("the air exchanged each way between near and far field, β; or:")
            .member([](Place& p) { return &p.near_field->exchange_m3_h; }),
        R("near_field", "free_surface_m2", Kind::real, format_2)
            .unit("m²")
            .fallback("2 π r² for a hemisphere")
            .allowed("above 0")
            .notes("the near field's free surface, with `air_speed_m_s`: β = 1/2 × free surface × "
                   "air speed")
            .member([](Place& p) { return &p.near_field->free_surface_m2; }),
        R("near_field", "air_speed_m_s", Kind::real, format_2)
            .unit("m/s")
            .allowed("above 0")
            .notes("the random air speed at the near field's surface")
            .member([](Place& p) { return &p.near_field->air_speed_m_s; }),
        R("near_field", "floor_m2", Kind::real, format_2)
            .unit("m²")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .notes("the near field's own surfaces (it has none unless given); with any, it takes "
                   "the room's deposition model")
            .member([](Place& p) { return &p.near_field->floor_m2; })
            .by_row(),
        R("near_field", "wall_m2", Kind::real, format_2)
            .unit("m²")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .member([](Place& p) { return &p.near_field->wall_m2; })
            .by_row(),
        R("near_field", "ceiling_m2", Kind::real, format_2)
            .unit("m²")
            .def(0, "`0`")
            .range(at_least(0))
            .allowed("0 or above")
            .member([](Place& p) { return &p.near_field->ceiling_m2; })
            .by_row(),

        R("flow_table", "file", Kind::file, format_2)
            .required("a CSV file of time_s,from,to,flow_m3_h or time_s,from,to,flow_kg_s")
            .allowed("a CSV file of `time_s,from,to,flow_m3_h` or `time_s,from,to,flow_kg_s`")
            .notes("see [Airflows from a table](#airflows-from-a-table)"),
        R("flow_table", "balance_tolerance", Kind::real, format_2)
            .def(1e-3, "`1e-3`")
            .range({0, false, 1, true})
            .allowed("0 or above, below 1")
            .refusal("it must be 0 or above and below 1")
            .notes("share of the larger of a zone's inflow and outflow by which they may differ")
            .member([](Place& p) { return &p.flow_table->balance_tolerance; })
            .by_row(),
        R("flow_table", "balance_with", Kind::place, format_2)
            .fallback("`balance_with`")
            .allowed("`\"outdoors\"` or a zone's name")
            .notes("where the residual of a zone the table's flows reach goes"),
        R("flow_table", "air_density_kg_m3", Kind::real, format_2)
            .unit("kg/m³")
            .fallback("required for `flow_kg_s`")
            .range(above(0))
            .allowed("above 0")
            .notes("the air density the airflow program used, to turn kg/s into m³/h")
            .member([](Place& p) { return &p.flow_table->air_density_kg_m3; })
            .by_row(),

        R("measured", "name", Kind::name)
            .fallback("`measured1`, ...")
            .allowed("`[a-z][a-z0-9_]*`, different for each entry and each instrument")
            .notes("what inputs name it by; names its series in the outputs"),
        R("measured", "file", Kind::file)
            .required("an instrument's export or quon's standard table")
            .allowed("a file `quon import` reads, or a CSV of `time_s,number_cm3`")
            .notes("see [Measurements in projects](#measurements-in-projects)"),
        R("measured", "zone", Kind::place, format_2)
            .fallback("the only zone")
            .allowed("a zone's name or `\"outdoors\"`")
            .notes("where it was measured; the outputs show the model there as its instrument "
                   "would"),
        R("measured", "layout", Kind::choice)
            .def(0, "`\"auto\"`")
            .allowed("`\"auto\"`, `\"aim\"`, `\"nanoscan\"`, `\"grimm\"`, "
                     "`\"grimm-software\"`, `\"pms5003\"`, `\"sps30\"`, `\"table\"`")
            .notes("as `quon import --instrument`"),
        R("measured", "timezone", Kind::text)
            .allowed("`\"UTC\"` or an offset, `\"+01:00\"`")
            .notes("the zone of file times that carry none (`--timezone`)"),
        R("measured", "sample_s", Kind::real)
            .unit("s")
            .allowed("above 0")
            .notes("each sample's length where the file does not say (`--sample-s`)"),
        R("measured", "stamp", Kind::choice)
            .allowed("`\"start\"`, `\"middle\"`, `\"end\"`")
            .notes("where the file's time stamps lie in each sample (`--stamp`)"),
        R("measured", "date_order", Kind::choice)
            .allowed("`\"mdy\"`, `\"dmy\"`")
            .notes("how dates with `/` read (`--date-order`)"),
        R("measured", "counts", Kind::choice)
            .allowed("`\"differential\"`, `\"cumulative\"`")
            .notes("for GRIMM software exports that do not say (`--counts`)"),
        R("measured", "density_g_cm3", Kind::real)
            .unit("g/cm³")
            .allowed("above 0")
            .notes("turns a Weight of mass into number, aerodynamic diameters into geometric "
                   "(`--density`)"),
        R("measured", "shape_factor", Kind::real)
            .def(1, "`1`")
            .allowed("above 0")
            .notes("dynamic shape factor (`--shape-factor`)"),
        R("measured", "skip_nan", Kind::boolean)
            .def(0, "`false`")
            .allowed("`true`, `false`")
            .notes("leave out samples with a missing value, counted, instead of refusing the "
                   "file (`--skip-nan`)"),
        R("measured", "open_edge_um", Kind::real)
            .unit("µm")
            .allowed("above 0")
            .notes("the missing edge of an open channel (`--open-edge`)"),
        R("measured", "diameter_type", Kind::choice)
            .allowed("`\"mobility\"`, `\"aerodynamic\"`, `\"optical\"`, `\"geometric\"`")
            .notes("what the diameters are where the file does not say (`--diameter-type`)"),
        R("measured", "geometric", Kind::boolean)
            .def(0, "`false`")
            .allowed("`true`, `false`")
            .notes("convert the channel edges to geometric diameters (`--geometric`), as the "
                   "model's inputs need"),
        R("measured", "optical_table", Kind::file)
            .allowed("a CSV of `optical_um,geometric_um`")
            .notes("optical to geometric diameter for the particles' refractive index "
                   "(`--optical-table`)"),

        R("instrument", "name", Kind::name)
            .fallback("`instrument1`, ...")
            .allowed("`[a-z][a-z0-9_]*`, different for each instrument and each measured entry")
            .notes("names its rows in `BASE.instruments.csv`"),
        R("instrument", "preset", Kind::choice)
            .allowed("`\"smps\"`, `\"ops\"`, `\"nanoscan\"`, `\"aps\"`, `\"grimm\"`, "
                     "`\"pms5003\"`, `\"sps30\"`")
            .notes("the instrument's channels ([the presets](#instrument-presets)); or:"),
        R("instrument", "edges_um", Kind::edges)
            .unit("µm")
            .allowed("at least two increasing edges above 0, or `[lower, upper]` pairs sorted "
                     "and not overlapping")
            .notes("the channels' edges in the instrument's diameter; not with `preset`"),
        R("instrument", "diameter", Kind::choice)
            .fallback("the preset's; `\"geometric\"`")
            .allowed("`\"mobility\"`, `\"aerodynamic\"`, `\"optical\"`, `\"geometric\"`")
            .notes("what the channels' diameters are; `\"optical\"` needs `optical_table`"),
        R("instrument", "weight", Kind::choice)
            .def(0, "`\"number\"`")
            .allowed("`\"number\"`, `\"surface\"`, `\"volume\"`, `\"mass\"`")
            .notes("dW/dlog10Dp as the instrument software weights it: spheres of each "
                   "channel's midpoint"),
        R("instrument", "density_g_cm3", Kind::real)
            .unit("g/cm³")
            .fallback("`grid.density_g_cm3`")
            .allowed("above 0")
            .notes("for aerodynamic diameters and a mass weight"),
        R("instrument", "shape_factor", Kind::real)
            .def(1, "`1`")
            .allowed("above 0")
            .notes("dynamic shape factor, for aerodynamic and mobility diameters"),
        R("instrument", "optical_table", Kind::file)
            .allowed("a CSV of `optical_um,geometric_um`")
            .notes("optical to geometric diameter for the particles' refractive index"),
        R("instrument", "open_edge_um", Kind::real)
            .unit("µm")
            .allowed("above 0")
            .notes("the edge of a preset's open channel; without it the channel is left out"),
        R("instrument", "zone", Kind::place, format_2)
            .fallback("the only zone")
            .allowed("a zone's name or `\"building\"`")
            .notes("where it stands; required with several zones"),

        R("pm", "diameter", Kind::choice)
            .def(0, "`\"physical\"`")
            .allowed("`\"physical\"`, `\"aerodynamic\"`")
            .notes("`\"aerodynamic\"` adds three columns by aerodynamic diameter after the "
                   "physical PM columns, named by their convention: `pm1_aero_ug_m3`, "
                   "`pm2_5_aero_high_risk_respirable_ug_m3`, `pm10_aero_thoracic_ug_m3` "
                   "(`..._aero_ug_m3` for sharp cuts)"),
        R("pm", "density_g_cm3", Kind::real)
            .unit("g/cm³")
            .fallback("`grid.density_g_cm3`")
            .allowed("above 0")
            .notes("the particles' density, for their aerodynamic diameter and mass"),
        R("pm", "shape_factor", Kind::real)
            .def(1, "`1`")
            .allowed("above 0")
            .notes("dynamic shape factor"),
        R("pm", "convention", Kind::choice)
            .def(0, "`\"iso7708\"`")
            .allowed("`\"iso7708\"`, `\"sharp\"`")
            .notes("`\"iso7708\"`: PM10 by the thoracic convention, PM2.5 by the high-risk "
                   "respirable one (ISO 7708 / EN 481), PM1 a sharp cut; `\"sharp\"`: sharp "
                   "cuts"),
    };
    return rows;
}

const TableRow* table_at(const std::string& path, int format) {
    for (const TableRow& t : tables())
        if (path == t.path && in_format(t.formats, format)) return &t;
    return nullptr;
}

const KeyRow* key_at(const std::string& dotted, int format) {
    for (const KeyRow& k : keys())
        if (in_format(k.formats, format) && k.dotted(format) == dotted) return &k;
    return nullptr;
}

std::vector<std::string> known_names(int format) {
    std::vector<std::string> out;
    for (const KeyRow& k : keys())
        if (in_format(k.formats, format)) out.push_back(k.dotted(format));
    for (const TableRow& t : tables())
        if (in_format(t.formats, format)) out.push_back(t.path);
    return out;
}

std::string guide_table(int format) {
    std::string out = "| key | unit | type | default | allowed | notes |\n"
                      "|---|---|---|---|---|---|\n";
    const auto key_row = [&](const KeyRow& k) {
        out += "| `" + std::string(k.key) + "` | " + k.unit + " | " + type_text(k.kind) + " | " +
               k.fallback + " | " + k.allowed + " | " + k.notes + " |\n";
    };
    // The keys at the top, then each table of the format with its keys, in the schema's order.
    std::vector<std::string> paths = {""};
    for (const TableRow& t : tables())
        if (in_format(t.formats, format)) paths.push_back(t.path);
    for (const std::string& path : paths) {
        std::vector<const KeyRow*> rows;
        for (const KeyRow& k : keys())
            if (in_format(k.formats, format) && table_in(k.table, format) == path)
                rows.push_back(&k);
        // Format 2's table lists what it adds: its own keys, and where format 1's zone keys
        // went ([zone] became [[zone]], the zone's other tables moved into it).
        const bool zone_group = format == 2 && (path == "zone" || path.rfind("zone.", 0) == 0);
        std::vector<const KeyRow*> shown;
        bool moved = false;
        for (const KeyRow* k : rows) {
            if (format == 2 && k->formats != format_2) {
                moved = moved || zone_group;
                if (!zone_group) continue;
                if (moved && std::find(shown.begin(), shown.end(), nullptr) == shown.end())
                    shown.push_back(nullptr);
                continue;
            }
            shown.push_back(k);
        }
        if (shown.empty()) continue;
        if (!path.empty()) {
            const TableRow* t = table_at(path, format);
            const std::string header = t->array ? "[[" + path + "]]" : "[" + path + "]";
            out += "| **`" + header + "`** | | | " + t->fallback + " | | " + t->guide + " |\n";
        }
        for (const KeyRow* k : shown) {
            if (k)
                key_row(*k);
            else
                out += "| | | | | | the keys of format 1's `[" +
                       (path == "zone" ? std::string("zone") : path.substr(5)) +
                       "]`, as listed there |\n";
        }
    }
    return out;
}

std::string guide_table(const std::vector<std::string>& paths) {
    std::string out = "| key | unit | type | default | allowed | notes |\n"
                      "|---|---|---|---|---|---|\n";
    for (const std::string& path : paths) {
        const TableRow* t = table_at(path, 1);
        if (!t) continue;
        const std::string header = t->array ? "[[" + path + "]]" : "[" + path + "]";
        out += "| **`" + header + "`** | | | " + t->fallback + " | | " + t->guide + " |\n";
        for (const KeyRow& k : keys())
            if (k.table == path)
                out += "| `" + std::string(k.key) + "` | " + k.unit + " | " + type_text(k.kind) +
                       " | " + k.fallback + " | " + k.allowed + " | " + k.notes + " |\n";
    }
    return out;
}

} // namespace schema
} // namespace quon
