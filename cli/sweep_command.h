// quon sweep, quon collect and quon sweep-case (the one case a job of an engine runs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quon_cli {

struct SweepOptions {
    std::string base;
    std::vector<std::string> vary;
    std::string sample; // "latin:N" or "monte-carlo:N", empty for the full grid
    std::uint64_t seed = 0;
    bool seed_given = false;
    std::vector<std::string> correlate; // KEY1,KEY2=RHO
    std::string keep;                   // --keep LIST; empty: every file
    std::string out;
    int jobs = 0; // 0: one per hardware thread
    std::string engine = "local";
    double every_s = -1;
    std::vector<std::string> formats;
    bool dry_run = false;
    int block = 0;           // cases per Slurm array task; 0: enough to keep 1000 tasks or fewer
    int accuracy_sample = 0; // cases whose grid and step errors are estimated after the sweep
    double threshold_percent = 1.0;
    bool threshold_given = false;
    std::vector<std::string> slurm_options; // "#SBATCH OPTION" lines: time, partition, account
    std::vector<std::string> slurm_setup;   // shell lines before the cases (module load ...)
    std::string slurm_quon;                 // quon's path on the cluster's nodes
};

int sweep_command(const SweepOptions& options);
int sweep_case_command(const std::string& dir, int index);
int collect_command(const std::string& dir);

} // namespace quon_cli
