// What the keyword loader's parts share: where a value came from, the refusal, the project's
// tables as sections with their dotted keys, and the reading of values by the schema's rows.
#pragma once

#include "quon/keyword.h"
#include "quon/keyword_toml.h"
#include "src/model/keyword_schema.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quon {
namespace keyword {

constexpr const char* source_name = "keyword";
constexpr const char* set_prefix = "--set ";

// Where a value came from: a file and line (and column, where a refusal points into a value),
// or a --set assignment (line 0).
struct Origin {
    std::string file;
    int line = 0;
    int column = 0;
};

std::string where(const Origin& o);
[[noreturn]] void refuse(const Origin& o, const std::string& text);

std::string shortest(double v);
std::string join_or(const std::vector<std::string>& items);
std::vector<std::string> closest(const std::string& word, const std::vector<std::string>& known);
std::string trim(const std::string& s);
std::string dotted(const std::string& prefix, const std::string& key);
const char* type_name(const toml::node& n);
std::string shown(const toml::node& n);
bool is_number(const toml::node& n);
double number_of(const toml::node& n);

// A table's value changed by --set KEY.COLUMN[I]=V: kept apart from the project table, since
// a table read from a file is read only when the project loads.
struct TableEdit {
    std::string table;     // the table key with its entries by number: "zone.2.deposition.table"
    std::string column;    // "rate_per_h", "diameter_um"
    std::size_t index = 0; // from 1
    double value = 0;
    std::string assignment; // "--set KEY=VALUE"
    std::string key;        // KEY as given
    bool used = false;
};

// A key the project gave, as quon check lists it.
struct Given {
    Origin origin;
    std::string value;
};

struct Reader {
    std::string name;     // the project file as messages name it
    std::string base_dir; // where table paths start
    int format = 1;
    std::vector<Warning> warnings;
    std::vector<TableEdit> edits;
    std::map<std::string, Given> given; // by dotted key, for the legacy rules' messages
    std::vector<KeyInPlay> in_play;     // every key read, in reading order

    Origin origin(const toml::node& n) const;
    // The same with the node's column, for a refusal that points at one element of a value.
    Origin origin_at(const toml::node& n) const;
    void warn(const Origin& o, const std::string& key, const std::string& text);
};

// One table of the project (absent tables are empty), with its dotted key for messages
// ("zone.ventilation"), the same with entries by their number ("zone.2.ventilation", for
// table edits) and by their names where they have one ("zone.kitchen.ventilation", for the
// listing).
struct Section {
    Reader& r;
    const toml::table* t; // null when the project lacks the table
    std::string prefix;
    Origin at; // the table's header, or the file when the table is absent
    std::string canonical;
    std::string label;

    const toml::node* node(const char* key) const;
    bool has(const char* key) const;
    std::string key(const char* k) const;
    Origin origin(const char* k) const;

    [[noreturn]] void missing(const char* k, const std::string& what) const;
    [[noreturn]] void wrong_type(const char* k, const char* needed) const;
    [[noreturn]] void not_allowed(const char* k, const std::string& allowed) const;

    std::optional<double> real(const char* k) const;
    double real(const char* k, double fallback) const;
    double required_real(const char* k, const std::string& what) const;
    std::optional<std::int64_t> integer(const char* k) const;
    std::optional<std::string> string(const char* k) const;
    std::optional<std::size_t> choice(const char* k, const std::vector<std::string>& names) const;
    void check(bool ok, const char* k, const std::string& allowed) const;
    void exclusive(const char* k, std::initializer_list<const char*> others,
                   const std::string& why) const;
    // Records the key as given, for the legacy rules and the listing.
    void note(const char* k) const;
};

Section section(Reader& r, const toml::table& project, const char* name);
Section subsection(const Section& parent, const char* name);
std::vector<Section> sections(const Section& parent, const char* name);

// Reads a key by its row: the default when absent, the row's rule, the unit converted into
// the member.
void read_row(const Section& s, const schema::KeyRow& k, schema::Place& p);
// Every key of the section's table that the schema reads by its row alone, in row order.
void read_rows(const Section& s, const char* format_1_table, schema::Place& p);
const schema::KeyRow& row(const char* format_1_table, const char* key);

struct ValueRule {
    const char* column; // the second column's header
    double lo, hi;      // allowed range, inclusive
    const char* allowed;
};
extern const ValueRule size_column, penetration_column, efficiency_column, rate_column;

std::string read_text_file(const Section& s, const char* k, const std::string& path);
DiameterTable read_table(const Section& s, const char* k, const ValueRule& rule);
// A number from 0 to 1 for every size, or a table of the rule's column.
SizeFactor read_factor(const Section& s, const char* k, const ValueRule& rule);
Schedule read_schedule(const Section& s, const char* k, bool (*allowed_value)(double),
                       const std::string& allowed);
SizeDistribution read_size(const Section& s, const char* number_key, bool number_required);
std::string read_name(const Section& s, const std::string& fallback, std::set<std::string>& used);

// The tables of one zone: format 1's top-level [zone], [ventilation], [deposition] and
// [initial], or a format-2 [[zone]] and its own.
struct ZoneTables {
    Section zone, ventilation, deposition, initial;
};
// The zone's geometry, ventilation, deposition and start; first: the zone whose legacy-style
// start (a log-normal mode by flat keys, or every particle in bin 1) lives in Inputs.
void read_zone_tables(Reader& r, const ZoneTables& s, Inputs& in, ZoneInputs& z, bool first);
Source read_source(const Section& s, Inputs& in, std::set<std::string>& names, std::size_t number);
Filter read_filter(const Section& s, Inputs& in, std::set<std::string>& names, std::size_t number);
void read_outdoor(const Section& outdoor, Inputs& in);

// A number over time ([[time_s, value], ...] in the project, or a CSV file of time_s,COLUMN):
// times strictly increasing, every value allowed.
TimeSeries read_series(const Section& s, const char* k, const char* column,
                       bool (*allowed_value)(double), const std::string& allowed);
// How a series goes between its times, from the choice key k.
Interpolation read_interpolation(const Section& s, const char* k);

// Measurements (src/model/keyword_measured.cpp). The [[measured]] entries, their files read as
// `quon import` reads them and placed on the run's clock (before the zones, which may start from
// them); then, once the zones are known, where each was measured.
void read_measured(Reader& r, const Section& top, Inputs& in);
void read_measured_zones(Reader& r, const Section& top, Inputs& in);
// A zone's [initial] measured = ..., at = ...: the sample that covers at, as channels.
void read_initial_measured(Reader& r, const Section& initial, Inputs& in, ZoneInputs& z);
// [outdoor] table_over_time and penetration_over_time.
void read_outdoor_over_time(Reader& r, const Section& outdoor, Inputs& in);
// A source's mass rate, or its rate over time, into its number rate.
void read_source_rates(const Section& s, Inputs& in, Source& src);
// [[instrument]] entries (and one for each measured entry that is compared), and [pm].
void read_instruments(Reader& r, const Section& top, Inputs& in);
void read_pm(const Section& pm, Inputs& in);

// The format-2 network: zones in the order of their names, the near field, flows, exhausts,
// flow tables, the air balance. Fills in.zones, in.flows, in.exhausts, in.flow_tables.
void read_zones(Reader& r, const Section& top, Inputs& in);

// [exposure] and every [[occupant]], once the zones are read (an occupant's places name them).
// Fills in.exposure and in.occupants.
void read_exposure(Reader& r, const Section& top, Inputs& in);

} // namespace keyword
} // namespace quon
