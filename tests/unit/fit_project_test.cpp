// A fit's settings as text and its project: --free and --noise, the noise's weighting and its
// inverse, the [fit] table taken out of a project without moving its lines, the values keys
// hold, a table value set by index, and the fitted project read back.
#include "src/fit/noise.h"
#include "src/fit/project.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quon;
using namespace quon::fit;
using quontest::TempDir;
using quontest::write_file;

namespace {

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(FitOptions, FreeKeysWithStartsAndBounds) {
    struct Case {
        const char* text;
        const char* key;
        bool start, bounds;
        double value, lo, hi;
    };
    const Case cases[] = {
        {"ventilation.air_changes_per_h", "ventilation.air_changes_per_h", false, false, 0, 0, 0},
        {"deposition.multiplier=1.5", "deposition.multiplier", true, false, 1.5, 0, 0},
        {"deposition.multiplier=1.5:0.1:10", "deposition.multiplier", true, true, 1.5, 0.1, 10},
        {"deposition.table.rate_per_h[3]:0:2", "deposition.table.rate_per_h[3]", false, true, 0, 0,
         2},
        {"air.temperature_K=-3:-10:5", "air.temperature_K", true, true, -3, -10, 5},
    };
    for (const Case& c : cases) {
        const FreeParameter f = parse_free(c.text);
        EXPECT_EQ(f.key, c.key);
        EXPECT_EQ(f.has_start, c.start) << c.text;
        EXPECT_EQ(f.has_bounds, c.bounds) << c.text;
        if (c.start) {
            EXPECT_EQ(f.start, c.value);
        }
        if (c.bounds) {
            EXPECT_EQ(f.lower, c.lo);
            EXPECT_EQ(f.upper, c.hi);
        }
    }
    const std::pair<const char*, const char*> bad[] = {
        {"=2", "--free =2: give the key to fit: KEY[=START][:LO:HI], for example "
               "ventilation.air_changes_per_h=1:0.01:20"},
        {"k=abc", "--free k=abc: the start \"abc\" is not a number"},
        {"k=2:1", "--free k=2:1: bounds are written :LO:HI, for example k=1:0.01:20"},
        {"k=1:3:1",
         "--free k=1:3:1: the bounds are inverted: the lower 3 is not below the upper 1"},
        {"k=5:1:3", "--free k=5:1:3: the start 5 lies outside its bounds 1 to 3"},
        {"k:1:x", "--free k:1:x: the upper bound \"x\" is not a number"},
    };
    for (const auto& [text, message] : bad) EXPECT_EQ(refusal([&] { parse_free(text); }), message);
}

TEST(FitOptions, NoiseModelsAndTheirRefusals) {
    EXPECT_EQ(parse_noise("relative").level, 1);
    EXPECT_FALSE(parse_noise("relative").level_given);
    EXPECT_EQ(parse_noise("relative:0.05").level, 0.05);
    EXPECT_EQ(parse_noise("absolute:2").kind, Noise::Kind::absolute);
    const Noise c = parse_noise("counting:1.5:60");
    EXPECT_EQ(c.kind, Noise::Kind::counting);
    EXPECT_EQ(sampled_cm3(c), 1500.0); // 1.5 L/min for a minute
    for (const char* bad : {"relative:0", "absolute", "counting:1", "gaussian:1", "absolute:-1"})
        EXPECT_EQ(refusal([&] { parse_noise(bad); }).rfind(std::string("--noise ") + bad, 0), 0u)
            << bad;
}

TEST(FitOptions, EachNoiseWeighsAndItsInverseGivesTheValueBack) {
    // relative: (ln y - ln m) / R; absolute: (y - m) / A; counting: 2 (sqrt(y V + 3/8) -
    // sqrt(m V + 3/8)), V the sampled volume times the channel's width.
    const Noise kinds[] = {parse_noise("relative:0.1"), parse_noise("absolute:20"),
                           parse_noise("counting:1:10")};
    double r = 0;
    ASSERT_TRUE(weighted_residual(kinds[0], 110, 100, 1, r));
    EXPECT_NEAR(r, std::log(1.1) / 0.1, 1e-14);
    ASSERT_TRUE(weighted_residual(kinds[1], 110, 100, 1, r));
    EXPECT_NEAR(r, 0.5, 1e-14);
    ASSERT_TRUE(weighted_residual(kinds[2], 0.5, 0.3, 0.2, r));
    const double v = 1000.0 / 60 * 10 * 0.2;
    EXPECT_NEAR(r, 2 * (std::sqrt(0.5 * v + 0.375) - std::sqrt(0.3 * v + 0.375)), 1e-13);
    EXPECT_FALSE(weighted_residual(kinds[0], 110, 0, 1, r)); // no logarithm of 0
    for (const Noise& n : kinds)
        for (double rr : {-1.3, 0.0, 2.1}) {
            const double y = simulated_value(n, 40, rr, 0.5);
            double back = 0;
            ASSERT_TRUE(weighted_residual(n, y, 40, 0.5, back));
            EXPECT_NEAR(back, rr, 1e-12) << n.text;
        }
}

const char* kProject = R"(format = 1
[grid]
bins = 20
first_diameter_um = 0.01
volume_ratio = 2.0

[fit]
noise = "relative:0.05"
free = ["deposition.table.rate_per_h[2]=0.3:0:5"]

[[fit.experiment]]
name = "one"
data = "a.csv"
set = {"ventilation.air_changes_per_h" = 2, "filter.schedule" = [[0, 0]]}
own = ["deposition.table.rate_per_h[2]"]

[time]
step_s = 10.0
duration_s = 600.0
[deposition]
model = "table"
table = "rates.csv"
[[source]]
name = "pan"
number_rate_per_s = 1e9
gmd_um = 0.05
gsd = 1.6
[zone]
volume_m3 = 30
)";

TEST(FitProject, TheFitTableIsReadAndLeftOutWithTheLinesInPlace) {
    TempDir dir;
    write_file(dir.file("rates.csv"), "diameter_um,rate_per_h\n0.02,0.5\n0.2,0.7\n2,1.1\n");
    write_file(dir.file("room.toml"), kProject);
    const FitOptions o = read_fit_table(dir.file("room.toml"));
    ASSERT_EQ(o.experiments.size(), 1u);
    EXPECT_EQ(o.experiments[0].data, dir.file("a.csv"));
    // An inline table's keys come in their sorted order.
    EXPECT_EQ(o.experiments[0].sets, (std::vector<std::string>{"filter.schedule=[[0, 0]]",
                                                               "ventilation.air_changes_per_h=2"}));
    EXPECT_EQ(o.free[0].key, "deposition.table.rate_per_h[2]");
    EXPECT_EQ(o.noise.level, 0.05);

    // A refusal after the [fit] table names its own line of the file.
    std::string text = kProject;
    text.replace(text.find("volume_m3 = 30"), 14, "volume_m3 = -30");
    write_file(dir.file("bad.toml"), text);
    const ProjectTemplate t = ProjectTemplate::from_file(dir.file("bad.toml"));
    EXPECT_EQ(refusal([&] { t.load({}); }).rfind(dir.file("bad.toml") + ":29: zone.volume_m3", 0),
              0u)
        << refusal([&] { t.load({}); });

    const std::pair<const char*, const char*> bad[] = {
        {"noise = \"relative:0.05\"", "noize = 1"},
        {"[[fit.experiment]]\nname = \"one\"\n",
         "data = \"b.csv\"\n[[fit.experiment]]\nname = \"one\"\n"},
    };
    const char* messages[] = {
        ":8: fit.noize is not a key of [fit]; did you mean fit.noise?",
        ":12: give the data either as fit.data or as [[fit.experiment]] entries, not both",
    };
    for (std::size_t i = 0; i < 2; ++i) {
        std::string t2 = kProject;
        t2.replace(t2.find(bad[i].first), std::string(bad[i].first).size(), bad[i].second);
        write_file(dir.file("t.toml"), t2);
        EXPECT_EQ(refusal([&] { read_fit_table(dir.file("t.toml")); }),
                  dir.file("t.toml") + messages[i]);
    }
}

TEST(FitProject, KeysHoldTheirValuesAndATableValueIsSetByIndex) {
    TempDir dir;
    write_file(dir.file("rates.csv"), "diameter_um,rate_per_h\n0.02,0.5\n0.2,0.7\n2,1.1\n");
    write_file(dir.file("room.toml"), kProject);
    ProjectTemplate t = ProjectTemplate::from_file(dir.file("room.toml"));
    EXPECT_EQ(t.value_of("source.pan.number_rate_per_s", {}), 1e9);
    EXPECT_EQ(t.value_of("source.gmd_um", {}), 0.05);
    EXPECT_EQ(t.value_of("zone.volume_m3", {"zone.volume_m3=12"}), 12);
    EXPECT_FALSE(t.value_of("deposition.multiplier", {}).has_value());
    EXPECT_EQ(t.value_of("deposition.table.rate_per_h[3]", {}), 1.1);

    const std::string key = "deposition.table.rate_per_h[2]";
    t.prepare_key(key, "0.3", {});
    const Project p = t.load({key + "=0.25"});
    EXPECT_EQ(p.inputs.zones[0].measured_deposition.table.value,
              (std::vector<double>{0.5, 0.25, 1.1}));
    EXPECT_EQ(refusal([&] { t.prepare_key("deposition.table.rate_per_h[4]", "1", {}); }),
              "--set deposition.table.rate_per_h[4]=1: deposition.table.rate_per_h[4]: the table "
              "of deposition.table has 3 rows; give an index from 1 to 3");
    EXPECT_EQ(refusal([&] { t.load({key + "=-1"}); }),
              "--set " + key +
                  "=-1: rate_per_h = -1 in the table of deposition.table is not "
                  "allowed; it must be 0 or above");

    // The fitted project in another folder: the table written anew beside it, and the
    // project's own tables found from there.
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    std::vector<std::pair<std::string, std::string>> tables;
    const std::string text =
        t.fitted_text({key + "=0.25", "source.pan.number_rate_per_s=2.5e9"}, out, "fitted", tables);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].first, "fitted.deposition.csv");
    EXPECT_EQ(tables[0].second, "diameter_um,rate_per_h\n0.02,0.5\n0.2,0.25\n2,1.1\n");
    write_file(out + "/" + tables[0].first, tables[0].second);
    write_file(out + "/fitted.toml", text);
    const Project back = load_project(out + "/fitted.toml");
    EXPECT_EQ(back.inputs.zones[0].sources[0].number_rate_per_s, 2.5e9);
    EXPECT_EQ(back.inputs.zones[0].measured_deposition.table.value[1], 0.25);
    EXPECT_EQ(text.rfind("format = 1\n", 0), 0u);
    EXPECT_EQ(text.find("[fit]"), std::string::npos);
}

} // namespace
