// Exact linear update of the per-bin volume concentrations over stretches of constant rates.
#include "src/model/linear_step.h"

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
    if (st.model->varying) {
        st.ramp.resize(count);
        for (std::size_t k = 0; k < count; ++k)
            st.ramp[k] = length * length * phi2(-st.rates.total_per_s[k] * length);
    }
    st.length_s = length;
    ++st.factor_builds;
}

// The rows of a zone's accounts the linear step adds to.
struct Rows {
    explicit Rows(ZoneAccounts& a)
        : emitted(a[Pathway::emitted]), infiltrated(a[Pathway::infiltrated]),
          exhausted(a[Pathway::exhausted]), deposited(a[Pathway::deposited]),
          filtered(a[Pathway::filtered]), floor(a[Pathway::deposited_floor]),
          wall(a[Pathway::deposited_wall]), ceiling(a[Pathway::deposited_ceiling]),
          integral(a.step_integral != nullptr ? a.step_integral->data() : nullptr) {}
    // What left bin k over the stretch, shared among the ways out by their rates (rate > 0).
    void removed(const LinearModel& lm, const Rates& r, std::size_t k, double amount,
                 double rate) const {
        const double dep = amount * (lm.deposition_per_s[k] / rate);
        exhausted[k] += amount * (r.air_per_s / rate);
        deposited[k] += dep;
        filtered[k] += amount * (r.filter_per_s[k] / rate);
        if (lm.surfaces) {
            floor[k] += dep * lm.floor_share[k];
            wall[k] += dep * lm.wall_share[k];
            ceiling[k] += dep * lm.ceiling_share[k];
        }
    }
    double *emitted, *infiltrated, *exhausted, *deposited, *filtered, *floor, *wall, *ceiling;
    double* integral;
};

// A stretch of a model whose inflow changes inside it: the line through its two ends.
void advance_varying(LinearStepper& st, std::size_t seg, double from, double length, double* volume,
                     ZoneAccounts& accounts) {
    const LinearModel& lm = *st.model;
    const Rates& r = st.rates;
    const std::size_t count = r.total_per_s.size();
    const double mid = inside(lm, seg);
    for (std::vector<double>& v : st.inflow) v.resize(count);
    double* e0 = st.inflow[0].data();
    double* i0 = st.inflow[1].data();
    double* e1 = st.inflow[2].data();
    double* i1 = st.inflow[3].data();
    inflows_at(lm, r, from, mid, e0, i0);
    inflows_at(lm, r, from + length, mid, e1, i1);
    const Rows rows(accounts);
    for (std::size_t k = 0; k < count; ++k) {
        const double v = lm.volume_cm3[k];
        const double se = (e0[k] + e1[k]) * 0.5 * v * length; // cm3/cm3 over the stretch
        const double si = (i0[k] + i1[k]) * 0.5 * v * length;
        const double s0 = (e0[k] + i0[k]) * v;
        const double slope = ((e1[k] + i1[k]) * v - s0) / length;
        const double in = se + si;
        const double x = volume[k];
        const double next = x * st.decay[k] + s0 * st.gain[k] + slope * st.ramp[k];
        volume[k] = next;
        rows.emitted[k] += se;
        rows.infiltrated[k] += si;
        const double rate = r.total_per_s[k];
        if (rows.integral != nullptr)
            rows.integral[k] += rate > 0 ? ((x - next) + in) / rate
                                         : length * (x + length * (s0 * 0.5 + slope * length / 6));
        if (rate > 0) rows.removed(lm, r, k, (x + in) - next, rate);
    }
    // A source on a curve counts its rate-seconds, which its per-particle inflow multiplies.
    for (std::size_t j = 0; j < r.source_on.size(); ++j) {
        if (!r.source_on[j]) continue;
        const LinearModel::SourceTerm& s = lm.sources[j];
        accounts.source_on_s[j] +=
            s.rate.given() ? (source_factor(s, from, mid) + source_factor(s, from + length, mid)) *
                                 0.5 * length
                           : length;
    }
}

void advance_stretch(LinearStepper& st, std::size_t seg, double from, double length, double* volume,
                     ZoneAccounts& accounts) {
    const LinearModel& lm = *st.model;
    if (seg != st.segment) {
        st.rates = rates_at(lm, inside(lm, seg));
        st.segment = seg;
        st.length_s = -1;
        ++st.rate_builds;
    }
    if (length != st.length_s) factors(st, length);
    if (lm.varying) {
        advance_varying(st, seg, from, length, volume, accounts);
        return;
    }
    const Rates& r = st.rates;
    const std::size_t count = r.total_per_s.size();
    const Rows rows(accounts);
    for (std::size_t k = 0; k < count; ++k) {
        const double v = lm.volume_cm3[k];
        const double se = r.emitted_number[k] * v;     // cm3/cm3/s
        const double si = r.infiltrated_number[k] * v; // cm3/cm3/s
        const double s = se + si;
        const double x = volume[k];
        const double next = x * st.decay[k] + s * st.gain[k];
        volume[k] = next;
        rows.emitted[k] += se * length;
        rows.infiltrated[k] += si * length;
        const double rate = r.total_per_s[k];
        // The integral of x over the stretch: what left over the rate, or without a loss the
        // start held and the inflow's ramp.
        if (rows.integral != nullptr)
            rows.integral[k] += rate > 0 ? ((x - next) + s * length) / rate
                                         : x * length + s * length * (length * 0.5);
        if (rate > 0) rows.removed(lm, r, k, (x + s * length) - next, rate);
    }
    for (std::size_t j = 0; j < r.source_on.size(); ++j)
        if (r.source_on[j]) accounts.source_on_s[j] += length;
}

} // namespace

void linear_accounts_open(const LinearModel& model, ZoneAccounts& accounts) {
    accounts_open(accounts, model.n, accounts[Pathway::deposited], accounts[Pathway::exhausted],
                  {Pathway::emitted, Pathway::infiltrated, Pathway::filtered});
    if (model.surfaces) {
        // What the legacy removal deposited so far keeps its split by surface.
        const double* whole = accounts[Pathway::deposited];
        for (const Pathway p :
             {Pathway::deposited_floor, Pathway::deposited_wall, Pathway::deposited_ceiling}) {
            const std::vector<double>*& share = accounts.surface_share[surface_index(p)];
            accounts_open(accounts, model.n, accounts[Pathway::deposited],
                          accounts[Pathway::exhausted], {p});
            if (share != nullptr)
                for (int k = 0; k < model.n; ++k) accounts[p][k] += whole[k] * (*share)[k];
            share = nullptr;
        }
    }
    accounts.source_on_s.resize(model.sources.size(), 0.0);
    accounts.source_before_cm3.resize(model.sources.size(), 0.0);
}

LinearStepper linear_stepper_make(const LinearModel& model) {
    LinearStepper st;
    st.model = &model;
    return st;
}

void linear_advance(LinearStepper& stepper, double t, double dt, double* volume,
                    ZoneAccounts& accounts) {
    const LinearModel& lm = *stepper.model;
    const double end = t + dt;
    const std::vector<double>& e = lm.edges_s;
    std::size_t seg = segment_of(lm, t);
    double from = t;
    // Edges strictly inside the step cut it into stretches of constant rates.
    while (seg < e.size() && e[seg] < end) {
        if (e[seg] > from) {
            advance_stretch(stepper, seg, from, e[seg] - from, volume, accounts);
            from = e[seg];
            if (accounts.edge_states != nullptr)
                accounts.edge_states->push_back({from, std::vector<double>(volume, volume + lm.n)});
        }
        ++seg;
    }
    // A whole step inside one stretch keeps dt itself, so that equal steps reuse the factors.
    advance_stretch(stepper, seg, from, from == t ? dt : end - from, volume, accounts);
}

double phi2(double z) {
    // The series sum z^j / (j + 2)! to a double's resolution near 0, the closed form beyond.
    if (std::fabs(z) < 0.5) {
        double term = 0.5, sum = 0.5;
        for (int j = 1; j < 20; ++j) {
            term *= z / (j + 2);
            sum += term;
        }
        return sum;
    }
    return (std::expm1(z) - z) / (z * z);
}

} // namespace quon
