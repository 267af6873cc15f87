// Coagulation kernel times the time step for every pair of bins: none, Brownian coagulation
// in Fuchs' transition-regime form (Seinfeld and Pandis), or the constant Smoluchowski kernel
// 8 k T / (3 mu).
#include "src/quonLibrary.h"

#include "src/log.h"
#include "src/model.h"

#include <cmath>

namespace {

void brownian() {
    ModelState& m = model;
    const int n = m._iRad;
    const std::uint64_t top = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    IndexedVec<double> vthermp = alc_vec<double>(1, top, "vthermp");
    IndexedVec<double> sumvt = alc_vec<double>(1, top, "sumvt");
    IndexedVec<double> sumdp = alc_vec<double>(1, top, "sumdp");

    const bool table = (m._printFlags & 2) != 0;
    if (table) log_message(0, 1, "\nbin     dia(um) Vthrm(cm/s)    PMFP(cm)");
    for (int i = 1; i <= n; ++i) {
        const double r = m._radius[i];
        const double d = r + r;
        // Mean thermal speed sqrt(8 k T / (pi m)), m = rho_p v_i; 1.1045264e-15 = 8 BOLTG.
        const double c =
            std::sqrt((m.TKELVIN * 1.1045264e-15) / ((m._partRho * PI) * m._volume[i]));
        vthermp[i] = c;
        sumvt[i] = c * c;
        const double l = (m._partD[i] * 8.0) / (c * PI); // particle mean free path, cm
        const double cube = ((l + d) * (l + d)) * (l + d);
        const double g = ((cube - std::pow(l * l + (r * 4.0) * r, 1.5)) * (0.166667 / (l * r))) - d;
        sumdp[i] = g * g;
        if (table) log_message(0, 1, "%3d %11.5e %11.5e %11.5e", i, m._diamum[i], c, l);
    }

    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            const double R = m._radius[j] + m._radius[i];
            const double Ds = m._partD[j] + m._partD[i];
            const double cbar = std::sqrt(sumvt[j] + sumvt[i]);
            const double G = std::sqrt(sumdp[j] + sumdp[i]);
            m._rrate[i][j] =
                (((R * 12.56637061435916) * Ds) / ((Ds * 4.0) / (cbar * R) + R / (G + R))) *
                m._tStep;
        }

    free_vec(vthermp, n);
    free_vec(sumvt, n);
    free_vec(sumdp, n);
}

} // namespace

void kernel_rates(int type) {
    ModelState& m = model;
    const int n = m._iRad;
    if (type == 0) {
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) m._rrate[i][j] = 0;
    } else if (type == 1) {
        brownian();
    } else if (type == 2) {
        const double SMOLK = (m.TKELVIN * 1.1045264e-15) / (m._AMU * 3.0); // cm3/s
        log_message(0, 1, "SMOLK = %11.4e", SMOLK);
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) m._rrate[i][j] = m._tStep * SMOLK;
    }
}
