// The summary columns, as every series file and the Python module name them: one table of
// column, units and value, so a new pathway or source appears everywhere at once.
#pragma once

#include "quon/series.h"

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
    int pathway = -1;                    // the amount of a pathway, or
    bool volume = false;                 //   its volume rather than its number
    int source = -1;                     // the emitted number of sources[source]
};

inline double value(const Column& column, const SummaryRow& row) {
    if (column.field != nullptr) return row.*column.field;
    if (column.pathway >= 0)
        return column.volume ? row.pathway_volume_um3_cm3[static_cast<std::size_t>(column.pathway)]
                             : row.pathway_number_cm3[static_cast<std::size_t>(column.pathway)];
    return row.sources[static_cast<std::size_t>(column.source)].emitted_number_cm3;
}

// The columns after time_s, in file order.
std::vector<Column> columns(const Series& series);

} // namespace quon::output
