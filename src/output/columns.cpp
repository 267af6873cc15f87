// The summary columns in file order with their units and meanings, and the consistency checks
// of a series.
#include "src/output/columns.h"

#include <stdexcept>

namespace quon::output {

namespace {

// A column of the fixed set: plain text, so the tables need no construction at start-up.
struct FixedColumn {
    const char* name;
    const char* nc_name;
    const char* units;
    const char* long_name;
    double SummaryRow::*field;
};

const FixedColumn kColumns[] = {
    {"number_cm3", "total_number_cm3", "cm-3", "airborne particle number concentration",
     &SummaryRow::number_cm3},
    {"volume_um3_cm3", "total_volume_um3_cm3", "um3 cm-3", "airborne particle volume concentration",
     &SummaryRow::volume_um3_cm3},
    {"mass_ug_m3", "mass_ug_m3", "ug m-3", "airborne particle mass concentration",
     &SummaryRow::mass_ug_m3},
    {"pm1_ug_m3", "pm1_ug_m3", "ug m-3", "mass concentration of particles of diameter below 1 um",
     &SummaryRow::pm1_ug_m3},
    {"pm2_5_ug_m3", "pm2_5_ug_m3", "ug m-3",
     "mass concentration of particles of diameter below 2.5 um", &SummaryRow::pm2_5_ug_m3},
    {"pm10_ug_m3", "pm10_ug_m3", "ug m-3",
     "mass concentration of particles of diameter below 10 um", &SummaryRow::pm10_ug_m3},
    {"gmd_um", "gmd_um", "um", "number-weighted geometric mean diameter", &SummaryRow::gmd_um},
    {"gsd", "gsd", "1", "number-weighted geometric standard deviation of the diameter",
     &SummaryRow::gsd},
    {"coagulated_number_cm3", "coagulated_number_cm3", "cm-3",
     "number lost to coagulation since the start", &SummaryRow::coagulated_number_cm3},
    {"deposited_number_cm3", "deposited_number_cm3", "cm-3",
     "number deposited onto all surfaces since the start", &SummaryRow::deposited_number_cm3},
    {"deposited_floor_number_cm3", "deposited_floor_number_cm3", "cm-3",
     "number deposited onto the floor since the start", &SummaryRow::deposited_floor_number_cm3},
    {"deposited_wall_number_cm3", "deposited_wall_number_cm3", "cm-3",
     "number deposited onto the walls since the start", &SummaryRow::deposited_wall_number_cm3},
    {"deposited_ceiling_number_cm3", "deposited_ceiling_number_cm3", "cm-3",
     "number deposited onto the ceiling since the start",
     &SummaryRow::deposited_ceiling_number_cm3},
    {"exhausted_number_cm3", "exhausted_number_cm3", "cm-3",
     "number removed by the air change since the start", &SummaryRow::exhausted_number_cm3},
    {"deposited_volume_um3_cm3", "deposited_volume_um3_cm3", "um3 cm-3",
     "volume deposited onto all surfaces since the start", &SummaryRow::deposited_volume_um3_cm3},
    {"exhausted_volume_um3_cm3", "exhausted_volume_um3_cm3", "um3 cm-3",
     "volume removed by the air change since the start", &SummaryRow::exhausted_volume_um3_cm3},
};

const FixedColumn kInflowColumns[] = {
    {"emitted_number_cm3", "emitted_number_cm3", "cm-3", "number emitted since the start",
     &SummaryRow::emitted_number_cm3},
    {"infiltrated_number_cm3", "infiltrated_number_cm3", "cm-3",
     "number brought in with outdoor air since the start", &SummaryRow::infiltrated_number_cm3},
    {"filtered_number_cm3", "filtered_number_cm3", "cm-3",
     "number removed by filters since the start", &SummaryRow::filtered_number_cm3},
    {"emitted_volume_um3_cm3", "emitted_volume_um3_cm3", "um3 cm-3",
     "volume emitted since the start", &SummaryRow::emitted_volume_um3_cm3},
    {"infiltrated_volume_um3_cm3", "infiltrated_volume_um3_cm3", "um3 cm-3",
     "volume brought in with outdoor air since the start", &SummaryRow::infiltrated_volume_um3_cm3},
    {"filtered_volume_um3_cm3", "filtered_volume_um3_cm3", "um3 cm-3",
     "volume removed by filters since the start", &SummaryRow::filtered_volume_um3_cm3},
};

Column column(const FixedColumn& s) {
    return {s.name, s.nc_name, s.units, s.long_name, s.field, -1};
}

} // namespace

std::vector<Column> columns(const Series& series) {
    std::vector<Column> out;
    for (const FixedColumn& s : kColumns) out.push_back(column(s));
    if (!series.inflow_columns) return out;
    for (const FixedColumn& s : kInflowColumns) out.push_back(column(s));
    if (series.rows.empty() || series.rows[0].summary.sources.size() < 2) return out;
    const auto& sources = series.rows[0].summary.sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string name = "emitted_" + sources[i].name + "_number_cm3";
        out.push_back({name, name, "cm-3",
                       "number emitted by source " + sources[i].name + " since the start", nullptr,
                       static_cast<int>(i)});
    }
    return out;
}

void check(const Series& series) {
    const std::size_t bins = series.grid.size();
    const SizeGrid& g = series.grid;
    if (g.volume_cm3.size() != bins || g.dlogdp.size() != bins ||
        g.diameter_lower_um.size() != bins || g.diameter_upper_um.size() != bins)
        throw std::invalid_argument("series: the grid's arrays differ in length");
    for (const SeriesRow& row : series.rows) {
        if (row.number_cm3.size() != bins)
            throw std::invalid_argument("series: a row has " +
                                        std::to_string(row.number_cm3.size()) + " bins, the grid " +
                                        std::to_string(bins));
        const auto& first = series.rows[0].summary.sources;
        const auto& these = row.summary.sources;
        bool same = first.size() == these.size();
        for (std::size_t i = 0; same && i < first.size(); ++i)
            same = first[i].name == these[i].name;
        if (!same) throw std::invalid_argument("series: the rows name different sources");
    }
}

} // namespace quon::output
