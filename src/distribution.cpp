// Initial size distribution: a log-normal number distribution discretised at the bin radii
// (dN/dr times the bin width), or every particle in bin 1 (monodisperse, and the classic
// start of Smoluchowski's problem).
#include "src/quonLibrary.h"

#include "src/log.h"
#include "src/model.h"

#include <cmath>

void initial_distribution() {
    ModelState& m = model;
    const int n = m._iRad;
    static const char* const labels[] = {"Log Normal", "Monodispersed", "Smoluchowski"};

    m._concV[0] = 0;
    for (int k = 1; k <= m._IAERO - 1; ++k) {
        m._distrib[k] = 0;
        m._concV[k] = 0;
    }

    double sumNum = 0, sumDVol = 0, analDVol = 0;
    if (m._distType == 0) {
        const double s = std::log(m._geoStdDev);
        const double rgInv = 1.0 / ((m._geoMean * 0.5) * 1e-4); // 1 / geometric mean radius, 1/cm
        const double coef = (1.0 / std::sqrt(6.28318530717958)) / s;
        const double w = (s * 2.0) * s;
        for (int i = 1; i <= n; ++i) {
            const double L = std::log(m._radius[i] * rgInv);
            const double E = std::exp(-((L * L) / w));
            const double ni = (E * ((m._numConc * m._dradius[i]) * coef)) / m._radius[i];
            m._distrib[i] = ni;
            sumNum += ni;
            sumDVol += ni * m._volume[i];
        }
        // Analytic volume concentration, um3/cm3, from the diameter in um.
        analDVol =
            (std::exp((s * 4.5) * s) * (std::pow(m._geoMean * 0.5, 3.0) * 4.188790204786387)) *
            m._numConc;
    } else if (n >= 1) {
        m._distrib[1] = m._numConc;
    }

    if ((m._printFlags & 8) == 0) return;
    log_message(0, 1, "\n===== INITIAL PARTICLE DISTRIBUTION DATA (%s) =====",
                (m._distType >= 0 && m._distType <= 2) ? labels[m._distType] : "unknown");
    log_message(0, 1, "bin     dia(um) dist(#/cm3)");
    for (int i = 1; i <= n; ++i)
        log_message(0, 1, "%3d %11.5e %11.5e", i, m._diamum[i], m._distrib[i]);
    log_message(0, 1, "    geoMean   geoStdDev");
    log_message(0, 1, "%11.5e %11.5e", m._geoMean, m._geoStdDev);
    if (m._distType == 0) {
        log_message(0, 1, "     SumNum      _aNumb     SumDVol    AnalDVol");
        log_message(0, 1, "%11.5e %11.5e %11.5e %11.5e\n", sumNum, m._numConc, sumDVol, analDVol);
    }
}
