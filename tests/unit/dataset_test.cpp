// The description of the netCDF files: the names of a sweep's varied keys, the time coordinate
// a sweep's cases share or do not, the checks of a variable's shape, and the warnings read back
// from a case's run.json.
#include "quon/dataset.h"
#include "src/research/output/columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

const quon::DatasetVariable* find(const quon::Dataset& d, const std::string& name) {
    for (const quon::DatasetVariable& v : d.variables)
        if (v.name == name) return &v;
    return nullptr;
}

std::string attribute(const quon::DatasetVariable& v, const std::string& name) {
    for (const quon::DatasetAttribute& a : v.attributes)
        if (a.name == name) return a.text;
    return "(none)";
}

TEST(Dataset, VariedKeysGetNamesXarrayOffersAsAttributes) {
    const struct {
        std::string key;
        std::vector<std::string> taken;
        std::string name;
    } cases[] = {
        {"ventilation.air_changes_per_h", {}, "ventilation_air_changes_per_h"},
        {"source.1.number_rate_per_s", {}, "source_1_number_rate_per_s"},
        {"zone.\"my room\".volume_m3", {}, "zone__my_room__volume_m3"},
        {"2nd.key", {}, "_2nd_key"},
        {"", {}, "_"},
        {"a.b", {"a_b"}, "a_b_2"},
        {"a-b", {"a_b", "a_b_2"}, "a_b_3"},
        {"status", {"case", "status", "warnings"}, "status_2"},
    };
    for (const auto& c : cases) EXPECT_EQ(quon::sweep_variable_name(c.key, c.taken), c.name);
}

// Two keys, one numeric, one a word; three cases: two done over times given, one refused.
quon::MergedSweep sweep_of(std::vector<double> times0, std::vector<double> times2) {
    quon::MergedSweep m;
    m.keys = {"time.duration_s", "deposition.model"};
    m.values = {{"1200", "none"}, {"1200", "lai-nazaroff"}, {"600", "none"}};
    m.columns = {"time_s", "number_cm3"};
    const auto rows = [](const std::vector<double>& times) {
        std::vector<std::vector<double>> r;
        for (double t : times) r.push_back({t, 1000 - t});
        return r;
    };
    m.cases.resize(3);
    m.cases[0] = {"done", "first\nsecond", rows(times0), {}, {}, {}};
    m.cases[1].status = "refused";
    m.cases[2] = {"done", "", rows(times2), {}, {}, {}};
    return m;
}

TEST(Dataset, SweepSharesATimeCoordinateOnlyWhenEveryCasesTimesBeginTheLongest) {
    const quon::Dataset shared = describe_sweep(sweep_of({0, 600, 1200}, {0, 600}));
    quon::check_dataset(shared);
    const quon::DatasetVariable* time = find(shared, "time");
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->values, (std::vector<double>{0, 600, 1200}));
    EXPECT_EQ(attribute(*time, "units"), "s");
    // The shorter case is NaN after its end, the refused one throughout.
    const quon::DatasetVariable* number = find(shared, "total_number_cm3");
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->dims, (std::vector<std::string>{"case", "time"}));
    EXPECT_EQ(number->values[2 * 3 + 1], 400); // case 2 at 600 s
    EXPECT_TRUE(std::isnan(number->values[8]) && std::isnan(number->values[3]));

    EXPECT_EQ(find(describe_sweep(sweep_of({0, 600, 1200}, {0, 700})), "time"), nullptr);
    EXPECT_EQ(find(describe_sweep(sweep_of({0, 600}, {0, 600, 1200})), "time")->values.size(), 3u);
}

TEST(Dataset, SweepKeysWarningsAndStatusAsTheyReadInXarray) {
    const quon::Dataset d = describe_sweep(sweep_of({0, 600, 1200}, {0, 600}));
    const quon::DatasetVariable* duration = find(d, "time_duration_s");
    const quon::DatasetVariable* model = find(d, "deposition_model");
    ASSERT_TRUE(duration != nullptr && model != nullptr);
    EXPECT_EQ(duration->type, quon::DatasetType::float64);
    EXPECT_EQ(duration->values, (std::vector<double>{1200, 1200, 600}));
    EXPECT_EQ(attribute(*duration, "key"), "time.duration_s");
    EXPECT_EQ(model->type, quon::DatasetType::text);
    EXPECT_EQ(model->texts, (std::vector<std::string>{"none", "lai-nazaroff", "none"}));
    // Every series variable is labelled by the case and the varied values.
    EXPECT_EQ(attribute(*find(d, "time_s"), "coordinates"),
              "case time_duration_s deposition_model");
    const quon::DatasetVariable* warnings = find(d, "warnings");
    ASSERT_NE(warnings, nullptr);
    EXPECT_EQ(warnings->type, quon::DatasetType::text);
    EXPECT_EQ(warnings->texts, (std::vector<std::string>{"first\nsecond", "", ""}));
    EXPECT_EQ(find(d, "status")->texts, (std::vector<std::string>{"done", "refused", "done"}));
}

TEST(Dataset, ValuesThatDoNotFillTheShapeAreRefusedByName) {
    quon::Dataset d;
    d.dims = {{"time", 2}, {"bin", 3}};
    quon::DatasetVariable v;
    v.name = "number_cm3";
    v.dims = {"time", "bin"};
    v.values.assign(6, 1.0);
    d.variables.push_back(v);
    EXPECT_NO_THROW(quon::check_dataset(d));
    const struct {
        std::vector<std::string> dims;
        std::size_t values;
        quon::DatasetType type;
        std::string message;
    } cases[] = {
        {{"time", "bin"}, 5, quon::DatasetType::float64, "number_cm3 holds 5 values for 6"},
        {{"time", "zone"}, 6, quon::DatasetType::float64, "over dimension zone, which it lacks"},
        {{"time"}, 2, quon::DatasetType::text, "number_cm3 holds 0 values for 2"},
    };
    for (const auto& c : cases) {
        d.variables[0].dims = c.dims;
        d.variables[0].values.assign(c.values, 1.0);
        d.variables[0].type = c.type;
        try {
            quon::check_dataset(d);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    d.variables[0] = v;
    d.variables[0].type = quon::DatasetType::int32;
    d.variables[0].values[4] = 0.5;
    EXPECT_THROW(quon::check_dataset(d), std::invalid_argument);
}

// The warnings of a case's run.json read back as the run had them, whatever their characters;
// a project text that quotes the key itself does not mislead the reader.
TEST(Dataset, WarningsReadBackFromRunJson) {
    quon::Series s;
    s.project_text = "\"warnings\": [\"not one\"]\n";
    s.warnings = {"plain", "quote \" backslash \\ tab\t line\nfeed", "\x01\x1f control",
                  "caf\xC3\xA9 \xF0\x9F\x98\x80", ""};
    std::ostringstream json;
    quon::write_run_json(s, quon::RunFacts{}, json);
    std::vector<std::string> back;
    ASSERT_TRUE(quon::output::read_json_strings(json.str(), "warnings", back));
    EXPECT_EQ(back, s.warnings);
    ASSERT_TRUE(quon::output::read_json_strings("{\n  \"warnings\": [\"\\ud83d\\ude00\\u00e9\"]\n}",
                                                "warnings", back));
    EXPECT_EQ(back, std::vector<std::string>{"\xF0\x9F\x98\x80\xC3\xA9"});
    EXPECT_FALSE(quon::output::read_json_strings("{\n  \"files\": []\n}", "warnings", back));
    EXPECT_FALSE(
        quon::output::read_json_strings("{\n  \"warnings\": [\"open\n}", "warnings", back));
}

} // namespace
