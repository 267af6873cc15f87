// The discretisation error of a run, estimated from the run itself and four more: the same
// project on two refined size grids (volume ratio square-rooted, 2N - 1 bins, so the first and
// last diameters stay; and once more) and with two refined steps (half and a quarter, over the
// same simulated time). Richardson extrapolation of each three-level sequence gives the error of
// every headline result at the end of the run, separately for the grid and for the step.
//
//   quon::Project project = quon::load_project("kitchen.qprj");
//   quon::AccuracyReport report = quon::estimate_accuracy(project, {});
//   const std::string table = quon::format_accuracy_table(report); // for a person to read
#pragma once

#include "quon/series.h"
#include "quon/simulation.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace quon {

// One run made for the estimate: its grid and step, its cost and the start and end rows.
struct AccuracyRun {
    std::string label; // "as given", "grid/2", "grid/4", "step/2", "step/4"
    int bins = 0;
    double volume_ratio = 0;
    double step_s = 0;
    int steps = 0;
    double setup_s = 0; // wall time of every stage before the first step
    double loop_s = 0;  // wall time of the steps
    SizeGrid grid;
    SeriesRow start; // t = 0
    SeriesRow end;   // after the last step
};

// How the runs are made; the default goes through quon::Simulation.
using AccuracyRunner = std::function<AccuracyRun(const Project&)>;
// With stop set, the run ends at the next step boundary and throws quon::Error of source
// "stopped".
AccuracyRun run_for_accuracy(const Project& project, const std::atomic<bool>* stop = nullptr);

struct AccuracyOptions {
    double threshold = 0.01;        // relative error above which a quantity is flagged
    double negligible_share = 1e-4; // a quantity below this share of its total is negligible
    // Nominal orders, assumed when the observed one is erratic: the semi-implicit coagulation
    // step (and its splitting from the removal) is first order in the step; the sectional
    // splitting of coagulated volume is first order in ln(volume ratio).
    double nominal_grid_order = 1;
    double nominal_step_order = 1;
    // The recommendation aims the fitted error models at this share of the threshold, since
    // each estimate is itself uncertain.
    double recommendation_margin = 0.5;
    // The most bins a refined grid or a recommendation may have: a keyword project's grid limit
    // (the memory the finest grid needs is checked before the first run). A legacy project is
    // held to its loader's 1290 whatever this says, so that what the estimate recommends is a
    // grid the legacy program can run.
    int max_bins = 30000;
    AccuracyRunner runner;                   // empty: run_for_accuracy
    const std::atomic<bool>* stop = nullptr; // for the default runner
};

// A refined grid over the same diameter range: ratio^(1/m), (bins - 1) m + 1 bins.
Inputs refined_grid(const Inputs& inputs, int m);
// A refined step over the same simulated time: step / m, steps x m.
Inputs refined_step(const Inputs& inputs, int m);

// Richardson estimate of the error of q1 from the values at h, h/2 and h/4.
struct ErrorEstimate {
    double error = 0;          // q1 minus the extrapolated value, in q's unit
    double order = 0;          // the order used
    double observed_order = 0; // log2(|q1 - q2| / |q2 - q4|); NaN when undefined
    bool assumed = false;      // observed order erratic, the nominal one used
};
// Observed order p = log2(|q1 - q2| / |q2 - q4|). When the differences change sign, or p lies
// outside [0.5, 4], the nominal order is used with the larger of |q1 - q2| and
// 2^p |q2 - q4| as the first difference. Differences at rounding give an error of 0.
ErrorEstimate richardson(double q1, double q2, double q4, double nominal_order);

// The headline results at the end of a run, by name, with the total each is a share of
// (0 where a quantity is no share of anything).
struct Quantity {
    std::string name;
    std::string unit;
    double value = 0;
    double total = 0;
};
std::vector<Quantity> headline_quantities(const AccuracyRun& run);

// Number per cm3 above diameter d_um: bins wholly above count fully, the bin holding d by
// the share of its ln-diameter width above d.
double number_above(const SizeGrid& grid, const std::vector<double>& number_cm3, double d_um);

struct AccuracyRow {
    std::string quantity;
    std::string unit;
    double value = 0;        // the run as given
    bool negligible = false; // a negligible share of its total: no errors given
    double grid_error = 0;   // relative, signed: (value - converged) / |value|
    double step_error = 0;
    double grid_order = 0; // orders used
    double step_order = 0;
    bool grid_order_assumed = false;
    bool step_order_assumed = false;
    bool flagged = false;
    std::string from; // worst_of: the report (case) the row is the worst of
};

struct AccuracyRecommendation {
    bool needed = false;      // some quantity is flagged
    bool feasible = false;    // a grid and step within the limits meet it for every quantity
    std::string beyond_reach; // quantities no grid and step within the limits bring under it
    int grid_refinement = 1;  // m: ratio^(1/m)
    int step_refinement = 1;  // m: step / m
    double volume_ratio = 0;
    int bins = 0;
    double step_s = 0;
    int steps = 0;
    double estimated_wall_s = 0;
    std::string cost_model; // the fitted time model, in words
};

struct AccuracyReport {
    std::string project;
    int merged = 0; // worst_of: the number of reports it is the worst of
    double threshold = 0;
    std::vector<AccuracyRun> runs; // as given, grid/2, grid/4, step/2, step/4
    std::vector<AccuracyRow> rows;
    AccuracyRecommendation recommendation;
    std::vector<std::string> notes;
};

// Runs the five runs and estimates. Throws quon::Error when the project or a refined run is
// refused (a refined grid above options.max_bins among them).
AccuracyReport estimate_accuracy(const Project& project, const AccuracyOptions& options);

// The estimate from five runs already made (in the order of AccuracyReport::runs).
AccuracyReport assess_runs(std::vector<AccuracyRun> runs, const AccuracyOptions& options);

// The table, the notes and the recommendation as the command line prints them.
std::string format_accuracy_table(const AccuracyReport& report);
// The JSON object for the "accuracy" field of BASE.run.json: {"threshold", "rows": [{quantity,
// value, grid_error, step_error, grid_order, step_order, flagged}], recommendation fields}.
std::string accuracy_json(const AccuracyReport& report);

// For sweeps: per quantity the row with the largest estimated error over the reports (its
// `from` the report's project), and one recommendation for all of them: the finest grid
// refinement and the shortest step refinement any of them needs, applied to each, with the
// run time of the costliest at that refinement.
AccuracyReport worst_of(const std::vector<AccuracyReport>& reports);

} // namespace quon
