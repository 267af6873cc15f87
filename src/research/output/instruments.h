// The model as an instrument would show it: each bin's number placed into the instrument's
// channels by its bounds in the instrument's diameter, written as dW/dlog10Dp in the units of
// the instrument's weight.
#pragma once

#include "quon/inputs.h"
#include "quon/measurements.h"
#include "quon/series.h"

#include <vector>

namespace quon {

struct InstrumentView {
    InstrumentSeries info;
    int zone = 0;                                     // an index of the run's zones, or building
    measure::ModelBins bins;                          // the grid's, numbers set per row
    std::vector<measure::Channel> channels;           // in the instrument's diameter
    std::vector<measure::Channel> geometric_channels; // the same edges as geometric diameters
    std::vector<double> weight_per_number;            // per channel: w at the channel's midpoint
};

// The view of instrument ins over the grid, at air temperature_k and pressure_pa (the slip
// correction of aerodynamic and mobility diameters). zone_name names the instrument's zone.
// Optical channels must lie inside the instrument's optical table.
InstrumentView make_instrument_view(const Instrument& ins, const SizeGrid& grid,
                                    double temperature_k, double pressure_pa,
                                    const std::string& zone_name);

// dW/dlog10Dp per channel of the distribution number_cm3 (#/cm3 per grid bin).
std::vector<double> instrument_values(const InstrumentView& view, const double* number_cm3);

// The units of each weight's dW/dlog10Dp: in the CSV files and in netCDF.
const char* instrument_units(const std::string& weight);
const char* instrument_nc_units(const std::string& weight);

} // namespace quon
