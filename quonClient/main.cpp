// quonClient FILE [OPTION]: one coagulation run of the project FILE, results beside it.
#include "frontend/paths.h"
#include "frontend/standard_streams.h"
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
    for (const char* line : lines) {
        std::fputs(line, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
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

// The run itself; a FATAL diagnostic arrives as quon::Error, already reported.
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

    if (results_path == project_path) quon::refuse_same_file(context, project_path);

    std::ofstream results(results_path);
    if (!results.is_open()) return failed_to_open(results_path);

    quon::Run run(context, inputs);
    run.add_observer(quon::results_observer(results));
    if (quon::standard_error_is_terminal()) run.add_observer(quon::terminal_progress());
    run.prepare();
    run.advance(run.planned_steps());
    run.finish();

    results.close();
    if (results.fail()) quon::report_results_write_failure(context, results_path);
    log.close();
    return results.fail() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print_usage();
        return 0;
    }
    quon::Context context;
    context.sinks = quon::standard_sinks();
    quon::LogFile log;
    try {
        return run_client(context, log, argc, argv);
    } catch (const quon::Error&) {
        return 2;
    }
}
