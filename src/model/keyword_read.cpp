// The keyword loader's reading of values: messages, sections, values by the schema's rows,
// tables over diameter (a CSV file or inline, with --set changes to their values), schedules,
// size distributions and names.
#include "src/model/keyword_read.h"

#include "quon/files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quon {
namespace keyword {

using namespace std::string_literals;

// ---- Messages ------------------------------------------------------------------------------

std::string where(const Origin& o) {
    if (o.file.empty()) return "";
    if (o.line <= 0) return o.file;
    const std::string at = o.file + ":" + std::to_string(o.line);
    return o.column > 0 ? at + ":" + std::to_string(o.column) : at;
}

void refuse(const Origin& o, const std::string& text) {
    if (o.column > 0 && o.line > 0)
        throw Error(ErrorKind::refused, text, o.file, o.line, source_name, where(o) + ": " + text);
    throw Error(ErrorKind::refused, text, o.file, o.line, source_name);
}

std::string shortest(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string join_or(const std::vector<std::string>& items) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s += i + 1 == items.size() ? " or " : ", ";
        s += items[i];
    }
    return s;
}

namespace {

std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

bool parse_double(const std::string& text, double& out) {
    const std::string s = trim(text);
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && errno != ERANGE && std::isfinite(out);
}

bool is_absolute(const std::string& p) {
    return !p.empty() && p[0] == '/';
}

} // namespace

// Up to three candidates at the smallest edit distance from word.
std::vector<std::string> closest(const std::string& word, const std::vector<std::string>& known) {
    std::size_t best = SIZE_MAX;
    std::vector<std::string> found;
    for (const auto& k : known) {
        const std::size_t d = edit_distance(word, k);
        if (d < best) {
            best = d;
            found.clear();
        }
        if (d == best && found.size() < 3 &&
            std::find(found.begin(), found.end(), k) == found.end())
            found.push_back(k);
    }
    return found;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string dotted(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
}

const char* type_name(const toml::node& n) {
    switch (n.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a number";
    case toml::node_type::boolean:
        return "true/false";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::table:
        return "a table";
    default:
        return "a date or time";
    }
}

std::string shown(const toml::node& n) {
    if (auto v = n.as_string()) return "\"" + v->get() + "\"";
    if (auto v = n.as_integer()) return std::to_string(v->get());
    if (auto v = n.as_floating_point()) return shortest(v->get());
    if (auto v = n.as_boolean()) return v->get() ? "true" : "false";
    return type_name(n);
}

bool is_number(const toml::node& n) {
    return n.is_integer() || n.is_floating_point();
}

double number_of(const toml::node& n) {
    if (auto v = n.as_integer()) return static_cast<double>(v->get());
    return n.as_floating_point()->get();
}

// ---- Reader and sections ---------------------------------------------------------------------

Origin Reader::origin(const toml::node& n) const {
    const auto& src = n.source();
    if (src.path && src.path->rfind(set_prefix, 0) == 0) return {*src.path, 0};
    return {name, static_cast<int>(src.begin.line)};
}

Origin Reader::origin_at(const toml::node& n) const {
    Origin o = origin(n);
    if (o.line > 0) o.column = static_cast<int>(n.source().begin.column);
    return o;
}

void Reader::warn(const Origin& o, const std::string& key, const std::string& text) {
    const std::string at = where(o);
    warnings.push_back({o.file, o.line, key, at.empty() ? text : at + ": " + text});
}

const toml::node* Section::node(const char* key) const {
    return t ? t->get(key) : nullptr;
}
bool Section::has(const char* key) const {
    return node(key) != nullptr;
}
std::string Section::key(const char* k) const {
    return dotted(prefix, k);
}
Origin Section::origin(const char* k) const {
    const toml::node* n = node(k);
    return n ? r.origin(*n) : at;
}

void Section::missing(const char* k, const std::string& what) const {
    refuse(at, key(k) + " is missing; it is required (" + what + ")");
}
void Section::wrong_type(const char* k, const char* needed) const {
    const toml::node& n = *node(k);
    refuse(r.origin(n),
           key(k) + " = " + shown(n) + " is " + type_name(n) + "; it must be " + needed);
}
void Section::not_allowed(const char* k, const std::string& allowed) const {
    refuse(origin(k), key(k) + " = " + shown(*node(k)) + " is not allowed; " + allowed);
}

std::optional<double> Section::real(const char* k) const {
    const toml::node* n = node(k);
    if (!n) return std::nullopt;
    if (!is_number(*n)) wrong_type(k, "a number");
    const double v = number_of(*n);
    if (!std::isfinite(v)) not_allowed(k, "it must be a finite number");
    return v;
}
double Section::real(const char* k, double fallback) const {
    return real(k).value_or(fallback);
}
double Section::required_real(const char* k, const std::string& what) const {
    if (!has(k)) missing(k, what);
    return *real(k);
}

// Integers; a float is taken only when it is whole.
std::optional<std::int64_t> Section::integer(const char* k) const {
    const toml::node* n = node(k);
    if (!n) return std::nullopt;
    if (auto v = n->as_integer()) return v->get();
    if (auto v = n->as_floating_point()) {
        const double d = v->get();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
            return static_cast<std::int64_t>(d);
        not_allowed(k, "it must be a whole number");
    }
    wrong_type(k, "an integer");
}

std::optional<std::string> Section::string(const char* k) const {
    const toml::node* n = node(k);
    if (!n) return std::nullopt;
    if (auto v = n->as_string()) return v->get();
    wrong_type(k, "a string");
}

std::optional<std::size_t> Section::choice(const char* k,
                                           const std::vector<std::string>& names) const {
    const auto s = string(k);
    if (!s) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (*s == names[i]) return i;
    std::vector<std::string> quoted;
    for (const auto& n : names) quoted.push_back("\"" + n + "\"");
    std::vector<std::string> near;
    for (const auto& n : closest(*s, names)) near.push_back("\"" + n + "\"");
    not_allowed(k, "use " + join_or(quoted) + " (did you mean " + join_or(near) + "?)");
}

void Section::check(bool ok, const char* k, const std::string& allowed) const {
    if (!ok) not_allowed(k, allowed);
}

void Section::exclusive(const char* k, std::initializer_list<const char*> others,
                        const std::string& why) const {
    if (!has(k)) return;
    for (const char* o : others)
        if (has(o)) refuse(origin(o), key(o) + " cannot be given with " + key(k) + "; " + why);
}

void Section::note(const char* k) const {
    const toml::node* n = node(k);
    if (!n) return;
    const Origin o = r.origin(*n);
    r.given[key(k)] = {o, shown(*n)};
    const schema::KeyRow* row = schema::key_at(key(k), r.format);
    r.in_play.push_back({dotted(label, k), n->is_table() ? "an inline table" : shown(*n),
                         row ? row->unit : "", o.line});
}

Section section(Reader& r, const toml::table& project, const char* name) {
    const toml::node* n = project.get(name);
    if (!n) return {r, nullptr, name, {r.name, 0}, name, name};
    if (!n->is_table())
        refuse(r.origin(*n), std::string(name) + " = " + shown(*n) + " is " + type_name(*n) +
                                 "; it must be a table ([" + name + "])");
    return {r, n->as_table(), name, r.origin(*n), name, name};
}

Section subsection(const Section& parent, const char* name) {
    const toml::node* n = parent.node(name);
    const std::string k = parent.key(name);
    const std::string canonical = dotted(parent.canonical, name);
    const std::string label = dotted(parent.label, name);
    if (!n) return {parent.r, nullptr, k, parent.at, canonical, label};
    if (!n->is_table())
        refuse(parent.r.origin(*n), k + " = " + shown(*n) + " is " + type_name(*n) +
                                        "; it must be a table ([" + k + "])");
    return {parent.r, n->as_table(), k, parent.r.origin(*n), canonical, label};
}

// The tables of an array of tables ([[source]]); empty when absent.
std::vector<Section> sections(const Section& parent, const char* name) {
    std::vector<Section> out;
    const toml::node* n = parent.node(name);
    if (!n) return out;
    const std::string k = parent.key(name);
    if (!n->is_array_of_tables())
        refuse(parent.r.origin(*n), k + " must be an array of tables, written [[" + k + "]]");
    std::size_t i = 0;
    for (const auto& e : *n->as_array()) {
        ++i;
        const toml::table& t = *e.as_table();
        const std::string number = std::to_string(i);
        const toml::node* entry_name = t.get("name");
        const std::string label =
            entry_name && entry_name->is_string() ? entry_name->as_string()->get() : number;
        out.push_back({parent.r, &t, k, parent.r.origin(e),
                       dotted(dotted(parent.canonical, name), number),
                       dotted(dotted(parent.label, name), label)});
    }
    return out;
}

// ---- Values by their rows ----------------------------------------------------------------------

const schema::KeyRow& row(const char* table, const char* key) {
    for (const schema::KeyRow& k : schema::keys())
        if (std::string(k.table) == table && std::string(k.key) == key) return k;
    throw std::logic_error(std::string("no schema row ") + table + "." + key);
}

void read_row(const Section& s, const schema::KeyRow& k, schema::Place& p) {
    const char* key = k.key;
    switch (k.kind) {
    case schema::Kind::real: {
        const std::optional<double> v = s.real(key);
        if (!v) {
            if (k.required) s.missing(key, k.required_what);
            const double d = k.dynamic_default ? k.dynamic_default(p) : k.default_value;
            *k.real(p) = schema::to_member(k.unit_of_member, d);
            return;
        }
        if (!k.range.holds(*v)) s.not_allowed(key, k.allowed_refusal());
        *k.real(p) = schema::to_member(k.unit_of_member, *v);
        break;
    }
    case schema::Kind::integer: {
        const std::optional<std::int64_t> v = s.integer(key);
        if (!v) {
            if (k.required) s.missing(key, k.required_what);
            *k.integer(p) = static_cast<int>(k.default_value);
            return;
        }
        if (!k.range.holds(static_cast<double>(*v))) s.not_allowed(key, k.allowed_refusal());
        *k.integer(p) = static_cast<int>(*v);
        break;
    }
    case schema::Kind::choice: {
        std::vector<std::string> names;
        for (const schema::Choice& c : *k.choices) names.push_back(c.name);
        const std::optional<std::size_t> i = s.choice(key, names);
        k.set_choice(p, i ? (*k.choices)[*i].code : static_cast<int>(k.default_value));
        break;
    }
    default:
        throw std::logic_error(std::string("no reading by row of ") + key);
    }
    s.note(key);
}

void read_rows(const Section& s, const char* table, schema::Place& p) {
    for (const schema::KeyRow& k : schema::keys())
        if (k.by_row && std::string(k.table) == table && schema::in_format(k.formats, s.r.format))
            read_row(s, k, p);
}

// ---- Tables over diameter --------------------------------------------------------------------

const ValueRule size_column{"dN_dlog10Dp_cm3", 0, HUGE_VAL, "it must be 0 or above"};
const ValueRule penetration_column{"penetration", 0, 1, "it must be from 0 to 1"};
const ValueRule efficiency_column{"efficiency", 0, 1, "it must be from 0 to 1"};
const ValueRule rate_column{"rate_per_h", 0, HUGE_VAL, "it must be 0 or above"};

std::string read_text_file(const Section& s, const char* k, const std::string& path) {
    const std::string full =
        is_absolute(path) || s.r.base_dir.empty() ? path : s.r.base_dir + "/" + path;
    if (path.empty())
        refuse(s.origin(k), s.key(k) + " = \"\": the table file " + full + " cannot be read");
    // Bounded: a table that never ends (/dev/zero) is refused, not read forever.
    std::string text;
    try {
        text = read_file_bounded(full, input_file_limit);
    } catch (const FileError& e) {
        refuse(s.origin(k), s.key(k) + " = \"" + path + "\": the table file " + full +
                                (e.error == EFBIG ? " holds more than 64 MB" : " cannot be read"));
    }
    // A spreadsheet's byte-order mark is no part of the header.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    return text;
}

namespace {

// A row of a table with where each of its two values came from.
struct TableRowValues {
    double diameter = 0, value = 0;
    Origin diameter_at, value_at;
};

// The rows of a CSV table over diameter; a line that is not two numbers is refused here, the
// values are checked once --set has changed them.
std::vector<TableRowValues> csv_rows(const DiameterTable& table, const std::string& key,
                                     const ValueRule& rule, int& last_line) {
    const std::string header = "diameter_um,"s + rule.column;
    std::istringstream lines(table.text);
    std::string line;
    int number = 0;
    bool have_header = false;
    std::vector<TableRowValues> rows;
    while (std::getline(lines, line)) {
        ++number;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        const Origin here{table.path, number};
        const auto comma = text.find(',');
        const std::string first = trim(text.substr(0, comma));
        const std::string second =
            comma == std::string::npos ? std::string() : trim(text.substr(comma + 1));
        // No line is echoed: the file named may be any file at all; its line number is said.
        if (!have_header) {
            if (first != "diameter_um" || second != rule.column)
                refuse(here, "the table of " + key + " must begin with the header \"" + header +
                                 "\"; this line is not that header");
            have_header = true;
            continue;
        }
        double d = 0, v = 0;
        if (comma == std::string::npos || second.find(',') != std::string::npos ||
            !parse_double(first, d) || !parse_double(second, v))
            refuse(here, "this line of the table of " + key +
                             " is not two finite numbers separated by a comma (" + header + ")");
        rows.push_back({d, v, here, here});
    }
    last_line = number;
    return rows;
}

// The columns of an inline table, {diameter_um = [...], COLUMN = [...]}.
std::vector<TableRowValues> inline_rows(const Section& s, const char* k, const ValueRule& rule) {
    const toml::table& t = *s.node(k)->as_table();
    const std::string key = s.key(k);
    const std::string columns = "diameter_um and "s + rule.column;
    for (const auto& [name, value] : t) {
        const std::string column(name.str());
        if (column != "diameter_um" && column != rule.column)
            refuse(s.r.origin(value), key + "." + column + " is not a column of the table of " +
                                          key + "; it has " + columns);
    }
    const toml::node* d = t.get("diameter_um");
    const toml::node* v = t.get(rule.column);
    if (!d || !v)
        refuse(s.origin(k), "the table of " + key + " needs the columns " + columns +
                                ", each an array of numbers");
    std::vector<TableRowValues> rows;
    for (const toml::node* column : {d, v}) {
        const std::string name = column == d ? "diameter_um" : rule.column;
        const toml::array* a = column->as_array();
        if (!a)
            refuse(s.r.origin(*column), key + "." + name + " = " + shown(*column) + " is " +
                                            type_name(*column) +
                                            "; it must be an array of numbers");
        if (column == v && a->size() != rows.size())
            refuse(s.r.origin(*column), "the table of " + key + " has " +
                                            std::to_string(rows.size()) + " diameters and " +
                                            std::to_string(a->size()) + " values of " +
                                            rule.column + "; they must pair up");
        std::size_t i = 0;
        for (const toml::node& e : *a) {
            const Origin o = s.r.origin(e);
            if (!is_number(e) || !std::isfinite(number_of(e)))
                refuse(o, key + "." + name + "[" + std::to_string(i + 1) + "] = " + shown(e) +
                              " is not allowed; it must be a finite number");
            if (column == d)
                rows.push_back({number_of(e), 0, o, o});
            else {
                rows[i].value = number_of(e);
                rows[i].value_at = o;
            }
            ++i;
        }
    }
    return rows;
}

} // namespace

DiameterTable read_table(const Section& s, const char* k, const ValueRule& rule) {
    const toml::node* n = s.node(k);
    const std::string key = s.key(k);
    DiameterTable table;
    std::vector<TableRowValues> rows;
    Origin end_at = s.origin(k);
    s.note(k);
    if (n->is_string()) {
        table.path = n->as_string()->get();
        table.text = read_text_file(s, k, table.path);
        int last_line = 0;
        rows = csv_rows(table, key, rule, last_line);
        end_at = {table.path, last_line};
    } else if (n->is_table()) {
        rows = inline_rows(s, k, rule);
    } else {
        s.wrong_type(k, "a string (a CSV file's name) or an inline table of its columns");
    }

    // --set KEY.COLUMN[I]=V, by the table's key with entries by number.
    const std::string canonical = dotted(s.canonical, k);
    for (TableEdit& e : s.r.edits) {
        if (e.table != canonical) continue;
        const Origin at{e.assignment, 0};
        if (e.column != "diameter_um" && e.column != rule.column)
            refuse(at, e.key + ": " + e.column + " is not a column of the table of " + key +
                           "; it has diameter_um and " + rule.column);
        if (e.index < 1 || e.index > rows.size())
            refuse(at, e.key + ": the table of " + key + " has " + std::to_string(rows.size()) +
                           " rows; give an index from 1 to " + std::to_string(rows.size()));
        TableRowValues& row = rows[e.index - 1];
        if (e.column == "diameter_um") {
            row.diameter = e.value;
            row.diameter_at = at;
        } else {
            row.value = e.value;
            row.value_at = at;
        }
        table.changes.push_back(e.assignment);
        e.used = true;
    }

    const Origin* previous = nullptr; // where the previous diameter came from
    for (const TableRowValues& row : rows) {
        // Rows out of order after a --set: the assignment is what to look at.
        const Origin& order_at = previous && previous->line == 0 && row.diameter_at.line != 0
                                     ? *previous
                                     : row.diameter_at;
        previous = &row.diameter_at;
        if (!(row.diameter > 0))
            refuse(row.diameter_at, "diameter_um = " + shortest(row.diameter) +
                                        " in the table of " + key +
                                        " is not allowed; it must be above 0");
        if (!table.diameter_um.empty() && !(row.diameter > table.diameter_um.back()))
            refuse(order_at, "diameter_um = " + shortest(row.diameter) + " follows " +
                                 shortest(table.diameter_um.back()) + " in the table of " + key +
                                 "; the rows must be sorted by increasing diameter");
        if (!(row.value >= rule.lo && row.value <= rule.hi))
            refuse(row.value_at, std::string(rule.column) + " = " + shortest(row.value) +
                                     " in the table of " + key + " is not allowed; " +
                                     rule.allowed);
        table.diameter_um.push_back(row.diameter);
        table.value.push_back(row.value);
    }
    if (table.diameter_um.size() < 2)
        refuse(end_at, "the table of " + key + " has " + std::to_string(table.diameter_um.size()) +
                           " rows; it needs at least two");
    return table;
}

SizeFactor read_factor(const Section& s, const char* k, const ValueRule& rule) {
    SizeFactor f;
    const toml::node* n = s.node(k);
    if (n->is_string() || n->is_table()) {
        f.from_table = true;
        f.table = read_table(s, k, rule);
        return f;
    }
    if (!is_number(*n)) s.wrong_type(k, "a number or a table file");
    f.value = *s.real(k);
    s.check(f.value >= 0 && f.value <= 1, k, "it must be from 0 to 1");
    s.note(k);
    return f;
}

// [[time_s, value], ...] from 0 s, times increasing.
Schedule read_schedule(const Section& s, const char* k, bool (*allowed_value)(double),
                       const std::string& allowed) {
    const toml::node* n = s.node(k);
    const std::string key = s.key(k);
    const char* form = "[[time_s, value], ...]";
    if (!n->is_array()) s.wrong_type(k, "an array of [time_s, value] pairs");
    const toml::array& rows = *n->as_array();
    if (rows.empty()) refuse(s.r.origin(*n), key + " is empty; it needs at least one row " + form);
    Schedule out;
    for (const auto& row : rows) {
        const Origin o = s.r.origin(row);
        const toml::array* pair = row.as_array();
        if (!pair || pair->size() != 2 || !is_number(*pair->get(0)) || !is_number(*pair->get(1)))
            refuse(o, key + " row " +
                          (pair ? "of " + std::to_string(pair->size()) + " values" : shown(row)) +
                          " is not a pair of numbers; write it as " + form);
        const double t = number_of(*pair->get(0));
        const double v = number_of(*pair->get(1));
        if (!std::isfinite(t) || !std::isfinite(v))
            refuse(o, key + " row [" + shortest(t) + ", " + shortest(v) +
                          "] is not allowed; its numbers must be finite");
        if (out.time_s.empty() && t != 0)
            refuse(o, key + " starts at " + shortest(t) + " s; it must start at 0 s");
        if (!out.time_s.empty() && !(t > out.time_s.back()))
            refuse(o, key + " time " + shortest(t) + " s follows " + shortest(out.time_s.back()) +
                          " s; the times must increase");
        if (!allowed_value(v))
            refuse(o, key + " value " + shortest(v) + " at " + shortest(t) + " s is not allowed; " +
                          allowed);
        out.time_s.push_back(t);
        out.value.push_back(v);
    }
    s.r.in_play.push_back(
        {dotted(s.label, k), std::to_string(out.time_s.size()) + " rows", "", s.r.origin(*n).line});
    return out;
}

// ---- Series over time --------------------------------------------------------------------------

namespace {

// The fields of a CSV line with the column (from 1) each starts at.
std::vector<std::pair<std::string, int>> csv_fields(const std::string& line) {
    std::vector<std::pair<std::string, int>> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        out.push_back({trim(line.substr(start, comma - start)), static_cast<int>(start) + 1});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

} // namespace

TimeSeries read_series(const Section& s, const char* k, const char* column,
                       bool (*allowed_value)(double), const std::string& allowed) {
    const toml::node* n = s.node(k);
    const std::string key = s.key(k);
    const std::string header = "time_s,"s + column;
    TimeSeries out;
    const auto add = [&](double t, double v, const Origin& time_at, const Origin& value_at) {
        if (!out.time_s.empty() && !(t > out.time_s.back()))
            refuse(time_at, key + ": time " + shortest(t) + " s follows " +
                                shortest(out.time_s.back()) + " s; the times must increase");
        if (!allowed_value(v))
            refuse(value_at,
                   key + ": " + column + " = " + shortest(v) + " is not allowed; " + allowed);
        out.time_s.push_back(t);
        out.value.push_back(v);
    };
    s.note(k);
    if (n->is_string()) {
        out.path = n->as_string()->get();
        out.text = read_text_file(s, k, out.path);
        std::istringstream lines(out.text);
        std::string line;
        int number = 0;
        bool have_header = false;
        while (std::getline(lines, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string text = trim(line);
            if (text.empty() || text[0] == '#') continue;
            const auto fields = csv_fields(line);
            if (!have_header) {
                if (fields.size() != 2 || fields[0].first != "time_s" || fields[1].first != column)
                    refuse({out.path, number}, "the series of " + key +
                                                   " must begin with the header \"" + header +
                                                   "\"; this line is not that header");
                have_header = true;
                continue;
            }
            if (fields.size() != 2)
                refuse({out.path, number}, "this line of the series of " + key + " holds " +
                                               std::to_string(fields.size()) +
                                               " fields; it needs two (" + header + ")");
            double t = 0, v = 0;
            for (int f = 0; f < 2; ++f) {
                double& x = f == 0 ? t : v;
                if (!parse_double(fields[f].first, x))
                    refuse({out.path, number, fields[f].second},
                           "\"" + fields[f].first + "\" in the series of " + key +
                               " is not a finite number (" + (f == 0 ? "time_s" : column) +
                               "); a missing value has no place in a series");
            }
            add(t, v, {out.path, number, fields[0].second}, {out.path, number, fields[1].second});
        }
        if (out.time_s.empty()) refuse({out.path, number}, "the series of " + key + " has no rows");
        return out;
    }
    if (!n->is_array()) s.wrong_type(k, "an array of [time_s, value] pairs or a CSV file's name");
    const toml::array& rows = *n->as_array();
    if (rows.empty()) refuse(s.r.origin(*n), key + " is empty; it needs at least one row");
    for (const auto& row : rows) {
        const Origin o = s.r.origin_at(row);
        const toml::array* pair = row.as_array();
        if (!pair || pair->size() != 2 || !is_number(*pair->get(0)) || !is_number(*pair->get(1)))
            refuse(o, key + " row " +
                          (pair ? "of " + std::to_string(pair->size()) + " values" : shown(row)) +
                          " is not a pair of numbers; write it as [[time_s, value], ...]");
        const double t = number_of(*pair->get(0)), v = number_of(*pair->get(1));
        if (!std::isfinite(t) || !std::isfinite(v))
            refuse(o, key + " row [" + shortest(t) + ", " + shortest(v) +
                          "] is not allowed; its numbers must be finite");
        add(t, v, s.r.origin_at(*pair->get(0)), s.r.origin_at(*pair->get(1)));
    }
    return out;
}

Interpolation read_interpolation(const Section& s, const char* k) {
    std::vector<std::string> names;
    for (const schema::Choice& c : schema::interpolations()) names.push_back(c.name);
    const auto i = s.choice(k, names);
    s.note(k);
    return i ? static_cast<Interpolation>(schema::interpolations()[*i].code)
             : Interpolation::linear;
}

// ---- Size distributions and names --------------------------------------------------------------

namespace {

LogNormalMode read_mode(const Section& m, const char* number_key) {
    LogNormalMode mode;
    if (std::string(number_key) == "weight")
        mode.number_cm3 = m.real("weight", 1.0);
    else
        mode.number_cm3 = m.required_real(number_key, "the mode's number concentration, #/cm3");
    mode.gmd_um = m.required_real("gmd_um", "the geometric mean diameter, um");
    mode.gsd = m.required_real("gsd", "the geometric standard deviation, above 1");
    m.check(mode.number_cm3 >= 0, number_key, "it must be 0 or above");
    m.check(mode.gmd_um > 0, "gmd_um", "it must be above 0");
    m.check(mode.gsd > 1, "gsd", "it must be above 1");
    for (const char* k : {number_key, "gmd_um", "gsd"}) m.note(k);
    return mode;
}

bool valid_name(const std::string& n) {
    if (n.empty()) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

} // namespace

// A size distribution given by flat keys (one mode), [[X.mode]] or a table; the flat keys are
// number_key, gmd_um and gsd. Exactly one form must be present.
SizeDistribution read_size(const Section& s, const char* number_key, bool number_required) {
    SizeDistribution size;
    const bool flat = s.has("gmd_um") || s.has("gsd") || s.has(number_key);
    const auto modes = sections(s, "mode");
    const std::string why =
        "give one mode by its keys, several as [[" + s.prefix + ".mode]], or a table";
    s.exclusive("mode", {number_key, "gmd_um", "gsd", "table"}, why);
    s.exclusive("table", {number_key, "gmd_um", "gsd"}, why);
    if (s.has("table")) {
        size.from_table = true;
        size.table = read_table(s, "table", size_column);
        return size;
    }
    if (!modes.empty()) {
        for (const auto& m : modes) size.modes.push_back(read_mode(m, number_key));
        return size;
    }
    if (!flat)
        refuse(s.at, s.prefix + " has no size distribution; " + why + " (" + s.key("gmd_um") +
                         ", " + s.key("gsd") + ")");
    LogNormalMode mode;
    if (number_required)
        mode.number_cm3 = s.required_real(number_key, "the number concentration, #/cm3");
    else
        mode.number_cm3 = 1;
    mode.gmd_um = s.required_real("gmd_um", "the geometric mean diameter, um");
    mode.gsd = s.required_real("gsd", "the geometric standard deviation, above 1");
    if (number_required) s.check(mode.number_cm3 >= 0, number_key, "it must be 0 or above");
    s.check(mode.gmd_um > 0, "gmd_um", "it must be above 0");
    s.check(mode.gsd > 1, "gsd", "it must be above 1");
    for (const char* k : {number_key, "gmd_um", "gsd"}) s.note(k);
    size.modes.push_back(mode);
    return size;
}

std::string read_name(const Section& s, const std::string& fallback, std::set<std::string>& used) {
    const std::string name = s.string("name").value_or(fallback);
    if (s.has("name"))
        s.check(valid_name(name), "name", "use letters, digits, '_' and '-' (it names columns)");
    if (!used.insert(name).second)
        refuse(s.origin("name"), s.key("name") + " = \"" + name +
                                     "\" is used twice; names must "
                                     "differ");
    return name;
}

} // namespace keyword
} // namespace quon
