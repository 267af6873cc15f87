// Named physical constants and folded literals of the model, with exactly the values its
// arithmetic has always used, and the codes a project gives as numbers.
#pragma once

namespace quon {

namespace constants {
// pi as the model's arithmetic has always written it (15 digits, not the double nearest pi):
// every legacy result depends on it. The quantities quon adds (exposure, PM by instrument,
// fits, the requested start) take pi_double, the double nearest pi.
constexpr double pi = 3.14159265358979;
constexpr double pi_double = 3.141592653589793;
constexpr double two_pi = 6.28318530717958;
constexpr double four_pi = 12.56637061435916;
constexpr double six_pi = 18.84955592153874;
constexpr double four_thirds_pi = 4.188790204786387; // volume of a sphere / r^3
constexpr double one_third = 0.3333333333333333;
constexpr double two_thirds = 0.6666666666666666;

constexpr double boltzmann = 1.380658e-16;              // BOLTG, g cm2/(s2 K)
constexpr double eight_boltzmann = 1.1045264e-15;       // 8 BOLTG
constexpr double gas_constant = 0.0820578;              // RGAS2, L atm/(mol K)
constexpr double avogadro = 6.0221367e23;               // AVG, 1/mol
constexpr double air_molar_mass = 28.9641;              // g/mol
constexpr double pi_air_molar_mass = 90.99340377784003; // PI * 28.9641 g/mol
constexpr double gravity = 9.8055;                      // m/s2

// Sutherland viscosity of air: 1.8325e-4 g/(cm s) at 296.16 K, constant 120 K, folded with
// the reference temperature into 0.07626132000000001.
constexpr double sutherland_reference_k = 296.16;
constexpr double sutherland_constant_k = 120.0;
constexpr double sutherland_folded = 0.07626132000000001;

constexpr double pa_per_atm = 101325.0;
constexpr double kpa_per_atm = 101.325;
constexpr double s_per_h = 3600.0;
constexpr double s_per_min = 60.0;
constexpr double um_diameter_per_cm_radius = 2e4; // a diameter in um per radius in cm
} // namespace constants

// Run-log sections that the header's detail bits switch on.
enum DetailBit : int {
    detail_arrays = 1,      // array sizes, solver notes
    detail_bin_table = 2,   // bin data and kernel thermal speeds
    detail_splitting = 4,   // splitting tables
    detail_initial = 8,     // initial distribution
    detail_deposition = 16, // deposition table
    detail_settling = 32,   // settling and its table
};

// Levels of a diagnostic and of a run-log line, one scale for both: a report is a note to a
// fatal error; a run-log line may also be plain, without a level word in front.
enum class Level : int { plain = -1, note = 0, warning = 1, error = 2, fatal = 3 };

constexpr int max_bins = 1290;      // N*N*N must fit a signed 32-bit count
constexpr int component_limit = 10; // IAERTY: components above which array sizes are excessive

} // namespace quon
