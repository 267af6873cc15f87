// Time integration: each step applies semi-implicit, volume-conserving coagulation in place
// (Jacobson et al. 1994), then removes particles by deposition and air change with an exact
// exponential decay over the step, then derives number from volume concentrations.
#include "src/model/solver.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {

// Adds the loss terms of one partner, rate times its number, to the sums of every bin; count
// is a multiple of 4, so the compiler forms them four at a time.
[[gnu::always_inline]] inline void add_partner(const double* __restrict rate, double conc,
                                               double* __restrict acc, int count) {
    for (int i = 0; i < count; i += 4) {
        acc[i] += rate[i] * conc;
        acc[i + 1] += rate[i + 1] * conc;
        acc[i + 2] += rate[i + 2] * conc;
        acc[i + 3] += rate[i + 3] * conc;
    }
}

// The loss terms of two partners in turn, the first's added first, reading and writing the
// sums once.
[[gnu::always_inline]] inline void add_two_partners(const double* __restrict rate,
                                                    const double* __restrict rate2, double conc,
                                                    double conc2, double* __restrict acc,
                                                    int count) {
    for (int i = 0; i < count; i += 4) {
        acc[i] = (acc[i] + rate[i] * conc) + rate2[i] * conc2;
        acc[i + 1] = (acc[i + 1] + rate[i + 1] * conc) + rate2[i + 1] * conc2;
        acc[i + 2] = (acc[i + 2] + rate[i + 2] * conc) + rate2[i + 2] * conc2;
        acc[i + 3] = (acc[i + 3] + rate[i + 3] * conc) + rate2[i + 3] * conc2;
    }
}

// 1 + L of every bin from the sums formed in acc; the last bin loses nothing.
void finish_denominators(const CoagulationTables& t, ZoneStep& z, const double* acc) {
    const int rows = t.bins - 1;
    double* L = z.denominator.data();
    for (int k = 0; k < rows; ++k) L[k] = 1 + acc[k];
    L[rows] = 1 + 0.0;
}

// The loss sum of every bin k < N, L = sum over j of loss_fraction[k][j] *
// coagulation_rate[k][j] * number[j] with j ascending. It reads only numbers of the previous
// step, so all sums are formed in one pass over the partners; each still adds its terms in the
// order j = 1..N.
void loss_sums(const CoagulationTables& t, ZoneStep& z) {
    double* acc = z.loss_next.data();
    const int stride = t.loss_stride;
    std::fill(acc, acc + stride, 0.0);
    for (int j = 0; j < t.bins; ++j)
        add_partner(t.loss_rate.data() + static_cast<std::size_t>(j) * stride, z.number[j], acc,
                    stride);
    finish_denominators(t, z, acc);
}

// Sum over the bins of volume / particle volume: the airborne number the volumes stand for.
double number_of_volumes(const CoagulationTables& t, const ZoneStep& z) {
    double sum = 0;
    for (int k = 1; k <= t.bins; ++k) sum += z.volume[k] / t.particle_volume[k - 1];
    return sum;
}

} // namespace

void coagulate(const CoagulationTables& t, ZoneStep& z, double* coagulated) {
    const int n = t.bins;
    double before = 0;
    if (coagulated != nullptr)
        for (int k = 0; k < n; ++k) before += z.number[k];
    const CoagulationTables::Gain* gains = t.gains.data();
    const double* concN = z.number;
    loss_sums(t, z);
    const double* denom = z.denominator.data();
    for (int c = 1; c <= t.components; ++c) {
        double* concV = z.volume + (c - 1) * n;
        for (int k = 1; k <= n; ++k) {
            double P = 0;
            for (int e = t.gain_end[k - 1]; e < t.gain_end[k]; ++e) {
                const CoagulationTables::Gain& g = gains[e];
                P += g.value * concV[g.partner] * concN[g.source];
            }
            concV[k] = (P + concV[k]) / denom[k - 1];
        }
    }
    if (coagulated != nullptr) *coagulated += before - number_of_volumes(t, z);
}

// The removed volume is shared between air change and deposition in proportion to the rates.
void remove_deposited_and_exhausted(ZoneStep& z) {
    const double w = z.air_decay;
    const std::size_t count = z.removed.size();
    double* concV = z.volume;
    for (std::size_t q = 0; q < count; ++q) {
        const int k = z.removed[q];
        const double v = concV[k];
        const double left = z.dep_decay[q] * (v * w);
        concV[k] = left;
        const double r = v - left;
        z.removed_air[k - 1] += z.air_share[q] * r;
        z.removed_dep[k - 1] += z.dep_share[q] * r;
    }
}

void numbers_from_volumes(const CoagulationTables& t, ZoneStep& z) {
    for (int k = 1; k <= t.bins; ++k) z.number[k - 1] = z.volume[k] / t.particle_volume[k - 1];
}

namespace {

// One step of a single-component zone in one pass over the bins: bin k's coagulation, its
// removal, its number and, with next, the next step's loss terms of the numbers already known,
// two partners at a time, added while later bins' production terms add up; with count, the
// numbers before the step and those the coagulated volumes stand for, summed as the separate
// coagulation sums them. The production sums read the coagulated volumes and the numbers the
// step started from, as the separate stages do, so every value keeps its bits; the independent
// work overlaps the serial production sums.
template <bool next, bool count>
[[gnu::always_inline]] inline void one_pass(const CoagulationTables& t, ZoneStep& z,
                                            double* coagulated) {
    const int n = t.bins;
    const CoagulationTables::Gain* gains = t.gains.data();
    const int* gain_end = t.gain_end.data();
    double* V = z.volume;
    double* C = z.coagulated.data();
    double* N = z.number;
    double* before = z.number_before.data();
    std::copy(V + 1, V + n + 1, C + 1);
    std::copy(N, N + n, before);
    const double* denom = z.denominator.data();
    const int stride = t.loss_stride;
    const double* rate = t.loss_rate.data();
    double* acc = z.loss_next.data();
    if (next) std::fill(acc, acc + stride, 0.0);
    const double w = z.air_decay;
    const std::size_t removals = z.removed.size();
    const int* removed = z.removed.data();
    std::size_t q = 0;
    int added = 0; // partners whose loss terms are in acc
    double number_before = 0, number_after = 0;
    for (int k = 1; k <= n; ++k) {
        double P = 0;
        for (int e = gain_end[k - 1]; e < gain_end[k]; ++e) {
            const CoagulationTables::Gain& g = gains[e];
            P += g.value * C[g.partner] * before[g.source];
        }
        // The loss terms of the numbers known by now (bins up to k - 1), two at a time: they
        // wait on nothing.
        if (next && k - 1 - added >= 2) {
            const double* r = rate + static_cast<std::size_t>(added) * stride;
            add_two_partners(r, r + stride, N[added], N[added + 1], acc, stride);
            added += 2;
        }
        double v = (P + C[k]) / denom[k - 1];
        C[k] = v;
        if (q < removals && removed[q] == k) {
            const double left = z.dep_decay[q] * (v * w);
            const double r = v - left;
            z.removed_air[k - 1] += z.air_share[q] * r;
            z.removed_dep[k - 1] += z.dep_share[q] * r;
            v = left;
            ++q;
        }
        V[k] = v;
        const double number = v / t.particle_volume[k - 1];
        N[k - 1] = number;
    }
    // The numbers before the step and those the coagulated volumes stand for, summed in bin
    // order as the separate coagulation sums them, after the pass so that it stays as short.
    if (count) {
        for (int k = 1; k <= n; ++k) {
            number_before += before[k - 1];
            number_after += C[k] / t.particle_volume[k - 1];
        }
        *coagulated += number_before - number_after;
    }
    if (next) {
        for (; added < n; ++added)
            add_partner(rate + static_cast<std::size_t>(added) * stride, N[added], acc, stride);
        finish_denominators(t, z, acc);
    }
}

template <bool count>
void pass_of(const CoagulationTables& t, ZoneStep& z, bool next, double* coagulated) {
    if (next)
        one_pass<true, count>(t, z, coagulated);
    else
        one_pass<false, count>(t, z, coagulated);
}

void pass_plain(const CoagulationTables& t, ZoneStep& z, bool next, double* coagulated) {
    if (coagulated != nullptr)
        pass_of<true>(t, z, next, coagulated);
    else
        pass_of<false>(t, z, next, coagulated);
}

// The same pass built for AVX2 (no FMA: products and sums stay separately rounded).
__attribute__((target("avx2"))) void pass_avx2(const CoagulationTables& t, ZoneStep& z, bool next,
                                               double* coagulated) {
    if (coagulated != nullptr) {
        if (next)
            one_pass<true, true>(t, z, coagulated);
        else
            one_pass<false, true>(t, z, coagulated);
    } else {
        if (next)
            one_pass<true, false>(t, z, coagulated);
        else
            one_pass<false, false>(t, z, coagulated);
    }
}

void pass(const CoagulationTables& t, ZoneStep& z, bool next, double* coagulated) {
    if (t.avx2)
        pass_avx2(t, z, next, coagulated);
    else
        pass_plain(t, z, next, coagulated);
}

} // namespace

bool single_pass(const CoagulationTables& t) {
    return t.components == 1 && t.bins > 0;
}

void build_coagulation_tables(const Inputs& in, Grid& g, CoagulationTables& t) {
    const int n = in.bin_count;
    t = CoagulationTables{};
    // The lists of the compact table become the terms in place, target by target: each entry's
    // fraction times its rate, its source as an index; sources above the target add nothing
    // (only a grid that does not increase lists them) and are dropped.
    SplitTerms terms = std::move(g.split.terms);
    const std::vector<int> ends = std::move(g.split.target_end);
    t.gain_end.assign(static_cast<std::size_t>(n) + 1, 0);
    std::size_t kept = 0;
    // The rates as one block, row i from element (i - 1) * n.
    const double* rates = n > 0 ? &g.coagulation_rate[1][1] : nullptr;
    const std::size_t width = static_cast<std::size_t>(n);
    for (int k = 1; k <= n && !ends.empty(); ++k) {
        for (int e = ends[static_cast<std::size_t>(k - 1)]; e < ends[static_cast<std::size_t>(k)];
             ++e) {
            const SplitTerm term = terms[static_cast<std::size_t>(e)];
            if (term.source > k) continue;
            const double rate = rates[static_cast<std::size_t>(term.source - 1) * width +
                                      static_cast<std::size_t>(term.partner - 1)];
            terms[kept++] = {term.value * rate, term.partner, term.source - 1};
        }
        t.gain_end[static_cast<std::size_t>(k)] = static_cast<int>(kept);
    }
    terms.resize(kept);
    t.gains = std::move(terms);
    // The loss shares, already stored by partner as the step reads them, times the rates in
    // place.
    t.loss_rate = std::move(g.split.loss);
    t.loss_stride = split_loss_stride(n);
    g.split = SplitTable{};
    // Partner by partner, as they are stored: the shares are read and written in order.
    for (int j = 1; j <= n && !t.loss_rate.empty(); ++j) {
        double* rate = t.loss_rate.data() + split_loss_at(n, 1, j);
        for (int k = 1; k < n; ++k) rate[k - 1] = rate[k - 1] * g.coagulation_rate[k][j];
    }
    t.avx2 = __builtin_cpu_supports("avx2");
    t.bins = n;
    t.components = in.component_count;
    t.particle_volume = g.volume_cm3.data();
}

void build_zone_step(const Inputs& in, const CoagulationTables& t, const ZoneInputs& zone,
                     const ZoneRates& z, State& s, ZoneStep& step) {
    const int n = in.bin_count;
    step = ZoneStep{};
    // Room for the padding, whose sums are never read.
    step.denominator.assign(static_cast<std::size_t>(t.loss_stride) + 1, 0);
    step.loss_next.assign(static_cast<std::size_t>(t.loss_stride), 0);
    step.coagulated.assign(static_cast<std::size_t>(n) + 1, 0);
    step.number_before.assign(static_cast<std::size_t>(n), 0);

    const double ach = zone.air_changes_per_s;
    const bool removal = ach > 0 || zone.deposition != Deposition::none;
    step.air_decay = std::exp(-(ach * in.step_s));
    for (int k = 1; removal && k <= n; ++k) {
        const double rate = z.deposition_rate_per_s[k] + ach;
        if (rate == 0) continue; // nothing leaves this bin; its share would be 0/0
        const double share = ach / rate;
        step.removed.push_back(k);
        step.dep_decay.push_back(std::exp(-(z.deposition_rate_per_s[k] * in.step_s)));
        step.air_share.push_back(share);
        step.dep_share.push_back(1 - share);
    }

    step.volume = s.volume_conc.data();
    step.number = s.number_conc.data();
    step.removed_dep = s.removed_deposition.data();
    step.removed_air = s.removed_air_change.data();
}

int take_steps(const CoagulationTables& t, ZoneStep& z, int count, const std::atomic<bool>* stop,
               double* coagulated) {
    int done = 0;
    // The loss sums of the first step from the numbers as they are; each pass forms those of the
    // step after it, but for the last.
    if (count > 0) loss_sums(t, z);
    for (; done < count; ++done) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
        pass(t, z, done + 1 < count, coagulated);
    }
    return done;
}

} // namespace quon
