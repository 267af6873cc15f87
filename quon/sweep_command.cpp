// quon sweep, quon collect and the hidden quon sweep-case: a base project run over variants on
// threads of this process or as one process per case under GNU parallel.
#include "sweep_command.h"

#include "commands.h"
#include "outputs.h"

#include "frontend/signals.h"
#include "quon/keyword.h"
#include "quon/accuracy.h"
#include "quon/dataset.h"
#include "quon/files.h"
#include "quon/simulation.h"
#include "quon/sweep.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace quon_cli {

namespace {

const char* kUsage = "usage: quon sweep BASE --vary KEY=LIST... [--sample latin:N --seed S] "
                     "--out DIR [--jobs N] [--engine local|parallel|slurm] [--block N] [--every S] "
                     "[--format csv,netcdf] [--dry-run] [--accuracy-sample K [--threshold P]] "
                     "[--slurm-option OPT]... [--slurm-setup LINE]... [--slurm-quon PATH]\n";

int refuse(const std::string& text) {
    std::cerr << "quon: error: " << printable(text) << "\n" << kUsage;
    return kExitRefused;
}

using quon::shell_word;

std::string absolute(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return (ec ? fs::path(path) : p).lexically_normal().string();
}

std::string self_path() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("quon") : self.string();
}

std::string job_line(const std::string& quon, const std::string& dir, int index) {
    return shell_word(quon) + " sweep-case " + shell_word(dir) + " " + std::to_string(index);
}

// Waits for the child; its exit code, or 128 + the signal that ended it. A stop of this process
// is passed on to the child, whose own stop then ends its jobs (GNU parallel sends them
// SIGTERM), so that a signal to quon alone stops the whole sweep.
int wait_for(pid_t pid) {
    int status = 0;
    int waited = 0; // 20-ms pauses since the stop was last passed on
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return 1;
        // Passed on again every second: GNU parallel ignores SIGTERM until its jobs start.
        if (quon::stop_requested() && quon::stop_signal() != 0 && waited-- <= 0) {
            kill(pid, SIGTERM);
            waited = 50;
        }
        const struct timespec pause = {0, 20000000}; // 20 ms
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

[[noreturn]] void die_stopped(const std::string& dir, const std::string& what = "sweep") {
    std::cout.flush();
    std::cerr << "quon: " << what << " " << printable(dir)
              << " stopped; the same command runs what is not done yet\n";
    std::cerr.flush();
    quon::die_by_stop_signal();
}

int collect_and_report(const std::string& dir) {
    quon::CollectResult r;
    try {
        r = quon::collect_sweep(dir, QUON_VERSION, quon::stop_flag());
    } catch (const std::exception& e) {
        report_file_error(e.what());
        return kExitFile;
    }
    if (r.stopped) die_stopped(dir, "collect of");
    std::cout << "quon: " << dir << ": " << r.done << " of " << r.cases << " cases done; wrote "
              << (fs::path(dir) / "cases-status.csv").string() << " "
              << (fs::path(dir) / "sweep-summary.csv").string();
    if (r.netcdf_written) std::cout << " " << (fs::path(dir) / "sweep.nc").string();
    if (r.netcdf_written && r.done > 0 && !r.distribution_written)
        std::cout << " (without the size distribution: the cases' grids differ)";
    std::cout << "\n";
    if (r.run == 0 && r.cases > 0)
        std::cerr << "quon: no case of " << printable(dir) << " has run yet; run them with: "
                  << printable(r.command.empty() ? "quon sweep ... --out " + shell_word(dir)
                                                 : r.command)
                  << "\n";
    else if (r.done < r.cases)
        std::cerr << "quon: " << r.cases - r.done << (r.cases - r.done == 1 ? " case" : " cases")
                  << " not done; see " << (fs::path(dir) / "cases-status.csv").string() << "\n";
    if (!standard_output_written()) return kExitFile;
    return r.done == r.cases ? kExitDone : kExitFile;
}

// The accuracy sample after the cases: the table on standard output, a case the estimate
// refused on standard error (exit 2), both in DIR/accuracy.txt.
int check_accuracy_sample(const std::string& dir, const quon::SweepSetup& setup,
                          const SweepOptions& o, int jobs) {
    quon::AccuracyOptions options;
    options.threshold = o.threshold_percent / 100;
    options.stop = quon::stop_flag();
    quon::SweepAccuracy a;
    try {
        a = quon::check_sweep_accuracy(dir, setup, o.accuracy_sample, options, jobs);
    } catch (const quon::Error& e) {
        if (e.kind == quon::ErrorKind::stopped) die_stopped(dir);
        report_file_error(e.what());
        return kExitFile;
    } catch (const std::exception& e) {
        report_file_error(e.what());
        return kExitFile;
    }
    std::cout << "\n"
              << a.text << "quon: wrote " << (fs::path(dir) / "accuracy.csv").string() << " "
              << (fs::path(dir) / "accuracy.txt").string() << "\n";
    for (const std::string& r : a.refused) std::cerr << "quon: " << printable(r) << "\n";
    if (!standard_output_written()) return kExitFile;
    return a.refused.empty() ? kExitDone : kExitRefused;
}

int run_parallel(const std::string& dir, const std::string& jobs_file, int jobs) {
    const std::string joblog = (fs::path(dir) / "parallel.joblog").string();
    const std::string jobs_text = std::to_string(jobs);
    // Jobs that ended with exit 0 in the log are not run again; failed and unstarted ones are.
    std::vector<std::string> args = {"parallel",        "--will-cite", "--joblog", joblog,
                                     "--resume-failed", "--jobs",      jobs_text,  "--halt",
                                     "never",           "-a",          jobs_file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "parallel", nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        std::cerr << "quon: error: GNU parallel cannot be started (" << std::strerror(spawned)
                  << "); install it (Debian: apt-get install parallel) or use --engine local\n";
        return -1;
    }
    return wait_for(pid);
}

// DIR/sweep.sbatch: a job array whose task t runs cases t*block .. t*block + block - 1, at most
// limit tasks at once (0: no limit), each task's output in DIR/slurm-JOB_TASK.out; the
// cluster's own #SBATCH options and set-up lines (modules to load) as given.
int write_sbatch(const std::string& dir, const std::string& quon, int cases, int limit, int block,
                 const SweepOptions& o) {
    // Blocks of cases keep the array within the usual MaxArraySize of 1001.
    if (block == 0) block = std::max(1, (cases + 999) / 1000);
    const int tasks = (cases + block - 1) / block;
    std::string text = "#!/bin/sh\n";
    text += "#SBATCH --job-name=quon-sweep\n";
    text += "#SBATCH --array=0-" + std::to_string(tasks - 1) +
            (limit > 0 ? "%" + std::to_string(limit) : std::string()) + "\n";
    text += "#SBATCH --ntasks=1\n";
    text += "#SBATCH --chdir=" + dir + "\n";
    text += "#SBATCH --output=" + dir + "/slurm-%A_%a.out\n";
    for (const std::string& option : o.slurm_options) text += "#SBATCH " + option + "\n";
    text += "# " + std::to_string(cases) + " cases of " + dir + ", " + std::to_string(block) +
            " per task; after the array: quon collect DIR. A case done already is skipped, so\n"
            "# the same array submitted again runs only what is missing.\n";
    text += "set -e\n";
    for (const std::string& line : o.slurm_setup) text += line + "\n";
    text += "set +e\n";
    text += "quon=" + shell_word(quon) + "\n";
    text += "dir=" + shell_word(dir) + "\n";
    text += "first=$((SLURM_ARRAY_TASK_ID * " + std::to_string(block) + "))\n";
    text += "last=$((first + " + std::to_string(block - 1) + "))\n";
    text += "[ \"$last\" -lt " + std::to_string(cases) + " ] || last=" + std::to_string(cases - 1) +
            "\n";
    text += "status=0\n";
    text += "c=$first\n";
    text += "while [ \"$c\" -le \"$last\" ]; do\n";
    text += "    \"$quon\" sweep-case \"$dir\" \"$c\" || status=1\n";
    text += "    c=$((c + 1))\n";
    text += "done\n";
    text += "exit $status\n";
    const std::string path = (fs::path(dir) / "sweep.sbatch").string();
    try {
        quon::write_file_whole(path, text);
    } catch (const quon::FileError& e) {
        report_file_error(e.what());
        return kExitFile;
    }
    std::cout << "quon: wrote " << path << " (" << tasks << " tasks of " << block
              << " cases); submit it with: sbatch " << shell_word(path)
              << "\nthen merge with: quon collect " << shell_word(dir) << "\n";
    return standard_output_written() ? kExitDone : kExitFile;
}

// The command as a shell would take it again, for the messages of later commands.
std::string command_text(const SweepOptions& o) {
    std::string t = "quon sweep " + shell_word(o.base);
    for (const std::string& v : o.vary) t += " --vary " + shell_word(v);
    if (!o.sample.empty()) t += " --sample " + shell_word(o.sample);
    if (o.seed_given) t += " --seed " + std::to_string(o.seed);
    t += " --out " + shell_word(o.out);
    if (o.engine != "local") t += " --engine " + shell_word(o.engine);
    if (o.every_s > 0) {
        char every[32];
        std::snprintf(every, sizeof every, "%.17g", o.every_s);
        t += " --every " + shell_word(every);
    }
    std::string formats;
    for (const std::string& f : o.formats) formats += (formats.empty() ? "" : ",") + f;
    if (!formats.empty()) t += " --format " + shell_word(formats);
    return t;
}

bool holds_control(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

} // namespace

int sweep_command(const SweepOptions& o) {
    bool netcdf = false;
    for (const std::string& f : o.formats) {
        if (f == "netcdf")
            netcdf = true;
        else if (f != "csv")
            return refuse("--format " + f + ": a sweep writes csv and, with netcdf, BASE.nc");
    }
    if (netcdf) {
        const std::string why = quon::netcdf_unavailable_reason();
        if (!why.empty()) {
            std::cerr << "quon: error: --format netcdf: " << why << "\n";
            return kExitRefused;
        }
    }
    if (o.engine != "local" && o.engine != "parallel" && o.engine != "slurm")
        return refuse("--engine " + o.engine + ": use local, parallel or slurm");
    if (o.block < 0) return refuse("--block must be at least 1");
    if (o.block > 0 && o.engine != "slurm") return refuse("--block needs --engine slurm");
    if (o.every_s != -1 && !(o.every_s > 0 && std::isfinite(o.every_s)))
        return refuse("--every must be above 0 (a finite number of seconds)");
    if (o.jobs < 0) return refuse("--jobs must be at least 1");
    if (o.seed_given && o.sample.empty()) return refuse("--seed needs --sample latin:N");
    if (o.accuracy_sample < 0) return refuse("--accuracy-sample must be at least 1");
    if (o.threshold_given && o.accuracy_sample == 0)
        return refuse("--threshold needs --accuracy-sample K");
    if (!(o.threshold_percent > 0) || !std::isfinite(o.threshold_percent))
        return refuse("--threshold must be a percentage above 0");
    // The sample runs in this process after the cases; an array submitted for later has none.
    if (o.accuracy_sample > 0 && (o.engine == "slurm" || o.dry_run))
        return refuse("--accuracy-sample runs after the cases in this process: not with " +
                      std::string(o.dry_run ? "--dry-run" : "--engine slurm") +
                      "; once the cases are done, the same sweep with --engine local skips them "
                      "and checks the sample");
    const bool slurm_given =
        !o.slurm_options.empty() || !o.slurm_setup.empty() || !o.slurm_quon.empty();
    if (slurm_given && o.engine != "slurm")
        return refuse("--slurm-option, --slurm-setup and --slurm-quon need --engine slurm");
    // One line each in the job script: a line break would start a line of its own.
    for (const auto* list : {&o.slurm_options, &o.slurm_setup})
        for (const std::string& line : *list)
            if (holds_control(line))
                return refuse("--slurm-option and --slurm-setup take one line each, without "
                              "control characters");
    for (const std::string& option : o.slurm_options)
        if (option.rfind("--", 0) != 0)
            return refuse("--slurm-option " + option +
                          ": give an sbatch option as it is written "
                          "after #SBATCH, for example --time=02:00:00");

    quon::SweepSetup setup;
    try {
        std::vector<quon::SweepAxis> axes;
        for (const std::string& v : o.vary) axes.push_back(quon::parse_vary(v));
        setup.plan = o.sample.empty()
                         ? quon::full_grid(axes)
                         : quon::latin_hypercube(axes, quon::parse_sample(o.sample), o.seed);
    } catch (const quon::SweepError& e) {
        return refuse(e.what());
    }
    setup.base = absolute(o.base);
    setup.every_s = o.every_s;
    setup.netcdf = netcdf;
    setup.version = QUON_VERSION;
    setup.command = command_text(o);
    const std::string dir = absolute(o.out);

    // sbatch reads #SBATCH lines without a shell: the directory goes there as it is.
    if (o.engine == "slurm" && dir.find_first_of(" \t\n'\"\\%$`") != std::string::npos)
        return refuse("--engine slurm needs a sweep directory without spaces, quotes, '%' or "
                      "'$' in its path: " +
                      dir);

    const int cases = static_cast<int>(setup.plan.values.size());
    const int jobs =
        o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Every key and value against the base, and the memory of the cases that run here at once,
    // before anything is written: a bad one refuses the sweep, not each of its cases.
    try {
        const bool here = !o.dry_run && o.engine != "slurm";
        quon::check_sweep(setup, here ? std::min(jobs, cases) : 0, quon::stop_flag());
    } catch (const quon::SweepError& e) {
        return refuse(e.what());
    }
    if (quon::stop_requested()) die_stopped(dir);
    try {
        quon::prepare_sweep(dir, setup);
    } catch (const quon::SweepError& e) {
        return refuse(e.what());
    } catch (const std::exception& e) {
        report_file_error(e.what());
        return kExitFile;
    }

    const std::string quon = o.slurm_quon.empty() ? self_path() : o.slurm_quon;
    if (o.dry_run) {
        for (int c = 0; c < cases && std::cout; ++c) std::cout << job_line(quon, dir, c) << "\n";
        return standard_output_written() ? kExitDone : kExitFile;
    }

    if (o.engine == "slurm") return write_sbatch(dir, quon, cases, o.jobs, o.block, o);

    if (o.engine == "local") {
        const std::vector<quon::CaseOutcome> outcomes =
            quon::run_sweep_local(dir, setup, jobs, quon::stop_flag());
        if (quon::stop_requested()) die_stopped(dir);
        for (int c = 0; c < cases; ++c)
            if (outcomes[c] == quon::CaseOutcome::refused ||
                outcomes[c] == quon::CaseOutcome::failed)
                std::cerr << "quon: case " << c << " not done (see "
                          << printable(
                                 (fs::path(dir) / (quon::case_dir_name(c) + ".error")).string())
                          << ")\n";
    } else {
        std::string list;
        for (int c = 0; c < cases; ++c) list += job_line(quon, dir, c) + "\n";
        const std::string jobs_file = (fs::path(dir) / "parallel.jobs").string();
        try {
            quon::write_file_whole(jobs_file, list);
        } catch (const quon::FileError& e) {
            report_file_error(e.what());
            return kExitFile;
        }
        if (quon::stop_requested()) die_stopped(dir);
        if (run_parallel(dir, jobs_file, jobs) < 0) return kExitFile;
        if (quon::stop_requested()) die_stopped(dir);
    }
    const int collected = collect_and_report(dir);
    if (o.accuracy_sample == 0) return collected;
    const int checked = check_accuracy_sample(dir, setup, o, jobs);
    return collected != kExitDone ? collected : checked;
}

int sweep_case_command(const std::string& dir, int index) {
    quon::SweepSetup setup;
    try {
        setup = quon::read_sweep(dir);
    } catch (const std::exception& e) {
        report_file_error(e.what());
        return kExitFile;
    }
    if (index < 0 || index >= static_cast<int>(setup.plan.values.size())) {
        report_file_error(dir + " has no case " + std::to_string(index));
        return kExitRefused;
    }
    setup.version = QUON_VERSION;
    const quon::CaseOutcome outcome = quon::run_sweep_case(dir, setup, index, quon::stop_flag());
    switch (outcome) {
    case quon::CaseOutcome::done:
    case quon::CaseOutcome::already_done:
        return kExitDone;
    case quon::CaseOutcome::stopped:
        die_stopped(dir, "case " + std::to_string(index) + " of");
    case quon::CaseOutcome::refused:
    case quon::CaseOutcome::failed:
        break;
    }
    std::cerr << "quon: case " << index << " not done (see "
              << printable((fs::path(dir) / (quon::case_dir_name(index) + ".error")).string())
              << ")\n";
    return outcome == quon::CaseOutcome::refused ? kExitRefused : kExitFile;
}

int collect_command(const std::string& dir) {
    return collect_and_report(absolute(dir));
}

} // namespace quon_cli
