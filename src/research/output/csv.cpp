// BASE.summary.csv and BASE.size.csv: a header line, then one line per row, numbers in their
// shortest round-trip form and an empty field where a value does not exist (NaN).
#include "quon/series.h"
#include "src/research/output/columns.h"

#include <cmath>
#include <string>

namespace quon {

namespace {

using output::append_field;
using output::append_value;
using output::finish;
using output::flush_if_large;

// The zone label of each summary of a row: each zone's, then the building's.
const char* const kBuilding = "building";

} // namespace

std::vector<std::string> summary_columns(const Series& series) {
    std::vector<std::string> names{"time_s"};
    if (!series.zones.empty()) names.push_back("zone");
    for (const output::Column& c : output::columns(series)) names.push_back(c.name);
    return names;
}

void write_summary_csv(const Series& series, std::ostream& out) {
    output::check(series);
    const std::vector<output::Column> columns = output::columns(series);
    const bool zoned = !series.zones.empty();
    std::string text = zoned ? "time_s,zone" : "time_s";
    for (const output::Column& c : columns) {
        text += ',';
        append_field(text, c.name);
    }
    text += '\n';
    const auto line = [&](double time_s, const std::string* zone, const SummaryRow& summary) {
        append_value(text, time_s);
        if (zone != nullptr) {
            text += ',';
            append_field(text, *zone);
        }
        for (const output::Column& c : columns) {
            text += ',';
            append_value(text, output::value(c, summary));
        }
        text += '\n';
        flush_if_large(text, out);
    };
    const std::string building = kBuilding;
    for (const SeriesRow& row : series.rows) {
        for (std::size_t z = 0; z < row.zones.size(); ++z)
            line(row.time_s, &series.zones[z], row.zones[z].summary);
        line(row.time_s, zoned ? &building : nullptr, row.summary);
    }
    finish(text, out);
}

void write_size_csv(const Series& series, std::ostream& out) {
    output::check(series);
    const SizeGrid& grid = series.grid;
    const bool zoned = !series.zones.empty();
    std::string text = zoned ? "time_s,zone,bin,diameter_um,number_cm3,dN_dlog10Dp_cm3\n"
                             : "time_s,bin,diameter_um,number_cm3,dN_dlog10Dp_cm3\n";
    // "bin,diameter_um," of each bin, the same in every row.
    std::vector<std::string> bin_fields(grid.size());
    for (std::size_t k = 0; k < grid.size(); ++k) {
        bin_fields[k] = ',' + std::to_string(k + 1) + ',';
        append_value(bin_fields[k], grid.diameter_um[k]);
        bin_fields[k] += ',';
    }
    std::string time;
    const auto lines = [&](const std::string* zone, const std::vector<double>& number) {
        for (std::size_t k = 0; k < grid.size(); ++k) {
            text += time;
            if (zone != nullptr) {
                text += ',';
                append_field(text, *zone);
            }
            text += bin_fields[k];
            append_value(text, number[k]);
            text += ',';
            append_value(text, output::dn_dlog10dp(number[k], grid.dlogdp[k]));
            text += '\n';
            flush_if_large(text, out);
        }
    };
    const std::string building = kBuilding;
    for (const SeriesRow& row : series.rows) {
        time.clear();
        append_value(time, row.time_s);
        for (std::size_t z = 0; z < row.zones.size(); ++z)
            lines(&series.zones[z], row.zones[z].number_cm3);
        lines(zoned ? &building : nullptr, row.number_cm3);
    }
    finish(text, out);
}

} // namespace quon
