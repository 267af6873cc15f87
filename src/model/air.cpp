// Properties of air from temperature and pressure (Sutherland viscosity, ideal-gas density,
// kinetic-theory thermal speed and mean free path), and the zone completion that the
// Lai/Nazaroff deposition methods need: characteristic length and friction velocity.
#include "src/model/stages.h"

#include "quon/constants.h"
#include "src/model/diagnostics.h"
#include "src/model/messages.h"

#include <cmath>

namespace quon {

using namespace constants;

void air_properties(Context& context, const Inputs& in, Air& air) {
    const double T = in.temperature_k;
    const double P = in.pressure_atm;
    air.viscosity_g_cm_s = std::pow(T / sutherland_reference_k, 1.5) *
                           (sutherland_folded / (T + sutherland_constant_k));
    air.density_g_cm3 = (P * air_molar_mass * 0.001) / (T * gas_constant);
    air.kinematic_viscosity_cm2_s = air.viscosity_g_cm_s / air.density_g_cm3;
    air.thermal_speed_cm_s = std::sqrt(T * eight_boltzmann * avogadro / pi_air_molar_mass);
    air.mean_free_path_cm = (air.kinematic_viscosity_cm2_s * 2.0) / air.thermal_speed_cm_s;

    if (context.detail_bits == 0) return;
    Context& c = context;
    log_message(c, Level::plain, true, "\n===== CONSTANTS =====");
    log_message(c, Level::plain, true, "kB (BOLTG)            = %11.5e g-cm**2/s2-K", boltzmann);
    log_message(c, Level::plain, true, "Runiv (RGAS2)         = %11.5e L-atm/mol-K", gas_constant);
    log_message(c, Level::plain, true, "Avagadro (AVG)        = %11.5e molec./mol", avogadro);
    log_message(c, Level::plain, true, "\n===== PROPERTIES OF AIR =====");
    log_message(c, Level::plain, true, "Tair (TKELVIN)        = %11.5e K", T);
    log_message(c, Level::plain, true, "Patm (_PATM)          = %11.5e atm", P);
    log_message(c, Level::plain, true, "DynVis (_AMU)         = %11.5e g/cm-s",
                air.viscosity_g_cm_s);
    log_message(c, Level::plain, true, "RHOair (_RHO3)        = %11.5e g/cm3", air.density_g_cm3);
    log_message(c, Level::plain, true, "KinVis (_VISCOSK)     = %11.5e cm2/s",
                air.kinematic_viscosity_cm2_s);
    log_message(c, Level::plain, true, "ThermSpeed (_VTHERMG) = %11.5e cm/s",
                air.thermal_speed_cm_s);
    log_message(c, Level::plain, true, "MeanFreePath (_GMFP)  = %11.5e cm", air.mean_free_path_cm);
}

void zone_properties(Context& context, const ZoneInputs& in, const Air& air, ZoneValues& zone) {
    zone.characteristic_length_m = in.characteristic_length_m;
    zone.friction_velocity_m_s = in.friction_velocity_m_s;
    if (has_settling_arrays(in.deposition)) {
        if (zone.characteristic_length_m <= 0) {
            if (in.volume_m3 <= 0)
                report(context, level_fatal, library_source, line_need_volume_or_length,
                       "Cannot calculate Lai/Nazaroff deposition rates. Need zone Vol or Lchar.",
                       "");
            zone.characteristic_length_m = std::pow(in.volume_m3, one_third);
            log_message(context, Level::note, true, "Calculated Lchar from Room volume.");
        }
        if (zone.friction_velocity_m_s <= 0) {
            const double U = in.free_stream_velocity_m_s;
            if (U <= 0)
                report(context, level_fatal, library_source, line_need_free_or_friction,
                       "Cannot calculate Lai/Nazaroff deposition rates. Need Ufree or Ufric.", "");
            // Turbulent flat plate: u*^2 = 0.037 U^2 Re^-0.2, viscosity turned into m2/s.
            const double Re =
                (U * zone.characteristic_length_m) / (air.kinematic_viscosity_cm2_s * 0.0001);
            zone.friction_velocity_m_s = std::sqrt(std::pow(Re, -0.2) * (U * 0.037 * U));
            log_message(context, Level::note, true, "Calculated Ufric from Ufree.");
            log_message(context, Level::plain, true, "Ufric = %g cm/s",
                        zone.friction_velocity_m_s * 100.0);
        }
    }

    if (context.detail_bits == 0) return;
    Context& c = context;
    log_message(c, Level::plain, true, "\n===== ZONE PROPERTIES =====");
    log_message(c, Level::plain, true, "Volume        = %11.4e m3", in.volume_m3);
    log_message(c, Level::plain, true, "Floor area    = %11.4e m2", in.floor_m2);
    log_message(c, Level::plain, true, "Wall area     = %11.4e m2", in.wall_m2);
    log_message(c, Level::plain, true, "Free stream velocity  = %11.4e m/s",
                in.free_stream_velocity_m_s);
    log_message(c, Level::plain, true, "Friction velocity     = %11.4e m/s",
                zone.friction_velocity_m_s);
    log_message(c, Level::plain, true, "Characteristic length = %11.4e m",
                zone.characteristic_length_m);
}

} // namespace quon
