// Compact splitting tables against the plain rule: every bracket tried for every pair, the lists
// kept in N x N x N arrays as the tables were first built. Entries, shares and the bin-data log
// must agree bit for bit on geometric grids, grids whose pair volumes hit bins exactly, random
// grids and grids that do not increase.
#include "src/model/split_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using quon::SplitTable;
using quon::SplitTerm;

// The tables as the plain rule builds them, 1-based: lists [i][k][p] and [i][p][k], flat.
struct Plain {
    int n = 0;
    std::vector<int> jbins;    // [i][k]
    std::vector<double> floss; // [i][j]
    std::vector<int> jbinik;   // [i][k][p]
    std::vector<double> fink;  // [i][p][k]
    std::size_t at2(int a, int b) const { return static_cast<std::size_t>(a) * (n + 1) + b; }
    std::size_t at3(int a, int b, int c) const { return at2(a, b) * (n + 1) + c; }
};

Plain plain_rule(const std::vector<double>& volume) {
    Plain m;
    const int n = static_cast<int>(volume.size());
    m.n = n;
    const std::size_t n1 = static_cast<std::size_t>(n) + 1;
    m.jbins.assign(n1 * n1, 0);
    m.floss.assign(n1 * n1, 0.0);
    m.jbinik.assign(n1 * n1 * n1, 0);
    m.fink.assign(n1 * n1 * n1, 0.0);
    auto v = [&](int k) { return volume[static_cast<std::size_t>(k - 1)]; };
    auto append = [&](int i, int k, int j, double phi) {
        const int count = ++m.jbins[m.at2(i, k)];
        if (count > n) return false;
        m.jbinik[m.at3(i, k, count)] = j;
        m.fink[m.at3(i, count, k)] = phi;
        return true;
    };
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            const double V = v(j) + v(i);
            if (V >= v(n)) {
                m.floss[m.at2(i, j)] = (i == n) ? 0 : 1;
                if (j < n && !append(i, n, j, 1.0)) ADD_FAILURE() << "list overflow";
                continue;
            }
            for (int k = 1; k <= n - 1; ++k) {
                const double vk = v(k);
                const double vk1 = v(k + 1);
                if (!(vk <= V && V < vk1)) continue;
                const double f = ((vk1 - V) / (vk1 - vk)) * vk / V;
                if (i < k) m.floss[m.at2(i, j)] = 1;
                if (i == k) m.floss[m.at2(i, j)] = 1 - f;
                if (j < k && !append(i, k, j, f)) ADD_FAILURE() << "list overflow";
                if (!append(i, k + 1, j, 1 - f)) ADD_FAILURE() << "list overflow";
            }
        }
    }
    return m;
}

// The bin-data log of the plain tables, lines joined with newlines.
std::string plain_log(const Plain& m) {
    const int n = m.n;
    std::string text = "\n===== COAGULATION BIN DATA =====\n";
    char buffer[32];
    for (int i = 1; i <= n; ++i) {
        std::snprintf(buffer, sizeof buffer, "%4d \n", i);
        text += buffer;
    }
    text += "\n";
    for (int k = 1; k <= n; ++k) {
        std::snprintf(buffer, sizeof buffer, "k = %2d\n", k);
        text += buffer;
        for (int i = 1; i <= n; ++i) {
            for (int p = 1; p <= n; ++p) {
                std::snprintf(buffer, sizeof buffer, "%.3g \n", m.fink[m.at3(i, p, k)]);
                text += buffer;
            }
            text += "\n";
        }
        text += "\n";
    }
    return text;
}

void collect(const char* line, void* data) {
    std::string& logged = *static_cast<std::string*>(data);
    logged += line;
    logged += '\n';
}

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The compact table of a grid.
SplitTable build(const std::vector<double>& volume) {
    SplitTable t;
    EXPECT_TRUE(quon::split_table_build(volume.data(), static_cast<int>(volume.size()), t));
    return t;
}

// Every count, share and list entry built against the plain tables; stops at the first
// mismatch.
void expect_same(const SplitTable& t, const Plain& m) {
    const int n = m.n;
    ASSERT_EQ(t.n, n);
    ASSERT_EQ(t.target_end.size(), static_cast<std::size_t>(n) + 1);
    EXPECT_EQ(t.target_end[0], 0);
    EXPECT_EQ(t.overflow_count, 0);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            ASSERT_EQ(quon::split_count(t, i, j), m.jbins[m.at2(i, j)])
                << "count of source " << i << ", target " << j;
            ASSERT_EQ(bits(quon::split_loss(t, i, j)), bits(m.floss[m.at2(i, j)]))
                << "floss " << i << "," << j << ": " << quon::split_loss(t, i, j) << " against "
                << m.floss[m.at2(i, j)];
        }
    std::size_t e = 0;
    for (int k = 1; k <= n; ++k) {
        ASSERT_EQ(static_cast<std::size_t>(t.target_end[k - 1]), e) << "target " << k;
        for (int i = 1; i <= n; ++i)
            for (int p = 1; p <= m.jbins[m.at2(i, k)]; ++p, ++e) {
                ASSERT_LT(e, t.terms.size());
                const SplitTerm& term = t.terms[e];
                ASSERT_EQ(term.source, i) << "target " << k << ", position " << p;
                ASSERT_EQ(term.partner, m.jbinik[m.at3(i, k, p)])
                    << "source " << i << ", target " << k << ", position " << p;
                ASSERT_EQ(bits(term.value), bits(m.fink[m.at3(i, p, k)]))
                    << "source " << i << ", target " << k << ", position " << p << ": "
                    << term.value << " against " << m.fink[m.at3(i, p, k)];
            }
        ASSERT_EQ(static_cast<std::size_t>(t.target_end[k]), e) << "target " << k;
    }
    EXPECT_EQ(t.terms.size(), e);
}

struct Grid {
    std::string name;
    std::vector<double> volume;
};

// The grid quonClient builds: radius of bin k = vRat^((k - 1) / 3) * rad1, volume 4/3 pi r^3.
std::vector<double> client_grid(double vRat, int n, double rad1) {
    std::vector<double> v;
    for (int i = 1; i <= n; ++i) {
        const double r = std::pow(vRat, (i - 1.0) / 3.0) * rad1;
        v.push_back(r * 4.188790204786387 * r * r);
    }
    return v;
}

std::vector<Grid> grids() {
    std::vector<Grid> g;
    const double ratios[] = {1.05, 1.2, 1.5, 2, 3};
    const int sizes[] = {2, 3, 10, 47, 150};
    for (double r : ratios)
        for (int n : sizes) {
            std::vector<double> power;
            for (int k = 1; k <= n; ++k) power.push_back(1e-18 * std::pow(r, k - 1));
            g.push_back({"powers of " + std::to_string(r) + ", " + std::to_string(n), power});
            g.push_back({"client grid " + std::to_string(r) + ", " + std::to_string(n),
                         client_grid(r, n, 1e-7)});
        }
    // Exact hits of pair volumes on bins: v_i + v_j = v_k for many pairs.
    std::vector<double> integers, doubling, fibonacci, squares;
    for (int k = 1; k <= 60; ++k) {
        integers.push_back(k);
        squares.push_back(static_cast<double>(k) * k);
    }
    for (int k = 0; k < 60; ++k) doubling.push_back(std::ldexp(1.0, k));
    for (double a = 1, b = 2; fibonacci.size() < 60; b = a + b, a = b - a) fibonacci.push_back(a);
    g.push_back({"v_k = k", integers});
    g.push_back({"v_k = k^2", squares});
    g.push_back({"v_k = 2^(k-1)", doubling});
    g.push_back({"Fibonacci", fibonacci});
    // Random increasing grids: spread ratios, and small integer steps that tie often.
    std::mt19937 random(18);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> step(1, 3);
    for (int n : {25, 80, 150}) {
        std::vector<double> spread{1e-15}, steps{static_cast<double>(step(random))};
        for (int k = 2; k <= n; ++k) {
            spread.push_back(spread.back() * (1.0 + 3.0 * unit(random) * unit(random)));
            steps.push_back(steps.back() + step(random));
        }
        g.push_back({"random ratios, " + std::to_string(n), spread});
        g.push_back({"random integer steps, " + std::to_string(n), steps});
    }
    // One and two bins.
    g.push_back({"one bin", {4.2e-18}});
    g.push_back({"two bins 1, 2", {1, 2}});
    g.push_back({"two bins 1, 3", {1, 3}});
    g.push_back({"two bins 2, 1", {2, 1}});
    // Grids that do not increase, or reach zero, negative or infinite volumes.
    const double inf = std::numeric_limits<double>::infinity();
    g.push_back({"decreasing", {5, 4, 3, 2, 1}});
    g.push_back({"constant", {1, 1, 1, 1, 1}});
    g.push_back({"zigzag", {1, 8, 2, 9, 3, 10, 4}});
    g.push_back({"pairwise swapped", {2, 1, 4, 3, 6, 5}});
    g.push_back({"repeated bin", {1, 2, 2, 4, 8}});
    g.push_back({"through zero", {-3, -1, 0, 2, 5}});
    g.push_back({"from zero", {0, 1, 2, 3}});
    g.push_back({"infinite last", {1, 2, 3, inf}});
    g.push_back({"infinite ends", {-inf, 1, 2, inf}});
    return g;
}

TEST(SplitTable, EqualsThePlainRuleOnEveryGrid) {
    for (const Grid& grid : grids()) {
        SCOPED_TRACE(grid.name);
        expect_same(build(grid.volume), plain_rule(grid.volume));
    }
}

TEST(SplitTable, PairVolumeOnABinGoesToThatBin) {
    // 2 + 3 = 5 = v_4: f = ((8 - 5) / (8 - 5)) * 5 / 5 = 1 stays in bin 4, 0 goes to bin 5.
    const SplitTable t = build({1, 2, 3, 5, 8});
    std::vector<std::pair<int, double>> four, five;
    for (int e = t.target_end[3]; e < t.target_end[4]; ++e)
        if (t.terms[e].source == 2) four.push_back({t.terms[e].partner, t.terms[e].value});
    for (int e = t.target_end[4]; e < t.target_end[5]; ++e)
        if (t.terms[e].source == 2) five.push_back({t.terms[e].partner, t.terms[e].value});
    // Source 2: partner 1 (V = 3 = v_3) leaves 0 for bin 4; partner 2 (V = 4) puts
    // (1/2)(3/4) = 3/8 into bin 3 and 5/8 into bin 4; partner 3 (V = 5) all into bin 4 and 0
    // into bin 5; partner 4 (V = 7) puts (1/3)(5/7) into bin 4, but is not below bin 4 and so
    // not listed there, and 16/21 into bin 5.
    const std::vector<std::pair<int, double>> fourExpected = {{1, 0.0}, {2, 0.625}, {3, 1.0}};
    ASSERT_EQ(four.size(), fourExpected.size());
    for (std::size_t p = 0; p < four.size(); ++p) {
        EXPECT_EQ(four[p].first, fourExpected[p].first);
        EXPECT_NEAR(four[p].second, fourExpected[p].second, 1e-15);
    }
    ASSERT_EQ(five.size(), 2u);
    EXPECT_EQ(five[0].first, 3);
    EXPECT_EQ(five[0].second, 0.0);
    EXPECT_EQ(five[1].first, 4);
    EXPECT_NEAR(five[1].second, 16.0 / 21, 1e-15);
    // Bin 2 with bin 3 lands wholly above bin 2; bin 3 with bin 1 (V = 4) keeps 3/8 in bin 3.
    EXPECT_EQ(quon::split_loss(t, 2, 3), 1.0);
    EXPECT_EQ(quon::split_loss(t, 3, 1), 0.625);
}

TEST(SplitTable, BinDataLogMatchesThePlainTables) {
    const std::vector<Grid> cases = {{"one bin", {1}},
                                     {"Fibonacci", {1, 2, 3, 5, 8, 13, 21}},
                                     {"client grid", client_grid(1.5, 30, 6e-7)},
                                     {"zigzag", {1, 8, 2, 9, 3}}};
    for (const Grid& grid : cases) {
        SCOPED_TRACE(grid.name);
        const Plain m = plain_rule(grid.volume);
        const SplitTable t = build(grid.volume);
        std::string logged;
        quon::split_table_log(t, collect, &logged);
        EXPECT_EQ(logged, plain_log(m));
    }
}

} // namespace
