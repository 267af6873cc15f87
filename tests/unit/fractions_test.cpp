// Volume-splitting tables: a hand-worked three-bin grid, and volume and number conservation of
// every collision on a realistic grid, read from the tables the way the time step reads them.
#include "src/log.h"
#include "src/model.h"
#include "src/quonLibrary.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace quontest;

namespace {

class FractionsTest : public StageTest {
  protected:
    void allocate(int n) {
        model = ModelState{};
        model._NAERTY = 1;
        model._iRad = n;
        allocate_arrays();
        log_to_tmpfile();
    }
};

struct Entry {
    int partner;
    double fraction;
};

// The list of source i and target k, in list order.
std::vector<Entry> list(int i, int k) {
    std::vector<Entry> entries;
    for (int p = 1; p <= model._jbins[i][k]; ++p)
        entries.push_back({model._jbinik[i][k][p], model._fink[i][p][k]});
    return entries;
}

// Change of the volume in every bin from one collision of a bin-a and a bin-b particle, as the
// time step forms it: list entries of source i with partner j bring fractions of v_j, and
// _floss[i][j] takes its share of v_i out of bin i. For a == b the one ordered term stands for
// the pair.
std::vector<double> volume_change(int a, int b) {
    const int n = model._iRad;
    std::vector<double> change(n + 1, 0.0);
    const int orders = a == b ? 1 : 2;
    for (int o = 0; o < orders; ++o) {
        const int i = o == 0 ? a : b;
        const int j = o == 0 ? b : a;
        change[i] -= model._floss[i][j] * model._volume[i];
        for (int k = 1; k <= n; ++k)
            for (const Entry& e : list(i, k))
                if (e.partner == j) change[k] += e.fraction * model._volume[j];
    }
    return change;
}

TEST_F(FractionsTest, ThreeBinsOfVolumeOneTwoFour) {
    allocate(3);
    model._volume[1] = 1;
    model._volume[2] = 2;
    model._volume[3] = 4;
    volume_fractions();
    EXPECT_EQ(log_text(), "");

    const double floss[3][3] = {{1, 1, 1}, {2.0 / 3, 1, 1}, {0, 0, 0}};
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j)
            EXPECT_NEAR(model._floss[i][j], floss[i - 1][j - 1], 1e-15) << i << "," << j;

    const struct {
        int source, target;
        std::vector<Entry> entries;
    } lists[] = {
        {1, 1, {}},
        {1, 2, {{1, 1.0}}},
        {1, 3, {{1, 0.0}, {2, 2.0 / 3}}},
        {2, 1, {}},
        {2, 2, {{1, 1.0 / 3}}},
        {2, 3, {{1, 2.0 / 3}, {2, 1.0}}},
        {3, 1, {}},
        {3, 2, {}},
        {3, 3, {{1, 1.0}, {2, 1.0}}},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(testing::Message() << "source " << l.source << ", target " << l.target);
        const std::vector<Entry> got = list(l.source, l.target);
        ASSERT_EQ(got.size(), l.entries.size());
        for (std::size_t p = 0; p < got.size(); ++p) {
            EXPECT_EQ(got[p].partner, l.entries[p].partner);
            EXPECT_NEAR(got[p].fraction, l.entries[p].fraction, 1e-15);
        }
        // Positions beyond the count stay clear.
        for (int p = static_cast<int>(got.size()) + 1; p <= 3; ++p) {
            EXPECT_EQ(model._jbinik[l.source][l.target][p], 0);
            EXPECT_EQ(model._fink[l.source][p][l.target], 0.0);
        }
    }

    // V = 3 splits with f = 1/3: bin 1 loses v1, bin 2 gains f v1 and loses (1 - f) v2,
    // bin 3 gains (1 - f)(v1 + v2).
    const std::vector<double> change = volume_change(1, 2);
    EXPECT_NEAR(change[1], -1.0, 1e-15);
    EXPECT_NEAR(change[2], 1.0 / 3 - 4.0 / 3, 1e-15);
    EXPECT_NEAR(change[3], 2.0, 1e-15);
}

TEST_F(FractionsTest, EveryCollisionConservesVolumeAndEverySplitNumber) {
    // 70 bins of volume ratio 1.5 from 0.012 um.
    const int n = 70;
    allocate(n);
    model._rad1 = 6e-7;
    model._vRat = 1.5;
    air_properties();
    bin_properties();
    volume_fractions();

    for (int a = 1; a <= n; ++a)
        for (int b = a; b <= n; ++b) {
            const double V = model._volume[a] + model._volume[b];
            const std::vector<double> change = volume_change(a, b);
            double volume = 0, number = 0;
            for (int k = 1; k <= n; ++k) {
                volume += change[k];
                number += change[k] / model._volume[k];
            }
            ASSERT_NEAR(volume / V, 0.0, 1e-12) << a << "," << b;
            // Below the last bin two particles become one (one ordered term is half a pair).
            if (V < model._volume[n]) {
                ASSERT_NEAR(number, a == b ? -0.5 : -1.0, 1e-12) << a << "," << b;
            }
        }

    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            const double V = model._volume[i] + model._volume[j];
            if (V >= model._volume[n]) continue;
            // The upper target of the split holds partner j with 1 - f; f goes to the one below.
            int upper = 0;
            double share = 0;
            for (int k = 1; k <= n; ++k)
                for (const Entry& e : list(i, k))
                    if (e.partner == j) {
                        upper = k;
                        share = e.fraction;
                    }
            ASSERT_GT(upper, 1) << i << "," << j;
            const double f = 1.0 - share;
            const double vk = model._volume[upper - 1], vk1 = model._volume[upper];
            ASSERT_LE(vk, V);
            ASSERT_LT(V, vk1);
            ASSERT_GT(f, 0.0);
            ASSERT_LE(f, 1.0);
            ASSERT_NEAR(f * V / vk + (1.0 - f) * V / vk1, 1.0, 1e-12) << i << "," << j;
        }

    for (int i = 1; i <= n; ++i)
        for (int k = 1; k <= n; ++k) {
            const std::vector<Entry> entries = list(i, k);
            // Only partners below the target are listed, in ascending order.
            ASSERT_LE(static_cast<int>(entries.size()), k - 1) << i << "," << k;
            for (std::size_t p = 0; p < entries.size(); ++p) {
                ASSERT_LT(entries[p].partner, k);
                if (p > 0) {
                    ASSERT_GT(entries[p].partner, entries[p - 1].partner);
                }
            }
        }
    EXPECT_EQ(model._floss[n][1], 0.0);
    EXPECT_EQ(model._floss[1][n], 1.0);
}

TEST_F(FractionsTest, TablesAreRebuiltFromScratchAndLoggedUnderBitFour) {
    allocate(2);
    model._volume[1] = 1;
    model._volume[2] = 3;
    model._printFlags = 4;
    // Left-overs of an earlier build must not survive.
    model._jbins[1][1] = 2;
    model._jbinik[1][1][2] = 2;
    model._fink[2][2][2] = 0.5;
    model._floss[2][2] = 0.5;
    volume_fractions();
    volume_fractions();
    // V = 2 splits between bins 1 and 2 with f = (1/2) (1/2) = 1/4; the other pairs reach bin 2.
    EXPECT_EQ(model._jbins[1][1], 0);
    EXPECT_EQ(model._jbinik[1][1][2], 0);
    EXPECT_EQ(model._floss[2][2], 0.0);
    EXPECT_EQ(model._floss[1][1], 0.75);
    const std::string once = "\n===== COAGULATION BIN DATA =====\n   1 \n   2 \n\n"
                             "k =  1\n0 \n0 \n\n0 \n0 \n\n\n"
                             "k =  2\n0.75 \n0 \n\n1 \n0 \n\n\n";
    EXPECT_EQ(log_text(), once + once);
}

TEST_F(FractionsTest, GridsThatDoNotIncreaseStillFitTheLists) {
    // Each pair adds at most one partner to any list, so no list can pass N entries; the
    // memory checker sees any write beyond the tables.
    const std::vector<std::vector<double>> grids = {
        {5, 4, 3, 2, 1}, {1, 1, 1, 1, 1}, {1, 8, 2, 9, 3}, {2, 1, 4, 3, 6}};
    for (const auto& v : grids) {
        allocate(5);
        for (int k = 1; k <= 5; ++k) model._volume[k] = v[k - 1];
        volume_fractions();
        for (int i = 1; i <= 5; ++i)
            for (int k = 1; k <= 5; ++k) {
                EXPECT_GE(model._jbins[i][k], 0);
                EXPECT_LE(model._jbins[i][k], 5);
            }
        EXPECT_EQ(log_text(), "");
        release();
    }
}

} // namespace
