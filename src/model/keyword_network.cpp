// Format 2 of keyword projects: zones in the order of their names, the near-field preset made
// into two zones and two flows, typed flows, local exhausts, flow tables from a CSV file, and
// the air balance of every zone at every time its flows change.
#include "src/model/keyword_read.h"

#include "quon/constants.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace quon {
namespace keyword {

namespace {

namespace sc = schema;

constexpr const char* near_field_name = "near_field";
constexpr const char* near_field_out = "near_field_out"; // near field to far field
constexpr const char* near_field_in = "near_field_in";   // far field to near field
constexpr double typed_tolerance = 1e-9; // a balance typed in the project holds to rounding

// Zone, flow and exhaust names: what --set and sweeps can write after "zone." unambiguously.
bool identifier(const std::string& n) {
    if (n.empty() || !(n[0] >= 'a' && n[0] <= 'z')) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The keys and tables of an entry of table, which a name may not be.
std::set<std::string> keys_of(const std::string& table) {
    std::set<std::string> out;
    for (const sc::KeyRow& k : sc::keys()) {
        const std::string d = k.dotted(2);
        if (d.rfind(table + ".", 0) == 0)
            out.insert(
                d.substr(table.size() + 1, d.find('.', table.size() + 1) - table.size() - 1));
    }
    return out;
}

std::string read_identifier(const Section& s, const std::string& fallback,
                            std::set<std::string>& used, const char* what) {
    const std::string table = s.prefix;
    const std::string name = s.string("name").value_or(fallback);
    if (s.has("name")) {
        s.check(identifier(name), "name",
                std::string("a ") + what +
                    "'s name starts with a small letter and holds small letters, digits and '_'");
        const std::set<std::string> reserved = keys_of(table);
        s.check(name != "outdoors" && name != "building" && !reserved.count(name), "name",
                "\"outdoors\", \"building\" and the keys of [[" + table + "]] name no " + what);
    }
    if (!used.insert(name).second)
        refuse(s.origin("name"),
               s.key("name") + " = \"" + name + "\" is used twice; names must differ");
    if (s.has("name")) s.note("name");
    return name;
}

using ZoneIndex = std::map<std::string, int>;

// A zone named by key k, or outdoors where that is allowed.
int place(const Section& s, const char* k, const ZoneIndex& zones, bool outdoors_allowed) {
    const std::string name = *s.string(k);
    if (outdoors_allowed && name == "outdoors") return outdoors;
    const auto z = zones.find(name);
    if (z != zones.end()) {
        s.note(k);
        return z->second;
    }
    std::vector<std::string> known;
    for (const auto& [n, i] : zones) known.push_back(n);
    if (outdoors_allowed) known.push_back("outdoors");
    std::vector<std::string> near;
    for (const auto& n : closest(name, known)) near.push_back("\"" + n + "\"");
    s.not_allowed(k, "it names no zone (did you mean " + join_or(near) + "?); use a zone's name" +
                         (outdoors_allowed ? " or \"outdoors\"" : ""));
}

// A tolerance as a person writes it: 0.001, 1e-09.
std::string plain(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

double at_time(const Schedule& s, double constant, double t) {
    if (s.time_s.empty()) return constant;
    std::size_t i = 0;
    while (i + 1 < s.time_s.size() && s.time_s[i + 1] <= t) ++i;
    return s.value[i];
}

bool parse_number(const std::string& text, double& out) {
    const std::string s = trim(text);
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && errno != ERANGE && std::isfinite(out);
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) {
        field = trim(field);
        if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
            field = field.substr(1, field.size() - 2);
        out.push_back(field);
    }
    if (!line.empty() && line.back() == ',') out.push_back("");
    return out;
}

// A flow table's rows: time_s,from,to,flow_m3_h (or flow_kg_s), each row holding until the
// next row of its path.
void read_flow_rows(const Section& s, FlowTable& table, const ZoneIndex& zones) {
    const std::string key = s.key("file");
    std::istringstream lines(table.text);
    std::string line;
    int number = 0;
    bool header = false, kg_s = false;
    std::map<std::pair<int, int>, double> last_time; // of each path
    while (std::getline(lines, line)) {
        ++number;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        const Origin here{table.path, number};
        const std::vector<std::string> f = split_fields(text);
        if (!header) {
            kg_s = f.size() == 4 && f[3] == "flow_kg_s";
            if (f.size() != 4 || f[0] != "time_s" || f[1] != "from" || f[2] != "to" ||
                (f[3] != "flow_m3_h" && !kg_s))
                refuse(here, "the flow table of " + key +
                                 " must begin with the header \"time_s,from,to,flow_m3_h\" or "
                                 "\"time_s,from,to,flow_kg_s\"; this line is not that header");
            if (kg_s && !(table.air_density_kg_m3 > 0))
                refuse(s.at, key + " gives flows in kg/s; give " + s.key("air_density_kg_m3") +
                                 ", the air density the airflow program used, to turn them into "
                                 "m3/h");
            header = true;
            continue;
        }
        double t = 0, q = 0;
        if (f.size() != 4 || !parse_number(f[0], t) || !parse_number(f[3], q))
            refuse(here, "this line of the flow table of " + key +
                             " is not a time, two places and a flow separated by commas");
        if (!(t >= 0))
            refuse(here, "time_s = " + shortest(t) + " in the flow table of " + key +
                             " is not allowed; it must be 0 or above");
        if (!table.rows.empty() && t < table.rows.back().time_s)
            refuse(here, "time_s = " + shortest(t) + " follows " +
                             shortest(table.rows.back().time_s) + " in the flow table of " + key +
                             "; the rows must be in time order");
        if (!(q >= 0))
            refuse(here, std::string(kg_s ? "flow_kg_s" : "flow_m3_h") + " = " + shortest(q) +
                             " in the flow table of " + key +
                             " is not allowed; flows are 0 or above (a two-way opening is two "
                             "rows, one each way)");
        int ends[2] = {outdoors, outdoors};
        for (int e = 0; e < 2; ++e) {
            const std::string& name = f[1 + e];
            if (name == "outdoors") continue;
            const auto z = zones.find(name);
            if (z == zones.end())
                refuse(here, std::string(e == 0 ? "from" : "to") + " = \"" + name +
                                 "\" in the flow table of " + key +
                                 " names no zone; use a zone's name or \"outdoors\"");
            ends[e] = z->second;
        }
        if (ends[0] == ends[1])
            refuse(here, "the row from \"" + f[1] + "\" to \"" + f[2] + "\" in the flow table of " +
                             key + " goes nowhere; a flow runs from one place to another");
        const auto path = std::make_pair(ends[0], ends[1]);
        const auto seen = last_time.find(path);
        if (seen != last_time.end() && seen->second == t)
            refuse(here, "the flow table of " + key + " gives the path from \"" + f[1] +
                             "\" to \"" + f[2] + "\" twice at " + shortest(t) + " s");
        last_time[path] = t;
        const double m3_h = kg_s ? q / table.air_density_kg_m3 * constants::s_per_h : q;
        table.rows.push_back({t, ends[0], ends[1], m3_h});
    }
    if (!header) refuse({table.path, number}, "the flow table of " + key + " is empty");
}

void add(std::vector<ZoneAirBalance>& sums, int from, int to, double q, int table = -1) {
    for (const int z : {from, to}) {
        if (z < 0) continue;
        ZoneAirBalance& s = sums[static_cast<std::size_t>(z)];
        (z == from ? s.out_m3_h : s.in_m3_h) += q;
        if (table >= 0) s.flow_table = table; // the zone is held to that table's tolerance
    }
}

} // namespace

void read_zones(Reader& r, const Section& top, Inputs& in) {
    const std::vector<Section> entries = sections(top, "zone");
    if (entries.empty())
        refuse({r.name, 0}, "zone is missing; format 2 needs at least one [[zone]] with a name");

    std::set<std::string> used;
    std::vector<std::string> names;
    for (const Section& e : entries) {
        if (!e.has("name")) e.missing("name", "the zone's name");
        names.push_back(read_identifier(e, "", used, "zone"));
    }

    const Section near = section(r, *top.t, "near_field");
    std::size_t room_entry = 0;
    if (near.t) {
        if (near.has("zone")) {
            const std::string room = *near.string("zone");
            const auto at = std::find(names.begin(), names.end(), room);
            if (at == names.end())
                near.not_allowed("zone", "it names no zone; use the name of the room the near "
                                         "field lies in");
            room_entry = static_cast<std::size_t>(at - names.begin());
        } else if (entries.size() > 1) {
            refuse(near.at, "near_field.zone is missing; it is required when the project has "
                            "several zones (the room the near field lies in)");
        }
        if (used.count(near_field_name))
            refuse(entries[std::find(names.begin(), names.end(), near_field_name) - names.begin()]
                       .origin("name"),
                   "zone.name = \"near_field\" is not allowed with [near_field], whose zone has "
                   "that name");
    }

    // Zones in the order of their names, so that their order in the file changes nothing.
    std::vector<std::string> order = names;
    if (near.t) order.push_back(near_field_name);
    std::sort(order.begin(), order.end());
    ZoneIndex index;
    for (std::size_t i = 0; i < order.size(); ++i) index[order[i]] = static_cast<int>(i);
    in.zones.assign(order.size(), ZoneInputs{});
    std::vector<const Section*> section_of(order.size(), nullptr);
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const std::size_t i = static_cast<std::size_t>(index[names[e]]);
        const ZoneTables tables{entries[e], subsection(entries[e], "ventilation"),
                                subsection(entries[e], "deposition"),
                                subsection(entries[e], "initial")};
        in.zones[i].name = names[e]; // a measured start chooses its samples by it
        read_zone_tables(r, tables, in, in.zones[i], i == 0);
        section_of[i] = &entries[e];
    }
    const bool several = order.size() > 1;
    if (several)
        for (std::size_t i = 0; i < order.size(); ++i)
            if (section_of[i] && !(in.zones[i].volume_m3 > 0))
                refuse(section_of[i]->origin("volume_m3"),
                       "zone.volume_m3 = " + shortest(in.zones[i].volume_m3) +
                           " is not allowed; a zone of a project with several zones needs a "
                           "volume above 0");

    int near_zone = -1, far_zone = -1;
    if (near.t) {
        far_zone = index[names[room_entry]];
        near_zone = index[near_field_name];
        ZoneInputs& room = in.zones[static_cast<std::size_t>(far_zone)];
        const Section& room_section = entries[room_entry];
        sc::NearFieldKeys k;
        sc::Place p;
        p.in = &in;
        p.near_field = &k;
        read_rows(near, "near_field", p);

        const char* sizes[] = {"volume_m3", "hemisphere_radius_m", "box_m"};
        const char* size_key = nullptr;
        for (const char* s : sizes)
            if (near.has(s)) {
                if (size_key)
                    refuse(near.origin(s), near.key(s) + " cannot be given with " +
                                               near.key(size_key) +
                                               "; give the near field's size one way");
                size_key = s;
            }
        if (!size_key)
            refuse(near.at, "near_field has no size; give near_field.volume_m3, "
                            "near_field.hemisphere_radius_m or near_field.box_m");
        double volume = 0, surface = 0;
        if (std::string(size_key) == "box_m") {
            const toml::array* box = near.node("box_m")->as_array();
            if (!box || box->size() != 3)
                near.not_allowed("box_m", "it must be three lengths [x, y, z], m");
            volume = 1;
            for (const toml::node& e : *box) {
                if (!is_number(e) || !(number_of(e) > 0) || !std::isfinite(number_of(e)))
                    near.not_allowed("box_m", "its three lengths must be above 0, m");
                volume *= number_of(e);
            }
            near.note("box_m");
        } else {
            sc::Place q = p;
            read_row(near, row("near_field", size_key), q);
            const double v =
                std::string(size_key) == "volume_m3" ? k.volume_m3 : k.hemisphere_radius_m;
            if (!(v > 0)) near.not_allowed(size_key, "it must be above 0");
            if (std::string(size_key) == "volume_m3") {
                volume = v;
            } else {
                // A hemisphere on the bench or the floor: 2/3 pi r^3, its free surface 2 pi r^2.
                volume = constants::two_pi / 3 * v * v * v;
                surface = constants::two_pi * v * v;
            }
        }
        if (!(volume < room.volume_m3))
            refuse(near.origin(size_key),
                   near.key(size_key) + " = " + shown(*near.node(size_key)) +
                       " is not allowed; the near field (" + shortest(volume) +
                       " m3) must be smaller than its room, whose " +
                       room_section.key("volume_m3") + " is " + shortest(room.volume_m3) + " m3");

        double exchange = 0;
        near.exclusive("exchange_m3_h", {"free_surface_m2", "air_speed_m_s"},
                       "give the exchange, or the free surface and the air speed it follows from");
        if (near.has("exchange_m3_h")) {
            sc::Place q = p;
            read_row(near, row("near_field", "exchange_m3_h"), q);
            if (!(k.exchange_m3_h > 0)) near.not_allowed("exchange_m3_h", "it must be above 0");
            exchange = k.exchange_m3_h;
        } else {
            if (!near.has("air_speed_m_s"))
                refuse(near.at, "near_field.exchange_m3_h is missing; give it, or "
                                "near_field.air_speed_m_s with the free surface");
            sc::Place q = p;
            read_row(near, row("near_field", "air_speed_m_s"), q);
            if (!(k.air_speed_m_s > 0)) near.not_allowed("air_speed_m_s", "it must be above 0");
            if (near.has("free_surface_m2")) {
                read_row(near, row("near_field", "free_surface_m2"), q);
                if (!(k.free_surface_m2 > 0))
                    near.not_allowed("free_surface_m2", "it must be above 0");
                surface = k.free_surface_m2;
            } else if (!(surface > 0)) {
                refuse(near.at, "near_field.free_surface_m2 is missing; it is required with "
                                "near_field.air_speed_m_s unless the near field is a hemisphere");
            }
            // beta = 1/2 free surface x air speed, m3/s, in m3/h.
            exchange = 0.5 * surface * k.air_speed_m_s * constants::s_per_h;
        }

        // The far field keeps the room's surfaces and its ventilation: its air change, per its
        // own smaller volume, keeps the flow air_changes_per_h x the room's volume.
        const double room_volume = room.volume_m3;
        ZoneInputs field = room;
        field.name = near_field_name;
        field.volume_m3 = volume;
        field.floor_m2 = k.floor_m2;
        field.wall_m2 = k.wall_m2;
        field.ceiling_m2 = k.ceiling_m2;
        field.characteristic_length_m = 0;
        field.air_changes_per_s = 0;
        field.ventilation_per_h = {};
        field.sources.clear();
        field.filters.clear();
        if (!(k.floor_m2 > 0 || k.wall_m2 > 0 || k.ceiling_m2 > 0)) {
            field.deposition = Deposition::none;
            field.measured_deposition = {};
        }
        if (room.initial_given == false && far_zone == 0 && room.number_cm3 > 0) {
            // The room holds the legacy start as zone 1; the near field starts the same.
            if (room.distribution != Distribution::lognormal)
                refuse(near.at, "near_field cannot start with every particle in bin 1; give the "
                                "room a log-normal mode or a table");
            field.initial_given = true;
            field.initial.modes = {{room.number_cm3, room.gmd_um, room.gsd}};
            field.number_cm3 = 0;
        }
        room.volume_m3 = room_volume - volume;
        const double share = room_volume / room.volume_m3;
        room.air_changes_per_s *= share;
        for (double& v : room.ventilation_per_h.value) v *= share;
        in.zones[static_cast<std::size_t>(near_zone)] = field;

        in.near_field = {true,           near_zone, far_zone,
                         room_volume,    exchange,  near.has("exchange_m3_h") ? 0 : surface,
                         k.air_speed_m_s};
        near.note("zone");
    }

    // Sources and filters name their zone; the near field takes the sources by default.
    std::set<std::string> source_names, filter_names;
    std::size_t source_count = 0, filter_count = 0;
    const auto zone_of = [&](const Section& s, const char* what, int fallback) -> int {
        if (s.has("zone")) return place(s, "zone", index, false);
        if (fallback >= 0) return fallback;
        refuse(s.at, s.key("zone") +
                         " is missing; it is required when the project has several "
                         "zones (the zone the " +
                         what + " is in)");
    };
    for (const Section& s : sections(top, "source")) {
        const Source src = read_source(s, in, source_names, ++source_count);
        const int z = zone_of(s, "source", near.t ? near_zone : several ? -1 : 0);
        in.zones[static_cast<std::size_t>(z)].sources.push_back(src);
    }
    for (const Section& s : sections(top, "filter")) {
        const Filter f = read_filter(s, in, filter_names, ++filter_count);
        const int z = zone_of(s, "filter", near.t ? far_zone : several ? -1 : 0);
        in.zones[static_cast<std::size_t>(z)].filters.push_back(f);
    }
    if (!several) {
        const ZoneInputs& z = in.zones[0];
        if ((!z.sources.empty() || !z.filters.empty()) && !(z.volume_m3 > 0))
            refuse(entries[0].origin("volume_m3"),
                   "zone.volume_m3 = " + shortest(z.volume_m3) +
                       " is not allowed; sources and filters need a zone volume above 0");
    }

    if (top.has("balance_with")) in.balance_with = place(top, "balance_with", index, true);

    // Flows typed in the project.
    std::set<std::string> flow_names = {near_field_out, near_field_in};
    for (const Section& s : sections(top, "flow")) {
        Flow f;
        if (s.has("name")) {
            f.name = read_identifier(s, "", flow_names, "flow");
        }
        for (const char* k : {"from", "to"})
            if (!s.has(k)) s.missing(k, "a zone's name or \"outdoors\"");
        f.from = place(s, "from", index, true);
        f.to = place(s, "to", index, true);
        if (f.from == f.to)
            s.not_allowed("to", f.to == outdoors
                                    ? "a flow from outdoors to outdoors passes no zone"
                                    : "a flow runs from one place to another, and it comes from "
                                      "there");
        s.exclusive("schedule", {"flow_m3_h"}, "give a constant flow or a schedule");
        sc::Place p;
        p.in = &in;
        p.flow = &f;
        if (s.has("schedule")) {
            f.schedule_m3_h = read_schedule(
                s, "schedule", [](double v) { return v >= 0; }, "it must be 0 or above");
            f.flow_m3_h = f.schedule_m3_h.value[0];
        } else {
            read_row(s, row("flow", "flow_m3_h"), p);
        }
        if (s.has("penetration")) {
            if (f.from != outdoors)
                refuse(s.origin("penetration"),
                       s.key("penetration") +
                           " is not allowed; only a flow from outdoors has a penetration");
            f.penetration_given = true;
            f.penetration = read_factor(s, "penetration", penetration_column);
        }
        if (s.has("filter_efficiency"))
            f.filter_efficiency = read_factor(s, "filter_efficiency", efficiency_column);
        in.flows.push_back(f);
    }

    // Local exhausts with capture.
    std::set<std::string> exhaust_names;
    for (const Section& s : sections(top, "exhaust")) {
        Exhaust x;
        x.name = read_identifier(s, "exhaust" + std::to_string(in.exhausts.size() + 1),
                                 exhaust_names, "exhaust");
        x.zone = zone_of(s, "exhaust", near.t ? far_zone : several ? -1 : 0);
        sc::Place p;
        p.in = &in;
        p.exhaust = &x;
        read_rows(s, "exhaust", p);
        if (const toml::node* n = s.node("sources")) {
            const toml::array* list = n->as_array();
            if (!list) s.wrong_type("sources", "an array of source names");
            const ZoneInputs& z = in.zones[static_cast<std::size_t>(x.zone)];
            for (const toml::node& e : *list) {
                const std::string name = e.is_string() ? e.as_string()->get() : shown(e);
                const bool found = e.is_string() &&
                                   std::any_of(z.sources.begin(), z.sources.end(),
                                               [&](const Source& src) { return src.name == name; });
                if (!found)
                    refuse(r.origin(e), s.key("sources") + " names \"" + name +
                                            "\", which is no source of zone \"" + z.name + "\"");
                x.sources.push_back(name);
            }
        }
        if (s.has("schedule"))
            x.on = read_schedule(
                s, "schedule", [](double v) { return v == 0 || v == 1; }, "use 1 (on) or 0 (off)");
        if (s.has("makeup_from")) {
            x.makeup_from = place(s, "makeup_from", index, true);
            if (x.makeup_from == x.zone)
                s.not_allowed("makeup_from", "the make-up air comes from outdoors or another zone");
        }
        in.exhausts.push_back(x);
    }

    // Flow tables.
    for (const Section& s : sections(top, "flow_table")) {
        FlowTable table;
        table.balance_with = in.balance_with;
        sc::Place p;
        p.in = &in;
        p.flow_table = &table;
        read_rows(s, "flow_table", p);
        if (s.has("balance_with")) table.balance_with = place(s, "balance_with", index, true);
        if (!s.has("file")) s.missing("file", "a CSV file of time_s,from,to,flow_m3_h");
        table.path = *s.string("file");
        table.text = read_text_file(s, "file", table.path);
        s.note("file");
        read_flow_rows(s, table, index);
        in.flow_tables.push_back(table);
    }

    if (near.t) {
        Flow out;
        out.name = near_field_out;
        out.from = near_zone;
        out.to = far_zone;
        out.flow_m3_h = in.near_field.exchange_m3_h;
        Flow back = out;
        back.name = near_field_in;
        back.from = far_zone;
        back.to = near_zone;
        in.flows.push_back(out);
        in.flows.push_back(back);
    }

    // The air balance of every zone at every time a flow changes.
    const std::size_t n = in.zones.size();
    std::vector<bool> leaves(n, false); // air leaves the zone at some time
    for (const AirBalanceAt& at : air_balance(in)) {
        for (std::size_t z = 0; z < n; ++z) {
            const ZoneAirBalance& s = at.zones[z];
            if (s.out_m3_h > 0) leaves[z] = true;
            const double tolerance =
                s.flow_table >= 0
                    ? in.flow_tables[static_cast<std::size_t>(s.flow_table)].balance_tolerance
                    : typed_tolerance;
            const double residual = std::fabs(s.in_m3_h - s.out_m3_h);
            if (residual > tolerance * std::max(s.in_m3_h, s.out_m3_h)) {
                const Origin where_at =
                    s.flow_table >= 0
                        ? sections(top, "flow_table")[static_cast<std::size_t>(s.flow_table)]
                              .origin("file")
                    : section_of[z] ? section_of[z]->at
                                    : near.at;
                refuse(where_at, "zone \"" + in.zones[z].name + "\" is out of balance at " +
                                     shortest(at.time_s) + " s: " + shortest(s.in_m3_h) +
                                     " m3/h flow in and " + shortest(s.out_m3_h) +
                                     " m3/h flow out, beyond " + plain(tolerance) +
                                     " of the larger; give the flow that is missing (no flow is "
                                     "made up silently)");
            }
            double& largest =
                s.flow_table >= 0
                    ? in.flow_tables[static_cast<std::size_t>(s.flow_table)].largest_residual_m3_h
                    : in.largest_residual_m3_h;
            largest = std::max(largest, residual);
        }
    }

    // A zone that receives a source and has no way out fills without bound.
    for (std::size_t z = 0; z < n; ++z) {
        const ZoneInputs& zone = in.zones[z];
        if (zone.sources.empty() || leaves[z] || !zone.filters.empty()) continue;
        const MeasuredDeposition& md = zone.measured_deposition;
        const bool deposits =
            zone.deposition != Deposition::none || md.kind != MeasuredDeposition::Kind::computed;
        if (deposits) continue;
        const Origin at = section_of[z] ? section_of[z]->at : near.at;
        r.warn(at, "zone",
               "zone \"" + zone.name + "\" receives source \"" + zone.sources[0].name +
                   "\" but no air leaves it and nothing deposits or filters there: its "
                   "concentration grows without bound");
    }
}

} // namespace keyword

std::vector<AirBalanceAt> air_balance(const Inputs& in) {
    using namespace keyword;
    std::vector<double> times = {0};
    for (const ZoneInputs& z : in.zones)
        times.insert(times.end(), z.ventilation_per_h.time_s.begin(),
                     z.ventilation_per_h.time_s.end());
    for (const Flow& f : in.flows)
        times.insert(times.end(), f.schedule_m3_h.time_s.begin(), f.schedule_m3_h.time_s.end());
    for (const Exhaust& x : in.exhausts)
        times.insert(times.end(), x.on.time_s.begin(), x.on.time_s.end());
    for (const FlowTable& t : in.flow_tables)
        for (const FlowTable::Row& row : t.rows) times.push_back(row.time_s);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    std::vector<AirBalanceAt> out;
    for (const double t : times) {
        if (t > 0 && t > in.duration_s) break;
        AirBalanceAt row{t, std::vector<ZoneAirBalance>(in.zones.size())};
        std::vector<ZoneAirBalance>& sums = row.zones;
        for (std::size_t z = 0; z < in.zones.size(); ++z) {
            const ZoneInputs& zone = in.zones[z];
            const double per_h =
                at_time(zone.ventilation_per_h,
                        schema::from_member(schema::Unit::per_h, zone.air_changes_per_s), t);
            // The air change: in from outdoors and out to outdoors, air_changes_per_h x volume.
            const double q = per_h * zone.volume_m3;
            sums[z].in_m3_h += q;
            sums[z].out_m3_h += q;
        }
        for (const Flow& f : in.flows)
            add(sums, f.from, f.to, at_time(f.schedule_m3_h, f.flow_m3_h, t));
        for (const Exhaust& x : in.exhausts) {
            const double q = x.flow_m3_h * at_time(x.on, 1, t);
            add(sums, x.zone, outdoors, q);
            add(sums, x.makeup_from, x.zone, q);
        }
        for (std::size_t ti = 0; ti < in.flow_tables.size(); ++ti) {
            std::map<std::pair<int, int>, double> now; // each path's latest row
            for (const FlowTable::Row& r : in.flow_tables[ti].rows)
                if (r.time_s <= t) now[{r.from, r.to}] = r.flow_m3_h;
            for (const auto& [path, q] : now)
                add(sums, path.first, path.second, q, static_cast<int>(ti));
        }
        out.push_back(std::move(row));
    }
    return out;
}

} // namespace quon
