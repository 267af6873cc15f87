// Air properties at the reference state and the zone completion for Lai/Nazaroff deposition.
#include "quonCommon/error.h"
#include "src/log.h"
#include "src/model.h"
#include "src/quonLibrary.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace quontest;

namespace {

// Every test starts from the built-in model values with the run log in a temporary file and
// diagnostics captured; a FATAL report throws instead of ending the process.
class AirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model = ModelState{};
        diagnostics.clear();
        errorOutputHook = capture_diagnostic;
        errorExitHook = throw_on_exit;
        log_to_tmpfile();
    }
    void TearDown() override {
        log_off();
        errorOutputHook = nullptr;
        errorExitHook = nullptr;
        model = ModelState{};
    }
};

std::string fmt(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

TEST_F(AirTest, ReferenceStateGivesTheTabulatedAirProperties) {
    model.TKELVIN = 298.15;
    model._PATM = 1.0;
    air_properties();
    EXPECT_EQ(fmt("%11.5e", model._AMU), "1.84219e-04");
    EXPECT_EQ(fmt("%11.5e", model._RHO3), "1.18387e-03");
    EXPECT_EQ(fmt("%11.5e", model._VISCOSK), "1.55607e-01");
    EXPECT_EQ(fmt("%11.5e", model._VTHERMG), "4.66848e+04");
    EXPECT_EQ(fmt("%11.5e", model._GMFP), "6.66628e-06");
    EXPECT_EQ(model._VISCOSK, model._AMU / model._RHO3);
    EXPECT_EQ(log_text(), "");
}

TEST_F(AirTest, AnyPrintFlagLogsConstantsAndAir) {
    model._printFlags = 32;
    air_properties();
    EXPECT_EQ(log_text(), "\n===== CONSTANTS =====\n"
                          "kB (BOLTG)            = 1.38066e-16 g-cm**2/s2-K\n"
                          "Runiv (RGAS2)         = 8.20578e-02 L-atm/mol-K\n"
                          "Avagadro (AVG)        = 6.02214e+23 molec./mol\n"
                          "\n===== PROPERTIES OF AIR =====\n"
                          "Tair (TKELVIN)        = 2.98150e+02 K\n"
                          "Patm (_PATM)          = 1.00000e+00 atm\n"
                          "DynVis (_AMU)         = 1.84219e-04 g/cm-s\n"
                          "RHOair (_RHO3)        = 1.18387e-03 g/cm3\n"
                          "KinVis (_VISCOSK)     = 1.55607e-01 cm2/s\n"
                          "ThermSpeed (_VTHERMG) = 4.66848e+04 cm/s\n"
                          "MeanFreePath (_GMFP)  = 6.66628e-06 cm\n");
}

TEST_F(AirTest, LengthFromVolumeThenFrictionFromFreeStream) {
    model._depMethod = 1;
    model._zoneVol = 27;
    model._Ufree = 0.1;
    air_properties();
    zone_properties();
    EXPECT_NEAR(model._Lchar, 3.0, 1e-14);
    // u*^2 = 0.037 U^2 Re^-0.2 with Re = U L / nu = 0.1 * 3 / 1.55607e-5 = 19279.
    EXPECT_NEAR(model._Ufric, 0.0071712, 5e-8);
    EXPECT_EQ(log_text(), "NOTE: Calculated Lchar from Room volume.\n"
                          "NOTE: Calculated Ufric from Ufree.\n"
                          "Ufric = 0.71712 cm/s\n");
    EXPECT_EQ(diagnostics, "");
}

TEST_F(AirTest, GivenLengthAndFrictionAreKept) {
    model._depMethod = 1;
    model._Lchar = 2.5;
    model._Ufric = 0.01;
    model._Ufree = 0.3;
    model._zoneVol = 0;
    air_properties();
    zone_properties();
    EXPECT_EQ(model._Lchar, 2.5);
    EXPECT_EQ(model._Ufric, 0.01);
    EXPECT_EQ(log_text(), "");
}

TEST_F(AirTest, MissingZoneValuesAreFatal) {
    const struct {
        int method;
        double lchar, zoneVol, ufree;
        const char* report;
    } cases[] = {
        // The length is settled first, so a missing free-stream velocity is never reached.
        {2, 0, 0, 0,
         "FATAL  (file quonLibrary, line 484)\n"
         " Cannot calculate Lai/Nazaroff deposition rates. Need zone Vol or Lchar.\n"},
        {1, 0, 0, 0.1,
         "FATAL  (file quonLibrary, line 484)\n"
         " Cannot calculate Lai/Nazaroff deposition rates. Need zone Vol or Lchar.\n"},
        {1, 2.5, 0, 0,
         "FATAL  (file quonLibrary, line 501)\n"
         " Cannot calculate Lai/Nazaroff deposition rates. Need Ufree or Ufric.\n"},
        {2, 0, 27, 0,
         "FATAL  (file quonLibrary, line 501)\n"
         " Cannot calculate Lai/Nazaroff deposition rates. Need Ufree or Ufric.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        model = ModelState{};
        model._depMethod = c.method;
        model._Lchar = c.lchar;
        model._zoneVol = c.zoneVol;
        model._Ufree = c.ufree;
        diagnostics.clear();
        air_properties();
        int code = 0;
        try {
            zone_properties();
        } catch (const FatalExit& e) {
            code = e.code;
        }
        EXPECT_EQ(code, 2);
        EXPECT_EQ(diagnostics, c.report);
        EXPECT_EQ(model._Ufric, 0);
    }
}

TEST_F(AirTest, OtherMethodsLeaveAnEmptyZoneAloneAndPrintIt) {
    for (int method : {0, 3, 4}) {
        SCOPED_TRACE(method);
        log_to_tmpfile();
        model = ModelState{};
        model._depMethod = method;
        model._printFlags = 1;
        zone_properties();
        EXPECT_EQ(model._Lchar, 0);
        EXPECT_EQ(model._Ufric, 0);
        EXPECT_EQ(diagnostics, "");
        EXPECT_EQ(log_text(), "\n===== ZONE PROPERTIES =====\n"
                              "Volume        =  0.0000e+00 m3\n"
                              "Floor area    =  0.0000e+00 m2\n"
                              "Wall area     =  0.0000e+00 m2\n"
                              "Free stream velocity  =  0.0000e+00 m/s\n"
                              "Friction velocity     =  0.0000e+00 m/s\n"
                              "Characteristic length =  0.0000e+00 m\n");
    }
}

} // namespace
