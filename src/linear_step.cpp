// Exact linear update of the per-bin volume concentrations over stretches of constant rates.
#include "src/linear_step.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {

// A time inside stretch seg, away from its edges, so that rounding at an edge cannot pick the
// neighbouring stretch's rates.
double inside(const LinearModel& model, std::size_t seg) {
    const std::vector<double>& e = model.edges_s;
    if (e.empty()) return 0;
    if (seg == 0) return e[0] * 0.5;
    if (seg >= e.size()) return e.back() + 1.0;
    return (e[seg - 1] + e[seg]) * 0.5;
}

void factors(LinearStepper& st, double length) {
    const std::size_t count = st.rates.total_per_s.size();
    st.decay.resize(count);
    st.gain.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double rate = st.rates.total_per_s[k];
        if (rate > 0) {
            st.decay[k] = std::exp(-rate * length);
            st.gain[k] = -std::expm1(-rate * length) / rate; // no cancellation at small kL
        } else {
            st.decay[k] = 1;
            st.gain[k] = length;
        }
    }
    st.length_s = length;
    ++st.factor_builds;
}

void advance_stretch(LinearStepper& st, std::size_t seg, double length, double* volume,
                     LinearLedger& ledger) {
    const LinearModel& lm = *st.model;
    if (seg != st.segment) {
        st.rates = rates_at(lm, inside(lm, seg));
        st.segment = seg;
        st.length_s = -1;
        ++st.rate_builds;
    }
    if (length != st.length_s) factors(st, length);
    const Rates& r = st.rates;
    const std::size_t count = r.total_per_s.size();
    for (std::size_t k = 0; k < count; ++k) {
        const double v = lm.volume_cm3[k];
        const double se = r.emitted_number[k] * v;     // cm3/cm3/s
        const double si = r.infiltrated_number[k] * v; // cm3/cm3/s
        const double s = se + si;
        const double x = volume[k];
        const double next = x * st.decay[k] + s * st.gain[k];
        volume[k] = next;
        ledger.emitted[k] += se * length;
        ledger.infiltrated[k] += si * length;
        const double rate = r.total_per_s[k];
        if (!(rate > 0)) continue;
        const double removed = (x + s * length) - next;
        const double air = removed * (r.air_per_s / rate);
        const double dep = removed * (lm.deposition_per_s[k] / rate);
        ledger.exhausted[k] += air;
        ledger.deposited[k] += dep;
        ledger.filtered[k] += removed * (r.filter_per_s[k] / rate);
        if (lm.surfaces) {
            ledger.deposited_floor[k] += dep * lm.floor_share[k];
            ledger.deposited_wall[k] += dep * lm.wall_share[k];
            ledger.deposited_ceiling[k] += dep * lm.ceiling_share[k];
        }
    }
    for (std::size_t j = 0; j < r.source_on.size(); ++j)
        if (r.source_on[j]) ledger.source_on_s[j] += length;
}

} // namespace

LinearLedger ledger_make(const LinearModel& model) {
    LinearLedger l;
    const std::size_t count = static_cast<std::size_t>(model.n > 0 ? model.n : 0);
    for (std::vector<double>* a :
         {&l.exhausted, &l.deposited, &l.filtered, &l.emitted, &l.infiltrated})
        a->assign(count, 0.0);
    if (model.surfaces)
        for (std::vector<double>* a : {&l.deposited_floor, &l.deposited_wall, &l.deposited_ceiling})
            a->assign(count, 0.0);
    l.source_on_s.assign(model.sources.size(), 0.0);
    return l;
}

LedgerTotals ledger_totals(const LinearModel& model, const LinearLedger& ledger) {
    LedgerTotals t;
    auto total = [&](const std::vector<double>& per_bin) {
        Amount a;
        for (std::size_t k = 0; k < per_bin.size(); ++k) {
            a.number_cm3 += per_bin[k] / model.volume_cm3[k];
            a.volume_cm3 += per_bin[k];
        }
        return a;
    };
    t.exhausted = total(ledger.exhausted);
    t.deposited = total(ledger.deposited);
    t.filtered = total(ledger.filtered);
    t.emitted = total(ledger.emitted);
    t.infiltrated = total(ledger.infiltrated);
    t.surfaces = model.surfaces;
    if (model.surfaces) {
        t.deposited_floor = total(ledger.deposited_floor);
        t.deposited_wall = total(ledger.deposited_wall);
        t.deposited_ceiling = total(ledger.deposited_ceiling);
    }
    for (std::size_t j = 0; j < model.sources.size(); ++j) {
        const std::vector<double>& rate = model.sources[j].number_per_s;
        Amount a;
        for (std::size_t k = 0; k < rate.size(); ++k) {
            a.number_cm3 += rate[k];
            a.volume_cm3 += rate[k] * model.volume_cm3[k];
        }
        a.number_cm3 *= ledger.source_on_s[j];
        a.volume_cm3 *= ledger.source_on_s[j];
        t.emitted_by_source.push_back(a);
    }
    return t;
}

LinearStepper linear_stepper_make(const LinearModel& model) {
    LinearStepper st;
    st.model = &model;
    return st;
}

void linear_advance(LinearStepper& stepper, double t, double dt, double* volume, LinearLedger& ledger) {
    const LinearModel& lm = *stepper.model;
    const double end = t + dt;
    const std::vector<double>& e = lm.edges_s;
    std::size_t seg = segment_of(lm, t);
    double from = t;
    // Edges strictly inside the step cut it into stretches of constant rates.
    while (seg < e.size() && e[seg] < end) {
        if (e[seg] > from) {
            advance_stretch(stepper, seg, e[seg] - from, volume, ledger);
            from = e[seg];
        }
        ++seg;
    }
    // A whole step inside one stretch keeps dt itself, so that equal steps reuse the factors.
    advance_stretch(stepper, seg, from == t ? dt : end - from, volume, ledger);
}

} // namespace quon
