// The stages of a run, each with what it reads and writes as parameters. Their order is in
// one place: run_stages in src/model/run.cpp.
#pragma once

#include "quon/context.h"
#include "quon/inputs.h"
#include "src/model/model.h"

#include <istream>
#include <map>
#include <string>

namespace quon {

// Line in the project file of each loaded field, keyed by the field's address in the inputs.
using FieldLines = std::map<const void*, int>;

// Reads a legacy project into inputs, field after field: 0 when it was read, 1 when it was
// refused (refusal and refusal_line say why); reader failures throw std::exception, FATAL
// refusals of values quon::Error.
struct LegacyRefusal {
    std::string text;
    int line = 0; // diagnostic line code, 0: already reported
    int project_line = 0;
};
int read_project(Context& context, std::istream& stream, const std::string& path, Inputs& inputs,
                 LegacyRefusal& refusal, FieldLines& lines);
int check_version(Context& context, const std::string& text);
void check_inputs(Context& context, const Inputs& inputs, const FieldLines& lines);

void air_properties(Context& context, const Inputs& inputs, Air& air);
void zone_properties(Context& context, const ZoneInputs& zone, const Air& air, ZoneValues& values);
// With settling: the settling velocities a zone's Lai/Nazaroff deposition needs.
void bin_properties(Context& context, const Inputs& inputs, bool settling, const Air& air,
                    Grid& grid);
void deposition_rates(Context& context, const Inputs& inputs, const ZoneInputs& zone,
                      const Air& air, const ZoneValues& values, const Grid& grid, ZoneRates& rates);
void volume_fractions(Context& context, const Inputs& inputs, Grid& grid);
void initial_distribution(Context& context, const Inputs& inputs, const ZoneInputs& zone,
                          const Grid& grid, State& state);
void kernel_rates(Context& context, const Inputs& inputs, const Air& air, Grid& grid);
// A keyword project's own initial distribution of a zone, when it gives one, over the legacy
// mode's.
void initial_from_extensions(Context& context, const Inputs& inputs, const ZoneInputs& zone,
                             const Grid& grid, State& state);
// Each surface's share of a zone's Lai/Nazaroff deposition rate per bin, from the terms the
// rate sums: floor, walls, ceiling.
void surface_shares(const Inputs& inputs, const ZoneInputs& zone, ZoneRates& rates);

struct GridView;
// The grid's per-bin arrays as the sources and the linear update read them, bin 1 at [0].
GridView grid_view(const Inputs& inputs, const Grid& grid);

} // namespace quon
