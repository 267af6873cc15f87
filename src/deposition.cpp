// Deposition onto the zone surfaces after Lai and Nazaroff (2000): a boundary-layer resistance
// integral over the dimensionless wall distance y+ with a piecewise eddy diffusivity, combined
// with settling for the floor (upward-facing) and the ceiling (downward-facing, floor area).
#include "src/quonLibrary.h"

#include "quonCommon/error.h"
#include "src/log.h"
#include "src/messages.h"
#include "src/model.h"

#include <cmath>
#include <vector>

namespace {

const char* const methodLabels[] = {"none", "LaiNaz(Num+Analyt)", "LaiNaz(Numerical)", "DARVnovent",
                                    "DARVvent"};

constexpr int kSamples = 10001; // samples of y+ from 0 in steps of 0.003, up to about 30

// The eddy-diffusivity term of the integrand at every sample point, (nu a(y)) * 1e-4 in m2/s,
// where a is the eddy diffusivity relative to the kinematic viscosity nu. It is the same for
// every bin; y advances by repeated addition exactly as the integral walks it.
std::vector<double> eddy_terms() {
    const double nu = model._VISCOSK;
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
void numerical_integrals(const std::vector<double>& eddy, int binMax,
                         std::vector<double>& integral) {
    const ModelState& m = model;
    const double nu4 = m._VISCOSK * 1e-4;
    for (int first = 1; first <= binMax; first += kBinBlock) {
        double d4[kBinBlock];
        for (int q = 0; q < kBinBlock; ++q) {
            const int i = first + q <= binMax ? first + q : binMax; // the tail repeats a bin
            d4[q] = m._partD[i] * 1e-4;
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
double analytic_integral(double rPlus, double partD) {
    const ModelState& m = model;
    const double Sc = m._VISCOSK / partD;
    const double s3 = 10.92 * std::pow(Sc, -0.3333333333333333);
    const double r3 = std::sqrt(3.0);
    const double a = 0.5 * std::log(std::pow(s3 + 4.3, 3.0) / (1.0 / Sc + 0.0609)) +
                     r3 * std::atan((8.6 - s3) / (r3 * s3));
    const double b =
        0.5 * std::log(std::pow(s3 + rPlus, 3.0) / (1.0 / Sc + 7.669e-4 * std::pow(rPlus, 3.0))) +
        r3 * std::atan((2.0 * rPlus - s3) / (r3 * s3));
    return 3.64 * std::pow(Sc, 0.6666666666666666) * (a - b) + 39.0;
}

// Deposition velocities and loss rate of bin i from its resistance integral, and its rows.
void deposit_bin(int i, double u, double rPlus, double I, bool depTable, bool settleTable) {
    ModelState& m = model;
    m._vdv[i] = u / I;
    double X = (m._vs[i] * I) / u;
    if (650.0 < X) X = 650.0; // keeps exp finite
    const double E = std::exp(X);
    m._vdu[i] = m._vs[i] / (1.0 - 1.0 / E);
    m._vdd[i] = m._vs[i] / (E - 1.0);
    // Areas in m2, velocities in cm/s, volume in m3: 100 turns the quotient into 1/s.
    m._beta[i] = ((m._floorArea * m._vdu[i] + m._wallArea * m._vdv[i]) + m._vdd[i] * m._floorArea) /
                 (m._zoneVol * 100.0);
    if (settleTable)
        log_message(0, 1, "%5d %11.5e %11.5e %11.5e %11.5e", i, m._diamum[i], I, m._vs[i], X);
    if (depTable)
        log_message(0, 1, "%5d %11.5e %11.5e %11.5e %11.5e %11.5e %11.5e %11.5e", i, m._diamum[i],
                    rPlus, I, m._vdv[i], m._vdu[i], m._vdd[i], m._beta[i]);
}

} // namespace

void deposition_rates(int method) {
    ModelState& m = model;
    const int n = m._iRad;
    const bool depTable = (m._printFlags & 16) != 0;
    const bool settleTable = (m._printFlags & 32) != 0;

    log_message(0, 1, "\n===== PARTICLE DEPOSITION DATA =====");
    log_message(0, 1, "Deposition rate calculation method = %s",
                (method >= 0 && method <= 4) ? methodLabels[method] : "unknown");
    if (method == 3 || method == 4) {
        error(LEVEL_WARNING, kLibrarySource, kLineNoDeposition,
              method == 3 ? "Deposition method 3 (DARVnovent) computes no deposition: every "
                            "deposition rate is 0."
                          : "Deposition method 4 (DARVvent) computes no deposition: every "
                            "deposition rate is 0.",
              "");
    }
    for (int i = 1; i <= n; ++i) m._beta[i] = 0;
    if (method != 1 && method != 2) return;

    int binMax = n;
    if (method == 1) {
        for (int i = 1; i <= n; ++i) {
            if (!(m._diamum[i] >= 0.01)) continue;
            if (i < binMax) {
                binMax = i - 1;
                if (depTable)
                    log_message(0, 1, "binMax = %d, %g (dia >= 0.01 um)", binMax,
                                binMax >= 1 ? m._diamum[binMax] : 0.0);
            }
            if (depTable)
                log_message(0, 1, "%d, %g deposition calculation = Analytical", i, m._diamum[i]);
        }
    }

    if (depTable)
        log_message(0, 1,
                    "  bin       d(um)       rPlus    Integral   Vdv(cm/s)   Vdu(cm/s)   Vdd(cm/s) "
                    "  beta(1/s)");
    if (settleTable) log_message(0, 1, "  bin      d(um)     Integral    Vs(cm/s)      VsI/u*");

    const double u = m._Ufric * 100.0; // friction velocity, cm/s
    std::vector<double> integral(static_cast<std::size_t>(binMax > 0 ? binMax : 0) + 1);
    if (binMax > 0) numerical_integrals(eddy_terms(), binMax, integral);
    for (int i = 1; i <= binMax; ++i) {
        const double rPlus = (u * m._radius[i]) / m._VISCOSK;
        deposit_bin(i, u, rPlus, integral[static_cast<std::size_t>(i)], depTable, settleTable);
    }
    // Method 1: the bins from 0.01 um upward take the closed-form integral.
    for (int i = binMax + 1; i <= n; ++i) {
        const double rPlus = (u * m._radius[i]) / m._VISCOSK;
        deposit_bin(i, u, rPlus, analytic_integral(rPlus, m._partD[i]), depTable, settleTable);
    }
}
