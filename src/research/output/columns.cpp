// The summary columns in file order with their units and meanings, and the consistency checks
// of a series.
#include "src/research/output/columns.h"

#include "quon/measurements.h"

#include <cstdio>
#include <stdexcept>

namespace quon::output {

namespace {

// A column of the distribution's summary: plain text, so the table needs no construction at
// start-up.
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
};

// The pathway columns in file order: a number or a volume of each pathway. Every run has the
// first group; runs of keyword projects the inflow group too.
struct PathwayColumn {
    Pathway pathway;
    bool volume;
};

const PathwayColumn kPathwayColumns[] = {
    {Pathway::coagulated, false},        {Pathway::deposited, false},
    {Pathway::deposited_floor, false},   {Pathway::deposited_wall, false},
    {Pathway::deposited_ceiling, false}, {Pathway::exhausted, false},
    {Pathway::deposited, true},          {Pathway::exhausted, true},
};

const PathwayColumn kInflowColumns[] = {
    {Pathway::emitted, false}, {Pathway::infiltrated, false}, {Pathway::filtered, false},
    {Pathway::emitted, true},  {Pathway::infiltrated, true},  {Pathway::filtered, true},
};

// Runs of several zones add what moves between them and what local exhausts capture.
const PathwayColumn kZoneColumns[] = {
    {Pathway::captured, false}, {Pathway::transferred_in, false}, {Pathway::transferred_out, false},
    {Pathway::captured, true},  {Pathway::transferred_in, true},  {Pathway::transferred_out, true},
};

Column column(const FixedColumn& s) {
    Column c;
    c.name = s.name;
    c.nc_name = s.nc_name;
    c.units = s.units;
    c.long_name = s.long_name;
    c.field = s.field;
    return c;
}

Column column(const PathwayColumn& s) {
    const PathwayInfo& p = info(s.pathway);
    Column c;
    c.name = std::string(p.name) + (s.volume ? "_volume_um3_cm3" : "_number_cm3");
    c.nc_name = c.name;
    c.units = s.volume ? "um3 cm-3" : "cm-3";
    c.long_name = std::string(s.volume ? "volume " : "number ") + p.phrase + " since the start";
    c.pathway = static_cast<int>(s.pathway);
    c.volume = s.volume;
    return c;
}

// A run that measures exposure: the lung-deposited surface area after the PM columns.
const FixedColumn kLdsaColumn = {
    "ldsa_um2_cm3", "ldsa_um2_cm3", "um2 cm-3",
    "lung-deposited surface area concentration: alveolar deposited share x pi d2 x number",
    &SummaryRow::ldsa_um2_cm3};

// PM by aerodynamic diameter: the name says the sampling convention (none: a sharp cut).
std::vector<Column> aerodynamic_pm_columns(const SizeGrid::AerodynamicPm& a) {
    struct Cut {
        const char* name;
        const char* convention; // in the name, under ISO 7708
        double SummaryRow::*field;
        double cut_um;
    };
    const Cut cuts[] = {{"pm1", "", &SummaryRow::pm1_aero_ug_m3, 1},
                        {"pm2_5", "_high_risk_respirable", &SummaryRow::pm2_5_aero_ug_m3, 2.5},
                        {"pm10", "_thoracic", &SummaryRow::pm10_aero_ug_m3, 10}};
    std::vector<Column> out;
    for (const Cut& cut : cuts) {
        const measure::Convention convention =
            a.iso7708 ? measure::pm_by_convention(cut.cut_um).convention
                      : measure::Convention::sharp_cut;
        Column c;
        c.name = std::string(cut.name) + "_aero" + (a.iso7708 ? cut.convention : "") + "_ug_m3";
        c.nc_name = c.name;
        c.units = "ug m-3";
        char at[48];
        std::snprintf(at, sizeof at, "%g um", cut.cut_um);
        c.long_name = std::string("mass concentration sampled by aerodynamic diameter at ") + at +
                      ", " + measure::name(convention);
        c.field = cut.field;
        out.push_back(c);
    }
    return out;
}

} // namespace

std::vector<Column> columns(const Series& series) {
    std::vector<Column> out;
    for (const FixedColumn& s : kColumns) {
        out.push_back(column(s));
        if (s.field != &SummaryRow::pm10_ug_m3) continue;
        if (!series.grid.alveolar_deposition.empty()) out.push_back(column(kLdsaColumn));
        if (series.grid.aerodynamic_pm.given)
            for (const Column& c : aerodynamic_pm_columns(series.grid.aerodynamic_pm))
                out.push_back(c);
    }
    for (const PathwayColumn& s : kPathwayColumns) out.push_back(column(s));
    if (!series.inflow_columns) return out;
    for (const PathwayColumn& s : kInflowColumns) out.push_back(column(s));
    if (!series.zones.empty())
        for (const PathwayColumn& s : kZoneColumns) out.push_back(column(s));
    if (series.rows.empty() || series.rows[0].summary.sources.size() < 2) return out;
    const auto& sources = series.rows[0].summary.sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string name = "emitted_" + sources[i].name + "_number_cm3";
        Column c;
        c.name = c.nc_name = name;
        c.units = "cm-3";
        c.long_name = "number emitted by source " + sources[i].name + " since the start";
        c.source = static_cast<int>(i);
        out.push_back(c);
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
        const auto same_sources = [&](const SummaryRow& r) {
            const auto& these = r.sources;
            bool same = first.size() == these.size();
            for (std::size_t i = 0; same && i < first.size(); ++i)
                same = first[i].name == these[i].name;
            return same;
        };
        if (!same_sources(row.summary))
            throw std::invalid_argument("series: the rows name different sources");
        if (row.zones.size() != series.zones.size())
            throw std::invalid_argument("series: a row has " + std::to_string(row.zones.size()) +
                                        " zones, the series " +
                                        std::to_string(series.zones.size()));
        for (const ZoneRow& z : row.zones) {
            if (z.number_cm3.size() != bins)
                throw std::invalid_argument("series: a zone's row does not fit the grid");
            if (!same_sources(z.summary))
                throw std::invalid_argument("series: the zones name different sources");
        }
    }
}

} // namespace quon::output
