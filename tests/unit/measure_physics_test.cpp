// The physics beside the readers: model bins into channels (number conserved over the span the
// channels cover), the slip correction against a published table, the aerodynamic and mobility
// diameters against their defining equations, the sampling conventions against their published
// 50 % points and closed forms, PM by aerodynamic diameter, and the instrument presets.
#include "quon/measurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace m = quon::measure;

namespace {

constexpr double pi = 3.14159265358979323846;

// A model grid like the model's: diameters in a geometric series, bounds at the volume means.
m::ModelBins model_grid(double first_um, double volume_ratio, int n) {
    m::ModelBins b;
    const double lo = std::cbrt(2 / (volume_ratio + 1)),
                 hi = std::cbrt(2 * volume_ratio / (volume_ratio + 1));
    for (int k = 0; k < n; ++k) {
        const double d = first_um * std::pow(volume_ratio, k / 3.0);
        b.diameter_um.push_back(d);
        b.lower_um.push_back(d * lo);
        b.upper_um.push_back(d * hi);
        // A log-normal of count median 0.08 um and GSD 1.8.
        const double z = std::log(d / 0.08) / std::log(1.8);
        b.number_cm3.push_back(1e4 * std::exp(-0.5 * z * z) + 1e-3 * k);
    }
    return b;
}

// The number of bins inside [a, b], each uniform in ln d: an independent sum over the span.
double number_inside(const m::ModelBins& b, double a, double c) {
    double n = 0;
    for (std::size_t k = 0; k < b.number_cm3.size(); ++k) {
        const double lo = std::max(a, b.lower_um[k]), hi = std::min(c, b.upper_um[k]);
        if (hi > lo)
            n += b.number_cm3[k] * std::log(hi / lo) / std::log(b.upper_um[k] / b.lower_um[k]);
    }
    return n;
}

double sum(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

TEST(MeasureBinning, ChannelsHoldTheNumberInsideTheirSpanTo1e12) {
    const m::ModelBins bins = model_grid(0.004, 1.3, 120);
    struct Case {
        const char* preset;
        double from, to; // the span the channels cover, um
    };
    for (const Case& c :
         {Case{"smps", 0.01, 1.0}, Case{"nanoscan", 0.01, 0.01 * std::pow(10.0, 13.0 / 8)},
          Case{"ops", 0.3, 10.0}}) {
        const std::vector<m::Channel>& channels = m::find_preset(c.preset)->channels;
        const std::vector<double> n = m::bin_into_channels(bins, channels);
        const double expected = number_inside(bins, c.from, c.to);
        EXPECT_NEAR(sum(n), expected, 1e-12 * expected) << c.preset;
    }
    // Channels with a gap between them hold only what lies inside each.
    const std::vector<m::Channel> gap = {{0.05, 0.1}, {0.2, 0.3}};
    const std::vector<double> n = m::bin_into_channels(bins, gap);
    EXPECT_NEAR(n[0], number_inside(bins, 0.05, 0.1), 1e-12 * n[0]);
    EXPECT_NEAR(n[1], number_inside(bins, 0.2, 0.3), 1e-12 * n[1]);
}

TEST(MeasureBinning, ABinSplitsByItsShareOfLnDiameterAndOpenChannelsGetNothing) {
    m::ModelBins one;
    one.lower_um = {0.1};
    one.upper_um = {0.4};
    one.number_cm3 = {100};
    // 0.2 um is the geometric middle of 0.1-0.4: half each; a quarter above 0.2828.
    const std::vector<double> halves = m::bin_into_channels(one, {{0.1, 0.2}, {0.2, 0.4}});
    EXPECT_NEAR(halves[0], 50, 1e-13);
    EXPECT_NEAR(halves[1], 50, 1e-13);
    const std::vector<double> quarter = m::bin_into_channels(one, {{0.2 * std::sqrt(2.0), 1.0}});
    EXPECT_NEAR(quarter[0], 25, 1e-13);
    const std::vector<double> open =
        m::bin_into_channels(one, {{0.1, 0.2}, {0.2, std::numeric_limits<double>::infinity()}});
    EXPECT_TRUE(std::isnan(open[1]));
    EXPECT_NEAR(open[0], 50, 1e-13);
    EXPECT_THROW(m::bin_into_channels(one, {{0.2, 0.4}, {0.1, 0.2}}), std::invalid_argument);
}

TEST(MeasureBinning, WeightedChannelsHoldTheMomentsOfTheBinsInside) {
    const m::ModelBins bins = model_grid(0.004, 1.3, 120);
    const std::vector<m::Channel>& channels = m::find_preset("smps")->channels;
    // Volume and mass of the bins wholly inside 10-1000 nm plus the shares of the two across.
    double volume = 0;
    for (std::size_t k = 0; k < bins.number_cm3.size(); ++k) {
        const double lo = std::max(0.01, bins.lower_um[k]), hi = std::min(1.0, bins.upper_um[k]);
        if (hi > lo)
            volume += bins.number_cm3[k] * pi / 6 * std::pow(bins.diameter_um[k], 3) *
                      std::log(hi / lo) / std::log(bins.upper_um[k] / bins.lower_um[k]);
    }
    const double v = sum(m::bin_into_channels(bins, channels, m::Weight::volume, 0));
    const double mass = sum(m::bin_into_channels(bins, channels, m::Weight::mass, 1.5));
    EXPECT_NEAR(v, volume, 1e-12 * volume);
    EXPECT_NEAR(mass, 1.5 * volume, 1e-12 * volume); // 1 um3/cm3 at 1 g/cm3 is 1 ug/m3
    const std::vector<double> dndlog =
        m::per_log10_width(m::bin_into_channels(bins, channels), channels);
    EXPECT_NEAR(dndlog[0], m::bin_into_channels(bins, channels)[0] * 64, 1e-9 * dndlog[0]);
}

// Seinfeld and Pandis, Atmospheric Chemistry and Physics (2006), Table 9.3: the slip correction
// of spheres in air at 298 K and 1 atm, beside their eq. 9.34 (Cc = 1 + Kn (1.257 + 0.4
// exp(-1.1 / Kn)), lambda = 0.0651 um). The table's entries are not that equation's to every
// printed digit: six of sixteen round otherwise, and the entries differ from it by up to 0.41 %.
// The equation with its constants is held to 0.5 % of every entry, and to the printed digits
// where the table rounds it.
TEST(MeasureDiameters, SlipCorrectionAgainstThePublishedTable) {
    m::SlipCorrection davies;
    davies.a1 = 1.257;
    davies.a2 = 0.4;
    davies.a3 = 1.1;
    davies.mean_free_path_um = 0.0651;
    struct Row {
        double d_um;
        double cc;
        double half_unit; // of the printed digits
        bool printed;     // the equation's value rounds to it
    };
    const Row table[] = {
        {0.001, 216, 0.5, true},        {0.002, 108, 0.5, true},     {0.005, 43.6, 0.05, false},
        {0.01, 22.2, 0.05, true},       {0.02, 11.4, 0.05, true},    {0.05, 4.95, 0.005, false},
        {0.1, 2.85, 0.005, false},      {0.2, 1.865, 0.0005, false}, {0.5, 1.326, 0.0005, false},
        {1.0, 1.164, 0.0005, true},     {2.0, 1.082, 0.0005, true},  {5.0, 1.032, 0.0005, false},
        {10.0, 1.016, 0.0005, true},    {20.0, 1.008, 0.0005, true}, {50.0, 1.003, 0.0005, true},
        {100.0, 1.0016, 0.00005, true},
    };
    for (const Row& r : table) {
        const double cc = davies(r.d_um);
        EXPECT_NEAR(cc, r.cc, 0.005 * r.cc) << r.d_um;
        if (r.printed) {
            EXPECT_NEAR(cc, r.cc, r.half_unit) << r.d_um;
        }
    }
    // The default constants (ISO 15900): 1 + Kn (a1 + a2) in the free-molecule limit and 1 in
    // the continuum.
    const m::SlipCorrection iso;
    EXPECT_NEAR(iso(1e-5), 1 + 2 * 0.0673 / 1e-5 * (1.165 + 0.483), 1e-4 * iso(1e-5));
    EXPECT_NEAR(iso(1e4), 1 + 2 * 0.0673 / 1e4 * 1.165, 1e-15);
    // The mean free path at the reference conditions is the reference value.
    EXPECT_DOUBLE_EQ(m::mean_free_path_um(296.15, 101325), 0.0673);
    EXPECT_NEAR(m::mean_free_path_um(296.15, 50662.5), 2 * 0.0673, 1e-15);
}

TEST(MeasureDiameters, AerodynamicDiameterSolvesItsDefiningEquationBothWays) {
    const m::SlipCorrection slip;
    for (double d : {0.005, 0.05, 0.3, 1.0, 3.0, 10.0, 30.0})
        for (double rho : {0.5, 1.0, 2.65, 7.8})
            for (double chi : {1.0, 1.36, 2.0}) {
                const double da = m::aerodynamic_from_geometric(d, rho, chi);
                const double lhs = rho * slip(d) * d * d;
                const double rhs = m::unit_density_g_cm3 * chi * slip(da) * da * da;
                EXPECT_NEAR(rhs, lhs, 1e-12 * lhs) << d << " " << rho << " " << chi;
                EXPECT_NEAR(m::geometric_from_aerodynamic(da, rho, chi), d, 1e-12 * d);
            }
    // Unit density spheres: the aerodynamic diameter is the diameter.
    EXPECT_NEAR(m::aerodynamic_from_geometric(0.7, 1.0, 1.0), 0.7, 1e-15);
    // Large particles: d_a -> d_p sqrt(rho / chi) as the slip correction goes to 1.
    EXPECT_NEAR(m::aerodynamic_from_geometric(1000.0, 4.0, 1.0), 2000.0, 2000.0 * 1e-4);
    EXPECT_THROW(m::aerodynamic_from_geometric(1.0, 0.0, 1.0), std::invalid_argument);
}

TEST(MeasureDiameters, MobilityDiameterSolvesItsDefiningEquationBothWays) {
    const m::SlipCorrection slip;
    for (double d : {0.01, 0.1, 1.0})
        for (double chi : {1.0, 1.2, 1.8}) {
            const double dm = m::mobility_from_geometric(d, chi);
            EXPECT_NEAR(dm / slip(dm), chi * d / slip(d), 1e-12 * d);
            EXPECT_NEAR(m::geometric_from_mobility(dm, chi), d, 1e-12 * d);
            if (chi == 1.0) {
                EXPECT_NEAR(dm, d, 1e-15); // spheres
            }
        }
}

TEST(MeasureDiameters, OpticalTableInterpolatesInLogLogAndRefusesOutsideIt) {
    const std::vector<std::pair<double, double>> table = {{0.3, 0.25}, {1.2, 1.0}};
    EXPECT_NEAR(m::geometric_from_optical(0.6, table), 0.5, 1e-15); // a power law through both
    EXPECT_DOUBLE_EQ(m::geometric_from_optical(0.3, table), 0.25);
    EXPECT_THROW(m::geometric_from_optical(2.0, table), std::invalid_argument);
}

// ISO 7708:1995 / EN 481:1993. Published values: thoracic and respirable 50 % at 10 and 4 um
// (the harmonised ISO, CEN and ACGIH criteria), inhalable 50 % at 100 um; the high-risk
// respirable median 2.5 um of the inhalable fraction.
TEST(MeasureConventions, PublishedFiftyPercentPointsAndClosedForms) {
    using m::Convention;
    struct Point {
        Convention convention;
        double d_um;
        double percent; // printed to 0.1 %
    };
    for (const Point& p : {Point{Convention::iso7708_thoracic, 10, 50.0},
                           Point{Convention::iso7708_respirable, 4, 50.0},
                           Point{Convention::iso7708_inhalable, 100, 50.1},
                           Point{Convention::iso7708_inhalable, 0, 100.0}})
        EXPECT_NEAR(100 * m::penetration(p.convention, p.d_um), p.percent, 0.05)
            << m::name(p.convention) << " at " << p.d_um;
    // At the median the cumulative normal is one half: E = E_I / 2 exactly.
    const double inhalable_25 = 0.5 * (1 + std::exp(-0.06 * 2.5));
    EXPECT_NEAR(m::penetration(Convention::iso7708_high_risk_respirable, 2.5), inhalable_25 / 2,
                1e-16);
    const double inhalable_1164 = 0.5 * (1 + std::exp(-0.06 * 11.64));
    EXPECT_NEAR(m::penetration(Convention::iso7708_thoracic, 11.64), inhalable_1164 / 2, 1e-16);
    // Each finer convention lies inside the coarser one, and all fall with size.
    double last_t = 2;
    for (double d = 0.1; d < 60; d *= 1.1) {
        const double i = m::penetration(Convention::iso7708_inhalable, d);
        const double t = m::penetration(Convention::iso7708_thoracic, d);
        const double r = m::penetration(Convention::iso7708_respirable, d);
        const double h = m::penetration(Convention::iso7708_high_risk_respirable, d);
        EXPECT_LE(t, i);
        EXPECT_LE(r, t);
        EXPECT_LE(h, r);
        EXPECT_LT(t, last_t);
        last_t = t;
    }
    EXPECT_EQ(m::penetration(Convention::sharp_cut, 2.5, 2.5), 1.0);
    EXPECT_EQ(m::penetration(Convention::sharp_cut, 2.5000001, 2.5), 0.0);
    EXPECT_EQ(m::pm_by_convention(10).convention, Convention::iso7708_thoracic);
    EXPECT_EQ(m::pm_by_convention(2.5).convention, Convention::iso7708_high_risk_respirable);
    EXPECT_EQ(m::pm_by_convention(1).convention, Convention::sharp_cut);
}

TEST(MeasureConventions, PmByAerodynamicDiameter) {
    const m::ModelBins bins = model_grid(0.05, 2.0, 40);
    auto mass_of = [&](std::size_t k) {
        return bins.number_cm3[k] * pi / 6 * std::pow(bins.diameter_um[k], 3);
    };
    // Unit density spheres with a sharp cut: the physical-diameter PM of the ln-share rule.
    m::PmSampler sharp;
    sharp.cut_um = 2.5;
    double physical = 0;
    for (std::size_t k = 0; k < bins.number_cm3.size(); ++k) {
        const double lo = bins.lower_um[k], hi = bins.upper_um[k];
        const double share = hi <= 2.5 ? 1 : lo >= 2.5 ? 0 : std::log(2.5 / lo) / std::log(hi / lo);
        physical += mass_of(k) * share;
    }
    EXPECT_NEAR(m::pm_aerodynamic_ug_m3(bins, sharp), physical, 1e-12 * physical);
    // Denser particles are aerodynamically larger: less passes the same cut.
    m::PmSampler dense = sharp;
    dense.density_g_cm3 = 2.0;
    EXPECT_LT(m::pm_aerodynamic_ug_m3(bins, dense), 2.0 * physical);
    // A narrow bin whose aerodynamic diameter is 10 um passes by the thoracic convention there.
    m::ModelBins one;
    const double dp = m::geometric_from_aerodynamic(10.0, 2.0, 1.0);
    one.lower_um = {dp * (1 - 1e-6)};
    one.upper_um = {dp * (1 + 1e-6)};
    one.diameter_um = {dp};
    one.number_cm3 = {1.0};
    const m::PmSampler thoracic = [] {
        m::PmSampler s = m::pm_by_convention(10);
        s.density_g_cm3 = 2.0;
        return s;
    }();
    const double mass = 2.0 * pi / 6 * dp * dp * dp;
    EXPECT_NEAR(m::pm_aerodynamic_ug_m3(one, thoracic) / mass,
                m::penetration(m::Convention::iso7708_thoracic, 10.0), 1e-9);
    // A wide bin under a smooth curve: the quadrature against a fine midpoint sum over ln d.
    m::ModelBins wide;
    wide.lower_um = {1.0};
    wide.upper_um = {8.0};
    wide.diameter_um = {std::sqrt(8.0)};
    wide.number_cm3 = {1.0};
    m::PmSampler inhalable;
    inhalable.convention = m::Convention::iso7708_inhalable;
    double fine = 0;
    const int steps = 20000;
    for (int i = 0; i < steps; ++i) {
        const double d = std::exp(std::log(8.0) * (i + 0.5) / steps);
        fine += m::penetration(m::Convention::iso7708_inhalable,
                               m::aerodynamic_from_geometric(d, 1.0, 1.0)) /
                steps;
    }
    EXPECT_NEAR(m::pm_aerodynamic_ug_m3(wide, inhalable) / (pi / 6 * std::pow(8.0, 1.5)), fine,
                1e-9);
}

TEST(MeasurePresets, ChannelsAsTheInstrumentsPublishThem) {
    const m::Preset* smps = m::find_preset("smps");
    ASSERT_NE(smps, nullptr);
    ASSERT_EQ(smps->channels.size(), 128u);
    // Midpoint of channel i at 10^((i - 0.5) / 64) nm; channel 65 is the first, from 10 nm.
    const m::Channel& c = smps->channels[0];
    EXPECT_NEAR(std::sqrt(c.lower_um * c.upper_um) * 1e3, std::pow(10.0, 64.5 / 64), 1e-12);
    EXPECT_NEAR(smps->channels.back().upper_um, 1.0, 1e-15);

    const m::Preset* ops = m::find_preset("ops");
    ASSERT_EQ(ops->channels.size(), 16u);
    EXPECT_DOUBLE_EQ(ops->channels.front().lower_um, 0.3);
    EXPECT_NEAR(ops->channels.back().upper_um, 10.0, 1e-14);
    EXPECT_NEAR(ops->channels[0].upper_um, 0.374, 0.0005); // the OPS default bins as printed

    const m::Preset* ns = m::find_preset("nanoscan");
    ASSERT_EQ(ns->channels.size(), 13u);
    const double printed[] = {11.5, 15.4,  20.5,  27.4,  36.5,  48.7, 64.9,
                              86.6, 115.5, 154.0, 205.4, 273.8, 365.2};
    for (int k = 0; k < 13; ++k)
        EXPECT_NEAR(std::sqrt(ns->channels[k].lower_um * ns->channels[k].upper_um) * 1e3,
                    printed[k], 0.05)
            << k;

    const m::Preset* aps = m::find_preset("aps");
    EXPECT_TRUE(aps->channels.front().open_below());
    EXPECT_NEAR(aps->channels.front().upper_um, 0.523, 0.0005);
    EXPECT_NEAR(std::sqrt(aps->channels[1].lower_um * aps->channels[1].upper_um), 0.542, 0.0005);
    EXPECT_EQ(aps->diameter_type, m::DiameterType::aerodynamic);

    const m::Preset* pms = m::find_preset("pms5003");
    ASSERT_EQ(pms->channels.size(), 6u);
    EXPECT_TRUE(pms->channels.back().open_above());
    EXPECT_DOUBLE_EQ(pms->channels.back().lower_um, 10.0);
    const m::Preset* sps = m::find_preset("sps30");
    ASSERT_EQ(sps->channels.size(), 5u);
    EXPECT_TRUE(sps->channels.front().open_below());
    EXPECT_DOUBLE_EQ(sps->channels.back().upper_um, 10.0);
    const m::Preset* grimm = m::find_preset("grimm");
    ASSERT_EQ(grimm->channels.size(), 31u);
    EXPECT_DOUBLE_EQ(grimm->channels.front().lower_um, 0.25);
    EXPECT_DOUBLE_EQ(grimm->channels.back().lower_um, 32.0);
    EXPECT_EQ(m::find_preset("none"), nullptr);
}

} // namespace
