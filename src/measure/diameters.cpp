// Equivalent diameters (slip correction, aerodynamic, mobility, optical by a table), the
// sampling conventions of ISO 7708 / EN 481, PM by aerodynamic diameter, and the presets.
#include "quon/measurements.h"
#include "quon/constants.h"

#include "src/measure/text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quon::measure {

using detail::shortest;

double SlipCorrection::operator()(double d_um) const {
    const double kn = 2.0 * mean_free_path_um / d_um;
    return 1.0 + kn * (a1 + a2 * std::exp(-a3 / kn));
}

double mean_free_path_um(double temperature_K, double pressure_Pa, double reference_um) {
    constexpr double t0 = 296.15, p0 = constants::pa_per_atm, s = 110.4;
    return reference_um * (p0 / pressure_Pa) * (temperature_K / t0) *
           ((1.0 + s / t0) / (1.0 + s / temperature_K));
}

namespace {

// The x > 0 with g(x) = target for g increasing from 0 to infinity: Newton steps inside a
// bracket that halves whenever a step would leave it, to the last bit.
template <class G> double solve_increasing(G g, double target, double guess) {
    double lo = guess, hi = guess;
    while (g(lo) > target) lo *= 0.5;
    while (g(hi) < target) hi *= 2.0;
    double x = guess;
    for (int i = 0; i < 200; ++i) {
        const double f = g(x) - target;
        if (f == 0) return x;
        if (f < 0)
            lo = x;
        else
            hi = x;
        const double h = x * 1e-7;
        const double slope = (g(x + h) - g(x - h)) / (2 * h);
        double next = x - f / slope;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (next == x || hi - lo <= 4 * std::numeric_limits<double>::epsilon() * hi) {
            // The neighbour with the smaller residual.
            const double fx = std::fabs(g(x) - target);
            const double fn = std::fabs(g(next) - target);
            return fn < fx ? next : x;
        }
        x = next;
    }
    return x;
}

void check_positive(double v, const char* what) {
    if (!(v > 0) || !std::isfinite(v))
        throw std::invalid_argument(std::string(what) + " must be above 0, not " + shortest(v));
}

} // namespace

double aerodynamic_from_geometric(double d_p_um, double density_g_cm3, double shape_factor,
                                  const SlipCorrection& slip) {
    check_positive(d_p_um, "the diameter");
    check_positive(density_g_cm3, "the density");
    check_positive(shape_factor, "the dynamic shape factor");
    const double k =
        density_g_cm3 * slip(d_p_um) * d_p_um * d_p_um / (unit_density_g_cm3 * shape_factor);
    return solve_increasing([&](double x) { return slip(x) * x * x; }, k,
                            d_p_um * std::sqrt(density_g_cm3 / shape_factor));
}

double geometric_from_aerodynamic(double d_a_um, double density_g_cm3, double shape_factor,
                                  const SlipCorrection& slip) {
    check_positive(d_a_um, "the diameter");
    check_positive(density_g_cm3, "the density");
    check_positive(shape_factor, "the dynamic shape factor");
    const double k =
        unit_density_g_cm3 * shape_factor * slip(d_a_um) * d_a_um * d_a_um / density_g_cm3;
    return solve_increasing([&](double x) { return slip(x) * x * x; }, k,
                            d_a_um * std::sqrt(shape_factor / density_g_cm3));
}

double mobility_from_geometric(double d_p_um, double shape_factor, const SlipCorrection& slip) {
    check_positive(d_p_um, "the diameter");
    check_positive(shape_factor, "the dynamic shape factor");
    const double k = shape_factor * d_p_um / slip(d_p_um);
    return solve_increasing([&](double x) { return x / slip(x); }, k, d_p_um * shape_factor);
}

double geometric_from_mobility(double d_m_um, double shape_factor, const SlipCorrection& slip) {
    check_positive(d_m_um, "the diameter");
    check_positive(shape_factor, "the dynamic shape factor");
    const double k = d_m_um / slip(d_m_um) / shape_factor;
    return solve_increasing([&](double x) { return x / slip(x); }, k, d_m_um / shape_factor);
}

double geometric_from_optical(double d_o_um, const std::vector<std::pair<double, double>>& table) {
    if (table.size() < 2) throw std::invalid_argument("an optical table needs two rows or more");
    if (!(d_o_um >= table.front().first * (1 - 1e-12)) ||
        !(d_o_um <= table.back().first * (1 + 1e-12)))
        throw std::invalid_argument(
            "optical diameter " + shortest(d_o_um) + " um lies outside the optical table (" +
            shortest(table.front().first) + " to " + shortest(table.back().first) + " um)");
    std::size_t i = 1;
    while (i + 1 < table.size() && table[i].first < d_o_um) ++i;
    const auto& [x0, y0] = table[i - 1];
    const auto& [x1, y1] = table[i];
    const double f = std::log(d_o_um / x0) / std::log(x1 / x0);
    return y0 * std::exp(f * std::log(y1 / y0));
}

const char* name(Convention convention) {
    switch (convention) {
    case Convention::sharp_cut:
        return "sharp cut";
    case Convention::iso7708_inhalable:
        return "ISO 7708 / EN 481 inhalable";
    case Convention::iso7708_thoracic:
        return "ISO 7708 / EN 481 thoracic";
    case Convention::iso7708_respirable:
        return "ISO 7708 / EN 481 respirable";
    case Convention::iso7708_high_risk_respirable:
        return "ISO 7708 high-risk respirable";
    }
    return "sharp cut";
}

double penetration(Convention convention, double d_a_um, double cut_um) {
    const double inhalable = 0.5 * (1.0 + std::exp(-0.06 * d_a_um));
    // 1 - F(ln(d / G) / ln S), F the standard normal distribution.
    auto beyond = [&](double median_um) {
        if (!(d_a_um > 0)) return 1.0;
        const double x = std::log(d_a_um / median_um) / std::log(1.5);
        return 0.5 * std::erfc(x / std::sqrt(2.0));
    };
    switch (convention) {
    case Convention::sharp_cut:
        return d_a_um <= cut_um ? 1.0 : 0.0;
    case Convention::iso7708_inhalable:
        return inhalable;
    case Convention::iso7708_thoracic:
        return inhalable * beyond(11.64);
    case Convention::iso7708_respirable:
        return inhalable * beyond(4.25);
    case Convention::iso7708_high_risk_respirable:
        return inhalable * beyond(2.5);
    }
    return 0.0;
}

PmSampler pm_by_convention(double x_um) {
    PmSampler sampler;
    sampler.cut_um = x_um;
    if (x_um == 10.0)
        sampler.convention = Convention::iso7708_thoracic;
    else if (x_um == 2.5)
        sampler.convention = Convention::iso7708_high_risk_respirable;
    else
        sampler.convention = Convention::sharp_cut;
    return sampler;
}

double pm_aerodynamic_ug_m3(const ModelBins& bins, const PmSampler& sampler) {
    constexpr double pi = constants::pi_double;
    // Gauss-Legendre nodes and weights on [-1, 1], 8 points: smooth curves over one bin.
    static const double node[] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                                  -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                                  0.7966664774136267,  0.9602898564975363};
    static const double weight[] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                    0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                                    0.2223810344533745, 0.1012285362903763};
    const double cut_p = sampler.convention == Convention::sharp_cut
                             ? geometric_from_aerodynamic(sampler.cut_um, sampler.density_g_cm3,
                                                          sampler.shape_factor, sampler.slip)
                             : 0.0;
    double total = 0;
    for (std::size_t k = 0; k < bins.lower_um.size(); ++k) {
        const double lo = bins.lower_um[k], hi = bins.upper_um[k];
        const double d = bins.diameter(k);
        const double mass = bins.number_cm3[k] * sampler.density_g_cm3 * pi / 6.0 * d * d * d;
        double share = 0;
        if (sampler.convention == Convention::sharp_cut) {
            // Uniform in ln d_p: the share below the geometric diameter of the cut.
            if (cut_p <= lo)
                share = 0;
            else if (cut_p >= hi)
                share = 1;
            else
                share = std::log(cut_p / lo) / std::log(hi / lo);
        } else {
            const double l0 = std::log(lo), l1 = std::log(hi);
            for (int i = 0; i < 8; ++i) {
                const double dp = std::exp(0.5 * (l0 + l1) + 0.5 * (l1 - l0) * node[i]);
                const double da = aerodynamic_from_geometric(dp, sampler.density_g_cm3,
                                                             sampler.shape_factor, sampler.slip);
                share += 0.5 * weight[i] * penetration(sampler.convention, da, sampler.cut_um);
            }
        }
        total += mass * share;
    }
    return total;
}

std::vector<Channel> decade_channels(int per_decade, int k_first, int k_last) {
    std::vector<Channel> out;
    for (int k = k_first; k < k_last; ++k) {
        Channel c;
        c.lower_um = std::pow(10.0, static_cast<double>(k) / per_decade);
        c.upper_um = std::pow(10.0, static_cast<double>(k + 1) / per_decade);
        out.push_back(c);
    }
    return out;
}

namespace {

std::vector<Channel> from_cuts(const std::vector<double>& cuts, bool open_below, bool open_above) {
    std::vector<Channel> out;
    if (open_below) out.push_back(Channel{0, cuts.front()});
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) out.push_back(Channel{cuts[i], cuts[i + 1]});
    if (open_above) out.push_back(Channel{cuts.back(), std::numeric_limits<double>::infinity()});
    return out;
}

std::vector<Preset> make_presets() {
    std::vector<Preset> p;
    // SMPS: 64 channels per decade, edges 10^(k/64) nm, from 10 nm to 1000 nm.
    p.push_back({"smps", "SMPS, 64 channels per decade from 10 to 1000 nm (mobility)",
                 DiameterType::mobility, decade_channels(64, -128, 0)});
    // OPS 3330 default: 16 channels evenly spaced in log d from 0.3 to 10 um.
    {
        std::vector<Channel> ops;
        for (int i = 0; i < 16; ++i) {
            Channel c;
            c.lower_um = 0.3 * std::pow(10.0 / 0.3, i / 16.0);
            c.upper_um = 0.3 * std::pow(10.0 / 0.3, (i + 1) / 16.0);
            ops.push_back(c);
        }
        p.push_back({"ops",
                     "OPS 3330, 16 channels evenly spaced in log d from 0.3 to 10 um "
                     "(optical)",
                     DiameterType::optical, ops});
    }
    // NanoScan 3910: 13 channels, 8 per decade from 10 nm: midpoints 11.5 to 365.2 nm.
    {
        std::vector<Channel> ns;
        for (int k = 0; k < 13; ++k) {
            Channel c;
            c.lower_um = 0.01 * std::pow(10.0, k / 8.0);
            c.upper_um = 0.01 * std::pow(10.0, (k + 1) / 8.0);
            ns.push_back(c);
        }
        p.push_back({"nanoscan",
                     "NanoScan 3910, 13 channels, 8 per decade from 10 to 421.7 nm (midpoints 11.5 "
                     "to 365.2 nm; mobility)",
                     DiameterType::mobility, ns});
    }
    // APS 3321: the channel below 0.523 um, then 32 per decade from 10^(-9/32) to 10^(42/32) um.
    {
        std::vector<Channel> aps = decade_channels(32, -9, 42);
        aps.insert(aps.begin(), Channel{0, std::pow(10.0, -9.0 / 32.0)});
        p.push_back({"aps",
                     "APS 3321, the channel below 0.523 um (open) and 51 channels of 32 per decade "
                     "to 20.5 um (aerodynamic)",
                     DiameterType::aerodynamic, aps});
    }
    p.push_back({"grimm",
                 "GRIMM 11-D, 31 channels from 0.25 um, the last above 32 um (open; optical)",
                 DiameterType::optical,
                 from_cuts({0.25, 0.28, 0.3,  0.35, 0.4,  0.45, 0.5,  0.58, 0.65, 0.7, 0.8,
                            1.0,  1.3,  1.6,  2.0,  2.5,  3.0,  3.5,  4.0,  5.0,  6.5, 7.5,
                            8.5,  10.0, 12.5, 15.0, 17.5, 20.0, 25.0, 30.0, 32.0},
                           false, true)});
    p.push_back({"pms5003",
                 "Plantower PMS5003, counts above 0.3, 0.5, 1, 2.5, 5 and 10 um: 5 channels and "
                 "the open one above 10 um (optical)",
                 DiameterType::optical, from_cuts({0.3, 0.5, 1.0, 2.5, 5.0, 10.0}, false, true)});
    p.push_back({"sps30",
                 "Sensirion SPS30, numbers below 0.5, 1, 2.5, 4 and 10 um: the open channel below "
                 "0.5 um (nominally from 0.3 um) and 4 channels (optical)",
                 DiameterType::optical, from_cuts({0.5, 1.0, 2.5, 4.0, 10.0}, true, false)});
    return p;
}

} // namespace

const std::vector<Preset>& presets() {
    static const std::vector<Preset> all = make_presets();
    return all;
}

const Preset* find_preset(const std::string& name) {
    for (const Preset& p : presets())
        if (p.name == name) return &p;
    return nullptr;
}

} // namespace quon::measure
