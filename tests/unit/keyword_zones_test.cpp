// Keyword projects of format 2: zones in the order of their names, the near field made into
// two zones and two flows, typed flows, exhausts and flow tables with the air balance, the
// refusals naming key and line, --set on zones, flows and exhausts, the settings a key names,
// and the upgrade of every format-1 project that loads to the same inputs.
#include "quon/keyword.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace quontest;

namespace {

const std::string kSourceDir = QUON_SOURCE_DIR;
const std::string kFixtures = kSourceDir + "/tests/fixtures/keyword";

quon::LoadedProject load(const std::string& text, const std::vector<std::string>& sets = {}) {
    return quon::load_keyword_text(text, "z.toml", kFixtures, sets);
}

std::string refusal(const std::string& text, const std::vector<std::string>& sets = {}) {
    try {
        load(text, sets);
    } catch (const quon::Error& e) {
        return e.what();
    }
    return "";
}

// The global tables on lines 1 to 4; a case's own lines start at line 5.
std::string doc(const std::string& rest) {
    return "format = 2\n"
           "grid = {bins = 10, first_diameter_um = 0.01, volume_ratio = 2}\n"
           "time = {step_s = 1, duration_s = 3600}\n"
           "coagulation = {kernel = \"none\"}\n" +
           rest;
}

std::string hex(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

std::string table_text(const quon::DiameterTable& t) {
    std::string s = "[" + t.path + " " + std::to_string(t.text.size());
    for (std::size_t i = 0; i < t.value.size(); ++i)
        s += " " + hex(t.diameter_um[i]) + ":" + hex(t.value[i]);
    return s + "]";
}

std::string size_text(const quon::SizeDistribution& d) {
    std::string s = d.from_table ? table_text(d.table) : "";
    for (const auto& m : d.modes)
        s += " " + hex(m.number_cm3) + "/" + hex(m.gmd_um) + "/" + hex(m.gsd);
    return s;
}

std::string schedule_text(const quon::Schedule& s) {
    std::string out;
    for (std::size_t i = 0; i < s.time_s.size(); ++i)
        out += " " + hex(s.time_s[i]) + "=" + hex(s.value[i]);
    return out;
}

// Every field of the inputs, to the bit; zone names left out when asked.
std::string describe(const quon::Inputs& in, bool names = true) {
    std::string s;
    const auto add = [&](const std::string& k, const std::string& v) { s += k + "=" + v + "\n"; };
    add("detail", std::to_string(in.detail_bits));
    for (const auto& [k, v] :
         std::vector<std::pair<const char*, double>>{{"T", in.temperature_k},
                                                     {"p", in.pressure_atm},
                                                     {"r1", in.first_radius_cm},
                                                     {"vrat", in.volume_ratio},
                                                     {"rho", in.density_g_cm3},
                                                     {"dt", in.step_s},
                                                     {"T_end", in.duration_s},
                                                     {"every", in.output_every_s}})
        add(k, hex(v));
    add("ints", std::to_string(in.bin_count) + " " + std::to_string(in.component_count) + " " +
                    std::to_string(static_cast<int>(in.kernel)));
    add("outdoor",
        std::to_string(in.outdoor.present) + size_text(in.outdoor.size) + " " +
            hex(in.outdoor.penetration) +
            (in.outdoor.penetration_from_table ? table_text(in.outdoor.penetration_table) : ""));
    for (const quon::ZoneInputs& z : in.zones) {
        add("zone", (names ? z.name : "") + " " + hex(z.floor_m2) + " " + hex(z.wall_m2) + " " +
                        hex(z.ceiling_m2) + " " + hex(z.volume_m3) + " " +
                        hex(z.characteristic_length_m) + " " + hex(z.air_changes_per_s) +
                        schedule_text(z.ventilation_per_h));
        add("deposition", std::to_string(static_cast<int>(z.deposition)) + " " +
                              hex(z.friction_velocity_m_s) + " " + hex(z.free_stream_velocity_m_s) +
                              " " + std::to_string(static_cast<int>(z.measured_deposition.kind)) +
                              " " + hex(z.measured_deposition.rate_per_h) + " " +
                              hex(z.measured_deposition.multiplier) +
                              table_text(z.measured_deposition.table));
        add("initial", std::to_string(z.initial_given) + size_text(z.initial) + " " +
                           std::to_string(static_cast<int>(z.distribution)) + " " + hex(z.gmd_um) +
                           " " + hex(z.gsd) + " " + hex(z.number_cm3));
        for (const quon::Source& x : z.sources)
            add("source", x.name + " " + hex(x.number_rate_per_s) + size_text(x.size) + " " +
                              hex(x.start_s) + " " + hex(x.duration_s) + " " +
                              hex(x.repeat_every_s) + " " + std::to_string(x.repeat_count));
        for (const quon::Filter& f : z.filters)
            add("filter", f.name + " " + hex(f.flow_m3_h) + " " + hex(f.efficiency) +
                              (f.efficiency_from_table ? table_text(f.efficiency_table) : "") +
                              schedule_text(f.on));
    }
    for (const quon::Flow& f : in.flows)
        add("flow", f.name + " " + std::to_string(f.from) + ">" + std::to_string(f.to) + " " +
                        hex(f.flow_m3_h) + schedule_text(f.schedule_m3_h) + " " +
                        std::to_string(f.penetration_given) + hex(f.penetration.value) + " " +
                        hex(f.filter_efficiency.value));
    for (const quon::Exhaust& x : in.exhausts) {
        std::string sources;
        for (const auto& n : x.sources) sources += " " + n;
        add("exhaust", x.name + " " + std::to_string(x.zone) + " " + hex(x.flow_m3_h) + " " +
                           hex(x.capture_efficiency) + sources + schedule_text(x.on) + " " +
                           std::to_string(x.makeup_from));
    }
    return s;
}

// ---- Zones ------------------------------------------------------------------------------------

const char* kKitchen = R"(
[[zone]]
name = "kitchen"
volume_m3 = 25
[zone.ventilation]
air_changes_per_h = 0.5
)";
const char* kLiving = R"(
[[zone]]
name = "living"
volume_m3 = 50
floor_m2 = 20
ceiling_m2 = 18
[zone.initial]
number_cm3 = 1000
gmd_um = 0.05
gsd = 1.6
)";
const char* kAttic = R"(
[[zone]]
name = "attic"
volume_m3 = 40
)";
const char* kNetwork = R"(
[[source]]
name = "pan"
zone = "kitchen"
number_rate_per_s = 1e9
gmd_um = 0.05
gsd = 1.8
[[flow]]
name = "door_out"
from = "kitchen"
to = "living"
flow_m3_h = 100
[[flow]]
name = "door_in"
from = "living"
to = "kitchen"
flow_m3_h = 100
[[exhaust]]
name = "hood"
zone = "kitchen"
flow_m3_h = 200
capture_efficiency = 0.5
sources = ["pan"]
makeup_from = "outdoors"
)";

TEST(Zones, KeptInTheOrderOfTheirNamesWhateverTheFileOrder) {
    const quon::Inputs a = load(doc(std::string(kKitchen) + kLiving + kAttic + kNetwork)).inputs;
    const quon::Inputs b = load(doc(std::string(kAttic) + kLiving + kKitchen + kNetwork)).inputs;
    EXPECT_EQ(describe(a), describe(b));
    ASSERT_EQ(a.zones.size(), 3u);
    EXPECT_EQ(a.format, 2);
    EXPECT_EQ(a.zones[0].name, "attic");
    EXPECT_EQ(a.zones[1].name, "kitchen");
    EXPECT_EQ(a.zones[2].name, "living");
    // Every index refers to that order.
    EXPECT_EQ(a.flows[0].from, 1);
    EXPECT_EQ(a.flows[0].to, 2);
    EXPECT_EQ(a.exhausts[0].zone, 1);
    EXPECT_EQ(a.exhausts[0].makeup_from, quon::outdoors);
    ASSERT_EQ(a.zones[1].sources.size(), 1u);
    EXPECT_EQ(a.zones[1].air_changes_per_s, 0.5 / 3600);
    // The first zone by name holds the legacy start; another zone its one mode.
    EXPECT_EQ(a.zones[0].number_cm3, 0) << "the attic starts empty";
    EXPECT_EQ(a.zones[1].number_cm3, 0) << "a zone without [zone.initial] starts empty";
    EXPECT_TRUE(a.zones[2].initial_given);
    ASSERT_EQ(a.zones[2].initial.modes.size(), 1u);
    EXPECT_EQ(a.zones[2].initial.modes[0].number_cm3, 1000);
    EXPECT_EQ(a.zones[2].ceiling_m2, 18);
    EXPECT_EQ(quon::ceiling_area_m2(a.zones[1]), 0) << "the floor's unless given";
    EXPECT_EQ(a.largest_residual_m3_h, 0);
}

// The air in and out of each zone, from a hand count of the flows.
TEST(Zones, AirBalanceCountsAirChangesFlowsExhaustsAndMakeUp) {
    const quon::Inputs in = load(doc(std::string(kKitchen) + kLiving + kAttic + kNetwork +
                                     "[[exhaust]]\nname = \"fan\"\nzone = \"attic\"\n"
                                     "flow_m3_h = 30\nmakeup_from = \"living\"\n"
                                     "schedule = [[0, 0], [600, 1]]\n"
                                     "[[flow]]\nfrom = \"outdoors\"\nto = \"living\"\n"
                                     "schedule = [[0, 0], [600, 30]]\n"))
                                .inputs;
    const std::vector<quon::AirBalanceAt> b = quon::air_balance(in);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].time_s, 600);
    // Kitchen: 12.5 each way by its air change, 100 from the living room, 200 of make-up in;
    // 100 to the living room and 200 up the hood out.
    EXPECT_DOUBLE_EQ(b[0].zones[1].in_m3_h, 312.5);
    EXPECT_DOUBLE_EQ(b[0].zones[1].out_m3_h, 312.5);
    // Living room at 600 s: 100 from the kitchen and 30 from outdoors in; 100 to the kitchen
    // and 30 of make-up to the attic out.
    EXPECT_DOUBLE_EQ(b[1].zones[2].in_m3_h, 130);
    EXPECT_DOUBLE_EQ(b[1].zones[2].out_m3_h, 130);
    EXPECT_DOUBLE_EQ(b[1].zones[0].out_m3_h, 30);
}

// ---- The near field -------------------------------------------------------------------------

TEST(NearField, HemisphereInARoomOfOneHundredCubicMetres) {
    const quon::LoadedProject p =
        quon::load_keyword_project(kFixtures + "/near-field-closed-form.toml");
    const quon::Inputs& in = p.inputs;
    ASSERT_EQ(in.zones.size(), 2u);
    const quon::ZoneInputs& near = in.zones[0];
    const quon::ZoneInputs& far = in.zones[1];
    EXPECT_EQ(near.name, "near_field");
    EXPECT_EQ(far.name, "room");
    // 2/3 pi (1 m)^3 = 2.0943951 m3; the room keeps the rest.
    EXPECT_NEAR(near.volume_m3, 2.0943951, 1e-7);
    EXPECT_NEAR(far.volume_m3, 97.9056049, 1e-7);
    EXPECT_EQ(near.volume_m3 + far.volume_m3, 100);
    // The far field's supply and exhaust stay 12 air changes of the whole room: 1200 m3/h.
    EXPECT_NEAR(far.air_changes_per_s * 3600 * far.volume_m3, 1200, 1e-9);
    EXPECT_EQ(near.air_changes_per_s, 0);
    ASSERT_EQ(in.flows.size(), 2u);
    EXPECT_EQ(in.flows[0].from, 0);
    EXPECT_EQ(in.flows[0].to, 1);
    EXPECT_EQ(in.flows[1].from, 1);
    EXPECT_EQ(in.flows[1].to, 0);
    EXPECT_EQ(in.flows[0].flow_m3_h, 300);
    EXPECT_EQ(in.flows[1].flow_m3_h, 300);
    ASSERT_EQ(near.sources.size(), 1u) << "sources are in the near field by default";
    EXPECT_NEAR(near.sources[0].number_rate_per_s * 60, 1e8, 1e-3);
    EXPECT_TRUE(far.sources.empty());
    EXPECT_EQ(near.floor_m2 + near.wall_m2 + near.ceiling_m2, 0) << "no surfaces unless given";
    EXPECT_EQ(in.kernel, quon::Kernel::none);
    EXPECT_TRUE(in.near_field.present);
    EXPECT_EQ(in.near_field.room_volume_m3, 100);
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0].message;
}

TEST(NearField, ExchangeFromTheFreeSurfaceAndTheAirSpeed) {
    const std::string room = "[[zone]]\nname = \"shop\"\nvolume_m3 = 200\nfloor_m2 = 80\n"
                             "[zone.ventilation]\nair_changes_per_h = 3\n";
    const struct {
        std::string near_field;
        double volume_m3, exchange_m3_h;
    } cases[] = {
        // beta = 1/2 x 2 pi (1 m)^2 x 0.05 m/s x 3600 s/h = 565.487 m3/h
        {"hemisphere_radius_m = 1\nair_speed_m_s = 0.05\n", 2.0943951, 565.48668},
        // a box of 2 x 1 x 1 m with 5 m2 open to the room at 0.1 m/s: 900 m3/h
        {"box_m = [2, 1, 1]\nfree_surface_m2 = 5\nair_speed_m_s = 0.1\n", 2, 900},
        {"volume_m3 = 1.5\nexchange_m3_h = 120\nfloor_m2 = 1\n", 1.5, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.near_field);
        const quon::Inputs in = load(doc(room + "[near_field]\n" + c.near_field)).inputs;
        EXPECT_NEAR(in.zones[0].volume_m3, c.volume_m3, 1e-7);
        EXPECT_NEAR(in.flows.at(0).flow_m3_h, c.exchange_m3_h, 1e-5);
        EXPECT_EQ(in.zones[1].floor_m2, 80) << "the far field keeps the room's surfaces";
        EXPECT_NEAR(in.zones[1].air_changes_per_s * 3600 * in.zones[1].volume_m3, 600, 1e-9);
    }
}

// ---- Flow tables -------------------------------------------------------------------------------

const char* kHallOffice = R"(
[[zone]]
name = "hall"
volume_m3 = 40
[[zone]]
name = "office"
volume_m3 = 60
)";

TEST(FlowTables, RowsHoldUntilTheirPathsNextRowAndTheResidualIsRecorded) {
    const quon::Inputs in =
        load(doc(std::string(kHallOffice) +
                 "[[flow_table]]\nfile = \"airflows.csv\"\nbalance_with = \"office\"\n"))
            .inputs;
    ASSERT_EQ(in.flow_tables.size(), 1u);
    const quon::FlowTable& t = in.flow_tables[0];
    ASSERT_EQ(t.rows.size(), 6u);
    EXPECT_EQ(t.rows[3].time_s, 600);
    EXPECT_EQ(t.rows[3].from, quon::outdoors);
    EXPECT_EQ(t.rows[3].to, 0);
    EXPECT_EQ(t.balance_with, 1);
    EXPECT_EQ(t.balance_tolerance, 1e-3);
    EXPECT_EQ(t.text, read_file(kFixtures + "/airflows.csv"));
    // At 600 s the hall takes 150.05 in and sends 150 on: 0.05 m3/h, within 1e-3 of 150.05.
    EXPECT_NEAR(t.largest_residual_m3_h, 0.05, 1e-9);
    const auto b = quon::air_balance(in);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].zones[0].flow_table, 0);
    EXPECT_DOUBLE_EQ(b[1].zones[1].in_m3_h, 150);

    // The same flows held to a tighter tolerance are refused, with the zone, time and sums.
    EXPECT_EQ(refusal(doc(std::string(kHallOffice) +
                          "[[flow_table]]\nfile = \"airflows.csv\"\nbalance_tolerance = 1e-4\n")),
              "z.toml:13: zone \"hall\" is out of balance at 600 s: 150.05 m3/h flow in and 150 "
              "m3/h flow out, beyond 0.0001 of the larger; give the flow that is missing (no flow "
              "is made up silently)");
}

TEST(FlowTables, MassFlowsNeedTheAirDensityTheProgramUsed) {
    const std::string base =
        doc(std::string(kHallOffice) + "[[flow_table]]\nfile = \"airflows-kg.csv\"\n");
    EXPECT_EQ(refusal(base).substr(0, 53), "z.toml:12: flow_table.file gives flows in kg/s; give ");
    const quon::Inputs in = load(base + "air_density_kg_m3 = 1.2\n").inputs;
    // 0.012 kg/s / 1.2 kg/m3 = 0.01 m3/s = 36 m3/h.
    EXPECT_NEAR(in.flow_tables[0].rows[0].flow_m3_h, 36, 1e-12);
    EXPECT_EQ(in.flow_tables[0].air_density_kg_m3, 1.2);
}

// ---- Refusals and the warning -------------------------------------------------------------------

TEST(ZoneRefusals, NameTheKeyAndTheLine) {
    const std::string two = std::string(kKitchen) + kLiving; // lines 5-10 and 11-20
    const struct {
        const char* what;
        std::string text, message;
    } cases[] = {
        {"format-1 table at the top",
         doc(std::string(kKitchen) + "[ventilation]\nair_changes_per_h = 1\n"),
         "z.toml:11: ventilation belongs to a zone in format 2: write it as [zone.ventilation]"},
        {"[zone] as a table", doc("[zone]\nvolume_m3 = 3\n"),
         "z.toml:5: zone must be an array of tables, written [[zone]] with a name for each zone"},
        {"no zone", doc(""), "z.toml: zone is missing; format 2 needs at least one [[zone]]"},
        {"zone without a name", doc("[[zone]]\nvolume_m3 = 3\n"),
         "z.toml:5: zone.name is missing; it is required (the zone's name)"},
        {"duplicate names", doc(std::string(kKitchen) + kKitchen),
         "z.toml:13: zone.name = \"kitchen\" is used twice; names must differ"},
        {"name outdoors", doc("[[zone]]\nname = \"outdoors\"\n"),
         "z.toml:6: zone.name = \"outdoors\" is not allowed; \"outdoors\", \"building\" and the "
         "keys of [[zone]] name no zone"},
        {"name a key of the zone", doc("[[zone]]\nname = \"volume_m3\"\n"),
         "z.toml:6: zone.name = \"volume_m3\" is not allowed; \"outdoors\""},
        {"name not an identifier", doc("[[zone]]\nname = \"Kitchen\"\n"),
         "z.toml:6: zone.name = \"Kitchen\" is not allowed; a zone's name starts with a small "
         "letter"},
        {"zero volume with several zones",
         doc(std::string(kKitchen) + "[[zone]]\nname = \"hall\"\n"),
         "z.toml:11: zone.volume_m3 = 0 is not allowed; a zone of a project with several zones "
         "needs a volume above 0"},
        {"negative volume", doc("[[zone]]\nname = \"hall\"\nvolume_m3 = -2\n"),
         "z.toml:7: zone.volume_m3 = -2 is not allowed; it must be 0 or above"},
        {"unknown zone in a flow",
         doc(two + "[[flow]]\nfrom = \"kitchn\"\nto = \"living\"\nflow_m3_h = 1\n"),
         "z.toml:22: flow.from = \"kitchn\" is not allowed; it names no zone (did you mean "
         "\"kitchen\"?)"},
        {"flow to itself",
         doc(two + "[[flow]]\nfrom = \"kitchen\"\nto = \"kitchen\"\nflow_m3_h = 1\n"),
         "z.toml:23: flow.to = \"kitchen\" is not allowed; a flow runs from one place to another"},
        {"unbalanced zone",
         doc(two + "[[flow]]\nfrom = \"kitchen\"\nto = \"living\"\nflow_m3_h = 40\n"),
         "z.toml:6: zone \"kitchen\" is out of balance at 0 s: 12.5 m3/h flow in and 52.5 m3/h "
         "flow out, beyond 1e-09 of the larger"},
        {"source in no zone",
         doc(two + "[[source]]\nnumber_rate_per_s = 1\ngmd_um = 0.1\ngsd = 1.5\n"),
         "z.toml:21: source.zone is missing; it is required when the project has several zones"},
        {"penetration from a zone",
         doc(two +
             "[[flow]]\nfrom = \"kitchen\"\nto = \"outdoors\"\nflow_m3_h = 1\n"
             "penetration = 0.5\n[[flow]]\nfrom = \"outdoors\"\nto = \"kitchen\"\nflow_m3_h = 1\n"),
         "z.toml:25: flow.penetration is not allowed; only a flow from outdoors has a penetration"},
        {"exhaust naming another zone's source",
         doc(two + "[[source]]\nname = \"pan\"\nzone = \"living\"\nnumber_rate_per_s = 1\n"
                   "gmd_um = 0.1\ngsd = 1.5\n[[exhaust]]\nzone = \"kitchen\"\nflow_m3_h = 1\n"
                   "sources = [\"pan\"]\n"),
         "z.toml:30: exhaust.sources names \"pan\", which is no source of zone \"kitchen\""},
        {"near field as large as the room",
         doc(std::string(kAttic) + "[near_field]\nvolume_m3 = 40\nexchange_m3_h = 10\n"),
         "z.toml:10: near_field.volume_m3 = 40 is not allowed; the near field (40 m3) must be "
         "smaller than its room"},
        {"near field without a size",
         doc(std::string(kAttic) + "[near_field]\nexchange_m3_h = 10\n"),
         "z.toml:9: near_field has no size"},
        {"flow table naming no zone",
         doc(std::string(kKitchen) + "[[flow_table]]\nfile = \"airflows.csv\"\n"),
         "airflows.csv:4: to = \"hall\" in the flow table of flow_table.file names no zone"},
        {"format 1 with a flow",
         "format = 1\ngrid = {bins = 10, first_diameter_um = 0.01, volume_ratio = 2}\n"
         "time = {step_s = 1, duration_s = 10}\n[[flow]]\nfrom = \"outdoors\"\n",
         "z.toml:4: flow is a key of format 2; write format = 2 (quon convert --to 2 upgrades a "
         "format-1 project)"},
        {"format 1 with [[zone]]",
         "format = 1\ngrid = {bins = 10, first_diameter_um = 0.01, volume_ratio = 2}\n"
         "time = {step_s = 1, duration_s = 10}\n[[zone]]\nname = \"a\"\n",
         "z.toml:4: zone = an array must be a table ([zone]); several zones need format = 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = refusal(c.text);
        EXPECT_EQ(got.substr(0, c.message.size()), c.message) << got;
    }
}

TEST(ZoneWarnings, ASourceInAZoneWithNoWayOut) {
    const auto p = load(doc("[[zone]]\nname = \"box\"\nvolume_m3 = 1\n[[source]]\n"
                            "number_rate_per_s = 1\ngmd_um = 0.1\ngsd = 1.5\n"));
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_EQ(p.warnings[0].message,
              "z.toml:5: zone \"box\" receives source \"source1\" but no air leaves it and nothing "
              "deposits or filters there: its concentration grows without bound");
    // Any way out takes the warning away.
    for (const char* way : {"[zone.ventilation]\nair_changes_per_h = 0.1\n",
                            "[zone.deposition]\nmodel = \"rate\"\nrate_per_h = 0.1\n"}) {
        const std::string text =
            doc(std::string("[[zone]]\nname = \"box\"\nvolume_m3 = 1\n") + way +
                "[[source]]\nnumber_rate_per_s = 1\ngmd_um = 0.1\ngsd = 1.5\n");
        EXPECT_TRUE(load(text).warnings.empty()) << way;
    }
}

// ---- --set and the settings a key names ---------------------------------------------------------

TEST(ZoneSet, ZonesFlowsAndExhaustsByNameOrNumber) {
    const std::string text = doc(std::string(kKitchen) + kLiving + kAttic + kNetwork);
    const quon::Inputs in =
        load(text, {"zone.kitchen.volume_m3=30", "zone.3.ventilation.air_changes_per_h=1",
                    "flow.door_out.flow_m3_h=80", "flow.2.flow_m3_h=80",
                    "exhaust.hood.capture_efficiency=0.7"})
            .inputs;
    EXPECT_EQ(in.zones[1].volume_m3, 30);
    EXPECT_EQ(in.zones[0].air_changes_per_s, 1 / 3600.0) << "file entry 3 is the attic";
    EXPECT_EQ(in.flows[0].flow_m3_h, 80);
    EXPECT_EQ(in.exhausts[0].capture_efficiency, 0.7);
    EXPECT_EQ(refusal(text, {"zone.volume_m3=3"}),
              "--set zone.volume_m3=3: zone.volume_m3: the project has 3 [[zone]]; name one by its "
              "number from 1 or its name, for example zone.1.volume_m3");
    EXPECT_EQ(refusal(text, {"flow.door.flow_m3_h=3"}),
              "--set flow.door.flow_m3_h=3: flow.door.flow_m3_h: there is no [[flow]] named door "
              "(the project's are named door_out, door_in)");
    // A misspelt key of an entry, with no name before it, is a key, not a name.
    EXPECT_EQ(refusal(text, {"exhaust.capture_efficency=0.5"}),
              "--set exhaust.capture_efficency=0.5: exhaust.capture_efficency is not a known key; "
              "did you mean exhaust.capture_efficiency?");
}

TEST(ZoneSet, KeysOfOneSettingNameItAlike) {
    const std::string one = doc(std::string(kKitchen));
    const auto settings = [&](const std::string& key) {
        return quon::key_settings(one, "z.toml", key);
    };
    EXPECT_EQ(settings("zone.volume_m3"), std::vector<std::string>{"zone.1.volume_m3"});
    EXPECT_EQ(settings("zone.1.volume_m3"), settings("zone.volume_m3"));
    EXPECT_EQ(settings("zone.kitchen.volume_m3"), settings("zone.volume_m3"));
    EXPECT_EQ(settings("zone.kitchen.ventilation.schedule"),
              (std::vector<std::string>{"zone.1.ventilation.schedule",
                                        "zone.1.ventilation.air_changes_per_h"}));
    const std::string rates =
        "format = 1\ngrid = {bins = 10, first_diameter_um = 0.01, volume_ratio = 2}\n"
        "time = {step_s = 1, duration_s = 10}\n"
        "deposition = {model = \"table\", table = \"rates.csv\"}\n";
    const auto element = quon::key_settings(rates, "r.toml", "deposition.table.rate_per_h[3]");
    EXPECT_EQ(element, std::vector<std::string>{"deposition.table.rate_per_h[3]"});
    EXPECT_TRUE(quon::same_setting(element[0], "deposition.table"));
    EXPECT_FALSE(quon::same_setting(element[0], "deposition.table.rate_per_h[4]"));
    EXPECT_FALSE(quon::same_setting("deposition.table", "deposition.tables"));
}

// ---- Format 1 to format 2 -----------------------------------------------------------------------

std::vector<std::string> format_1_projects() {
    std::vector<std::string> out;
    for (const std::string& dir : {kSourceDir + "/examples", kSourceDir + "/bench/keyword-cases",
                                   kSourceDir + "/tests/fixtures/sweep"})
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".toml" &&
                read_file(e.path().string()).find("format = 1") != std::string::npos)
                out.push_back(e.path().string());
    return out;
}

TEST(Upgrade, EveryFormatOneProjectLoadsToTheSameInputsButFormatAndName) {
    const auto paths = format_1_projects();
    ASSERT_GE(paths.size(), 10u);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string text = read_file(path);
        const std::string dir = std::filesystem::path(path).parent_path().string();
        const quon::Inputs one = quon::load_keyword_text(text, path, dir).inputs;
        const std::string upgraded = quon::upgrade_to_format_2(text, path, "kitchen");
        const quon::Inputs two = quon::load_keyword_text(upgraded, path, dir).inputs;
        EXPECT_EQ(two.format, 2);
        EXPECT_EQ(two.zones.at(0).name, "kitchen");
        EXPECT_EQ(describe(one, false), describe(two, false)) << upgraded;
        EXPECT_EQ(upgraded.find("Upgraded to format 2"), std::string::npos)
            << "the layout and comments are kept";
    }
}

TEST(Upgrade, KeepsCommentsAndRewritesAnInlineZoneAfresh) {
    const std::string text = "# a room\nformat = 1\n[grid]\nbins = 5\nfirst_diameter_um = 0.1\n"
                             "volume_ratio = 2\n# the rate\n[ventilation]\nair_changes_per_h = 2\n"
                             "[time]\nstep_s = 1\nduration_s = 5\n[zone]\nvolume_m3 = 9\n";
    EXPECT_EQ(quon::upgrade_to_format_2(text, "a.toml"),
              "# a room\nformat = 2\n[grid]\nbins = 5\nfirst_diameter_um = 0.1\nvolume_ratio = 2\n"
              "\n[[zone]]\nname = \"room\"\nvolume_m3 = 9\n# the rate\n[zone.ventilation]\n"
              "air_changes_per_h = 2\n[time]\nstep_s = 1\nduration_s = 5\n");
    const std::string inline_zone = "format = 1\ngrid = {bins = 5, first_diameter_um = 0.1, "
                                    "volume_ratio = 2}\ntime = {step_s = 1, duration_s = 5}\n"
                                    "zone = {volume_m3 = 9}\n";
    const std::string fresh = quon::upgrade_to_format_2(inline_zone, "b.toml");
    EXPECT_NE(fresh.find("could not be kept"), std::string::npos);
    EXPECT_EQ(load(fresh).inputs.zones.at(0).volume_m3, 9);
    try {
        quon::upgrade_to_format_2(doc(kKitchen), "c.toml");
        FAIL();
    } catch (const quon::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "c.toml:1: only a project of format = 1 is upgraded to format 2");
    }
}

} // namespace
