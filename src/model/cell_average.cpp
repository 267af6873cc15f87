// The cell-average technique with MPRK22 time integration: the equations are in the header.
//
// The loops over cells and targets run four lanes at a time over arrays padded with zeros, each
// lane doing the scalar operations of its own element in the scalar order, so that the compiler
// may pair them into vector registers (SSE2, or AVX2 in the second build of the step) without
// changing a bit; the sums along a row keep four partial sums, added in a fixed order.
#include "src/model/cell_average.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {

std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// Room after the last cell (n) for a four-lane pass that starts anywhere up to it.
constexpr int kPad = 8;

// sum_{k = begin}^{end - 1} K[k] N[k], four terms apart.
[[gnu::always_inline]] inline double partner_sum(const double* K, const double* N, int begin,
                                                 int end) {
    int k = begin;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (; k + 4 <= end; k += 4) {
        s0 += K[k] * N[k];
        s1 += K[k + 1] * N[k + 1];
        s2 += K[k + 2] * N[k + 2];
        s3 += K[k + 3] * N[k + 3];
    }
    double sum = (s0 + s1) + (s2 + s3);
    for (; k < end; ++k) sum += K[k] * N[k];
    return sum;
}

// to[k] = K[k] N[k] for k in [begin, end).
[[gnu::always_inline]] inline void products(const double* __restrict K, const double* __restrict N,
                                            double* __restrict to, int begin, int end) {
    int k = begin;
    for (; k + 4 <= end; k += 4)
        for (int l = 0; l < 4; ++l) to[k + l] = K[k + l] * N[k + l];
    for (; k < end; ++k) to[k] = K[k] * N[k];
}

// The births of source i's cells from..top (four at a time, past top into the padding, where
// the partner sums are 0): number N_i S and volume y_i S, the volume also counted as coming
// from below; gives the sum of the partner sums.
[[gnu::always_inline]] inline double add_births(const double* __restrict row, double Ni, double yi,
                                                int from, int top, double* __restrict B,
                                                double* __restrict V, double* __restrict A) {
    double s[4] = {0, 0, 0, 0};
    for (int c = from; c <= top; c += 4)
        for (int l = 0; l < 4; ++l) {
            const double S = row[c + l];
            B[c + l] += Ni * S;
            V[c + l] += yi * S;
            A[c + l] += yi * S;
            s[l] += S;
        }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// The flows at numbers N and volumes y = x N: the partner sums of every source by cell, the
// births of every cell, each cell's shares to its neighbouring pivots and each bin's outflow.
[[gnu::always_inline]] inline void evaluate(const CellAverageTables& t, const double* N,
                                            const double* y, CellAverageRates& e) {
    const int n = t.n;
    const std::size_t stride = t.stride;
    const double* x = t.pivot_cm3.data();
    std::fill(e.born_number.begin(), e.born_number.end(), 0.0);
    std::fill(e.born_volume.begin(), e.born_volume.end(), 0.0);
    std::fill(e.from_below.begin(), e.from_below.end(), 0.0);
    double* __restrict B = e.born_number.data();
    double* __restrict V = e.born_volume.data();
    double* __restrict A = e.from_below.data();
    for (int i = 0; i < n; ++i) {
        const double* __restrict K = t.kernel_cm3_s.data() + at(i) * at(n);
        double* __restrict row = e.rate.data() + at(i) * stride;
        for (int s = t.segment_begin[at(i)]; s < t.segment_begin[at(i) + 1]; ++s) {
            const PartnerSegment& g = t.segments[at(s)];
            if (!g.diagonal) {
                row[g.cell] = partner_sum(K, N, g.k_begin, g.k_end);
                continue;
            }
            products(K, N, row + (g.cell - g.k_begin), g.k_begin, g.k_end);
        }
        // Births: every cell c >= i of source i, i's own cell first; from the cell after the
        // next on, what leaves i whatever the shares.
        const double Ni = N[i], yi = y[i];
        const int top = t.last_cell[at(i)];
        B[i] += Ni * row[i];
        V[i] += yi * row[i];
        if (top > i) {
            B[i + 1] += Ni * row[i + 1];
            V[i + 1] += yi * row[i + 1];
            A[i + 1] += yi * row[i + 1];
        }
        e.beyond[at(i)] = add_births(row, Ni, yi, i + 2, top, B, V, A);
    }

    // Shares of each cell: up (v_c >= x_c) sends the volume share s to c + 1, down sends phi of
    // the volume from sources below c to c - 1. The top cell sends nothing up.
    double* below = e.below.data();
    double* own = e.own.data();
    double* above = e.above.data();
    for (int j = 0; j < n; ++j) {
        below[j] = 0;
        above[j] = 0;
    }
    for (int c = 0; c < n; ++c) {
        const double born = 0.5 * B[c];
        const double volume = V[c];
        if (c == 0 || volume >= born * x[c]) {
            double s = 0;
            if (c + 1 < n && volume > 0) {
                s = x[c + 1] * (volume - born * x[c]) / ((x[c + 1] - x[c]) * volume);
                s = std::min(1.0, std::max(0.0, s));
                below[c + 1] = s;
            }
            own[c] = 1 - s;
        } else {
            const double down = x[c - 1] * (born * x[c] - volume) / (x[c] - x[c - 1]);
            double phi = A[c] > 0 ? down / A[c] : 0;
            phi = std::min(1.0, std::max(0.0, phi));
            own[c] = 1 - phi;
            above[c - 1] = phi;
        }
    }
    // What lands past the top stays in the top bin.
    above[n - 1] = 1;

    // Outflow of each bin: the share of its own cell it sends up, all but the share that comes
    // back down from the cell above, and all of every higher cell. Nothing leaves the top bin.
    double* out = e.out.data();
    for (int i = 0; i + 1 < n; ++i) {
        const double* row = e.rate.data() + at(i) * stride;
        out[i] = (below[i + 1] * row[i] + (1 - above[i]) * row[i + 1]) + e.beyond[at(i)];
    }
    out[n - 1] = 0;
}

// Adds w times the flow coefficients of source i (partner sums row) into targets
// i + 1 .. last of P: each target's shares of the cells j - 1, j and j + 1.
[[gnu::always_inline]] inline void add_flows(const CellAverageRates& e,
                                             const double* __restrict row, double w, int i,
                                             int last, double* __restrict P) {
    const double* __restrict below = e.below.data();
    const double* __restrict own = e.own.data();
    const double* __restrict above = e.above.data();
    for (int j = i + 1; j <= last; j += 4)
        for (int l = 0; l < 4; ++l)
            P[j + l] += w * ((below[j + l] * row[j + l - 1] + own[j + l] * row[j + l]) +
                             above[j + l] * row[j + l + 1]);
}

// The same for the stage-2 sum of two evaluations, wa times the first's and w the second's.
[[gnu::always_inline]] inline void add_two_flows(const CellAverageRates& a,
                                                 const double* __restrict rowa, double wa,
                                                 const CellAverageRates& b,
                                                 const double* __restrict rowb, double w, int i,
                                                 int last, double* __restrict P) {
    const double* __restrict belowa = a.below.data();
    const double* __restrict owna = a.own.data();
    const double* __restrict abovea = a.above.data();
    const double* __restrict belowb = b.below.data();
    const double* __restrict ownb = b.own.data();
    const double* __restrict aboveb = b.above.data();
    for (int j = i + 1; j <= last; j += 4)
        for (int l = 0; l < 4; ++l) {
            const int m = j + l;
            const double fa =
                (belowa[m] * rowa[m - 1] + owna[m] * rowa[m]) + abovea[m] * rowa[m + 1];
            const double fb =
                (belowb[m] * rowb[m - 1] + ownb[m] * rowb[m]) + aboveb[m] * rowb[m + 1];
            P[m] += wa * fa + w * fb;
        }
}

[[gnu::always_inline]] inline CellAverageStep step_body(const CellAverageTables& t,
                                                        CellAverageWork& w, double* N, double dt) {
    CellAverageStep report;
    const int n = t.n;
    const double* x = t.pivot_cm3.data();
    const std::size_t stride = t.stride;
    double* y = w.volume.data();
    double* y1 = w.stage.data();
    double* r = w.ratio.data();
    double* P = w.production.data();
    double before = 0;
    for (int i = 0; i < n; ++i) {
        y[i] = x[i] * N[i];
        before += N[i];
    }

    // Stage 1: (1 + dt d_j) y1_j = y_j + dt sum_{i<j} a_ji y1_i, the flows at y.
    const CellAverageRates& a = w.start;
    evaluate(t, N, y, w.start);
    std::fill(w.production.begin(), w.production.end(), 0.0);
    for (int i = 0; i < n; ++i) {
        const double v = (y[i] + dt * P[i]) / (1 + dt * a.out[at(i)]);
        y1[i] = v;
        if (v == 0) continue;
        const int last = std::min(n - 1, t.last_cell[at(i)] + 1);
        add_flows(a, a.rate.data() + at(i) * stride, v, i, last, P);
    }

    // Stage 2: the mean of the flows at y and at y1, each weighted as MPRK22 weighs it.
    for (int i = 0; i < n; ++i) {
        r[i] = y1[i] > 0 ? y[i] / y1[i] : 0;
        w.number[at(i)] = y1[i] / x[i];
    }
    const CellAverageRates& b = w.middle;
    evaluate(t, w.number.data(), y1, w.middle);
    const double h = 0.5 * dt;
    std::fill(w.production.begin(), w.production.end(), 0.0);
    double past_top = 0;
    for (int i = 0; i < n; ++i) {
        const double d = a.out[at(i)] * r[i] + b.out[at(i)];
        const double v = (y[i] + h * P[i]) / (1 + h * d);
        N[i] = v / x[i];
        if (v == 0) continue;
        const double wa = v * r[i];
        const double* rowa = a.rate.data() + at(i) * stride;
        const double* rowb = b.rate.data() + at(i) * stride;
        past_top += wa * rowa[n] + v * rowb[n];
        const int last = std::min(n - 1, t.last_cell[at(i)] + 1);
        add_two_flows(a, rowa, wa, b, rowb, v, i, last, P);
    }
    double after = 0;
    for (int i = 0; i < n; ++i) after += N[i];
    report.number_lost_cm3 = before - after;
    report.volume_past_top_cm3 = h * past_top;
    return report;
}

CellAverageStep step_plain(const CellAverageTables& t, CellAverageWork& w, double* N, double dt) {
    return step_body(t, w, N, dt);
}

// The same step built for AVX2 (no FMA: products and sums stay separately rounded).
__attribute__((target("avx2"))) CellAverageStep
step_avx2(const CellAverageTables& t, CellAverageWork& w, double* N, double dt) {
    return step_body(t, w, N, dt);
}

void size_rates(const CellAverageTables& t, CellAverageRates& e) {
    const std::size_t count = at(t.n);
    const std::size_t padded = t.stride;
    e.rate.assign(count * padded, 0.0);
    e.below.assign(padded, 0.0);
    e.own.assign(padded, 0.0);
    e.above.assign(padded, 0.0);
    e.out.assign(count, 0.0);
    e.beyond.assign(count, 0.0);
    e.born_number.assign(padded, 0.0);
    e.born_volume.assign(padded, 0.0);
    e.from_below.assign(padded, 0.0);
}

} // namespace

void cell_average_edges(const double* pivot_cm3, int n, double volume_ratio, double* edge_cm3) {
    if (n < 1) return;
    const double lower = 2.0 / (volume_ratio + 1.0);
    for (int i = 0; i < n; ++i) edge_cm3[i] = pivot_cm3[i] * lower;
    edge_cm3[n] = pivot_cm3[n - 1] * (lower * volume_ratio);
}

CellAverageStatus cell_average_build(const double* pivot_cm3, const double* edge_cm3, int n,
                                     const double* kernel_cm3_s, CellAverageTables& t) {
    t = CellAverageTables{};
    if (n < 1) return CellAverageStatus::no_bins;
    for (int i = 0; i < n; ++i) {
        const double x = pivot_cm3[i];
        if (!(x > 0) || !std::isfinite(x) || !(edge_cm3[i] <= x && x < edge_cm3[i + 1]) ||
            !std::isfinite(edge_cm3[i + 1]))
            return CellAverageStatus::bad_grid;
    }
    for (int i = 0; i < n; ++i)
        for (int k = 0; k <= i; ++k) {
            const double K = kernel_cm3_s[at(i) * at(n) + at(k)];
            if (!(K >= 0) || !std::isfinite(K) || K != kernel_cm3_s[at(k) * at(n) + at(i)])
                return CellAverageStatus::bad_kernel;
        }

    t.n = n;
    t.stride = (at(n) + 1 + kPad + 3) / 4 * 4;
    t.pivot_cm3.assign(pivot_cm3, pivot_cm3 + n);
    t.kernel_cm3_s.assign(kernel_cm3_s, kernel_cm3_s + at(n) * at(n));
    t.segment_begin.assign(at(n) + 1, 0);
    t.last_cell.assign(at(n), 0);
    std::vector<PartnerSegment> runs; // the partners of one source by cell
    for (int i = 0; i < n; ++i) {
        runs.clear();
        // x_i + x_k > x_i >= e_i: the cell starts at i and only rises with k.
        int c = i;
        for (int k = 0; k < n; ++k) {
            const double v = pivot_cm3[i] + pivot_cm3[k];
            while (c < n && edge_cm3[c + 1] <= v) ++c;
            if (!runs.empty() && runs.back().cell == c)
                runs.back().k_end = k + 1;
            else
                runs.push_back({k, k + 1, c, false});
        }
        t.last_cell[at(i)] = c;
        // Partners alone in cells that follow each other make one diagonal segment.
        t.segment_begin[at(i)] = static_cast<int>(t.segments.size());
        const std::size_t first = t.segments.size();
        for (PartnerSegment run : runs) {
            const bool single = run.k_end - run.k_begin == 1;
            PartnerSegment* g = t.segments.size() > first ? &t.segments.back() : nullptr;
            if (single && g != nullptr && g->diagonal &&
                run.cell == g->cell + (g->k_end - g->k_begin)) {
                g->k_end = run.k_end;
                continue;
            }
            run.diagonal = single;
            t.segments.push_back(run);
        }
    }
    t.segment_begin[at(n)] = static_cast<int>(t.segments.size());
    t.avx2 = __builtin_cpu_supports("avx2");
    return CellAverageStatus::ok;
}

void cell_average_work(const CellAverageTables& t, CellAverageWork& w) {
    const std::size_t count = at(t.n);
    w.n = t.n;
    w.volume.assign(count, 0.0);
    w.stage.assign(count, 0.0);
    w.ratio.assign(count, 0.0);
    w.number.assign(count, 0.0);
    w.production.assign(t.stride, 0.0);
    size_rates(t, w.start);
    size_rates(t, w.middle);
}

CellAverageStep cell_average_step(const CellAverageTables& t, CellAverageWork& w, double* N,
                                  double dt) {
    if (t.n < 1) return {};
    return t.avx2 ? step_avx2(t, w, N, dt) : step_plain(t, w, N, dt);
}

void cell_average_rate(const CellAverageTables& t, CellAverageWork& w, const double* N,
                       double* dndt) {
    const int n = t.n;
    if (n < 1) return;
    const double* x = t.pivot_cm3.data();
    double* y = w.volume.data();
    for (int i = 0; i < n; ++i) y[i] = x[i] * N[i];
    const CellAverageRates& a = w.start;
    evaluate(t, N, y, w.start);
    double* P = w.production.data();
    std::fill(w.production.begin(), w.production.end(), 0.0);
    for (int i = 0; i < n; ++i)
        add_flows(a, a.rate.data() + at(i) * t.stride, y[i], i,
                  std::min(n - 1, t.last_cell[at(i)] + 1), P);
    for (int i = 0; i < n; ++i) dndt[i] = (P[i] - a.out[at(i)] * y[i]) / x[i];
}

} // namespace quon
