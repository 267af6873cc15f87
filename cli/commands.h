// The subcommands of quon and what they share: the exit codes of the README's table, the
// message forms, and the output set of a run.
#pragma once

#include "quon/error.h"
#include "quon/simulation.h"

#include <string>
#include <vector>

namespace quon_cli {

constexpr int kExitDone = 0;
constexpr int kExitFile = 1;    // a file cannot be read or written
constexpr int kExitRefused = 2; // a refused project, command line or --set value

struct RunOptions {
    std::string project;
    double every_s = -1; // below 0: the project's own
    std::vector<std::string> formats;
    std::string out_dir;
    std::vector<std::string> sets;
    std::string log_file;
    int detail = -1; // below 0: the project's own
    bool quiet = false;
    bool report = false;
    bool accuracy = false;
    double threshold_percent = 1.0;
    bool exposure = false; // exposure metrics whether or not the project asks for them
};

struct CheckOptions {
    std::string project;
    std::vector<std::string> sets;
    bool accuracy = false;
    double threshold_percent = 1.0;
};

struct ConvertOptions {
    std::string project;
    std::string output;
    bool force = false;
    int to = 0;                     // the keyword format to write; 0: 1 for .qprj, 2 for .toml
    std::string zone_name = "room"; // the one zone's name in format 2
};

int run_command(const RunOptions& options, const std::vector<std::string>& command_line);
int check_command(const CheckOptions& options);
int convert_command(const ConvertOptions& options);

// "quon: error: FILE:LINE: text" for a refusal; the exit code it stands for.
int report_error(const quon::Error& e, const std::string& project_path);
void report_warning(const std::string& text);
// "quon: error: TEXT" (a file that cannot be read or written, a stopped command's reason).
void report_file_error(const std::string& text);
// Every message of quon goes through this: control bytes and bytes that are not UTF-8
// escaped (a newline, a terminal's escape sequence), an overlong text cut in its middle.
std::string printable(const std::string& text);
// Standard output flushed; false, said on standard error, when it could not be written.
bool standard_output_written();

// The project's base name and the directory its outputs go to.
std::string base_name(const std::string& path);
std::string output_dir(const std::string& project, const std::string& out_dir);

} // namespace quon_cli
