// The cell-average technique on a grid small enough to work by hand, the tables' refusals and
// the step's positivity and volume for any step length.
#include "src/model/cell_average.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using quon::CellAverageStatus;

// Pivots 1, 3, 9 (volume ratio 3) in the model's cells: bounds at half and three halves of each
// pivot, [0.5, 1.5), [1.5, 4.5), [4.5, 13.5); the kernel 1 for every pair.
struct ThreeBins {
    std::vector<double> pivot{1, 3, 9};
    std::vector<double> edge = std::vector<double>(4);
    std::vector<double> kernel = std::vector<double>(9, 1.0);
    quon::CellAverageTables tables;
    quon::CellAverageWork work;
    ThreeBins() {
        quon::cell_average_edges(pivot.data(), 3, 3.0, edge.data());
        EXPECT_EQ(quon::cell_average_build(pivot.data(), edge.data(), 3, kernel.data(), tables),
                  CellAverageStatus::ok);
        quon::cell_average_work(tables, work);
    }
};

TEST(CellAverage, EdgesAreTheModelsBinBounds) {
    ThreeBins g;
    const double expected[] = {0.5, 1.5, 4.5, 13.5};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(g.edge[static_cast<std::size_t>(i)], expected[i]);
}

// dN/dt worked by hand from the births of each cell and their mean volume.
//  (1, 0, 0): the pairs (1, 1) make volume 2 in cell 2, below its pivot 3: of the 0.5 born a
//    second, (3 - 2) / (3 - 1) = half go to pivot 1, half to pivot 3; bin 1 loses 1.
//  (1, 1, 0): cell 2 takes (1, 1) at 0.5 and (1, 3) at 1 a second, volume 5, mean 10/3 above
//    3: 1.5 (10/3 - 3) / 6 = 1/12 to pivot 9, 17/12 to pivot 3; cell 3 takes (3, 3) at 0.5,
//    volume 6, mean below 9: 0.25 to pivot 3 and 0.25 to pivot 9; bins 1 and 2 lose 2 each.
//  (0, 1, 1): cell 3 takes (3, 3) and (3, 9), mean 10 above the top pivot: its volume 15 stays in
//    the top bin, and so does (9, 9), which lands past the top; what bin 3 gains is the volume 6
//    of bin 2 that joined it, 6/9 in number.
TEST(CellAverage, RatesMatchTheHandCalculation) {
    struct Case {
        std::vector<double> number, dndt;
    };
    const Case cases[] = {
        {{1, 0, 0}, {-0.75, 0.25, 0}},
        {{1, 1, 0}, {-2, -1.0 / 3, 1.0 / 3}},
        {{0, 1, 1}, {0, -2, 2.0 / 3}},
        {{0, 0, 1}, {0, 0, 0}},
    };
    ThreeBins g;
    for (const Case& c : cases) {
        std::vector<double> dndt(3);
        quon::cell_average_rate(g.tables, g.work, c.number.data(), dndt.data());
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(dndt[i], c.dndt[i], 1e-15) << "bin " << i + 1 << " from " << c.number[0]
                                                   << " " << c.number[1] << " " << c.number[2];
    }
}

TEST(CellAverage, RefusesGridsAndKernelsItCannotStep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int n;
        std::vector<double> pivot, edge, kernel;
        CellAverageStatus status;
    };
    const std::vector<double> ones(4, 1.0);
    const Case cases[] = {
        {"no bins", 0, {}, {0}, {}, CellAverageStatus::no_bins},
        {"pivot below its cell", 2, {1, 2}, {1.5, 1.8, 3}, ones, CellAverageStatus::bad_grid},
        {"pivot on its upper edge", 2, {1, 2}, {0.5, 1, 3}, ones, CellAverageStatus::bad_grid},
        {"edges falling", 2, {1, 2}, {0.5, 1.5, 1.2}, ones, CellAverageStatus::bad_grid},
        {"zero pivot", 2, {0, 2}, {0, 1.5, 3}, ones, CellAverageStatus::bad_grid},
        {"negative kernel",
         2,
         {1, 2},
         {0.5, 1.5, 3},
         {1, -1, -1, 1},
         CellAverageStatus::bad_kernel},
        {"one-sided kernel", 2, {1, 2}, {0.5, 1.5, 3}, {1, 2, 1, 1}, CellAverageStatus::bad_kernel},
        {"kernel not a number",
         2,
         {1, 2},
         {0.5, 1.5, 3},
         {1, nan, nan, 1},
         CellAverageStatus::bad_kernel},
        {"one bin", 1, {1}, {0.5, 1.5}, {1}, CellAverageStatus::ok},
    };
    for (const Case& c : cases) {
        quon::CellAverageTables t;
        EXPECT_EQ(quon::cell_average_build(c.pivot.data(), c.edge.data(), c.n, c.kernel.data(), t),
                  c.status)
            << c.what;
        if (c.status != CellAverageStatus::ok) {
            EXPECT_EQ(t.n, 0) << c.what;
        }
    }
}

// From every start and for every step length the step keeps each bin non-negative and the
// volume to rounding; a single bin and the top bin's own pairs change nothing.
TEST(CellAverage, StepKeepsVolumeAndSignForAnyStep) {
    ThreeBins g;
    const std::vector<std::vector<double>> starts = {
        {1, 0, 0}, {1, 1, 0}, {0, 1, 1}, {5, 1e-30, 2}};
    for (const std::vector<double>& start : starts)
        for (const double dt : {1e-3, 0.3, 10.0, 1e6}) {
            std::vector<double> N = start;
            const double v0 = N[0] + 3 * N[1] + 9 * N[2];
            const double n0 = N[0] + N[1] + N[2];
            const quon::CellAverageStep step =
                quon::cell_average_step(g.tables, g.work, N.data(), dt);
            for (const double x : N) EXPECT_GE(x, 0) << dt;
            EXPECT_NEAR(N[0] + 3 * N[1] + 9 * N[2], v0, 1e-15 * v0) << dt;
            EXPECT_NEAR(step.number_lost_cm3, n0 - (N[0] + N[1] + N[2]), 1e-15 * n0);
            EXPECT_GE(step.volume_past_top_cm3, 0);
        }
    // Pivot 9's pairs land past the top: they stay, and so does the number.
    std::vector<double> top = {0, 0, 2};
    const quon::CellAverageStep step = quon::cell_average_step(g.tables, g.work, top.data(), 60);
    EXPECT_EQ(top[2], 2);
    EXPECT_EQ(step.number_lost_cm3, 0);
    // (9, 9) at K N^2 = 4 a second for 60 s, each pair's volume 18 counted once: 18 * 4 / 2 * 60.
    EXPECT_NEAR(step.volume_past_top_cm3, 2160, 1e-12 * 2160);
}

// 61 bins of volume ratio 1.3 with a kernel that varies with both partners (the form of the
// Brownian kernel between a large and a small particle), and a state with zeros, a wide spread
// of sizes and a tail that dies out.
struct SixtyOneBins {
    static constexpr int n = 61;
    std::vector<double> pivot = std::vector<double>(n), edge = std::vector<double>(n + 1);
    std::vector<double> kernel = std::vector<double>(n * n), number = std::vector<double>(n);
    quon::CellAverageTables tables;
    quon::CellAverageWork work;
    SixtyOneBins() {
        for (std::size_t i = 0; i < n; ++i) {
            pivot[i] = 1e-20 * std::pow(1.3, static_cast<double>(i));
            number[i] =
                i % 7 == 3 ? 0 : 1e6 * std::exp(-0.2 * static_cast<double>(i)) * (1 + i % 3);
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < n; ++k)
                kernel[i * n + k] =
                    1e-9 * (std::cbrt(pivot[i] / pivot[k]) + std::cbrt(pivot[k] / pivot[i]));
        quon::cell_average_edges(pivot.data(), n, 1.3, edge.data());
        EXPECT_EQ(quon::cell_average_build(pivot.data(), edge.data(), n, kernel.data(), tables),
                  CellAverageStatus::ok);
        quon::cell_average_work(tables, work);
    }
};

// The rates against the technique's number equation written out as Kumar et al. give it, pair by
// pair: B_i and V_i over the pairs j >= k in cell i (half for j = k), the death N_i sum_k K_ik
// N_k, and each cell's births given to x_{i-1}, x_i or x_{i+1} by the position of V_i / B_i;
// the top cell's births above its pivot and the pairs past the top kept as volume in the top
// bin.
TEST(CellAverage, RatesMatchTheNumberEquationPairByPair) {
    SixtyOneBins g;
    const int n = g.n;
    const std::vector<double>& x = g.pivot;
    const std::vector<double>& N = g.number;
    std::vector<double> B(n, 0.0), V(n, 0.0), death(n, 0.0), expected(n, 0.0);
    double past_top_volume = 0;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k <= j; ++k) {
            const double rate = (j == k ? 0.5 : 1.0) *
                                g.kernel[static_cast<std::size_t>(j * n + k)] *
                                N[static_cast<std::size_t>(j)] * N[static_cast<std::size_t>(k)];
            const double v = x[static_cast<std::size_t>(j)] + x[static_cast<std::size_t>(k)];
            int i = 0;
            while (i < n && !(g.edge[static_cast<std::size_t>(i)] <= v &&
                              v < g.edge[static_cast<std::size_t>(i) + 1]))
                ++i;
            if (i == n) {
                past_top_volume += rate * v;
                continue;
            }
            B[static_cast<std::size_t>(i)] += rate;
            V[static_cast<std::size_t>(i)] += rate * v;
        }
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            death[static_cast<std::size_t>(i)] += N[static_cast<std::size_t>(i)] *
                                                  g.kernel[static_cast<std::size_t>(i * n + k)] *
                                                  N[static_cast<std::size_t>(k)];
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        expected[i] -= death[i];
        if (B[i] == 0) continue;
        const double mean = V[i] / B[i];
        if (mean >= x[i] && i + 1 == static_cast<std::size_t>(n)) {
            expected[i] += V[i] / x[i];
        } else if (mean >= x[i]) {
            expected[i] += B[i] * (x[i + 1] - mean) / (x[i + 1] - x[i]);
            expected[i + 1] += B[i] * (mean - x[i]) / (x[i + 1] - x[i]);
        } else {
            expected[i - 1] += B[i] * (x[i] - mean) / (x[i] - x[i - 1]);
            expected[i] += B[i] * (mean - x[i - 1]) / (x[i] - x[i - 1]);
        }
    }
    expected[static_cast<std::size_t>(n - 1)] +=
        past_top_volume / x[static_cast<std::size_t>(n - 1)];
    std::vector<double> dndt(n);
    quon::cell_average_rate(g.tables, g.work, N.data(), dndt.data());
    double scale = 0;
    for (const double d : death) scale = std::max(scale, d);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        EXPECT_NEAR(dndt[i], expected[i], 1e-12 * scale) << "bin " << i + 1;
}

// The step's two builds (plain, and AVX2 where the processor has it) give the same bits: the
// lanes of the vector loops each do their own element's scalar operations in the scalar order.
TEST(CellAverage, BuildsForAvx2AndPlainGiveTheSameBits) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
    SixtyOneBins g;
    std::vector<double> plain = g.number, vector = g.number;
    for (int s = 0; s < 20; ++s) {
        g.tables.avx2 = false;
        const quon::CellAverageStep a = quon::cell_average_step(g.tables, g.work, plain.data(), 30);
        g.tables.avx2 = true;
        const quon::CellAverageStep b =
            quon::cell_average_step(g.tables, g.work, vector.data(), 30);
        ASSERT_EQ(std::memcmp(plain.data(), vector.data(), sizeof(double) * g.n), 0)
            << "step " << s;
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "step " << s;
    }
}

} // namespace
