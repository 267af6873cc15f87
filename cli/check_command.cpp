// quon check: a project loaded and set up without running it, and what a person checks
// before a run: the air, the grid, how much of the requested aerosol the grid holds, the loss
// rates at a few sizes, what enters (sources, outdoor air) and every schedule, the steps, the
// memory, and every plausibility warning.
#include "accuracy_command.h"
#include "commands.h"
#include "outputs.h"

#include "quon/frontend/signals.h"
#include "quon/constants.h"
#include "quon/exposure.h"
#include "quon/keyword.h"
#include "quon/simulation.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace quon_cli {

namespace {

void line(const char* format, double a, double b = 0, double c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    std::cout << text << "\n";
}

std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// The shortest text that reads back as the same double, as the CSV files write numbers.
std::string shortest(double value) {
    char text[40];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// A time as the project gives it: up to six digits, in seconds.
std::string seconds(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6g s", value);
    return text;
}

// A schedule's values with the times they hold from, "off from 0 s, on from 1800 s".
std::string schedule_text(const quon::Schedule& s, bool on_off) {
    std::string text;
    for (std::size_t i = 0; i < s.time_s.size(); ++i) {
        text += i ? ", " : "";
        text += on_off ? std::string(s.value[i] != 0 ? "on" : "off") : number(s.value[i]);
        text += " from " + seconds(s.time_s[i]);
    }
    return text;
}

std::string size_text(const quon::SizeDistribution& size) {
    if (size.from_table) return "the table " + size.table.path;
    std::string text;
    for (std::size_t i = 0; i < size.modes.size(); ++i) {
        const quon::LogNormalMode& m = size.modes[i];
        text += i ? " + " : "";
        text += "GMD " + number(m.gmd_um) + " um, GSD " + number(m.gsd);
    }
    return text;
}

// The bins nearest the sizes a person asks about first; a size more than 1.5 times beyond the
// grid's ends has no bin near it and is left out.
std::vector<std::size_t> shown_bins(const quon::SizeGrid& g) {
    std::vector<std::size_t> bins;
    if (g.diameter_um.empty()) return bins;
    for (const double d : {0.01, 0.1, 1.0, 10.0}) {
        if (d < g.diameter_um.front() / 1.5 || d > g.diameter_um.back() * 1.5) continue;
        std::size_t best = 0;
        for (std::size_t k = 1; k < g.size(); ++k)
            if (std::fabs(std::log(g.diameter_um[k] / d)) <
                std::fabs(std::log(g.diameter_um[best] / d)))
                best = k;
        bins.push_back(best);
    }
    return bins;
}

void print_sources(const quon::Inputs& in) {
    const quon::ZoneInputs& x = in.zones[0];
    if (x.sources.empty()) return;
    std::cout << "sources\n";
    for (const quon::Source& s : x.sources) {
        std::cout << "  " << s.name << ": " << number(s.number_rate_per_s)
                  << " particles per second into " << number(in.zones[0].volume_m3) << " m3 ("
                  << number(s.number_rate_per_s / (in.zones[0].volume_m3 * 1e6))
                  << " /cm3 per second), " << size_text(s.size) << "\n";
        std::cout << "    on from " << seconds(s.start_s) << " to "
                  << seconds(s.start_s + s.duration_s);
        if (s.repeat_count > 1)
            std::cout << ", " << s.repeat_count << " times every " << seconds(s.repeat_every_s)
                      << " (the last from "
                      << seconds(s.start_s + (s.repeat_count - 1) * s.repeat_every_s) << ")";
        std::cout << "\n";
    }
}

void print_outdoor(const quon::Inputs& in, const quon::SetupFacts& f) {
    const quon::Outdoor& o = in.outdoor;
    if (!o.present) return;
    std::cout << "outdoor air\n";
    double total = 0;
    for (const quon::LogNormalMode& m : o.size.modes) total += m.number_cm3;
    std::cout << "  " << (o.size.from_table ? "" : number(total) + " /cm3 outdoors, ")
              << size_text(o.size) << "\n";
    std::cout << "  penetration "
              << (o.penetration_from_table ? "from the table " + o.penetration_table.path
                                           : number(o.penetration));
    if (!o.size.from_table && !o.penetration_from_table)
        std::cout << ": " << number(f.air_changes_per_h * o.penetration * total)
                  << " /cm3 per hour come in at the start";
    std::cout << "\n  it comes in with the air change (" << number(f.air_changes_per_h)
              << " per hour at the start)\n";
}

// Each filter's own rate while it is on, at the bins shown: the run's rates with that filter
// alone switched on from the start, which changes nothing but this check's own copy.
void print_filters(const quon::Inputs& in, quon::Simulation& sim,
                   const std::vector<std::size_t>& bins) {
    const std::vector<quon::Filter>& filters = in.zones[0].filters;
    if (filters.empty()) return;
    std::cout << "filters (loss rate while on, per hour, at the bins above)\n";
    for (const quon::Filter& f : filters) {
        for (const quon::Filter& other : filters) sim.set_filter_on(other.name, &other == &f);
        const quon::SetupFacts on = sim.setup();
        std::cout << "  " << f.name << ": " << number(f.flow_m3_h) << " m3/h, efficiency "
                  << (f.efficiency_from_table ? "from the table " + f.efficiency_table.path
                                              : number(f.efficiency))
                  << "; " << (f.on.time_s.empty() ? "always on" : schedule_text(f.on, true))
                  << "\n    rate while on:";
        for (const std::size_t k : bins) {
            char text[40];
            std::snprintf(text, sizeof text, " %.4g", on.filter_per_h[k]); // as the table
            std::cout << text;
        }
        std::cout << "\n";
    }
}

// The kernel and the scheme by their key values, and what the scheme is in a few words.
void print_coagulation(const quon::Inputs& in) {
    const char* kernel = in.kernel == quon::Kernel::brownian   ? "brownian"
                         : in.kernel == quon::Kernel::constant ? "constant"
                                                               : "none";
    const bool split = in.scheme == quon::CoagulationScheme::split;
    std::cout << "coagulation\n  kernel \"" << kernel << "\", scheme \""
              << (split ? "split" : "cell-average") << "\" ("
              << (split ? "each pair's volume split between the two bins around it, first order in "
                          "the step"
                        : "the cell-average technique, number and volume kept in every cell, "
                          "second order in the step")
              << ")\n";
}

std::string factor_text(const quon::SizeFactor& f) {
    if (!f.from_table) return number(f.value);
    return f.table.path.empty() ? "an inline table" : "the table " + f.table.path;
}

// The project with zone z alone, without flows: what the set-up of one zone's loss rates needs.
quon::Project zone_alone(const quon::Project& p, std::size_t z) {
    quon::Project one = p;
    quon::Inputs& in = one.inputs;
    const quon::ZoneInputs zone = p.inputs.zones[z];
    in.zones = {zone};
    in.flows.clear();
    in.exhausts.clear();
    in.flow_tables.clear();
    in.near_field = {};
    in.occupants.clear(); // their places name the other zones too
    one.warnings.clear();
    return one;
}

void print_zone_sources(const quon::ZoneInputs& x) {
    for (const quon::Source& s : x.sources) {
        std::cout << "    source " << s.name << ": " << number(s.number_rate_per_s)
                  << " particles per second (" << number(s.number_rate_per_s / (x.volume_m3 * 1e6))
                  << " /cm3 per second), " << size_text(s.size) << ", on from "
                  << seconds(s.start_s) << " to " << seconds(s.start_s + s.duration_s);
        if (s.repeat_count > 1)
            std::cout << ", " << s.repeat_count << " times every " << seconds(s.repeat_every_s);
        std::cout << "\n";
    }
    for (const quon::Filter& f : x.filters)
        std::cout << "    filter " << f.name << ": " << number(f.flow_m3_h) << " m3/h, efficiency "
                  << (f.efficiency_from_table ? "from the table " + f.efficiency_table.path
                                              : number(f.efficiency))
                  << "; " << (f.on.time_s.empty() ? "always on" : schedule_text(f.on, true))
                  << "\n";
}

// The zones, the near field, the flows, the exhausts and the air balance of a project of
// several zones; each zone's loss rates at the start from that zone set up alone.
void print_zones(const quon::Project& project) {
    const quon::Inputs& in = project.inputs;
    std::cout << "zones (in the order of their names)\n";
    for (std::size_t z = 0; z < in.zones.size(); ++z) {
        const quon::ZoneInputs& x = in.zones[z];
        const double per_h = x.air_changes_per_s * quon::constants::s_per_h;
        std::cout << "  " << z + 1 << " " << x.name << ": " << number(x.volume_m3) << " m3, floor "
                  << number(x.floor_m2) << " m2, walls " << number(x.wall_m2) << " m2, ceiling "
                  << number(quon::ceiling_area_m2(x)) << " m2\n";
        std::cout << "    air change " << number(per_h)
                  << " per hour: " << number(per_h * x.volume_m3)
                  << " m3/h in from outdoors and as much out";
        if (!x.ventilation_per_h.time_s.empty())
            std::cout << "; schedule (per hour): " << schedule_text(x.ventilation_per_h, false);
        std::cout << "\n";
        quon::Simulation sim(zone_alone(project, z), {});
        const quon::SetupFacts f = sim.setup();
        const quon::SizeGrid& g = sim.grid();
        std::cout << "    starts with " << number(f.initial_number_cm3)
                  << " /cm3; loss rates at the start, per hour, at the bins nearest 0.01, 0.1, 1 "
                     "and 10 um:\n";
        std::cout << "       diameter (um)  deposition (1/h)  filters (1/h)\n";
        for (const std::size_t k : shown_bins(g))
            line("    %16.4g  %16.4g  %13.4g", g.diameter_um[k], f.deposition_per_h[k],
                 f.filter_per_h[k]);
        print_zone_sources(x);
    }
    if (in.near_field.present) {
        const quon::NearField& n = in.near_field;
        const quon::ZoneInputs& near = in.zones[static_cast<std::size_t>(n.zone)];
        const quon::ZoneInputs& far = in.zones[static_cast<std::size_t>(n.far_field)];
        const double far_flow = far.air_changes_per_s * quon::constants::s_per_h * far.volume_m3;
        std::cout << "near field\n";
        std::cout << "  " << near.name << ": " << number(near.volume_m3) << " m3 of the "
                  << number(n.room_volume_m3) << " m3 of " << far.name << ", which keeps "
                  << number(far.volume_m3) << " m3 as the far field\n";
        std::cout << "  exchange " << number(n.exchange_m3_h) << " m3/h each way";
        if (n.air_speed_m_s > 0)
            std::cout << " (1/2 x " << number(n.free_surface_m2) << " m2 x "
                      << number(n.air_speed_m_s) << " m/s)";
        std::cout << "\n  the far field keeps the room's surfaces and its ventilation: "
                  << number(far_flow) << " m3/h in and out, " << number(far_flow / n.room_volume_m3)
                  << " air changes per hour of the room's " << number(n.room_volume_m3) << " m3\n";
    }
    if (!in.flows.empty()) {
        std::cout << "flows\n";
        for (const quon::Flow& f : in.flows) {
            std::cout << "  " << (f.name.empty() ? "(no name)" : f.name) << ": "
                      << place_name(in, f.from) << " to " << place_name(in, f.to) << ", ";
            if (f.schedule_m3_h.time_s.empty())
                std::cout << number(f.flow_m3_h) << " m3/h";
            else
                std::cout << "m3/h " << schedule_text(f.schedule_m3_h, false);
            if (f.penetration_given) std::cout << ", penetration " << factor_text(f.penetration);
            if (f.filter_efficiency.from_table || f.filter_efficiency.value > 0)
                std::cout << ", filter " << factor_text(f.filter_efficiency);
            std::cout << "\n";
        }
    }
    if (!in.exhausts.empty()) {
        std::cout << "exhausts\n";
        for (const quon::Exhaust& x : in.exhausts) {
            std::cout << "  " << x.name << ": " << number(x.flow_m3_h) << " m3/h out of "
                      << place_name(in, x.zone) << " to outdoors, make-up from "
                      << place_name(in, x.makeup_from) << "; "
                      << (x.on.time_s.empty() ? "always on" : schedule_text(x.on, true));
            if (!x.sources.empty()) {
                std::cout << "; captures " << number(100 * x.capture_efficiency) << " % of";
                for (const std::string& s : x.sources) std::cout << " " << s;
            }
            std::cout << "\n";
        }
    }
    for (const quon::FlowTable& t : in.flow_tables)
        std::cout << "flow table " << t.path << ": " << t.rows.size() << " rows"
                  << (t.air_density_kg_m3 > 0
                          ? ", kg/s at " + number(t.air_density_kg_m3) + " kg/m3"
                          : std::string())
                  << ", balance within " << number(t.balance_tolerance) << ", residual to "
                  << place_name(in, t.balance_with) << ", largest "
                  << number(t.largest_residual_m3_h) << " m3/h\n";
    std::cout << "air balance, m3/h in and out of each zone from each time on\n";
    for (const quon::AirBalanceAt& at : quon::air_balance(in)) {
        std::cout << "  from " << seconds(at.time_s) << ":";
        for (std::size_t z = 0; z < at.zones.size(); ++z)
            std::cout << (z ? "; " : " ") << in.zones[z].name << " " << number(at.zones[z].in_m3_h)
                      << " in, " << number(at.zones[z].out_m3_h) << " out";
        std::cout << "\n";
    }
    std::cout << "  largest residual of the typed flows " << number(in.largest_residual_m3_h)
              << " m3/h, to " << place_name(in, in.balance_with) << "\n";
}

// How the exposure metrics are taken and where each occupant is and how fast they breathe, for
// a run that measures exposure.
void print_exposure(const quon::Inputs& in, int planned_steps) {
    if (!quon::exposure_wanted(in)) return;
    const quon::ExposureSettings& e = in.exposure;
    const double run_s = planned_steps * in.step_s;
    const double period = e.average_over_s > 0 ? e.average_over_s : run_s;
    const double window = quon::rolling_window_s(e);
    std::cout << "exposure ("
              << (e.given                 ? "[exposure]"
                  : !in.occupants.empty() ? "the project has occupants"
                                          : "a project of named zones")
              << "), from every step\n";
    std::cout << "  time-weighted average over " << seconds(period)
              << (period > run_s ? " (none counted after the run's " + seconds(run_s) + ")" : "")
              << "; highest rolling average over " << seconds(window)
              << (window > run_s || window < in.step_s ? " (none: the window does not fit the run)"
                                                       : "")
              << "\n";
    if (in.occupants.empty()) return;
    std::cout << "occupants\n";
    for (const quon::Occupant& o : in.occupants) {
        std::cout << "  " << o.name << ": ";
        if (o.schedule.empty()) std::cout << quon::place_name(in, 0) << " all the run";
        for (std::size_t i = 0; i < o.schedule.size(); ++i)
            std::cout << (i ? ", " : "") << quon::place_name(in, o.schedule[i].place) << " from "
                      << seconds(o.schedule[i].from_s);
        std::cout << "; breathing ";
        if (o.activity.empty()) std::cout << number(o.breathing_m3_h) << " m3/h";
        for (std::size_t i = 0; i < o.activity.size(); ++i) {
            const quon::Activity level = o.activity[i].level;
            std::cout << (i ? ", " : "") << quon::activity_name(level) << " ("
                      << number(quon::breathing_rate_m3_h(level)) << " m3/h) from "
                      << seconds(o.activity[i].from_s);
        }
        std::cout << "\n";
    }
}

// The keys the project gives, with their values as written and their units: for a legacy
// project the keys its record holds.
void print_keys(const CheckOptions& o, const quon::Project& project) {
    const std::vector<quon::KeyInPlay> keys =
        project.legacy ? quon::legacy_keys_in_play(project.inputs)
                       : quon::load_keyword_project(o.project, o.sets).keys;
    std::cout << (project.legacy ? "keys in play (the legacy project's, as keyword keys)\n"
                                 : "keys in play (given by the project; the others take their "
                                   "defaults)\n");
    for (const quon::KeyInPlay& k : keys)
        std::cout << "  " << k.key << " = " << k.value << (k.unit.empty() ? "" : " " + k.unit)
                  << "\n";
}

// The first lines of every check: the project usable, its air and its grid.
void print_head(const CheckOptions& o, const quon::Inputs& in, const quon::SetupFacts& f,
                const quon::SizeGrid& g) {
    std::cout << "quon check " << o.project << ": usable\n";
    std::cout << "air\n";
    line("  temperature %.2f K, pressure %.0f Pa", in.temperature_k,
         in.pressure_atm * quon::constants::pa_per_atm);
    line("  viscosity %.4g g/(cm s), density %.4g g/cm3, mean free path %.4g um",
         f.air_viscosity_g_cm_s, f.air_density_g_cm3, f.mean_free_path_um);
    std::cout << "grid\n";
    if (!g.diameter_um.empty())
        line("  %.0f bins from %.4g um to %.4g um", in.bin_count, g.diameter_um.front(),
             g.diameter_um.back());
    line("  volume ratio %.6g, diameter ratio %.4g", in.volume_ratio, std::cbrt(in.volume_ratio));
}

// A project of several zones, its whole run set up by the caller (so that what refuses a run
// refuses here): each zone's rates come from that zone set up alone, the network from the
// inputs.
int check_zones(const CheckOptions& o, const quon::Project& project, quon::Simulation& first) {
    const quon::Inputs& in = project.inputs;
    print_coagulation(in);
    print_zones(project);
    if (in.outdoor.present) {
        const quon::Outdoor& out = in.outdoor;
        double total = 0;
        for (const quon::LogNormalMode& m : out.size.modes) total += m.number_cm3;
        std::cout << "outdoor air\n  " << (out.size.from_table ? "" : number(total) + " /cm3, ")
                  << size_text(out.size) << ", penetration "
                  << (out.penetration_from_table ? "from the table " + out.penetration_table.path
                                                 : number(out.penetration))
                  << " (each air change and each flow from outdoors without its own)\n";
    }
    std::cout << "time\n";
    line("  %.0f steps of %.6g s, %.6g s simulated", first.planned_steps(), in.step_s,
         first.planned_steps() * in.step_s);
    line("  memory: at most %.1f MB for the run's arrays",
         static_cast<double>(quon::estimate_memory_bytes(in, true)) / 1e6);
    if (first.every_steps() > 0)
        line("  output every %.0f steps (%.6g s)", first.every_steps(),
             first.every_steps() * in.step_s);
    print_exposure(in, first.planned_steps());
    print_keys(o, project);
    for (const std::string& w : first.warnings()) report_warning(w);
    return standard_output_written() ? kExitDone : kExitFile;
}

} // namespace

int check_command(const CheckOptions& o) {
    if (o.accuracy) return quon::accuracy_command(o.project, o.sets, o.threshold_percent);
    quon::Project project;
    try {
        project = quon::load_project(o.project, o.sets);
        quon::SimulationOptions options;
        options.stop = quon::stop_flag(); // a fine grid's set-up takes a while
        quon::Simulation sim(project, options);
        const quon::SetupFacts f = sim.setup();
        const quon::Inputs& in = project.inputs;
        if (!f.not_finite.empty()) {
            for (const std::string& w : sim.warnings()) report_warning(w);
            report_file_error(o.project + ": " + f.not_finite +
                              " overflow the range of numbers with these values; the run "
                              "could only compute NaN (see the warnings)");
            return kExitRefused;
        }
        const quon::SizeGrid& g = sim.grid();
        print_head(o, in, f, g);
        if (in.zones.size() > 1) return check_zones(o, project, sim);
        if (f.requested_number_cm3 > 0)
            line("  holds %.2f %% of the requested initial number (%.4g of %.4g /cm3)",
                 100 * (f.initial_number_cm3 / f.requested_number_cm3), f.initial_number_cm3,
                 f.requested_number_cm3);
        if (f.requested_volume_um3_cm3 > 0)
            line("  holds %.2f %% of the requested initial volume (%.4g of %.4g um3/cm3)",
                 100 * (f.initial_volume_um3_cm3 / f.requested_volume_um3_cm3),
                 f.initial_volume_um3_cm3, f.requested_volume_um3_cm3);
        print_coagulation(in);
        std::cout << "losses at the start, per hour\n";
        line("  ventilation %.4g air changes per hour", f.air_changes_per_h);
        if (!in.zones[0].ventilation_per_h.time_s.empty())
            std::cout << "  ventilation schedule (per hour): "
                      << schedule_text(in.zones[0].ventilation_per_h, false) << "\n";
        const quon::MeasuredDeposition& md = in.zones[0].measured_deposition;
        if (md.kind == quon::MeasuredDeposition::Kind::computed && md.multiplier != 1)
            std::cout << "  deposition: the computed rates times deposition.multiplier = "
                      << number(md.multiplier) << ", as below\n";
        const std::vector<std::size_t> bins = shown_bins(g);
        std::cout << "  at the bins nearest 0.01, 0.1, 1 and 10 um that the grid reaches:\n";
        std::cout << "     diameter (um)  deposition (1/h)  filters (1/h)\n";
        for (const std::size_t k : bins)
            line("  %16.4g  %16.4g  %13.4g", g.diameter_um[k], f.deposition_per_h[k],
                 f.filter_per_h[k]);
        print_filters(in, sim, bins);
        print_sources(in);
        print_outdoor(in, f);
        std::cout << "time\n";
        const double end_s = sim.planned_steps() * in.step_s;
        line("  %.0f steps of %.6g s, %.6g s simulated", sim.planned_steps(), in.step_s, end_s);
        // A legacy step held in single precision rarely divides the duration: say where it ends.
        if (end_s != in.duration_s)
            std::cout << "  the run ends at " << shortest(end_s) << " s, not at the "
                      << seconds(in.duration_s) << " asked for\n";
        line("  memory: at most %.1f MB for the run's arrays",
             static_cast<double>(quon::estimate_memory_bytes(in, true)) / 1e6);
        if (sim.every_steps() > 0)
            line("  output every %.0f steps (%.6g s)", sim.every_steps(),
                 sim.every_steps() * in.step_s);
        print_exposure(in, sim.planned_steps());
        print_keys(o, project);
        for (const std::string& w : sim.warnings()) report_warning(w);
    } catch (const quon::Error& e) {
        if (e.kind == quon::ErrorKind::stopped) finish_interrupted(0, 0);
        return report_error(e, o.project);
    }
    return standard_output_written() ? kExitDone : kExitFile;
}

} // namespace quon_cli
