// The run: the one stage list, the set-up of the time loop, stepping between observations,
// the finish with the summary and the balance line.
#include "src/run_record.h"

#include "quon/error.h"
#include "src/diagnostics.h"
#include "src/messages.h"
#include "src/sources.h"
#include "src/stages.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {

bool stop_asked(const Run::Record& r) {
    return r.stop_flag != nullptr && r.stop_flag->load(std::memory_order_relaxed);
}

} // namespace

bool run_stages(Run::Record& r) {
    using Stage = void (*)(Run::Record&);
    static const Stage stages[] = {
        [](Run::Record& r) {
            allocate_arrays(r.context, r.inputs, r.grid, r.zones[0], r.compact);
            for (std::size_t z = 1; z < r.zones.size(); ++z)
                allocate_zone_arrays(r.context, r.inputs, r.zones[z]);
        },
        [](Run::Record& r) { air_properties(r.context, r.inputs, r.air); },
        [](Run::Record& r) {
            for (std::size_t z = 0; z < r.zones.size(); ++z)
                zone_properties(r.context, r.inputs.zones[z], r.air, r.zones[z].values);
        },
        [](Run::Record& r) {
            bin_properties(r.context, r.inputs, needs_settling(r.inputs), r.air, r.grid);
        },
        [](Run::Record& r) {
            for (std::size_t z = 0; z < r.zones.size(); ++z)
                deposition_rates(r.context, r.inputs, r.inputs.zones[z], r.air, r.zones[z].values,
                                 r.grid, r.zones[z].rates);
        },
        [](Run::Record& r) { volume_fractions(r.context, r.inputs, r.grid); },
        [](Run::Record& r) {
            for (std::size_t z = 0; z < r.zones.size(); ++z)
                initial_distribution(r.context, r.inputs, r.inputs.zones[z], r.grid,
                                     r.zones[z].state);
        },
        [](Run::Record& r) {
            for (std::size_t z = 0; z < r.zones.size(); ++z)
                initial_from_extensions(r.context, r.inputs, r.inputs.zones[z], r.grid,
                                        r.zones[z].state);
        },
        [](Run::Record& r) { kernel_rates(r.context, r.inputs, r.air, r.grid); },
    };
    for (const Stage stage : stages) {
        if (stop_asked(r)) return false;
        stage(r);
    }
    r.staged = true;
    return true;
}

namespace {

// The cell-average scheme's tables from the grid's particle volumes and the kernel (the stage
// keeps it times the step); a grid or kernel it cannot take is a FATAL.
void start_cell_average(Run::Record& r) {
    const Inputs& in = r.inputs;
    const int n = in.bin_count;
    if (n < 1) return;
    const double* pivots = &r.grid.volume_cm3[1];
    std::vector<double> edges(static_cast<std::size_t>(n) + 1);
    cell_average_edges(pivots, n, in.volume_ratio, edges.data());
    std::vector<double> kernel(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i)
        for (int k = 1; k <= n; ++k)
            kernel[static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(n) +
                   static_cast<std::size_t>(k - 1)] = r.grid.coagulation_rate[i][k] / in.step_s;
    const CellAverageStatus status =
        cell_average_build(pivots, edges.data(), n, kernel.data(), r.cell_average);
    if (status != CellAverageStatus::ok) {
        const std::string text = "the cell-average scheme cannot take this grid and kernel";
        throw Error(ErrorKind::refused, text, "", 0, "simulation");
    }
    r.cell_average_work.resize(r.zones.size());
    r.cell_average_number.assign(r.zones.size(), std::vector<double>(static_cast<std::size_t>(n)));
    for (CellAverageWork& w : r.cell_average_work) cell_average_work(r.cell_average, w);
}

// A zone's concentrations at the start, every further component a share of the first's.
void start_zone(const Run::Record& r, Zone& zone) {
    const Grid& g = r.grid;
    const SolverWork& work = r.work;
    State& s = zone.state;
    const int n = r.inputs.bin_count;
    const int na = r.inputs.component_count;
    const double FRACNAER = na > 1 ? 1.0 / (na - 1) : 0.0;
    for (int k = 1; k <= n; ++k) {
        s.volume_conc[k] = g.volume_cm3[k] * s.initial_number[k];
        s.number_conc[k] = s.initial_number[k];
        s.removed_deposition[k] = 0;
        s.removed_air_change[k] = 0;
    }
    for (int m = 2; m <= na; ++m)
        for (int k = 1; k <= n; ++k) {
            const int idx = work.component_rows[m][k];
            s.initial_number[idx] = FRACNAER * s.volume_conc[k];
            s.volume_conc[idx] = FRACNAER * s.volume_conc[k];
        }
    if (n >= 1)
        accounts_open(zone.accounts, n, &s.removed_deposition[1], &s.removed_air_change[1], {});
}

// The work arrays and the start of the concentrations; then the step tables.
void start_time_loop(Run::Record& r) {
    Context& c = r.context;
    const Inputs& in = r.inputs;
    SolverWork& work = r.work;
    const int n = in.bin_count;
    const int na = in.component_count;

    const std::uint64_t components = static_cast<std::uint64_t>(static_cast<std::int64_t>(na));
    work.component_rows = Array<int*>(c, 1, components, "NRBIN");
    const std::int64_t rowLength = static_cast<std::int64_t>(n) + 2;
    work.component_index =
        Array<int>(c, 0, static_cast<std::uint64_t>(rowLength * na - 1), "NRBIN");
    if (na >= 1) work.component_rows[1] = work.component_index.data();
    for (int m = 1; m <= na - 1; ++m)
        work.component_rows[m + 1] = work.component_rows[m] + rowLength;
    work.volume_initial = Array<double>(c, 1, components, "tvolinit");
    work.volume_final = Array<double>(c, 1, components, "tvolfin");

    const double FRACNAER = na > 1 ? 1.0 / (na - 1) : 0.0;
    if ((c.detail_bits & detail_arrays) != 0) {
        log_message(c, Level::plain, true, "quonSolve()");
        log_message(c, Level::plain, true, "FRACNAER = %g", FRACNAER);
    }
    log_message(c, Level::plain, false, "Solution method: ");
    log_message(c, Level::plain, true, "ANALYTICAL");

    for (int k = 1; k <= n; ++k) work.component_rows[1][k] = k;
    for (int m = 2; m <= na; ++m)
        for (int k = 1; k <= n; ++k) work.component_rows[m][k] = (m - 1) * n + k;
    for (Zone& zone : r.zones) start_zone(r, zone);

    build_coagulation_tables(in, r.grid, r.coagulation);
    if (in.scheme == CoagulationScheme::cell_average) start_cell_average(r);
    r.steps.resize(r.zones.size());
    for (std::size_t z = 0; z < r.zones.size(); ++z)
        build_zone_step(in, r.coagulation, r.zones[z].now, r.zones[z].rates, r.zones[z].state,
                        r.steps[z]);
    r.prepared = true;
}

// The zone's linear model as its inputs stand, from the grid and the computed deposition; the
// exact linear update takes the place of the legacy removal from the next step on.
void build_linear(Run::Record& r, Zone& zone) {
    const Inputs& in = r.inputs;
    if (zone.rates.surface_share[0].empty()) surface_shares(in, zone.now, zone.rates);
    ComputedDeposition computed;
    if (zone.now.deposition != Deposition::none && in.bin_count >= 1) {
        computed.rate_per_s = &zone.rates.deposition_rate_per_s[1];
        computed.surface_share = zone.rates.surface_share;
    }
    zone.linear = std::make_unique<LinearModel>(
        linear_model_build(grid_view(in, r.grid), zone.now, in.outdoor, computed));
    zone.stepper = linear_stepper_make(*zone.linear);
    linear_accounts_open(*zone.linear, zone.accounts);
    zone.exact_exchange = true;
}

// The zones each airflow, exhaust and flow-table path joins, as groups: every zone a path
// touches belongs to one (alone when its only paths lead outdoors), the others to none.
std::vector<std::vector<int>> exchange_groups(const Inputs& in) {
    const int zones = static_cast<int>(in.zones.size());
    std::vector<int> root(static_cast<std::size_t>(zones));
    std::vector<char> joined(static_cast<std::size_t>(zones), 0);
    for (int z = 0; z < zones; ++z) root[static_cast<std::size_t>(z)] = z;
    const auto find = [&](int z) {
        while (root[static_cast<std::size_t>(z)] != z) z = root[static_cast<std::size_t>(z)];
        return z;
    };
    const auto join = [&](int a, int b) {
        if (a >= 0) joined[static_cast<std::size_t>(a)] = 1;
        if (b >= 0) joined[static_cast<std::size_t>(b)] = 1;
        if (a >= 0 && b >= 0) root[static_cast<std::size_t>(find(a))] = find(b);
    };
    for (const Flow& f : in.flows) join(f.from, f.to);
    for (const Exhaust& e : in.exhausts) join(e.zone, e.makeup_from);
    for (const FlowTable& t : in.flow_tables)
        for (const FlowTable::Row& row : t.rows) join(row.from, row.to);
    std::vector<std::vector<int>> groups;
    std::vector<int> group_of_root(static_cast<std::size_t>(zones), -1);
    for (int z = 0; z < zones; ++z) {
        if (!joined[static_cast<std::size_t>(z)]) continue;
        int& g = group_of_root[static_cast<std::size_t>(find(z))];
        if (g < 0) {
            g = static_cast<int>(groups.size());
            groups.emplace_back();
        }
        groups[static_cast<std::size_t>(g)].push_back(z);
    }
    return groups;
}

// A group's model from its members' own linear models as they stand.
void build_group(Run::Record& r, std::size_t g) {
    Run::Record::Group& group = *r.groups[g];
    std::vector<int> members = group.model.zones;
    std::vector<LinearModel> own;
    for (const int z : members) own.push_back(*r.zones[static_cast<std::size_t>(z)].linear);
    group.model = group_model_build(grid_view(r.inputs, r.grid), r.inputs, members, std::move(own));
    group.stepper = GroupStepper{};
    group.stepper.model = &group.model;
}

// The zones of a group: each with its own linear model, whose rows the exchange adds to, and
// the rows of what moves between zones and what exhausts capture.
void start_groups(Run::Record& r) {
    const std::vector<std::vector<int>> groups = exchange_groups(r.inputs);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        r.groups.push_back(std::make_unique<Run::Record::Group>());
        r.groups.back()->model.zones = groups[g];
        for (const int z : groups[g]) {
            Zone& zone = r.zones[static_cast<std::size_t>(z)];
            zone.group = static_cast<int>(g);
            build_linear(r, zone);
            accounts_open(zone.accounts, r.inputs.bin_count, zone.accounts[Pathway::deposited],
                          zone.accounts[Pathway::exhausted],
                          {Pathway::captured, Pathway::transferred_in, Pathway::transferred_out});
        }
        build_group(r, g);
    }
}

// Each zone's exchange: the exact linear update for a zone with extensions, the legacy removal
// for any other, whose deposition the accounts split by the surface shares; then the processes.
void start_exchange(Run::Record& r) {
    start_groups(r);
    for (Zone& zone : r.zones) {
        if (zone.group >= 0) continue;
        if (has_extensions(r.inputs, zone.now)) {
            build_linear(r, zone);
        } else if (r.accounting) {
            surface_shares(r.inputs, zone.now, zone.rates);
            for (int i = 0; i < 3; ++i)
                if (!zone.rates.surface_share[i].empty())
                    zone.accounts.surface_share[i] = &zone.rates.surface_share[i];
        }
    }
    plan_processes(r);
}

// A schedule that holds value from time t on, what it said before t kept; an empty schedule
// held before as before.
void hold_from(Schedule& schedule, double t, double value, double before) {
    if (schedule.time_s.empty()) {
        schedule.time_s.push_back(0);
        schedule.value.push_back(before);
    }
    while (schedule.time_s.size() > 1 && schedule.time_s.back() >= t) {
        schedule.time_s.pop_back();
        schedule.value.pop_back();
    }
    if (schedule.time_s.back() >= t) {
        schedule.value.back() = value;
    } else {
        schedule.time_s.push_back(t);
        schedule.value.push_back(value);
    }
}

// A control's change takes effect from the next step: the model is rebuilt when the run is
// under way, else prepare() builds it.
void changed(Run::Record& r, Zone& zone) {
    if (!r.prepared) return;
    build_linear(r, zone);
    if (zone.group >= 0) build_group(r, static_cast<std::size_t>(zone.group));
    plan_processes(r);
}

[[noreturn]] void no_such(const std::string& what, const std::string& name) {
    const std::string text = "no " + what + " is named " + name;
    throw Error(ErrorKind::refused, text, "", 0, "simulation");
}

BinValues values(const Array<double>& a, int bins) {
    if (!a.allocated() || bins < 1) return {};
    return {&a[1], static_cast<std::size_t>(bins)};
}

} // namespace

Run::Run(Context& context, Inputs inputs)
    : record_(std::make_unique<Record>(context, std::move(inputs))) {
    context.detail_bits = record_->inputs.detail_bits;
    record_->work.planned = planned_step_count(record_->inputs);
}

Run::~Run() = default;

void Run::add_observer(Observer observer) {
    record_->observers.push_back(std::move(observer));
}

void Run::set_compact(bool compact) {
    record_->compact = compact;
}

void Run::set_accounting(bool accounting) {
    record_->accounting = accounting;
}

void Run::set_tracing(bool tracing) {
    record_->tracing = tracing;
}

void Run::set_finite_guard(bool guard) {
    record_->finite_guard = guard;
}

void Run::set_stop_flag(const std::atomic<bool>* flag) {
    record_->stop_flag = flag;
}

void Run::request_stop() {
    record_->stop_requested.store(true, std::memory_order_relaxed);
    record_->stop_flag = &record_->stop_requested;
}

bool Run::prepare() {
    Record& r = *record_;
    if (!r.staged && !run_stages(r)) {
        r.stopped = true;
        return false;
    }
    if (!r.prepared) {
        start_time_loop(r);
        start_exchange(r);
    }
    for (const Observer& o : r.observers)
        if (o.on_start) o.on_start(*this);
    return true;
}

bool Run::advance(int steps) {
    Record& r = *record_;
    SolverWork& work = r.work;
    if (!r.prepared) return false;
    const int target = work.completed + std::max(0, std::min(steps, work.planned - work.completed));
    while (work.completed < target) {
        // The next step at which an observer looks, or the target.
        int until = target;
        for (const Observer& o : r.observers)
            if (o.every_steps > 0 && o.on_output)
                until = std::min(until, (work.completed / o.every_steps + 1) * o.every_steps);
        const int chunk = until - work.completed;
        const int done = take_steps(r, chunk, r.stop_flag);
        work.completed += done;
        if (done < chunk) {
            r.stopped = true;
            return false;
        }
        const bool last = work.completed == work.planned;
        for (const Observer& o : r.observers)
            if (o.on_output && (last || (o.every_steps > 0 && work.completed % o.every_steps == 0)))
                o.on_output(*this);
    }
    return true;
}

bool Run::stopped() const {
    return record_->stopped;
}

Balance Run::finish() {
    Record& r = *record_;
    Context& c = r.context;
    Balance balance;
    if (r.prepared) {
        balance = write_summary(r);
        for (const Observer& o : r.observers)
            if (o.on_finish) o.on_finish(*this, balance);
    }
    r.processes.clear();
    r.groups.clear();
    r.cell_average = CellAverageTables{};
    r.cell_average_work.clear();
    r.cell_average_number.clear();
    r.steps.clear();
    r.coagulation = CoagulationTables{};
    // The zones' rates and states go back with the grid; their inputs stay readable.
    for (Zone& zone : r.zones) {
        zone.accounts = ZoneAccounts{};
        zone.linear.reset();
        zone.stepper = LinearStepper{};
        zone.rates = ZoneRates{};
        zone.state = State{};
    }
    // The work arrays go back; the step counts stay readable after the run.
    const int planned = r.work.planned, completed = r.work.completed;
    r.work = SolverWork{};
    r.work.planned = planned;
    r.work.completed = completed;
    log_message(c, Level::note, true, "Called finish_quon() with parameter = %d", 0);
    r.grid = Grid{};
    const int net = report_balance(c, "Final");
    if (net != 0) {
        log_message(c, Level::note, true,
                    "finish_quon(): %d bytes were not released (%s, line %d).", net, library_source,
                    line_finish_note);
        list_allocations(c);
    }
    return balance;
}

const Inputs& Run::inputs() const {
    return record_->inputs;
}
Context& Run::context() const {
    return record_->context;
}
int Run::planned_steps() const {
    return record_->work.planned;
}
int Run::completed_steps() const {
    return record_->work.completed;
}
double Run::time_s() const {
    return static_cast<double>(record_->work.completed) * record_->inputs.step_s;
}
int Run::bin_count() const {
    return record_->inputs.bin_count;
}
BinValues Run::diameter_um() const {
    return values(record_->grid.diameter_um, bin_count());
}
BinValues Run::particle_volume_cm3() const {
    return values(record_->grid.volume_cm3, bin_count());
}
BinValues Run::number_cm3() const {
    return values(record_->zones[0].state.number_conc, bin_count());
}
BinValues Run::volume_cm3_cm3() const {
    return values(record_->zones[0].state.volume_conc, bin_count());
}
BinValues Run::removed_deposition_cm3_cm3() const {
    return values(record_->zones[0].state.removed_deposition, bin_count());
}
BinValues Run::removed_air_change_cm3_cm3() const {
    return values(record_->zones[0].state.removed_air_change, bin_count());
}
BinValues Run::deposition_rate_per_s() const {
    return values(record_->zones[0].rates.deposition_rate_per_s, bin_count());
}
BinValues Run::deposition_wall_cm_s() const {
    return values(record_->zones[0].rates.wall_cm_s, bin_count());
}
BinValues Run::deposition_floor_cm_s() const {
    return values(record_->zones[0].rates.floor_cm_s, bin_count());
}
BinValues Run::deposition_ceiling_cm_s() const {
    return values(record_->zones[0].rates.ceiling_cm_s, bin_count());
}
double Run::air_changes_per_s() const {
    return record_->inputs.zones[0].air_changes_per_s;
}
BinValues Run::radius_cm() const {
    return values(record_->grid.radius_cm, bin_count());
}
BinValues Run::initial_number_cm3() const {
    return values(record_->zones[0].state.initial_number, bin_count());
}

Accounts Run::accounts() const {
    return accounts(0);
}

int Run::zone_count() const {
    return static_cast<int>(record_->zones.size());
}
const std::string& Run::zone_name(int zone) const {
    return record_->inputs.zones.at(static_cast<std::size_t>(zone)).name;
}
double Run::zone_volume_m3(int zone) const {
    return record_->inputs.zones.at(static_cast<std::size_t>(zone)).volume_m3;
}
BinValues Run::number_cm3(int zone) const {
    return values(record_->zones.at(static_cast<std::size_t>(zone)).state.number_conc, bin_count());
}
BinValues Run::volume_cm3_cm3(int zone) const {
    return values(record_->zones.at(static_cast<std::size_t>(zone)).state.volume_conc, bin_count());
}

BinValues Run::step_integral_cm3_cm3_s(int zone) const {
    const std::vector<double>& v = record_->zones.at(static_cast<std::size_t>(zone)).step_integral;
    return {v.data(), v.size()};
}

std::vector<Run::EdgeState> Run::edge_states(int zone) const {
    std::vector<EdgeState> out;
    for (const ZoneAccounts::EdgeState& e :
         record_->zones.at(static_cast<std::size_t>(zone)).edge_states)
        out.push_back({e.time_s, {e.volume.data(), e.volume.size()}});
    return out;
}

Accounts Run::accounts(int z) const {
    const Record& r = *record_;
    if (!r.prepared) return {};
    const Zone& zone = r.zones.at(static_cast<std::size_t>(z));
    const int n = r.inputs.bin_count;
    return accounts_totals(zone.accounts, n >= 1 ? &r.grid.volume_cm3[1] : nullptr,
                           zone.exact_exchange ? zone.linear.get() : nullptr);
}

SetupFacts Run::setup_facts() const {
    const Record& r = *record_;
    SetupFacts f;
    if (!r.prepared) return f;
    const Zone& zone = r.zones[0];
    f.air_viscosity_g_cm_s = r.air.viscosity_g_cm_s;
    f.air_density_g_cm3 = r.air.density_g_cm3;
    f.mean_free_path_um = r.air.mean_free_path_cm * 1e4;
    f.characteristic_length_m = zone.values.characteristic_length_m;
    f.friction_velocity_m_s = zone.values.friction_velocity_m_s;
    const int n = r.inputs.bin_count;
    if (zone.exact_exchange) {
        const Rates rates = rates_at(*zone.linear, time_s());
        f.air_changes_per_h = rates.air_per_s * constants::s_per_h;
        for (int k = 0; k < n; ++k) {
            f.deposition_per_h.push_back(zone.linear->deposition_per_s[k] * constants::s_per_h);
            f.filter_per_h.push_back(rates.filter_per_s[k] * constants::s_per_h);
        }
    } else {
        f.air_changes_per_h = zone.now.air_changes_per_s * constants::s_per_h;
        for (int k = 1; k <= n; ++k) {
            f.deposition_per_h.push_back(zone.rates.deposition_rate_per_s[k] * constants::s_per_h);
            f.filter_per_h.push_back(0);
        }
    }
    // The rates the step multiplies by: one that overflowed makes every state NaN.
    const auto finite = [](const std::vector<double>& v) {
        for (const double x : v)
            if (!std::isfinite(x)) return false;
        return true;
    };
    bool kernel = true;
    if (r.grid.coagulation_rate.allocated())
        for (int i = 1; i <= n && kernel; ++i)
            for (int j = 1; j <= n && kernel; ++j)
                kernel = std::isfinite(r.grid.coagulation_rate[i][j]);
    bool bins = true;
    for (int k = 1; k <= n && bins; ++k)
        bins = std::isfinite(r.grid.diameter_um[k]) && std::isfinite(r.grid.volume_cm3[k]);
    if (!bins)
        f.not_finite = "the bin diameters and volumes";
    else if (!kernel)
        f.not_finite = "the coagulation rates";
    else if (!finite(f.deposition_per_h))
        f.not_finite = "the deposition rates";
    else if (!finite(f.filter_per_h) || !std::isfinite(f.air_changes_per_h))
        f.not_finite = "the ventilation and filter rates";
    return f;
}

void Run::set_air_changes_per_h(double per_h) {
    set_air_changes_per_h(0, per_h);
}

void Run::set_air_changes_per_h(int z, double per_h) {
    Record& r = *record_;
    Zone& zone = r.zones.at(static_cast<std::size_t>(z));
    hold_from(zone.now.ventilation_per_h, time_s(), per_h,
              zone.now.air_changes_per_s * constants::s_per_h);
    changed(r, zone);
}

void Run::set_source_rate(const std::string& name, double number_rate_per_s) {
    Record& r = *record_;
    for (std::size_t z = 0; z < r.zones.size(); ++z) {
        Zone& zone = r.zones[z];
        for (std::size_t j = 0; j < zone.now.sources.size(); ++j) {
            if (zone.now.sources[j].name != name) continue;
            if (zone.exact_exchange) {
                // What the source emitted so far stays counted at the rate it had then.
                zone.accounts.source_before_cm3[j] =
                    accounts(static_cast<int>(z)).sources[j].emitted_number_cm3;
                zone.accounts.source_on_s[j] = 0;
            }
            zone.now.sources[j].number_rate_per_s = number_rate_per_s;
            changed(r, zone);
            return;
        }
    }
    no_such("source", name);
}

void Run::set_filter_on(const std::string& name, bool on) {
    Record& r = *record_;
    for (Zone& zone : r.zones)
        for (Filter& f : zone.now.filters) {
            if (f.name != name) continue;
            hold_from(f.on, time_s(), on ? 1 : 0, 1);
            changed(r, zone);
            return;
        }
    no_such("filter", name);
}

} // namespace quon
