// The sectional size grid: bins geometric in particle volume from the radius of bin 1, with
// bounds that make each bin's volume the mean of its volume bounds, and per-bin Knudsen
// number, slip correction, Brownian diffusivity and, for Lai/Nazaroff deposition, settling
// velocity (Stokes law or a drag correlation above Re = 1).
#include "src/stages.h"

#include "quon/constants.h"
#include "src/diagnostics.h"

#include <cmath>

namespace quon {

using namespace constants;

void bin_properties(Context& context, const Inputs& in, bool settling, const Air& air, Grid& g) {
    Context& c = context;
    const int n = in.bin_count;
    const double ratio = in.volume_ratio;
    const bool table = (c.detail_bits & detail_bin_table) != 0;
    const bool detail = (c.detail_bits & detail_settling) != 0;

    const double a = std::pow(2.0 / (ratio + 1.0), one_third); // lower bound / radius
    const double b = std::pow(ratio, one_third) * a;           // upper bound / radius

    if (table) {
        log_message(c, Level::plain, true, "\n===== PARTICLE BIN DATA =====");
        log_message(c, Level::plain, true,
                    " bin   radius(cm)      dia(um)    radLo(cm)    radHi(cm)     vol(cm3)       "
                    "dlogdp           Kn           Gi    Dp(cm2/s)    Vs(cm/s)");
    }
    if (n < 1) return;

    const double T = in.temperature_k;
    const double mu = air.viscosity_g_cm_s;
    const double rho_air = air.density_g_cm3;
    for (int i = 1; i <= n; ++i) {
        const double r = std::pow(ratio, (i - 1.0) / 3.0) * in.first_radius_cm;
        g.radius_cm[i] = r;
        g.diameter_um[i] = r * 20000.0;
        const double lo = r * a;
        const double hi = r * b;
        g.radius_width_cm[i] = hi - lo;
        g.volume_cm3[i] = r * four_thirds_pi * r * r;
        g.log_width[i] = std::log(hi / lo);
        const double Kn = air.mean_free_path_cm / r;
        g.knudsen[i] = Kn;
        const double Gi = (std::exp(-1.1 / Kn) * 0.42 + 1.257) * Kn + 1.0;
        g.slip_correction[i] = Gi;
        g.diffusivity_cm2_s[i] = (T * boltzmann * Gi) / (r * six_pi * mu);

        if (settling) {
            const double d = g.diameter_um[i]; // um
            const double rho = in.density_g_cm3;
            const double P = in.pressure_atm;
            const double mass = rho * g.volume_cm3[i];
            g.particle_mass_g[i] = mass;
            g.particle_speed_cm_s[i] = std::sqrt((T * eight_boltzmann) / (mass * pi));
            // Settling slip correction with the pressure in kPa and the diameter in um.
            const double Cc = (std::exp(P * -0.059 * d * kpa_per_atm) * 7.0 + 15.6) *
                                  (1.0 / (P * kpa_per_atm * d)) +
                              1.0;
            // Stokes settling, V = rho_p g d^2 Cc / (18 mu) in SI: rho_p kg/m3 (g/cm3 x 1000),
            // g m/s2, d m (um x 1e-6, squared 1e-12), mu Pa s (g/(cm s) x 0.1); x 100 for cm/s.
            const double stokes_cm_s =
                rho * 1000.0 * gravity * d * d * 1e-12 * Cc * 100.0 / (mu * 18.0 * 0.1);
            // Its particle Reynolds number rho_air V d / mu in cgs (d in cm: um x 1e-4).
            const double reynolds = rho_air * stokes_cm_s * d * 1e-4 / mu;
            if (detail)
                log_message(
                    c, Level::plain, true,
                    "       Mp   = %11.5e  Vp = %11.5e Cc   = %11.5e Vts = %11.5e ReStoke = %11.5e",
                    mass, g.particle_speed_cm_s[i], Cc, stokes_cm_s, reynolds);
            if (reynolds < 1.0) {
                g.settling_cm_s[i] = stokes_cm_s;
                if (detail)
                    log_message(c, Level::plain, true,
                                "       ---- Stokes flow region: Vs = %11.5e cm/s", stokes_cm_s);
            } else {
                // Cd Re^2 = 4 rho_p rho_air g D^3 / (3 mu^2), D in cm from the um diameter.
                const double CdRe2 =
                    std::pow(d, 3.0) * 4e-10 * rho * rho_air * gravity / (mu * 3.0 * mu);
                const double J = std::log(CdRe2);
                g.settling_cm_s[i] =
                    std::exp(J * 0.9935 - 3.07 - J * 0.0178 * J) * (mu * 10000.0 / (d * rho_air));
                if (detail) {
                    log_message(c, Level::plain, true,
                                "       CdRe2 = %11.5e  J = %11.5e VtNs = %11.5e cm/s", CdRe2, J,
                                g.settling_cm_s[i]);
                    log_message(c, Level::plain, true,
                                "       ---- Non-Stokes flow region: Vs = %11.5e cm/s",
                                g.settling_cm_s[i]);
                }
            }
        }

        if (table) {
            log_message(
                c, Level::plain, false,
                "%4d  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e  %11.4e", i,
                g.radius_cm[i], g.diameter_um[i], lo, hi, g.volume_cm3[i], g.log_width[i],
                g.knudsen[i], g.slip_correction[i], g.diffusivity_cm2_s[i]);
            if (settling)
                log_message(c, Level::plain, true, " %11.5e", g.settling_cm_s[i]);
            else
                log_message(c, Level::plain, true, "%s", "");
        }
    }
}

} // namespace quon
