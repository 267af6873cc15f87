#include "src/research/output/instruments.h"

#include "quon/constants.h"
#include "src/research/output/columns.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quon {

namespace m = quon::measure;

const char* instrument_units(const std::string& weight) {
    return weight == "surface"  ? "um2/cm3"
           : weight == "volume" ? "um3/cm3"
           : weight == "mass"   ? "ug/m3"
                                : "#/cm3";
}

const char* instrument_nc_units(const std::string& weight) {
    return weight == "surface"  ? "um2 cm-3"
           : weight == "volume" ? "um3 cm-3"
           : weight == "mass"   ? "ug m-3"
                                : "cm-3";
}

InstrumentView make_instrument_view(const Instrument& ins, const SizeGrid& grid,
                                    double temperature_k, double pressure_pa,
                                    const std::string& zone_name) {
    InstrumentView v;
    v.info.name = ins.name;
    v.info.zone = zone_name;
    v.info.diameter_type = ins.diameter_type;
    v.info.weight = ins.weight;
    v.info.units = instrument_units(ins.weight);
    v.info.lower_um = ins.lower_um;
    v.info.upper_um = ins.upper_um;
    v.zone = ins.zone;
    m::SlipCorrection slip;
    slip.mean_free_path_um = m::mean_free_path_um(temperature_k, pressure_pa);
    // The model's bins are uniform in ln d of the geometric diameter: the channels' edges are
    // taken there, so that a bin across an edge splits as the model holds it.
    const auto geometric = [&](double d) {
        if (ins.diameter_type == "aerodynamic")
            return m::geometric_from_aerodynamic(d, ins.density_g_cm3, ins.shape_factor, slip);
        if (ins.diameter_type == "mobility")
            return m::geometric_from_mobility(d, ins.shape_factor, slip);
        if (ins.diameter_type == "optical") return m::geometric_from_optical(d, ins.optical_table);
        return d;
    };
    v.bins.lower_um = grid.diameter_lower_um;
    v.bins.upper_um = grid.diameter_upper_um;
    v.bins.diameter_um = grid.diameter_um;
    v.bins.number_cm3.assign(grid.size(), 0.0);
    for (std::size_t c = 0; c < ins.lower_um.size(); ++c) {
        m::Channel own, there;
        own.lower_um = ins.lower_um[c];
        own.upper_um = ins.upper_um[c];
        there.lower_um = geometric(own.lower_um);
        there.upper_um = geometric(own.upper_um);
        v.channels.push_back(own);
        v.geometric_channels.push_back(there);
        const double d = std::sqrt(own.lower_um * own.upper_um);
        const double volume = constants::pi_double / 6 * d * d * d;
        v.weight_per_number.push_back(ins.weight == "surface"  ? constants::pi_double * d * d
                                      : ins.weight == "volume" ? volume
                                      : ins.weight == "mass"   ? ins.density_g_cm3 * volume
                                                               : 1.0);
    }
    return v;
}

std::vector<double> instrument_values(const InstrumentView& view, const double* number_cm3) {
    m::ModelBins bins = view.bins;
    bins.number_cm3.assign(number_cm3, number_cm3 + bins.lower_um.size());
    std::vector<double> amount = m::bin_into_channels(bins, view.geometric_channels);
    for (std::size_t c = 0; c < amount.size(); ++c) amount[c] *= view.weight_per_number[c];
    return m::per_log10_width(amount, view.channels);
}

} // namespace quon

namespace quon {

// BASE.instruments.csv: a row per output time, instrument and channel.
void write_instruments_csv(const Series& series, std::ostream& out) {
    const bool zoned = !series.zones.empty();
    std::string text = zoned ? "time_s,zone,instrument," : "time_s,instrument,";
    text += "channel,lower_um,upper_um,diameter_type,weight,unit,dW_dlog10Dp\n";
    for (const SeriesRow& row : series.rows)
        for (std::size_t i = 0; i < series.instruments.size(); ++i) {
            const InstrumentSeries& ins = series.instruments[i];
            for (std::size_t c = 0; c < ins.lower_um.size(); ++c) {
                output::append_number(text, row.time_s);
                text += ',';
                if (zoned) text += ins.zone + ',';
                text += ins.name + ',' + std::to_string(c + 1) + ',';
                output::append_number(text, ins.lower_um[c]);
                text += ',';
                output::append_number(text, ins.upper_um[c]);
                text += ',' + ins.diameter_type + ',' + ins.weight + ',' + ins.units + ',';
                output::append_number(text, row.instruments[i][c]);
                text += '\n';
            }
        }
    output::finish(text, out);
}

} // namespace quon
