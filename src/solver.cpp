// Time integration: each step applies semi-implicit, volume-conserving coagulation in place
// (Jacobson et al. 1994), then removes particles by deposition and air change with an exact
// exponential decay over the step, then derives number from volume concentrations.
#include "src/solver.h"

#include "src/linear_step.h"

#include <cmath>

namespace quon {

namespace {

constexpr int loss_block = split_loss_block; // bins whose loss sums are formed side by side

// The loss sum of every bin k < N, L = sum over j of loss_fraction[k][j] *
// coagulation_rate[k][j] * number[j] with j ascending. It reads only numbers of the previous
// step, so all sums are formed in one pass; each still adds its terms in the order j = 1..N.
void loss_sums(StepTables& t) {
    const int n = t.bins;
    const int rows = n - 1;
    const double* concN = t.number;
    const double* rate = t.loss_rate.data();
    double* L = t.denominator.data();
    for (int first = 0; first < rows; first += loss_block, L += loss_block) {
        double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
        for (int j = 0; j < n; ++j, rate += loss_block) {
            const double conc = concN[j];
            a0 += rate[0] * conc;
            a1 += rate[1] * conc;
            a2 += rate[2] * conc;
            a3 += rate[3] * conc;
            a4 += rate[4] * conc;
            a5 += rate[5] * conc;
            a6 += rate[6] * conc;
            a7 += rate[7] * conc;
        }
        L[0] = 1 + a0;
        L[1] = 1 + a1;
        L[2] = 1 + a2;
        L[3] = 1 + a3;
        L[4] = 1 + a4;
        L[5] = 1 + a5;
        L[6] = 1 + a6;
        L[7] = 1 + a7;
    }
    t.denominator[static_cast<std::size_t>(rows)] = 1 + 0.0; // the last bin loses nothing
}

void coagulate(StepTables& t) {
    const int n = t.bins;
    const StepTables::Gain* gains = t.gains.data();
    const double* concN = t.number;
    loss_sums(t);
    const double* denom = t.denominator.data();
    for (int c = 1; c <= t.components; ++c) {
        double* concV = t.volume + (c - 1) * n;
        for (int k = 1; k <= n; ++k) {
            double P = 0;
            for (int e = t.gain_end[k - 1]; e < t.gain_end[k]; ++e) {
                const StepTables::Gain& g = gains[e];
                P += g.value * concV[g.partner] * concN[g.source];
            }
            concV[k] = (P + concV[k]) / denom[k - 1];
        }
    }
}

// The removed volume is shared between air change and deposition in proportion to the rates.
void remove_deposited_and_exhausted(const StepTables& t) {
    const double w = t.air_decay;
    const std::size_t count = t.removed.size();
    double* concV = t.volume;
    for (std::size_t q = 0; q < count; ++q) {
        const int k = t.removed[q];
        const double v = concV[k];
        const double left = t.dep_decay[q] * (v * w);
        concV[k] = left;
        const double r = v - left;
        t.removed_air[k - 1] += t.air_share[q] * r;
        t.removed_dep[k - 1] += t.dep_share[q] * r;
    }
}

} // namespace

void build_step_tables(const Inputs& in, Grid& g, State& s, StepTables& t) {
    const int n = in.bin_count;
    t = StepTables{};
    // The lists of the compact table become the terms in place, target by target: each entry's
    // fraction times its rate, its source as an index; sources above the target add nothing
    // (only a grid that does not increase lists them) and are dropped.
    std::vector<SplitTerm> terms = std::move(g.split.terms);
    const std::vector<int> ends = std::move(g.split.target_end);
    t.gain_end.assign(static_cast<std::size_t>(n) + 1, 0);
    std::size_t kept = 0;
    for (int k = 1; k <= n && !ends.empty(); ++k) {
        for (int e = ends[static_cast<std::size_t>(k - 1)]; e < ends[static_cast<std::size_t>(k)];
             ++e) {
            const SplitTerm term = terms[static_cast<std::size_t>(e)];
            if (term.source > k) continue;
            terms[kept++] = {term.value * g.coagulation_rate[term.source][term.partner],
                             term.partner, term.source - 1};
        }
        t.gain_end[static_cast<std::size_t>(k)] = static_cast<int>(kept);
    }
    terms.resize(kept);
    t.gains = std::move(terms);
    // The loss shares, already in the step's layout, times the rates in place.
    t.loss_rate = std::move(g.split.loss);
    g.split = SplitTable{};
    for (int k = 1; k < n; ++k)
        for (int j = 1; j <= n; ++j) {
            double& rate = t.loss_rate[split_loss_at(n, k, j)];
            rate = rate * g.coagulation_rate[k][j];
        }
    const int blocks = (n - 1 + loss_block - 1) / loss_block;
    // Room for the padding of the last block, whose sums are never read.
    t.denominator.assign(static_cast<std::size_t>(blocks * loss_block + 1), 0);

    const double ach = in.air_changes_per_s;
    t.removal = ach > 0 || in.deposition != Deposition::none;
    t.air_decay = std::exp(-(ach * in.step_s));
    for (int k = 1; k <= n; ++k) {
        const double rate = g.deposition_rate_per_s[k] + ach;
        if (rate == 0) continue; // nothing leaves this bin; its share would be 0/0
        const double share = ach / rate;
        t.removed.push_back(k);
        t.dep_decay.push_back(std::exp(-(g.deposition_rate_per_s[k] * in.step_s)));
        t.air_share.push_back(share);
        t.dep_share.push_back(1 - share);
    }

    t.bins = n;
    t.components = in.component_count;
    t.volume = s.volume_conc.data();
    t.number = s.number_conc.data();
    t.removed_dep = s.removed_deposition.data();
    t.removed_air = s.removed_air_change.data();
    t.particle_volume = g.volume_cm3.data();
}

void take_step(StepTables& t) {
    coagulate(t);
    if (t.removal) remove_deposited_and_exhausted(t);
    const int n = t.bins;
    for (int k = 1; k <= n; ++k) t.number[k - 1] = t.volume[k] / t.particle_volume[k - 1];
}

namespace {

// Sum over the bins of volume / particle volume: the airborne number the volumes stand for.
double number_of_volumes(const StepTables& t) {
    double sum = 0;
    for (int k = 1; k <= t.bins; ++k) sum += t.volume[k] / t.particle_volume[k - 1];
    return sum;
}

// The legacy step with its extras: the same coagulation, then the count of what it removed,
// then the legacy removal or the exact linear update, then numbers from volumes.
void take_step_with_extras(StepTables& t, StepExtras& x) {
    double before = 0;
    for (int k = 0; k < t.bins; ++k) before += t.number[k];
    coagulate(t);
    x.coagulated_number_cm3 += before - number_of_volumes(t);
    if (x.linear != nullptr) {
        linear_advance(*x.linear, static_cast<double>(x.steps_done) * x.step_s, x.step_s,
                       t.volume + 1, *x.ledger);
    } else if (t.removal) {
        remove_deposited_and_exhausted(t);
    }
    ++x.steps_done;
    const int n = t.bins;
    for (int k = 1; k <= n; ++k) t.number[k - 1] = t.volume[k] / t.particle_volume[k - 1];
}

} // namespace

int take_steps(StepTables& t, int count, const std::atomic<bool>* stop) {
    int done = 0;
    if (t.extras != nullptr) {
        for (; done < count; ++done) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
            take_step_with_extras(t, *t.extras);
        }
        return done;
    }
    for (; done < count; ++done) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
        take_step(t);
    }
    return done;
}

} // namespace quon
