// The arrays of the model record, taken once after the project is loaded; each gives its
// bytes back when the record goes.
#include "src/model.h"

#include "src/diagnostics.h"

namespace quon {

void allocate_arrays(Context& context, const Inputs& in, Grid& g, State& s) {
    const int n = in.bin_count;
    s.vector_length = in.component_count * n + 1;
    if ((context.detail_bits & detail_arrays) != 0)
        log_message(context, 1, 1, "Array info: _NAERTY = %d (IAERTY = %d), _IAERO = %d\n",
                    in.component_count, component_limit, s.vector_length);
    if (in.component_count > component_limit)
        log_message(context, 2, 1, "Potentially excessive array sizes.");

    const std::uint64_t top = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    auto bins = [&](const char* label) { return Array<double>(context, 1, top, label); };
    g.radius_cm = bins("_radius");
    g.diameter_um = bins("_diamum");
    g.radius_width_cm = bins("_dradius");
    g.volume_cm3 = bins("_volume");
    g.log_width = bins("_dlogdp");
    g.diffusivity_cm2_s = bins("_partD");
    g.knudsen = bins("_partKn");
    g.slip_correction = bins("_partGi");
    if (has_settling_arrays(in.deposition)) {
        g.settling_cm_s = bins("_vs");
        g.wall_cm_s = bins("_vdv");
        g.floor_cm_s = bins("_vdu");
        g.ceiling_cm_s = bins("_vdd");
        g.particle_mass_g = bins("_partMass");
        g.particle_speed_cm_s = bins("_partTSpd");
        g.reserved_settling = bins("_partVs");
    }
    g.partner_count = Matrix<int>(context, n, "_jbins");
    g.loss_fraction = Matrix<double>(context, n, "_floss");
    g.partners = Cube<int>(context, n, "_jbinik");
    g.gain_fraction = Cube<double>(context, n, "_fink");
    g.coagulation_rate = Matrix<double>(context, n, "_rrate");
    g.deposition_rate_per_s = bins("_beta");
    s.volume_conc = Array<double>::of_bytes(
        context, static_cast<std::uint64_t>(static_cast<std::int64_t>(s.vector_length) + 1) * 8, 0,
        "_concV");
    s.number_conc = bins("_concN");
    s.initial_number = Array<double>(
        context, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(s.vector_length)),
        "_distrib");
    s.removed_deposition = bins("_concDep");
    s.removed_air_change = bins("_concAcr");
}

} // namespace quon
