// Model record and workspace: the initial input values, the bytes allocate_arrays takes and the
// record gives back per deposition method, its log lines, and the final balance of a run.
#include "quon/run.h"
#include "src/model/run_record.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace quontest;

namespace {

class Workspace : public StageTest {
  protected:
    void SetUp() override {
        r.in.component_count = 1; // as the loader leaves it
        r.ctx.log_mode = 1;
    }
};

TEST(ModelRecord, InitialValues) {
    const quon::Inputs m;
    EXPECT_EQ(m.temperature_k, 298.15);
    EXPECT_EQ(m.pressure_atm, 1.0);
    EXPECT_EQ(m.zones[0].distribution, quon::Distribution::lognormal);
    EXPECT_EQ(m.bin_count, 70);
    EXPECT_EQ(m.first_radius_cm, 0.006);
    EXPECT_EQ(m.volume_ratio, 1.5);
    EXPECT_EQ(m.density_g_cm3, 1.0);
    EXPECT_EQ(m.zones[0].gmd_um, 0.02);
    EXPECT_EQ(m.zones[0].gsd, 1.4);
    EXPECT_EQ(m.zones[0].number_cm3, 1000000.0);
    EXPECT_EQ(m.component_count, 0);
    EXPECT_EQ(m.step_s + m.duration_s + m.zones[0].floor_m2 + m.zones[0].wall_m2 +
                  m.zones[0].volume_m3 + m.zones[0].air_changes_per_s +
                  m.zones[0].friction_velocity_m_s + m.zones[0].free_stream_velocity_m_s +
                  m.zones[0].characteristic_length_m,
              0.0);
    EXPECT_EQ(m.zones[0].deposition, quon::Deposition::none);
    EXPECT_EQ(m.kernel, quon::Kernel::none);
    EXPECT_EQ(m.detail_bits, 0);
    EXPECT_FALSE(quon::has_extensions(m, m.zones[0]));
    EXPECT_EQ(m.zones.size(), 1u);
    const quon::Air air;
    EXPECT_EQ(air.viscosity_g_cm_s + air.density_g_cm3 + air.kinematic_viscosity_cm2_s +
                  air.thermal_speed_cm_s + air.mean_free_path_cm,
              0.0);
    const quon::Grid grid;
    EXPECT_FALSE(grid.radius_cm.allocated());
    EXPECT_FALSE(grid.gain_fraction.allocated());
}

// 8 bin vectors of 560, _jbins 560 + 19600, _floss 560 + 39200, _jbinik 560 + 39200 + 1372000,
// _fink 560 + 39200 + 2744000, _rrate 560 + 39200, _beta 560, _concV 72 * 8, _concN 560,
// _distrib 71 * 8, _concDep and _concAcr 560 each: 4303064; methods 1 and 2 add 7 * 560.
TEST_F(Workspace, BytesPerDepositionMethod) {
    const struct {
        int method;
        std::uint64_t bytes;
        bool settling;
    } cases[] = {{0, 4303064, false},
                 {1, 4306984, true},
                 {2, 4306984, true},
                 {3, 4303064, false},
                 {4, 4303064, false}};
    for (const auto& c : cases) {
        r.reset();
        r.in.component_count = 1;
        r.in.zones[0].deposition = static_cast<quon::Deposition>(c.method);
        const std::uint64_t allocated = r.ctx.ledger.allocated, freed = r.ctx.ledger.freed;
        r.allocate();
        EXPECT_EQ(r.out, "") << "no log line without bit 1";
        EXPECT_EQ(r.ctx.ledger.allocated - allocated, c.bytes) << "method " << c.method;
        EXPECT_EQ(r.state.vector_length, 71);
        EXPECT_EQ(r.grid.settling_cm_s.allocated(), c.settling) << "method " << c.method;
        EXPECT_EQ(r.grid.reserved_settling.allocated(), c.settling) << "method " << c.method;
        // _concV reaches index 0; every array starts zero.
        EXPECT_EQ(r.state.volume_conc.min(), 0);
        EXPECT_EQ(&r.state.volume_conc[0], r.state.volume_conc.data());
        EXPECT_EQ(r.state.volume_conc[0] + r.state.volume_conc[71] + r.state.initial_number[71] +
                      r.grid.radius_cm[70] + r.grid.gain_fraction.at(70, 70, 70) +
                      r.grid.partner_count[70][70],
                  0.0);
        r.reset();
        EXPECT_EQ(r.ctx.ledger.freed - freed, c.bytes) << "method " << c.method;
    }
}

TEST_F(Workspace, ArrayInfoNoteWithBitOne) {
    r.ctx.detail_bits = 1 | 4;
    r.allocate();
    EXPECT_EQ(r.out, "NOTE: Array info: _NAERTY = 1 (IAERTY = 10), _IAERO = 71\n\n");
}

TEST_F(Workspace, ManyComponentsWarnAndAllocationGoesOn) {
    r.in.component_count = 11;
    r.in.bin_count = 4;
    const std::uint64_t allocated = r.ctx.ledger.allocated;
    r.allocate();
    EXPECT_EQ(r.out, "WARNING: Potentially excessive array sizes.\n");
    EXPECT_EQ(r.state.vector_length, 45);
    // 8 bins of 32, 2d: 32 + 64 and 32 + 128, 3d: 32 + 128 + 256 and 32 + 128 + 512,
    // _rrate 32 + 128, _beta 32, _concV 46 * 8, _concN 32, _distrib 45 * 8, two of 32.
    EXPECT_EQ(r.ctx.ledger.allocated - allocated,
              256u + 96 + 160 + 416 + 672 + 160 + 32 + 368 + 32 + 360 + 64);
}

// A run whose arrays are taken but that never steps, finished at once.
TEST_F(Workspace, FinishReportsTheFinalBalance) {
    r.in.bin_count = 3;
    quon::Run run(r.ctx, r.in);
    quon::Run::Record& rec = quon::record_of(run);
    quon::allocate_arrays(r.ctx, rec.inputs, rec.grid, rec.zones[0]);
    run.finish();
    const std::string n = std::to_string(static_cast<std::int32_t>(r.ctx.ledger.allocated));
    EXPECT_EQ(r.out, "NOTE: Called finish_quon() with parameter = 0\n"
                     "Final: " +
                         n + " bytes allocated, " + n + " freed, 0 net\n");
    EXPECT_EQ(r.diagnostics, "WARNING  (file heap, line 368)\n MemNet report - Final\n");
}

TEST_F(Workspace, FinishWithBytesLeftListsThem) {
    r.in.bin_count = 3;
    quon::Run run(r.ctx, r.in);
    quon::Run::Record& rec = quon::record_of(run);
    quon::allocate_arrays(r.ctx, rec.inputs, rec.grid, rec.zones[0]);
    const quon::Array<double> kept(r.ctx, 1, 3, "kept");
    run.finish();
    const std::string& out = r.out;
    EXPECT_NE(out.find(" freed, 24 net\n"), std::string::npos) << out;
    const std::size_t note = out.find("\nNOTE: ", out.find("Final: "));
    ASSERT_NE(note, std::string::npos) << "a NOTE line follows the balance";
    EXPECT_NE(out.find("24", note), std::string::npos) << "it says how much is left";
    EXPECT_EQ(out.substr(out.size() - 57),
              "MemList: not tracking allocations.  Recompile heap code.\n");
}

} // namespace
