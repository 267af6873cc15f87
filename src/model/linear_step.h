// The linear part of a step for projects with sources, outdoor air, schedules, filters or
// measured deposition: per bin, first-order removal at k = a + b_k + f_k and a constant inflow
// S over each stretch between schedule edges, advanced with the exact solution
//     x' = x e^(-k dt) + (S / k) (1 - e^(-k dt))      (x + S dt when k = 0),
// stretches composed where a step straddles edges. An inflow that changes inside a stretch (a
// series over time) is taken as S0 + S1 u over it, the line through its values at the
// stretch's ends, and advanced with the exact solution of that:
//     x' = x e^(-k L) + S0 (1 - e^(-k L)) / k + S1 L^2 phi2(-k L),
// phi2(z) = (e^z - 1 - z) / z^2 (1/2 at z = 0). The state is the volume concentration per
// bin (cm3/cm3), as the coagulation leaves it; the caller derives numbers afterwards. Runs
// without any of these settings never come here: their step is the legacy one.
#pragma once

#include "src/model/accounts.h"
#include "src/model/sources.h"

#include <cstddef>
#include <vector>

namespace quon {

// The rates of the current stretch between edges and their exponential factors for one
// stretch length, rebuilt only when the stretch or the length changes.
struct LinearStepper {
    const LinearModel* model = nullptr;
    std::size_t segment = static_cast<std::size_t>(-1);
    Rates rates;
    double length_s = -1;
    std::vector<double> decay;     // e^(-k L)
    std::vector<double> gain;      // (1 - e^(-k L)) / k, L where k = 0
    std::vector<double> ramp;      // L^2 phi2(-k L), of a varying model only
    std::vector<double> inflow[4]; // a varying model's emission and infiltration at both ends
    int rate_builds = 0;           // times the rates were rebuilt
    int factor_builds = 0;         // times the factors were rebuilt
};

LinearStepper linear_stepper_make(const LinearModel& model);

// The rows the linear update adds to: emission, infiltration and filters beside the state's
// deposition and air change, and the surfaces where the model splits deposition.
void linear_accounts_open(const LinearModel& model, ZoneAccounts& accounts);

// Advances volume[0..n-1] from t to t + dt, splitting at the edges inside the step, and adds
// what left and entered to the accounts: the removed volume of a stretch, x + S L - x', shared
// among air change, deposition and filters in proportion to their rates (deposition further by
// its floor, wall and ceiling shares), the inflow S L shared between emission and infiltration.
void linear_advance(LinearStepper& stepper, double t, double dt, double* volume,
                    ZoneAccounts& accounts);

// phi2(z) = (e^z - 1 - z) / z^2 for z <= 0, without cancellation near 0.
double phi2(double z);

} // namespace quon
