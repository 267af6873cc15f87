// The step as an ordered list of processes over the zones: coagulation in each zone by the
// shared tables, then each zone's removal by the legacy decay or its exact linear exchange; a
// lone zone without extensions takes the legacy pass, which does the whole step in one sweep.
#include "src/run_record.h"

#include "quon/error.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace quon {

namespace {

// What a zone's coagulation removes is counted where the run keeps accounts.
double* coagulated_count(Run::Record& r, int zone) {
    Zone& z = r.zones[static_cast<std::size_t>(zone)];
    return r.accounting || z.exact_exchange ? &z.accounts.coagulated_number_cm3 : nullptr;
}

int legacy_pass(Run::Record& r, int zone, int count, const std::atomic<bool>* stop) {
    return take_steps(r.coagulation, r.steps[static_cast<std::size_t>(zone)], count, stop,
                      coagulated_count(r, zone));
}

void coagulation(Run::Record& r, int zone, double, double) {
    ZoneStep& step = r.steps[static_cast<std::size_t>(zone)];
    Zone& z = r.zones[static_cast<std::size_t>(zone)];
    const int n = r.coagulation.bins;
    if (r.tracing) std::copy(step.volume + 1, step.volume + 1 + n, z.coagulation_change.begin());
    coagulate(r.coagulation, step, coagulated_count(r, zone));
    if (r.tracing)
        for (int k = 0; k < n; ++k)
            z.coagulation_change[static_cast<std::size_t>(k)] =
                step.volume[k + 1] - z.coagulation_change[static_cast<std::size_t>(k)];
}

void removal(Run::Record& r, int zone, double, double dt) {
    ZoneStep& step = r.steps[static_cast<std::size_t>(zone)];
    Zone& z = r.zones[static_cast<std::size_t>(zone)];
    const int n = r.coagulation.bins;
    if (r.tracing) std::copy(step.volume + 1, step.volume + 1 + n, z.step_integral.begin());
    remove_deposited_and_exhausted(step);
    // The integral of each bin's decay: what left over its rate.
    if (r.tracing)
        for (int k = 0; k < n; ++k) {
            const double rate = z.rates.deposition_rate_per_s[k + 1] + z.now.air_changes_per_s;
            double& x = z.step_integral[static_cast<std::size_t>(k)];
            x = rate > 0 ? (x - step.volume[k + 1]) / rate : x * dt;
        }
    numbers_from_volumes(r.coagulation, step);
}

// The cell-average scheme on the zone's numbers, the volumes following them.
void cell_average(Run::Record& r, int zone, double, double dt) {
    ZoneStep& step = r.steps[static_cast<std::size_t>(zone)];
    Zone& z = r.zones[static_cast<std::size_t>(zone)];
    std::vector<double>& n = r.cell_average_number[static_cast<std::size_t>(zone)];
    const int bins = r.coagulation.bins;
    const double* pv = r.cell_average.pivot_cm3.data();
    for (int k = 0; k < bins; ++k) n[static_cast<std::size_t>(k)] = step.volume[k + 1] / pv[k];
    if (r.tracing) std::copy(step.volume + 1, step.volume + 1 + bins, z.coagulation_change.begin());
    const CellAverageStep done = cell_average_step(
        r.cell_average, r.cell_average_work[static_cast<std::size_t>(zone)], n.data(), dt);
    for (int k = 0; k < bins; ++k) step.volume[k + 1] = n[static_cast<std::size_t>(k)] * pv[k];
    if (double* count = coagulated_count(r, zone)) *count += done.number_lost_cm3;
    if (r.tracing)
        for (int k = 0; k < bins; ++k)
            z.coagulation_change[static_cast<std::size_t>(k)] =
                step.volume[k + 1] - z.coagulation_change[static_cast<std::size_t>(k)];
}

// A traced step starts its integrals afresh.
void trace_start(Run::Record& r, int, double, double) {
    for (Zone& z : r.zones) {
        std::fill(z.step_integral.begin(), z.step_integral.end(), 0.0);
        std::fill(z.coagulation_change.begin(), z.coagulation_change.end(), 0.0);
        z.edge_states.clear();
    }
}

// Coagulation's change at the start of the step counted as if it came about evenly over it.
void trace_finish(Run::Record& r, int, double, double dt) {
    for (Zone& z : r.zones)
        for (std::size_t k = 0; k < z.step_integral.size(); ++k)
            z.step_integral[k] -= z.coagulation_change[k] * (dt * 0.5);
}

void exchange(Run::Record& r, int zone, double t, double dt) {
    Zone& z = r.zones[static_cast<std::size_t>(zone)];
    ZoneStep& step = r.steps[static_cast<std::size_t>(zone)];
    linear_advance(z.stepper, t, dt, step.volume + 1, z.accounts);
    numbers_from_volumes(r.coagulation, step);
}

// A group of zones joined by airflows, over the step together.
void group_exchange(Run::Record& r, int group, double t, double dt) {
    Run::Record::Group& g = *r.groups[static_cast<std::size_t>(group)];
    if (g.volume.empty())
        for (const int z : g.model.zones) {
            g.volume.push_back(r.steps[static_cast<std::size_t>(z)].volume + 1);
            g.accounts.push_back(&r.zones[static_cast<std::size_t>(z)].accounts);
        }
    group_advance(g.stepper, t, dt, g.volume, g.accounts);
    for (const int z : g.model.zones)
        numbers_from_volumes(r.coagulation, r.steps[static_cast<std::size_t>(z)]);
}

} // namespace

void plan_processes(Run::Record& r) {
    r.processes.clear();
    const bool split = r.inputs.scheme == CoagulationScheme::split;
    if (r.zones.size() == 1 && !r.zones[0].exact_exchange && r.zones[0].group < 0 &&
        single_pass(r.coagulation) && !r.tracing && split) {
        r.processes.push_back({"legacy pass", 0, nullptr, legacy_pass});
        return;
    }
    const int zones = static_cast<int>(r.zones.size());
    if (r.tracing) {
        for (Zone& z : r.zones) {
            const std::size_t n = static_cast<std::size_t>(r.coagulation.bins);
            z.step_integral.assign(n, 0.0);
            z.coagulation_change.assign(n, 0.0);
            z.accounts.step_integral = &z.step_integral;
            z.accounts.edge_states = &z.edge_states;
        }
        r.processes.push_back({"trace start", -1, trace_start, nullptr});
    }
    for (int z = 0; z < zones; ++z)
        r.processes.push_back(split
                                  ? Process{"coagulation", z, coagulation, nullptr}
                                  : Process{"cell-average coagulation", z, cell_average, nullptr});
    for (int z = 0; z < zones; ++z) {
        const Zone& zone = r.zones[static_cast<std::size_t>(z)];
        if (zone.group >= 0) continue;
        if (zone.exact_exchange)
            r.processes.push_back({"exact linear exchange", z, exchange, nullptr});
        else
            r.processes.push_back({"removal", z, removal, nullptr});
    }
    for (std::size_t g = 0; g < r.groups.size(); ++g)
        r.processes.push_back(
            {"exchange between zones", static_cast<int>(g), group_exchange, nullptr});
    if (r.tracing) r.processes.push_back({"trace finish", -1, trace_finish, nullptr});
}

// Throws at the first bin of any zone that is not finite after `completed` steps.
void check_finite(const Run::Record& r, int completed) {
    const int n = r.coagulation.bins;
    for (const ZoneStep& step : r.steps)
        for (int k = 1; k <= n; ++k) {
            if (std::isfinite(step.volume[k])) continue;
            const double t = static_cast<double>(completed) * r.inputs.step_s;
            char when[32];
            const auto end = std::to_chars(when, when + sizeof when, t).ptr;
            throw Error(ErrorKind::not_finite,
                        "the state is not finite at t = " + std::string(when, end) + " s (bin " +
                            std::to_string(k) + ")");
        }
}

int take_steps(Run::Record& r, int count, const std::atomic<bool>* stop) {
    const double dt = r.inputs.step_s;
    int done = 0;
    if (r.processes.size() == 1 && r.processes[0].steps != nullptr) {
        const Process& p = r.processes[0];
        if (!r.finite_guard) return p.steps(r, p.zone, count, stop);
        for (; done < count; ++done) {
            if (p.steps(r, p.zone, 1, stop) < 1) break;
            check_finite(r, r.work.completed + done + 1);
        }
        return done;
    }
    for (; done < count; ++done) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
        // The linear update's clock: the start of this step.
        const double t = static_cast<double>(r.work.completed + done) * dt;
        for (const Process& p : r.processes) p.step(r, p.zone, t, dt);
        if (r.finite_guard) check_finite(r, r.work.completed + done + 1);
    }
    return done;
}

} // namespace quon
