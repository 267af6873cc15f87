// The time series of a run as plain data, its summary quantities, and the writers of the series
// files: BASE.summary.csv, BASE.size.csv, BASE.nc and the provenance sidecar BASE.run.json.
// Nothing here knows the model or the run: the rows are filled from the model's arrays by the
// caller, and the writers write only to the stream or path they are given.
#pragma once

#include "quon/accounts.h"

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quon {

// The size grid, bin by bin (index 0 is the model's bin 1).
struct SizeGrid {
    std::vector<double> diameter_um;       // bin diameter, um
    std::vector<double> volume_cm3;        // particle volume of the bin, cm3
    std::vector<double> dlogdp;            // ln(upper bound / lower bound)
    std::vector<double> diameter_lower_um; // lower bound of the bin, um
    std::vector<double> diameter_upper_um; // upper bound of the bin, um
    double density_g_cm3 = 1;              // particle density, g/cm3
    // The share of each bin's inhaled particles deposited in the alveolar region (quon/exposure.h);
    // given, the summaries have the lung-deposited surface area. Empty: no such column.
    std::vector<double> alveolar_deposition;
    // PM by aerodynamic diameter ([pm] diameter = "aerodynamic"): given, the summaries have PM1,
    // PM2.5 and PM10 by it beside the physical ones.
    struct AerodynamicPm {
        bool given = false;
        double density_g_cm3 = 1;
        double shape_factor = 1;
        double mean_free_path_um = 0.0673; // of the slip correction, at the run's air
        bool iso7708 = true; // PM10 thoracic, PM2.5 high-risk respirable, PM1 sharp; else sharp
        // Per bin, ug/m3 of PM1, PM2.5 and PM10 per #/cm3 (aerodynamic_pm_per_number); empty:
        // computed at each summary.
        std::vector<double> per_number[3];
    };
    AerodynamicPm aerodynamic_pm;

    std::size_t size() const { return diameter_um.size(); }
};

// The grid of the model from its bin radii (cm) and volume ratio, with every value computed by
// the model's own expressions, so each array equals the model's bit for bit.
SizeGrid size_grid_from_radii(const std::vector<double>& radius_cm, double volume_ratio,
                              double density_g_cm3);

// The same bounds from bin diameters (um): lower = d (2 / (v + 1))^(1/3), upper = lower v^(1/3),
// volume pi/6 d^3. Equal to the model's grid to rounding, not bit for bit.
SizeGrid size_grid_from_diameters(const std::vector<double>& diameter_um, double volume_ratio,
                                  double density_g_cm3);

// One row of BASE.summary.csv without its time, in the files' units. NaN marks a value that
// does not exist (gmd and gsd with no particles, the surfaces without a split); the CSV writers
// leave it empty.
struct SummaryRow {
    double number_cm3 = 0;
    double volume_um3_cm3 = 0;
    double mass_ug_m3 = 0;
    double pm1_ug_m3 = 0;
    double pm2_5_ug_m3 = 0;
    double pm10_ug_m3 = 0;
    double gmd_um = 0;
    double gsd = 0;
    // Lung-deposited surface area, um2/cm3: sum over bins of the alveolar deposited share x
    // pi d^2 x number, as LDSA monitors report it; NaN without the grid's alveolar shares.
    double ldsa_um2_cm3 = 0;
    // PM by aerodynamic diameter with the grid's sampling conventions; NaN unless the grid has
    // them (SizeGrid::aerodynamic_pm).
    double pm1_aero_ug_m3 = 0;
    double pm2_5_aero_ug_m3 = 0;
    double pm10_aero_ug_m3 = 0;
    // Per pathway, since the start: the number moved, #/cm3, and the volume, um3/cm3.
    std::array<double, pathway_count> pathway_number_cm3{};
    std::array<double, pathway_count> pathway_volume_um3_cm3{};
    std::vector<SourceTotal> sources; // per named source, in the project's order

    double number_of(Pathway p) const { return pathway_number_cm3[static_cast<std::size_t>(p)]; }
    double volume_of(Pathway p) const {
        return pathway_volume_um3_cm3[static_cast<std::size_t>(p)];
    }
};

// The share of bin k's ln-diameter width at or below d_um: 1 for a bin wholly below, 0 for a
// bin wholly above. The PM cuts and the number above a diameter split the bin across the cut
// by it, so they converge with the grid like the totals do.
double share_below(const SizeGrid& grid, std::size_t k, double d_um);

// The summary of the distribution number_cm3[0 .. grid.size()) (#/cm3 per bin) with the
// accounts converted to the files' units; a PM counts the bin across its cut by share_below.
SummaryRow summarize(const SizeGrid& grid, const double* number_cm3, const Accounts& accounts);

// Fills grid.aerodynamic_pm.per_number: PM by aerodynamic diameter is linear in the bins'
// numbers, so each bin's share passing each convention is computed once, not at every row.
void aerodynamic_pm_per_number(SizeGrid& grid);

// One zone's part of an output time of a run of several zones.
struct ZoneRow {
    SummaryRow summary;
    std::vector<double> number_cm3;
};

// ---------------------------------------------------------------------------------------------
// Exposure: metrics of every concentration series of a run and what each occupant breathed.

// The concentrations whose exposure is measured, in this order: the summary's columns of the
// same names.
enum class ExposureQuantity : int { number, volume, mass, pm1, pm2_5, pm10, ldsa };
constexpr std::size_t exposure_quantity_count = 7;

struct ExposureQuantityInfo {
    const char* name;          // the summary column, "pm2_5_ug_m3"
    const char* unit;          // as the CSV files write it, "ug/m3"
    const char* integral_unit; // the time integral's, in hours: "ug/m3 h"
    const char* nc_units;      // UDUNITS forms for netCDF
    const char* nc_integral_units;
    const char* long_name;
};

inline constexpr ExposureQuantityInfo exposure_quantities[exposure_quantity_count] = {
    {"number_cm3", "#/cm3", "#/cm3 h", "cm-3", "cm-3 h", "particle number concentration"},
    {"volume_um3_cm3", "um3/cm3", "um3/cm3 h", "um3 cm-3", "um3 cm-3 h",
     "particle volume concentration"},
    {"mass_ug_m3", "ug/m3", "ug/m3 h", "ug m-3", "ug m-3 h", "particle mass concentration"},
    {"pm1_ug_m3", "ug/m3", "ug/m3 h", "ug m-3", "ug m-3 h", "PM1 mass concentration"},
    {"pm2_5_ug_m3", "ug/m3", "ug/m3 h", "ug m-3", "ug m-3 h", "PM2.5 mass concentration"},
    {"pm10_ug_m3", "ug/m3", "ug/m3 h", "ug m-3", "ug m-3 h", "PM10 mass concentration"},
    {"ldsa_um2_cm3", "um2/cm3", "um2/cm3 h", "um2 cm-3", "um2 cm-3 h",
     "lung-deposited (alveolar) surface area concentration"},
};

// One concentration series over a run. Every value comes from every step, not from the output
// rows: the integral is the run's own over each step, the peak the largest value at the step
// ends and at the changes of the rates inside steps.
struct ExposureMetrics {
    double peak = 0;        // the quantity's unit
    double peak_time_s = 0; // the first time it is reached
    // The integral over the first average_over_s of the run over average_over_s: the
    // time-weighted average, no exposure counted after the run ends.
    double twa = 0;
    // The highest average over rolling_window_s among the windows that start at step ends and
    // end within the run; NaN when no such window lies within the steps run.
    double rolling_max = 0;
    double rolling_max_start_s = 0;
    double integral_h = 0; // over the whole run, the quantity's unit x h
};

// Whose series: a zone, the building or an occupant.
struct ExposureSubject {
    std::string zone;     // the zone's name ("" for the zone of a run without zones), "building"
    std::string occupant; // the occupant's name; then zone is ""
    std::array<ExposureMetrics, exposure_quantity_count> metrics{};
};

// The regions of the respiratory tract, and all three together.
enum class Region : int { head_airways, tracheobronchial, alveolar, total };
constexpr std::size_t region_count = 4;
inline constexpr const char* region_names[region_count] = {"head_airways", "tracheobronchial",
                                                           "alveolar", "total"};

// What an occupant breathed in over the run and where it deposited. Time away counts nothing.
struct OccupantDose {
    double air_m3 = 0;         // air breathed in
    double inhaled_number = 0; // particles
    double inhaled_surface_um2 = 0;
    double inhaled_mass_ug = 0;
    std::array<double, region_count> deposited_number{};
    std::array<double, region_count> deposited_surface_um2{};
    std::array<double, region_count> deposited_mass_ug{};
};

struct ExposureResults {
    bool present = false;        // the run measured exposure
    double average_over_s = 0;   // the period the time-weighted averages divide by, s
    double rolling_window_s = 0; // the rolling average's length, s
    double covered_s = 0;        // the time the steps run cover, s
    // Each zone in the run's order, the building after them for a run of several zones, then
    // each occupant.
    std::vector<ExposureSubject> subjects;
    std::vector<OccupantDose> doses; // per occupant, in the subjects' order
};

// An occupant at an output time: where, how fast they breathe, what they breathe (the place's
// concentrations; NaN away), and what they breathed in and deposited so far.
struct OccupantRow {
    std::string place; // a zone's name ("indoors" for the zone of a run without zones),
                       // "outdoors" or "away"
    double breathing_m3_h = 0;
    std::array<double, exposure_quantity_count> breathed{};
    double inhaled_number = 0;
    double inhaled_mass_ug = 0;
    double deposited_number = 0; // all regions
    double deposited_mass_ug = 0;
};

// One line of BASE.exposure.csv.
struct ExposureRow {
    std::string zone, occupant, quantity, metric;
    double value = 0;
    std::string unit;
    double period_s = 0; // the time the metric is taken over, s
};

// The rows of BASE.exposure.csv, as they are written: every subject's metrics of every quantity
// (peak, peak_time, twa, rolling_NAME_max, rolling_NAME_max_start, integral), then every
// occupant's dose (air, then number, surface and mass: inhaled and deposited by region).
std::vector<ExposureRow> exposure_rows(const ExposureResults& exposure);
// The name of the rolling maximum for a window of window_s: "rolling_15min_max" for whole
// minutes, "rolling_90s_max" otherwise.
std::string rolling_metric_name(double window_s);

// One output time: the summary and the distribution, #/cm3 per bin; with several zones, those
// of the building (concentrations the zones' volume-weighted means, amounts the zones' sums per
// cm3 of the building's air) and each zone's in zones.
struct SeriesRow {
    double time_s = 0;
    SummaryRow summary;
    std::vector<double> number_cm3;
    std::vector<ZoneRow> zones;         // in the order of Series::zones; empty for one zone
    std::vector<OccupantRow> occupants; // in the order of Series::occupants
    // Per instrument of Series::instruments, dW/dlog10Dp per channel in the instrument's units.
    std::vector<std::vector<double>> instruments;
};

// A table file the project reads, for the provenance.
struct TableText {
    std::string path;
    std::string text;
};

// An instrument whose view of the model the outputs show: the model binned into its channels.
struct InstrumentSeries {
    std::string name;
    std::string zone;          // a zone's name or "building"; "" in a run of one zone
    std::string diameter_type; // of the channels: mobility, aerodynamic, optical or geometric
    std::string weight;        // number, surface, volume or mass
    std::string units;         // of dW/dlog10Dp: #/cm3, um2/cm3, um3/cm3 or ug/m3
    std::string measured;      // the [[measured]] entry whose channels these are, or ""
    std::vector<double> lower_um, upper_um;
};

// A measured file compared with the model in its zone: its closed channels and samples on the
// run's clock, as the report overlays them on the model's instrument series of the same name.
struct MeasuredSeries {
    std::string name; // its [[measured]] entry, also its instrument's name
    std::string zone; // "" in a run of one zone
    std::string path;
    std::string diameter_type;
    std::vector<double> lower_um, upper_um;
    std::vector<double> time_s, sample_s;             // per sample: mid-time and length
    std::vector<std::vector<double>> dN_dlog10Dp_cm3; // per sample and channel, as measured
};

// A zone's start from a measured sample: the sample taken and where its number went.
struct MeasuredStartFacts {
    std::string zone;
    std::string source;       // the [[measured]] entry or file
    double at_s = 0;          // the time asked for
    double sample_time_s = 0; // the sample that covers it: its mid-time and length
    double sample_s = 0;
    double sample_number_cm3 = 0;       // in its channels with both edges, negatives set to 0
    double grid_number_cm3 = 0;         // of those, inside the grid's bounds: the start
    double below_grid_number_cm3 = 0;   // below the lower bound of bin 1, left out
    double above_grid_number_cm3 = 0;   // above the upper bound of the last bin, left out
    int negatives_set_to_0 = 0;         // channel values below 0
    double open_channel_number_cm3 = 0; // in channels open below or above, left out
};

// Everything the series files hold.
struct Series {
    SizeGrid grid;
    std::vector<SeriesRow> rows;
    // The emitted / infiltrated / filtered columns (and per-source ones with several sources)
    // are written: keyword projects yes, legacy projects no.
    bool inflow_columns = false;
    // A run of named zones (a format-2 project): their names and volumes; the files gain a zone
    // axis, each row's zones then the building. Empty: one zone, the files as ever.
    std::vector<std::string> zones;
    std::vector<double> zone_volume_m3;
    // The airflows of such a run as the project gives them: a path's ends by name ("outdoors"
    // for outside), its flow (NaN where a schedule or table gives it over time) and its
    // schedule (time_s, m3/h; empty for a constant flow).
    struct Flow {
        std::string name, from, to;
        double flow_m3_h = 0;
        std::vector<std::pair<double, double>> schedule_m3_h;
    };
    std::vector<Flow> flows;
    // Its local exhausts: the zone each draws from, its flow while on, its on/off schedule
    // (empty: always on) and where its make-up air comes from ("outdoors" or a zone).
    struct Exhaust {
        std::string name, zone;
        double flow_m3_h = 0;
        std::vector<std::pair<double, double>> on;
        std::string makeup_from;
    };
    std::vector<Exhaust> exhausts;
    // The near field's zone and the room it lies in (the far field); both empty without one.
    std::string near_field, near_field_room;
    double largest_air_residual_m3_h = 0; // what the air balance sent through its path
    // A run that measures exposure: its metrics (written to BASE.exposure.csv, run.json and
    // BASE.nc) and the occupants whose rows follow them (BASE.occupants.csv).
    ExposureResults exposure;
    std::vector<std::string> occupants;
    // Each zone that starts from a measured sample: what of it the grid holds (run.json).
    std::vector<MeasuredStartFacts> measured_starts;
    // The instruments of the project, each row's values in SeriesRow::instruments.
    std::vector<InstrumentSeries> instruments;
    std::vector<MeasuredSeries> measured; // the measured files those of them show

    std::string program = "quon";
    std::string version;
    std::string command_line;
    std::string project_file;
    std::string project_text; // the whole project file
    std::vector<TableText> tables;
    std::vector<std::string> warnings; // every warning of the run
};

// Facts of the run that only the provenance sidecar holds.
struct RunFacts {
    // The source revision of the build ("" leaves it out): run.json is the one output file that
    // names it, so that the series files of one release stay byte-stable between commits.
    std::string revision;
    double step_s = 0;
    long long steps_planned = 0;
    long long steps_completed = 0;
    double duration_s = 0;
    double output_every_s = 0;
    double wall_time_s = 0;
    std::vector<std::string> files; // the outputs' file names, in writing order
    bool has_accuracy = false;      // false: "accuracy": null
    std::vector<std::pair<std::string, double>> accuracy;
    std::string accuracy_json; // a whole JSON object written as it is (the accuracy estimate)
};

// The column names of BASE.summary.csv for this series, in order.
std::vector<std::string> summary_columns(const Series& series);

void write_summary_csv(const Series& series, std::ostream& out);
void write_size_csv(const Series& series, std::ostream& out);
void write_run_json(const Series& series, const RunFacts& facts, std::ostream& out);
// BASE.exposure.csv: zone,occupant,quantity,metric,value,unit,period_s, one line per
// exposure_rows row. BASE.occupants.csv: one line per output time and occupant.
void write_exposure_csv(const Series& series, std::ostream& out);
void write_occupants_csv(const Series& series, std::ostream& out);
// The metrics back from the text of a BASE.exposure.csv (a sweep's case): the subjects in the
// file's order, each occupant's dose, the periods from period_s; an empty value is NaN. Throws
// std::runtime_error naming the line that is not a row of the file.
ExposureResults read_exposure_csv(const std::string& text);

// One exposure metric of a run as a column of sweep-summary.csv and a quantity of the accuracy
// estimate: the building's (or the one zone's) unprefixed, "peak_pm2_5_ug_m3"; a named zone's
// and an occupant's after the name, "near_field.twa_pm2_5_ug_m3", "cook.inhaled_mass_ug" (an
// occupant named as a zone "occupant.cook."). quantity: the summary column's name, or the dose's
// amount ("air", "number", "surface_um2", "mass_ug"); metric: "peak", "peak_time", "twa",
// "rolling_max", "rolling_max_start", "integral", "inhaled" or "deposited_REGION".
struct ExposureColumn {
    std::string name, unit;
    double value = 0;
    std::string quantity, metric;
};
// Every metric of every subject, the building's first, then each zone's and each occupant's
// with its doses; none without exposure.
std::vector<ExposureColumn> exposure_columns(const ExposureResults& e);

// BASE.instruments.csv: the model in each instrument's channels at the output times.
void write_instruments_csv(const Series& series, std::ostream& out);

// Creates (or overwrites) the netCDF file at path: the series as describe_series lays it out
// (quon/dataset.h). Throws std::runtime_error naming the path and the netCDF library's message on
// any failure, and when the netCDF writer cannot be loaded (see netcdf_unavailable_reason).
void write_netcdf(const Series& series, const std::string& path);
// Whether netCDF files can be written; the first call loads the netCDF writer.
bool netcdf_available();

// A JSON string literal of text, quotes included (UTF-8 passed through, an invalid byte
// written as U+FFFD).
std::string json_string(const std::string& text);

} // namespace quon
