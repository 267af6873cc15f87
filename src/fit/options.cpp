// The fit's settings as text: --free, --noise, and the [fit] table of a keyword project.
#include "quon/fit.h"

#include "src/fit/project.h"
#include "src/model/keyword_read.h"
#include "src/research/output/columns.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

namespace quon::fit {

namespace {

namespace fs = std::filesystem;

bool read_double(const std::string& text, double& v) {
    if (text.empty()) return false;
    const char* begin = text.data();
    if (*begin == '+') ++begin;
    const auto r = std::from_chars(begin, text.data() + text.size(), v);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(v);
}

// The known key nearest to word (the first of the loader's nearest ones).
std::string closest(const std::string& word, const std::vector<std::string>& known) {
    const std::vector<std::string> near = keyword::closest(word, known);
    return near.empty() ? std::string() : near.front();
}

// Where a [fit] value stands: "FILE:LINE".
int line_of(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

struct TableReader {
    std::string file;
    const toml::table& table;
    std::string prefix; // "fit" or "fit.experiment"
    std::vector<std::string> known;

    void check_keys() const {
        for (auto&& [k, v] : table) {
            const std::string key(k.str());
            if (std::find(known.begin(), known.end(), key) == known.end())
                refuse(file, line_of(v),
                       prefix + "." + key + " is not a key of [" + prefix + "]; did you mean " +
                           prefix + "." + closest(key, known) + "?");
        }
    }
    [[noreturn]] void wrong(const std::string& key, const toml::node& n,
                            const std::string& what) const {
        refuse(file, line_of(n), prefix + "." + key + " must be " + what);
    }
    bool string(const std::string& key, std::string& out) const {
        const toml::node* n = table.get(key);
        if (!n) return false;
        if (!n->is_string()) wrong(key, *n, "a string");
        out = n->as_string()->get();
        return true;
    }
    bool strings(const std::string& key, std::vector<std::string>& out) const {
        const toml::node* n = table.get(key);
        if (!n) return false;
        if (n->is_string()) {
            out = {n->as_string()->get()};
            return true;
        }
        const toml::array* a = n->as_array();
        if (!a) wrong(key, *n, "a string or a list of strings");
        out.clear();
        for (const toml::node& e : *a) {
            if (!e.is_string()) wrong(key, e, "a list of strings");
            out.push_back(e.as_string()->get());
        }
        return true;
    }
    bool boolean(const std::string& key, bool& out) const {
        const toml::node* n = table.get(key);
        if (!n) return false;
        if (!n->is_boolean()) wrong(key, *n, "true or false");
        out = n->as_boolean()->get();
        return true;
    }
    bool integer(const std::string& key, long long lo, long long& out) const {
        const toml::node* n = table.get(key);
        if (!n) return false;
        if (!n->is_integer() || n->as_integer()->get() < lo)
            wrong(key, *n, "a whole number of at least " + std::to_string(lo));
        out = n->as_integer()->get();
        return true;
    }
    bool real(const std::string& key, double& out) const {
        const toml::node* n = table.get(key);
        if (!n) return false;
        if (n->is_integer())
            out = static_cast<double>(n->as_integer()->get());
        else if (n->is_floating_point())
            out = n->as_floating_point()->get();
        else
            wrong(key, *n, "a number");
        return true;
    }
    // set = {"KEY" = VALUE, ...}: --set assignments.
    bool sets(const std::string& key, std::vector<std::string>& out) const {
        const toml::node* n = table.get(key);
        if (!n) return false;
        const toml::table* t = n->as_table();
        if (!t)
            wrong(key, *n,
                  "a table of keys and values, such as {\"coagulation.kernel\" = \"none\"}");
        for (auto&& [k, v] : *t) out.push_back(std::string(k.str()) + "=" + toml_text(v));
        return true;
    }
};

// A path in the [fit] table, relative to the project's folder.
std::string beside(const std::string& project, const std::string& path) {
    if (path.empty() || fs::path(path).is_absolute()) return path;
    const fs::path parent = fs::path(project).parent_path();
    return parent.empty() ? path : (parent / path).string();
}

} // namespace

void refuse(const std::string& where, int line, const std::string& text) {
    throw Error(ErrorKind::refused, text, where, line, refusal_source);
}

FreeParameter parse_free(const std::string& text) {
    FreeParameter f;
    f.text = text;
    const std::string where = "--free " + text;
    const std::size_t cut = text.find_first_of("=:");
    f.key = text.substr(0, cut);
    while (!f.key.empty() && f.key.back() == ' ') f.key.pop_back();
    if (f.key.empty())
        refuse(where, 0,
               "give the key to fit: KEY[=START][:LO:HI], for example "
               "ventilation.air_changes_per_h=1:0.01:20");
    if (cut == std::string::npos) return f;
    std::string rest = text.substr(cut);
    if (rest[0] == '=') {
        const std::size_t colon = rest.find(':');
        const std::string start =
            rest.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
        if (!read_double(start, f.start))
            refuse(where, 0, "the start \"" + start + "\" is not a number");
        f.has_start = true;
        rest = colon == std::string::npos ? "" : rest.substr(colon);
    }
    if (rest.empty()) return f;
    const std::size_t second = rest.find(':', 1);
    if (second == std::string::npos || rest.find(':', second + 1) != std::string::npos)
        refuse(where, 0, "bounds are written :LO:HI, for example " + f.key + "=1:0.01:20");
    const std::string lo = rest.substr(1, second - 1), hi = rest.substr(second + 1);
    if (!read_double(lo, f.lower))
        refuse(where, 0, "the lower bound \"" + lo + "\" is not a number");
    if (!read_double(hi, f.upper))
        refuse(where, 0, "the upper bound \"" + hi + "\" is not a number");
    f.has_bounds = true;
    if (!(f.lower < f.upper))
        refuse(where, 0,
               "the bounds are inverted: the lower " + lo + " is not below the upper " + hi);
    if (f.has_start && !(f.start >= f.lower && f.start <= f.upper))
        refuse(where, 0,
               "the start " + output::shortest(f.start) + " lies outside its bounds " + lo +
                   " to " + hi);
    return f;
}

Noise parse_noise(const std::string& text) {
    Noise n;
    n.text = text;
    const std::string where = "--noise " + text;
    std::vector<std::string> parts;
    std::size_t a = 0;
    for (;;) {
        const std::size_t b = text.find(':', a);
        parts.push_back(text.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos) break;
        a = b + 1;
    }
    const auto positive = [&](const std::string& s, const char* what) {
        double v = 0;
        if (!read_double(s, v) || !(v > 0))
            refuse(where, 0, std::string(what) + " \"" + s + "\" is not a number above 0");
        return v;
    };
    if (parts[0] == "relative" && parts.size() <= 2) {
        n.kind = Noise::Kind::relative;
        if (parts.size() == 2) {
            n.level = positive(parts[1], "the relative standard deviation");
            n.level_given = true;
        }
        return n;
    }
    if (parts[0] == "absolute" && parts.size() == 2) {
        n.kind = Noise::Kind::absolute;
        n.level = positive(parts[1], "the standard deviation");
        n.level_given = true;
        return n;
    }
    if (parts[0] == "counting" && parts.size() == 3) {
        n.kind = Noise::Kind::counting;
        n.flow_l_min = positive(parts[1], "the flow in L/min");
        n.sample_s = positive(parts[2], "the sample length in s");
        n.level_given = true;
        return n;
    }
    refuse(where, 0,
           "the noise is relative:R (R the standard deviation of ln value), absolute:A (in the "
           "data's unit) or counting:FLOW_L_MIN:SAMPLE_S");
}

FitOptions read_fit_table(const std::string& project_path) {
    return read_fit_table(ProjectTemplate::from_file(project_path), project_path);
}

FitOptions read_fit_table_text(const std::string& text, const std::string& name,
                               const std::string& base_dir) {
    FitOptions o = read_fit_table(ProjectTemplate::from_text(text, name, base_dir),
                                  (fs::path(base_dir) / "project").string());
    o.project = name;
    o.project_from_text = true;
    o.project_text = text;
    o.project_base_dir = base_dir;
    return o;
}

FitOptions read_fit_table(const ProjectTemplate& project, const std::string& project_path) {
    FitOptions o;
    o.project = project_path;
    const toml::table* fit = project.fit_table();
    if (!fit) return o;
    const std::string& file = project.name();
    TableReader r{file,
                  *fit,
                  "fit",
                  {"data", "column", "zone", "free", "log", "noise", "set", "background",
                   "skip_nan", "shape_factor", "profile", "bootstrap", "seed", "jobs",
                   "max_iterations", "out", "experiment"}};
    r.check_keys();
    std::vector<std::string> free;
    if (r.strings("free", free))
        for (const std::string& f : free) {
            try {
                o.free.push_back(parse_free(f));
            } catch (const Error& e) {
                refuse(file, line_of(*fit->get("free")), "fit.free: " + e.text);
            }
        }
    r.strings("log", o.log_keys);
    std::string noise;
    if (r.string("noise", noise)) {
        try {
            o.noise = parse_noise(noise);
        } catch (const Error& e) {
            refuse(file, line_of(*fit->get("noise")), "fit.noise: " + e.text);
        }
    }
    r.sets("set", o.sets);
    r.boolean("background", o.background);
    r.boolean("skip_nan", o.skip_nan);
    if (r.real("shape_factor", o.shape_factor) && !(o.shape_factor > 0))
        r.wrong("shape_factor", *fit->get("shape_factor"), "above 0");
    r.strings("profile", o.profile);
    long long v = 0;
    if (r.integer("bootstrap", 0, v)) o.bootstrap = static_cast<int>(v);
    if (r.integer("seed", 0, v)) o.seed = static_cast<std::uint64_t>(v);
    if (r.integer("jobs", 1, v)) o.jobs = static_cast<int>(v);
    if (r.integer("max_iterations", 1, v)) o.max_iterations = static_cast<int>(v);
    if (r.string("out", o.out)) o.out = beside(project_path, o.out);

    std::vector<std::string> data;
    if (r.strings("data", data)) {
        std::string column, zone;
        r.string("column", column);
        r.string("zone", zone);
        for (const std::string& d : data) {
            Experiment e;
            e.data = beside(project_path, d);
            e.column = column;
            e.zone = zone;
            e.origin = file + ":" + std::to_string(line_of(*fit->get("data")));
            o.experiments.push_back(e);
        }
    }
    if (const toml::node* list = fit->get("experiment")) {
        const toml::array* a = list->as_array();
        if (!a || !a->is_array_of_tables())
            refuse(file, line_of(*list), "fit.experiment is a list of tables: [[fit.experiment]]");
        if (!data.empty())
            refuse(file, line_of(*list),
                   "give the data either as fit.data or as [[fit.experiment]] entries, not both");
        for (const toml::node& entry : *a) {
            TableReader er{file,
                           *entry.as_table(),
                           "fit.experiment",
                           {"name", "data", "project", "column", "zone", "set", "own"}};
            er.check_keys();
            Experiment e;
            e.origin = file + ":" + std::to_string(line_of(entry));
            if (!er.string("data", e.data))
                refuse(file, line_of(entry), "a [[fit.experiment]] needs its data = \"FILE\"");
            e.data = beside(project_path, e.data);
            er.string("name", e.name);
            if (er.string("project", e.project)) e.project = beside(project_path, e.project);
            er.string("column", e.column);
            er.string("zone", e.zone);
            er.sets("set", e.sets);
            er.strings("own", e.own);
            o.experiments.push_back(e);
        }
    }
    return o;
}

} // namespace quon::fit
