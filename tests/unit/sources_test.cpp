// Size distributions onto the grid and the per-bin rates of the linear step: the legacy
// log-normal bit for bit, measured tables conserving number and volume, interpolation in log
// diameter, unit conversions of filters and sources, and the schedule's edges.
#include "src/model/sources.h"
#include "support/grid_arrays.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace quontest;

namespace {

constexpr double kPi = 3.141592653589793;

class LegacyGridTest : public quontest::StageTest {};

TEST_F(LegacyGridTest, OneModeAndTheGridMatchTheLegacyStagesBitForBit) {
    const struct {
        int n;
        double rad1, vRat, gmd, gsd, number;
    } cases[] = {{70, 0.006, 1.5, 0.02, 1.4, 1e6}, // the legacy defaults
                 {40, 5e-7, 2.0, 0.1, 2.0, 5e4},
                 {100, 1e-8, 1.5, 0.05, 1.2, 1e3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        r.grid_inputs(c.n, c.rad1, c.vRat);
        r.in.zones[0].distribution = quon::Distribution::lognormal;
        r.in.zones[0].gmd_um = c.gmd;
        r.in.zones[0].gsd = c.gsd;
        r.in.zones[0].number_cm3 = c.number;
        r.allocate();
        quon::air_properties(r.ctx, r.in, r.air);
        quon::bin_properties(r.ctx, r.in, quon::needs_settling(r.in), r.air, r.grid);
        quon::initial_distribution(r.ctx, r.in, r.in.zones[0], r.grid, r.state);

        const quontest::GridArrays arrays = quontest::make_grid(c.n, c.rad1, c.vRat);
        quon::GridView legacy;
        legacy.n = c.n;
        legacy.radius_cm = &r.grid.radius_cm[1];
        legacy.diameter_um = &r.grid.diameter_um[1];
        legacy.volume_cm3 = &r.grid.volume_cm3[1];
        legacy.dradius_cm = &r.grid.radius_width_cm[1];
        legacy.dlogdp = &r.grid.log_width[1];
        std::vector<double> number(static_cast<std::size_t>(c.n), 0.0);
        quon::add_modes(legacy, {{c.number, c.gmd, c.gsd}}, number.data());
        for (int k = 0; k < c.n; ++k) {
            ASSERT_EQ(arrays.radius_cm[k], r.grid.radius_cm[k + 1]) << k;
            ASSERT_EQ(arrays.diameter_um[k], r.grid.diameter_um[k + 1]) << k;
            ASSERT_EQ(arrays.volume_cm3[k], r.grid.volume_cm3[k + 1]) << k;
            ASSERT_EQ(arrays.dradius_cm[k], r.grid.radius_width_cm[k + 1]) << k;
            ASSERT_EQ(arrays.dlogdp[k], r.grid.log_width[k + 1]) << k;
            ASSERT_EQ(number[k], r.state.initial_number[k + 1]) << k;
        }
    }
}

TEST(GridBounds, AreTheContractsBinEdges) {
    const double v = 1.5, r1 = 5e-7;
    const quontest::GridArrays g = quontest::make_grid(10, r1, v);
    for (int k = 0; k < 10; ++k) {
        const double lower = g.radius_cm[k] * std::cbrt(2 / (v + 1));
        EXPECT_NEAR(quon::grid_lower_cm(g.view(), k), lower, 1e-14 * lower);
        EXPECT_NEAR(quon::grid_upper_cm(g.view(), k), lower * std::cbrt(v), 1e-14 * lower);
    }
}

TEST(Modes, SumOverModesAndNormaliseAsAShape) {
    const quontest::GridArrays g = quontest::make_grid(60, 5e-7, 1.5); // 0.01 to 29 um
    const quon::GridView grid = g.view();
    const quon::LogNormalMode a{3e4, 0.05, 1.6}, b{1e3, 1.0, 1.8};
    std::vector<double> na(60, 0.0), nb(60, 0.0);
    quon::add_modes(grid, {a}, na.data());
    quon::add_modes(grid, {b}, nb.data());
    quon::SizeDistribution both;
    both.modes = {a, b};
    const std::vector<double> sum = quon::distribution_on_grid(grid, both);
    const std::vector<double> shape = quon::shape_on_grid(grid, both);
    double total = 0;
    for (int k = 0; k < 60; ++k) {
        EXPECT_EQ(sum[k], na[k] + nb[k]) << k;
        EXPECT_NEAR(shape[k], sum[k] / 3.1e4, 1e-15 * sum[k] / 3.1e4) << k;
        total += shape[k];
    }
    // The grid covers both modes: one particle, up to the discretisation at the bin radii.
    EXPECT_NEAR(total, 1.0, 0.01);
}

// A table at diameters d0 q^i, so that every channel spans a factor q centred on its row.
quon::DiameterTable log_spaced_table(double d0, double q, const std::vector<double>& value) {
    quon::DiameterTable t;
    for (std::size_t i = 0; i < value.size(); ++i) t.diameter_um.push_back(d0 * std::pow(q, i));
    t.value = value;
    return t;
}

// Volume (cm3/cm3) of dN/dlog10Dp = 1 between diameters a < b in um.
double volume_between(double a_um, double b_um) {
    const double a = a_um * 1e-4, b = b_um * 1e-4;
    return kPi / 6 * (b * b * b - a * a * a) / (3 * std::log(10.0));
}

TEST(Table, InsideTheGridKeepsNumberAndVolume) {
    const quontest::GridArrays g = quontest::make_grid(60, 5e-7, 1.5);
    const quon::GridView grid = g.view();
    const double q = std::pow(10.0, 1.0 / 16); // 16 channels per decade, 0.02 to 2.4 um
    std::vector<double> y;
    for (int i = 0; i < 34; ++i) y.push_back(1e3 * std::exp(-0.5 * std::pow((i - 12) / 5.0, 2)));
    const quon::DiameterTable t = log_spaced_table(0.02, q, y);
    double number = 0, volume = 0;
    for (int i = 0; i < 34; ++i) {
        const double d = t.diameter_um[i];
        number += y[i] * std::log10(q);
        volume += y[i] * volume_between(d / std::sqrt(q), d * std::sqrt(q));
    }
    std::vector<double> placed(60, 0.0);
    const quon::OffGrid off = quon::add_table(grid, t, 1.0, placed.data());
    double n = 0, v = 0;
    for (int k = 0; k < 60; ++k) {
        EXPECT_GE(placed[k], 0.0);
        n += placed[k];
        v += placed[k] * g.volume_cm3[k];
    }
    EXPECT_NEAR(n, number, 1e-12 * number);
    EXPECT_NEAR(v, volume, 1e-12 * volume);
    EXPECT_NEAR(quon::table_number(t), number, 1e-12 * number);
    EXPECT_NEAR(quon::table_volume(t), volume, 1e-12 * volume);
    EXPECT_EQ(off.number_below + off.number_above + off.volume_below + off.volume_above, 0.0);
    EXPECT_EQ(off.volume_shift, 0.0);
    // Scaled as a source shape: one particle.
    quon::SizeDistribution s;
    s.from_table = true;
    s.table = t;
    double shape = 0;
    for (double x : quon::shape_on_grid(grid, s)) shape += x;
    EXPECT_NEAR(shape, 1.0, 1e-12);
}

TEST(Table, ReportsWhatFallsOutsideTheGrid) {
    // 12 bins of volume ratio 2 from 0.1 um to 1.26 um, inside a table from 0.01 to 100 um.
    const double v = 2.0, r1 = 5e-6;
    const quontest::GridArrays g = quontest::make_grid(12, r1, v);
    const double lower_um = 2e4 * r1 * std::cbrt(2 / (v + 1));
    const double upper_um = 2e4 * g.radius_cm[11] * std::cbrt(2 / (v + 1)) * std::cbrt(v);
    // dN/dlog10Dp = 1 from 0.01 to 100 um: rows at 0.01 q^(i + 1/2), q = 10^(1/8).
    const double q = std::pow(10.0, 1.0 / 8);
    const quon::DiameterTable t =
        log_spaced_table(0.01 * std::sqrt(q), q, std::vector<double>(32, 1.0));
    std::vector<double> placed(12, 0.0);
    const quon::OffGrid off = quon::add_table(g.view(), t, 2.0, placed.data());
    EXPECT_NEAR(off.number_below, 2 * std::log10(lower_um / 0.01), 1e-12);
    EXPECT_NEAR(off.number_above, 2 * std::log10(100 / upper_um), 1e-12);
    EXPECT_NEAR(off.volume_below, 2 * volume_between(0.01, lower_um), 1e-12 * off.volume_below);
    EXPECT_NEAR(off.volume_above, 2 * volume_between(upper_um, 100), 1e-12 * off.volume_above);
    double n = 0, vol = 0;
    for (int k = 0; k < 12; ++k) {
        n += placed[k];
        vol += placed[k] * g.volume_cm3[k];
    }
    EXPECT_NEAR(n, 2 * std::log10(upper_um / lower_um), 1e-12);
    // The outer half of bin 1 sits below its particle volume, of the last bin above it.
    const double shift = 2 * std::log10(g.diameter_um[0] / lower_um) * g.volume_cm3[0] -
                         2 * volume_between(lower_um, g.diameter_um[0]) +
                         2 * std::log10(upper_um / g.diameter_um[11]) * g.volume_cm3[11] -
                         2 * volume_between(g.diameter_um[11], upper_um);
    EXPECT_NEAR(off.volume_shift, shift, 1e-12 * std::fabs(shift));
    EXPECT_NEAR(vol, 2 * volume_between(lower_um, upper_um) + shift, 1e-12 * vol);
}

TEST(Table, InterpolatesInLogDiameterAndClampsAtTheEnds) {
    quon::DiameterTable t;
    t.diameter_um = {0.1, 1, 10};
    t.value = {0, 10, 30};
    const struct {
        double d, expected;
    } cases[] = {{0.01, 0}, {0.1, 0}, {std::sqrt(0.1), 5}, {1, 10}, {std::sqrt(10.0), 20},
                 {10, 30},  {1e3, 30}};
    for (const auto& c : cases)
        EXPECT_NEAR(quon::interpolate_log(t, c.d), c.expected, 1e-12) << c.d;
}

// A zone of 50 m3 on 20 bins from 0.01 um.
struct RatesFixture : ::testing::Test {
    quontest::GridArrays g = quontest::make_grid(20, 5e-7, 2.0);
    quon::ZoneInputs zone = room();
    quon::Outdoor outdoor;

    static quon::ZoneInputs room() {
        quon::ZoneInputs z;
        z.volume_m3 = 50;
        z.air_changes_per_s = 0.5 / 3600;
        return z;
    }
};

TEST_F(RatesFixture, FiltersSourcesAndOutdoorAirInTheirUnits) {
    quon::Filter f;
    f.flow_m3_h = 180;
    f.efficiency_from_table = true;
    f.efficiency_table.diameter_um = {0.01, 10};
    f.efficiency_table.value = {0.9, 0.3};
    zone.filters = {f};
    quon::Source s;
    s.number_rate_per_s = 5e9;
    s.size.modes = {{0, 0.1, 1.7}}; // one mode of weight 0: the shape alone
    s.start_s = 0;
    s.duration_s = 100;
    zone.sources = {s};
    outdoor.present = true;
    outdoor.size.modes = {{2e4, 0.08, 1.9}};
    outdoor.penetration = 0.7;
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
    const quon::Rates r = quon::rates_at(lm, 50);

    std::vector<double> shape(20, 0.0), outside(20, 0.0);
    quon::add_modes(g.view(), {{1, 0.1, 1.7}}, shape.data());
    quon::add_modes(g.view(), {{2e4, 0.08, 1.9}}, outside.data());
    for (int k = 0; k < 20; ++k) {
        const double eff = 0.9 - 0.6 * std::log(g.diameter_um[k] / 0.01) / std::log(1000.0);
        const double filter = 0.05 * eff / 50; // 180 m3/h is 0.05 m3/s
        EXPECT_NEAR(r.filter_per_s[k], filter, 1e-14 * filter) << k;
        EXPECT_NEAR(r.total_per_s[k], filter + 0.5 / 3600, 1e-14) << k;
        const double emitted = 5e9 / 50e6 * shape[k];
        EXPECT_NEAR(r.emitted_number[k], emitted, 1e-14 * emitted) << k;
        const double in = 0.5 / 3600 * 0.7 * outside[k];
        EXPECT_NEAR(r.infiltrated_number[k], in, 1e-14 * in) << k;
    }
    EXPECT_EQ(quon::rates_at(lm, 100).emitted_number[5], 0.0);
}

TEST_F(RatesFixture, DepositionFromTheMeasurementOrScaledWithItsSurfaceShares) {
    std::vector<double> beta(20), share[3];
    for (int k = 0; k < 20; ++k) {
        beta[k] = 1e-4 * (k + 1);
        share[0].push_back(0.5);
        share[1].push_back(0.3);
        share[2].push_back(0.2);
    }
    const quon::ComputedDeposition computed{beta.data(), share};
    using Kind = quon::MeasuredDeposition::Kind;
    zone.measured_deposition.kind = Kind::computed;
    zone.measured_deposition.multiplier = 3;
    quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, computed);
    ASSERT_TRUE(lm.surfaces);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(lm.deposition_per_s[k], 3 * beta[k]);
        // The multiplier scales every surface alike: the shares stay.
        EXPECT_EQ(lm.floor_share[k], 0.5);
        EXPECT_EQ(lm.wall_share[k], 0.3);
        EXPECT_EQ(lm.ceiling_share[k], 0.2);
    }

    zone.measured_deposition.kind = Kind::rate;
    zone.measured_deposition.rate_per_h = 2.1;
    lm = quon::linear_model_build(g.view(), zone, outdoor, computed);
    EXPECT_FALSE(lm.surfaces);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(lm.deposition_per_s[k], 2.1 / 3600);

    zone.measured_deposition.kind = Kind::table;
    zone.measured_deposition.table.diameter_um = {0.1, 1};
    zone.measured_deposition.table.value = {0.2, 1.2};
    lm = quon::linear_model_build(g.view(), zone, outdoor, computed);
    EXPECT_FALSE(lm.surfaces);
    for (int k = 0; k < 20; ++k) {
        const double d = std::min(1.0, std::max(0.1, g.diameter_um[k]));
        EXPECT_NEAR(lm.deposition_per_s[k], (0.2 + std::log10(d / 0.1)) / 3600, 1e-15) << k;
    }
}

TEST_F(RatesFixture, EdgesAreEveryTimeSomethingChanges) {
    quon::Source s;
    s.number_rate_per_s = 1e6;
    s.size.modes = {{1, 0.1, 1.5}};
    s.start_s = 100;
    s.duration_s = 50;
    s.repeat_every_s = 200;
    s.repeat_count = 3;
    zone.sources = {s};
    zone.ventilation_per_h = {{0, 1800}, {0.5, 4}};
    quon::Filter f;
    f.flow_m3_h = 100;
    f.on = {{0, 300, 900}, {0, 1, 0}};
    zone.filters = {f};
    const quon::LinearModel lm = quon::linear_model_build(g.view(), zone, outdoor, {});
    EXPECT_EQ(lm.edges_s, (std::vector<double>{100, 150, 300, 350, 500, 550, 900, 1800}));
    const struct {
        double t;
        bool source, filter;
        double air_per_h;
    } cases[] = {{0, false, false, 0.5},   {100, true, false, 0.5},  {149.9, true, false, 0.5},
                 {150, false, false, 0.5}, {300, true, true, 0.5},   {549, true, true, 0.5},
                 {700, false, true, 0.5},  {900, false, false, 0.5}, {1800, false, false, 4},
                 {1e5, false, false, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const quon::Rates r = quon::rates_at(lm, c.t);
        EXPECT_EQ(r.source_on[0] != 0, c.source);
        EXPECT_EQ(r.filter_per_s[0] > 0, c.filter);
        EXPECT_NEAR(r.air_per_s * 3600, c.air_per_h, 1e-12);
    }
}

} // namespace
