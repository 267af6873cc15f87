#include "src/fit/project.h"

#include "quon/fit.h"
#include "src/output/columns.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quon::fit {

namespace {

namespace fs = std::filesystem;

std::string lower_extension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// toml++ must not see a byte beyond ASCII outside a string or comment (the loader refuses such
// text for the same reason); the line of the first one, 0 when there is none. Strings are
// followed within a line, as the [fit] table and its headers write them.
int unsafe_byte_line(const std::string& text) {
    int line = 1;
    char quote = 0;
    bool comment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            comment = false; // a string open at the line's end is a multi-line one
            continue;
        }
        if (comment) continue;
        if (quote != 0) {
            if (c == '\\' && quote == '"') {
                ++i;
                continue;
            }
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '#')
            comment = true;
        else if (c == '"' || c == '\'')
            quote = c;
        else if (static_cast<unsigned char>(c) >= 0x80)
            return line;
    }
    return 0;
}

// The name of a table header line ("[fit]", "[[fit.experiment]]"), or "" for another line.
std::string header_name(const std::string& line) {
    std::size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] != '[') return "";
    std::size_t b = line.find(']', a);
    if (b == std::string::npos) return "";
    std::string inside = line.substr(a + 1, b - a - 1);
    if (!inside.empty() && inside[0] == '[') inside.erase(0, 1);
    std::string out;
    for (char c : inside)
        if (c != ' ' && c != '\t' && c != '"' && c != '\'') out += c;
    return out;
}

bool is_fit_name(const std::string& name) {
    return name == "fit" || name.rfind("fit.", 0) == 0;
}

// A top-level line that sets a key of fit ("fit = {...}", "fit.noise = ...").
bool is_fit_key_line(const std::string& line) {
    std::size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line.compare(a, 3, "fit") != 0) return false;
    const char next = a + 3 < line.size() ? line[a + 3] : '\0';
    return next == ' ' || next == '\t' || next == '.' || next == '=';
}

// deposition.table.rate_per_h[N]: a value of the deposition table by its row, which the
// fitted project writes as a table of its own. The row (from 1), -1 when key is none.
long table_row(const std::string& key) {
    static const std::string prefix = "deposition.table.rate_per_h[";
    if (key.size() < prefix.size() + 2 || key.compare(0, prefix.size(), prefix) != 0 ||
        key.back() != ']')
        return -1;
    const std::string digits = key.substr(prefix.size(), key.size() - prefix.size() - 1);
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return -1;
    return std::strtol(digits.c_str(), nullptr, 10);
}

bool split_set(const std::string& set, std::string& key, std::string& value) {
    const std::size_t eq = set.find('=');
    if (eq == std::string::npos) return false;
    auto trim = [](std::string s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        std::size_t a = 0;
        while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
        return s.substr(a);
    };
    key = trim(set.substr(0, eq));
    value = trim(set.substr(eq + 1));
    return true;
}

// Every part of a dotted key, the way --set names array entries: by number from 1, by name,
// or left out for a single entry.
const toml::node* find_key(const toml::table& project, const std::string& key) {
    std::vector<std::string> parts;
    std::stringstream in(key);
    for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
    const toml::node* at = &project;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (const toml::array* a = at->as_array()) {
            if (!a->is_array_of_tables() || a->empty()) return nullptr;
            const bool digits = !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit);
            if (digits) {
                const std::size_t k = std::strtoul(part.c_str(), nullptr, 10);
                if (k < 1 || k > a->size()) return nullptr;
                at = a->get(k - 1);
                continue;
            }
            bool named = false;
            for (const toml::node& entry : *a) {
                const toml::node* n = entry.as_table()->get("name");
                if (n && n->is_string() && n->as_string()->get() == part) {
                    at = &entry;
                    named = true;
                    break;
                }
            }
            if (named) continue;
            if (a->size() != 1) return nullptr;
            at = a->get(0);
        }
        const toml::table* t = at->as_table();
        if (!t) return nullptr;
        at = t->get(part);
        if (!at) return nullptr;
    }
    return at;
}

// Strings that name a file beside the project become paths from out_dir.
void rebase_paths(toml::table& t, const fs::path& base, const fs::path& out) {
    static const char* const not_paths[] = {"name", "model", "kernel", "distribution"};
    for (auto&& [k, node] : t) {
        const std::string key(k.str());
        if (toml::table* inner = node.as_table()) {
            rebase_paths(*inner, base, out);
        } else if (toml::array* a = node.as_array()) {
            for (toml::node& e : *a)
                if (toml::table* inner = e.as_table()) rebase_paths(*inner, base, out);
        } else if (toml::value<std::string>* s = node.as_string()) {
            if (std::find(std::begin(not_paths), std::end(not_paths), key) != std::end(not_paths))
                continue;
            const fs::path file = base / s->get();
            std::error_code ec;
            if (s->get().empty() || !fs::is_regular_file(file, ec)) continue;
            const fs::path absolute = fs::absolute(file, ec);
            fs::path relative = fs::relative(absolute, fs::absolute(out, ec), ec);
            s->get() = (ec || relative.empty() ? absolute : relative).generic_string();
        }
    }
}

// The project as TOML: top-level values (format first), then each table with its values
// before its own tables, arrays of tables as [[...]] entries; numbers in shortest round-trip.
void write_toml(std::ostream& out, const toml::table& t, const std::string& path) {
    const auto is_table_list = [](const toml::node& n) {
        return n.is_array() && n.as_array()->is_array_of_tables() && !n.as_array()->empty();
    };
    std::vector<std::string> keys;
    for (auto&& [k, v] : t) keys.emplace_back(k.str());
    std::stable_partition(keys.begin(), keys.end(),
                          [](const std::string& k) { return k == "format"; });
    const auto name = [](const std::string& k) { return toml_key(k); };
    for (const std::string& k : keys) {
        const toml::node& v = *t.get(k);
        if (!v.is_table() && !is_table_list(v)) out << name(k) << " = " << toml_text(v) << "\n";
    }
    for (const std::string& k : keys) {
        const toml::node& v = *t.get(k);
        const std::string inner = path.empty() ? name(k) : path + "." + name(k);
        if (v.is_table()) {
            out << "\n[" << inner << "]\n";
            write_toml(out, *v.as_table(), inner);
        } else if (is_table_list(v)) {
            for (const toml::node& e : *v.as_array()) {
                out << "\n[[" << inner << "]]\n";
                write_toml(out, *e.as_table(), inner);
            }
        }
    }
}

} // namespace

std::string toml_key(const std::string& key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    return bare ? key : toml_text(toml::value<std::string>(key));
}

std::string assignment(const std::string& key, double value) {
    return key + "=" + output::shortest(value);
}

std::string toml_text(const toml::node& node) {
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) return output::shortest(f->get());
    if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (const auto* s = node.as_string()) {
        std::string out = "\"";
        for (const char c : s->get()) {
            if (c == '"' || c == '\\') out += '\\';
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned char>(c));
                out += esc;
                continue;
            }
            out += c;
        }
        return out + "\"";
    }
    if (const auto* a = node.as_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < a->size(); ++i) out += (i ? ", " : "") + toml_text(*a->get(i));
        return out + "]";
    }
    if (const auto* t = node.as_table()) {
        std::string out = "{";
        bool first = true;
        for (auto&& [k, v] : *t) {
            out += (first ? "" : ", ") + toml_key(std::string(k.str())) + " = " + toml_text(v);
            first = false;
        }
        return out + "}";
    }
    return "";
}

ProjectTemplate ProjectTemplate::from_file(const std::string& path) {
    if (lower_extension(path) == ".qprj")
        refuse(path, 0,
               "a legacy project holds its values in single precision, too coarse for a fit's "
               "steps; convert it first (quon convert " +
                   path + ") and fit the keyword project");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(ErrorKind::unreadable, "cannot be read", path, 0, "file");
    std::ostringstream text;
    text << in.rdbuf();
    const fs::path parent = fs::path(path).parent_path();
    return from_text(text.str(), path, parent.empty() ? "." : parent.string());
}

ProjectTemplate ProjectTemplate::from_text(const std::string& text, const std::string& name,
                                           const std::string& base_dir) {
    ProjectTemplate t;
    t.name_ = name;
    t.base_dir_ = base_dir;
    if (const int line = unsafe_byte_line(text))
        refuse(name, line,
               "not a keyword project: a character beyond ASCII stands outside a string or "
               "comment, where TOML does not allow it");
    // The lines of [fit] blanked out of the project, and the others out of the fit's text:
    // each keeps its line numbers.
    std::string project, fit;
    bool in_fit = false, seen_header = false;
    int number = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::string header = header_name(line);
        if (!header.empty()) {
            in_fit = is_fit_name(header);
            seen_header = true;
        }
        const bool fit_line = in_fit || (!seen_header && is_fit_key_line(line));
        if (fit_line && t.fit_line_ == 0) t.fit_line_ = number;
        (fit_line ? fit : project) += line;
        project += '\n';
        fit += '\n';
    }
    t.text_ = project;
    try {
        t.table_ = toml::parse(project, name);
    } catch (const toml::parse_error& e) {
        refuse(name, static_cast<int>(e.source().begin.line),
               "not a keyword project: " + std::string(e.description()));
    }
    if (t.fit_line_ > 0) {
        toml::table parsed;
        try {
            parsed = toml::parse(fit, name);
        } catch (const toml::parse_error& e) {
            refuse(name, static_cast<int>(e.source().begin.line),
                   "the [fit] table is not TOML: " + std::string(e.description()));
        }
        const toml::node* f = parsed.get("fit");
        if (!f || !f->is_table() || parsed.size() != 1)
            refuse(name, t.fit_line_, "[fit] holds the fit's settings as a table of its own");
        t.fit_ = std::move(parsed);
    }
    return t;
}

void ProjectTemplate::check_key(const std::string& key,
                                const std::vector<std::string>& sets) const {
    if (table_row(key) >= 0) return;
    toml::table copy = table_;
    for (const std::string& s : sets) apply_set(copy, s);
    apply_set(copy, key + "=0");
}

void ProjectTemplate::prepare_key(const std::string& key, const std::string& value,
                                  const std::vector<std::string>& sets) {
    std::vector<std::string> with = sets;
    with.push_back(key + "=" + value);
    load_keyword_text(text_, name_, base_dir_, with);
}

Project ProjectTemplate::load(const std::vector<std::string>& sets) const {
    // From the text each time: the loader names the lines of what it refuses.
    LoadedProject loaded = load_keyword_text(text_, name_, base_dir_, sets);
    Project p;
    p.path = name_;
    p.text = text_;
    p.inputs = std::move(loaded.inputs);
    for (const Warning& w : loaded.warnings) p.warnings.push_back(w.message);
    return p;
}

std::optional<double> ProjectTemplate::value_of(const std::string& key,
                                                const std::vector<std::string>& sets) const {
    if (const long index = table_row(key); index >= 0) {
        const Project p = load(sets);
        const MeasuredDeposition& md = p.inputs.zones[0].measured_deposition;
        if (md.kind != MeasuredDeposition::Kind::table || index < 1 ||
            static_cast<std::size_t>(index) > md.table.value.size())
            return std::nullopt;
        return md.table.value[index - 1];
    }
    toml::table copy = table_;
    for (const std::string& s : sets) apply_set(copy, s);
    const toml::node* n = find_key(copy, key);
    if (!n) return std::nullopt;
    if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
    if (const auto* f = n->as_floating_point()) return f->get();
    return std::nullopt;
}

std::string
ProjectTemplate::fitted_text(const std::vector<std::string>& sets, const std::string& out_dir,
                             const std::string& base_name,
                             std::vector<std::pair<std::string, std::string>>& tables) const {
    toml::table copy = table_;
    bool by_fit = false;
    for (const std::string& s : sets) {
        std::string key, value;
        // A table's value by index changes the table the loader read: written anew below.
        if (split_set(s, key, value) && table_row(key) >= 0)
            by_fit = true;
        else
            apply_set(copy, s);
    }
    rebase_paths(copy, fs::path(base_dir_), fs::path(out_dir));
    if (by_fit) {
        const Project p = load(sets);
        const DiameterTable& table = p.inputs.zones[0].measured_deposition.table;
        std::string csv = "diameter_um,rate_per_h\n";
        for (std::size_t i = 0; i < table.value.size(); ++i)
            csv += output::shortest(table.diameter_um[i]) + "," + output::shortest(table.value[i]) +
                   "\n";
        const std::string file = base_name + ".deposition.csv";
        tables.emplace_back(file, csv);
        apply_set(copy, "deposition.table=" + toml_text(toml::value<std::string>(file)));
    }
    std::ostringstream out;
    write_toml(out, copy, "");
    return out.str();
}

} // namespace quon::fit
