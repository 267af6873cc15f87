// quon import: an instrument export read into quon's standard table of measurements.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace quon_cli {

struct ImportCommandOptions {
    std::string file;
    std::string output; // "" beside FILE, "-" standard output
    bool force = false;
    std::string instrument = "auto";
    double density_g_cm3 = 0;
    double shape_factor = 0;
    std::string timezone;
    std::string start;
    double sample_s = 0;
    std::string stamp;
    std::string date_order;
    std::string counts;
    bool skip_nan = false;
    double open_edge_um = 0;
    std::string zone;
    std::string diameter_type;
    bool geometric = false;
    std::string optical_table;
    std::string at;
};

// Adds the subcommand and its options to app; the options land in o.
CLI::App* add_import_command(CLI::App& app, ImportCommandOptions& o);
int import_command(const ImportCommandOptions& o);

} // namespace quon_cli
