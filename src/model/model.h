// The model record of one run, split by lifetime: the inputs (quon::Inputs, as the project
// gave them), the derived air and zone values, the grid with its rates and tables, the
// evolving state and the accumulators of the time integration.
#pragma once

#include "quon/context.h"
#include "quon/inputs.h"
#include "src/model/accounts.h"
#include "src/model/array.h"
#include "src/model/linear_step.h"
#include "src/model/split_table.h"

#include <memory>

namespace quon {

// Properties of air from temperature and pressure.
struct Air {
    double viscosity_g_cm_s = 0;          // _AMU, dynamic viscosity
    double density_g_cm3 = 0;             // _RHO3
    double kinematic_viscosity_cm2_s = 0; // _VISCOSK
    double thermal_speed_cm_s = 0;        // _VTHERMG, mean thermal speed of air molecules
    double mean_free_path_cm = 0;         // _GMFP, of air molecules
};

// A zone's values as the deposition model uses them: the project's, completed.
struct ZoneValues {
    double characteristic_length_m = 0; // given, or the cube root of the volume
    double friction_velocity_m_s = 0;   // given, or from the free-stream velocity
};

// The planned step count must be a signed 32-bit number of steps of positive length.
inline bool step_count_fits(double step, double duration) {
    if (!(step > 0) || !(duration >= 0)) return false;
    return (duration + 1e-5) / step < 2147483648.0;
}

// A project's step count; 0 for a step or a time that gives none (the loader refuses them).
inline int planned_step_count(const Inputs& in) {
    const double steps = (in.duration_s + 1e-5) / in.step_s;
    if (!(in.step_s > 0) || !(steps > -1.0 && steps < 2147483648.0)) return 0;
    return static_cast<int>(steps);
}

inline bool has_settling_arrays(Deposition method) {
    return method == Deposition::lai_nazaroff_mixed || method == Deposition::lai_nazaroff;
}

// The grid holds settling velocities when a zone's deposition model needs them.
inline bool needs_settling(const Inputs& in) {
    for (const ZoneInputs& z : in.zones)
        if (has_settling_arrays(z.deposition)) return true;
    return false;
}

// Per-bin values 1..N and the tables of coagulation, fixed for the run.
struct Grid {
    Array<double> radius_cm;           // _radius, bin radius
    Array<double> diameter_um;         // _diamum
    Array<double> radius_width_cm;     // _dradius, upper minus lower radius bound
    Array<double> volume_cm3;          // _volume, particle volume
    Array<double> log_width;           // _dlogdp, ln(upper bound / lower bound)
    Array<double> diffusivity_cm2_s;   // _partD, Brownian diffusivity
    Array<double> knudsen;             // _partKn
    Array<double> slip_correction;     // _partGi, for diffusion
    Array<double> settling_cm_s;       // _vs, settling velocity (deposition methods 1, 2)
    Array<double> particle_mass_g;     // _partMass (methods 1, 2)
    Array<double> particle_speed_cm_s; // _partTSpd, mean thermal speed (methods 1, 2)
    Array<double> reserved_settling;   // _partVs, never written; counts in the balance
    Matrix<int> partner_count;         // _jbins[i][k]: partners listed for source i, target k
    Matrix<double> loss_fraction;      // _floss[i][j]: volume fraction leaving i on hitting j
    // The legacy N x N x N arrays, allocated and counted for quonClient but never touched: the
    // lists they were made for live in split.
    Cube<int> partners;         // _jbinik(i, k, n): n-th partner of source i for target k
    Cube<double> gain_fraction; // _fink(i, n, k): fraction of v_i + v_j that lands in k
    SplitTable split; // lists and loss shares, not in the balance; the step tables take them over
    Matrix<double> coagulation_rate; // _rrate[i][j]: kernel times time step, cm3
};

// A zone's deposition onto its surfaces per bin, 1..N, fixed for the run.
struct ZoneRates {
    Array<double> wall_cm_s;             // _vdv, deposition velocity onto walls (methods 1, 2)
    Array<double> floor_cm_s;            // _vdu, onto upward-facing surfaces (methods 1, 2)
    Array<double> ceiling_cm_s;          // _vdd, onto downward-facing surfaces (methods 1, 2)
    Array<double> deposition_rate_per_s; // _beta, loss rate onto all surfaces
    // Each surface's share of the loss rate per bin, bin 1 at [0]: floor, wall, ceiling; empty
    // where the model gives no split.
    std::vector<double> surface_share[3];
};

// The evolving concentrations.
struct State {
    int vector_length = 0;            // _IAERO = components * N + 1
    Array<double> volume_conc;        // _concV, cm3/cm3, 0..vector_length; component c, bin k at
                                      // (c - 1) * N + k
    Array<double> number_conc;        // _concN, #/cm3
    Array<double> initial_number;     // _distrib, #/cm3, 1..vector_length
    Array<double> removed_deposition; // _concDep, volume removed by deposition over the run
    Array<double> removed_air_change; // _concAcr, volume removed by air change over the run
};

// Work of the time integration that the end-of-run summary reads.
struct SolverWork {
    Array<int*> component_rows;   // NRBIN[c]: row of component c in the index table
    Array<int> component_index;   // NRBIN[c][k]: index of component c, bin k in volume_conc
    Array<double> volume_initial; // tvolinit, per component, cm3/cm3
    Array<double> volume_final;   // tvolfin
    int planned = 0;              // planned step count
    int completed = 0;            // steps done
};

// One well-mixed zone of the run: its inputs as the controls leave them, its completed values,
// its rates per bin, its state, its accounts and, for a zone with extensions, the linear model
// its exchange is advanced over.
struct Zone {
    ZoneInputs now;
    ZoneValues values;
    ZoneRates rates;
    State state;
    ZoneAccounts accounts;
    std::unique_ptr<LinearModel> linear; // the exact linear update's rates; null: legacy removal
    LinearStepper stepper;
    // The step replaces the legacy removal by the exact linear update: the zone gains particles
    // or loses them in ways the legacy balance does not count.
    bool exact_exchange = false;
    // The group of zones its airflows join it to, advanced together; -1: advanced alone.
    int group = -1;
    // A traced run's step: each bin's integral over it, what coagulation changed at its start
    // (counted in the integral as if it came about evenly over the step), the states at the
    // changes of the rates inside it.
    std::vector<double> step_integral;
    std::vector<double> coagulation_change;
    std::vector<ZoneAccounts::EdgeState> edge_states;
};

// Every array of the grid and of the first zone, in the order the balance has always seen
// them. A compact run leaves out the legacy splitting arrays (two N x N, two N x N x N), which
// nothing reads, and so has no limit on the bins but memory; a full one refuses more than
// max_bins.
void allocate_arrays(Context& context, const Inputs& inputs, Grid& grid, Zone& first,
                     bool compact = false);
// The arrays of a further zone.
void allocate_zone_arrays(Context& context, const Inputs& inputs, Zone& zone);

} // namespace quon
