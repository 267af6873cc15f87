// Sweeps: one base project run over many variants, each variant a set of "KEY=VALUE" changes
// with the rules of --set. The cases are planned (a full grid or a Latin-hypercube sample),
// written down in a sweep directory, run one by one into case directories that appear whole or
// not at all, and merged.
//
//   DIR/sweep.txt           the base project, the run options and a digest of cases.csv, for
//                           every process of the sweep; made in one step that claims DIR
//   DIR/cases.csv           case, then every varied key, one row per case (cases from 0)
//   DIR/case-00017/         one case's outputs (BASE.summary.csv, BASE.size.csv, BASE.run.json,
//                           BASE.nc with netCDF, BASE.log), renamed into place when complete
//   DIR/case-00017.error    why the case did not complete (absent once it does)
//   DIR/cases-status.csv    case, status, error (done, refused, failed or missing)
//   DIR/sweep-summary.csv   case, the varied values, the last summary row, status, warnings
//   DIR/sweep.nc            every case's series over dimensions case, time and bin
//                           (these three one set of quon/files.h, from one collect)
//   DIR/accuracy.csv        with an accuracy sample: the estimate of each sampled case
//   DIR/accuracy.txt        the worst estimates over the sample and each case's recommendation
//                           (one set too)
#pragma once

#include "quon/accuracy.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quon {

// A command-line value that cannot be a sweep: the message says what and why.
struct SweepError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A distribution of a Monte Carlo sample, with optional truncating bounds: a draw outside
// [lower, upper] is drawn again, never moved onto the bound.
struct SweepDistribution {
    enum class Kind { normal, lognormal, uniform, triangular };
    Kind kind = Kind::normal;
    // normal: mean, standard deviation; lognormal: geometric mean, geometric standard
    // deviation; uniform: low, high; triangular: low, mode, high.
    double a = 0, b = 0, c = 0;
    double lower = -HUGE_VAL, upper = HUGE_VAL;
    // The value at cumulative probability u (0 < u < 1), and the probability below x.
    double quantile(double u) const;
    double cdf(double x) const;
};

// One --vary KEY=LIST. values holds the grid points: a list's values as written, lin: and log:
// points in shortest round-trip form (LO and HI exactly); a distribution has none.
struct SweepAxis {
    enum class Kind { list, lin, log, distribution };
    std::string key;
    Kind kind = Kind::list;
    double lo = 0, hi = 0; // lin: and log: ranges
    std::vector<std::string> values;
    SweepDistribution distribution;
    std::string text; // the LIST or distribution as given, for sweep.txt and the report
};

// "KEY=v1,v2,...", "KEY=lin:LO:HI:N" (N evenly spaced points, N >= 2), "KEY=log:LO:HI:N"
// (evenly spaced in log10, 0 < LO), or a distribution for --sample monte-carlo:N:
// "KEY=normal:MEAN:SD", "lognormal:GM:GSD", "uniform:LO:HI", "triangular:LO:MODE:HI", each with
// optional truncating bounds ":LOWER:UPPER" after it (either may be empty: no bound that side).
// Throws SweepError naming the key: inverted bounds, a spread of 0 or below, a mode outside
// its range, bounds that hold less than 0.1 % of the distribution.
SweepAxis parse_vary(const std::string& text);

// --correlate KEY1,KEY2=RHO: the rank correlation to impose between two varied keys.
struct SweepCorrelation {
    std::string a, b;
    double rho = 0;
};
// "KEY1,KEY2=RHO", -1 <= RHO <= 1, two different keys. Throws SweepError.
SweepCorrelation parse_correlate(const std::string& text);
// A list axis of values given one by one (the Python module's), with the rules of a LIST: none
// empty, repeated or holding a control character. Throws SweepError.
SweepAxis list_axis(const std::string& key, const std::vector<std::string>& values);
// --sample: a Latin-hypercube or a Monte Carlo sample of n cases (the full grid without one).
struct SweepSample {
    enum class Kind { grid, latin, monte_carlo };
    Kind kind = Kind::grid;
    int n = 0;
};
// "latin:N" or "monte-carlo:N", N >= 1. Throws SweepError.
SweepSample parse_sample(const std::string& text);

// The cases: values[c][k] is the value of keys[k] in case c.
struct SweepPlan {
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> values;
};

// Every combination, the last axis varying fastest. Throws SweepError on a repeated key.
SweepPlan full_grid(const std::vector<SweepAxis>& axes);
// n cases over the axes' ranges: for a lin: or log: axis the range is cut into n strata (evenly
// in the value or in its log) and every stratum is drawn once, uniformly (log-uniformly) inside
// it; a list's values are taken equally often (counts differ by at most one). Each axis gets
// its own permutation. The draws are a std::mt19937_64 seeded with seed and turned into numbers
// by fixed arithmetic, so a seed gives the same cases with every standard library.
SweepPlan latin_hypercube(const std::vector<SweepAxis>& axes, int n, std::uint64_t seed);
// n cases drawn independently: a distribution by its quantile at a uniform draw (drawn again
// while outside its bounds), a lin: range uniformly, a log: range log-uniformly, a list's values
// with equal chances. The draws come from one std::mt19937_64 seeded with seed, axis by axis in
// the order given, n draws each; a uniform draw is (top 53 bits + 0.5) / 2^53. With
// correlations, the Iman-Conover method then reorders each axis's draws (their values stay)
// so that the rank correlations of the keys approach the ones asked for (the others 0): each
// axis gets a shuffle of the van der Waerden scores (the normal quantiles at i / (n + 1)) from
// the same generator, the scores' correlation matrix E and the target C (its elements
// 2 sin(pi rho / 6), the Pearson correlation of normal scores of rank correlation rho) are
// factored by Cholesky, E = Q Q^T and C = P P^T, and each axis takes the ranks of its column of
// the scores times (P Q^-1)^T. Throws SweepError when C is not positive definite (naming its
// keys), a correlation names a key not varied or one varied by a list, or n is too small
// for the keys correlated.
SweepPlan monte_carlo(const std::vector<SweepAxis>& axes, int n, std::uint64_t seed,
                      const std::vector<SweepCorrelation>& correlations = {});
// The plan of a sample: the grid, a Latin hypercube or a Monte Carlo sample. Distributions and
// correlations need monte_carlo (SweepError otherwise).
SweepPlan sweep_plan(const std::vector<SweepAxis>& axes, const SweepSample& sample,
                     std::uint64_t seed, const std::vector<SweepCorrelation>& correlations = {});

// What each case keeps besides BASE.summary.csv and BASE.run.json, which collect reads.
struct SweepKeep {
    bool size = true;      // BASE.size.csv (the distribution in sweep.nc)
    bool exposure = true;  // BASE.exposure.csv (the exposure columns and percentiles)
    bool occupants = true; // BASE.occupants.csv
    bool log = true;       // BASE.log, the case's run log
};
// "summary,exposure": the files named, summary among them. Throws SweepError.
SweepKeep parse_keep(const std::string& text);
std::string keep_text(const SweepKeep& keep); // "summary,size,exposure,occupants,log"

// What every process of a sweep needs to run one of its cases.
struct SweepSetup {
    std::string base;    // the base project, an absolute path
    double every_s = -1; // as SimulationOptions::every_s
    bool netcdf = false; // each case also writes BASE.nc
    std::string version; // the program's version, for the provenance
    std::string command; // the command that made the sweep, for the messages (not compared)
    SweepPlan plan;
    // How the plan was made, for collect (percentiles and the ranking of the inputs of a
    // Monte Carlo sample) and the report: the --sample text ("" for the grid), the seed, each
    // --vary KEY=LIST and --correlate as given.
    std::string sample;
    std::uint64_t seed = 0;
    std::vector<std::string> vary;
    std::vector<std::string> correlate;
    SweepKeep keep;
};

// Before anything is written: every varied key is a setting of the base, no two keys name one
// setting (source.start_s and source.stove.start_s), every value of every key is accepted on
// its own by the base, and at_once cases run side by side fit in memory (0: not checked).
// Throws SweepError saying which. A set stop flag ends the checks early, unfinished.
void check_sweep(const SweepSetup& setup, int at_once, const std::atomic<bool>* stop = nullptr);

// Claims DIR for the sweep: DIR new or empty is claimed by making DIR/sweep.txt in one step,
// then DIR/cases.csv is written; DIR that holds this sweep already is taken as it is. DIR that
// holds another sweep, or files that are not a sweep's, is refused (SweepError), and nothing
// in it is changed. Removes what stopped runs left (remove_stale). Throws FileError when a
// file cannot be written.
void prepare_sweep(const std::string& dir, const SweepSetup& setup);
// Reads them back. Throws std::runtime_error.
SweepSetup read_sweep(const std::string& dir);

std::string case_dir_name(int index); // "case-00017"
bool case_done(const std::string& dir, int index);

enum class CaseOutcome { done, already_done, refused, failed, stopped };

// Runs one case into a temporary directory beside its final one and renames it into place;
// on refusal or failure writes DIR/case-NNNNN.error. Never throws for the case's own errors.
// stop is checked at every step boundary; a stopped case leaves nothing behind.
CaseOutcome run_sweep_case(const std::string& dir, const SweepSetup& setup, int index,
                           const std::atomic<bool>* stop = nullptr);

// Runs every case not yet done on `jobs` threads; the outcome of each case in order.
std::vector<CaseOutcome> run_sweep_local(const std::string& dir, const SweepSetup& setup, int jobs,
                                         const std::atomic<bool>* stop = nullptr);

struct CollectResult {
    int cases = 0;
    int done = 0;
    int run = 0; // cases done, refused or failed: the others have not run yet
    bool netcdf_written = false;
    bool distribution_written = false; // every case shared the grid
    bool percentiles_written = false;  // a Monte Carlo sample: its percentiles and ranking
    bool sizes_kept = true;            // the cases kept BASE.size.csv (--keep)
    bool stopped = false;              // the stop flag ended it: nothing was replaced
    std::string command;               // the command that made the sweep
};

// Merges the case directories into cases-status.csv, sweep-summary.csv and (with netCDF)
// sweep.nc, committed as one set. stop is read between cases. Throws std::runtime_error.
CollectResult collect_sweep(const std::string& dir, const std::string& version = "",
                            const std::atomic<bool>* stop = nullptr);

// The k cases an accuracy sample checks: spread evenly over the plan from the first case to the
// last (every case when k is at least the count).
std::vector<int> accuracy_sample(int cases, int k);

struct SweepAccuracy {
    std::vector<int> cases;              // sampled
    std::vector<int> estimated;          // of those, the ones estimated, in order
    std::vector<AccuracyReport> reports; // theirs; project "case-00017"
    std::vector<std::string> refused;    // "case-00017 (KEY=VALUE): not estimated: why"
    AccuracyReport worst;                // worst_of(reports)
    std::string text;                    // DIR/accuracy.txt
};

// The accuracy estimate (quon/accuracy.h) of the sampled cases, each loaded as the case runs,
// on `jobs` threads. Writes DIR/accuracy.csv (a row per case and quantity, the varied values
// beside) and DIR/accuracy.txt (the worst estimates over the cases, then each case's
// recommendation or why it was not estimated). Throws quon::Error of source "stopped" when
// options.stop is set, std::runtime_error when a file cannot be written.
SweepAccuracy check_sweep_accuracy(const std::string& dir, const SweepSetup& setup, int k,
                                   const AccuracyOptions& options, int jobs);

// A word for a POSIX shell: as it is when it holds only safe characters, else single-quoted.
std::string shell_word(const std::string& word);

// The text of a value as a field of the sweep's CSV files (quoted where needed).
std::string csv_field(const std::string& text);
// The fields of one CSV line (quotes undone).
std::vector<std::string> split_csv_line(const std::string& line);

} // namespace quon
