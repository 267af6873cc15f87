// Coagulation kernel times the time step for every pair of bins: none, Brownian coagulation
// in Fuchs' transition-regime form (Seinfeld and Pandis), or the constant Smoluchowski kernel
// 8 k T / (3 mu).
#include "src/stages.h"

#include "quon/constants.h"
#include "src/diagnostics.h"

#include <cmath>

namespace quon {

using namespace constants;

namespace {

void brownian(Context& context, const Inputs& in, Grid& g) {
    const int n = in.bin_count;
    const std::uint64_t top = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    const Array<double> vthermp(context, 1, top, "vthermp");
    const Array<double> sumvt(context, 1, top, "sumvt");
    const Array<double> sumdp(context, 1, top, "sumdp");

    const bool table = (context.detail_bits & detail_bin_table) != 0;
    if (table) log_message(context, 0, 1, "\nbin     dia(um) Vthrm(cm/s)    PMFP(cm)");
    for (int i = 1; i <= n; ++i) {
        const double r = g.radius_cm[i];
        const double d = r + r;
        // Mean thermal speed sqrt(8 k T / (pi m)), m = rho_p v_i.
        const double c = std::sqrt((in.temperature_k * eight_boltzmann) /
                                   ((in.density_g_cm3 * pi) * g.volume_cm3[i]));
        vthermp[i] = c;
        sumvt[i] = c * c;
        const double l = (g.diffusivity_cm2_s[i] * 8.0) / (c * pi); // particle mean free path, cm
        const double cube = ((l + d) * (l + d)) * (l + d);
        const double gap =
            ((cube - std::pow(l * l + (r * 4.0) * r, 1.5)) * (0.166667 / (l * r))) - d;
        sumdp[i] = gap * gap;
        if (table)
            log_message(context, 0, 1, "%3d %11.5e %11.5e %11.5e", i, g.diameter_um[i], c, l);
    }

    // Every sum of the pair's values is the same for (i, j) and (j, i), so is the rate: each
    // pair is formed once and stored on both sides.
    for (int i = 1; i <= n; ++i)
        for (int j = i; j <= n; ++j) {
            const double R = g.radius_cm[j] + g.radius_cm[i];
            const double Ds = g.diffusivity_cm2_s[j] + g.diffusivity_cm2_s[i];
            const double cbar = std::sqrt(sumvt[j] + sumvt[i]);
            const double G = std::sqrt(sumdp[j] + sumdp[i]);
            const double rate =
                (((R * four_pi) * Ds) / ((Ds * 4.0) / (cbar * R) + R / (G + R))) * in.step_s;
            g.coagulation_rate[i][j] = rate;
            g.coagulation_rate[j][i] = rate;
        }
}

} // namespace

void kernel_rates(Context& context, const Inputs& in, const Air& air, Grid& g) {
    const int n = in.bin_count;
    if (in.kernel == Kernel::none) {
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) g.coagulation_rate[i][j] = 0;
    } else if (in.kernel == Kernel::brownian) {
        brownian(context, in, g);
    } else if (in.kernel == Kernel::constant) {
        const double SMOLK = (in.temperature_k * eight_boltzmann) / (air.viscosity_g_cm_s * 3.0);
        log_message(context, 0, 1, "SMOLK = %11.4e", SMOLK); // cm3/s
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) g.coagulation_rate[i][j] = in.step_s * SMOLK;
    }
}

} // namespace quon
