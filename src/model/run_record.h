// What a run owns, for the library's own tools (benchmarks, bit checks, stage tests): the
// model record split by lifetime (the shared grid and its zones), the step tables and the
// observers.
#pragma once

#include "quon/run.h"
#include "src/model/accounts.h"
#include "src/model/cell_average.h"
#include "src/model/exchange.h"
#include "src/model/linear_step.h"
#include "src/model/model.h"
#include "src/model/solver.h"

#include <memory>

#include <ostream>
#include <vector>

namespace quon {

// One process of the step: what it does to a zone over one step, or, for a process that is a
// whole step by itself, to several steps at once (the legacy pass forms each next step's loss
// sums inside its pass).
struct Process {
    const char* name;
    int zone;
    void (*step)(Run::Record& record, int zone, double t, double dt);
    int (*steps)(Run::Record& record, int zone, int count, const std::atomic<bool>* stop);
};

struct Run::Record {
    Record(Context& c, Inputs i) : context(c), inputs(std::move(i)) {
        zones.resize(inputs.zones.size());
        for (std::size_t z = 0; z < zones.size(); ++z) zones[z].now = inputs.zones[z];
    }
    Context& context;
    const Inputs inputs;
    Air air;
    Grid grid;               // shared by every zone
    std::vector<Zone> zones; // in the order of inputs.zones
    SolverWork work;
    CoagulationTables coagulation; // shared by every zone
    // The cell-average scheme's tables, shared, and each zone's work and numbers.
    CellAverageTables cell_average;
    std::vector<CellAverageWork> cell_average_work;
    std::vector<std::vector<double>> cell_average_number;
    std::vector<ZoneStep> steps;    // each zone's step over them, in the order of zones
    std::vector<Process> processes; // the step, in order: each called once a step
    // Zones joined by airflows, each group advanced together by the exact exchange.
    struct Group {
        GroupModel model;
        GroupStepper stepper;
        std::vector<double*> volume;         // each member's volumes, bin 1 at [0]
        std::vector<ZoneAccounts*> accounts; // and accounts
    };
    std::vector<std::unique_ptr<Group>> groups;
    // The step counts what it moves (the coagulated number) beside its state.
    bool accounting = false;
    // The step keeps each zone's integral over it and its states at the edges inside it.
    bool tracing = false;
    // A step that leaves a bin not finite throws (set_finite_guard).
    bool finite_guard = false;
    std::vector<Observer> observers;
    const std::atomic<bool>* stop_flag = nullptr;
    std::atomic<bool> stop_requested{false};
    bool compact = false;  // no legacy splitting arrays (set_compact)
    bool staged = false;   // the stages before the time loop have run
    bool prepared = false; // and the time loop is set up
    bool stopped = false;
};

// The library's own tools (benchmarks, bit checks, stage tests) reach a run's record.
struct RunAccess {
    static Run::Record& of(Run& run) { return *run.record_; }
    static const Run::Record& of(const Run& run) { return *run.record_; }
};
inline Run::Record& record_of(Run& run) {
    return RunAccess::of(run);
}
inline const Run::Record& record_of(const Run& run) {
    return RunAccess::of(run);
}

// The processes of the step as the zones stand: the legacy pass for one zone without
// extensions, else coagulation in every zone, then each lone zone's removal or exact linear
// exchange and each group's exchange. Made again when a control changes what a zone's step
// does.
void plan_processes(Run::Record& record);
// Up to count steps of every process, stopping at a step boundary where stop is set; gives the
// steps taken.
int take_steps(Run::Record& record, int count, const std::atomic<bool>* stop);

// The stage list: every stage before the time integration, in the one order a run has. A set
// stop flag ends it before the next stage: false then, and the record is not staged.
bool run_stages(Run::Record& record);

// One size distribution of the results file at time t.
void write_snapshot(std::ostream& out, const Run& run, double t);

// Run-log summary of the end of the run and its balance.
Balance write_summary(Run::Record& record);

} // namespace quon
