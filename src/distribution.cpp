// Initial size distribution: a log-normal number distribution discretised at the bin radii
// (dN/dr times the bin width), or every particle in bin 1 (monodisperse, and the classic
// start of Smoluchowski's problem).
#include "src/stages.h"

#include "quon/constants.h"
#include "src/diagnostics.h"

#include <cmath>

namespace quon {

using namespace constants;

void initial_distribution(Context& context, const Inputs& inputs, const ZoneInputs& in,
                          const Grid& g, State& s) {
    Context& c = context;
    const int n = inputs.bin_count;
    const int type = static_cast<int>(in.distribution);
    static const char* const labels[] = {"Log Normal", "Monodispersed", "Smoluchowski"};

    s.volume_conc[0] = 0;
    for (int k = 1; k <= s.vector_length - 1; ++k) {
        s.initial_number[k] = 0;
        s.volume_conc[k] = 0;
    }

    double sumNum = 0, sumDVol = 0, analDVol = 0;
    if (in.distribution == Distribution::lognormal) {
        const double sigma = std::log(in.gsd);
        const double inverse_gm_radius =
            1.0 / ((in.gmd_um * 0.5) * 1e-4); // 1 / geometric mean radius, 1/cm
        const double coef = (1.0 / std::sqrt(two_pi)) / sigma;
        const double w = (sigma * 2.0) * sigma;
        for (int i = 1; i <= n; ++i) {
            const double L = std::log(g.radius_cm[i] * inverse_gm_radius);
            const double E = std::exp(-((L * L) / w));
            const double ni =
                (E * ((in.number_cm3 * g.radius_width_cm[i]) * coef)) / g.radius_cm[i];
            s.initial_number[i] = ni;
            sumNum += ni;
            sumDVol += ni * g.volume_cm3[i];
        }
        // Analytic volume concentration, um3/cm3, from the diameter in um.
        analDVol =
            (std::exp((sigma * 4.5) * sigma) * (std::pow(in.gmd_um * 0.5, 3.0) * four_thirds_pi)) *
            in.number_cm3;
    } else if (n >= 1) {
        s.initial_number[1] = in.number_cm3;
    }

    if ((c.detail_bits & detail_initial) == 0) return;
    log_message(c, Level::plain, true, "\n===== INITIAL PARTICLE DISTRIBUTION DATA (%s) =====",
                (type >= 0 && type <= 2) ? labels[type] : "unknown");
    log_message(c, Level::plain, true, "bin     dia(um) dist(#/cm3)");
    for (int i = 1; i <= n; ++i)
        log_message(c, Level::plain, true, "%3d %11.5e %11.5e", i, g.diameter_um[i],
                    s.initial_number[i]);
    log_message(c, Level::plain, true, "    geoMean   geoStdDev");
    log_message(c, Level::plain, true, "%11.5e %11.5e", in.gmd_um, in.gsd);
    if (in.distribution == Distribution::lognormal) {
        log_message(c, Level::plain, true, "     SumNum      _aNumb     SumDVol    AnalDVol");
        log_message(c, Level::plain, true, "%11.5e %11.5e %11.5e %11.5e\n", sumNum, in.number_cm3,
                    sumDVol, analDVol);
    }
}

} // namespace quon
