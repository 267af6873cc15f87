// Zones coupled by airflows against closed forms (coagulation off): the near field of a source
// and its far field, the decay after the source stops, first-order losses in each zone; zones
// without flows between them bit for bit their single-zone runs; the building's balance.
#include "quon/run.h"
#include "quon/simulation.h"
#include "src/model/sources.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quon::Pathway;

// A grid of 20 bins from 0.01 um at volume ratio 2, no coagulation, unless the text says.
quon::Inputs one_zone(const std::string& time, const std::string& more = "") {
    const std::string text = "format = 1\n[grid]\nbins = 20\nfirst_diameter_um = 0.01\n"
                             "volume_ratio = 2\n[coagulation]\nkernel = \"none\"\n[zone]\n"
                             "volume_m3 = 30\n" +
                             time + more;
    return quon::load_project_text(text, "t.toml", ".").inputs;
}

quon::Flow flow(int from, int to, double m3_h) {
    quon::Flow f;
    f.from = from;
    f.to = to;
    f.flow_m3_h = m3_h;
    return f;
}

// The near field of a hemisphere of 1 m radius in a 100 m3 room (zone 1, "near") and the far
// field (zone 0, "far"): beta = 300 m3/h between them, 1200 m3/h of clean supply and exhaust in
// the far field, 1e8 particles per minute into the near field until stop_s.
quon::Inputs near_far(double step_s, double duration_s, double stop_s, double k_near_per_h = 0,
                      double k_far_per_h = 0) {
    quon::Inputs in = one_zone("[time]\nstep_s = " + std::to_string(step_s) +
                               "\nduration_s = " + std::to_string(duration_s) + "\n");
    in.format = 2;
    quon::ZoneInputs far = in.zones[0], near = in.zones[0];
    far.name = "far";
    far.volume_m3 = 97.9056;
    near.name = "near";
    near.volume_m3 = 2.0944;
    for (auto [zone, k] : {std::pair<quon::ZoneInputs*, double>{&near, k_near_per_h},
                           std::pair<quon::ZoneInputs*, double>{&far, k_far_per_h}}) {
        if (k <= 0) continue;
        zone->measured_deposition.kind = quon::MeasuredDeposition::Kind::rate;
        zone->measured_deposition.rate_per_h = k;
    }
    quon::Source s;
    s.name = "worker";
    s.number_rate_per_s = 1e8 / 60;
    s.size.modes = {{1, 0.1, 1.5}};
    s.duration_s = stop_s;
    near.sources = {s};
    in.zones = {far, near};
    in.flows = {flow(1, 0, 300), flow(0, 1, 300), flow(quon::outdoors, 0, 1200),
                flow(0, quon::outdoors, 1200)};
    return in;
}

double total(const quon::BinValues& v) {
    double sum = 0;
    for (const double x : v) sum += x;
    return sum;
}

// The two coupled balances written out: V_N C_N' = G + beta (C_F - C_N) - k_N V_N C_N,
// V_F C_F' = beta (C_N - C_F) - Q C_F - k_F V_F C_F, solved by their eigenvalues from c0 (#/cm3)
// with the emission g (#/cm3/s of the near field) on. Gives {C_N, C_F} at t.
std::array<double, 2> closed_form(double t, std::array<double, 2> c0, double g, double k_n,
                                  double k_f) {
    const double vn = 2.0944, vf = 97.9056, beta = 300.0 / 3600, q = 1200.0 / 3600;
    const double a = -beta / vn - k_n, b = beta / vn, c = beta / vf, d = -(beta + q) / vf - k_f;
    // Steady state: A x = -s.
    const double det = a * d - b * c;
    const std::array<double, 2> xs = {-(d * g) / det, (c * g) / det};
    const double tr = a + d, disc = std::sqrt(tr * tr / 4 - det);
    const double l1 = tr / 2 + disc, l2 = tr / 2 - disc;
    // Eigenvectors (b, l - a); the start's offset from the steady state in their terms.
    const double u0 = c0[0] - xs[0], u1 = c0[1] - xs[1];
    const double e11 = b, e21 = l1 - a, e12 = b, e22 = l2 - a;
    const double dete = e11 * e22 - e12 * e21;
    const double w1 = (u0 * e22 - e12 * u1) / dete, w2 = (e11 * u1 - e21 * u0) / dete;
    return {xs[0] + w1 * e11 * std::exp(l1 * t) + w2 * e12 * std::exp(l2 * t),
            xs[1] + w1 * e21 * std::exp(l1 * t) + w2 * e22 * std::exp(l2 * t)};
}

TEST(Zones, TheClosedFormOfTheNearAndFarField) {
    // The grid's share of the source's shape: the emission the zones receive.
    const quon::Inputs probe = near_far(1, 60, 60);
    std::vector<double> radius, diameter, volume, dradius, dlogdp;
    {
        quon::Context c;
        quon::Run run(c, probe);
        run.prepare();
        const quon::BinValues r = run.radius_cm();
        const double a = std::pow(2.0 / 3.0, 1.0 / 3), b = std::pow(2.0, 1.0 / 3) * a;
        for (const double x : r) {
            radius.push_back(x);
            diameter.push_back(x * 2e4);
            volume.push_back(4.188790204786387 * x * x * x);
            dradius.push_back(x * (b - a));
            dlogdp.push_back(std::log(b / a));
        }
        run.finish();
    }
    quon::GridView view{20,           radius.data(), diameter.data(), volume.data(), dradius.data(),
                        dlogdp.data()};
    double share = 0;
    for (const double x : quon::shape_on_grid(view, probe.zones[1].sources[0].size)) share += x;
    const double g = 1e8 / 60 / 2.0944e6 * share; // #/cm3/s of the near field

    // The values that check the test: the published ones, for the whole emission.
    // The published values at 1, 5, 15 and 30 minutes check the closed form itself.
    const struct {
        double t_s, near, far;
    } published[] = {{60, 18.47739461, 0.5790548398},
                     {300, 22.80989570, 2.993112637},
                     {900, 24.70248158, 4.727358938},
                     {1800, 24.98510243, 4.986348105}};
    for (const auto& v : published) {
        SCOPED_TRACE(v.t_s);
        const std::array<double, 2> c = closed_form(v.t_s, {0, 0}, 1e8 / 60 / 2.0944e6, 0, 0);
        EXPECT_NEAR(c[0], v.near, 1e-8);
        EXPECT_NEAR(c[1], v.far, 1e-9);
    }

    const struct {
        double step_s, k_near_per_h, k_far_per_h;
    } cases[] = {{1, 0, 0}, {60, 0, 0}, {5, 0.5, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step_s);
        SCOPED_TRACE(c.k_near_per_h);
        const double kn = c.k_near_per_h / 3600, kf = c.k_far_per_h / 3600;
        quon::Context context;
        quon::Run run(context, near_far(c.step_s, 3600, 1800, c.k_near_per_h, c.k_far_per_h));
        run.set_accounting(true);
        ASSERT_TRUE(run.prepare());
        ASSERT_EQ(run.zone_count(), 2);
        std::array<double, 2> at_stop{};
        for (const double t : {60.0, 300.0, 900.0, 1800.0, 2400.0, 3600.0}) {
            SCOPED_TRACE(t);
            ASSERT_TRUE(
                run.advance(static_cast<int>(std::lround(t / c.step_s)) - run.completed_steps()));
            // With the source on, from a clean start; after it, the decay from 30 minutes.
            const std::array<double, 2> expected = t <= 1800
                                                       ? closed_form(t, {0, 0}, g, kn, kf)
                                                       : closed_form(t - 1800, at_stop, 0, kn, kf);
            if (t == 1800) at_stop = expected;
            EXPECT_NEAR(total(run.number_cm3(1)), expected[0], 1e-10 * expected[0]);
            EXPECT_NEAR(total(run.number_cm3(0)), expected[1], 1e-10 * expected[1]);
        }
        run.finish();
    }
}

// x' = A x + s0 + s1 t for the near field (0) and far field (1) of near_far with losses k:
// x = alpha + beta t + e^(At) (x0 - alpha), beta = -A^-1 s1, alpha = A^-1 (beta - s0); and its
// integral from 0 to t. The source feeds the near field only.
struct LinearSource {
    double a, b, c, d; // A = [[a, b], [c, d]]
    explicit LinearSource(double k_n = 0, double k_f = 0) {
        const double vn = 2.0944, vf = 97.9056, beta = 300.0 / 3600, q = 1200.0 / 3600;
        a = -beta / vn - k_n;
        b = beta / vn;
        c = beta / vf;
        d = -(beta + q) / vf - k_f;
    }
    std::array<double, 2> solve(std::array<double, 2> v) const { // A^-1 v
        const double det = a * d - b * c;
        return {(d * v[0] - b * v[1]) / det, (a * v[1] - c * v[0]) / det};
    }
    std::array<double, 2> exp_times(double t, std::array<double, 2> v) const { // e^(At) v
        const double tr = a + d, det = a * d - b * c, disc = std::sqrt(tr * tr / 4 - det);
        const double l1 = tr / 2 + disc, l2 = tr / 2 - disc;
        const double e11 = b, e21 = l1 - a, e12 = b, e22 = l2 - a, dete = e11 * e22 - e12 * e21;
        const double w1 = (v[0] * e22 - e12 * v[1]) / dete, w2 = (e11 * v[1] - e21 * v[0]) / dete;
        return {w1 * e11 * std::exp(l1 * t) + w2 * e12 * std::exp(l2 * t),
                w1 * e21 * std::exp(l1 * t) + w2 * e22 * std::exp(l2 * t)};
    }
    // The state and the integral after t from x0 with the near field's source g0 + g1 u.
    void advance(std::array<double, 2>& x, std::array<double, 2>& integral, double g0, double g1,
                 double t) const {
        const std::array<double, 2> beta = solve({-g1, 0});
        const std::array<double, 2> alpha = solve({beta[0] - g0, beta[1]});
        const std::array<double, 2> off = {x[0] - alpha[0], x[1] - alpha[1]};
        const std::array<double, 2> e = exp_times(t, off);
        const std::array<double, 2> grown = solve({e[0] - off[0], e[1] - off[1]});
        for (int i = 0; i < 2; ++i) {
            integral[i] += alpha[i] * t + beta[i] * t * t / 2 + grown[i];
            x[i] = alpha[i] + beta[i] * t + e[i];
        }
    }
};

// The near field's source on a rate over time, up from 0 to twice the rate over 15 minutes and
// held there: both zones follow the closed form of a linear source, and the traced integrals
// (through F3) its integral, within 1e-9 at steps of 60 s and of 7 s (which straddle 900 s).
TEST(Zones, ASourceRateOverTimeInTheNearFieldFollowsTheClosedForm) {
    double share = 0;
    for (const double dt : {60.0, 7.0}) {
        SCOPED_TRACE(dt);
        quon::Inputs in = near_far(dt, 1799 - std::fmod(1799, dt), 1e9, 0.5, 2.0);
        quon::Source& s = in.zones[1].sources[0];
        s.rate_over_time.time_s = {0, 900};
        s.rate_over_time.value = {0, 2e8 / 60};
        quon::Context context;
        quon::Run run(context, in);
        run.set_accounting(true);
        run.set_tracing(true);
        ASSERT_TRUE(run.prepare());
        if (share == 0) {
            // The grid's share of the shape: what a run at a constant rate emits per second.
            quon::Inputs constant = near_far(1, 1, 1e9);
            quon::Context c2;
            quon::Run probe(c2, constant);
            probe.set_accounting(true);
            ASSERT_TRUE(probe.prepare());
            ASSERT_TRUE(probe.advance(1));
            share =
                probe.accounts(1).amount[static_cast<std::size_t>(Pathway::emitted)].number_cm3 /
                (1e8 / 60 / 2.0944e6);
            probe.finish();
        }
        const double G = 2e8 / 60 / 2.0944e6 * share; // #/cm3/s of the near field at the top
        const LinearSource model(0.5 / 3600, 2.0 / 3600);
        const quon::BinValues pv = run.particle_volume_cm3();
        std::array<double, 2> x{0, 0}, integral{0, 0}, traced{0, 0};
        double t = 0;
        while (run.completed_steps() < run.planned_steps()) {
            ASSERT_TRUE(run.advance(1));
            for (int z = 0; z < 2; ++z) {
                const quon::BinValues step = run.step_integral_cm3_cm3_s(z);
                for (std::size_t k = 0; k < step.size(); ++k) traced[1 - z] += step[k] / pv[k];
            }
            const double now = run.time_s();
            if (t < 900 && now > 900) {
                model.advance(x, integral, G * t / 900, G / 900, 900 - t);
                t = 900;
            }
            if (t < 900)
                model.advance(x, integral, G * t / 900, G / 900, now - t);
            else
                model.advance(x, integral, G, 0, now - t);
            t = now;
            if (run.completed_steps() % 20 != 0) continue;
            EXPECT_NEAR(total(run.number_cm3(1)), x[0], 1e-9 * x[0]) << now;
            EXPECT_NEAR(total(run.number_cm3(0)), x[1], 1e-9 * x[1]) << now;
        }
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(traced[i], integral[i], 1e-9 * integral[i]) << i;
        // What it emitted: the integral of its rate, the ramp's half and the rest at the top.
        const double emitted =
            run.accounts(1).amount[static_cast<std::size_t>(Pathway::emitted)].number_cm3;
        EXPECT_NEAR(emitted, G * (450 + (t - 900)), 1e-12 * emitted);
        run.finish();
    }
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Zones with no flow between them are each the run of its own project, bit for bit: a legacy
// removal zone and a zone with a source, outdoor air and a filter, with coagulation on.
TEST(Zones, ZonesWithoutFlowsAreTheirOwnRunsBitForBit) {
    const std::string time = "[time]\nstep_s = 10\nduration_s = 1800\n[coagulation]\nkernel = "
                             "\"brownian\"\n";
    const std::string grid = "format = 1\n[grid]\nbins = 25\nfirst_diameter_um = 0.005\n"
                             "volume_ratio = 2\n[initial]\nnumber_cm3 = 1e5\ngmd_um = 0.03\n"
                             "gsd = 1.6\n";
    const std::string plain = grid + time +
                              "[deposition]\nmodel = \"lai-nazaroff\"\nfriction_velocity_m_s = "
                              "0.01\n[zone]\nfloor_m2 = 10\nwall_m2 = 30\nvolume_m3 = 25\n"
                              "[ventilation]\nair_changes_per_h = 0.7\n";
    const std::string busy = grid + time +
                             "[zone]\nvolume_m3 = 40\n[ventilation]\nair_changes_per_h = 2\n"
                             "[[source]]\nname = \"stove\"\nnumber_rate_per_s = 1e10\n"
                             "gmd_um = 0.05\ngsd = 1.7\nstart_s = 100\nduration_s = 600\n"
                             "[[filter]]\nname = \"cleaner\"\nflow_m3_h = 200\nefficiency = 0.9\n";
    const quon::Inputs a = quon::load_project_text(plain, "a.toml", ".").inputs;
    quon::Inputs b = quon::load_project_text(busy, "b.toml", ".").inputs;
    // Outdoor air is the building's: give both zones the same.
    b.outdoor.present = true;
    b.outdoor.size.modes = {{5000, 0.04, 1.8}};
    b.outdoor.penetration = 0.8;
    quon::Inputs pair = a;
    pair.format = 2;
    pair.outdoor = b.outdoor;
    pair.zones = {a.zones[0], b.zones[0]};
    pair.zones[0].name = "a";
    pair.zones[1].name = "b";
    quon::Inputs alone_a = a;
    alone_a.outdoor = b.outdoor;

    quon::Context c1, c2, c3;
    quon::Run together(c1, pair), first(c2, alone_a), second(c3, b);
    for (quon::Run* r : {&together, &first, &second}) {
        r->set_accounting(true);
        ASSERT_TRUE(r->prepare());
        ASSERT_TRUE(r->advance(r->planned_steps()));
    }
    const std::pair<int, quon::Run*> zones[] = {{0, &first}, {1, &second}};
    for (const auto& [z, alone] : zones) {
        SCOPED_TRACE(z);
        const quon::BinValues x = together.number_cm3(z), y = alone->number_cm3();
        for (std::size_t k = 0; k < x.size(); ++k) EXPECT_TRUE(same_bits(x[k], y[k])) << k;
        const quon::Accounts ax = together.accounts(z), ay = alone->accounts();
        for (const quon::PathwayInfo& p : quon::pathways)
            EXPECT_TRUE(same_bits(ax[p.pathway].number_cm3, ay[p.pathway].number_cm3)) << p.name;
    }
    for (quon::Run* r : {&together, &first, &second}) r->finish();
}

} // namespace

namespace {

// The near and far field with coagulation on, beta given; the source on all the time.
quon::Inputs coagulating_near_far(double beta_m3_h, double duration_s) {
    quon::Inputs in = near_far(10, duration_s, duration_s);
    in.kernel = quon::Kernel::brownian;
    in.flows[0].flow_m3_h = in.flows[1].flow_m3_h = beta_m3_h;
    in.zones[1].sources[0].number_rate_per_s = 1e12; // dense enough to coagulate
    return in;
}

// Particles of the building, #, and their volume, cm3, in the air and through each pathway.
struct Building {
    double airborne_number = 0, airborne_volume = 0;
    quon::Accounts moved;
};

Building building(const quon::Run& run) {
    Building b;
    const quon::BinValues pv = run.particle_volume_cm3();
    for (int z = 0; z < run.zone_count(); ++z) {
        const double air_cm3 = run.zone_volume_m3(z) * 1e6;
        const quon::BinValues n = run.number_cm3(z);
        for (std::size_t k = 0; k < n.size(); ++k) {
            b.airborne_number += n[k] * air_cm3;
            b.airborne_volume += n[k] * pv[k] * air_cm3;
        }
        const quon::Accounts a = run.accounts(z);
        for (const quon::PathwayInfo& p : quon::pathways) {
            b.moved[p.pathway].number_cm3 += a[p.pathway].number_cm3 * air_cm3;
            b.moved[p.pathway].volume_cm3_cm3 += a[p.pathway].volume_cm3_cm3 * air_cm3;
        }
    }
    return b;
}

// Everything emitted is in the building's air or went out of it one way or another: the
// transfers between zones cancel, and coagulation keeps volume and counts the number it takes.
TEST(Zones, TheBuildingsBalanceClosesWithCoagulation) {
    quon::Context context;
    quon::Run run(context, coagulating_near_far(300, 3600));
    run.set_accounting(true);
    ASSERT_TRUE(run.prepare());
    ASSERT_TRUE(run.advance(run.planned_steps()));
    const Building b = building(run);
    using P = quon::Pathway;
    const quon::Accounts& m = b.moved;
    EXPECT_NEAR(m[P::transferred_out].number_cm3 / m[P::transferred_in].number_cm3, 1, 1e-13);
    EXPECT_GT(m[P::coagulated].number_cm3, 0.1 * m[P::emitted].number_cm3);
    double number_in = 0, number_out = b.airborne_number, volume_in = 0,
           volume_out = b.airborne_volume;
    for (const quon::PathwayInfo& p : quon::pathways) {
        if (p.direction == quon::Direction::in) {
            number_in += m[p.pathway].number_cm3;
            volume_in += m[p.pathway].volume_cm3_cm3;
        } else if (p.direction == quon::Direction::out) {
            number_out += m[p.pathway].number_cm3;
            volume_out += m[p.pathway].volume_cm3_cm3;
        }
    }
    EXPECT_NEAR(number_out / number_in, 1, 1e-13);
    EXPECT_NEAR(volume_out / volume_in, 1, 1e-13);
    run.finish();
}

double total_volume(const quon::Run& run) {
    return building(run).airborne_volume;
}

// A faster exchange brings the two zones nearer one well-mixed room of their volume: the
// difference of the building's airborne volume falls tenfold for each tenfold beta, and stays
// below 2 Q / beta of it.
TEST(Zones, AFastExchangeApproachesOneWellMixedRoom) {
    quon::Inputs mixed = coagulating_near_far(300, 1800);
    quon::ZoneInputs room = mixed.zones[1];
    room.name = "";
    room.volume_m3 = 100;
    mixed.zones = {room};
    mixed.flows = {flow(quon::outdoors, 0, 1200), flow(0, quon::outdoors, 1200)};
    mixed.format = 1;
    quon::Context c0;
    quon::Run one(c0, mixed);
    one.set_accounting(true);
    ASSERT_TRUE(one.prepare());
    ASSERT_TRUE(one.advance(one.planned_steps()));
    const double well_mixed = total_volume(one);
    std::vector<double> differences;
    for (const double beta : {1e4, 1e5, 1e6}) {
        quon::Context c;
        quon::Run two(c, coagulating_near_far(beta, 1800));
        two.set_accounting(true);
        ASSERT_TRUE(two.prepare());
        ASSERT_TRUE(two.advance(two.planned_steps()));
        const double d = std::fabs(total_volume(two) - well_mixed) / well_mixed;
        EXPECT_LT(d, 2 * 1200 / beta) << beta;
        differences.push_back(d);
    }
    EXPECT_NEAR(differences[0] / differences[1], 10, 1);
    EXPECT_NEAR(differences[1] / differences[2], 10, 1);
}

// The zones' order is the inputs'; another order moves no value beyond rounding.
TEST(Zones, TheZonesOrderMovesNoResult) {
    quon::Inputs a = coagulating_near_far(300, 1800);
    quon::Inputs b = a;
    std::swap(b.zones[0], b.zones[1]);
    for (quon::Flow& f : b.flows)
        for (int* end : {&f.from, &f.to})
            if (*end >= 0) *end = 1 - *end;
    quon::Context ca, cb;
    quon::Run ra(ca, a), rb(cb, b);
    for (quon::Run* r : {&ra, &rb}) {
        r->set_accounting(true);
        ASSERT_TRUE(r->prepare());
        ASSERT_TRUE(r->advance(r->planned_steps()));
    }
    for (int z = 0; z < 2; ++z) {
        const quon::Accounts x = ra.accounts(z), y = rb.accounts(1 - z);
        EXPECT_NEAR(total(ra.number_cm3(z)), total(rb.number_cm3(1 - z)),
                    1e-12 * total(ra.number_cm3(z)));
        for (const quon::PathwayInfo& p : quon::pathways)
            EXPECT_NEAR(x[p.pathway].number_cm3, y[p.pathway].number_cm3,
                        1e-12 * std::fabs(x[p.pathway].number_cm3))
                << p.name;
    }
}

} // namespace

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// The series of a run of named zones: a zone column, each zone's rows then the building's,
// whose number is the zones' volume-weighted mean and whose amounts are the zones' particles
// per cm3 of the building's air; the transfers appear and cancel in the building.
TEST(Zones, TheSeriesHasAZoneAxisAndTheBuilding) {
    quon::Project project;
    project.path = "nf.toml";
    project.inputs = near_far(10, 600, 600);
    project.inputs.output_every_s = 300;
    quon::Simulation sim(project, {});
    ASSERT_TRUE(sim.advance_to_end());
    sim.finish();
    const quon::Series& s = sim.series();
    ASSERT_EQ(s.zones, (std::vector<std::string>{"far", "near"}));
    ASSERT_EQ(s.rows.size(), 3u);
    for (const quon::SeriesRow& row : s.rows) {
        ASSERT_EQ(row.zones.size(), 2u);
        const double mean =
            (row.zones[0].summary.number_cm3 * 97.9056 + row.zones[1].summary.number_cm3 * 2.0944) /
            100;
        EXPECT_NEAR(row.summary.number_cm3, mean, 1e-12 * mean + 1e-300);
        using P = quon::Pathway;
        EXPECT_NEAR(row.summary.number_of(P::transferred_in),
                    row.summary.number_of(P::transferred_out),
                    1e-12 * row.summary.number_of(P::transferred_in) + 1e-300);
        EXPECT_NEAR(row.summary.number_of(P::emitted),
                    row.zones[1].summary.number_of(P::emitted) * 2.0944 / 100,
                    1e-12 * row.summary.number_of(P::emitted) + 1e-300);
    }
    std::ostringstream summary, size;
    quon::write_summary_csv(s, summary);
    quon::write_size_csv(s, size);
    const std::vector<std::string> lines = lines_of(summary.str());
    ASSERT_EQ(lines.size(), 1u + 3 * 3);
    EXPECT_EQ(lines[0].substr(0, 23), "time_s,zone,number_cm3,");
    EXPECT_NE(lines[0].find(",transferred_out_number_cm3,"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(0, 6), "0,far,");
    EXPECT_EQ(lines[2].substr(0, 7), "0,near,");
    EXPECT_EQ(lines[3].substr(0, 11), "0,building,");
    EXPECT_EQ(lines[9].substr(0, 13), "600,building,");
    const std::vector<std::string> bins = lines_of(size.str());
    EXPECT_EQ(bins[0], "time_s,zone,bin,diameter_um,number_cm3,dN_dlog10Dp_cm3");
    EXPECT_EQ(bins.size(), 1u + 3 * 3 * 20);
}

} // namespace

namespace {

// A traced run of the near and far field: each zone's integral over the steps is the closed
// form's integral (by Simpson's rule on a fine grid, independently).
TEST(Zones, TheTracedIntegralOfEachZoneIsTheClosedFormsIntegral) {
    quon::Context context;
    quon::Run run(context, near_far(60, 1800, 1800));
    run.set_accounting(true);
    run.set_tracing(true);
    ASSERT_TRUE(run.prepare());
    const quon::BinValues pv = run.particle_volume_cm3();
    double integral[2] = {0, 0};
    while (run.completed_steps() < run.planned_steps()) {
        ASSERT_TRUE(run.advance(1));
        for (int z = 0; z < 2; ++z) {
            const quon::BinValues step = run.step_integral_cm3_cm3_s(z);
            for (std::size_t k = 0; k < step.size(); ++k) integral[z] += step[k] / pv[k];
        }
    }
    // The emission the zones got: the grid's share of the source.
    const double g =
        run.accounts(1).amount[static_cast<std::size_t>(Pathway::emitted)].number_cm3 / 1800;
    const int parts = 200000;
    const double h = 1800.0 / parts;
    double simpson[2] = {0, 0};
    for (int i = 0; i <= parts; ++i) {
        const double w = i == 0 || i == parts ? 1 : (i % 2 ? 4 : 2);
        const std::array<double, 2> c = closed_form(i * h, {0, 0}, g, 0, 0);
        simpson[0] += w * c[1]; // far: zone 0
        simpson[1] += w * c[0];
    }
    for (int z = 0; z < 2; ++z) {
        simpson[z] *= h / 3;
        EXPECT_NEAR(integral[z], simpson[z], 1e-9 * simpson[z]) << z;
    }
    run.finish();
}

} // namespace

namespace {

// The run log's balance of a run of zones: each zone's and the building's, each closing.
TEST(Zones, TheRunLogBalancesEachZoneAndTheBuilding) {
    quon::Context context;
    std::string log;
    context.sinks.out = [&log](std::string_view t) { log += t; };
    context.log_mode = 1;
    quon::Inputs in = coagulating_near_far(300, 1800);
    quon::Run run(context, in);
    run.set_accounting(true);
    ASSERT_TRUE(run.prepare());
    ASSERT_TRUE(run.advance(run.planned_steps()));
    const quon::Balance b = run.finish();
    const std::size_t far = log.find("===== ZONE far ====="),
                      near = log.find("===== ZONE near ====="),
                      building = log.find("===== BUILDING");
    ASSERT_NE(far, std::string::npos) << log;
    ASSERT_LT(far, near);
    ASSERT_LT(near, building);
    int closed = 0;
    for (std::size_t at = log.find("TotalVolInit/VolFinal 1.00000e+00"); at != std::string::npos;
         at = log.find("TotalVolInit/VolFinal 1.00000e+00", at + 1))
        ++closed;
    EXPECT_EQ(closed, 3) << log;
    EXPECT_NE(log.find("transferred_in"), std::string::npos);
    EXPECT_NEAR(b.volume_initial[0] / b.volume_final[0], 1, 1e-12);
}

} // namespace

namespace {

// A controller's change of one zone's air change, from the next step on: the closed form with
// the near field's extra loss from then.
TEST(Zones, AControlActsOnTheZoneItNames) {
    quon::Project project;
    project.path = "nf.toml";
    project.inputs = near_far(10, 1200, 1200);
    quon::Simulation sim(project, {});
    ASSERT_TRUE(sim.advance_to(600));
    sim.set_air_changes_per_h("near", 6);
    ASSERT_TRUE(sim.advance_to_end());
    const double g =
        sim.run().accounts(1).amount[static_cast<std::size_t>(Pathway::emitted)].number_cm3 / 1200;
    const std::array<double, 2> at_600 = closed_form(600, {0, 0}, g, 0, 0);
    const std::array<double, 2> expected = closed_form(600, at_600, g, 6.0 / 3600, 0);
    EXPECT_NEAR(total(sim.run().number_cm3(1)), expected[0], 1e-10 * expected[0]);
    EXPECT_NEAR(total(sim.run().number_cm3(0)), expected[1], 1e-10 * expected[1]);
    EXPECT_THROW(sim.set_air_changes_per_h("attic", 1), quon::Error);
    sim.finish();
}

} // namespace
