// The stage that puts a keyword project's initial distribution (several log-normal modes or a
// measured table) onto the grid in place of the legacy single mode.
#include "src/model/sources.h"
#include "src/model/stages.h"

namespace quon {

GridView grid_view(const Inputs& in, const Grid& g) {
    GridView v;
    v.n = in.bin_count;
    if (v.n < 1) return v;
    v.radius_cm = &g.radius_cm[1];
    v.diameter_um = &g.diameter_um[1];
    v.volume_cm3 = &g.volume_cm3[1];
    v.dradius_cm = &g.radius_width_cm[1];
    v.dlogdp = &g.log_width[1];
    return v;
}

void initial_from_extensions(Context&, const Inputs& in, const ZoneInputs& zone, const Grid& g,
                             State& s) {
    if (!zone.initial_given || in.bin_count < 1) return;
    const std::vector<double> number = distribution_on_grid(grid_view(in, g), zone.initial);
    for (int k = 1; k <= in.bin_count; ++k) s.initial_number[k] = number[k - 1];
}

} // namespace quon
