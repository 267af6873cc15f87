// Time integration: each step applies semi-implicit, volume-conserving coagulation in place
// (Jacobson et al. 1994), then removes particles by deposition and air change with an exact
// exponential decay over the step, then derives number from volume concentrations.
#include "src/quonLibrary.h"

#include "src/log.h"
#include "src/model.h"
#include "src/results.h"
#include "src/solver.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <vector>

// Work the step loop needs beyond the model record, built once per run from the tables of
// the splitting fractions and the kernel, which do not change during the run. Ordinary
// containers: they are not part of the run's allocation balance.
struct StepTables {
    // One production term of a target bin: partner j of source i, with the product
    // _fink[i][p][k] * _rrate[i][j] that the term forms first, formed once per run.
    struct Gain {
        double rate; // fraction times coagulation coefficient times step, cm3
        int partner; // j, the index of its volume in _concV of component 1
        int source;  // i - 1, the index of its number in _concN.block
    };
    // The production terms of target k are gains[gainEnd[k - 1]] .. gains[gainEnd[k] - 1],
    // sources i ascending and within a source the list positions p ascending: the order in
    // which the sum adds them.
    std::vector<Gain> gains;
    std::vector<int> gainEnd; // 0..N
    // Loss: _floss[k][j] * _rrate[k][j] for the bins k < N in blocks of kLossBlock bins, each
    // block partner-major: the block of bins b * kLossBlock + 1 .. holds the term of partner j
    // for its bins at lossRate[((b * N) + (j - 1)) * kLossBlock + (k - 1) % kLossBlock]; the
    // last block is padded with zero rates.
    std::vector<double> lossRate;
    std::vector<double> denom; // 1 + L of bin k at [k - 1], for the current step and padding
    // Removal by deposition and air change; its factors do not change between steps.
    bool removal = false;
    double airDecay = 0;          // w = exp(-(_ach * _tStep))
    std::vector<int> removed;     // bins with _beta[k] + _ach != 0, ascending
    std::vector<double> depDecay; // e = exp(-(_beta[k] * _tStep)), per entry of removed
    std::vector<double> airShare; // s = _ach / (_beta[k] + _ach)
    std::vector<double> depShare; // 1 - s
};

namespace {

constexpr int kLossBlock = 8; // bins whose loss sums are formed side by side

// The loss sum of every bin k < N, L = sum over j of _floss[k][j] * _rrate[k][j] * _concN[j]
// with j ascending. It reads only numbers of the previous step, so all sums are formed in one
// pass; each still adds its terms in the order j = 1..N.
void loss_sums(StepTables& t) {
    const ModelState& m = model;
    const int n = m._iRad;
    const int rows = n - 1;
    const double* concN = m._concN.block;
    const double* rate = t.lossRate.data();
    double* L = t.denom.data();
    for (int first = 0; first < rows; first += kLossBlock, L += kLossBlock) {
        double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
        for (int j = 0; j < n; ++j, rate += kLossBlock) {
            const double conc = concN[j];
            a0 += rate[0] * conc;
            a1 += rate[1] * conc;
            a2 += rate[2] * conc;
            a3 += rate[3] * conc;
            a4 += rate[4] * conc;
            a5 += rate[5] * conc;
            a6 += rate[6] * conc;
            a7 += rate[7] * conc;
        }
        L[0] = 1 + a0;
        L[1] = 1 + a1;
        L[2] = 1 + a2;
        L[3] = 1 + a3;
        L[4] = 1 + a4;
        L[5] = 1 + a5;
        L[6] = 1 + a6;
        L[7] = 1 + a7;
    }
    t.denom[static_cast<std::size_t>(rows)] = 1 + 0.0; // the last bin loses nothing by coagulation
}

// Component c of bin k lives at _concV[(c - 1) * N + k], as NRBIN maps it.
void coagulate(StepTables& t) {
    ModelState& m = model;
    const int n = m._iRad;
    const StepTables::Gain* gains = t.gains.data();
    const double* concN = m._concN.block;
    loss_sums(t);
    const double* denom = t.denom.data();
    for (int c = 1; c <= m._NAERTY; ++c) {
        double* concV = m._concV.block + (c - 1) * n;
        for (int k = 1; k <= n; ++k) {
            double P = 0;
            for (int e = t.gainEnd[k - 1]; e < t.gainEnd[k]; ++e) {
                const StepTables::Gain& g = gains[e];
                P += g.rate * concV[g.partner] * concN[g.source];
            }
            concV[k] = (P + concV[k]) / denom[k - 1];
        }
    }
}

// The removed volume is shared between air change and deposition in proportion to the rates.
void remove_deposited_and_exhausted(const StepTables& t) {
    ModelState& m = model;
    const double w = t.airDecay;
    const std::size_t count = t.removed.size();
    for (std::size_t q = 0; q < count; ++q) {
        const int k = t.removed[q];
        const double v = m._concV[k];
        const double left = t.depDecay[q] * (v * w);
        m._concV[k] = left;
        const double r = v - left;
        m._concAcr[k] += t.airShare[q] * r;
        m._concDep[k] += t.depShare[q] * r;
    }
}

// Progress of the step loop on standard error, only when that is a terminal: steps done,
// steps planned and the time since the first step, redrawn in place on one line.
struct Progress {
    bool shown = false; // standard error is a terminal
    bool drawn = false; // the line is on the screen
    std::chrono::steady_clock::time_point start, drawnAt;
};

constexpr int kProgressEvery = 256;      // steps between looks at the clock
constexpr double kProgressRedraw = 0.25; // s between redraws

void progress_draw(Progress& pr, int done, int planned, std::chrono::steady_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - pr.start).count();
    std::fprintf(stderr, "\r%d of %d steps, %.1f s", done, planned, elapsed);
    std::fflush(stderr);
    pr.drawn = true;
    pr.drawnAt = now;
}

void progress_tick(Progress& pr, int done, int planned) {
    const auto now = std::chrono::steady_clock::now();
    if (!pr.drawn || std::chrono::duration<double>(now - pr.drawnAt).count() >= kProgressRedraw)
        progress_draw(pr, done, planned, now);
}

// The last state, and the line ended, so that whatever follows starts on a line of its own.
void progress_finish(Progress& pr, int done, int planned) {
    if (!pr.drawn) return;
    progress_draw(pr, done, planned, std::chrono::steady_clock::now());
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

StepTables* step_tables_build() {
    const ModelState& m = model;
    const int n = m._iRad;
    StepTables* t = new StepTables;
    std::size_t entries = 0;
    for (int k = 1; k <= n; ++k)
        for (int i = 1; i <= k; ++i) entries += static_cast<std::size_t>(m._jbins[i][k]);
    t->gains.reserve(entries);
    t->gainEnd.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int k = 1; k <= n; ++k) {
        for (int i = 1; i <= k; ++i) {
            const int count = m._jbins[i][k];
            for (int p = 1; p <= count; ++p) {
                const int j = m._jbinik[i][k][p];
                t->gains.push_back({m._fink[i][p][k] * m._rrate[i][j], j, i - 1});
            }
        }
        t->gainEnd[static_cast<std::size_t>(k)] = static_cast<int>(t->gains.size());
    }
    const int blocks = (n - 1 + kLossBlock - 1) / kLossBlock;
    for (int b = 0; b < blocks; ++b)
        for (int j = 1; j <= n; ++j)
            for (int q = 0; q < kLossBlock; ++q) {
                const int k = b * kLossBlock + q + 1;
                t->lossRate.push_back(k < n ? m._floss[k][j] * m._rrate[k][j] : 0.0);
            }
    // Room for the padding of the last block, whose sums are never read.
    t->denom.assign(static_cast<std::size_t>(blocks * kLossBlock + 1), 0);

    t->removal = m._ach > 0 || m._depMethod > 0;
    t->airDecay = std::exp(-(m._ach * m._tStep));
    for (int k = 1; k <= n; ++k) {
        const double rate = m._beta[k] + m._ach;
        if (rate == 0) continue; // nothing leaves this bin; its share would be 0/0
        const double s = m._ach / rate;
        t->removed.push_back(k);
        t->depDecay.push_back(std::exp(-(m._beta[k] * m._tStep)));
        t->airShare.push_back(s);
        t->depShare.push_back(1 - s);
    }
    return t;
}

void step_tables_release(StepTables* tables) {
    delete tables;
}

// One time step: coagulation, then removal, then numbers from volumes.
void step_take(StepTables& tables) {
    ModelState& m = model;
    coagulate(tables);
    if (tables.removal) remove_deposited_and_exhausted(tables);
    for (int k = 1; k <= m._iRad; ++k) m._concN[k] = m._concV[k] / m._volume[k];
}

void solveQuon() {
    ModelState& m = model;
    const int n = m._iRad;
    const int na = m._NAERTY;
    SolverWork work;
    work.planned = static_cast<int>((m._tSim + 1e-5) / m._tStep);

    const std::uint64_t components = static_cast<std::uint64_t>(static_cast<std::int64_t>(na));
    work.NRBIN = alc_vec<int*>(1, components, "NRBIN");
    const std::int64_t rowLength = static_cast<std::int64_t>(n) + 2;
    IndexedVec<int> nrbinBlock =
        alc_vec<int>(0, static_cast<std::uint64_t>(rowLength * na - 1), "NRBIN");
    if (na >= 1) work.NRBIN[1] = nrbinBlock.block;
    for (int c = 1; c <= na - 1; ++c) work.NRBIN[c + 1] = work.NRBIN[c] + rowLength;
    work.tvolinit = alc_vec<double>(1, components, "tvolinit");
    work.tvolfin = alc_vec<double>(1, components, "tvolfin");

    const double FRACNAER = na > 1 ? 1.0 / (na - 1) : 0.0;
    if ((m._printFlags & 1) != 0) {
        log_message(0, 1, "quonSolve()");
        log_message(0, 1, "FRACNAER = %g", FRACNAER);
    }
    log_message(0, 0, "Solution method: ");
    log_message(0, 1, "ANALYTICAL");

    for (int k = 1; k <= n; ++k) {
        work.NRBIN[1][k] = k;
        m._concV[k] = m._volume[k] * m._distrib[k];
        m._concN[k] = m._distrib[k];
        m._concDep[k] = 0;
        m._concAcr[k] = 0;
    }
    for (int c = 2; c <= na; ++c)
        for (int k = 1; k <= n; ++k) {
            const int idx = (c - 1) * n + k;
            work.NRBIN[c][k] = idx;
            m._distrib[idx] = FRACNAER * m._concV[k];
            m._concV[idx] = FRACNAER * m._concV[k];
        }

    write_results_header();
    writeSnapshot(m._tStep * 0);

    StepTables* tables = step_tables_build();
    Progress progress;
    progress.shown = isatty(STDERR_FILENO) != 0;
    progress.start = std::chrono::steady_clock::now();
    for (int step = 1; step <= work.planned; ++step) {
        step_take(*tables);
        work.completed = step;
        if (progress.shown && step % kProgressEvery == 0)
            progress_tick(progress, step, work.planned);
    }
    progress_finish(progress, work.completed, work.planned);
    step_tables_release(tables);

    write_summary(work);

    free_tracked(nrbinBlock.block, static_cast<std::uint64_t>(rowLength * na) * 4);
    free_tracked(work.NRBIN.block, components * 8);
    free_vec(work.tvolinit, na);
    free_vec(work.tvolfin, na);
}
