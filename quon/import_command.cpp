// quon import: reads an instrument export (or a standard table), converts what it states into
// dN/dlog10Dp in #/cm3 per channel at mid-sample times, and writes quon's standard table.
#include "import_command.h"

#include "commands.h"
#include "outputs.h"

#include "quon/files.h"
#include "quon/measurements.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace quon_cli {

namespace m = quon::measure;

CLI::App* add_import_command(CLI::App& app, ImportCommandOptions& o) {
    CLI::App* cmd = app.add_subcommand(
        "import", "read an instrument export into quon's standard table of measurements");
    cmd->add_option("FILE", o.file, "the instrument's export file (or a standard table)")
        ->required();
    cmd->add_option("-o,--output", o.output,
                    "the table to write (default: FILE with .measured.csv beside it; - for "
                    "standard output)");
    cmd->add_flag("--force", o.force, "replace an existing output file");
    cmd->add_option("--instrument", o.instrument,
                    "the layout: auto (recognise it) or one of " + m::layout_names().substr(6));
    cmd->add_option("--density", o.density_g_cm3,
                    "particle density, g/cm3: needed to turn a Weight of mass into number and "
                    "aerodynamic diameters into geometric ones");
    cmd->add_option("--shape-factor", o.shape_factor,
                    "dynamic shape factor (1 for spheres): needed with --geometric for "
                    "aerodynamic and mobility diameters");
    cmd->add_option("--timezone", o.timezone,
                    "zone of file times that carry none: UTC or an offset such as +01:00");
    cmd->add_option("--start", o.start,
                    "ISO 8601 time with its UTC offset that is t = 0 (writes time_s)");
    cmd->add_option("--sample-s", o.sample_s,
                    "seconds each sample lasts, where the file does not say");
    cmd->add_option("--stamp", o.stamp,
                    "where the file's time stamps lie in each sample, where the layout does not "
                    "say: start, middle or end");
    cmd->add_option("--date-order", o.date_order,
                    "how dates with / are read when no day above 12 shows it: mdy or dmy");
    cmd->add_option("--counts", o.counts,
                    "GRIMM software exports that do not say: differential or cumulative");
    cmd->add_flag("--skip-nan", o.skip_nan,
                  "leave out samples with a missing value (counted) instead of refusing them");
    cmd->add_option("--open-edge", o.open_edge_um,
                    "um: the missing edge of an open channel (counts above or below a size)");
    cmd->add_option("--zone", o.zone, "the zone the samples were taken in");
    cmd->add_option("--diameter-type", o.diameter_type,
                    "what the file's diameters are, where the file does not say: mobility, "
                    "aerodynamic, optical or geometric");
    cmd->add_flag("--geometric", o.geometric,
                  "convert the channel edges to geometric (volume-equivalent) diameters");
    cmd->add_option("--optical-table", o.optical_table,
                    "CSV optical_um,geometric_um for the particles' refractive index: needed "
                    "with --geometric for optical diameters");
    cmd->add_option("--at", o.at,
                    "write only the sample that covers this time (seconds since --start, or an "
                    "ISO 8601 time)");
    return cmd;
}

namespace {

int refused(const std::string& text) {
    std::cerr << "quon: error: " << text << "\n";
    return kExitRefused;
}

int report(const quon::Error& e) {
    std::cerr << "quon: error: " << e.what() << "\n";
    return e.kind == quon::ErrorKind::unreadable ? kExitFile : kExitRefused;
}

} // namespace

int import_command(const ImportCommandOptions& o) {
    m::ImportOptions io;
    if (!m::parse_layout(o.instrument, io.layout))
        return refused("--instrument " + o.instrument + ": the layouts are " + m::layout_names());
    if (o.density_g_cm3 < 0 || o.shape_factor < 0 || o.sample_s < 0 || o.open_edge_um < 0)
        return refused("--density, --shape-factor, --sample-s and --open-edge take values above 0");
    io.density_g_cm3 = o.density_g_cm3;
    io.shape_factor = o.shape_factor;
    io.timezone = o.timezone;
    io.start = o.start;
    io.sample_s = o.sample_s;
    io.skip_nan = o.skip_nan;
    io.open_edge_um = o.open_edge_um;
    io.zone = o.zone;
    io.to_geometric = o.geometric;
    if (!o.stamp.empty()) {
        if (o.stamp == "start")
            io.stamp = m::Stamp::start;
        else if (o.stamp == "middle")
            io.stamp = m::Stamp::middle;
        else if (o.stamp == "end")
            io.stamp = m::Stamp::end;
        else
            return refused("--stamp " + o.stamp + ": it is start, middle or end");
    }
    if (!o.date_order.empty()) {
        if (o.date_order == "mdy")
            io.date_order = m::DateOrder::mdy;
        else if (o.date_order == "dmy")
            io.date_order = m::DateOrder::dmy;
        else
            return refused("--date-order " + o.date_order + ": it is mdy or dmy");
    }
    if (!o.counts.empty()) {
        if (o.counts == "differential")
            io.counts = m::Counts::differential;
        else if (o.counts == "cumulative")
            io.counts = m::Counts::cumulative;
        else
            return refused("--counts " + o.counts + ": it is differential or cumulative");
    }
    if (!o.diameter_type.empty()) {
        if (!m::parse_diameter_type(o.diameter_type, io.diameter_type))
            return refused("--diameter-type " + o.diameter_type +
                           ": it is mobility, aerodynamic, optical or geometric");
        io.diameter_type_given = true;
    }

    std::string out = o.output;
    if (out.empty()) {
        std::filesystem::path p(o.file);
        out = (p.parent_path() / (p.stem().string() + ".measured.csv")).string();
    }
    if (out != "-" && quon::same_file(o.file, out))
        return refused(out + " is the file being read; give another -o");
    if (out != "-" && !o.force && std::filesystem::exists(out))
        return refused(out + " exists; give --force to replace it");

    m::MeasuredTable table;
    try {
        if (!o.optical_table.empty()) {
            std::ifstream in(o.optical_table, std::ios::binary);
            if (!in) {
                std::cerr << "quon: error: " << o.optical_table << ": cannot be read\n";
                return kExitFile;
            }
            io.optical_table = m::read_optical_table(in, o.optical_table);
            io.optical_table_name = o.optical_table;
        }
        table = m::import_file(o.file, io);
        if (!o.at.empty()) {
            double t = 0;
            m::TimePoint when;
            std::string why;
            std::size_t used = 0;
            bool seconds = false;
            try {
                t = std::stod(o.at, &used);
                seconds = used == o.at.size();
            } catch (const std::exception&) {
                seconds = false;
            }
            if (!seconds) {
                if (!m::parse_iso8601(o.at, when, why, true)) return refused("--at: " + why);
                if (!table.has_time_s)
                    return refused("--at " + o.at +
                                   ": give --start as well, so that the file's "
                                   "times and this one are on one clock");
                const m::TimePoint start = table.spectra.front().time;
                t = table.spectra.front().time_s + m::seconds_between(start, when);
            }
            const m::Spectrum chosen = m::sample_at(table, t, o.zone, o.file);
            table.spectra = {chosen};
            table.set("selected_sample", "the sample covering " + o.at + " (--at)");
        }
    } catch (const quon::Error& e) {
        return report(e);
    }

    for (const std::string& w : table.warnings) report_warning(w);
    const m::Spectrum& first = table.spectra.front();
    const std::string summary =
        "quon: read " + std::to_string(table.spectra.size()) + " sample(s) of " +
        std::to_string(first.channels.size()) + " channels (" +
        (table.find("layout") ? *table.find("layout") : std::string("table")) + ", " +
        m::name(first.diameter_type) + " diameters) from " + o.file;
    if (out == "-") {
        m::write_table(std::cout, table);
        std::cout.flush();
        std::cerr << summary << "\n";
        return std::cout ? kExitDone : kExitFile;
    }
    std::ostringstream text;
    m::write_table(text, table);
    try {
        // Without --force the table is made only where none is, in one step.
        if (o.force) {
            quon::write_file_whole(out, text.str());
        } else if (!quon::create_file_whole(out, text.str())) {
            return refused(out + " exists; give --force to replace it");
        }
    } catch (const quon::FileError& e) {
        report_file_error(e.what());
        return kExitFile;
    }
    std::cout << summary << "\n";
    if (const std::string* open = table.find("open_channel"))
        std::cout << "quon: " << *open << "\n";
    std::cout << "quon: wrote " << out << "\n";
    return kExitDone;
}

} // namespace quon_cli
