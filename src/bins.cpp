// The sectional size grid: bins geometric in particle volume from the radius of bin 1, with
// bounds that make each bin's volume the mean of its volume bounds, and per-bin Knudsen
// number, slip correction, Brownian diffusivity and, for Lai/Nazaroff deposition, settling
// velocity (Stokes law or a drag correlation above Re = 1).
#include "src/quonLibrary.h"

#include "src/log.h"
#include "src/model.h"

#include <cmath>

void bin_properties() {
    ModelState& m = model;
    const int n = m._iRad;
    const bool settling = has_settling_arrays(m._depMethod);
    const bool table = (m._printFlags & 2) != 0;
    const bool detail = (m._printFlags & 32) != 0;

    const double a = std::pow(2.0 / (m._vRat + 1.0), 0.3333333333333333); // lower bound / radius
    const double b = std::pow(m._vRat, 0.3333333333333333) * a;           // upper bound / radius

    if (table) {
        log_message(0, 1, "\n===== PARTICLE BIN DATA =====");
        log_message(0, 1,
                    " bin   radius(cm)      dia(um)    radLo(cm)    radHi(cm)     vol(cm3)       "
                    "dlogdp           Kn           Gi    Dp(cm2/s)    Vs(cm/s)");
    }
    if (n < 1) return;

    const double T = m.TKELVIN;
    const double mu = m._AMU;
    for (int i = 1; i <= n; ++i) {
        const double r = std::pow(m._vRat, (i - 1.0) / 3.0) * m._rad1;
        m._radius[i] = r;
        m._diamum[i] = r * 20000.0;
        const double lo = r * a;
        const double hi = r * b;
        m._dradius[i] = hi - lo;
        m._volume[i] = r * 4.188790204786387 * r * r;
        m._dlogdp[i] = std::log(hi / lo);
        const double Kn = m._GMFP / r;
        m._partKn[i] = Kn;
        const double Gi = (std::exp(-1.1 / Kn) * 0.42 + 1.257) * Kn + 1.0;
        m._partGi[i] = Gi;
        // 1.380658e-16 = BOLTG; 18.84955592153874 = 6 PI
        m._partD[i] = (T * 1.380658e-16 * Gi) / (r * 18.84955592153874 * mu);

        if (settling) {
            const double d = m._diamum[i]; // um
            const double rho = m._partRho;
            const double mass = rho * m._volume[i];
            m._partMass[i] = mass;
            m._partTSpd[i] = std::sqrt((T * 1.1045264e-15) / (mass * 3.14159265358979));
            // Settling slip correction with the pressure in kPa and the diameter in um.
            const double Cc = (std::exp(m._PATM * -0.059 * d * 101.325) * 7.0 + 15.6) *
                                  (1.0 / (m._PATM * 101.325 * d)) +
                              1.0;
            const double Vts =
                rho * 1000.0 * 9.8055 * d * d * 1e-12 * Cc * 100.0 / (mu * 18.0 * 0.1);
            const double ReStoke = m._RHO3 * Vts * d * 1e-4 / mu;
            if (detail)
                log_message(
                    0, 1,
                    "       Mp   = %11.5e  Vp = %11.5e Cc   = %11.5e Vts = %11.5e ReStoke = %11.5e",
                    mass, m._partTSpd[i], Cc, Vts, ReStoke);
            if (ReStoke < 1.0) {
                m._vs[i] = Vts;
                if (detail)
                    log_message(0, 1, "       ---- Stokes flow region: Vs = %11.5e cm/s", Vts);
            } else {
                // Cd Re^2 = 4 rho_p rho_air g D^3 / (3 mu^2), D in cm from the um diameter.
                const double CdRe2 =
                    std::pow(d, 3.0) * 4e-10 * rho * m._RHO3 * 9.8055 / (mu * 3.0 * mu);
                const double J = std::log(CdRe2);
                m._vs[i] =
                    std::exp(J * 0.9935 - 3.07 - J * 0.0178 * J) * (mu * 10000.0 / (d * m._RHO3));
                if (detail) {
                    log_message(0, 1, "       CdRe2 = %11.5e  J = %11.5e VtNs = %11.5e cm/s", CdRe2,
                                J, m._vs[i]);
                    log_message(0, 1, "       ---- Non-Stokes flow region: Vs = %11.5e cm/s",
                                m._vs[i]);
                }
            }
        }

        if (table) {
            log_message(
                0, 0, "%4d  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e",
                i, m._radius[i], m._diamum[i], lo, hi, m._volume[i], m._dlogdp[i], m._partKn[i],
                m._partGi[i], m._partD[i]);
            if (settling)
                log_message(0, 1, " %11.5e", m._vs[i]);
            else
                log_message(0, 1, "%s", "");
        }
    }
}
