// quon run: a project run through the library's run sequence (quon/run_outputs.h), its outputs
// committed together, and a short report of where the particles went.
#include "commands.h"
#include "outputs.h"

#include "quon/frontend/signals.h"
#include "quon/keyword.h"
#include "quon/accuracy.h"
#include "quon/dataset.h"
#include "quon/run_outputs.h"
#include "quon/series.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

namespace quon_cli {

namespace {

const std::set<std::string> kFormats = {"csv", "netcdf", "qsim"};

std::string share(double part, double whole) {
    char text[32];
    if (!(whole > 0)) return "";
    double percent = 100 * part / whole;
    if (!std::isfinite(percent)) percent = 100 * (part / whole); // a part near the top of the range
    std::snprintf(text, sizeof text, " (%.1f %%)", percent);
    return text;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

std::string duration(double s) {
    char text[32];
    if (s >= 3600 && std::fmod(s, 3600) == 0)
        std::snprintf(text, sizeof text, "%g h", s / 3600);
    else if (s >= 60 && std::fmod(s, 60) == 0)
        std::snprintf(text, sizeof text, "%g min", s / 60);
    else
        std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// The exposure of each zone and occupant: the number and PM2.5 by their peak, average and
// highest rolling average; what each occupant breathed in and deposited.
void exposure_report(const quon::Series& series) {
    const quon::ExposureResults& e = series.exposure;
    if (!e.present) return;
    std::cout << "  exposure, from every step: TWA over " << duration(e.average_over_s);
    if (e.average_over_s > e.covered_s) std::cout << " (none counted after the run)";
    std::cout << ", highest " << duration(e.rolling_window_s) << " average\n";
    const struct {
        quon::ExposureQuantity q;
        const char* label;
        const char* unit;
    } shown[] = {{quon::ExposureQuantity::number, "number", " /cm3"},
                 {quon::ExposureQuantity::pm2_5, "PM2.5", " ug/m3"}};
    std::size_t dose = 0;
    for (const quon::ExposureSubject& s : e.subjects) {
        const std::string who = !s.occupant.empty() ? s.occupant
                                : s.zone.empty()    ? std::string("room")
                                                    : s.zone;
        for (const auto& q : shown) {
            const quon::ExposureMetrics& m = s.metrics[static_cast<std::size_t>(q.q)];
            std::string label = "    " + who + ", " + q.label + ":";
            label.resize(std::max<std::size_t>(label.size() + 1, 26), ' ');
            std::cout << label << "peak " << number(m.peak) << q.unit << " at "
                      << number(m.peak_time_s) << " s, TWA " << number(m.twa) << q.unit;
            if (!std::isnan(m.rolling_max))
                std::cout << ", highest " << duration(e.rolling_window_s) << " "
                          << number(m.rolling_max) << q.unit;
            std::cout << "\n";
        }
        if (s.occupant.empty() || dose >= e.doses.size()) continue;
        const quon::OccupantDose& d = e.doses[dose++];
        const auto region = [&](quon::Region r) {
            return number(d.deposited_number[static_cast<std::size_t>(r)]);
        };
        std::cout << "    " << who << " breathed " << number(d.air_m3) << " m3, "
                  << number(d.inhaled_number) << " particles (" << number(d.inhaled_mass_ug)
                  << " ug); deposited " << region(quon::Region::total) << " (head airways "
                  << region(quon::Region::head_airways) << ", tracheobronchial "
                  << region(quon::Region::tracheobronchial) << ", alveolar "
                  << region(quon::Region::alveolar) << ")\n";
    }
}

void end_report(const quon::Series& series, double time_s, int steps, double wall_s,
                const std::vector<std::string>& files) {
    using quon::Direction;
    const quon::SummaryRow& first = series.rows.front().summary;
    const quon::SummaryRow& last = series.rows.back().summary;
    double all = first.number_cm3;
    std::string inflows;
    for (const quon::PathwayInfo& p : quon::pathways) {
        if (p.direction != Direction::in || p.between_zones) continue;
        all += last.number_of(p.pathway);
        inflows += std::string(", ") + p.name + " " + number(last.number_of(p.pathway));
    }
    const bool zoned = !series.zones.empty();
    std::cout << "quon: " << series.project_file << ": " << number(time_s) << " s simulated in "
              << number(wall_s) << " s (" << steps << " steps)\n";
    std::cout << (zoned ? "  particles in the building: " : "  particles in the room:  ")
              << number(all) << " /cm3";
    if (all > first.number_cm3)
        std::cout << " (initial " << number(first.number_cm3) << inflows << ")";
    std::cout << "\n";
    const auto line = [&](const std::string& what, double value) {
        std::string label = "  " + what + ":";
        label.resize(std::max<std::size_t>(label.size() + 1, 26), ' ');
        std::cout << label << number(value) << " /cm3" << share(value, all) << "\n";
    };
    line("airborne at the end", last.number_cm3);
    for (const quon::PathwayInfo& p : quon::pathways) {
        if (p.direction != Direction::out || p.between_zones) continue;
        const double value = last.number_of(p.pathway);
        if (p.in_every_run || value > 0) line(std::string("lost to ") + p.label, value);
    }
    // A building's amounts are per cm3 of its air; each zone's airborne number at the end.
    if (zoned) {
        std::cout << "  airborne at the end by zone:";
        for (std::size_t z = 0; z < series.zones.size(); ++z)
            std::cout << " " << series.zones[z] << " "
                      << number(series.rows.back().zones[z].summary.number_cm3);
        std::cout << " /cm3\n";
    }
    exposure_report(series);
    std::cout << "  wrote";
    for (const std::string& f : files) std::cout << " " << f;
    std::cout << "\n";
}

} // namespace

int run_command(const RunOptions& o, const std::vector<std::string>& command_line) {
    std::vector<std::string> formats =
        o.formats.empty() ? std::vector<std::string>{"csv"} : o.formats;
    for (const std::string& f : formats)
        if (kFormats.count(f) == 0) {
            std::cerr
                << "quon: error: --format " << f
                << " is not a format; use csv, netcdf or qsim (comma-separated)\n"
                << "usage: quon run PROJECT [--every SECONDS] [--format csv,netcdf,qsim] "
                   "[--out DIR] [--set KEY=VALUE]... [--log FILE] [--detail BITS] [--quiet]\n";
            return kExitRefused;
        }
    const auto wants = [&](const char* f) {
        return std::find(formats.begin(), formats.end(), f) != formats.end();
    };
    // Refused before the run, which would be lost: this loads the netCDF writer, so only a run
    // that writes netCDF maps netCDF-C and HDF5.
    if (wants("netcdf")) {
        const std::string why = quon::netcdf_unavailable_reason();
        if (!why.empty()) {
            std::cerr << "quon: error: --format netcdf: " << why << "\n";
            return kExitRefused;
        }
    }
    // NaN compares false with everything: only a finite number above 0 passes.
    if (o.every_s != -1 && !(o.every_s > 0 && std::isfinite(o.every_s))) {
        std::cerr << "quon: error: --every " << o.every_s
                  << " is not allowed; it must be above 0 (a finite number of seconds)\n";
        return kExitRefused;
    }
    if (o.detail != -1 && (o.detail < 0 || o.detail > 63)) {
        std::cerr << "quon: error: --detail " << o.detail
                  << " is not allowed; it is a sum of the detail bits 1, 2, 4, 8, 16 and 32 (0 "
                     "to 63)\n";
        return kExitRefused;
    }
    if (!(o.threshold_percent > 0) || !std::isfinite(o.threshold_percent)) {
        std::cerr << "quon: error: --threshold must be a percentage above 0\n";
        return kExitRefused;
    }

    quon::RunRequest request;
    request.project = o.project;
    request.sets = o.sets;
    request.detail = o.detail;
    request.every_s = o.every_s;
    if (o.exposure) request.exposure = 1;
    request.out_dir = output_dir(o.project, o.out_dir);
    request.csv = wants("csv");
    request.netcdf = wants("netcdf");
    request.qsim = wants("qsim");
    request.log_path = o.log_file;
    for (const std::string& w : command_line)
        request.command_line += (request.command_line.empty() ? "" : " ") + w;
    request.version = QUON_VERSION;
    request.stop = quon::stop_flag();
    request.accuracy = o.accuracy;
    request.threshold_percent = o.threshold_percent;
    request.on_warning = report_warning;

    quon::RunOutcome outcome;
    try {
        outcome = quon::run_to_outputs(request);
    } catch (const quon::Error& e) {
        return report_error(e, o.project);
    } catch (const quon::FileError& e) {
        report_file_error(e.what());
        return kExitFile;
    }
    if (outcome.stopped) finish_interrupted(outcome.completed_steps, outcome.planned_steps);

    if (!o.quiet && o.accuracy) std::cout << outcome.accuracy_table;
    const std::string base =
        request.out_dir == "."
            ? base_name(o.project)
            : (std::filesystem::path(request.out_dir) / base_name(o.project)).string();
    // The report is made before the end-of-run lines, so that their list of files holds it.
    const int report = o.report ? run_report_tool(base) : kExitDone;
    std::vector<std::string> files = outcome.files;
    if (o.report && report == kExitDone) files.push_back(base + ".report.html");
    if (!o.quiet)
        end_report(outcome.series, outcome.time_s, outcome.completed_steps, outcome.wall_s, files);
    if (report != kExitDone) return report;
    return standard_output_written() ? kExitDone : kExitFile;
}

} // namespace quon_cli
