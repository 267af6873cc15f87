// The results file (a header and the size distribution at the start and at the end) and the
// end-of-run number and volume balance in the run log.
#include "src/results.h"

#include "src/log.h"
#include "src/model.h"

#include <ostream>

void write_results_header() {
    std::ostream& out = *resultsStream;
    out << "!nBins\tsimTime(s)" << std::endl;
    out << model._iRad << "\t" << model._tSim << std::endl;
}

void writeSnapshot(double t) {
    const ModelState& m = model;
    std::ostream& out = *resultsStream;
    out << "!time(s)" << std::endl;
    out << t << std::endl;
    out << "!bin\tD(um)\tN(#/cm3)" << std::endl;
    for (int k = 1; k <= m._iRad; ++k) {
        out.precision(6);
        out.setf(std::ios::scientific);
        out << static_cast<unsigned>(k) << "\t" << m._diamum[k] << "\t" << m._concN[k] << std::endl;
        out.unsetf(std::ios::scientific);
    }
}

void write_summary(SolverWork& work) {
    ModelState& m = model;
    const int n = m._iRad;
    log_message(0, 1, "\n===== solveQuon() completed %d of %d time steps.", work.completed,
                work.planned);

    for (int c = 1; c <= m._NAERTY; ++c) {
        work.tvolinit[c] = 0;
        work.tvolfin[c] = 0;
    }
    double numInit = 0, numFinal = 0;
    for (int k = 1; k <= n; ++k) {
        // Removed volumes become removed numbers at the volume of the bin they left.
        m._concDep[k] = m._concDep[k] / m._volume[k];
        m._concAcr[k] = m._concAcr[k] / m._volume[k];
        work.tvolinit[1] += m._volume[k] * m._distrib[k];
        work.tvolfin[1] += (m._concDep[k] + m._concN[k] + m._concAcr[k]) * m._volume[k];
        numInit += m._distrib[k];
        numFinal += m._concN[k];
        numFinal += m._concDep[k];
        numFinal += m._concAcr[k];
    }
    for (int c = 2; c <= m._NAERTY; ++c)
        for (int k = 1; k <= n; ++k) {
            work.tvolinit[c] += m._distrib[work.NRBIN[c][k]];
            work.tvolfin[c] += m._concV[work.NRBIN[c][k]];
        }

    log_message(0, 1, "NumInit NumFinal");
    log_message(0, 1, "%11.5e %11.5e (#/cm3)", numInit, numFinal);
    log_message(0, 1, "    VolInit    VolFinal");
    log_message(0, 1, "%11.5e %11.5e (cm3/cm3)", work.tvolinit[1], work.tvolfin[1]);
    log_message(0, 1, "%11.5e %11.5e (um3/cm3)", work.tvolinit[1] * 1e12, work.tvolfin[1] * 1e12);
    log_message(0, 1, "Diff(Final-Init) %11.5e (#/cm3)", numFinal - numInit);
    log_message(0, 1, "TotalVolInit/VolFinal %11.5e \"(1.0 = >Vol conserved exactly)",
                work.tvolinit[1] / work.tvolfin[1]);
    for (int c = 2; c <= m._NAERTY; ++c)
        log_message(0, 1, "Vol comp %d, VolBef/VolAft = %11.5e (if 1.0 => vol conserved exactly).",
                    c - 1, work.tvolinit[c] / work.tvolfin[c]);

    writeSnapshot(static_cast<double>(work.completed) * m._tStep);

    log_message(0, 1, "\n\"===== PARTICLE DISTRIBUTION DATA (final) =====");
    log_message(0, 1, "   bin     dia(um) dist(#/cm3)");
    for (int k = 1; k <= n; ++k)
        log_message(0, 1, "%6d %11.5e %11.5e", k, m._diamum[k], m._concN[k]);
}
