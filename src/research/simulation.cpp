// A project run as a series: loading either kind of project, the run with its accounting, the
// output rows at the chosen interval, the controls a user's controller changes between steps,
// and the plausibility warnings of the grid and of the end of the run.
#include "quon/simulation.h"

#include "quon/constants.h"
#include "quon/exposure.h"
#include "quon/files.h"
#include "quon/keyword.h"
#include "quon/measurements.h"
#include "quon/memory.h"
#include "src/model/model.h"
#include "src/model/plausibility.h"
#include "src/model/sources.h"
#include "src/research/output/columns.h"
#include "src/research/output/instruments.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace quon {

namespace {

constexpr double cm3_per_um3 = 1e-12;
constexpr double share_kept = 0.99;    // below this share of the requested number or volume
constexpr double top_bin_share = 0.01; // above this share of the volume in the last bin

std::string lower_extension(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Bounded, and a folder is a file that cannot be read (exit 1), not a refused project.
std::string read_whole(const std::string& path) {
    try {
        return read_file_bounded(path, input_file_limit);
    } catch (const FileError& e) {
        throw Error(ErrorKind::unreadable, e.what(), "", 0, "file");
    }
}

using output::printf_number;

// The settings of a legacy project a person would look twice at; never a refusal.
void legacy_plausibility(const Project& p, const Context& context, std::vector<std::string>& out) {
    const Inputs& in = p.inputs;
    const std::string at = p.path + ": ";
    if (in.temperature_k < 250 || in.temperature_k > 330)
        out.push_back(at + "Ambient section: air temperature " +
                      printf_number("%g", in.temperature_k) +
                      " K is outside 250 to 330 K, unusual for indoor air");
    const double pa = in.pressure_atm * constants::pa_per_atm;
    if (pa < 50000 || pa > 110000)
        out.push_back(at + "Ambient section: air pressure " + printf_number("%g", pa) +
                      " Pa is outside 50 to 110 kPa, unusual for indoor air");
    const ZoneInputs& zone = in.zones[0];
    if (has_settling_arrays(zone.deposition) && zone.friction_velocity_m_s > 0.2)
        out.push_back(at + "Zone section: friction velocity " +
                      printf_number("%g", zone.friction_velocity_m_s) +
                      " m/s is above 0.2 m/s; indoors it is about 0.01 m/s");
    for (const Context::Finding& f : context.findings)
        out.push_back(p.path + ":" + std::to_string(f.project_line) + ": " + f.text);
    // The plausibility table, in the keys --set names.
    for (const Implausible& f : implausible_values(in))
        out.push_back(at + f.key + " = " + printf_number("%g", f.value) + " " + f.text);
}

void collect_tables(const Inputs& in, std::vector<TableText>& out) {
    auto add = [&](const DiameterTable& t) {
        if (t.path.empty()) return;
        for (const TableText& seen : out)
            if (seen.path == t.path) return;
        out.push_back({t.path, t.text});
    };
    for (const ZoneInputs& z : in.zones) {
        if (z.initial.from_table) add(z.initial.table);
        for (const Source& s : z.sources)
            if (s.size.from_table) add(s.size.table);
    }
    if (in.outdoor.size.from_table) add(in.outdoor.size.table);
    if (in.outdoor.penetration_from_table) add(in.outdoor.penetration_table);
    for (const ZoneInputs& z : in.zones) {
        for (const Filter& f : z.filters)
            if (f.efficiency_from_table) add(f.efficiency_table);
        if (z.measured_deposition.kind == MeasuredDeposition::Kind::table)
            add(z.measured_deposition.table);
    }
}

Project from_keyword(LoadedProject loaded, const std::string& path) {
    Project p;
    p.path = path;
    p.text = std::move(loaded.text);
    p.inputs = std::move(loaded.inputs);
    for (const Warning& w : loaded.warnings) p.warnings.push_back(w.message);
    collect_tables(p.inputs, p.tables);
    return p;
}

} // namespace

Project load_project(const std::string& path, const std::vector<std::string>& sets,
                     const Sinks& sinks, int log_mode) {
    if (lower_extension(path) != ".qprj") {
        read_whole(path); // a file that cannot be read is not a refused project
        return from_keyword(load_keyword_project(path, sets), path);
    }
    Project p;
    p.path = path;
    p.legacy = true;
    p.text = read_whole(path);
    Context context;
    context.sinks = sinks;
    context.log_mode = log_mode;
    std::istringstream stream(p.text);
    p.inputs = load_legacy_project(context, stream, path);
    for (const std::string& set : sets) apply_set_legacy(p.inputs, set);
    legacy_plausibility(p, context, p.warnings);
    return p;
}

Project load_project_text(const std::string& text, const std::string& name,
                          const std::string& base_dir, const std::vector<std::string>& sets) {
    return from_keyword(load_keyword_text(text, name, base_dir, sets), name);
}

struct Simulation::State {
    Project project;
    SimulationOptions options;
    Context context;
    std::unique_ptr<Run> run;
    Series series;
    std::vector<std::string> warnings;
    int every = 0;

    bool finished = false;
    Balance balance;
    std::unique_ptr<ExposureMeter> meter; // when the run measures exposure
    std::vector<InstrumentView> instruments;

    SeriesRow row() {
        SeriesRow out;
        out.time_s = run->time_s();
        if (meter) out.occupants = meter->occupant_rows();
        if (!series.zones.empty()) {
            zoned_row(out);
        } else {
            const BinValues now = run->number_cm3();
            std::vector<double> number(now.begin(), now.end());
            out.summary = summarize(series.grid, number.data(), run->accounts());
            out.number_cm3 = std::move(number);
        }
        for (const InstrumentView& v : instruments) {
            const std::vector<double>& number =
                v.zone == building || out.zones.empty()
                    ? out.number_cm3
                    : out.zones[static_cast<std::size_t>(v.zone)].number_cm3;
            out.instruments.push_back(instrument_values(v, number.data()));
        }
        return out;
    }

    // Each zone's summary and distribution, then the building's: the zones' volume-weighted
    // mean distribution and their amounts summed per cm3 of the building's air. Every summary
    // lists every source of the building, 0 for those of other zones.
    void zoned_row(SeriesRow& out) {
        const int zones = run->zone_count();
        const std::size_t n = series.grid.size();
        double building_m3 = 0;
        for (int z = 0; z < zones; ++z) building_m3 += run->zone_volume_m3(z);
        std::vector<SourceTotal> all;
        std::vector<Accounts> accounts;
        for (int z = 0; z < zones; ++z) {
            accounts.push_back(run->accounts(z));
            for (const SourceTotal& t : accounts.back().sources) all.push_back({t.name, 0});
        }
        Accounts building;
        building.sources = all;
        std::vector<double> mean(n, 0.0);
        for (int z = 0; z < zones; ++z) {
            const double share = run->zone_volume_m3(z) / building_m3;
            const BinValues now = run->number_cm3(z);
            ZoneRow row;
            row.number_cm3.assign(now.begin(), now.end());
            for (std::size_t k = 0; k < n; ++k) mean[k] += row.number_cm3[k] * share;
            Accounts a = accounts[static_cast<std::size_t>(z)];
            for (const PathwayInfo& p : pathways) {
                building[p.pathway].number_cm3 += a[p.pathway].number_cm3 * share;
                building[p.pathway].volume_cm3_cm3 += a[p.pathway].volume_cm3_cm3 * share;
                building.known[static_cast<std::size_t>(p.pathway)] =
                    building.is_known(p.pathway) && a.is_known(p.pathway);
            }
            std::vector<SourceTotal> listed = all;
            for (SourceTotal& t : listed)
                for (const SourceTotal& own : a.sources)
                    if (own.name == t.name) t.emitted_number_cm3 = own.emitted_number_cm3;
            for (std::size_t j = 0; j < listed.size(); ++j)
                building.sources[j].emitted_number_cm3 += listed[j].emitted_number_cm3 * share;
            a.sources = std::move(listed);
            row.summary = summarize(series.grid, row.number_cm3.data(), a);
            out.zones.push_back(std::move(row));
        }
        out.summary = summarize(series.grid, mean.data(), building);
        out.number_cm3 = std::move(mean);
    }

    void record_row() {
        SeriesRow r = row();
        if (!options.keep_distributions) {
            r.number_cm3.clear();
            for (ZoneRow& z : r.zones) z.number_cm3.clear();
        }
        series.rows.push_back(std::move(r));
    }

    // What the grid holds of the initial distribution, and what the project asked for.
    void initial_shares(SetupFacts& f) const {
        const Inputs& in = run->inputs();
        const int n = in.bin_count;
        const BinValues initial = run->initial_number_cm3();
        const BinValues particle = run->particle_volume_cm3();
        double number = 0, volume = 0;
        for (int k = 0; k < n; ++k) {
            number += initial[k];
            volume += initial[k] * particle[k];
        }
        f.initial_number_cm3 = number;
        f.initial_volume_um3_cm3 = volume / cm3_per_um3;
        double want_number = 0, want_volume = 0; // #/cm3, cm3/cm3
        auto add_mode = [&](const LogNormalMode& m) {
            const double s = std::log(m.gsd);
            want_number += m.number_cm3;
            want_volume += m.number_cm3 * (constants::pi_double / 6) * std::pow(m.gmd_um, 3.0) *
                           std::exp(4.5 * s * s) * cm3_per_um3;
        };
        const ZoneInputs& zone = in.zones[0];
        if (zone.initial_given) {
            if (zone.initial.from_table) {
                want_number = table_number(zone.initial.table);
                want_volume = table_volume(zone.initial.table);
            } else if (zone.initial.from_channels) {
                want_number = channels_number(zone.initial);
                want_volume = channels_volume(zone.initial);
            } else {
                for (const LogNormalMode& m : zone.initial.modes) add_mode(m);
            }
        } else if (zone.distribution == Distribution::lognormal) {
            add_mode({zone.number_cm3, zone.gmd_um, zone.gsd});
        } else {
            want_number = zone.number_cm3; // every particle starts in bin 1
            want_volume = n >= 1 ? zone.number_cm3 * particle[0] : 0;
        }
        f.requested_number_cm3 = want_number;
        f.requested_volume_um3_cm3 = want_volume / cm3_per_um3;
    }

    void grid_warnings() {
        SetupFacts f;
        initial_shares(f);
        const std::string at = project.path + ": ";
        // A measured start says what of its number the grid left out itself.
        const bool measured = run->inputs().zones[0].measured_start.given;
        if (!measured && f.requested_number_cm3 > 0 &&
            f.initial_number_cm3 < share_kept * f.requested_number_cm3)
            warnings.push_back(
                at + "the grid holds " +
                printf_number("%.3g", 100 * (f.initial_number_cm3 / f.requested_number_cm3)) +
                " % of the requested initial number; widen the grid or refine it");
        if (f.requested_volume_um3_cm3 > 0 &&
            f.initial_volume_um3_cm3 < share_kept * f.requested_volume_um3_cm3)
            warnings.push_back(at + "the grid holds " +
                               printf_number("%.3g", 100 * (f.initial_volume_um3_cm3 /
                                                            f.requested_volume_um3_cm3)) +
                               " % of the requested initial volume; widen the grid or refine it");
    }

    // A zone that starts from a measured sample: what the grid took of it and what lies beyond
    // its bounds, as a warning with the figures and a record for run.json.
    void measured_start_facts() {
        const Inputs& in = run->inputs();
        const GridOfRun g(*run);
        std::vector<double> scratch(static_cast<std::size_t>(std::max(in.bin_count, 0)));
        for (std::size_t z = 0; z < in.zones.size(); ++z) {
            const ZoneInputs& zone = in.zones[z];
            const MeasuredStart& m = zone.measured_start;
            if (!m.given) continue;
            const OffGrid off = add_channels(g.view, zone.initial, 1.0, scratch.data());
            MeasuredStartFacts f;
            f.zone = zone.name;
            f.source = m.source;
            f.at_s = m.at_s;
            f.sample_time_s = m.sample_time_s;
            f.sample_s = m.sample_s;
            f.sample_number_cm3 = channels_number(zone.initial);
            f.below_grid_number_cm3 = off.number_below;
            f.above_grid_number_cm3 = off.number_above;
            f.grid_number_cm3 = f.sample_number_cm3 - off.number_below - off.number_above;
            f.negatives_set_to_0 = m.negatives;
            f.open_channel_number_cm3 = m.open_number_cm3;
            const double outside = off.number_below + off.number_above;
            if (outside > 0) {
                const SizeGrid& grid = series.grid;
                warnings.push_back(
                    project.path + ": " + (in.zones.size() > 1 ? "zone " + zone.name + ": " : "") +
                    "the measured start (" + m.source + ", the sample at " +
                    printf_number("%.10g", m.sample_time_s) + " s) holds " +
                    printf_number("%.6g", f.sample_number_cm3) + " #/cm3, of which " +
                    printf_number("%.6g", outside) + " #/cm3 (" +
                    printf_number("%.3g", 100 * outside / f.sample_number_cm3) +
                    " %) lie outside the grid and are left out: " +
                    printf_number("%.6g", off.number_below) + " below " +
                    printf_number("%.6g", grid.diameter_lower_um.front()) + " um, " +
                    printf_number("%.6g", off.number_above) + " above " +
                    printf_number("%.6g", grid.diameter_upper_um.back()) + " um");
            }
            series.measured_starts.push_back(f);
        }
    }

    // The run's grid as the placing of distributions reads it, bin bounds as the bins stage
    // has them.
    struct GridOfRun {
        std::vector<double> width, log_width;
        GridView view;
        explicit GridOfRun(const Run& r) {
            const Inputs& in = r.inputs();
            const int n = r.bin_count();
            const double a = std::pow(2.0 / (in.volume_ratio + 1.0), constants::one_third);
            const double b = std::pow(in.volume_ratio, constants::one_third) * a;
            const BinValues radius = r.radius_cm();
            width.resize(static_cast<std::size_t>(std::max(n, 0)));
            log_width.resize(width.size());
            for (std::size_t k = 0; k < width.size(); ++k) {
                const double lo = radius[k] * a, hi = radius[k] * b;
                width[k] = hi - lo;
                log_width[k] = std::log(hi / lo);
            }
            view = GridView{n,
                            radius.values,
                            r.diameter_um().values,
                            r.particle_volume_cm3().values,
                            width.data(),
                            log_width.data()};
        }
    };

    // Exposure: the meter made from the prepared run, fed the traced step of every zone.
    static std::vector<double> outdoor_on_grid(const Run& r) {
        const Inputs& in = r.inputs();
        if (!in.outdoor.present || r.bin_count() < 1) return {};
        return distribution_on_grid(GridOfRun(r).view, in.outdoor.size);
    }

    void meter_start(const Run& r) {
        const Inputs& in = r.inputs();
        ExposureMeter::Grid g;
        const BinValues radii = r.radius_cm();
        g.grid = size_grid_from_radii(std::vector<double>(radii.begin(), radii.end()),
                                      in.volume_ratio, in.density_g_cm3);
        g.outdoor_number = outdoor_on_grid(r);
        if (in.format >= 2)
            for (int z = 0; z < r.zone_count(); ++z) {
                g.zone_names.push_back(r.zone_name(z));
                g.zone_volume_m3.push_back(r.zone_volume_m3(z));
            }
        g.mean_free_path_um =
            measure::mean_free_path_um(in.temperature_k, in.pressure_atm * constants::pa_per_atm);
        g.planned_steps = r.planned_steps();
        meter = std::make_unique<ExposureMeter>(in, std::move(g));
        std::vector<const double*> start;
        for (int z = 0; z < r.zone_count(); ++z) start.push_back(r.volume_cm3_cm3(z).values);
        meter->start(start);
        metered_steps = r.completed_steps();
    }

    void meter_step(const Run& r) {
        if (!meter || r.completed_steps() == metered_steps) return;
        std::vector<ExposureMeter::ZoneStep> zones(static_cast<std::size_t>(r.zone_count()));
        for (int z = 0; z < r.zone_count(); ++z) {
            ExposureMeter::ZoneStep& step = zones[static_cast<std::size_t>(z)];
            step.integral_cm3_cm3_s = r.step_integral_cm3_cm3_s(z).values;
            for (const Run::EdgeState& e : r.edge_states(z))
                step.edges.push_back({e.time_s, e.volume_cm3_cm3.values});
            step.end_volume_cm3_cm3 = r.volume_cm3_cm3(z).values;
        }
        meter->step(r.time_s(), zones);
        metered_steps = r.completed_steps();
    }
    int metered_steps = 0;

    void end_warnings() {
        const BinValues volume = run->volume_cm3_cm3();
        const int n = run->bin_count();
        if (n < 2) return;
        double total = 0;
        for (int k = 0; k < n; ++k) total += volume[k];
        const double top = volume[n - 1];
        if (total > 0 && top > top_bin_share * total)
            warnings.push_back(project.path + ": the largest bin ends the run holding " +
                               printf_number("%.3g", 100 * top / total) +
                               " % of the volume; the grid is too short for this run, add bins");
    }
};

Simulation::Simulation(const Project& project, SimulationOptions options)
    : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.project = project;
    s.options = std::move(options);
    s.context.sinks = s.options.sinks;
    s.context.log_mode = s.options.log_mode;
    s.warnings = project.warnings;
    const Inputs& in = project.inputs;

    // Refused before the arrays are allocated, rather than killed by the kernel.
    check_memory(in, true, 1, "grid.bins = " + std::to_string(in.bin_count));

    double every_s = s.options.every_s;
    if (every_s < 0) every_s = in.output_every_s;
    if (every_s > 0 && in.step_s > 0) {
        // Counted in doubles and held in the int: an interval beyond any run (3e9 s,
        // 1e300 s) gives the start and the end only, where the cast wrapped to every step.
        const double steps = std::round(every_s / in.step_s);
        s.every = steps >= INT_MAX ? INT_MAX : std::max(static_cast<int>(steps), 1);
    }

    s.run = std::make_unique<Run>(s.context, in);
    s.run->set_compact(true); // no legacy N x N x N arrays: memory grows as N^2
    s.run->set_accounting(true);
    s.run->set_finite_guard(true);
    s.run->set_stop_flag(s.options.stop);
    if (s.options.qsim != nullptr) s.run->add_observer(results_observer(*s.options.qsim));
    // Exposure is measured at every step, before the rows read it.
    const bool exposure = s.options.exposure < 0 ? exposure_wanted(in) : s.options.exposure > 0;
    if (exposure) {
        check_exposure_inputs(in, s.run->planned_steps());
        s.run->set_tracing(true);
        Observer meter;
        meter.every_steps = 1;
        meter.on_start = [this](const Run& r) { s_->meter_start(r); };
        meter.on_output = [this](const Run& r) { s_->meter_step(r); };
        s.run->add_observer(meter);
    }
    Observer rows;
    rows.every_steps = s.every;
    rows.on_output = [this](const Run&) { s_->record_row(); };
    s.run->add_observer(rows);
    // A stop during the set-up leaves arrays that rows must not read.
    if (!s.run->prepare()) throw Error(ErrorKind::stopped, "the run was stopped during its set-up");

    const BinValues radii = s.run->radius_cm();
    const std::vector<double> radius(radii.begin(), radii.end());
    s.series.grid = size_grid_from_radii(radius, in.volume_ratio, in.density_g_cm3);
    s.series.inflow_columns = !project.legacy;
    if (in.pm.aerodynamic) {
        SizeGrid::AerodynamicPm& a = s.series.grid.aerodynamic_pm;
        a.given = true;
        a.density_g_cm3 = in.pm.density_g_cm3 > 0 ? in.pm.density_g_cm3 : in.density_g_cm3;
        a.shape_factor = in.pm.shape_factor;
        a.mean_free_path_um =
            measure::mean_free_path_um(in.temperature_k, in.pressure_atm * constants::pa_per_atm);
        a.iso7708 = in.pm.iso7708;
        aerodynamic_pm_per_number(s.series.grid);
    }
    if (in.format >= 2) {
        const auto end = [&](int zone) {
            return zone == outdoors ? std::string("outdoors")
                                    : in.zones[static_cast<std::size_t>(zone)].name;
        };
        for (const ZoneInputs& z : in.zones) {
            s.series.zones.push_back(z.name);
            s.series.zone_volume_m3.push_back(z.volume_m3);
        }
        for (const Flow& f : in.flows) {
            Series::Flow out;
            out.name = f.name;
            out.from = end(f.from);
            out.to = end(f.to);
            out.flow_m3_h = f.schedule_m3_h.time_s.empty()
                                ? f.flow_m3_h
                                : std::numeric_limits<double>::quiet_NaN();
            for (std::size_t i = 0; i < f.schedule_m3_h.time_s.size(); ++i)
                out.schedule_m3_h.emplace_back(f.schedule_m3_h.time_s[i], f.schedule_m3_h.value[i]);
            s.series.flows.push_back(out);
        }
        for (const Exhaust& x : in.exhausts) {
            Series::Exhaust out;
            out.name = x.name;
            out.zone = end(x.zone);
            out.flow_m3_h = x.flow_m3_h;
            for (std::size_t i = 0; i < x.on.time_s.size(); ++i)
                out.on.emplace_back(x.on.time_s[i], x.on.value[i]);
            out.makeup_from = end(x.makeup_from);
            s.series.exhausts.push_back(out);
        }
        if (in.near_field.present) {
            s.series.near_field = end(in.near_field.zone);
            s.series.near_field_room = end(in.near_field.far_field);
        }
    }
    if (s.meter) {
        const double mean_free_path_um =
            measure::mean_free_path_um(in.temperature_k, in.pressure_atm * constants::pa_per_atm);
        for (const auto& shares : deposition_on_grid(s.series.grid, mean_free_path_um))
            s.series.grid.alveolar_deposition.push_back(
                shares[static_cast<std::size_t>(Region::alveolar)]);
        for (const Occupant& o : in.occupants) s.series.occupants.push_back(o.name);
    }
    for (const Instrument& ins : in.instruments) {
        const std::string zone = in.format < 2 ? std::string()
                                 : ins.zone == building
                                     ? std::string("building")
                                     : in.zones[static_cast<std::size_t>(ins.zone)].name;
        s.instruments.push_back(make_instrument_view(
            ins, s.series.grid, in.temperature_k, in.pressure_atm * constants::pa_per_atm, zone));
        s.series.instruments.push_back(s.instruments.back().info);
        if (ins.measured < 0) continue;
        const MeasuredData& d = in.measured[static_cast<std::size_t>(ins.measured)];
        s.series.instruments.back().measured = d.name;
        MeasuredSeries m;
        m.name = d.name;
        m.zone = zone;
        m.path = d.path;
        m.diameter_type = d.diameter_type;
        m.lower_um = ins.lower_um;
        m.upper_um = ins.upper_um;
        for (const MeasuredData::Sample& x : d.samples) {
            std::vector<double> values;
            for (std::size_t c = 0; c < x.lower_um.size(); ++c)
                if (x.lower_um[c] > 0 && !std::isinf(x.upper_um[c]))
                    values.push_back(x.dN_dlog10Dp_cm3[c]);
            if (values.size() != m.lower_um.size()) continue; // a sample of other channels
            m.time_s.push_back(x.time_s);
            m.sample_s.push_back(x.sample_s);
            m.dN_dlog10Dp_cm3.push_back(std::move(values));
        }
        s.series.measured.push_back(std::move(m));
    }
    s.series.project_file = project.path;
    s.series.project_text = project.text;
    s.series.tables = project.tables;

    s.grid_warnings();
    s.measured_start_facts();
    s.record_row();
}

Simulation::~Simulation() = default;

int Simulation::planned_steps() const {
    return s_->run->planned_steps();
}
int Simulation::completed_steps() const {
    return s_->run->completed_steps();
}
double Simulation::step_s() const {
    return s_->project.inputs.step_s;
}
double Simulation::time_s() const {
    return static_cast<double>(completed_steps()) * step_s();
}
int Simulation::every_steps() const {
    return s_->every;
}

bool Simulation::advance_steps(int steps) {
    if (s_->finished) return true;
    return s_->run->advance(steps);
}

int Simulation::steps_at(double t) const {
    const double step = step_s();
    if (!(step > 0)) return completed_steps();
    const double target = (t + 1e-5) / step;
    const int planned = planned_steps();
    return target >= planned ? planned : static_cast<int>(std::max(target, 0.0));
}

bool Simulation::advance_to(double t) {
    const int want = steps_at(t);
    if (want <= completed_steps()) return true;
    return advance_steps(want - completed_steps());
}

bool Simulation::advance_to_end() {
    return advance_steps(planned_steps() - completed_steps());
}

void Simulation::set_air_changes_per_h(double per_h) {
    s_->run->set_air_changes_per_h(per_h);
}

void Simulation::set_air_changes_per_h(const std::string& zone, double per_h) {
    const Run& run = *s_->run;
    for (int z = 0; z < run.zone_count(); ++z)
        if (run.zone_name(z) == zone) {
            s_->run->set_air_changes_per_h(z, per_h);
            return;
        }
    throw Error(ErrorKind::refused, "no zone is named " + zone, "", 0, "simulation");
}

void Simulation::set_source_rate(const std::string& name, double number_rate_per_s) {
    s_->run->set_source_rate(name, number_rate_per_s);
}

void Simulation::set_filter_on(const std::string& name, bool on) {
    s_->run->set_filter_on(name, on);
}

SetupFacts Simulation::setup() const {
    if (s_->finished) return {};
    SetupFacts f = s_->run->setup_facts();
    s_->initial_shares(f);
    return f;
}

SeriesRow Simulation::current_row() const {
    if (s_->finished) return s_->series.rows.back(); // the arrays are released by now
    return s_->row();
}
const SizeGrid& Simulation::grid() const {
    return s_->series.grid;
}
const Series& Simulation::series() const {
    return s_->series;
}
const std::vector<std::string>& Simulation::warnings() const {
    return s_->warnings;
}

ExposureResults Simulation::exposure() const {
    if (s_->finished || !s_->meter) return s_->series.exposure;
    return s_->meter->results();
}

Balance Simulation::finish() {
    State& s = *s_;
    if (s.finished) return s.balance;
    // A run stopped early still ends with its state as it is, written once.
    if (s.series.rows.empty() || s.series.rows.back().time_s != time_s()) s.record_row();
    s.end_warnings();
    s.series.warnings = s.warnings;
    if (s.meter) s.series.exposure = s.meter->results();
    s.balance = s.run->finish();
    s.finished = true;
    return s.balance;
}

bool Simulation::finished() const {
    return s_->finished;
}

const Run& Simulation::run() const {
    return *s_->run;
}
Context& Simulation::context() {
    return s_->context;
}

} // namespace quon
