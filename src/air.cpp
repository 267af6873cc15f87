// Properties of air from temperature and pressure (Sutherland viscosity, ideal-gas density,
// kinetic-theory thermal speed and mean free path), and the zone completion that the
// Lai/Nazaroff deposition methods need: characteristic length and friction velocity.
#include "src/quonLibrary.h"

#include "quonCommon/error.h"
#include "src/log.h"
#include "src/messages.h"
#include "src/model.h"

#include <cmath>

void air_properties() {
    ModelState& m = model;
    const double T = m.TKELVIN;
    const double P = m._PATM;
    // 0.07626132000000001 = 1.8325e-4 g/(cm s) * (296.16 K + 120 K)
    m._AMU = std::pow(T / 296.16, 1.5) * (0.07626132000000001 / (T + 120.0));
    m._RHO3 = (P * 28.9641 * 0.001) / (T * 0.0820578);
    m._VISCOSK = m._AMU / m._RHO3;
    // 1.1045264e-15 = 8 BOLTG; 90.99340377784003 = PI * 28.9641 g/mol
    m._VTHERMG = std::sqrt(T * 1.1045264e-15 * 6.0221367e23 / 90.99340377784003);
    m._GMFP = (m._VISCOSK * 2.0) / m._VTHERMG;

    if (m._printFlags == 0) return;
    log_message(0, 1, "\n===== CONSTANTS =====");
    log_message(0, 1, "kB (BOLTG)            = %11.5e g-cm**2/s2-K", 1.380658e-16);
    log_message(0, 1, "Runiv (RGAS2)         = %11.5e L-atm/mol-K", 0.0820578);
    log_message(0, 1, "Avagadro (AVG)        = %11.5e molec./mol", 6.0221367e23);
    log_message(0, 1, "\n===== PROPERTIES OF AIR =====");
    log_message(0, 1, "Tair (TKELVIN)        = %11.5e K", T);
    log_message(0, 1, "Patm (_PATM)          = %11.5e atm", P);
    log_message(0, 1, "DynVis (_AMU)         = %11.5e g/cm-s", m._AMU);
    log_message(0, 1, "RHOair (_RHO3)        = %11.5e g/cm3", m._RHO3);
    log_message(0, 1, "KinVis (_VISCOSK)     = %11.5e cm2/s", m._VISCOSK);
    log_message(0, 1, "ThermSpeed (_VTHERMG) = %11.5e cm/s", m._VTHERMG);
    log_message(0, 1, "MeanFreePath (_GMFP)  = %11.5e cm", m._GMFP);
}

void zone_properties() {
    ModelState& m = model;
    if (has_settling_arrays(m._depMethod)) {
        if (m._Lchar <= 0) {
            if (m._zoneVol <= 0) {
                error(4, kLibrarySource, kLineNeedVolOrLchar,
                      "Cannot calculate Lai/Nazaroff deposition rates. Need zone Vol or Lchar.",
                      "");
                return;
            }
            m._Lchar = std::pow(m._zoneVol, 0.3333333333333333);
            log_message(1, 1, "Calculated Lchar from Room volume.");
        }
        if (m._Ufric <= 0) {
            if (m._Ufree <= 0) {
                error(4, kLibrarySource, kLineNeedUfreeOrUfric,
                      "Cannot calculate Lai/Nazaroff deposition rates. Need Ufree or Ufric.", "");
                return;
            }
            // Turbulent flat plate: u*^2 = 0.037 U^2 Re^-0.2, viscosity turned into m2/s.
            const double Re = (m._Ufree * m._Lchar) / (m._VISCOSK * 0.0001);
            m._Ufric = std::sqrt(std::pow(Re, -0.2) * (m._Ufree * 0.037 * m._Ufree));
            log_message(1, 1, "Calculated Ufric from Ufree.");
            log_message(0, 1, "Ufric = %g cm/s", m._Ufric * 100.0);
        }
    }

    if (m._printFlags == 0) return;
    log_message(0, 1, "\n===== ZONE PROPERTIES =====");
    log_message(0, 1, "Volume        = %11.4e m3", m._zoneVol);
    log_message(0, 1, "Floor area    = %11.4e m2", m._floorArea);
    log_message(0, 1, "Wall area     = %11.4e m2", m._wallArea);
    log_message(0, 1, "Free stream velocity  = %11.4e m/s", m._Ufree);
    log_message(0, 1, "Friction velocity     = %11.4e m/s", m._Ufric);
    log_message(0, 1, "Characteristic length = %11.4e m", m._Lchar);
}
