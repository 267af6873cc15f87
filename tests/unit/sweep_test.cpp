// Sweep plans: the --vary lists and their refusals, the order of the full grid, and the
// Latin-hypercube sample's strata; the cases an accuracy sample checks.
#include "quon/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace {

using quon::SweepAxis;

TEST(SweepList, ValuesAndRanges) {
    struct Case {
        const char* text;
        const char* key;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"ventilation.air_changes_per_h=0.5,1,2",
         "ventilation.air_changes_per_h",
         {"0.5", "1", "2"}},
        // Values are passed on as written (a word, an exponent, spaces trimmed).
        {" deposition.model = none, lai-nazaroff ", "deposition.model", {"none", "lai-nazaroff"}},
        {"initial.number_cm3=1e6", "initial.number_cm3", {"1e6"}},
        {"a.b=lin:0:1:5", "a.b", {"0", "0.25", "0.5", "0.75", "1"}},
        {"a.b=lin:-1:1:3", "a.b", {"-1", "0", "1"}},
        // Even in log10: decades come out as exact powers of ten.
        {"a.b=log:0.001:0.1:3", "a.b", {"0.001", "0.01", "0.1"}},
        {"a.b=log:1:1000:4", "a.b", {"1", "10", "100", "1000"}},
        {"a.b=log:1:1e6:2", "a.b", {"1", "1e+06"}},
    };
    for (const Case& c : cases) {
        const SweepAxis a = quon::parse_vary(c.text);
        EXPECT_EQ(a.key, c.key) << c.text;
        EXPECT_EQ(a.values, c.values) << c.text;
    }
}

TEST(SweepList, Refusals) {
    const char* refused[] = {
        "ventilation.air_changes_per_h", // no '='
        "=1,2",                          // no key
        "a b=1,2",                       // not a dotted key
        "a.b=",                          // empty list
        "a.b=1,,2",                      // empty value
        "a.b=1,2,1",                     // a repeated value repeats cases
        "a.b=lin:1:2",                   // no N
        "a.b=lin:1:2:3:4",               //
        "a.b=lin:x:2:3",                 // LO not a number
        "a.b=lin:1:2y:3",                // HI not a number
        "a.b=lin:1:inf:3",               // not finite
        "a.b=lin:1:2:1",                 // one point is no range
        "a.b=lin:1:2:3.5",               // N not whole
        "a.b=lin:2:1:3",                 // LO above HI
        "a.b=lin:1:1:3",                 // empty range
        "a.b=log:0:1:3",                 // log of 0
        "a.b=log:-1:1:3",                //
        "a.b=lin:0:1:100001",            // more cases than five digits number
    };
    for (const char* text : refused) EXPECT_THROW(quon::parse_vary(text), quon::SweepError) << text;

    EXPECT_EQ(quon::parse_sample("latin:12").n, 12);
    EXPECT_EQ(quon::parse_sample("latin:12").kind, quon::SweepSample::Kind::latin);
    EXPECT_EQ(quon::parse_sample("monte-carlo:7").n, 7);
    EXPECT_EQ(quon::parse_sample("monte-carlo:7").kind, quon::SweepSample::Kind::monte_carlo);
    for (const char* text : {"latin:0", "latin:", "latin:-3", "latin:5x", "lhs:5", "latin:100001",
                             "monte-carlo:0", "monte-carlo:", "montecarlo:5"})
        EXPECT_THROW(quon::parse_sample(text), quon::SweepError) << text;
}

TEST(SweepGrid, EveryCombinationLastKeyFastest) {
    const quon::SweepPlan plan =
        quon::full_grid({quon::parse_vary("a=1,2"), quon::parse_vary("b=x,y,z")});
    EXPECT_EQ(plan.keys, (std::vector<std::string>{"a", "b"}));
    const std::vector<std::vector<std::string>> expected = {{"1", "x"}, {"1", "y"}, {"1", "z"},
                                                            {"2", "x"}, {"2", "y"}, {"2", "z"}};
    EXPECT_EQ(plan.values, expected);

    EXPECT_THROW(quon::full_grid({}), quon::SweepError);
    EXPECT_THROW(quon::full_grid({quon::parse_vary("a=1,2"), quon::parse_vary("a=3")}),
                 quon::SweepError);
    // 100 x 100 x 11 cases do not fit five digits.
    EXPECT_THROW(
        quon::full_grid({quon::parse_vary("a=lin:0:1:100"), quon::parse_vary("b=lin:0:1:100"),
                         quon::parse_vary("c=lin:0:1:11")}),
        quon::SweepError);
}

TEST(SweepLatin, EveryStratumOnceListsEquallyOften) {
    const int n = 50;
    const std::vector<SweepAxis> axes = {quon::parse_vary("a=lin:2:4:7"),
                                         quon::parse_vary("b=log:1:10000:3"),
                                         quon::parse_vary("c=p,q,r")};
    const quon::SweepPlan plan = quon::latin_hypercube(axes, n, 42);
    ASSERT_EQ(plan.values.size(), static_cast<std::size_t>(n));
    std::set<int> lin_strata, log_strata;
    std::map<std::string, int> counts;
    for (const auto& v : plan.values) {
        const double a = std::stod(v[0]), b = std::stod(v[1]);
        ASSERT_GE(a, 2);
        ASSERT_LT(a, 4);
        ASSERT_GE(b, 1);
        ASSERT_LT(b, 10000);
        // Strata of equal width in the value (lin) and in log10 of it (log).
        lin_strata.insert(static_cast<int>(std::floor((a - 2) / 2 * n)));
        log_strata.insert(static_cast<int>(std::floor(std::log10(b) / 4 * n)));
        ++counts[v[2]];
    }
    EXPECT_EQ(lin_strata.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(*lin_strata.begin(), 0);
    EXPECT_EQ(*lin_strata.rbegin(), n - 1);
    EXPECT_EQ(log_strata.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(*log_strata.rbegin(), n - 1);
    // 50 cases over three values: 17, 17 and 16.
    EXPECT_EQ(counts.size(), 3u);
    for (const auto& c : counts) EXPECT_TRUE(c.second == 16 || c.second == 17) << c.first;

    // The same seed gives the same cases; another seed other ones; the keys pair differently.
    EXPECT_EQ(quon::latin_hypercube(axes, n, 42).values, plan.values);
    EXPECT_NE(quon::latin_hypercube(axes, n, 43).values, plan.values);
    std::vector<std::string> a_values;
    for (const auto& v : plan.values) a_values.push_back(v[0]);
    EXPECT_FALSE(std::is_sorted(a_values.begin(), a_values.end()));
}

TEST(SweepLatin, OneCaseIsAnywhereInTheRange) {
    const quon::SweepPlan plan = quon::latin_hypercube({quon::parse_vary("a=lin:0:1:2")}, 1, 7);
    ASSERT_EQ(plan.values.size(), 1u);
    const double a = std::stod(plan.values[0][0]);
    EXPECT_GE(a, 0);
    EXPECT_LT(a, 1);
}

// Spread from the first case to the last, nearest case of j (cases - 1) / (k - 1), halves up.
TEST(SweepAccuracySample, SpreadsFromTheFirstCaseToTheLast) {
    const struct {
        int cases, k;
        std::vector<int> sample;
    } rows[] = {
        {9, 3, {0, 4, 8}}, {10, 3, {0, 5, 9}}, {6, 3, {0, 3, 5}}, {7, 2, {0, 6}},
        {5, 1, {0}},       {3, 5, {0, 1, 2}},  {3, 3, {0, 1, 2}}, {0, 3, {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(quon::accuracy_sample(r.cases, r.k), r.sample) << r.cases << " " << r.k;
}

TEST(SweepCsv, FieldsRoundTrip) {
    const std::vector<std::string> fields = {"plain", "with,comma", "say \"hi\"", "", "1e-05"};
    std::string line;
    for (const std::string& f : fields) line += (line.empty() ? "" : ",") + quon::csv_field(f);
    EXPECT_EQ(line, "plain,\"with,comma\",\"say \"\"hi\"\"\",,1e-05");
    EXPECT_EQ(quon::split_csv_line(line), fields);
}

} // namespace
