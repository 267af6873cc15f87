// The coagulation and removal of a step: tables built once per run from the grid (splitting
// fractions and kernel, shared by every zone) and per zone (its removal factors and work), then
// whole steps on a zone's state without allocation.
#pragma once

#include "quon/inputs.h"
#include "src/model/model.h"

#include <atomic>
#include <vector>

namespace quon {

// The tables of the coagulation step, the same for every zone: the production terms and loss
// rates of the splitting scheme, times the kernel and the step. Ordinary containers: they are not
// part of the run's allocation balance.
struct CoagulationTables {
    // One production term of a target bin: partner j of source i, with the product of the
    // list entry's fraction and coagulation_rate[i][j] that the term forms first. Made in
    // place from the grid's compact list (value: fraction times coagulation coefficient times
    // step, cm3; partner: j, the index of its volume in volume_conc of component 1; source:
    // i - 1, the index of its number in number_conc's block).
    using Gain = SplitTerm;
    // The production terms of target k are gains[gain_end[k - 1]] .. gains[gain_end[k] - 1],
    // sources i ascending and within a source the list positions p ascending: the order in
    // which the sum adds them.
    SplitTerms gains;
    std::vector<int> gain_end; // 0..N
    // Loss: loss_fraction[k][j] * coagulation_rate[k][j] for the bins k < N, stored by
    // partner (the grid's loss shares taken over in place, split_loss_at): the rates of
    // partner j for bins 1..N-1 at loss_rate[(j - 1) * loss_stride + k - 1], each partner's
    // row padded with zero rates to loss_stride (a multiple of 4), so that a number once known
    // is added to the loss sums of every bin in one pass.
    LossShares loss_rate;
    int loss_stride = 0;
    bool avx2 = false; // the processor has AVX2: the pass is built for it
    int bins = 0;
    int components = 0;
    const double* particle_volume = nullptr; // bin 1 at [0]
};

// One zone's step over the shared tables: the arrays it works on, the work its pass fills and
// the factors of its legacy removal.
struct ZoneStep {
    // The zone's arrays, bins 1..N (component c of bin k at volume[(c - 1) * N + k]).
    double* volume = nullptr;      // state volume_conc, from index 0
    double* number = nullptr;      // state number_conc, bin 1 at [0]
    double* removed_dep = nullptr; // bin 1 at [0]
    double* removed_air = nullptr;
    std::vector<double> denominator;   // 1 + L of bin k at [k - 1], this step, and padding
    std::vector<double> loss_next;     // the loss sums of the next step while a step forms them
    std::vector<double> coagulated;    // volumes after coagulation, before removal, bins 1..N
    std::vector<double> number_before; // the numbers the step started from, bin 1 at [0]
    // Removal by deposition and air change; its factors do not change between steps. No bin is
    // listed in a run without air change (a rate above 0) and without deposition.
    double air_decay = 0;          // w = exp(-(air_changes_per_s * step_s))
    std::vector<int> removed;      // bins with deposition rate + air change != 0, ascending
    std::vector<double> dep_decay; // e = exp(-(deposition_rate[k] * step_s)), per removed bin
    std::vector<double> air_share; // s = air change / (deposition rate + air change)
    std::vector<double> dep_share; // 1 - s
};

// Takes the grid's splitting lists over (grid.split is left empty): their memory becomes the
// production terms.
void build_coagulation_tables(const Inputs& inputs, Grid& grid, CoagulationTables& tables);
// A zone's step over the tables: its work arrays and its removal factors.
void build_zone_step(const Inputs& inputs, const CoagulationTables& tables, const ZoneInputs& zone,
                     const ZoneRates& rates, State& state, ZoneStep& step);

// Coagulation of one step in place; with coagulated, adds the number it removed (the total
// before less the number the coagulated volumes stand for) to it.
void coagulate(const CoagulationTables& tables, ZoneStep& step, double* coagulated);
// The legacy removal: each bin's exact exponential decay by deposition and air change over
// the step, the removed volume shared between them in proportion to their rates.
void remove_deposited_and_exhausted(ZoneStep& step);
// Each bin's number from its volume, component 1.
void numbers_from_volumes(const CoagulationTables& tables, ZoneStep& step);

// Whether a zone's whole step can be the legacy pass: one component (removal and numbers read
// component 1 only).
bool single_pass(const CoagulationTables& tables);
// Up to count whole legacy steps of one zone (coagulation, removal, numbers), each in one pass
// over the bins, stopping at a step boundary where stop is set; gives the steps taken. With
// coagulated, the number coagulation removes is added to it, summed in the same pass.
int take_steps(const CoagulationTables& tables, ZoneStep& step, int count,
               const std::atomic<bool>* stop, double* coagulated = nullptr);

} // namespace quon
