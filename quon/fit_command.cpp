// quon fit: a project fitted to measured data. The command line and the project's [fit] table
// give the experiments, the free parameters and the noise; the outputs go into one directory,
// committed together with fit.json last.
#include "quon/fit_command.h"

#include "commands.h"
#include "outputs.h"

#include "frontend/signals.h"
#include "quon/files.h"
#include "quon/fit.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace quon_cli {

namespace {

// The pieces of "FILE,KEY=VALUE,...": commas inside brackets, braces or quotes stay.
std::vector<std::string> split_top(const std::string& text) {
    std::vector<std::string> out(1);
    int depth = 0;
    char quote = 0;
    for (const char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.emplace_back();
            continue;
        }
        out.back() += c;
    }
    return out;
}

quon::fit::Experiment parse_data(const std::string& text) {
    quon::fit::Experiment e;
    e.origin = "--data " + text;
    const std::vector<std::string> parts = split_top(text);
    e.data = parts[0];
    if (e.data.empty())
        quon::fit::refuse(e.origin, 0, "give the data file first: --data FILE[,KEY=VALUE...]");
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        const std::size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0)
            quon::fit::refuse(e.origin, 0,
                              "\"" + p +
                                  "\" is not KEY=VALUE (after the file: column=, zone=, "
                                  "name=, project=, own=KEY, or a project key)");
        const std::string key = p.substr(0, eq), value = p.substr(eq + 1);
        if (key == "column")
            e.column = value;
        else if (key == "zone")
            e.zone = value;
        else if (key == "name")
            e.name = value;
        else if (key == "project")
            e.project = value;
        else if (key == "own")
            e.own.push_back(value);
        else
            e.sets.push_back(p);
    }
    return e;
}

} // namespace

CLI::App* add_fit_command(CLI::App& app, FitCommandOptions& o) {
    CLI::App* cmd = app.add_subcommand(
        "fit", "fit free keys of a project to measured data, with 95 % intervals");
    cmd->add_option("PROJECT", o.project, "a .toml project (its [fit] table gives defaults)")
        ->required();
    cmd->add_option("--data", o.data,
                    "FILE[,KEY=VALUE...]: one experiment: a standard table of measurements, or a "
                    "series with column=NAME; zone=, name=, project=, own=KEY and project keys "
                    "for this experiment");
    cmd->add_option("--free", o.free, "KEY[=START][:LO:HI], a numeric key --set takes");
    cmd->add_option("--log", o.log, "fit KEY as its logarithm (positive keys are by default)");
    cmd->add_option("--noise", o.noise,
                    "relative[:R], absolute:A or counting:FLOW_L_MIN:SAMPLE_S (default relative)");
    cmd->add_option("--set", o.sets, "KEY=VALUE for every experiment");
    cmd->add_flag("--background", o.background, "fit a background per channel and experiment");
    cmd->add_flag("--skip-nan", o.skip_nan, "leave out samples with a missing value (counted)");
    cmd->add_option("--shape-factor", o.shape_factor,
                    "dynamic shape factor for mobility and aerodynamic channels");
    cmd->add_option("--profile", o.profile, "profile-likelihood interval of KEY (or all)");
    cmd->add_option("--bootstrap", o.bootstrap, "parametric bootstrap of N replicates");
    cmd->add_option("--seed", o.seed, "seed of the bootstrap's draws (default 1)");
    cmd->add_option("--jobs", o.jobs, "threads for forward runs (default: one per core)");
    cmd->add_option("--max-iterations", o.max_iterations, "iterations of the search (default 100)");
    cmd->add_option("--out", o.out, "directory for the outputs (default: PROJECT-fit beside it)");
    cmd->add_flag("--report", o.report, "write DIR/fit.report.html (tools/quon-report)");
    cmd->add_flag("--quiet", o.quiet, "no summary on standard output");
    return cmd;
}

int fit_command(const FitCommandOptions& c, const std::vector<std::string>& command_line) {
    quon::install_stop_handlers();
    quon::fit::FitOptions o;
    try {
        o = quon::fit::read_fit_table(c.project);
        if (!c.data.empty()) {
            o.experiments.clear();
            for (const std::string& d : c.data) o.experiments.push_back(parse_data(d));
        }
        if (!c.free.empty()) {
            o.free.clear();
            for (const std::string& f : c.free) o.free.push_back(quon::fit::parse_free(f));
        }
        if (!c.log.empty()) o.log_keys = c.log;
        if (!c.noise.empty()) o.noise = quon::fit::parse_noise(c.noise);
        o.sets.insert(o.sets.end(), c.sets.begin(), c.sets.end());
        o.background = o.background || c.background;
        o.skip_nan = o.skip_nan || c.skip_nan;
        if (c.shape_factor != 0) {
            if (!(c.shape_factor > 0))
                quon::fit::refuse("--shape-factor", 0, "the shape factor is above 0");
            o.shape_factor = c.shape_factor;
        }
        if (!c.profile.empty()) o.profile = c.profile;
        if (c.bootstrap >= 0) o.bootstrap = c.bootstrap;
        if (c.seed_given) o.seed = c.seed;
        if (c.jobs != 0) {
            if (c.jobs < 0) quon::fit::refuse("--jobs", 0, "give 1 or more threads");
            o.jobs = c.jobs;
        }
        if (c.max_iterations != 0) {
            if (c.max_iterations < 0) quon::fit::refuse("--max-iterations", 0, "give 1 or more");
            o.max_iterations = c.max_iterations;
        }
    } catch (const quon::Error& e) {
        return report_error(e, c.project);
    }
    o.stop = quon::stop_flag();
    if (isatty(STDERR_FILENO))
        o.progress = [](const std::string& line) {
            std::cerr << "\r\033[Kquon fit: " << line << std::flush;
        };

    std::string dir = c.out.empty() ? o.out : c.out;
    if (dir.empty()) {
        const std::filesystem::path p(c.project);
        dir = (p.parent_path() / (p.stem().string() + "-fit")).string();
    }

    quon::fit::FitResult result;
    try {
        result = quon::fit::fit(o);
    } catch (const quon::Error& e) {
        if (o.progress) std::cerr << "\r\033[K";
        if (e.kind == quon::ErrorKind::stopped) {
            std::cout.flush();
            std::cerr << "quon: the fit was interrupted; nothing was written\n";
            quon::die_by_stop_signal();
        }
        return report_error(e, c.project);
    }
    if (o.progress) std::cerr << "\r\033[K";
    for (const std::string& w : result.warnings) report_warning(w);

    std::error_code made;
    std::filesystem::create_directories(dir, made);
    std::string line;
    for (const std::string& w : command_line) line += (line.empty() ? "" : " ") + w;
    // The fit's files are one set in dir, switched in by one rename (quon/files.h).
    quon::Staging outputs;
    if (!outputs.create(dir, "fit")) {
        std::cerr << "quon: error: " << outputs.failed_path() << ": cannot be written ("
                  << std::strerror(outputs.error()) << ")\n";
        return kExitFile;
    }
    outputs.set_stop_flag(quon::stop_flag());
    std::vector<std::string> names, members;
    const auto add = [&](const std::string& name) -> std::ostream& {
        names.push_back((std::filesystem::path(dir) / name).string());
        members.push_back(name);
        return outputs.add(name);
    };
    quon::fit::write_fit_csv(result, add("fit.csv"));
    for (std::size_t e = 0; e < result.fitted.size(); ++e) {
        const std::string base =
            result.fitted.size() == 1 ? "fitted" : "fitted-" + result.fitted[e].experiment;
        std::vector<std::pair<std::string, std::string>> tables;
        std::string text;
        try {
            text = quon::fit::fitted_project_text(result, e, dir, base, tables);
        } catch (const quon::Error& err) {
            outputs.abandon();
            return report_error(err, c.project);
        }
        for (const auto& [name, table] : tables) add(name) << table;
        add(base + ".toml") << text;
    }
    quon::fit::write_fit_json(result, QUON_VERSION, line, add("fit.json"));
    if (quon::stop_requested()) {
        outputs.abandon();
        std::cerr << "quon: the fit was interrupted; nothing was written\n";
        quon::die_by_stop_signal();
    }
    outputs.set_stop_flag(nullptr);
    // The names an earlier fit into dir may have left go with it.
    for (const char* n : {"fit.csv", "fitted.toml", "fit.json"})
        if (std::find(members.begin(), members.end(), n) == members.end()) members.push_back(n);
    if (!outputs.commit_set(members)) {
        std::cerr << "quon: error: " << outputs.failed_path() << ": cannot be written ("
                  << std::strerror(outputs.error()) << ")\n";
        outputs.abandon();
        return kExitFile;
    }

    int report = kExitDone;
    if (c.report) {
        report = run_report_tool(dir);
        if (report == kExitDone)
            names.push_back((std::filesystem::path(dir) / "fit.report.html").string());
    }
    if (!c.quiet) {
        std::cout << quon::fit::format_summary(result);
        std::cout << "  wrote";
        for (const std::string& n : names) std::cout << " " << n;
        std::cout << "\n";
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "quon: error: standard output could not be written\n";
        return kExitFile;
    }
    if (report != kExitDone) return report;
    return result.converged ? kExitDone : kExitNotConverged;
}

} // namespace quon_cli
