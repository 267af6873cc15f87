// Bit-for-bit check of the fast time loop and deposition integral against the plain forms they
// replace. The printed outputs carry six or seven digits and hide a changed rounding in the
// last bits, so every case of examples/, bench/cases/ and bench/identity-cases/ is set up here
// and the concentrations are compared bit for bit after every step, and the deposition rates
// once, with the straightforward loops written out below.
//
//   bench_bitexact [MAX_STEPS]     (default: every planned step)
#include "bench/case_setup.h"
#include "quonCommon/error.h"
#include "src/log.h"
#include "src/model.h"
#include "src/solver.h"
#include "src/quonLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void quiet(const char*, const char*, const char*, int&) {}

// Concentrations of component 1 as the plain loop keeps them, indexed 1..N (0 unused).
struct State {
    std::vector<double> V, N, dep, acr;
};

// One step exactly as first written: coagulation in place, removal, numbers from volumes.
void plain_step(State& s) {
    const ModelState& m = model;
    const int n = m._iRad;
    for (int k = 1; k <= n; ++k) {
        double P = 0;
        for (int i = 1; i <= k; ++i)
            for (int p = 1; p <= m._jbins[i][k]; ++p) {
                const int j = m._jbinik[i][k][p];
                P += m._fink[i][p][k] * m._rrate[i][j] * s.V[j] * s.N[i];
            }
        double L = 0;
        if (k < n)
            for (int j = 1; j <= n; ++j) L += m._floss[k][j] * m._rrate[k][j] * s.N[j];
        s.V[k] = (P + s.V[k]) / (1 + L);
    }
    if (m._ach > 0 || m._depMethod > 0) {
        const double w = std::exp(-(m._ach * m._tStep));
        for (int k = 1; k <= n; ++k) {
            const double rate = m._beta[k] + m._ach;
            if (rate == 0) continue;
            const double e = std::exp(-(m._beta[k] * m._tStep));
            const double sh = m._ach / rate;
            const double v = s.V[k];
            const double left = e * (v * w);
            s.V[k] = left;
            const double r = v - left;
            s.acr[k] += sh * r;
            s.dep[k] += (1 - sh) * r;
        }
    }
    for (int k = 1; k <= n; ++k) s.N[k] = s.V[k] / m._volume[k];
}

// The resistance integral of one bin as first written, one power per sample.
double plain_integral(double partD) {
    const ModelState& m = model;
    const double nu4 = m._VISCOSK * 1e-4;
    const double d4 = partD * 1e-4;
    double y = 0, I = 0;
    for (int s = 0; s < 10001; ++s) {
        double a;
        if (y <= 4.3)
            a = std::pow(y, 3.0) * 7.669e-4;
        else if (y <= 12.5)
            a = std::pow(y, 2.8214) * 0.001;
        else
            a = std::pow(y, 1.8895) * 0.0107;
        y = y + 0.003;
        I = I + (nu4 / ((m._VISCOSK * a) * 1e-4 + d4)) * 0.003;
    }
    return I;
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// First bin whose value differs in any bit, or 0.
int differs(const IndexedVec<double>& fast, const std::vector<double>& plain, int n) {
    for (int k = 1; k <= n; ++k)
        if (!same_bits(fast[k], plain[static_cast<std::size_t>(k)])) return k;
    return 0;
}

// Deposition rates of the numerical bins against the plain integral; returns failures.
int check_deposition(const std::string& name) {
    const ModelState& m = model;
    if (m._depMethod != 1 && m._depMethod != 2) return 0;
    int binMax = m._iRad;
    if (m._depMethod == 1)
        for (int i = 1; i <= m._iRad; ++i)
            if (m._diamum[i] >= 0.01 && i < binMax) binMax = i - 1;
    const double u = m._Ufric * 100.0;
    for (int i = 1; i <= binMax; ++i) {
        const double I = plain_integral(m._partD[i]);
        const double vdv = u / I;
        double X = (m._vs[i] * I) / u;
        if (650.0 < X) X = 650.0;
        const double E = std::exp(X);
        const double vdu = m._vs[i] / (1.0 - 1.0 / E);
        const double vdd = m._vs[i] / (E - 1.0);
        const double beta =
            ((m._floorArea * vdu + m._wallArea * vdv) + vdd * m._floorArea) / (m._zoneVol * 100.0);
        if (!same_bits(m._vdv[i], vdv) || !same_bits(m._vdu[i], vdu) ||
            !same_bits(m._vdd[i], vdd) || !same_bits(m._beta[i], beta)) {
            std::printf("FAIL  %s: deposition rates of bin %d differ\n", name.c_str(), i);
            return 1;
        }
    }
    return 0;
}

int check_case(const std::string& path, long maxSteps) {
    const std::string name = std::filesystem::path(path).stem().string();
    if (!load_case(path)) {
        std::printf("FAIL  %s: cannot load\n", name.c_str());
        return 1;
    }
    ModelState& m = model;
    const int n = m._iRad;
    prepare_case();
    int failures = check_deposition(name);

    const std::size_t size = static_cast<std::size_t>(n) + 1;
    State plain{std::vector<double>(size), std::vector<double>(size), std::vector<double>(size),
                std::vector<double>(size)};
    for (int k = 1; k <= n; ++k) {
        plain.V[static_cast<std::size_t>(k)] = m._concV[k];
        plain.N[static_cast<std::size_t>(k)] = m._concN[k];
    }
    const long planned = static_cast<int>((m._tSim + 1e-5) / m._tStep);
    const long steps = maxSteps >= 0 ? std::min(planned, maxSteps) : planned;
    StepTables* tables = step_tables_build();
    for (long step = 1; step <= steps && failures == 0; ++step) {
        step_take(*tables);
        plain_step(plain);
        const struct {
            const char* what;
            const IndexedVec<double>& fast;
            const std::vector<double>& plain;
        } arrays[] = {{"_concV", m._concV, plain.V},
                      {"_concN", m._concN, plain.N},
                      {"_concDep", m._concDep, plain.dep},
                      {"_concAcr", m._concAcr, plain.acr}};
        for (const auto& a : arrays) {
            const int bin = differs(a.fast, a.plain, n);
            if (bin != 0) {
                std::printf("FAIL  %s: %s of bin %d differs after step %ld\n", name.c_str(), a.what,
                            bin, step);
                failures = 1;
                break;
            }
        }
    }
    step_tables_release(tables);
    free_arrays();
    if (failures == 0) std::printf("ok    %s (%ld steps)\n", name.c_str(), steps);
    return failures;
}

} // namespace

int main(int argc, char** argv) {
    const long maxSteps = argc > 1 ? std::strtol(argv[1], nullptr, 10) : -1;
    errorOutputHook = quiet;
    log_open(0);
    std::vector<std::string> paths;
    for (const char* folder : {"examples", "bench/cases", "bench/identity-cases"}) {
        const std::filesystem::path dir = std::filesystem::path(QUON_SOURCE_DIR) / folder;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".qprj") paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    int failures = 0;
    for (const std::string& path : paths) failures += check_case(path, maxSteps);
    if (paths.empty()) {
        std::printf("FAIL  no cases found under %s\n", QUON_SOURCE_DIR);
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
