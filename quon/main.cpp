// quon: the researcher's front end. Parses the command line, hands each subcommand its
// options, and maps the outcome to the exit codes of the README's table.
#include "frontend/signals.h"
#include "frontend/standard_streams.h"
#include "quon/commands.h"
#include "quon/fit_command.h"
#include "quon/import_command.h"
#include "quon/sweep_command.h"
#include "src/revision.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

// A command-line error: the message, then the usage line of the subcommand it concerns.
int usage_error(const CLI::App& app, const CLI::ParseError& e) {
    std::cerr << "quon: error: " << e.what() << "\n";
    const CLI::App* at = &app;
    for (const CLI::App* sub : app.get_subcommands()) at = sub;
    // The program's name with the subcommand's, as it is typed: "quon run PROJECT".
    std::string command = "quon";
    if (at != &app) command += " " + at->get_name();
    std::string line = command + (at == &app ? " SUBCOMMAND" : "");
    for (const CLI::Option* option : at->get_options())
        if (option->get_positional()) line += " " + option->get_name();
    std::cerr << "usage: " << line << " [OPTIONS] (" << command << " --help lists them)\n";
    return quon_cli::kExitRefused;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard stream must not become an output.
    quon::secure_standard_descriptors();
    // Every subcommand: a stop ends it at its next boundary, and a closed pipe is a failed
    // write (quon sweep --dry-run | head -1) rather than a death by SIGPIPE.
    quon::install_stop_handlers();

    CLI::App app{"quon: coagulation, deposition and ventilation of an aerosol in a well-mixed "
                 "indoor zone"};
    app.name("quon");
    app.set_version_flag("--version", std::string("quon ") + QUON_VERSION + " (revision " +
                                          quon::source_revision() + ")");
    app.require_subcommand(1, 1);

    quon_cli::RunOptions run;
    CLI::App* run_cmd = app.add_subcommand("run", "run a project and write its series");
    run_cmd->add_option("PROJECT", run.project, "a .qprj or .toml project file")->required();
    run_cmd->add_option(
        "--every", run.every_s,
        "seconds between output times (default: the project's, else start and end)");
    run_cmd->add_option("--format", run.formats, "csv, netcdf, qsim (comma-separated)")
        ->delimiter(',');
    run_cmd->add_option("--out", run.out_dir,
                        "directory for the outputs (default: beside PROJECT)");
    run_cmd->add_option("--set", run.sets, "KEY=VALUE, a dotted key of the keyword format");
    run_cmd->add_option("--log", run.log_file, "write the run log to FILE");
    run_cmd->add_option("--detail", run.detail, "detail bits of the run log (needs --log)");
    run_cmd->add_flag("--quiet", run.quiet, "no end-of-run report on standard output");
    run_cmd->add_flag("--report", run.report, "write BASE.report.html after the run");
    run_cmd->add_flag("--exposure", run.exposure,
                      "measure exposure (BASE.exposure.csv) with the project's [exposure] "
                      "settings or their defaults, also where the project does not ask for it");
    run_cmd->add_flag("--accuracy", run.accuracy,
                      "also estimate the grid and step errors (five more runs) into BASE.run.json");
    run_cmd->add_option("--threshold", run.threshold_percent,
                        "with --accuracy: flag estimated errors above this many percent");

    quon_cli::CheckOptions check;
    CLI::App* check_cmd =
        app.add_subcommand("check", "load and set up a project without running it");
    check_cmd->add_option("PROJECT", check.project, "a .qprj or .toml project file")->required();
    check_cmd->add_option("--set", check.sets, "KEY=VALUE, a dotted key of the keyword format");
    check_cmd->add_flag("--accuracy", check.accuracy,
                        "estimate the grid and step errors from refined runs");
    check_cmd->add_option("--threshold", check.threshold_percent,
                          "flag estimated errors above this many percent (default 1)");

    quon_cli::ConvertOptions convert;
    CLI::App* convert_cmd =
        app.add_subcommand("convert", "write the keyword form of a legacy .qprj project, or "
                                      "upgrade a keyword project of format 1 to format 2");
    convert_cmd->add_option("PROJECT", convert.project, "the .qprj or format-1 .toml file")
        ->required();
    convert_cmd->add_option("-o,--output", convert.output,
                            "the .toml file to write (default: beside PROJECT, NAME.toml for a "
                            ".qprj, NAME.format2.toml for a .toml; - for standard output)");
    convert_cmd->add_flag("--force", convert.force, "replace an existing output file");
    convert_cmd
        ->add_option("--to", convert.to,
                     "the keyword format to write: 1 (one zone) or 2 (zones); default 1 for a "
                     ".qprj, 2 for a .toml")
        ->check(CLI::IsMember({1, 2}));
    convert_cmd->add_option("--zone-name", convert.zone_name,
                            "the name of the one zone in format 2 (default room)");

    quon_cli::SweepOptions sweep;
    CLI::App* sweep_cmd = app.add_subcommand("sweep", "run a base project over many variants");
    sweep_cmd->add_option("BASE", sweep.base, "the base project (.toml or .qprj)")->required();
    sweep_cmd->add_option("--vary", sweep.vary, "KEY=v1,v2,... or KEY=lin:LO:HI:N or log:LO:HI:N")
        ->required();
    sweep_cmd->add_option("--sample", sweep.sample, "latin:N, a Latin-hypercube sample of N cases");
    sweep_cmd->add_option("--seed", sweep.seed, "seed of the sample (default 0)")
        ->each([&sweep](const std::string&) { sweep.seed_given = true; });
    sweep_cmd->add_option("--out", sweep.out, "the sweep directory")->required();
    sweep_cmd->add_option("--jobs", sweep.jobs, "cases at once (default: one per core)");
    sweep_cmd->add_option(
        "--engine", sweep.engine,
        "local (threads), parallel (GNU parallel) or slurm (writes DIR/sweep.sbatch)");
    sweep_cmd->add_option("--block", sweep.block, "cases per Slurm array task");
    sweep_cmd->add_option("--every", sweep.every_s, "seconds between output times of each case");
    sweep_cmd->add_option("--format", sweep.formats, "csv, netcdf (comma-separated)")
        ->delimiter(',');
    sweep_cmd->add_flag("--dry-run", sweep.dry_run,
                        "write the sweep directory's plan and print one command per case");
    sweep_cmd->add_option("--accuracy-sample", sweep.accuracy_sample,
                          "after the cases, estimate the grid and step errors of K cases spread "
                          "over the sweep (DIR/accuracy.csv, DIR/accuracy.txt)");
    sweep_cmd
        ->add_option("--threshold", sweep.threshold_percent,
                     "with --accuracy-sample: flag estimated errors above this many percent "
                     "(default 1)")
        ->each([&sweep](const std::string&) { sweep.threshold_given = true; });
    sweep_cmd
        ->add_option("--slurm-option", sweep.slurm_options,
                     "with --engine slurm: an #SBATCH option of the cluster (--time=02:00:00, "
                     "--partition=P, --account=A, --mem=4G); repeat for more")
        ->allow_extra_args(false);
    sweep_cmd->add_option("--slurm-setup", sweep.slurm_setup,
                          "with --engine slurm: a shell line each task runs first (module load "
                          "netcdf); repeat for more");
    sweep_cmd->add_option("--slurm-quon", sweep.slurm_quon,
                          "with --engine slurm: the path of quon on the nodes (a shared file "
                          "system); default this quon");

    std::string collect_dir;
    CLI::App* collect_cmd =
        app.add_subcommand("collect", "merge a sweep's cases into sweep.nc and sweep-summary.csv");
    collect_cmd->add_option("DIR", collect_dir, "the sweep directory")->required();

    quon_cli::FitCommandOptions fit_options;
    CLI::App* fit_cmd = quon_cli::add_fit_command(app, fit_options);
    fit_cmd->get_option("--seed")->each(
        [&fit_options](const std::string&) { fit_options.seed_given = true; });

    quon_cli::ImportCommandOptions import_options;
    CLI::App* import_cmd = quon_cli::add_import_command(app, import_options);

    std::string case_dir;
    int case_index = -1;
    CLI::App* case_cmd = app.add_subcommand("sweep-case", "run one case of a prepared sweep");
    case_cmd->group(""); // a job of an engine, not for typing
    case_cmd->add_option("DIR", case_dir, "the sweep directory")->required();
    case_cmd->add_option("CASE", case_index, "the case number")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e); // --version
        return usage_error(app, e);
    }

    std::vector<std::string> words(argv, argv + argc);
    if (run_cmd->parsed()) return quon_cli::run_command(run, words);
    if (check_cmd->parsed()) return quon_cli::check_command(check);
    if (convert_cmd->parsed()) return quon_cli::convert_command(convert);
    if (sweep_cmd->parsed()) return quon_cli::sweep_command(sweep);
    if (collect_cmd->parsed()) return quon_cli::collect_command(collect_dir);
    if (case_cmd->parsed()) return quon_cli::sweep_case_command(case_dir, case_index);
    if (import_cmd->parsed()) return quon_cli::import_command(import_options);
    if (fit_cmd->parsed()) return quon_cli::fit_command(fit_options, words);
    return quon_cli::kExitRefused;
}
