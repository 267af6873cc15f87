// Keyword projects (".toml", starting with "format = 1", or "format = 2" for several zones
// joined by airflows): every unit in the key, diameters throughout. The loader reads a project into
// quon::Inputs, refuses what a run cannot use with a quon::Error naming the file, line and dotted
// key, and lists plausibility warnings.
#pragma once

#include "quon/error.h"
#include "quon/inputs.h"

#include <memory>
#include <string>
#include <vector>

namespace quon {

// A setting that loads but looks implausible; never a refusal.
struct Warning {
    std::string file;     // project file or "--set KEY=VALUE"
    int project_line = 0; // 0 where there is none
    std::string key;      // dotted key
    std::string message;  // the whole line as the user reads it, file and line in front
};

// A key a project gives, as `quon check` lists the keys in play.
struct KeyInPlay {
    std::string key;   // dotted, entries by their name where they have one ("source.pan.start_s")
    std::string value; // as written; a schedule as its number of rows
    std::string unit;  // the key's unit, "" for none
    int project_line = 0; // 0: from --set, or a legacy project's record
};

struct LoadedProject {
    Inputs inputs;
    std::vector<Warning> warnings;
    std::string text;            // the project file as read (the tables' texts are in the inputs)
    std::vector<KeyInPlay> keys; // every key the project gave, in reading order
};

// Loads the keyword project at path; every "KEY=VALUE" of sets is applied on top of the file,
// in order, before anything is checked. Table paths are relative to the project's directory.
LoadedProject load_keyword_project(const std::string& path,
                                   const std::vector<std::string>& sets = {});

// The same from project text; name stands for the file in messages, base_dir is where table
// paths start.
LoadedProject load_keyword_text(const std::string& text, const std::string& name,
                                const std::string& base_dir,
                                const std::vector<std::string>& sets = {});

// A keyword project parsed once and loaded many times with other sets (the checks of a
// sweep's values, tens of thousands of them). Throws quon::Error as the loader does.
class ParsedKeywordProject {
  public:
    ParsedKeywordProject(const std::string& text, const std::string& name,
                         const std::string& base_dir);
    ~ParsedKeywordProject();
    LoadedProject load(const std::vector<std::string>& sets) const;

  private:
    struct Table;
    std::unique_ptr<Table> table_;
    std::string name_, base_dir_;
};

// Every dotted key a keyword project of format 1 knows, arrays of tables without an index
// ("source.number_rate_per_s"); and those of a format.
const std::vector<std::string>& keyword_keys();
std::vector<std::string> keyword_keys(int format);

// The user guide's table of the keys of format 1, or of what format 2 adds and moves, as
// Markdown; made from the keyword schema (a test holds the guide to it).
std::string keyword_key_table(int format);
// The table of the keys of these tables alone ("exposure", "occupant"), for a chapter of the
// guide that describes them.
std::string keyword_key_table(const std::vector<std::string>& tables);

// The settings of the keyword project text that a --set of key changes, each a dotted path
// with the entries of arrays by their number from 1 ("zone.2.volume_m3" for zone.volume_m3,
// zone.2.volume_m3 and zone.kitchen.volume_m3 alike; a constant and the schedule that each
// replaces both; a table's value by index as "deposition.table.rate_per_h[3]"). Throws
// quon::Error as --set refuses the key.
std::vector<std::string> key_settings(const std::string& text, const std::string& name,
                                      const std::string& key);

// What a --set of key takes: a real number, a whole number, or something else (a name, a
// schedule, a table's file). In the keyword project text, or (legacy) in a legacy project.
// Throws quon::Error as --set refuses the key.
enum class KeyValueKind { real, integer, other };
KeyValueKind key_value_kind(const std::string& text, const std::string& name,
                            const std::string& key);
KeyValueKind legacy_key_value_kind(const std::string& key);
// Whether two settings of key_settings are one: equal, or one inside the other (a table and
// one of its values).
bool same_setting(const std::string& a, const std::string& b);

// --set on a legacy ".qprj" project that is already loaded: the keys the legacy format has,
// reals narrowed to single precision as the legacy loader reads them, then converted to the
// record's units. A key the legacy format lacks is refused (the project must be converted).
void apply_set_legacy(Inputs& inputs, const std::string& key, const std::string& value);
// assignment is "KEY=VALUE".
void apply_set_legacy(Inputs& inputs, const std::string& assignment);

// The air in and out of each zone while the flows hold: every flow, each zone's air change
// (a balanced pair with outdoors), the exhausts and their make-up air, the flow tables' rows.
struct ZoneAirBalance {
    double in_m3_h = 0, out_m3_h = 0;
    int flow_table = -1; // the flow table whose flows reach the zone then (its tolerance holds)
};
struct AirBalanceAt {
    double time_s = 0;                 // from this time to the next row's
    std::vector<ZoneAirBalance> zones; // by Inputs::zones
};
// One row at 0 s and at every later time a flow changes, up to the end of the run.
std::vector<AirBalanceAt> air_balance(const Inputs& in);

// The keys a legacy project holds, in its file's order, with the record's values in the keys'
// units.
std::vector<KeyInPlay> legacy_keys_in_play(const Inputs& legacy);

// A format-1 keyword project's text as format 2: its [zone] becomes one [[zone]] named
// zone_name, its [ventilation], [deposition] and [initial] that zone's own tables; comments
// and every other line are kept. The result loads to the same inputs but for the format and
// the zone's name. Throws quon::Error when the text is not a format-1 project.
std::string upgrade_to_format_2(const std::string& text, const std::string& name,
                                const std::string& zone_name = "room");

// The keyword form of a legacy project, as loaded into legacy; original_text is the legacy
// file, whose tokens go into comments (and whose leading comment lines head the result).
// Loading the result gives back legacy field for field.
std::string convert_legacy_to_keyword(const Inputs& legacy, const std::string& original_text);

} // namespace quon
