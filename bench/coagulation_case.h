// A closed box of one aerosol with coagulation only (no deposition, no air change) on a grid
// from a first diameter at a volume ratio, prepared as a compact run: the splitting scheme
// steps it through the run, the cell average through tables made from the same run's grid
// (pivots and bounds) and kernel (the stage's kernel times step, divided by the step).
#pragma once

#include "quon/run.h"
#include "src/model/cell_average.h"
#include "src/model/run_record.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

struct CoagulationSetup {
    int bins = 47;
    double first_diameter_um = 0.002;
    double volume_ratio = 1.5;
    quon::Kernel kernel = quon::Kernel::brownian;
    quon::Distribution distribution = quon::Distribution::lognormal;
    double gmd_um = 0.02; // the log-normal start
    double gsd = 1.4;
    double number_cm3 = 1e6; // the log-normal's total, or bin 1's number
    double step_s = 5;
    double duration_s = 3600;
};

// The volume ratio of bins geometric in volume from d1 to d2 (um) in n bins.
inline double ratio_spanning(double d1_um, double d2_um, int n) {
    return std::pow(d2_um / d1_um, 3.0 / (n - 1));
}

struct CoagulationCase {
    quon::Context context; // no sinks: the run log and diagnostics are dropped
    std::unique_ptr<quon::Run> run;
    std::vector<double> diameter_um, pivot_cm3, edge_cm3, kernel_cm3_s, initial_cm3;
    quon::CellAverageTables tables;
    quon::CellAverageStatus status = quon::CellAverageStatus::no_bins;

    quon::Run::Record& record() { return quon::record_of(*run); }
    int bins() const { return static_cast<int>(pivot_cm3.size()); }
    // The run's numbers, bin 1 at [0].
    std::vector<double> numbers() const {
        const quon::BinValues v = run->number_cm3();
        return std::vector<double>(v.begin(), v.end());
    }
    // Sets the run's state to the numbers N (#/cm3, bin 1 at [0]) before its next step.
    void set_numbers(const std::vector<double>& N) {
        quon::Run::Record& r = record();
        for (int k = 1; k <= bins(); ++k) {
            r.zones[0].state.number_conc[k] = N[static_cast<std::size_t>(k - 1)];
            r.zones[0].state.volume_conc[k] =
                r.grid.volume_cm3[k] * N[static_cast<std::size_t>(k - 1)];
        }
    }
};

// The case prepared: its run ready for the first step, the cell-average tables built.
inline std::unique_ptr<CoagulationCase> prepare_coagulation_case(const CoagulationSetup& s) {
    auto c = std::make_unique<CoagulationCase>();
    // Ambient air at 298.15 K and 1 atm, the zone empty; the grid and kernel set below.
    std::istringstream project("QUON\n0.4.0\n0\n298.15  101325\n-999\n0\n10\n1e-7\n1.5\n1.0\n"
                               "0.02  1.4\n1e6\n-999\n1  3600\n0\n1\n-999\n0  0  0\n0\n0  0  0\n"
                               "-999\n");
    quon::Inputs in = quon::load_legacy_project(c->context, project, "coagulation.qprj");
    in.bin_count = s.bins;
    in.first_radius_cm = s.first_diameter_um / 20000.0;
    in.volume_ratio = s.volume_ratio;
    in.kernel = s.kernel;
    in.zones[0].distribution = s.distribution;
    in.zones[0].gmd_um = s.gmd_um;
    in.zones[0].gsd = s.gsd;
    in.zones[0].number_cm3 = s.number_cm3;
    in.step_s = s.step_s;
    in.duration_s = s.duration_s;
    c->run = std::make_unique<quon::Run>(c->context, in);
    c->run->set_compact(true);
    c->run->prepare();

    const quon::Grid& g = c->record().grid;
    const int n = s.bins;
    const std::size_t count = static_cast<std::size_t>(n);
    c->diameter_um.resize(count);
    c->pivot_cm3.resize(count);
    c->initial_cm3 = c->numbers();
    c->kernel_cm3_s.resize(count * count);
    for (int i = 1; i <= n; ++i) {
        c->diameter_um[static_cast<std::size_t>(i - 1)] = g.diameter_um[i];
        c->pivot_cm3[static_cast<std::size_t>(i - 1)] = g.volume_cm3[i];
        for (int k = 1; k <= n; ++k)
            c->kernel_cm3_s[static_cast<std::size_t>(i - 1) * count +
                            static_cast<std::size_t>(k - 1)] = g.coagulation_rate[i][k] / s.step_s;
    }
    c->edge_cm3.resize(count + 1);
    quon::cell_average_edges(c->pivot_cm3.data(), n, s.volume_ratio, c->edge_cm3.data());
    c->status = quon::cell_average_build(c->pivot_cm3.data(), c->edge_cm3.data(), n,
                                         c->kernel_cm3_s.data(), c->tables);
    return c;
}
