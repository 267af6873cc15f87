// Fitting a project to measured data: the deposition, air-change, emission or cleaning rates
// (any numeric key --set takes) that make the model match measured size distributions or a
// total series, by weighted nonlinear least squares, with 95 % intervals from the covariance
// at the optimum and a verdict on every parameter the data cannot determine.
//
//   quon::fit::FitOptions o;
//   o.project = "room.toml";
//   o.experiments.push_back({});
//   o.experiments[0].data = "decay.measured.csv";
//   o.free = {quon::fit::parse_free("deposition.multiplier=1:0.1:10"),
//             quon::fit::parse_free("ventilation.air_changes_per_h=1")};
//   o.noise = quon::fit::parse_noise("relative:0.03");
//   quon::fit::FitResult r = quon::fit::fit(o);     // throws quon::Error when refused
//
// Every forward run is a quon::Simulation of the project loaded with the parameters as --set
// assignments, so a key works in a fit exactly when --set takes it.
#pragma once

#include "quon/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quon::fit {

// Refusals are quon::Error with source "fit" (a command line, [fit] table, project value or
// data the fit cannot use; what() names the file and line or the option) or "file" (a file
// that cannot be read or written).
constexpr const char* refusal_source = "fit";
[[noreturn]] void refuse(const std::string& where, int line, const std::string& text);

// One --free KEY[=START][:LO:HI].
struct FreeParameter {
    std::string key;
    bool has_start = false;
    double start = 0;
    bool has_bounds = false;
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    std::string text; // as given
};
FreeParameter parse_free(const std::string& text);

// How the measured values scatter about the truth, which sets the weights:
//   relative:R   ln(value) has standard deviation R (a value is the truth times exp(R e))
//   absolute:A   value has standard deviation A, in the data's unit
//   counting:FLOW_L_MIN:SAMPLE_S   Poisson counts of an instrument drawing FLOW_L_MIN for
//                SAMPLE_S per sample, compared on the square-root scale of Anscombe
//                (2 sqrt(count + 3/8) has standard deviation 1)
// The covariance is scaled by the residual variance, so the level weighs points only against
// each other; fit.json compares the residual scatter with it. "relative" alone: R = 1.
struct Noise {
    enum class Kind { relative, absolute, counting };
    Kind kind = Kind::relative;
    double level = 1; // R or A
    bool level_given = false;
    double flow_l_min = 0; // counting
    double sample_s = 0;   // counting
    std::string text = "relative";
};
Noise parse_noise(const std::string& text);

// One measured experiment: its data, the project that models it and what differs for it.
struct Experiment {
    std::string name;    // default: the data file's name without .measured.csv or .csv
    std::string project; // "" the fit's main project
    std::string data;    // quon's standard table, or a CSV series with time_s and the column
    // A total series: "NAME" for a column named as a summary column quon writes
    // (number_cm3, volume_um3_cm3, mass_ug_m3, pm1_ug_m3, pm2_5_ug_m3, pm10_ug_m3), or
    // "FILE_COLUMN:QUANTITY". "" reads a standard table.
    std::string column;
    std::string zone;              // the zone the data were measured in ("" the table's)
    std::vector<std::string> sets; // KEY=VALUE for this experiment, after the fit's own
    std::vector<std::string> own;  // free keys fitted for this experiment alone
    std::string origin;            // where it was given, for messages
};

struct FitOptions {
    std::string project; // the main project (.toml)
    // A project given as text instead (the Python module's dict): its name and table folder.
    bool project_from_text = false;
    std::string project_text;
    std::string project_base_dir;
    std::vector<std::string> sets; // KEY=VALUE for every experiment
    std::vector<Experiment> experiments;
    std::vector<FreeParameter> free;
    std::vector<std::string> log_keys; // fitted as logarithms (positive keys are by default)
    Noise noise;
    bool background = false;          // a background term per channel (per experiment)
    bool skip_nan = false;            // leave out samples with a NaN, counted
    double shape_factor = 0;          // > 0: compare mobility and aerodynamic channels
    std::vector<std::string> profile; // profile-likelihood intervals of these keys ("all")
    int bootstrap = 0;                // parametric bootstrap replicates
    std::uint64_t seed = 1;           // of the bootstrap's draws
    int jobs = 0;                     // threads for forward runs; 0: one per core
    int max_iterations = 100;
    std::string out; // [fit] out: where quon fit writes (relative to the project's folder)
    const std::atomic<bool>* stop = nullptr; // checked in every forward run
    // Lines of progress ("iteration 3: sum of squares 612.4, 14 runs"), from the fitting thread.
    std::function<void(const std::string&)> progress;
};

// The [fit] table of a keyword project (and its [[fit.experiment]] entries), paths made
// relative to where the project lies. No [fit] table: options with only the project set.
FitOptions read_fit_table(const std::string& project_path);
// The same of project text (name stands for the file; paths relative to base_dir); the options
// carry the text as their project.
FitOptions read_fit_table_text(const std::string& text, const std::string& name,
                               const std::string& base_dir);

struct Interval {
    bool given = false;
    double lower = std::numeric_limits<double>::quiet_NaN();
    double upper = std::numeric_limits<double>::quiet_NaN();
};

struct ParameterResult {
    std::string name;       // the key; "KEY@EXPERIMENT" for one fitted per experiment;
                            // "background[C]@EXPERIMENT" for channel C's background
    std::string key;        // the project key ("" for a background)
    std::string experiment; // "" when shared
    bool log = false;       // fitted as ln(value)
    double start = 0, lower = 0, upper = 0, estimate = 0;
    double se = 0; // standard error on the fitting scale: of ln(value) when log
    bool identifiable = true;
    std::string verdict;                  // "identified", or why not, in words
    std::vector<std::string> trades_with; // names of the parameters it trades with
    std::string separate_with;            // what data would tell them apart
    bool at_bound = false;
    Interval interval;  // 95 %, Student's t at n - p; not given when not identifiable
    Interval profile;   // profile likelihood, on request
    Interval bootstrap; // bootstrap percentiles, on request
};

// One measured value against the model.
struct PointResult {
    std::string experiment, zone;
    double time_s = 0, sample_s = 0;
    double lower_um = 0, upper_um = 0; // NaN for a total
    std::string quantity;              // dN_dlog10Dp_cm3 or the total's column
    int line = 0;                      // of the data file
    double data = 0, model = 0, background = 0, residual = 0; // residual: weighted
};

struct FittedProject {
    std::string experiment;
    std::string project;                  // the project it came from
    std::vector<std::string> assignments; // every KEY=VALUE applied, the estimates last
    int project_index = -1;               // of the parsed project in FitResult::projects
};

struct FitResult {
    std::vector<ParameterResult> parameters;
    std::vector<std::vector<double>> correlation; // parameters x parameters
    std::vector<double> singular_values;          // of the column-scaled Jacobian
    std::vector<PointResult> points;
    std::vector<FittedProject> fitted; // one per experiment

    struct ExperimentFacts {
        std::string name, project, data, column, zone;
        std::vector<std::string> sets, own;
        int points = 0, samples = 0, skipped_nan = 0, open_channels = 0;
    };
    std::vector<ExperimentFacts> experiments;

    Noise noise;
    int n = 0, p = 0, dof = 0;
    double sum_squares = 0;
    double residual_sd = 0; // sqrt(sum of squares / dof), in units of the stated noise
    double t_quantile = 0;  // Student's t, 0.975, dof

    bool converged = false;
    std::string stop_reason;
    int iterations = 0;
    // Forward runs, each one Simulation: all, and those of the search, of the covariance, of
    // the profiles and of the bootstrap.
    int runs = 0, runs_search = 0, runs_covariance = 0, runs_profile = 0, runs_bootstrap = 0;
    int bootstrap_replicates = 0, bootstrap_failed = 0;
    std::uint64_t seed = 0;
    int jobs = 0;
    double wall_s = 0;
    bool identifiable = true; // every parameter
    std::vector<std::string> warnings;
    std::shared_ptr<const void> projects; // the projects as parsed, for fitted_project_text
};

// Throws quon::Error (source "fit" or "file"; "stopped" when the stop flag ended it).
FitResult fit(const FitOptions& options);

// The outputs. command_line and version go into fit.json's provenance.
void write_fit_json(const FitResult& result, const std::string& version,
                    const std::string& command_line, std::ostream& out);
void write_fit_csv(const FitResult& result, std::ostream& out);
// The project of one experiment with the estimates in it, as TOML text to be written into
// out_dir: table paths made relative to out_dir, each fitted table named base_name + "." +
// its key's table + ".csv" (returned in tables, to be written beside it).
std::string fitted_project_text(const FitResult& result, std::size_t experiment,
                                const std::string& out_dir, const std::string& base_name,
                                std::vector<std::pair<std::string, std::string>>& tables);
// The screen summary: the stop rule, the residuals, the parameter table, the correlations and
// the verdicts.
std::string format_summary(const FitResult& result);

} // namespace quon::fit
