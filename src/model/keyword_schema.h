// The keyword schema: one row per key of a keyword project, with the table it lives in, the
// member of the inputs it fills, the unit conversion into the member and back out, its default
// and its rule. Loading, --set on either kind of project, the conversion of a legacy project,
// the listing of `quon check` and the key tables of the user guide are all read from it.
#pragma once

#include "quon/inputs.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quon {
namespace schema {

// Which keyword formats know a key or a table.
enum Formats : unsigned { format_1 = 1, format_2 = 2, both_formats = 3 };

bool in_format(unsigned formats, int format);

// A table of the project, as the file writes it.
struct TableRow {
    const char* path;     // dotted: "air", "zone.ventilation", "source.mode"
    bool array;           // written [[path]]
    unsigned formats;     // the formats that have it
    const char* guide;    // the guide's note on the table
    const char* fallback; // the guide's default column: what holds without the table
};

// What a key holds.
enum class Kind {
    real,          // a number
    integer,       // a whole number
    choice,        // one name out of a list
    name,          // an entry's name (letters, digits, '_', '-'; identifiers for zones, flows)
    place,         // a zone's name or "outdoors"
    places,        // an array of names (an exhaust's sources)
    table,         // a table over diameter: a CSV file's name or an inline table of columns
    real_or_table, // a number for every size, or a table over diameter
    schedule,      // [[time_s, value], ...]
    reals3,        // three numbers ([x, y, z])
    file,          // a CSV file of another layout (a flow table)
    place_times,   // [[time_s, "place"], ...]: where an occupant is over time
    level,         // a name out of a list, or [[time_s, "name"], ...] (an occupant's activity)
    text,          // a string (a time zone)
    boolean,       // true or false
    time,          // an ISO 8601 date and time with its offset
    time_or_s,     // seconds on the run's clock, or an ISO 8601 date and time
    series,        // a number over time: [[time_s, value], ...] or a CSV file of two columns
    measured,      // a [[measured]] entry's name, or a measured file
    edges,         // channel edges: an array of increasing numbers, or of [lower, upper] pairs
};

// How the member holds the key's value.
enum class Unit {
    same,        // as given
    per_h,       // the file gives per hour, the member per second: / 3600
    pa,          // the file gives Pa, the member atm: / 101325
    diameter_um, // the file gives a diameter in um, the member a radius in cm: / 2e4
};

// The member's value from the key's, and the key's from the member's (the way back may need a
// search for the exact double: see the conversion of a legacy project).
double to_member(Unit unit, double value);
double from_member(Unit unit, double member);

// The keys of a near field as given, before the loader makes its two zones and two flows.
struct NearFieldKeys {
    double volume_m3 = 0;
    double hemisphere_radius_m = 0;
    double exchange_m3_h = 0;
    double free_surface_m2 = 0;
    double air_speed_m_s = 0;
    double floor_m2 = 0, wall_m2 = 0, ceiling_m2 = 0;
};

// What the loader reads and writes a row's value through: the owner of the member.
struct Place {
    Inputs* in = nullptr;
    ZoneInputs* zone = nullptr;
    Source* source = nullptr;
    Filter* filter = nullptr;
    Flow* flow = nullptr;
    Exhaust* exhaust = nullptr;
    NearFieldKeys* near_field = nullptr;
    FlowTable* flow_table = nullptr;
    Occupant* occupant = nullptr;
};

// Where a numeric key's value may lie.
struct Range {
    double lo = -1e308;
    bool lo_open = false; // lo itself excluded
    double hi = 1e308;
    bool hi_open = false;
    bool holds(double v) const;
};

// One name of a choice and the code it stands for.
struct Choice {
    const char* name;
    int code;    // the enum value the member takes (Distribution, Kernel, deposition model)
    bool legacy; // a legacy project can hold it
};

struct KeyRow {
    const char* table = ""; // TableRow::path; "" for the top of the file
    const char* key = "";
    Kind kind = Kind::real;
    unsigned formats = both_formats;

    // The guide's columns.
    const char* unit = "";
    const char* fallback = ""; // the default as the guide writes it ("`298.15`", "required")
    const char* allowed = "";  // "above 0"; a refusal says "it must be " + allowed
    const char* notes = "";

    // Loading of the rows the loader reads by their row alone (real, integer, choice with a
    // member): default, rule and member.
    Unit unit_of_member = Unit::same;
    double default_value = 0;
    bool required = false;
    const char* required_what = ""; // "(...)" of the refusal of a missing required key
    Range range;
    const char* refusal = nullptr; // the refusal after "is not allowed; "; null: "it must be "
                                   // + allowed
    bool by_row = false;           // read by the row alone, in its table's turn
    double (*dynamic_default)(Place&) = nullptr; // a default that follows another key
    double* (*real)(Place&) = nullptr;
    int* (*integer)(Place&) = nullptr;
    const std::vector<Choice>* choices = nullptr;
    void (*set_choice)(Place&, int code) = nullptr;
    int (*get_choice)(Place&) = nullptr;

    // A legacy project: the token that holds the key's value (0 to 21), -1 for none.
    int legacy_token = -1;
    bool legacy_below_zero_derives = false; // below 0 means "derive it" in a legacy project
    // A legacy project has no token for it but takes it by --set (a choice of how the run
    // computes, which the legacy record need not hold).
    bool legacy_set = false;

    // The key whose value a --set of this key removes (a constant and a schedule of one
    // setting), "" for none.
    const char* replaces = "";

    std::string dotted(int format = 1) const; // "air.temperature_K", "zone.ventilation.schedule"
    std::string allowed_refusal() const;
};

// The path of a table of format 1's one zone in format (the zone's own tables move into each
// [[zone]] in format 2: "ventilation" is "zone.ventilation" there).
std::string table_in(const std::string& format_1_path, int format);

const std::vector<TableRow>& tables();
const std::vector<KeyRow>& keys();

// The table at path in format, or null.
const TableRow* table_at(const std::string& path, int format);
// The row of a dotted key (array entries without an index) in format, or null.
const KeyRow* key_at(const std::string& dotted, int format);
// Every dotted key and table path of format, for the nearest key of an unknown one.
std::vector<std::string> known_names(int format);

const std::vector<Choice>& distributions();
const std::vector<Choice>& kernels();
const std::vector<Choice>& deposition_models();
const std::vector<Choice>& schemes();
const std::vector<Choice>& interpolations(); // "linear", "constant"

// The code of the deposition models that the loader maps to MeasuredDeposition.
enum DepositionModel : int { model_none, model_mixed, model_lai_nazaroff, model_rate, model_table };

// The user guide's table of the keys of format 1, or of what format 2 adds and moves.
std::string guide_table(int format);
// The guide's table of the keys of the tables at these paths alone (a chapter's own table).
std::string guide_table(const std::vector<std::string>& paths);

// The names of the occupants' activity levels, in the order of quon::Activity.
const std::vector<Choice>& activities();

} // namespace schema
} // namespace quon
