// quon fit: the options of the command line (the project's [fit] table gives what they leave
// out) and the command.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quon_cli {

// The search stopped without meeting its stop rule (its outputs are written, flagged).
constexpr int kExitNotConverged = 3;

struct FitCommandOptions {
    std::string project;
    std::vector<std::string> data, free, log, sets, profile;
    std::string noise, out;
    bool background = false, skip_nan = false, report = false, quiet = false;
    double shape_factor = 0;
    int bootstrap = -1; // below 0: the [fit] table's
    std::uint64_t seed = 1;
    bool seed_given = false;
    int jobs = 0, max_iterations = 0;
};

CLI::App* add_fit_command(CLI::App& app, FitCommandOptions& options);
int fit_command(const FitCommandOptions& options, const std::vector<std::string>& command_line);

} // namespace quon_cli
