// The exposure keys of a keyword project (both formats): [exposure], how the metrics are taken,
// and [[occupant]], each person's places over time and breathing. Read after the zones, whose
// names the places are; every refusal names the key and the line, as the rest of the loader's.
#include "src/model/keyword_read.h"

#include "src/model/model.h"

#include <cmath>
#include <cstdio>

namespace quon {
namespace keyword {

namespace {

namespace sc = schema;

// A time as a person writes it: 60, 0.5, 28800.
std::string seconds(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// One row of [[time_s, "word"], ...] with where it stands.
struct WordAt {
    double time_s = 0;
    std::string word;
    Origin at;
};

// [[time_s, "word"], ...] from 0 s, times increasing; what is read names what the word is.
std::vector<WordAt> read_words(const Section& s, const char* k, const char* what) {
    const toml::node* n = s.node(k);
    const std::string key = s.key(k);
    const std::string form = std::string("[[time_s, \"") + what + "\"], ...]";
    if (!n->is_array())
        s.wrong_type(k, (std::string("an array of [time_s, \"") + what + "\"] pairs").c_str());
    const toml::array& rows = *n->as_array();
    if (rows.empty()) refuse(s.r.origin(*n), key + " is empty; it needs at least one row " + form);
    std::vector<WordAt> out;
    for (const toml::node& row : rows) {
        const Origin o = s.r.origin(row);
        const toml::array* pair = row.as_array();
        if (!pair || pair->size() != 2 || !is_number(*pair->get(0)) || !pair->get(1)->is_string())
            refuse(o, key + " row " +
                          (pair ? "of " + std::to_string(pair->size()) + " values" : shown(row)) +
                          " is not a time and a " + what + "; write it as " + form);
        const double t = number_of(*pair->get(0));
        if (!std::isfinite(t))
            refuse(o,
                   key + " row at " + shortest(t) + " s is not allowed; its time must be finite");
        if (out.empty() && t != 0)
            refuse(o, key + " starts at " + shortest(t) + " s; it must start at 0 s");
        if (!out.empty() && !(t > out.back().time_s))
            refuse(o, key + " time " + shortest(t) + " s follows " + shortest(out.back().time_s) +
                          " s; the times must increase");
        out.push_back({t, pair->get(1)->as_string()->get(), o});
    }
    s.r.in_play.push_back(
        {dotted(s.label, k), std::to_string(out.size()) + " rows", "", s.r.origin(*n).line});
    return out;
}

std::vector<std::string> quoted(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back("\"" + n + "\"");
    return out;
}

// Where an occupant may be: a zone by name (format 2), "indoors" for the one zone of format 1,
// "outdoors" or "away".
int place_of(const Section& s, const WordAt& w, const Inputs& in, int format) {
    if (w.word == "outdoors") return outdoors;
    if (w.word == "away") return away;
    std::vector<std::string> zones;
    if (format == 2) {
        for (std::size_t z = 0; z < in.zones.size(); ++z) {
            if (in.zones[z].name == w.word) return static_cast<int>(z);
            zones.push_back(in.zones[z].name);
        }
    } else {
        if (w.word == "indoors") return 0;
        zones.push_back("indoors");
    }
    std::vector<std::string> known = zones;
    known.push_back("outdoors");
    known.push_back("away");
    const std::string use =
        format == 2 ? "a zone's name (" + join_or(quoted(zones)) + "), \"outdoors\" or \"away\""
                    : "\"indoors\" (the project's one zone), \"outdoors\" or \"away\"";
    refuse(w.at, s.key("schedule") + " place \"" + w.word + "\" at " + seconds(w.time_s) +
                     " s is not allowed; it names no " + (format == 2 ? "zone" : "place") +
                     " (did you mean " + join_or(quoted(closest(w.word, known))) + "?); use " +
                     use);
}

std::vector<std::string> activity_names() {
    std::vector<std::string> names;
    for (const sc::Choice& c : sc::activities()) names.push_back(c.name);
    return names;
}

Occupant read_occupant(const Section& s, Inputs& in, std::set<std::string>& names) {
    Occupant o;
    if (!s.has("name")) s.missing("name", "the occupant's name");
    o.name = read_name(s, "", names);
    s.note("name");

    if (s.has("schedule"))
        for (const WordAt& w : read_words(s, "schedule", "place"))
            o.schedule.push_back({w.time_s, place_of(s, w, in, s.r.format)});

    s.exclusive("activity", {"breathing_m3_h"},
                "the activity's reference rate is the breathing rate; give one of the two");
    sc::Place place{&in};
    place.occupant = &o;
    read_rows(s, "occupant", place);

    if (s.has("activity")) {
        const std::vector<std::string> levels = activity_names();
        if (s.node("activity")->is_string()) {
            const std::size_t i = *s.choice("activity", levels);
            o.activity.push_back({0, static_cast<Activity>(sc::activities()[i].code)});
            s.note("activity");
        } else {
            for (const WordAt& w : read_words(s, "activity", "activity")) {
                std::size_t i = 0;
                while (i < levels.size() && levels[i] != w.word) ++i;
                if (i == levels.size())
                    refuse(w.at, s.key("activity") + " \"" + w.word + "\" at " + seconds(w.time_s) +
                                     " s is not allowed; use " + join_or(quoted(levels)) +
                                     " (did you mean " + join_or(quoted(closest(w.word, levels))) +
                                     "?)");
                o.activity.push_back({w.time_s, static_cast<Activity>(sc::activities()[i].code)});
            }
        }
    }
    return o;
}

} // namespace

void read_exposure(Reader& r, const Section& top, Inputs& in) {
    const Section e = section(r, *top.t, "exposure");
    // The table asks for the metrics, empty or not (a --set of one of its keys makes it).
    in.exposure.given = e.t != nullptr;
    sc::Place place{&in};
    read_rows(e, "exposure", place);
    if (e.has("rolling_window_s")) {
        // As the metrics take it: a window of at least one step that lies within the run.
        const double window = in.exposure.rolling_window_s;
        const double run_s = planned_step_count(in) * in.step_s;
        if (window < in.step_s * (1 - 1e-9) || window > run_s * (1 + 1e-12))
            e.not_allowed("rolling_window_s", "it must be at least the step (" +
                                                  seconds(in.step_s) + " s) and at most the run (" +
                                                  seconds(run_s) + " s)");
    }

    std::set<std::string> names;
    for (const Section& s : sections(top, "occupant"))
        in.occupants.push_back(read_occupant(s, in, names));
}

} // namespace keyword
} // namespace quon
