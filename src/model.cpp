// The arrays of the model record, taken once after the project is loaded; each gives its
// bytes back when the record goes.
#include "src/model.h"

#include "quon/constants.h"
#include "quon/run.h"
#include "src/diagnostics.h"
#include "src/messages.h"

namespace quon {

namespace {

Array<double> bin_array(Context& context, const Inputs& in, const char* label) {
    return Array<double>(
        context, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(in.bin_count)), label);
}

void allocate_velocities(Context& context, const Inputs& in, ZoneRates& z) {
    z.wall_cm_s = bin_array(context, in, "_vdv");
    z.floor_cm_s = bin_array(context, in, "_vdu");
    z.ceiling_cm_s = bin_array(context, in, "_vdd");
}

// The deposition rate and the concentrations of a zone.
void allocate_state(Context& context, const Inputs& in, ZoneRates& z, State& s) {
    z.deposition_rate_per_s = bin_array(context, in, "_beta");
    s.volume_conc = Array<double>::of_bytes(
        context, static_cast<std::uint64_t>(static_cast<std::int64_t>(s.vector_length) + 1) * 8, 0,
        "_concV");
    s.number_conc = bin_array(context, in, "_concN");
    s.initial_number = Array<double>(
        context, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(s.vector_length)),
        "_distrib");
    s.removed_deposition = bin_array(context, in, "_concDep");
    s.removed_air_change = bin_array(context, in, "_concAcr");
}

} // namespace

void allocate_arrays(Context& context, const Inputs& in, Grid& g, Zone& first, bool compact) {
    ZoneRates& z = first.rates;
    State& s = first.state;
    const int n = in.bin_count;
    if (!compact && n > max_bins)
        report(context, level_fatal, library_source, line_bin_count,
               "at most 1290 bins fit the splitting tables", "");
    s.vector_length = in.component_count * n + 1;
    if ((context.detail_bits & detail_arrays) != 0)
        log_message(context, Level::note, true,
                    "Array info: _NAERTY = %d (IAERTY = %d), _IAERO = %d\n", in.component_count,
                    component_limit, s.vector_length);
    if (in.component_count > component_limit)
        log_message(context, Level::warning, true, "Potentially excessive array sizes.");

    auto bins = [&](const char* label) { return bin_array(context, in, label); };
    g.radius_cm = bins("_radius");
    g.diameter_um = bins("_diamum");
    g.radius_width_cm = bins("_dradius");
    g.volume_cm3 = bins("_volume");
    g.log_width = bins("_dlogdp");
    g.diffusivity_cm2_s = bins("_partD");
    g.knudsen = bins("_partKn");
    g.slip_correction = bins("_partGi");
    // The grid's settling arrays serve every zone that settles; the first zone's velocities
    // stand among them, in the legacy order of allocation.
    if (needs_settling(in)) {
        g.settling_cm_s = bins("_vs");
        if (has_settling_arrays(first.now.deposition)) allocate_velocities(context, in, z);
        g.particle_mass_g = bins("_partMass");
        g.particle_speed_cm_s = bins("_partTSpd");
        g.reserved_settling = bins("_partVs");
    }
    if (!compact) {
        g.partner_count = Matrix<int>(context, n, "_jbins");
        g.loss_fraction = Matrix<double>(context, n, "_floss");
        g.partners = Cube<int>(context, n, "_jbinik");
        g.gain_fraction = Cube<double>(context, n, "_fink");
    }
    g.coagulation_rate = Matrix<double>(context, n, "_rrate");
    allocate_state(context, in, z, s);
}

void allocate_zone_arrays(Context& context, const Inputs& in, Zone& zone) {
    if (has_settling_arrays(zone.now.deposition)) allocate_velocities(context, in, zone.rates);
    zone.state.vector_length = in.component_count * in.bin_count + 1;
    allocate_state(context, in, zone.rates, zone.state);
}

std::size_t estimate_memory_bytes(const Inputs& in, bool compact) {
    const std::uint64_t n = static_cast<std::uint64_t>(in.bin_count > 0 ? in.bin_count : 0);
    const std::uint64_t na =
        static_cast<std::uint64_t>(in.component_count > 0 ? in.component_count : 0);
    const std::uint64_t nn = n * n;
    const std::uint64_t vector_length = na * n + 1;
    // The bin vectors (8 always, 7 more with settling), _beta, _concN, _concDep, _concAcr,
    // _concV and _distrib, _rrate; the work arrays of the time loop.
    std::uint64_t bytes = (needs_settling(in) ? 19 : 12) * 8 * n;
    bytes += (vector_length + 1) * 8 + vector_length * 8 + 8 * n + 8 * nn;
    bytes += 8 * na + 4 * (n + 2) * na + 16 * na;
    if (!compact) bytes += 8 * n + 4 * nn + 8 * n + 8 * nn + 2 * (8 * n + 8 * nn) + 12 * nn * n;
    // The splitting lists at their bound (two entries a pair) and the loss table, both taken
    // over by the step; its per-bin vectors.
    bytes += 2 * nn * sizeof(SplitTerm) + 8 * split_loss_size(static_cast<int>(n)) + 64 * n;
    return static_cast<std::size_t>(bytes);
}

} // namespace quon
