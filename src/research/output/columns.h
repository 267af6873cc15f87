// The checks every series writer makes, and the text forms of numbers (shortest round-trip, JSON,
// printf); the columns themselves are public (quon/columns.h).
#pragma once

#include "quon/columns.h"
#include "quon/series.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace quon::output {

// Throws std::invalid_argument when a row's distribution does not fit the grid or its sources
// differ from the first row's.
void check(const Series& series);

// Appends the shortest text that reads back as exactly x.
inline void append_number(std::string& text, double x) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    text.append(buffer, result.ptr);
}

// The same as a string.
inline std::string shortest(double x) {
    std::string text;
    append_number(text, x);
    return text;
}

// A CSV field, quoted where it holds a comma, a quote or a line break.
inline void append_field(std::string& text, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        text += field;
        return;
    }
    text += '"';
    for (const char c : field) {
        if (c == '"') text += '"';
        text += c;
    }
    text += '"';
}

// A CSV value: the shortest form, an empty field where the value does not exist (NaN).
inline void append_value(std::string& text, double x) {
    if (!std::isnan(x)) append_number(text, x);
}

// Hands the text to the stream once it is large, so a long series needs no large buffer.
inline void flush_if_large(std::string& text, std::ostream& out) {
    if (text.size() < (1u << 16)) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
}

// The rest of the text, and the stream flushed.
inline void finish(std::string& text, std::ostream& out) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

// A JSON number: the shortest form, or null where JSON has none (NaN, infinity).
inline std::string json_number(double x) {
    return std::isfinite(x) ? shortest(x) : "null";
}

// x formatted by snprintf with format, which takes one double.
inline std::string printf_number(const char* format, double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, x);
    return buffer;
}

// The strings of the array `"key": [...]` of a line of JSON text as write_run_json writes it,
// escapes undone (\uXXXX to UTF-8, a surrogate pair to its code point). False when the key is
// missing or its array is not a list of strings.
bool read_json_strings(const std::string& json, const std::string& key,
                       std::vector<std::string>& strings);

// ln 10, for dN/dlog10Dp from the bin's width in ln(diameter).
constexpr double kLn10 = 2.302585092994046;

inline double dn_dlog10dp(double number_cm3, double dlogdp) {
    return number_cm3 / (dlogdp / kLn10);
}

} // namespace quon::output
