// Model record and workspace: the initial values, the bytes alloc_arrays takes and
// free_arrays gives back per deposition method, its log lines, and the final balance.
#include "quonCommon/error.h"
#include "src/log.h"
#include "src/model.h"
#include "src/quonLibrary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

class Workspace : public ::testing::Test {
  protected:
    void SetUp() override {
        model = ModelState{};
        model._NAERTY = 1; // as the loader leaves it
        _logMode = 1;
    }
    void TearDown() override {
        model = ModelState{};
        _logMode = 0;
    }
};

TEST(ModelRecord, InitialValues) {
    const ModelState m;
    EXPECT_EQ(m.TKELVIN, 298.15);
    EXPECT_EQ(m._PATM, 1.0);
    EXPECT_EQ(m._distType, 0);
    EXPECT_EQ(m._iRad, 70);
    EXPECT_EQ(m._rad1, 0.006);
    EXPECT_EQ(m._vRat, 1.5);
    EXPECT_EQ(m._partRho, 1.0);
    EXPECT_EQ(m._geoMean, 0.02);
    EXPECT_EQ(m._geoStdDev, 1.4);
    EXPECT_EQ(m._numConc, 1000000.0);
    EXPECT_EQ(m._NAERTY, 0);
    EXPECT_EQ(m._tStep + m._tSim + m._floorArea + m._wallArea + m._zoneVol + m._ach + m._Ufric +
                  m._Ufree + m._Lchar + m._AMU + m._RHO3 + m._VISCOSK + m._VTHERMG + m._GMFP,
              0.0);
    EXPECT_EQ(m._depMethod + m._kernelType + m._printFlags + m._IAERO, 0);
    EXPECT_EQ(m._radius.block, nullptr);
    EXPECT_EQ(m._fink.block, nullptr);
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
        model = ModelState{};
        model._NAERTY = 1;
        model._depMethod = c.method;
        const std::uint64_t allocated = memAllocated, freed = memFreed;
        ::testing::internal::CaptureStdout();
        alloc_arrays();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no log line without bit 1";
        EXPECT_EQ(memAllocated - allocated, c.bytes) << "method " << c.method;
        EXPECT_EQ(model._IAERO, 71);
        EXPECT_EQ(model._vs.block != nullptr, c.settling) << "method " << c.method;
        EXPECT_EQ(model._partVs.block != nullptr, c.settling) << "method " << c.method;
        // _concV reaches index 0; every array starts zero.
        EXPECT_EQ(model._concV.min, 0);
        EXPECT_EQ(&model._concV[0], model._concV.block);
        EXPECT_EQ(model._concV[0] + model._concV[71] + model._distrib[71] + model._radius[70] +
                      model._fink[70][70][70] + model._jbins[70][70],
                  0.0);
        free_arrays();
        EXPECT_EQ(memFreed - freed, c.bytes) << "method " << c.method;
    }
}

TEST_F(Workspace, ArrayInfoNoteWithBitOne) {
    model._printFlags = 1 | 4;
    ::testing::internal::CaptureStdout();
    alloc_arrays();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "NOTE: Array info: _NAERTY = 1 (IAERTY = 10), _IAERO = 71\n\n");
    free_arrays();
}

TEST_F(Workspace, ManyComponentsWarnAndAllocationGoesOn) {
    model._NAERTY = 11;
    model._iRad = 4;
    const std::uint64_t allocated = memAllocated;
    ::testing::internal::CaptureStdout();
    alloc_arrays();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "WARNING: Potentially excessive array sizes.\n");
    EXPECT_EQ(model._IAERO, 45);
    // 8 bins of 32, 2d: 32 + 64 and 32 + 128, 3d: 32 + 128 + 256 and 32 + 128 + 512,
    // _rrate 32 + 128, _beta 32, _concV 46 * 8, _concN 32, _distrib 45 * 8, two of 32.
    EXPECT_EQ(memAllocated - allocated,
              256u + 96 + 160 + 416 + 672 + 160 + 32 + 368 + 32 + 360 + 64);
    free_arrays();
}

TEST_F(Workspace, FinishReportsTheFinalBalance) {
    model._iRad = 3;
    alloc_arrays();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(finish_quon(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string n = std::to_string(static_cast<std::int32_t>(memAllocated));
    EXPECT_EQ(out, "NOTE: Called finish_quon() with parameter = 0\n"
                   "Final: " +
                       n + " bytes allocated, " + n + " freed, 0 net\n");
    EXPECT_EQ(err, "WARNING  (file heap, line 368)\n MemNet report - Final\n");
}

TEST_F(Workspace, FinishWithBytesLeftListsThem) {
    model._iRad = 3;
    alloc_arrays();
    void* kept = alc_e(24, "kept");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    finish_quon();
    ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    free_tracked(kept, 24);
    EXPECT_NE(out.find(" freed, 24 net\n"), std::string::npos) << out;
    const std::size_t note = out.find("\nNOTE: ", out.find("Final: "));
    ASSERT_NE(note, std::string::npos) << "a NOTE line follows the balance";
    EXPECT_NE(out.find("24", note), std::string::npos) << "it says how much is left";
    EXPECT_EQ(out.substr(out.size() - 57),
              "MemList: not tracking allocations.  Recompile heap code.\n");
}

} // namespace
