// Deposition onto the zone surfaces after Lai and Nazaroff (2000): a boundary-layer resistance
// integral over the dimensionless wall distance y+ with a piecewise eddy diffusivity, combined
// with settling for the floor (upward-facing) and the ceiling (downward-facing, floor area).
#include "src/stages.h"

#include "src/diagnostics.h"
#include "src/messages.h"

#include <cmath>
#include <vector>

namespace quon {

namespace {

// The run log's label of each method.
const char* method_label(Deposition method) {
    switch (method) {
    case Deposition::none:
        return "none";
    case Deposition::lai_nazaroff_mixed:
        return "LaiNaz(Num+Analyt)";
    case Deposition::lai_nazaroff:
        return "LaiNaz(Numerical)";
    case Deposition::label_only_3:
        return "DARVnovent";
    case Deposition::label_only_4:
        return "DARVvent";
    }
    return "unknown";
}

constexpr int kSamples = 10001; // samples of y+ from 0 in steps of 0.003, up to about 30

// The eddy-diffusivity term of the integrand at every sample point, (nu a(y)) * 1e-4 in m2/s,
// where a is the eddy diffusivity relative to the kinematic viscosity nu. It is the same for
// every bin; y advances by repeated addition exactly as the integral walks it.
std::vector<double> eddy_terms(double nu) {
    std::vector<double> term(kSamples);
    double y = 0;
    for (int s = 0; s < kSamples; ++s) {
        double a;
        if (y <= 4.3)
            a = std::pow(y, 3.0) * 7.669e-4;
        else if (y <= 12.5)
            a = std::pow(y, 2.8214) * 0.001;
        else
            a = std::pow(y, 1.8895) * 0.0107;
        term[s] = (nu * a) * 1e-4;
        y = y + 0.003;
    }
    return term;
}

constexpr int kBinBlock = 4; // bins whose integrals are summed side by side

// Numerical resistance integrals I = sum of (nu4 / (eddy term + D4)) * 0.003 over the samples,
// for the bins 1..binMax into integral[1..binMax]. Four bins are summed side by side, each
// over the samples in order.
void numerical_integrals(const Air& air, const Grid& g, const std::vector<double>& eddy, int binMax,
                         std::vector<double>& integral) {
    const double nu4 = air.kinematic_viscosity_cm2_s * 1e-4;
    for (int first = 1; first <= binMax; first += kBinBlock) {
        double d4[kBinBlock];
        for (int q = 0; q < kBinBlock; ++q) {
            const int i = first + q <= binMax ? first + q : binMax; // the tail repeats a bin
            d4[q] = g.diffusivity_cm2_s[i] * 1e-4;
        }
        double I0 = 0, I1 = 0, I2 = 0, I3 = 0;
        for (int s = 0; s < kSamples; ++s) {
            const double e = eddy[s];
            I0 = I0 + (nu4 / (e + d4[0])) * 0.003;
            I1 = I1 + (nu4 / (e + d4[1])) * 0.003;
            I2 = I2 + (nu4 / (e + d4[2])) * 0.003;
            I3 = I3 + (nu4 / (e + d4[3])) * 0.003;
        }
        const double sums[kBinBlock] = {I0, I1, I2, I3};
        for (int q = 0; q < kBinBlock && first + q <= binMax; ++q) integral[first + q] = sums[q];
    }
}

// Closed form of the same integral from r+ to 30: the exact integral of 1/(7.669e-4 y^3 + 1/Sc)
// from r+ to 4.3, plus 39 for the eddy-only range from 4.3 to 30.
double analytic_integral(const Air& air, double r_plus, double partD) {
    const double Sc = air.kinematic_viscosity_cm2_s / partD;
    const double s3 = 10.92 * std::pow(Sc, -0.3333333333333333);
    const double r3 = std::sqrt(3.0);
    const double a = 0.5 * std::log(std::pow(s3 + 4.3, 3.0) / (1.0 / Sc + 0.0609)) +
                     r3 * std::atan((8.6 - s3) / (r3 * s3));
    const double b =
        0.5 * std::log(std::pow(s3 + r_plus, 3.0) / (1.0 / Sc + 7.669e-4 * std::pow(r_plus, 3.0))) +
        r3 * std::atan((2.0 * r_plus - s3) / (r3 * s3));
    return 3.64 * std::pow(Sc, 0.6666666666666666) * (a - b) + 39.0;
}

// Deposition velocities and loss rate of bin i from its resistance integral, and its rows.
// The deposition table shows the velocities and the rate as the run uses them, after a keyword
// project's multiplier m.
void deposit_bin(Context& context, const ZoneInputs& in, const Grid& g, ZoneRates& z, int i,
                 double u, double r_plus, double I, bool show_table, bool show_settling, double m) {
    z.wall_cm_s[i] = u / I;
    double X = (g.settling_cm_s[i] * I) / u;
    if (650.0 < X) X = 650.0; // keeps exp finite
    const double E = std::exp(X);
    z.floor_cm_s[i] = g.settling_cm_s[i] / (1.0 - 1.0 / E);
    z.ceiling_cm_s[i] = g.settling_cm_s[i] / (E - 1.0);
    // Areas in m2, velocities in cm/s, volume in m3: 100 turns the quotient into 1/s.
    z.deposition_rate_per_s[i] = ((in.floor_m2 * z.floor_cm_s[i] + in.wall_m2 * z.wall_cm_s[i]) +
                                  z.ceiling_cm_s[i] * ceiling_area_m2(in)) /
                                 (in.volume_m3 * 100.0);
    if (show_settling)
        log_message(context, Level::plain, true, "%5d %11.5e %11.5e %11.5e %11.5e", i,
                    g.diameter_um[i], I, g.settling_cm_s[i], X);
    if (show_table && m == 1)
        log_message(context, Level::plain, true,
                    "%5d %11.5e %11.5e %11.5e %11.5e %11.5e %11.5e %11.5e", i, g.diameter_um[i],
                    r_plus, I, z.wall_cm_s[i], z.floor_cm_s[i], z.ceiling_cm_s[i],
                    z.deposition_rate_per_s[i]);
    else if (show_table)
        log_message(context, Level::plain, true,
                    "%5d %11.5e %11.5e %11.5e %11.5e %11.5e %11.5e %11.5e", i, g.diameter_um[i],
                    r_plus, I, z.wall_cm_s[i] * m, z.floor_cm_s[i] * m, z.ceiling_cm_s[i] * m,
                    z.deposition_rate_per_s[i] * m);
}

} // namespace

void deposition_rates(Context& context, const Inputs& inputs, const ZoneInputs& in, const Air& air,
                      const ZoneValues& zone, const Grid& g, ZoneRates& z) {
    Context& c = context;
    const Deposition method = in.deposition;
    const int n = inputs.bin_count;
    const bool show_table = (c.detail_bits & detail_deposition) != 0;
    const bool show_settling = (c.detail_bits & detail_settling) != 0;

    log_message(c, Level::plain, true, "\n===== PARTICLE DEPOSITION DATA =====");
    log_message(c, Level::plain, true, "Deposition rate calculation method = %s",
                method_label(method));
    if (method == Deposition::label_only_3 || method == Deposition::label_only_4) {
        report(c, level_warning, library_source, line_no_deposition,
               method == Deposition::label_only_3
                   ? "Deposition method 3 (DARVnovent) computes no deposition: every "
                     "deposition rate is 0."
                   : "Deposition method 4 (DARVvent) computes no deposition: every "
                     "deposition rate is 0.",
               "");
    }
    for (int i = 1; i <= n; ++i) z.deposition_rate_per_s[i] = 0;
    if (!has_settling_arrays(method)) return;

    int binMax = n;
    if (method == Deposition::lai_nazaroff_mixed) {
        for (int i = 1; i <= n; ++i) {
            if (!(g.diameter_um[i] >= 0.01)) continue;
            if (i < binMax) {
                binMax = i - 1;
                if (show_table)
                    log_message(c, Level::plain, true, "binMax = %d, %g (dia >= 0.01 um)", binMax,
                                binMax >= 1 ? g.diameter_um[binMax] : 0.0);
            }
            if (show_table)
                log_message(c, Level::plain, true, "%d, %g deposition calculation = Analytical", i,
                            g.diameter_um[i]);
        }
    }

    const MeasuredDeposition& md = in.measured_deposition;
    const double m = md.kind == MeasuredDeposition::Kind::computed ? md.multiplier : 1.0;
    if (show_table && m != 1)
        log_message(c, Level::plain, true, "Velocities and rates after deposition.multiplier = %g",
                    m);
    if (show_table)
        log_message(c, Level::plain, true,
                    "  bin       d(um)       rPlus    Integral   Vdv(cm/s)   Vdu(cm/s)   Vdd(cm/s) "
                    "  beta(1/s)");
    if (show_settling)
        log_message(c, Level::plain, true, "  bin      d(um)     Integral    Vs(cm/s)      VsI/u*");

    const double nu = air.kinematic_viscosity_cm2_s;
    const double u = zone.friction_velocity_m_s * 100.0; // friction velocity, cm/s
    std::vector<double> integral(static_cast<std::size_t>(binMax > 0 ? binMax : 0) + 1);
    if (binMax > 0) numerical_integrals(air, g, eddy_terms(nu), binMax, integral);
    for (int i = 1; i <= binMax; ++i) {
        const double r_plus = (u * g.radius_cm[i]) / nu;
        deposit_bin(c, in, g, z, i, u, r_plus, integral[static_cast<std::size_t>(i)], show_table,
                    show_settling, m);
    }
    // Method 1: the bins from 0.01 um upward take the closed-form integral.
    for (int i = binMax + 1; i <= n; ++i) {
        const double r_plus = (u * g.radius_cm[i]) / nu;
        deposit_bin(c, in, g, z, i, u, r_plus,
                    analytic_integral(air, r_plus, g.diffusivity_cm2_s[i]), show_table,
                    show_settling, m);
    }
}

void surface_shares(const Inputs& inputs, const ZoneInputs& in, ZoneRates& z) {
    if (!has_settling_arrays(in.deposition)) return;
    const std::size_t n = static_cast<std::size_t>(inputs.bin_count > 0 ? inputs.bin_count : 0);
    for (std::vector<double>& share : z.surface_share) share.assign(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        const int i = static_cast<int>(k) + 1;
        const double f = in.floor_m2 * z.floor_cm_s[i];
        const double w = in.wall_m2 * z.wall_cm_s[i];
        const double c = ceiling_area_m2(in) * z.ceiling_cm_s[i];
        const double sum = f + w + c;
        if (!(sum > 0)) continue;
        z.surface_share[0][k] = f / sum;
        z.surface_share[1][k] = w / sum;
        z.surface_share[2][k] = c / sum;
    }
}

} // namespace quon
