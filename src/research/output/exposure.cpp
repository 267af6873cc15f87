// BASE.exposure.csv and BASE.occupants.csv: the exposure metrics of a run, a row per subject,
// quantity and metric with its unit, and each occupant's curve at the output times.
#include "quon/series.h"
#include "src/research/output/columns.h"

#include <cmath>
#include <string>

namespace quon {

namespace {

using output::append_number;
using output::shortest;

// A text field, quoted where it holds a comma, a quote or a line break.
void append_field(std::string& text, const std::string& field) {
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

void append_value(std::string& text, double x) {
    if (!std::isnan(x)) append_number(text, x);
}

void finish(std::string& text, std::ostream& out) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

} // namespace

std::string rolling_metric_name(double window_s) {
    const double minutes = window_s / 60;
    if (minutes >= 1 && minutes == std::floor(minutes))
        return "rolling_" + shortest(minutes) + "min_max";
    return "rolling_" + shortest(window_s) + "s_max";
}

std::vector<ExposureRow> exposure_rows(const ExposureResults& e) {
    std::vector<ExposureRow> rows;
    if (!e.present) return rows;
    const std::string rolling = rolling_metric_name(e.rolling_window_s);
    std::size_t occupant = 0;
    for (const ExposureSubject& s : e.subjects) {
        for (std::size_t q = 0; q < exposure_quantity_count; ++q) {
            const ExposureQuantityInfo& info = exposure_quantities[q];
            const ExposureMetrics& m = s.metrics[q];
            const auto row = [&](const std::string& metric, double value, const char* unit,
                                 double period_s) {
                rows.push_back({s.zone, s.occupant, info.name, metric, value, unit, period_s});
            };
            row("peak", m.peak, info.unit, e.covered_s);
            row("peak_time", m.peak_time_s, "s", e.covered_s);
            row("twa", m.twa, info.unit, e.average_over_s);
            row(rolling, m.rolling_max, info.unit, e.rolling_window_s);
            row(rolling + "_start", m.rolling_max_start_s, "s", e.rolling_window_s);
            row("integral", m.integral_h, info.integral_unit, e.covered_s);
        }
        if (s.occupant.empty() || occupant >= e.doses.size()) continue;
        const OccupantDose& d = e.doses[occupant++];
        const auto dose = [&](const char* quantity, const std::string& metric, double value,
                              const char* unit) {
            rows.push_back({"", s.occupant, quantity, metric, value, unit, e.covered_s});
        };
        dose("air", "inhaled", d.air_m3, "m3");
        const struct {
            const char* quantity;
            const char* unit;
            double inhaled;
            const std::array<double, region_count>& deposited;
        } amounts[] = {{"number", "#", d.inhaled_number, d.deposited_number},
                       {"surface", "um2", d.inhaled_surface_um2, d.deposited_surface_um2},
                       {"mass", "ug", d.inhaled_mass_ug, d.deposited_mass_ug}};
        for (const auto& a : amounts) {
            dose(a.quantity, "inhaled", a.inhaled, a.unit);
            for (std::size_t r = 0; r < region_count; ++r)
                dose(a.quantity, std::string("deposited_") + region_names[r], a.deposited[r],
                     a.unit);
        }
    }
    return rows;
}

void write_exposure_csv(const Series& series, std::ostream& out) {
    std::string text = "zone,occupant,quantity,metric,value,unit,period_s\n";
    for (const ExposureRow& r : exposure_rows(series.exposure)) {
        append_field(text, r.zone);
        text += ',';
        append_field(text, r.occupant);
        text += ',' + r.quantity + ',' + r.metric + ',';
        append_value(text, r.value);
        text += ',' + r.unit + ',';
        append_value(text, r.period_s);
        text += '\n';
    }
    finish(text, out);
}

void write_occupants_csv(const Series& series, std::ostream& out) {
    std::string text = "time_s,occupant,place,breathing_m3_h";
    for (const ExposureQuantityInfo& q : exposure_quantities) text += std::string(",") + q.name;
    text += ",inhaled_number,inhaled_mass_ug,deposited_number,deposited_mass_ug\n";
    for (const SeriesRow& row : series.rows) {
        for (std::size_t o = 0; o < row.occupants.size() && o < series.occupants.size(); ++o) {
            const OccupantRow& r = row.occupants[o];
            append_value(text, row.time_s);
            text += ',';
            append_field(text, series.occupants[o]);
            text += ',';
            append_field(text, r.place);
            text += ',';
            append_value(text, r.breathing_m3_h);
            for (const double x : r.breathed) {
                text += ',';
                append_value(text, x);
            }
            for (const double x :
                 {r.inhaled_number, r.inhaled_mass_ug, r.deposited_number, r.deposited_mass_ug}) {
                text += ',';
                append_value(text, x);
            }
            text += '\n';
        }
    }
    finish(text, out);
}

} // namespace quon
