// quonClient FILE [OPTION]: one coagulation run of the project FILE, results beside it.
#include "quonCommon/error.h"
#include "quonCommon/paths.h"
#include "src/log.h"
#include "src/messages.h"
#include "src/model.h"
#include "src/quonLibrary.h"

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

[[noreturn]] void failed_to_open(const std::string& path) {
    std::fputs("Failed to open file: ", stderr);
    std::fputs(path.c_str(), stderr);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print_usage();
        return 0;
    }

    const PathParts parts = pathsplit(argv[1]);
    const std::string ext = parts.ext.empty() ? ".qprj" : parts.ext;
    log_open(argc > 2 ? log_mode_of(argv[2]) : 1);
    const std::string projectPath = PathMerge(parts.drive, parts.dir, parts.base, ext);
    const std::string resultsPath = PathMerge(parts.drive, parts.dir, parts.base, ".qsim");

    std::ifstream project(projectPath);
    if (!project.is_open()) failed_to_open(projectPath);
    load_project(project, projectPath);
    project.close();

    if (resultsPath == projectPath)
        error(LEVEL_FATAL, kLibrarySource, kLineSameFile,
              "The results would overwrite the project file ", projectPath.c_str(),
              "; give the project file another extension than .qsim.", "");

    std::ofstream results(resultsPath);
    if (!results.is_open()) failed_to_open(resultsPath);
    resultsStream = &results;

    alloc_arrays();
    air_properties();
    zone_properties();
    bin_properties();
    deposition_rates(model._depMethod);
    volume_fractions();
    initial_distribution();
    kernel_rates(model._kernelType);
    solveQuon();
    finish_quon();

    results.close();
    if (results.fail())
        error(LEVEL_ERROR, kLibrarySource, kLineResultsWrite, "Could not write the results file ",
              resultsPath.c_str(), " completely.", "");
    log_close();
    return results.fail() ? 1 : 0;
}
