// quonClient FILE [OPTION]: one coagulation run of the project FILE, results beside it.
#include "quon/frontend/paths.h"
#include "quon/frontend/signals.h"
#include "quon/frontend/standard_streams.h"
#include "quon/files.h"
#include "quon/run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

void print_usage() {
    static const char* const lines[] = {
        "Usage: quonClient [FILE] [OPTION]",
        "Run single zone coagulation on input FILE with logging OPTION.",
        "FILE    Name of input file with .qprj extension",
        "OPTION  0, no logging",
        "        1, log to stdout",
        "        2, log to file.xlog",
        "        3, log to stdout and .xlog file",
    };
    for (const char* line : lines) quon::write_standard_output(std::string(line) + "\n");
}

// atoi, then the unsigned comparison with 3: negative and large values give 3.
int log_mode_of(const char* option) {
    const unsigned mode = static_cast<unsigned>(static_cast<int>(std::strtol(option, nullptr, 10)));
    return mode > 3 ? 3 : static_cast<int>(mode);
}

int failed_to_open(const std::string& path) {
    std::fputs("Failed to open file: ", stderr);
    std::fputs(path.c_str(), stderr);
    return 1;
}

// A run that stopped before its results were committed: by a stop signal, which it reports and
// then dies by, or by a failed write of standard output or the log (exit 1).
int stopped(quon::Context& context, const quon::Run& run, quon::LogFile& log,
            quon::AtomicFile& results) {
    results.abandon();
    if (quon::stop_signal() != 0) {
        context.sinks.err("interrupted at step " + std::to_string(run.completed_steps()) + " of " +
                          std::to_string(run.planned_steps()) + "\n");
        log.close();
        quon::die_by_stop_signal();
    }
    if (const auto failure = quon::first_write_failure())
        quon::report_write_failure(context, *failure);
    log.close();
    return 1;
}

// The run itself; a FATAL diagnostic arrives as quon::Error, already reported, and the results
// file is abandoned as it unwinds.
int run_client(quon::Context& context, quon::LogFile& log, int argc, char** argv) {
    const quon::PathParts parts = quon::split_path(context, argv[1]);
    const std::string ext = parts.ext.empty() ? ".qprj" : parts.ext;
    log.open(context, argc > 2 ? log_mode_of(argv[2]) : 1);
    const std::string project_path =
        quon::merge_path(context, parts.drive, parts.dir, parts.base, ext, parts.separator);
    const std::string results_path =
        quon::merge_path(context, parts.drive, parts.dir, parts.base, ".qsim", parts.separator);

    std::ifstream project(project_path);
    if (!project.is_open()) return failed_to_open(project_path);
    const quon::Inputs inputs = quon::load_legacy_project(context, project, project_path);
    project.close();

    // A results name that is a link (or a second name) of the project is the project too.
    if (results_path == project_path || quon::same_file(results_path, project_path))
        quon::refuse_same_file(context, project_path);

    quon::AtomicFile results;
    if (!results.open(results_path)) return failed_to_open(results_path);

    quon::Run run(context, inputs);
    run.set_stop_flag(quon::stop_flag());
    run.add_observer(quon::results_observer(results.stream()));
    if (quon::standard_error_is_terminal()) run.add_observer(quon::terminal_progress());
    if (!run.prepare() || !run.advance(run.planned_steps()) || quon::stop_requested())
        return stopped(context, run, log, results);
    run.finish();
    if (!log.flush() || quon::stop_requested()) return stopped(context, run, log, results);

    const bool written = results.commit();
    if (!written) quon::report_results_write_failure(context, results_path);
    log.close();
    return written ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    quon::secure_standard_descriptors();
    quon::install_stop_handlers();
    quon::Context context;
    context.sinks = quon::standard_sinks();
    if (argc < 2) {
        print_usage();
        const auto failure = quon::first_write_failure();
        if (failure) quon::report_write_failure(context, *failure);
        return failure ? 1 : 0;
    }
    quon::LogFile log;
    try {
        return run_client(context, log, argc, argv);
    } catch (const quon::Error&) {
        return 2;
    }
}
