// The summary columns shared by the CSV and netCDF writers, the checks every writer makes on a
// series, and the shortest round-trip form of a double.
#pragma once

#include "quon/series.h"

#include <charconv>
#include <string>
#include <vector>

namespace quon::output {

// One summary column after time_s.
struct Column {
    std::string name;    // CSV header and netCDF variable name
    std::string nc_name; // the netCDF variable name
    std::string units;   // UDUNITS form
    std::string long_name;
    double SummaryRow::*field = nullptr; // the value, or
    int source = -1;                     // the emitted number of sources[source]
};

inline double value(const Column& column, const SummaryRow& row) {
    return column.source < 0 ? row.*column.field : row.sources[column.source].emitted_number_cm3;
}

// The columns after time_s, in file order.
std::vector<Column> columns(const Series& series);

// Throws std::invalid_argument when a row's distribution does not fit the grid or its sources
// differ from the first row's.
void check(const Series& series);

// Appends the shortest text that reads back as exactly x.
inline void append_number(std::string& text, double x) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    text.append(buffer, result.ptr);
}

// ln 10, for dN/dlog10Dp from the bin's width in ln(diameter).
constexpr double kLn10 = 2.302585092994046;

inline double dn_dlog10dp(double number_cm3, double dlogdp) {
    return number_cm3 / (dlogdp / kLn10);
}

} // namespace quon::output
