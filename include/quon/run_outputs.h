// One run of a project into its files: the project loaded, every place it writes checked and
// claimed before the first step, the run set up and stepped, its files written in a staging
// directory and committed together (quon/files.h). quon run, each case of a sweep and the
// Python module run through it, so that they write the same bytes the same way.
//
//   quon::RunRequest r;
//   r.project = "room.toml"; r.out_dir = "results"; r.netcdf = true;
//   r.stop = quon::stop_flag();
//   quon::RunOutcome o = quon::run_to_outputs(r); // throws quon::Error, quon::FileError
//   if (o.stopped) ...                            // nothing committed, earlier files as they were
#pragma once

#include "quon/files.h"
#include "quon/series.h"
#include "quon/simulation.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace quon {

struct RunRequest {
    // The project file, or (from_text) keyword text that stands for it, tables from base_dir.
    std::string project;
    std::vector<std::string> sets;
    bool from_text = false;
    std::string text, base_dir;
    int detail = -1;     // detail bits of the run log; below 0 the project's own
    double every_s = -1; // as SimulationOptions::every_s
    int exposure = -1;   // as SimulationOptions::exposure: below 0 as the project asks

    // Where the outputs go; empty: nowhere, the series only.
    std::string out_dir;
    std::string base; // the outputs' BASE; empty: the project's file name without extension
    bool csv = true;  // BASE.size.csv and BASE.summary.csv (and BASE.exposure.csv and
                      // BASE.occupants.csv when the run measures exposure)
    // Of the CSV files, a sweep's case may leave out the size distribution, the exposure
    // metrics and the occupants' series (quon sweep --keep), and its run log; the summary and
    // run.json are always written.
    bool size_csv = true;
    bool exposure_csv = true;
    bool occupants_csv = true;
    bool run_log = true;
    bool netcdf = false;
    bool qsim = false;
    // Empty: the outputs are the set BASE in out_dir (BASE.summary.csv and the others beside
    // each other). Else the directory out_dir/directory, the run log BASE.log in it, renamed
    // into place whole (a sweep's case).
    std::string directory;
    std::string log_path; // the run log in a file of its own (quon run --log)
    // What stopped runs left for this run's names is removed first; a sweep, which clears its
    // whole directory once, runs its cases without it.
    bool remove_stale = true;
    std::string netcdf_path; // the series as one netCDF file there, besides any set

    // Without a log file: where the run log and the diagnostics go.
    Sinks sinks;
    int log_mode = 0;

    std::string version, command_line; // for the provenance
    const std::atomic<bool>* stop = nullptr;
    bool accuracy = false; // also the error estimate of five refined runs, into BASE.run.json
    double threshold_percent = 1;
    // Each warning of the run once it is known: loading's and the set-up's before the first
    // step, the end of the run's after the last.
    std::function<void(const std::string&)> on_warning;
};

struct RunOutcome {
    bool stopped = false;       // the stop flag ended it before the commit: nothing written
    bool already_there = false; // out_dir/directory was put in place by another writer first
    int completed_steps = 0;
    int planned_steps = 0;
    double time_s = 0;
    double wall_s = 0;
    Series series;                  // every output row and the provenance
    std::vector<std::string> files; // the outputs' paths, the summary last
    std::string accuracy_table;     // with accuracy: the table quon check --accuracy prints
    std::string accuracy_json;      // and the object BASE.run.json holds
};

// The run. Throws quon::Error when the project, a setting or the memory it needs is refused
// (and when an output would be written over an input), quon::FileError when a file cannot be
// read or written; wherever it can, before the first step.
RunOutcome run_to_outputs(const RunRequest& request);

// Every name of the set of a run's outputs for BASE, in the order the commit puts them in
// place where it has to do so one by one (the summary last).
std::vector<std::string> output_names(const std::string& base);

} // namespace quon
