// Lines, fields, printed numbers, units and the channel checks the readers share.
#include "src/measure/text.h"
#include "quon/constants.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quon::measure {

MeasurementError::MeasurementError(const std::string& file, int line, int column,
                                   const std::string& text, bool unreadable)
    : quon::Error(unreadable ? ErrorKind::unreadable : ErrorKind::refused, text, file, line,
                  unreadable ? "file" : "measurements",
                  file +
                      (line > 0 ? ":" + std::to_string(line) +
                                      (column > 0 ? ":" + std::to_string(column) : "")
                                : "") +
                      ": " + text),
      column(column) {}

double Channel::log10_width() const {
    if (open()) return std::numeric_limits<double>::quiet_NaN();
    return std::log10(upper_um / lower_um);
}

namespace detail {

void refuse(const std::string& name, int line, int column, const std::string& text) {
    throw MeasurementError(name, line, column, text);
}

std::vector<Line> cut_lines(const std::string& text, const std::string& name) {
    std::vector<Line> lines;
    std::size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
    int number = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
            if (text[end] == '\0')
                refuse(name, number + 1, static_cast<int>(end - at) + 1,
                       "a NUL byte: this is not a text export");
            ++end;
        }
        ++number;
        if (end - at > max_line_bytes)
            refuse(name, number, 0,
                   "the line is longer than " + std::to_string(max_line_bytes) + " bytes");
        Line line;
        line.number = number;
        line.text = std::string_view(text).substr(at, end - at);
        lines.push_back(std::move(line));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() &&
            text[end + 1] == '\n')
            ++end;
        at = end + 1;
    }
    return lines;
}

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Whether a line is valid UTF-8, so that its columns count characters rather than bytes.
bool utf8(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        const std::size_t n = c < 0x80         ? 0
                              : (c >> 5) == 6  ? 1
                              : (c >> 4) == 14 ? 2
                              : (c >> 3) == 30 ? 3
                                               : 9;
        if (n == 9 || i + n >= t.size() + (n == 0 ? 1 : 0)) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(t[i + k]) >> 6) != 2) return false;
        i += n + 1;
    }
    return true;
}

// The column (from 1) of byte offset at: characters in UTF-8, bytes otherwise (Latin-1).
int column_of(std::string_view t, std::size_t at, bool characters) {
    if (!characters) return static_cast<int>(at) + 1;
    int column = 1;
    for (std::size_t i = 0; i < at && i < t.size(); ++i)
        if ((static_cast<unsigned char>(t[i]) >> 6) != 2) ++column;
    return column;
}

} // namespace

void split(Line& line, char delim, const std::string& name) {
    line.fields.clear();
    const std::string_view t = line.text;
    const bool characters = utf8(t);
    std::size_t at = 0;
    while (true) {
        if (line.fields.size() >= max_fields)
            refuse(name, line.number, column_of(t, at, characters),
                   "more than " + std::to_string(max_fields) + " fields on one line");
        std::size_t start = at;
        while (start < t.size() && t[start] == ' ' && delim != ' ') ++start;
        Field field;
        field.column = column_of(t, start, characters);
        std::size_t end = start;
        if (start < t.size() && t[start] == '"') {
            // A quoted field: "" is a quote, the delimiter inside is text.
            std::size_t i = start + 1;
            std::string value;
            bool closed = false;
            while (i < t.size()) {
                if (t[i] == '"') {
                    if (i + 1 < t.size() && t[i + 1] == '"') {
                        value += '"';
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                value += t[i++];
            }
            if (!closed) refuse(name, line.number, field.column, "a quote that is not closed");
            end = i;
            while (end < t.size() && t[end] != delim) ++end;
            field.text = trim(value);
        } else {
            while (end < t.size() && t[end] != delim) ++end;
            field.text = trim(t.substr(start, end - start));
        }
        line.fields.push_back(std::move(field));
        if (end >= t.size()) break;
        at = end + 1;
    }
    // Trailing empty fields (a delimiter at the end of a line) say nothing.
    while (line.fields.size() > 1 && line.fields.back().text.empty()) line.fields.pop_back();
}

char guess_delimiter(std::string_view line) {
    if (line.find('\t') != std::string_view::npos) return '\t';
    if (line.find(';') != std::string_view::npos && line.find(',') == std::string_view::npos)
        return ';';
    return ',';
}

std::string trim(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && (blank(text[a]) || text[a] == '\r')) ++a;
    while (b > a && (blank(text[b - 1]) || text[b - 1] == '\r')) --b;
    return std::string(text.substr(a, b - a));
}

bool parse_number(const std::string& text, double& out) {
    Printed p;
    if (!parse_printed(text, p)) return false;
    out = p.value;
    return true;
}

bool parse_printed(const std::string& text, Printed& out) {
    std::string_view t = text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
    // Half a unit of the last digit printed: 10^(exponent - decimals) / 2.
    int decimals = 0;
    int exponent = 0;
    const std::size_t e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    const std::size_t dot = mantissa.find('.');
    if (dot != std::string_view::npos) decimals = static_cast<int>(mantissa.size() - dot - 1);
    if (e != std::string_view::npos) {
        std::string_view ex = t.substr(e + 1);
        if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
        std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
    }
    out.value = v;
    out.half_unit = 0.5 * std::pow(10.0, exponent - decimals);
    return true;
}

bool is_missing(const std::string& text) {
    const std::string t = normalise(text);
    return t.empty() || t == "nan" || t == "na" || t == "n/a" || t == "#n/a" || t == "-" ||
           t == "-nan";
}

std::string normalise(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next =
            i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && (next == 0xB5 || next == 0xB3 || next == 0xB2)) { // UTF-8 µ ³ ²
            out += next == 0xB5 ? 'u' : next == 0xB3 ? '3' : '2';
            ++i;
        } else if (c == 0xCE && next == 0xBC) { // UTF-8 μ (Greek mu)
            out += 'u';
            ++i;
        } else if (c == 0xB5) { // Latin-1 µ
            out += 'u';
        } else if (c == 0xB3) {
            out += '3';
        } else if (c == 0xB2) {
            out += '2';
        } else if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += static_cast<char>(std::tolower(c));
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string squeeze(std::string_view text) {
    std::string out;
    for (char c : normalise(text))
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string shortest(double x) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, x);
    return std::string(buffer, r.ptr);
}

bool parse_unit(std::string_view text, Unit& unit) {
    std::string t;
    for (char c : normalise(text))
        if (c != ' ' && c != '^' && c != '(' && c != ')' && c != '[' && c != ']') t += c;
    struct Known {
        const char* text;
        Quantity quantity;
        double factor;
    };
    static const Known known[] = {
        {"#/cm3", Quantity::number, 1.0},         {"#/cc", Quantity::number, 1.0},
        {"1/cm3", Quantity::number, 1.0},         {"cm-3", Quantity::number, 1.0},
        {"particles/cm3", Quantity::number, 1.0}, {"#/l", Quantity::number, 1e-3},
        {"p/l", Quantity::number, 1e-3},          {"1/l", Quantity::number, 1e-3},
        {"counts/l", Quantity::number, 1e-3},     {"particles/l", Quantity::number, 1e-3},
        {"#/0.1l", Quantity::number, 1e-2},       {"#/dl", Quantity::number, 1e-2},
        {"nm2/cm3", Quantity::surface, 1e-6},     {"um2/cm3", Quantity::surface, 1.0},
        {"nm3/cm3", Quantity::volume, 1e-9},      {"um3/cm3", Quantity::volume, 1.0},
        {"ug/m3", Quantity::mass, 1.0},           {"mg/m3", Quantity::mass, 1e3},
    };
    for (const Known& k : known)
        if (t == k.text) {
            unit.quantity = k.quantity;
            unit.to_quon = k.factor;
            unit.text = trim(text);
            return true;
        }
    return false;
}

double number_from_weighted(double amount, Quantity quantity, double d_um, double density_g_cm3) {
    constexpr double pi = constants::pi_double;
    switch (quantity) {
    case Quantity::number:
        return amount;
    case Quantity::surface:
        return amount / (pi * d_um * d_um);
    case Quantity::volume:
        return amount / (pi / 6.0 * d_um * d_um * d_um);
    case Quantity::mass:
        return amount / (density_g_cm3 * pi / 6.0 * d_um * d_um * d_um);
    }
    return amount;
}

bool decade_grid_edges(const std::vector<Printed>& midpoints, double unit_um,
                       std::vector<Channel>& channels, int& per_decade) {
    if (midpoints.empty()) return false;
    for (int n : {4, 8, 16, 32, 64, 128}) {
        std::vector<Channel> out;
        bool fits = true;
        for (const Printed& m : midpoints) {
            if (!(m.value > 0)) return false;
            const double k = std::round(std::log10(m.value) * n - 0.5);
            const double exact = std::pow(10.0, (k + 0.5) / n);
            if (std::fabs(exact - m.value) > m.half_unit * (1 + 1e-9)) {
                fits = false;
                break;
            }
            Channel c;
            c.lower_um = std::pow(10.0, k / n) * unit_um;
            c.upper_um = std::pow(10.0, (k + 1) / n) * unit_um;
            out.push_back(c);
        }
        if (fits) {
            channels = std::move(out);
            per_decade = n;
            return true;
        }
    }
    return false;
}

void check_channels(const std::vector<Channel>& channels, const std::string& name, int line,
                    const std::vector<int>& columns) {
    if (channels.empty()) refuse(name, line, 0, "the file has no size channels");
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const Channel& c = channels[i];
        const int col = i < columns.size() ? columns[i] : 0;
        if (!c.open() && !(c.upper_um > c.lower_um))
            refuse(name, line, col,
                   "channel " + std::to_string(i + 1) + " has lower edge " + shortest(c.lower_um) +
                       " um and upper edge " + shortest(c.upper_um) +
                       " um; the upper edge must lie above the lower");
        if (i == 0) continue;
        const Channel& p = channels[i - 1];
        if (c.open_below() || p.open_above())
            refuse(name, line, col,
                   "channel " + std::to_string(i + 1) +
                       " follows an open channel or is open below; only the first channel may be "
                       "open below and only the last open above");
        if (c.lower_um < p.lower_um)
            refuse(name, line, col,
                   "channel " + std::to_string(i + 1) + " (" + shortest(c.lower_um) +
                       " um) lies below channel " + std::to_string(i) + " (" +
                       shortest(p.lower_um) + " um); channels must be sorted by size");
        if (c.lower_um < p.upper_um * (1 - 1e-9))
            refuse(name, line, col,
                   "channel " + std::to_string(i + 1) + " starts at " + shortest(c.lower_um) +
                       " um, inside channel " + std::to_string(i) + " (up to " +
                       shortest(p.upper_um) + " um); channels must not overlap");
    }
}

} // namespace detail
} // namespace quon::measure
