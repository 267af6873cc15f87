// The variables of BASE.nc and sweep.nc, named, typed and laid out once.
#include "quon/dataset.h"
#include "src/research/output/columns.h"
#include "src/research/output/instruments.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <tuple>
#include <stdexcept>

namespace quon {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DatasetAttribute text_attribute(const std::string& name, const std::string& value) {
    return {name, value, false, 0};
}

DatasetAttribute number_attribute(const std::string& name, double value) {
    return {name, "", true, value};
}

// units (left out when empty) and long_name, the attributes every variable starts with.
DatasetVariable variable(const std::string& name, std::vector<std::string> dims,
                         const std::string& units, const std::string& long_name,
                         DatasetType type = DatasetType::float64) {
    DatasetVariable v;
    v.name = name;
    v.type = type;
    v.dims = std::move(dims);
    if (!units.empty()) v.attributes.push_back(text_attribute("units", units));
    v.attributes.push_back(text_attribute("long_name", long_name));
    return v;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (std::size_t i = 0; i < lines.size(); ++i) all += (i ? "\n" : "") + lines[i];
    return all;
}

bool parse_number(const std::string& text, double& x) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, x);
    return r.ec == std::errc() && r.ptr == end;
}

// The summary columns by CSV name, for a header that may name per-source columns.
std::map<std::string, output::Column> column_table(const std::vector<std::string>& header) {
    Series s;
    s.inflow_columns = true;
    SeriesRow row;
    for (const std::string& h : header)
        if (h.rfind("emitted_", 0) == 0 && h != "emitted_number_cm3" &&
            h != "emitted_volume_um3_cm3" && h.size() > 19)
            row.summary.sources.push_back({h.substr(8, h.size() - 8 - 11), 0});
    if (row.summary.sources.size() == 1) row.summary.sources.clear();
    if (std::find(header.begin(), header.end(), "ldsa_um2_cm3") != header.end())
        s.grid.alveolar_deposition.assign(1, 0.0);
    const auto named = [&](const char* name) {
        return std::find(header.begin(), header.end(), name) != header.end();
    };
    if (named("pm10_aero_thoracic_ug_m3") || named("pm10_aero_ug_m3")) {
        s.grid.aerodynamic_pm.given = true;
        s.grid.aerodynamic_pm.iso7708 = named("pm10_aero_thoracic_ug_m3");
    }
    s.rows.push_back(row);
    std::map<std::string, output::Column> table;
    for (const output::Column& c : output::columns(s)) table[c.name] = c;
    return table;
}

// The netCDF name of an exposure quantity: its summary variable's.
std::string exposure_nc_name(const ExposureQuantityInfo& q) {
    const std::string name = q.name;
    return name == "number_cm3" || name == "volume_um3_cm3" ? "total_" + name : name;
}

// The dose of the occupant named so in e, or null.
const OccupantDose* dose_of(const ExposureResults& e, const std::string& occupant) {
    std::size_t d = 0;
    for (const ExposureSubject& s : e.subjects) {
        if (s.occupant.empty()) continue;
        if (s.occupant == occupant) return d < e.doses.size() ? &e.doses[d] : nullptr;
        ++d;
    }
    return nullptr;
}

// The exposure metrics along a subject axis (each zone, the building, each occupant) and each
// occupant's dose over the regions: of one run (BASE.nc), or of every case of a sweep along a
// leading case axis (sweep.nc), each case's values found by the subjects and occupants of
// layout (NaN where a case lacks one).
void exposure_variables(Dataset& d, const std::vector<const ExposureResults*>& each,
                        const ExposureResults& layout, const std::vector<std::string>& occupants,
                        bool over_cases) {
    const std::vector<std::string> lead =
        over_cases ? std::vector<std::string>{"case"} : std::vector<std::string>{};
    const auto dims = [&](std::initializer_list<const char*> rest) {
        std::vector<std::string> out = lead;
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    d.dims.push_back({"subject", layout.subjects.size()});
    DatasetVariable names =
        variable("subject", {"subject"}, "",
                 "zone, building or occupant whose exposure is measured", DatasetType::text);
    DatasetVariable kinds =
        variable("subject_kind", {"subject"}, "", "zone, building or occupant", DatasetType::text);
    for (const ExposureSubject& s : layout.subjects) {
        names.texts.push_back(!s.occupant.empty() ? s.occupant
                              : s.zone.empty()    ? std::string("indoors")
                                                  : s.zone);
        kinds.texts.push_back(!s.occupant.empty()    ? "occupant"
                              : s.zone == "building" ? "building"
                                                     : "zone");
    }
    d.variables.push_back(std::move(names));
    d.variables.push_back(std::move(kinds));
    // Per case, its subject of each of layout's.
    std::vector<std::vector<const ExposureSubject*>> found;
    for (const ExposureResults* e : each) {
        std::vector<const ExposureSubject*> row;
        for (const ExposureSubject& want : layout.subjects) {
            const ExposureSubject* hit = nullptr;
            if (e != nullptr)
                for (const ExposureSubject& s : e->subjects)
                    if (s.zone == want.zone && s.occupant == want.occupant) hit = &s;
            row.push_back(hit);
        }
        found.push_back(std::move(row));
    }
    for (std::size_t q = 0; q < exposure_quantity_count; ++q) {
        const ExposureQuantityInfo& info = exposure_quantities[q];
        const std::string base = exposure_nc_name(info);
        const auto metric = [&](const char* suffix, const std::string& units,
                                const std::string& long_name, double ExposureMetrics::*field) {
            DatasetVariable v = variable(base + suffix, dims({"subject"}), units, long_name);
            v.attributes.push_back(number_attribute("_FillValue", kNaN));
            for (const auto& row : found)
                for (const ExposureSubject* s : row)
                    v.values.push_back(s != nullptr ? s->metrics[q].*field : kNaN);
            return v;
        };
        const std::string of = std::string(" of the ") + info.long_name;
        d.variables.push_back(metric("_peak", info.nc_units,
                                     "highest value" + of +
                                         " at the step ends and the changes of the rates inside "
                                         "steps",
                                     &ExposureMetrics::peak));
        d.variables.push_back(metric("_peak_time", "s", "first time of the peak" + of,
                                     &ExposureMetrics::peak_time_s));
        DatasetVariable twa = metric("_twa", info.nc_units,
                                     "time-weighted average" + of +
                                         " over the averaging period, none counted outside the run",
                                     &ExposureMetrics::twa);
        twa.attributes.push_back(number_attribute("averaging_period_s", layout.average_over_s));
        d.variables.push_back(std::move(twa));
        DatasetVariable roll = metric("_rolling_max", info.nc_units,
                                      "highest rolling average" + of +
                                          " over the window, windows starting at step ends",
                                      &ExposureMetrics::rolling_max);
        roll.attributes.push_back(number_attribute("window_s", layout.rolling_window_s));
        d.variables.push_back(std::move(roll));
        d.variables.push_back(metric("_rolling_max_start", "s",
                                     "start of the window of the highest rolling average" + of,
                                     &ExposureMetrics::rolling_max_start_s));
        d.variables.push_back(metric("_integral", info.nc_integral_units,
                                     "time integral" + of + " over the run",
                                     &ExposureMetrics::integral_h));
    }
    if (occupants.empty()) return;

    d.dims.push_back({"occupant", occupants.size()});
    d.dims.push_back({"region", region_count});
    DatasetVariable who = variable("occupant", {"occupant"}, "", "occupant", DatasetType::text);
    who.texts = occupants;
    d.variables.push_back(std::move(who));
    DatasetVariable region =
        variable("region", {"region"}, "",
                 "region of the respiratory tract (Hinds's fit to ICRP 66)", DatasetType::text);
    region.texts.assign(std::begin(region_names), std::end(region_names));
    d.variables.push_back(std::move(region));
    const auto per_occupant = [&](const char* name, const char* units, const char* long_name,
                                  double OccupantDose::*field) {
        DatasetVariable v = variable(name, dims({"occupant"}), units, long_name);
        if (over_cases) v.attributes.push_back(number_attribute("_FillValue", kNaN));
        for (const ExposureResults* e : each)
            for (const std::string& o : occupants) {
                const OccupantDose* dose = e != nullptr ? dose_of(*e, o) : nullptr;
                v.values.push_back(dose != nullptr ? dose->*field : kNaN);
            }
        d.variables.push_back(std::move(v));
    };
    per_occupant("inhaled_air_m3", "m3", "air breathed in, time away not counted",
                 &OccupantDose::air_m3);
    per_occupant("inhaled_number", "1", "particles breathed in", &OccupantDose::inhaled_number);
    per_occupant("inhaled_surface_um2", "um2", "particle surface breathed in",
                 &OccupantDose::inhaled_surface_um2);
    per_occupant("inhaled_mass_ug", "ug", "particle mass breathed in",
                 &OccupantDose::inhaled_mass_ug);
    const auto per_region = [&](const char* name, const char* units, const char* long_name,
                                std::array<double, region_count> OccupantDose::*field) {
        DatasetVariable v = variable(name, dims({"occupant", "region"}), units, long_name);
        if (over_cases) v.attributes.push_back(number_attribute("_FillValue", kNaN));
        for (const ExposureResults* e : each)
            for (const std::string& o : occupants) {
                const OccupantDose* dose = e != nullptr ? dose_of(*e, o) : nullptr;
                for (std::size_t r = 0; r < region_count; ++r)
                    v.values.push_back(dose != nullptr ? (dose->*field)[r] : kNaN);
            }
        d.variables.push_back(std::move(v));
    };
    per_region("deposited_number", "1", "particles deposited in the region",
               &OccupantDose::deposited_number);
    per_region("deposited_surface_um2", "um2", "particle surface deposited in the region",
               &OccupantDose::deposited_surface_um2);
    per_region("deposited_mass_ug", "ug", "particle mass deposited in the region",
               &OccupantDose::deposited_mass_ug);
}

// The exposure of one run: the metrics and doses, and each occupant's curve over time.
void describe_exposure(const Series& series, Dataset& d) {
    exposure_variables(d, {&series.exposure}, series.exposure, series.occupants, false);
    if (series.occupants.empty()) return;
    const std::size_t occupants = series.occupants.size();

    // Each occupant's curve at the output times.
    const auto over_time = [&](const std::string& name, const std::string& units,
                               const std::string& long_name, const auto& take) {
        DatasetVariable v = variable(name, {"time", "occupant"}, units, long_name);
        v.attributes.push_back(number_attribute("_FillValue", kNaN));
        v.attributes.push_back(text_attribute("coordinates", "time_s"));
        for (const SeriesRow& row : series.rows)
            for (std::size_t o = 0; o < occupants; ++o)
                v.values.push_back(o < row.occupants.size() ? take(row.occupants[o]) : kNaN);
        d.variables.push_back(std::move(v));
    };
    DatasetVariable place =
        variable("occupant_place", {"time", "occupant"}, "",
                 "where the occupant is: a zone, outdoors or away", DatasetType::text);
    for (const SeriesRow& row : series.rows)
        for (std::size_t o = 0; o < occupants; ++o)
            place.texts.push_back(o < row.occupants.size() ? row.occupants[o].place : "");
    d.variables.push_back(std::move(place));
    over_time("occupant_breathing_m3_h", "m3 h-1", "breathing rate",
              [](const OccupantRow& r) { return r.breathing_m3_h; });
    for (std::size_t q = 0; q < exposure_quantity_count; ++q) {
        const ExposureQuantityInfo& info = exposure_quantities[q];
        over_time("occupant_" + exposure_nc_name(info), info.nc_units,
                  std::string(info.long_name) + " the occupant breathes (NaN away)",
                  [q](const OccupantRow& r) { return r.breathed[q]; });
    }
    over_time("occupant_inhaled_number", "1", "particles breathed in since the start",
              [](const OccupantRow& r) { return r.inhaled_number; });
    over_time("occupant_inhaled_mass_ug", "ug", "particle mass breathed in since the start",
              [](const OccupantRow& r) { return r.inhaled_mass_ug; });
    over_time("occupant_deposited_number", "1",
              "particles deposited in the respiratory tract since the start",
              [](const OccupantRow& r) { return r.deposited_number; });
    over_time("occupant_deposited_mass_ug", "ug",
              "particle mass deposited in the respiratory tract since the start",
              [](const OccupantRow& r) { return r.deposited_mass_ug; });
}

} // namespace

Dataset describe_series(const Series& series) {
    output::check(series);
    const SizeGrid& grid = series.grid;
    const std::size_t times = series.rows.size();
    const std::size_t bins = grid.size();

    // Several zones: each row's zones, then the building, along a zone axis.
    const bool zoned = !series.zones.empty();
    const std::size_t zones = zoned ? series.zones.size() + 1 : 1;
    const auto each = [&](const SeriesRow& row, const auto& take) {
        for (const ZoneRow& z : row.zones) take(z.summary, z.number_cm3);
        take(row.summary, row.number_cm3);
    };

    Dataset d;
    d.dims = {{"time", times}};
    if (zoned) d.dims.push_back({"zone", zones});
    d.dims.push_back({"bin", bins});

    // time(time) makes the times an index (ds.sel(time=900)); units without "since" keep it a
    // number in xarray. time_s stays for the readers of earlier files.
    for (const char* name : {"time", "time_s"}) {
        DatasetVariable v = variable(name, {"time"}, "s", "time since the start of the run");
        for (const SeriesRow& row : series.rows) v.values.push_back(row.time_s);
        d.variables.push_back(std::move(v));
    }

    const auto over_bins = [&](const char* name, const char* long_name,
                               const std::vector<double>& values) {
        DatasetVariable v = variable(name, {"bin"}, "um", long_name);
        v.values = values;
        d.variables.push_back(std::move(v));
    };
    over_bins("diameter_um", "bin diameter", grid.diameter_um);
    over_bins("diameter_lower_um", "lower bound of the bin diameter", grid.diameter_lower_um);
    over_bins("diameter_upper_um", "upper bound of the bin diameter", grid.diameter_upper_um);
    if (zoned) {
        DatasetVariable names = variable("zone", {"zone"}, "", "zone", DatasetType::text);
        names.texts = series.zones;
        names.texts.push_back("building");
        d.variables.push_back(std::move(names));
        DatasetVariable volume = variable("zone_volume_m3", {"zone"}, "m3", "air volume");
        volume.values = series.zone_volume_m3;
        double all = 0;
        for (const double v : series.zone_volume_m3) all += v;
        volume.values.push_back(all);
        d.variables.push_back(std::move(volume));
    }
    std::vector<std::string> distribution_dims{"time"};
    if (zoned) distribution_dims.push_back("zone");
    distribution_dims.push_back("bin");
    std::vector<std::string> summary_dims{"time"};
    if (zoned) summary_dims.push_back("zone");

    DatasetVariable number = variable("number_cm3", distribution_dims, "cm-3",
                                      "airborne particle number concentration in the bin");
    DatasetVariable dn = variable("dN_dlog10Dp_cm3", distribution_dims, "cm-3",
                                  "number size distribution dN/dlog10(Dp)");
    number.values.reserve(times * zones * bins);
    dn.values.reserve(times * zones * bins);
    for (const SeriesRow& row : series.rows)
        each(row, [&](const SummaryRow&, const std::vector<double>& n) {
            for (std::size_t k = 0; k < bins; ++k) {
                number.values.push_back(n[k]);
                dn.values.push_back(output::dn_dlog10dp(n[k], grid.dlogdp[k]));
            }
        });
    for (DatasetVariable* v : {&number, &dn}) {
        v->attributes.push_back(text_attribute("coordinates", "time_s diameter_um"));
        d.variables.push_back(std::move(*v));
    }

    // NaN stands for a value that does not exist (gmd and gsd without particles, the surfaces
    // of a deposition model without a split).
    for (const output::Column& c : output::columns(series)) {
        DatasetVariable v = variable(c.nc_name, summary_dims, c.units, c.long_name);
        v.attributes.push_back(number_attribute("_FillValue", kNaN));
        v.attributes.push_back(text_attribute("coordinates", "time_s"));
        for (const SeriesRow& row : series.rows)
            each(row, [&](const SummaryRow& summary, const std::vector<double>&) {
                v.values.push_back(output::value(c, summary));
            });
        d.variables.push_back(std::move(v));
    }

    if (series.exposure.present) describe_exposure(series, d);

    // Each instrument: its channels and the model in them over time.
    for (std::size_t i = 0; i < series.instruments.size(); ++i) {
        const InstrumentSeries& ins = series.instruments[i];
        const std::string name = "instrument_" + ins.name;
        const std::string channel = name + "_channel";
        d.dims.push_back({channel, ins.lower_um.size()});
        DatasetVariable lower =
            variable(name + "_lower_um", {channel}, "um", "lower edge of the channel");
        lower.values = ins.lower_um;
        DatasetVariable upper =
            variable(name + "_upper_um", {channel}, "um", "upper edge of the channel");
        upper.values = ins.upper_um;
        DatasetVariable v = variable(name, {"time", channel}, instrument_nc_units(ins.weight),
                                     "dW/dlog10(Dp) of the model in the channels of instrument " +
                                         ins.name + " (W: " + ins.weight + ")");
        v.attributes.push_back(number_attribute("_FillValue", kNaN));
        v.attributes.push_back(text_attribute("diameter_type", ins.diameter_type));
        v.attributes.push_back(text_attribute("weight", ins.weight));
        v.attributes.push_back(text_attribute("zone", ins.zone));
        if (!ins.measured.empty()) v.attributes.push_back(text_attribute("measured", ins.measured));
        v.attributes.push_back(text_attribute("coordinates", "time_s"));
        for (const SeriesRow& row : series.rows)
            v.values.insert(v.values.end(), row.instruments[i].begin(), row.instruments[i].end());
        d.variables.push_back(std::move(lower));
        d.variables.push_back(std::move(upper));
        d.variables.push_back(std::move(v));
    }

    d.attributes = {text_attribute("Conventions", "CF-1.8"),
                    text_attribute("program", series.program),
                    text_attribute("version", series.version),
                    text_attribute("command_line", series.command_line),
                    text_attribute("project_file", series.project_file),
                    text_attribute("project_text", series.project_text),
                    text_attribute("warnings", joined(series.warnings))};
    return d;
}

std::string sweep_variable_name(const std::string& key, const std::vector<std::string>& taken) {
    std::string name;
    for (char c : key)
        name +=
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name = "_" + name;
    const auto used = [&](const std::string& n) {
        return std::find(taken.begin(), taken.end(), n) != taken.end();
    };
    if (!used(name)) return name;
    for (int i = 2;; ++i)
        if (!used(name + "_" + std::to_string(i))) return name + "_" + std::to_string(i);
}

Dataset describe_sweep(const MergedSweep& sweep) {
    const std::size_t n = sweep.cases.size();
    std::size_t times = 1;
    for (const MergedCase& c : sweep.cases) times = std::max(times, c.rows.size());
    const std::size_t bins = sweep.diameter_um.size();

    // One time coordinate for all cases when every done case's times begin the longest one's:
    // cases of other durations at the same interval share it, the shorter ones NaN at its end.
    const MergedCase* longest = nullptr;
    for (const MergedCase& c : sweep.cases)
        if (c.status == "done" && (longest == nullptr || c.rows.size() > longest->rows.size()))
            longest = &c;
    bool shared_times = longest != nullptr && !longest->rows.empty();
    for (const MergedCase& c : sweep.cases) {
        if (c.status != "done") continue;
        for (std::size_t r = 0; shared_times && r < c.rows.size(); ++r)
            shared_times = !c.rows[r].empty() && !longest->rows[r].empty() &&
                           c.rows[r][0] == longest->rows[r][0];
    }

    Dataset d;
    d.dims = {{"case", n}, {"time", times}};
    if (bins > 0) d.dims.push_back({"bin", bins});

    DatasetVariable case_var =
        variable("case", {"case"}, "", "case number of the sweep", DatasetType::int32);
    for (std::size_t c = 0; c < n; ++c) case_var.values.push_back(static_cast<double>(c));
    d.variables.push_back(std::move(case_var));
    if (shared_times) {
        DatasetVariable time =
            variable("time", {"time"}, "s", "time since the start of a case's run");
        for (const std::vector<double>& row : longest->rows) time.values.push_back(row[0]);
        d.variables.push_back(std::move(time));
    }

    const std::map<std::string, output::Column> table = column_table(sweep.columns);
    const auto column_name = [&](std::size_t h) {
        const auto t = table.find(sweep.columns[h]);
        return h == 0             ? std::string("time_s")
               : t != table.end() ? t->second.nc_name
                                  : sweep.columns[h];
    };
    std::vector<std::string> taken = {"case",        "time",       "status",         "warnings",
                                      "diameter_um", "number_cm3", "dN_dlog10Dp_cm3"};
    // The exposure and statistics variables' names are not a varied key's either.
    for (const char* name :
         {"subject", "subject_kind", "occupant", "region", "metric", "metric_unit", "percent",
          "percentile", "percentile_low95", "percentile_high95", "percentile_cases", "input",
          "spearman", "partial_spearman"})
        taken.push_back(name);
    for (std::size_t h = 0; h < sweep.columns.size(); ++h) taken.push_back(column_name(h));

    // The varied values: numbers where every case's value is one, text otherwise.
    std::string coordinates = "case";
    for (std::size_t k = 0; k < sweep.keys.size(); ++k) {
        const std::string& key = sweep.keys[k];
        bool numeric = true;
        std::vector<double> numbers;
        for (const auto& values : sweep.values) {
            double x = kNaN;
            numeric = numeric && parse_number(values.at(k), x);
            numbers.push_back(x);
        }
        const std::string name = sweep_variable_name(key, taken);
        taken.push_back(name);
        coordinates += " " + name;
        DatasetVariable v = variable(name, {"case"}, "", "varied setting " + key,
                                     numeric ? DatasetType::float64 : DatasetType::text);
        v.attributes.push_back(text_attribute("key", key));
        if (numeric) {
            v.values = std::move(numbers);
        } else {
            for (const auto& values : sweep.values) v.texts.push_back(values.at(k));
        }
        d.variables.push_back(std::move(v));
    }

    DatasetVariable status =
        variable("status", {"case"}, "", "done, refused, failed or missing", DatasetType::text);
    DatasetVariable warnings = variable(
        "warnings", {"case"}, "", "warnings of the case's run, one per line", DatasetType::text);
    for (const MergedCase& c : sweep.cases) {
        status.texts.push_back(c.status);
        warnings.texts.push_back(c.warnings);
    }
    d.variables.push_back(std::move(status));
    d.variables.push_back(std::move(warnings));

    // Every column over every time, NaN where a case has no such time or value.
    for (std::size_t h = 0; h < sweep.columns.size(); ++h) {
        const auto t = table.find(sweep.columns[h]);
        DatasetVariable v =
            h == 0 ? variable("time_s", {"case", "time"}, "s",
                              "time since the start of the case's run")
            : t != table.end()
                ? variable(column_name(h), {"case", "time"}, t->second.units, t->second.long_name)
                : variable(column_name(h), {"case", "time"}, "", sweep.columns[h]);
        v.attributes.push_back(text_attribute("coordinates", coordinates));
        v.attributes.push_back(number_attribute("_FillValue", kNaN));
        v.values.assign(n * times, kNaN);
        for (std::size_t c = 0; c < n; ++c) {
            const auto& rows = sweep.cases[c].rows;
            for (std::size_t r = 0; r < rows.size(); ++r)
                if (h < rows[r].size()) v.values[c * times + r] = rows[r][h];
        }
        d.variables.push_back(std::move(v));
    }

    if (bins > 0) {
        DatasetVariable diameter =
            variable("diameter_um", {"bin"}, "um", "particle diameter of the bin");
        diameter.values = sweep.diameter_um;
        d.variables.push_back(std::move(diameter));
        DatasetVariable number = variable("number_cm3", {"case", "time", "bin"}, "cm-3",
                                          "number concentration in the bin");
        DatasetVariable dn = variable("dN_dlog10Dp_cm3", {"case", "time", "bin"}, "cm-3",
                                      "number size distribution dN/dlog10(Dp)");
        const std::size_t per_case = times * bins;
        number.values.assign(n * per_case, kNaN);
        dn.values.assign(n * per_case, kNaN);
        for (std::size_t c = 0; c < n; ++c) {
            const MergedCase& mc = sweep.cases[c];
            std::copy_n(mc.number_cm3.begin(), std::min(per_case, mc.number_cm3.size()),
                        number.values.begin() + c * per_case);
            std::copy_n(mc.dn_dlog10dp_cm3.begin(), std::min(per_case, mc.dn_dlog10dp_cm3.size()),
                        dn.values.begin() + c * per_case);
        }
        for (DatasetVariable* v : {&number, &dn}) {
            v->attributes.push_back(text_attribute("coordinates", coordinates));
            v->attributes.push_back(number_attribute("_FillValue", kNaN));
            d.variables.push_back(std::move(*v));
        }
    }
    // The exposure metrics over (case, subject), the subjects and occupants of the first done
    // case that measured them.
    const ExposureResults* layout = nullptr;
    for (const MergedCase& c : sweep.cases)
        if (layout == nullptr && c.status == "done" && c.exposure.present) layout = &c.exposure;
    if (layout != nullptr) {
        std::vector<const ExposureResults*> each;
        for (const MergedCase& c : sweep.cases)
            each.push_back(c.status == "done" && c.exposure.present ? &c.exposure : nullptr);
        std::vector<std::string> occupants;
        for (const ExposureSubject& s : layout->subjects)
            if (!s.occupant.empty()) occupants.push_back(s.occupant);
        exposure_variables(d, each, *layout, occupants, true);
    }

    if (sweep.sampled) {
        const MergedStatistics& st = sweep.statistics;
        const std::size_t metrics = st.metrics.size();
        d.dims.push_back({"metric", metrics});
        d.dims.push_back({"percent", st.percents.size()});
        DatasetVariable metric =
            variable("metric", {"metric"}, "", "column of sweep-summary.csv", DatasetType::text);
        metric.texts = st.metrics;
        d.variables.push_back(std::move(metric));
        DatasetVariable unit =
            variable("metric_unit", {"metric"}, "", "unit of the metric as the CSV files write it",
                     DatasetType::text);
        unit.texts = st.units;
        d.variables.push_back(std::move(unit));
        DatasetVariable percent = variable("percent", {"percent"}, "%", "percentile");
        percent.values = st.percents;
        d.variables.push_back(std::move(percent));
        DatasetVariable cases =
            variable("percentile_cases", {"metric"}, "", "done cases with a value of the metric",
                     DatasetType::int32);
        for (const int n : st.cases) cases.values.push_back(n);
        d.variables.push_back(std::move(cases));
        const auto table = [&](const char* name, const char* long_name,
                               const std::vector<double>& values) {
            DatasetVariable v = variable(name, {"metric", "percent"}, "", long_name);
            v.attributes.push_back(number_attribute("_FillValue", kNaN));
            if (std::string(name) == "percentile") {
                v.attributes.push_back(text_attribute(
                    "method", "order statistics with linear interpolation: x[h] of the n sorted "
                              "values counted from 0, h = (n - 1) percent / 100 (Hyndman and "
                              "Fan's definition 7)"));
            } else {
                v.attributes.push_back(text_attribute(
                    "method", "order statistics x(l) and x(u), counted from 1, with P(l <= B <= "
                              "u - 1) >= 0.95 for B ~ Binomial(n, percent / 100); missing where "
                              "too few cases give the bound"));
                v.attributes.push_back(number_attribute("confidence", 0.95));
            }
            v.values = values;
            d.variables.push_back(std::move(v));
        };
        table("percentile",
              "percentile of the metric over the done cases (order statistics "
              "with linear interpolation), in the metric's unit",
              st.value);
        table("percentile_low95",
              "lower bound of the 95 % interval of the percentile (binomial order statistics)",
              st.low);
        table("percentile_high95",
              "upper bound of the 95 % interval of the percentile (binomial order statistics)",
              st.high);
        if (!st.inputs.empty()) {
            d.dims.push_back({"input", st.inputs.size()});
            DatasetVariable input =
                variable("input", {"input"}, "", "varied key of numbers", DatasetType::text);
            input.texts = st.inputs;
            d.variables.push_back(std::move(input));
            for (const auto& [name, long_name, values] :
                 {std::make_tuple("spearman",
                                  "Spearman's rank correlation of the metric with "
                                  "the input",
                                  &st.spearman),
                  std::make_tuple("partial_spearman",
                                  "partial rank correlation of the metric with the input, the "
                                  "other inputs held",
                                  &st.partial)}) {
                DatasetVariable v = variable(name, {"metric", "input"}, "1", long_name);
                v.attributes.push_back(number_attribute("_FillValue", kNaN));
                v.values = *values;
                d.variables.push_back(std::move(v));
            }
        }
    }

    d.attributes = {text_attribute("Conventions", "CF-1.8"), text_attribute("program", "quon"),
                    text_attribute("version", sweep.version),
                    text_attribute("project_file", sweep.base)};
    return d;
}

std::size_t element_count(const Dataset& dataset, const DatasetVariable& variable) {
    std::size_t count = 1;
    for (const std::string& name : variable.dims) {
        const auto dim = std::find_if(dataset.dims.begin(), dataset.dims.end(),
                                      [&](const DatasetDimension& d) { return d.name == name; });
        if (dim == dataset.dims.end())
            throw std::invalid_argument("dataset: variable " + variable.name +
                                        " is over dimension " + name + ", which it lacks");
        count *= dim->size;
    }
    return count;
}

void check_dataset(const Dataset& dataset) {
    for (const DatasetVariable& v : dataset.variables) {
        const std::size_t count = element_count(dataset, v);
        const std::size_t held = v.type == DatasetType::text ? v.texts.size() : v.values.size();
        if (held != count)
            throw std::invalid_argument("dataset: variable " + v.name + " holds " +
                                        std::to_string(held) + " values for " +
                                        std::to_string(count) + " elements");
        if (v.type == DatasetType::int32)
            for (double x : v.values)
                if (!(x >= std::numeric_limits<int>::min() &&
                      x <= std::numeric_limits<int>::max() && x == static_cast<int>(x)))
                    throw std::invalid_argument("dataset: variable " + v.name +
                                                " holds a value that is not an int32");
    }
}

} // namespace quon
