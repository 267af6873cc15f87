// The run's accounts: for each zone, pathway and bin the volume moved since t = 0, which the
// processes of the step add to and everything reported is summed from.
#pragma once

#include "quon/accounts.h"

#include <array>
#include <initializer_list>
#include <vector>

namespace quon {

struct LinearModel;

// One zone's accounts. Each row is the cumulative volume per bin, cm3 per cm3 of the zone's
// air, bin 1 at [0]; a null row moved nothing. Coagulation keeps volume airborne and is counted
// as the number it removes in each step.
struct ZoneAccounts {
    int bins = 0;
    double coagulated_number_cm3 = 0;
    std::array<double*, pathway_count> row{};
    // The rows the accounts hold themselves; the legacy removal's rows are the state's arrays.
    std::array<std::vector<double>, pathway_count> owned;
    // The legacy removal counts deposition whole: its split by surface is the zone's share of
    // each surface per bin, taken when the accounts are read.
    const std::vector<double>* surface_share[3] = {nullptr, nullptr, nullptr};
    std::vector<double> source_on_s;       // per source: seconds on since its rate last changed
    std::vector<double> source_before_cm3; // per source: #/cm3 emitted before that

    // A run that traces its steps (for exposure) keeps, per step, each bin's integral of the
    // volume concentration over the step (cm3/cm3 s) and the state at every change of the
    // rates inside the step; null otherwise.
    struct EdgeState {
        double time_s = 0;
        std::vector<double> volume; // per bin, cm3/cm3
    };
    std::vector<double>* step_integral = nullptr;
    std::vector<EdgeState>* edge_states = nullptr;

    double* operator[](Pathway p) const { return row[static_cast<std::size_t>(p)]; }
};

// 0, 1, 2 for the floor, wall and ceiling parts of deposition; -1 for the other pathways.
int surface_index(Pathway p);

// Gives the accounts a row of their own for each pathway listed (zeros), and points the
// deposited and exhausted rows at the legacy removal's arrays.
void accounts_open(ZoneAccounts& accounts, int bins, double* deposited, double* exhausted,
                   std::initializer_list<Pathway> own);

// The accounts summed over bins: numbers as volume over the bin's particle volume, the
// sources' emissions from their rates in the model (null: no sources).
Accounts accounts_totals(const ZoneAccounts& accounts, const double* particle_volume_cm3,
                         const LinearModel* model);

} // namespace quon
