// The size grid of the series and the summary of one distribution: totals, mass below the PM
// cuts (the bin across a cut by its share below it), number-weighted geometric mean and
// spread, and the accounts in the files' units.
#include "quon/measurements.h"
#include "quon/series.h"
#include "quon/constants.h"

#include <cmath>
#include <limits>

namespace quon {

namespace {

constexpr double kUm3PerCm3 = 1e12;          // um3 per cm3
constexpr double kUmPerCmDiameter = 20000.0; // um of diameter per cm of radius
// um3 of particles per cm3 of air times g/cm3 of particle density is 1e-12 g per cm3 of air,
// which is 1 ug/m3.
constexpr double kUgM3PerUm3Cm3GCm3 = 1.0;

constexpr double kPm1Um = 1.0; // PM cuts, um of physical diameter
constexpr double kPm2_5Um = 2.5;
constexpr double kPm10Um = 10.0;

// Lower bound / bin size and upper bound / bin size for the volume ratio v, as the model
// computes them.
void bound_factors(double v, double& a, double& b) {
    a = std::pow(2.0 / (v + 1.0), 0.3333333333333333);
    b = std::pow(v, 0.3333333333333333) * a;
}

} // namespace

SizeGrid size_grid_from_radii(const std::vector<double>& radius_cm, double volume_ratio,
                              double density_g_cm3) {
    double a, b;
    bound_factors(volume_ratio, a, b);
    SizeGrid grid;
    grid.density_g_cm3 = density_g_cm3;
    for (const double r : radius_cm) {
        const double lo = r * a; // cm
        const double hi = r * b; // cm
        grid.diameter_um.push_back(r * kUmPerCmDiameter);
        grid.volume_cm3.push_back(r * 4.188790204786387 * r * r);
        grid.dlogdp.push_back(std::log(hi / lo));
        grid.diameter_lower_um.push_back(lo * kUmPerCmDiameter);
        grid.diameter_upper_um.push_back(hi * kUmPerCmDiameter);
    }
    return grid;
}

SizeGrid size_grid_from_diameters(const std::vector<double>& diameter_um, double volume_ratio,
                                  double density_g_cm3) {
    constexpr double kCmPerUm = 1e-4;
    constexpr double kPiOver6 = 0.5235987755982988;
    double a, b;
    bound_factors(volume_ratio, a, b);
    SizeGrid grid;
    grid.density_g_cm3 = density_g_cm3;
    for (const double d : diameter_um) {
        const double lo = d * a;
        const double hi = d * b;
        const double d_cm = d * kCmPerUm;
        grid.diameter_um.push_back(d);
        grid.volume_cm3.push_back(kPiOver6 * d_cm * d_cm * d_cm);
        grid.dlogdp.push_back(std::log(hi / lo));
        grid.diameter_lower_um.push_back(lo);
        grid.diameter_upper_um.push_back(hi);
    }
    return grid;
}

double share_below(const SizeGrid& grid, std::size_t k, double d_um) {
    const double lo = grid.diameter_lower_um[k];
    const double hi = grid.diameter_upper_um[k];
    if (hi <= d_um) return 1;
    if (lo >= d_um) return 0;
    return std::log(d_um / lo) / std::log(hi / lo);
}

namespace {

constexpr double kPmCutsUm[3] = {kPm1Um, kPm2_5Um, kPm10Um};

// PM by aerodynamic diameter at a cut, by the grid's conventions.
double aerodynamic_pm(const SizeGrid& grid, double cut_um, const double* number_cm3) {
    const SizeGrid::AerodynamicPm& a = grid.aerodynamic_pm;
    measure::ModelBins bins;
    bins.lower_um = grid.diameter_lower_um;
    bins.upper_um = grid.diameter_upper_um;
    bins.diameter_um = grid.diameter_um;
    bins.number_cm3.assign(number_cm3, number_cm3 + grid.size());
    measure::PmSampler sampler = measure::pm_by_convention(cut_um);
    if (!a.iso7708) sampler.convention = measure::Convention::sharp_cut;
    sampler.cut_um = cut_um;
    sampler.density_g_cm3 = a.density_g_cm3;
    sampler.shape_factor = a.shape_factor;
    sampler.slip.mean_free_path_um = a.mean_free_path_um;
    return measure::pm_aerodynamic_ug_m3(bins, sampler);
}

} // namespace

void aerodynamic_pm_per_number(SizeGrid& grid) {
    const std::size_t n = grid.size();
    std::vector<double> one(n, 0.0);
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<double>& per = grid.aerodynamic_pm.per_number[c];
        per.assign(n, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            one[k] = 1;
            per[k] = aerodynamic_pm(grid, kPmCutsUm[c], one.data());
            one[k] = 0;
        }
    }
}

SummaryRow summarize(const SizeGrid& grid, const double* number_cm3, const Accounts& accounts) {
    const std::size_t n = grid.size();
    const double rho = grid.density_g_cm3;
    SummaryRow row;
    double volume = 0, pm1 = 0, pm2_5 = 0, pm10 = 0; // cm3 of particles per cm3 of air
    double number = 0, sum_ln_d = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double N = number_cm3[k];
        const double v = N * grid.volume_cm3[k];
        const double d = grid.diameter_um[k];
        number += N;
        volume += v;
        pm1 += v * share_below(grid, k, kPm1Um);
        pm2_5 += v * share_below(grid, k, kPm2_5Um);
        pm10 += v * share_below(grid, k, kPm10Um);
        sum_ln_d += N * std::log(d);
    }
    row.number_cm3 = number;
    row.volume_um3_cm3 = volume * kUm3PerCm3;
    const auto mass = [rho](double v_cm3) { return v_cm3 * kUm3PerCm3 * rho * kUgM3PerUm3Cm3GCm3; };
    row.mass_ug_m3 = mass(volume);
    row.pm1_ug_m3 = mass(pm1);
    row.pm2_5_ug_m3 = mass(pm2_5);
    row.pm10_ug_m3 = mass(pm10);
    row.pm1_aero_ug_m3 = row.pm2_5_aero_ug_m3 = row.pm10_aero_ug_m3 =
        std::numeric_limits<double>::quiet_NaN();
    if (grid.aerodynamic_pm.given) {
        double* out[3] = {&row.pm1_aero_ug_m3, &row.pm2_5_aero_ug_m3, &row.pm10_aero_ug_m3};
        for (std::size_t c = 0; c < 3; ++c) {
            const std::vector<double>& per = grid.aerodynamic_pm.per_number[c];
            if (per.size() != n) {
                *out[c] = aerodynamic_pm(grid, kPmCutsUm[c], number_cm3);
                continue;
            }
            double pm = 0;
            for (std::size_t k = 0; k < n; ++k) pm += number_cm3[k] * per[k];
            *out[c] = pm;
        }
    }
    row.ldsa_um2_cm3 = std::numeric_limits<double>::quiet_NaN();
    if (grid.alveolar_deposition.size() == n) {
        double ldsa = 0; // um2 per cm3 of air
        for (std::size_t k = 0; k < n; ++k) {
            const double d = grid.diameter_um[k];
            ldsa += grid.alveolar_deposition[k] * (constants::pi_double * d * d) * number_cm3[k];
        }
        row.ldsa_um2_cm3 = ldsa;
    }

    // Mean first, then the spread about it: the two-pass form keeps a narrow distribution's
    // small variance.
    if (number > 0) {
        double mean_ln_d = sum_ln_d / number;
        double sum_sq = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double dev = std::log(grid.diameter_um[k]) - mean_ln_d;
            sum_sq += number_cm3[k] * dev * dev;
        }
        double spread = sum_sq / number;
        if (!std::isfinite(mean_ln_d) || !std::isfinite(spread)) {
            // Numbers near the top of the range overflow the sums: the same moments over
            // each bin's share of the number.
            mean_ln_d = 0;
            for (std::size_t k = 0; k < n; ++k)
                mean_ln_d += (number_cm3[k] / number) * std::log(grid.diameter_um[k]);
            spread = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const double dev = std::log(grid.diameter_um[k]) - mean_ln_d;
                spread += (number_cm3[k] / number) * dev * dev;
            }
        }
        row.gmd_um = std::exp(mean_ln_d);
        row.gsd = std::exp(std::sqrt(spread));
    } else {
        row.gmd_um = row.gsd = std::numeric_limits<double>::quiet_NaN();
    }

    const double absent = std::numeric_limits<double>::quiet_NaN();
    for (const PathwayInfo& p : pathways) {
        const std::size_t i = static_cast<std::size_t>(p.pathway);
        const bool known = accounts.is_known(p.pathway);
        row.pathway_number_cm3[i] = known ? accounts[p.pathway].number_cm3 : absent;
        row.pathway_volume_um3_cm3[i] =
            known ? accounts[p.pathway].volume_cm3_cm3 * kUm3PerCm3 : absent;
    }
    row.sources = accounts.sources;
    return row;
}

} // namespace quon
