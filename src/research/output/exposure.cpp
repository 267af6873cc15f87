// BASE.exposure.csv and BASE.occupants.csv: the exposure metrics of a run, a row per subject,
// quantity and metric with its unit, and each occupant's curve at the output times.
#include "quon/series.h"
#include "src/research/output/columns.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quon {

namespace {

using output::append_field;
using output::append_value;
using output::finish;
using output::shortest;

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

namespace {

// The fields of one line, quotes undone.
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            out.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

bool read_number(const std::string& text, double& x) {
    if (text.empty()) {
        x = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, x);
    return r.ec == std::errc() && r.ptr == end;
}

} // namespace

ExposureResults read_exposure_csv(const std::string& text) {
    ExposureResults e;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const auto bad = [&](const std::string& why) {
            throw std::runtime_error("line " + std::to_string(number) + " " + why);
        };
        if (number == 1) {
            if (line != "zone,occupant,quantity,metric,value,unit,period_s")
                bad("is not the header of an exposure file");
            e.present = true;
            continue;
        }
        const std::vector<std::string> f = csv_fields(line);
        double value = 0, period = 0;
        if (f.size() != 7 || !read_number(f[4], value) || !read_number(f[6], period))
            bad("is not a row of seven fields with numbers for value and period_s");
        const std::string &zone = f[0], &occupant = f[1], &quantity = f[2], &metric = f[3];
        std::size_t s = 0;
        while (s < e.subjects.size() &&
               !(e.subjects[s].zone == zone && e.subjects[s].occupant == occupant))
            ++s;
        if (s == e.subjects.size()) {
            ExposureSubject subject;
            subject.zone = zone;
            subject.occupant = occupant;
            e.subjects.push_back(subject);
        }
        std::size_t q = 0;
        while (q < exposure_quantity_count && quantity != exposure_quantities[q].name) ++q;
        if (q < exposure_quantity_count) {
            ExposureMetrics& m = e.subjects[s].metrics[q];
            const bool rolling = metric.rfind("rolling_", 0) == 0;
            const bool start =
                rolling && metric.size() > 6 && metric.compare(metric.size() - 6, 6, "_start") == 0;
            if (metric == "peak") {
                m.peak = value;
                e.covered_s = period;
            } else if (metric == "peak_time") {
                m.peak_time_s = value;
            } else if (metric == "twa") {
                m.twa = value;
                e.average_over_s = period;
            } else if (start) {
                m.rolling_max_start_s = value;
            } else if (rolling) {
                m.rolling_max = value;
                e.rolling_window_s = period;
            } else if (metric == "integral") {
                m.integral_h = value;
            } else {
                bad("names no metric of a concentration: " + metric);
            }
            continue;
        }
        // A dose: the occupant's, in the order of the occupants.
        if (occupant.empty()) bad("holds a dose without an occupant");
        std::size_t d = 0;
        for (std::size_t i = 0; i < s; ++i) d += e.subjects[i].occupant.empty() ? 0 : 1;
        if (d == e.doses.size()) e.doses.emplace_back();
        if (d >= e.doses.size()) bad("holds a dose out of the occupants' order");
        OccupantDose& dose = e.doses[d];
        std::size_t region = region_count;
        if (metric.rfind("deposited_", 0) == 0)
            for (std::size_t r = 0; r < region_count; ++r)
                if (metric.compare(10, std::string::npos, region_names[r]) == 0) region = r;
        const bool inhaled = metric == "inhaled";
        if (!inhaled && region == region_count) bad("names no dose: " + metric);
        if (quantity == "air" && inhaled)
            dose.air_m3 = value;
        else if (quantity == "number")
            (inhaled ? dose.inhaled_number : dose.deposited_number[region]) = value;
        else if (quantity == "surface")
            (inhaled ? dose.inhaled_surface_um2 : dose.deposited_surface_um2[region]) = value;
        else if (quantity == "mass")
            (inhaled ? dose.inhaled_mass_ug : dose.deposited_mass_ug[region]) = value;
        else
            bad("names no quantity: " + quantity);
    }
    if (number == 0) throw std::runtime_error("the exposure file is empty");
    return e;
}

// The exposure columns of a case: every metric of every quantity of the building (or of the
// one zone of a run without named zones), "peak_pm2_5_ug_m3", then of each named zone,
// "near_field.peak_pm2_5_ug_m3", then each occupant's, "cook.twa_pm2_5_ug_m3", with the
// occupant's doses, "cook.inhaled_mass_ug", "cook.deposited_alveolar_mass_ug". An occupant
// named as a zone is "occupant.NAME." so that no two columns share a name.
std::vector<ExposureColumn> exposure_columns(const ExposureResults& e) {
    std::vector<ExposureColumn> out;
    if (!e.present || e.subjects.empty()) return out;
    std::size_t main = e.subjects.size();
    for (std::size_t i = 0; i < e.subjects.size(); ++i)
        if (e.subjects[i].occupant.empty() && e.subjects[i].zone == "building") main = i;
    for (std::size_t i = 0; i < e.subjects.size() && main == e.subjects.size(); ++i)
        if (e.subjects[i].occupant.empty()) main = i;
    std::set<std::string> zones;
    for (const ExposureSubject& s : e.subjects)
        if (s.occupant.empty()) zones.insert(s.zone);
    const std::string rolling = rolling_metric_name(e.rolling_window_s);
    const auto metrics = [&](const ExposureSubject& s, const std::string& prefix) {
        for (std::size_t q = 0; q < exposure_quantity_count; ++q) {
            const ExposureQuantityInfo& info = exposure_quantities[q];
            const ExposureMetrics& m = s.metrics[q];
            const std::string name = info.name;
            out.push_back({prefix + "peak_" + name, info.unit, m.peak, name, "peak"});
            out.push_back({prefix + "peak_time_" + name, "s", m.peak_time_s, name, "peak_time"});
            out.push_back({prefix + "twa_" + name, info.unit, m.twa, name, "twa"});
            out.push_back(
                {prefix + rolling + "_" + name, info.unit, m.rolling_max, name, "rolling_max"});
            out.push_back({prefix + rolling + "_start_" + name, "s", m.rolling_max_start_s, name,
                           "rolling_max_start"});
            out.push_back(
                {prefix + "integral_" + name, info.integral_unit, m.integral_h, name, "integral"});
        }
    };
    if (main < e.subjects.size()) metrics(e.subjects[main], "");
    for (std::size_t i = 0; i < e.subjects.size(); ++i)
        if (i != main && e.subjects[i].occupant.empty() && !e.subjects[i].zone.empty())
            metrics(e.subjects[i], e.subjects[i].zone + ".");
    std::size_t d = 0;
    for (const ExposureSubject& s : e.subjects) {
        if (s.occupant.empty()) continue;
        const std::string prefix = (zones.count(s.occupant) ? "occupant." : "") + s.occupant + ".";
        metrics(s, prefix);
        if (d >= e.doses.size()) continue;
        const OccupantDose& dose = e.doses[d++];
        out.push_back({prefix + "inhaled_air_m3", "m3", dose.air_m3, "air", "inhaled"});
        const struct {
            const char* name;
            const char* unit;
            double inhaled;
            const std::array<double, region_count>& deposited;
        } amounts[] = {{"number", "#", dose.inhaled_number, dose.deposited_number},
                       {"surface_um2", "um2", dose.inhaled_surface_um2, dose.deposited_surface_um2},
                       {"mass_ug", "ug", dose.inhaled_mass_ug, dose.deposited_mass_ug}};
        for (const auto& a : amounts) {
            out.push_back({prefix + "inhaled_" + a.name, a.unit, a.inhaled, a.name, "inhaled"});
            for (std::size_t r = 0; r < region_count; ++r)
                out.push_back({prefix + "deposited_" + region_names[r] + "_" + a.name, a.unit,
                               a.deposited[r], a.name,
                               std::string("deposited_") + region_names[r]});
        }
    }
    return out;
}

} // namespace quon
