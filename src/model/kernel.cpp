// Coagulation kernel times the time step for every pair of bins: none, Brownian coagulation
// in Fuchs' transition-regime form (Seinfeld and Pandis), or the constant Smoluchowski kernel
// 8 k T / (3 mu).
#include "src/model/stages.h"

#include "quon/constants.h"
#include "src/model/diagnostics.h"

#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    if (table)
        log_message(context, Level::plain, true, "\nbin     dia(um) Vthrm(cm/s)    PMFP(cm)");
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
            log_message(context, Level::plain, true, "%3d %11.5e %11.5e %11.5e", i,
                        g.diameter_um[i], c, l);
    }

    // Every sum of the pair's values is the same for (i, j) and (j, i), so is the rate: each
    // pair is formed once and stored on both sides. Two partners at a time where the processor
    // has SSE2, each lane with the scalar operations in the scalar order.
    const double* radius = &g.radius_cm[1] - 1;
    const double* diffusivity = &g.diffusivity_cm2_s[1] - 1;
    const double* vt = &sumvt[1] - 1;
    const double* dp = &sumdp[1] - 1;
    for (int i = 1; i <= n; ++i) {
        const double ri = radius[i];
        const double Di = diffusivity[i];
        const double vti = vt[i];
        const double dpi = dp[i];
        Row<double> row = g.coagulation_rate[i];
        int j = i;
#ifdef __SSE2__
        const __m128d r2 = _mm_set1_pd(ri);
        const __m128d D2 = _mm_set1_pd(Di);
        const __m128d vt2 = _mm_set1_pd(vti);
        const __m128d dp2 = _mm_set1_pd(dpi);
        const __m128d fourPi = _mm_set1_pd(four_pi);
        const __m128d four = _mm_set1_pd(4.0);
        const __m128d step = _mm_set1_pd(in.step_s);
        for (; j + 1 <= n; j += 2) {
            const __m128d R = _mm_add_pd(_mm_loadu_pd(radius + j), r2);
            const __m128d Ds = _mm_add_pd(_mm_loadu_pd(diffusivity + j), D2);
            const __m128d cbar = _mm_sqrt_pd(_mm_add_pd(_mm_loadu_pd(vt + j), vt2));
            const __m128d G = _mm_sqrt_pd(_mm_add_pd(_mm_loadu_pd(dp + j), dp2));
            const __m128d top = _mm_mul_pd(_mm_mul_pd(R, fourPi), Ds);
            const __m128d bottom = _mm_add_pd(_mm_div_pd(_mm_mul_pd(Ds, four), _mm_mul_pd(cbar, R)),
                                              _mm_div_pd(R, _mm_add_pd(G, R)));
            double rate[2];
            _mm_storeu_pd(rate, _mm_mul_pd(_mm_div_pd(top, bottom), step));
            row[j] = rate[0];
            row[j + 1] = rate[1];
            g.coagulation_rate[j][i] = rate[0];
            g.coagulation_rate[j + 1][i] = rate[1];
        }
#endif
        for (; j <= n; ++j) {
            const double R = radius[j] + ri;
            const double Ds = diffusivity[j] + Di;
            const double cbar = std::sqrt(vt[j] + vti);
            const double G = std::sqrt(dp[j] + dpi);
            const double rate =
                (((R * four_pi) * Ds) / ((Ds * 4.0) / (cbar * R) + R / (G + R))) * in.step_s;
            row[j] = rate;
            g.coagulation_rate[j][i] = rate;
        }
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
        log_message(context, Level::plain, true, "SMOLK = %11.4e", SMOLK); // cm3/s
        for (int i = 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) g.coagulation_rate[i][j] = in.step_s * SMOLK;
    }
}

} // namespace quon
