// The exact linear step without coagulation against closed forms: outdoor air, a constant
// source, a source switched on and off inside steps, a ventilation schedule, a measured loss
// rate, and the balance of every pathway.
#include "src/model/linear_step.h"
#include "support/grid_arrays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
using P = quon::Pathway;

// 30 bins from 0.01 um at volume ratio 2 (to 8 um) in a zone of 30 m3.
struct LinearStepTest : ::testing::Test {
    quontest::GridArrays g = quontest::make_grid(30, 5e-7, 2.0);
    quon::ZoneInputs zone = room();
    quon::Outdoor outdoor;

    static quon::ZoneInputs room() {
        quon::ZoneInputs z;
        z.volume_m3 = 30;
        return z;
    }

    // The log-normal at the bin radii, dN/dr dr, per particle: written out on its own.
    double lognormal(int k, double gmd_um, double gsd) const {
        const double r = g.radius_cm[k], s = std::log(gsd);
        const double l = std::log(r / (gmd_um * 0.5e-4));
        return std::exp(-l * l / (2 * s * s)) / (std::sqrt(2 * kPi) * s) * g.dradius_cm[k] / r;
    }

    // Steps of dt from 0 to the end, calling check(t, number) at every multiple of every_s.
    // Returns the accounts summed; volume holds the final state.
    quon::Accounts run(const quon::LinearModel& lm, std::vector<double>& volume, double dt,
                       double end_s, double every_s,
                       const std::function<void(double, const std::vector<double>&)>& check,
                       quon::LinearStepper* used = nullptr) {
        quon::LinearStepper st = quon::linear_stepper_make(lm);
        quon::ZoneAccounts accounts;
        quon::accounts_open(accounts, lm.n, nullptr, nullptr, {P::deposited, P::exhausted});
        quon::linear_accounts_open(lm, accounts);
        const int steps = static_cast<int>(std::lround(end_s / dt));
        const int stride = static_cast<int>(std::lround(every_s / dt));
        std::vector<double> number(volume.size());
        for (int s = 1; s <= steps; ++s) {
            quon::linear_advance(st, (s - 1) * dt, dt, volume.data(), accounts);
            if (s % stride != 0) continue;
            for (std::size_t k = 0; k < volume.size(); ++k) number[k] = volume[k] / g.volume_cm3[k];
            check(s * dt, number);
        }
        if (used) *used = st;
        return quon::accounts_totals(accounts, g.volume_cm3.data(), &lm);
    }

    std::vector<double> volume_of(const std::vector<double>& number) const {
        std::vector<double> v(number.size());
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = number[k] * g.volume_cm3[k];
        return v;
    }
};

#define EXPECT_REL(actual, expected, tol) EXPECT_NEAR(actual, expected, (tol)*std::fabs(expected))

TEST_F(LinearStepTest, OutdoorAirApproachesPenetrationTimesAirOverAllLosses) {
    const double a = 1.0 / 3600;
    zone.air_changes_per_s = a;
    outdoor.present = true;
    outdoor.size.modes = {{1e4, 0.1, 2.0}};
    outdoor.penetration_from_table = true;
    outdoor.penetration_table.diameter_um = {0.01, 10};
    outdoor.penetration_table.value = {1.0, 0.4};
    zone.measured_deposition.kind = quon::MeasuredDeposition::Kind::table;
    zone.measured_deposition.table.diameter_um = {0.01, 10};
    zone.measured_deposition.table.value = {2.0, 0.5}; // per hour
    quon::Filter f;
    f.flow_m3_h = 60;
    f.efficiency = 0.6;
    zone.filters = {f};
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});

    std::vector<double> out(30), ratio(30), k(30), start(30);
    for (int i = 0; i < 30; ++i) {
        const double w = std::log(g.diameter_um[i] / 0.01) / std::log(1000.0);
        const double p = 1.0 - 0.6 * w;
        const double b = (2.0 - 1.5 * w) / 3600;
        const double fr = 60.0 / 3600 * 0.6 / 30;
        out[i] = 1e4 * lognormal(i, 0.1, 2.0);
        k[i] = a + b + fr;
        ratio[i] = p * a / k[i];
        start[i] = 0.3 * out[i]; // an indoor start below the steady state
    }
    for (double dt : {1.0, 600.0}) {
        SCOPED_TRACE(dt);
        std::vector<double> volume = volume_of(start);
        run(lm, volume, dt, 7200, 600, [&](double t, const std::vector<double>& n) {
            for (int i = 0; i < 30; ++i) {
                const double ss = ratio[i] * out[i];
                EXPECT_REL(n[i], ss + (start[i] - ss) * std::exp(-k[i] * t), 1e-9) << i << " " << t;
            }
        });
    }
    // After 100 h every transient is gone: indoor / outdoor = P a / (a + b + f).
    std::vector<double> volume(30, 0.0);
    run(lm, volume, 3600, 360000, 360000, [&](double, const std::vector<double>& n) {
        for (int i = 0; i < 30; ++i) EXPECT_REL(n[i] / out[i], ratio[i], 1e-12) << i;
    });
}

TEST_F(LinearStepTest, ConstantSourceInAVentilatedRoomFollowsTheClosedForm) {
    const double a = 0.5 / 3600, b = 0.3 / 3600, E = 2e9; // particles per second
    zone.air_changes_per_s = a;
    zone.measured_deposition.kind = quon::MeasuredDeposition::Kind::rate;
    zone.measured_deposition.rate_per_h = 0.3;
    quon::Source s;
    s.name = "stove";
    s.number_rate_per_s = E;
    s.size.modes = {{1, 0.05, 1.8}};
    s.duration_s = 1e9;
    zone.sources = {s};
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
    const double k = a + b;
    double share = 0;
    for (int i = 0; i < 30; ++i) share += lognormal(i, 0.05, 1.8);
    // dN/dr times the bin width at the radius holds (hi - lo) / (r ln(hi / lo)) = 0.9826 of a
    // bin's number at volume ratio 2; the grid's ends cut off 0.3 % more.
    EXPECT_NEAR(share, 0.9826 * 0.997, 0.002);
    for (double dt : {1.0, 600.0}) {
        SCOPED_TRACE(dt);
        std::vector<double> volume(30, 0.0);
        quon::LinearStepper st;
        const quon::Accounts tot = run(
            lm, volume, dt, 3600, 600,
            [&](double t, const std::vector<double>& n) {
                double total = 0;
                for (int i = 0; i < 30; ++i) {
                    const double S = E / (30 * 1e6) * lognormal(i, 0.05, 1.8); // #/cm3/s
                    EXPECT_REL(n[i], S / k * (1 - std::exp(-k * t)), 1e-9) << i << " " << t;
                    total += n[i];
                }
                EXPECT_REL(total, E / (30 * 1e6 * k) * (1 - std::exp(-k * t)) * share, 1e-9);
            },
            &st);
        EXPECT_EQ(st.rate_builds, 1); // one stretch: the rates are built once
        EXPECT_EQ(st.factor_builds, 1);
        // Exhausted: a times the integral of the airborne number, a S/k (t - (1 - e^(-kt)) / k).
        const double S = E / 30e6 * share, T = 3600;
        const double integral = S / k * (T - (1 - std::exp(-k * T)) / k);
        EXPECT_REL(tot[P::exhausted].number_cm3, a * integral, 1e-9);
        EXPECT_REL(tot[P::deposited].number_cm3, b * integral, 1e-9);
        EXPECT_REL(tot[P::emitted].number_cm3, S * T, 1e-12);
        EXPECT_REL(tot.sources[0].emitted_number_cm3, S * T, 1e-12);
    }
}

TEST_F(LinearStepTest, SourceOnForTenMinutesWithEdgesInsideOrOnSteps) {
    const double a = 2.0 / 3600, E = 1e9;
    zone.air_changes_per_s = a;
    quon::Source s;
    s.number_rate_per_s = E;
    s.size.modes = {{1, 0.2, 1.5}};
    s.duration_s = 600;
    const struct { double start_s, dt; } cases[] = {{300, 600}, {600, 600}, {300, 1}, {250, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start_s);
        SCOPED_TRACE(c.dt);
        s.start_s = c.start_s;
        zone.sources = {s};
        const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
        const double on = c.start_s, off = c.start_s + 600;
        std::vector<double> volume(30, 0.0);
        quon::LinearStepper st;
        run(
            lm, volume, c.dt, 4200, c.dt == 7 ? 420 : 600,
            [&](double t, const std::vector<double>& n) {
                for (int i = 0; i < 30; ++i) {
                    const double ss = E / 30e6 * lognormal(i, 0.2, 1.5) / a;
                    double expected = 0;
                    if (t > on) expected = ss * (1 - std::exp(-a * (std::min(t, off) - on)));
                    if (t > off) expected *= std::exp(-a * (t - off));
                    EXPECT_REL(n[i], expected, 1e-9) << i << " " << t;
                }
            },
            &st);
        EXPECT_EQ(st.rate_builds, 3); // before, during and after the emission
    }
}

TEST_F(LinearStepTest, VentilationScheduleGivesThePiecewiseExponential) {
    zone.ventilation_per_h = {{0, 1800}, {0.5, 4}};
    zone.air_changes_per_s = 99; // the schedule replaces the constant rate
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
    std::vector<double> start(30);
    for (int i = 0; i < 30; ++i) start[i] = 1e5 * lognormal(i, 0.1, 1.7);
    const struct {
        double dt, every_s, end_s;
    } cases[] = {{1, 600, 4800}, {600, 600, 4800}, {700, 700, 4900}}; // 700 s steps straddle 1800
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dt);
        std::vector<double> volume = volume_of(start);
        run(lm, volume, c.dt, c.end_s, c.every_s, [&](double t, const std::vector<double>& n) {
            const double a1 = 0.5 / 3600, a2 = 4.0 / 3600;
            const double decay =
                t <= 1800 ? std::exp(-a1 * t) : std::exp(-a1 * 1800) * std::exp(-a2 * (t - 1800));
            for (int i = 0; i < 30; ++i) EXPECT_REL(n[i], start[i] * decay, 1e-9) << i << " " << t;
        });
    }
}

TEST_F(LinearStepTest, MeasuredRateInAClosedRoomDecaysExponentially) {
    zone.measured_deposition.kind = quon::MeasuredDeposition::Kind::rate;
    zone.measured_deposition.rate_per_h = 2.1;
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
    std::vector<double> start(30);
    double n0 = 0;
    for (int i = 0; i < 30; ++i) n0 += start[i] = 1e5 * lognormal(i, 0.3, 2.0);
    std::vector<double> volume = volume_of(start);
    const quon::Accounts tot =
        run(lm, volume, 60, 7200, 600, [&](double t, const std::vector<double>& n) {
            double total = 0;
            for (double x : n) total += x;
            EXPECT_REL(total, n0 * std::exp(-2.1 * t / 3600), 1e-12) << t;
        });
    EXPECT_REL(tot[P::deposited].number_cm3, n0 * (1 - std::exp(-2.1 * 2)), 1e-12);
    EXPECT_EQ(tot[P::exhausted].number_cm3, 0.0);
}

TEST_F(LinearStepTest, EveryPathwayTogetherClosesTheBalance) {
    // Computed deposition with surface terms, repeated sources, outdoor air, a ventilation
    // schedule and two filters, one switched on at 30 minutes.
    std::vector<double> beta(30), share[3];
    for (std::vector<double>& s : share) s.resize(30);
    for (int i = 0; i < 30; ++i) {
        const double floor = 12 * (1e-3 * std::pow(g.diameter_um[i], 1.5) + 1e-4);
        const double wall = 50 * 5e-5 / std::sqrt(g.diameter_um[i]);
        const double ceiling = 12 * 1e-5;
        const double sum = floor + wall + ceiling;
        beta[i] = sum / (30 * 100.0);
        share[0][i] = floor / sum;
        share[1][i] = wall / sum;
        share[2][i] = ceiling / sum;
    }
    const quon::ComputedDeposition computed{beta.data(), share};
    zone.measured_deposition.multiplier = 1.5;
    quon::Source cook, toast;
    cook.name = "cook";
    cook.number_rate_per_s = 5e9;
    cook.size.modes = {{3, 0.04, 1.7}, {1, 0.3, 1.6}};
    cook.start_s = 125;
    cook.duration_s = 900;
    toast.name = "toast";
    toast.number_rate_per_s = 1e9;
    toast.size.from_table = true;
    toast.size.table.diameter_um = {0.02, 0.05, 0.1, 0.2};
    toast.size.table.value = {1, 4, 2, 0.5};
    toast.start_s = 10;
    toast.duration_s = 200;
    toast.repeat_every_s = 1000;
    toast.repeat_count = 3;
    zone.sources = {cook, toast};
    outdoor.present = true;
    outdoor.size.modes = {{5e3, 0.07, 2.0}};
    outdoor.penetration = 0.8;
    zone.ventilation_per_h = {{0, 1500}, {0.7, 3}};
    quon::Filter hood, cleaner;
    hood.flow_m3_h = 300;
    hood.efficiency = 0.5;
    hood.on = {{0, 125, 1325}, {0, 1, 0}};
    cleaner.flow_m3_h = 200;
    cleaner.efficiency_from_table = true;
    cleaner.efficiency_table.diameter_um = {0.01, 0.3, 10};
    cleaner.efficiency_table.value = {0.99, 0.7, 0.999};
    cleaner.on = {{0, 1800}, {0, 1}};
    zone.filters = {hood, cleaner};
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, computed);

    std::vector<double> start(30);
    for (int i = 0; i < 30; ++i) start[i] = 2e4 * lognormal(i, 0.05, 1.5);
    for (double dt : {7.0, 600.0}) {
        SCOPED_TRACE(dt);
        std::vector<double> volume = volume_of(start);
        const quon::Accounts t = run(lm, volume, dt, 4200, 4200, [](double, auto&) {});
        double n0 = 0, v0 = 0, n = 0, v = 0;
        for (int i = 0; i < 30; ++i) {
            n0 += start[i];
            v0 += start[i] * g.volume_cm3[i];
            n += volume[i] / g.volume_cm3[i];
            v += volume[i];
        }
        const double nin = n0 + t[P::emitted].number_cm3 + t[P::infiltrated].number_cm3;
        const double nout =
            n + t[P::deposited].number_cm3 + t[P::exhausted].number_cm3 + t[P::filtered].number_cm3;
        EXPECT_REL(nout, nin, 1e-12);
        const double vin = v0 + t[P::emitted].volume_cm3_cm3 + t[P::infiltrated].volume_cm3_cm3;
        const double vout = v + t[P::deposited].volume_cm3_cm3 + t[P::exhausted].volume_cm3_cm3 +
                            t[P::filtered].volume_cm3_cm3;
        EXPECT_REL(vout, vin, 1e-12);
        // Every pathway took part, and the parts add up to their wholes.
        for (double x :
             {t[P::emitted].number_cm3, t[P::infiltrated].number_cm3, t[P::deposited].number_cm3,
              t[P::exhausted].number_cm3, t[P::filtered].number_cm3})
            EXPECT_GT(x, 0.01 * n0);
        ASSERT_TRUE(t.is_known(P::deposited_floor));
        EXPECT_REL(t[P::deposited_floor].volume_cm3_cm3 + t[P::deposited_wall].volume_cm3_cm3 +
                       t[P::deposited_ceiling].volume_cm3_cm3,
                   t[P::deposited].volume_cm3_cm3, 1e-12);
        ASSERT_EQ(t.sources.size(), 2u);
        EXPECT_REL(t.sources[0].emitted_number_cm3 + t.sources[1].emitted_number_cm3,
                   t[P::emitted].number_cm3, 1e-12);
        // Emitted number: rate / zone volume x on-time x the share of each shape the grid holds.
        double cook_share = 0;
        for (int i = 0; i < 30; ++i)
            cook_share += (3 * lognormal(i, 0.04, 1.7) + lognormal(i, 0.3, 1.6)) / 4;
        EXPECT_REL(t.sources[0].emitted_number_cm3, 5e9 / 30e6 * 900 * cook_share, 1e-12);
        EXPECT_REL(t.sources[1].emitted_number_cm3, 1e9 / 30e6 * 600, 1e-12); // table in grid
    }
}

} // namespace

// ---- Inflows that change over time ----------------------------------------------------------

// A measured outdoor total over time (the shape of one mode), piecewise constant (a step at a
// time inside a step) and piecewise linear (a ramp, then held), into a room whose bins lose at
// their own rates: the closed forms of dx/dt = -k x + a P C(t), within 1e-9 at steps of 1 s and
// of 600 s, the balance closed too.
TEST_F(LinearStepTest, OutdoorSeriesStepAndRampFollowTheClosedForms) {
    const double a = 1.5 / 3600, P = 0.7;
    zone.air_changes_per_s = a;
    zone.measured_deposition.kind = quon::MeasuredDeposition::Kind::table;
    zone.measured_deposition.table.diameter_um = {0.01, 10};
    zone.measured_deposition.table.value = {3.0, 0.2}; // per hour
    outdoor.present = true;
    outdoor.size.modes = {{1, 0.08, 1.9}};
    outdoor.penetration = P;
    std::vector<double> k(30), shape(30);
    for (int i = 0; i < 30; ++i) {
        const double w = std::log(g.diameter_um[i] / 0.01) / std::log(1000.0);
        k[i] = a + (3.0 - 2.8 * w) / 3600;
        shape[i] = lognormal(i, 0.08, 1.9);
    }
    struct Case {
        const char* name;
        quon::Interpolation how;
        std::vector<double> time_s, total;
        // The outdoor total at t and the indoor number of bin i at t from x0.
    };
    const double t1 = 1234.5, C0 = 2e3, C1 = 9e3, T = 2700;
    const auto step = [&](int i, double t, double x0) {
        const double s0 = a * P * C0 * shape[i] / k[i], s1 = a * P * C1 * shape[i] / k[i];
        if (t <= t1) return s0 + (x0 - s0) * std::exp(-k[i] * t);
        const double at1 = s0 + (x0 - s0) * std::exp(-k[i] * t1);
        return s1 + (at1 - s1) * std::exp(-k[i] * (t - t1));
    };
    const auto ramp = [&](int i, double t, double x0) {
        // s(t) = alpha + beta t up to T: x = alpha / k + beta (t / k - 1 / k^2) + c e^(-kt).
        const double alpha = a * P * C0 * shape[i], beta = a * P * (C1 - C0) / T * shape[i];
        const auto linear = [&](double u) {
            const double c = x0 - alpha / k[i] + beta / (k[i] * k[i]);
            return alpha / k[i] + beta * (u / k[i] - 1 / (k[i] * k[i])) + c * std::exp(-k[i] * u);
        };
        if (t <= T) return linear(t);
        const double ss = a * P * C1 * shape[i] / k[i];
        return ss + (linear(T) - ss) * std::exp(-k[i] * (t - T));
    };
    for (const bool is_ramp : {false, true}) {
        SCOPED_TRACE(is_ramp ? "ramp" : "step");
        outdoor.over_time = {};
        outdoor.over_time.interpolation =
            is_ramp ? quon::Interpolation::linear : quon::Interpolation::constant;
        outdoor.over_time.time_s = is_ramp ? std::vector<double>{0, T} : std::vector<double>{0, t1};
        outdoor.over_time.total_cm3 = {C0, C1};
        const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
        ASSERT_TRUE(lm.varying);
        std::vector<double> start(30);
        for (int i = 0; i < 30; ++i) start[i] = 500 * shape[i];
        for (double dt : {1.0, 600.0}) {
            SCOPED_TRACE(dt);
            std::vector<double> volume = volume_of(start);
            const quon::Accounts tot =
                run(lm, volume, dt, 6000, 600, [&](double t, const std::vector<double>& n) {
                    for (int i = 0; i < 30; ++i) {
                        const double want = is_ramp ? ramp(i, t, start[i]) : step(i, t, start[i]);
                        EXPECT_REL(n[i], want, 1e-9) << i << " " << t;
                    }
                });
            double n0 = 0, n = 0;
            for (int i = 0; i < 30; ++i) {
                n0 += start[i];
                n += volume[i] / g.volume_cm3[i];
            }
            EXPECT_REL(n + tot[P::deposited].number_cm3 + tot[P::exhausted].number_cm3,
                       n0 + tot[P::infiltrated].number_cm3, 1e-12);
        }
    }
}

// A source's rate over time (a triangle: up from 0 to a peak and down again) in a room with air
// change: dx/dt = -a x + r(t) S with r piecewise linear, the closed form within 1e-9 at two
// steps, and what it emitted the integral of its rate.
TEST_F(LinearStepTest, SourceRateOverTimeFollowsTheClosedForm) {
    const double a = 2.0 / 3600, peak = 4e9;
    zone.air_changes_per_s = a;
    quon::Source s;
    s.name = "kettle";
    s.size.modes = {{1, 0.03, 1.6}};
    s.rate_over_time.time_s = {0, 300, 1500};
    s.rate_over_time.value = {0, peak, 0};
    zone.sources = {s};
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
    // x for a source alpha + beta u from x0 over u: the linear-source solution.
    const auto linear = [&](double x0, double alpha, double beta, double u) {
        const double c = x0 - alpha / a + beta / (a * a);
        return alpha / a + beta * (u / a - 1 / (a * a)) + c * std::exp(-a * u);
    };
    for (double dt : {1.0, 600.0}) {
        SCOPED_TRACE(dt);
        std::vector<double> volume(30, 0.0);
        const quon::Accounts tot =
            run(lm, volume, dt, 3600, 600, [&](double t, const std::vector<double>& n) {
                for (int i = 0; i < 30; ++i) {
                    const double S = lognormal(i, 0.03, 1.6) / 30e6; // #/cm3/s per 1 #/s
                    const double up = peak / 300 * S, down = -peak / 1200 * S;
                    double x = linear(0, 0, up, std::min(t, 300.0));
                    if (t > 300) x = linear(x, peak * S, down, std::min(t, 1500.0) - 300);
                    if (t > 1500) x *= std::exp(-a * (t - 1500));
                    EXPECT_REL(n[i], x, 1e-9) << i << " " << t;
                }
            });
        double share = 0;
        for (int i = 0; i < 30; ++i) share += lognormal(i, 0.03, 1.6);
        const double emitted = peak * 1500 / 2 / 30e6 * share;
        EXPECT_REL(tot[P::emitted].number_cm3, emitted, 1e-12);
        EXPECT_REL(tot.sources[0].emitted_number_cm3, emitted, 1e-12);
    }
}

// Penetration and outdoor concentration both linear in time make a quadratic inflow, which each
// stretch takes as the chord through its ends: the inflow over a stretch of length L is then
// too high by a P' C' L^3 / 6, so the indoor error falls with dt^2 and stays within
// (a |P' C'| dt^2 / 6) (1 - e^(-kT)) / k, the bound of that excess held for the whole run.
TEST_F(LinearStepTest, PenetrationTimesOutdoorIsLinearisedWithErrorOfOrderDtSquared) {
    const double a = 1.0 / 3600, T = 3600, C0 = 1e3, C1 = 8e3, P0 = 0.3, P1 = 0.9;
    zone.air_changes_per_s = a;
    zone.measured_deposition.kind = quon::MeasuredDeposition::Kind::rate;
    zone.measured_deposition.rate_per_h = 0.5;
    const double k = a + 0.5 / 3600;
    outdoor.present = true;
    outdoor.size.modes = {{1, 0.1, 1.8}};
    outdoor.over_time.time_s = {0, T};
    outdoor.over_time.total_cm3 = {C0, C1};
    outdoor.penetration_over_time.time_s = {0, T};
    outdoor.penetration_over_time.value = {P0, P1};
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
    const double dP = (P1 - P0) / T, dC = (C1 - C0) / T;
    // dx/dt = -k x + q0 + q1 t + q2 t^2 with q = a P(t) C(t), from 0: x = A + B t + D t^2 - A
    // e^(-kt).
    const double q0 = a * P0 * C0, q1 = a * (P0 * dC + dP * C0), q2 = a * dP * dC;
    const double D = q2 / k, B = (q1 - 2 * D) / k, A = (q0 - B) / k;
    const double exact = A + B * T + D * T * T - A * std::exp(-k * T);
    double error[2];
    const double steps[2] = {60, 30};
    for (int j = 0; j < 2; ++j) {
        std::vector<double> volume(30, 0.0);
        run(lm, volume, steps[j], T, T, [](double, auto&) {});
        double shape = 0, n = 0;
        for (int i = 0; i < 30; ++i) {
            shape += lognormal(i, 0.1, 1.8);
            n += volume[i] / g.volume_cm3[i];
        }
        error[j] = n / shape - exact;
        const double bound = q2 * steps[j] * steps[j] / 6 * (1 - std::exp(-k * T)) / k;
        EXPECT_GT(error[j], 0); // the chord lies above a convex inflow
        EXPECT_LE(error[j], bound * (1 + 1e-6)) << steps[j];
        EXPECT_GT(error[j], 0.9 * bound) << steps[j];
    }
    EXPECT_NEAR(error[0] / error[1], 4.0, 0.01); // second order in the step
}
