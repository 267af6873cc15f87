// Size distributions put onto the sectional grid (log-normal modes, measured dN/dlog10Dp
// tables), and the per-bin rates and inflows of the linear part of a step: air change,
// deposition, filters, emission and infiltration. Plain arrays only, bins 0..n-1, so that any
// owner of the grid (the model record, a run object) can hand them over as pointers.
#pragma once

#include "quon/inputs.h"

#include <string>
#include <vector>

namespace quon {

// A view of the grid's per-bin arrays, bin k at index k (0-based): radius_cm is the grid's
// radius array from its bin 1, and so on.
struct GridView {
    int n = 0;
    const double* radius_cm = nullptr;   // bin radius, cm
    const double* diameter_um = nullptr; // bin diameter, um
    const double* volume_cm3 = nullptr;  // particle volume, cm3
    const double* dradius_cm = nullptr;  // upper minus lower radius bound, cm
    const double* dlogdp = nullptr;      // ln(upper bound / lower bound)
};

// The radius bounds of bin k, cm, recovered from its width and log-width.
double grid_lower_cm(const GridView& grid, int k);
double grid_upper_cm(const GridView& grid, int k);

// What a measured table holds outside what the grid can take: number (#/cm3) and volume
// (cm3/cm3) below the lower bound of bin 1 and above the upper bound of the last bin, which are
// not placed; and the volume change from placing the outer halves of the end bins (between a
// bound and the bin's own diameter) into the end bin with their number kept.
struct OffGrid {
    double number_below = 0, volume_below = 0;
    double number_above = 0, volume_above = 0;
    double volume_shift = 0; // placed minus table volume in the outer half bins, cm3/cm3
};

// Log-normal modes discretised at the bin radii (dN/dr times the bin width), added to
// number[0..n-1] (#/cm3). One mode with the legacy initial settings gives the legacy initial
// distribution bit for bit.
void add_modes(const GridView& grid, const std::vector<LogNormalMode>& modes, double* number);

// A table of dN/dlog10Dp (#/cm3) at channel diameters (um), constant within each channel; the
// channels meet at the geometric means of neighbouring diameters and the end channels reach as
// far beyond their diameter as to their inner neighbour's edge. Each channel's part between the
// diameters of bins k and k+1 goes to those two bins so that both its number and its volume are
// kept. scale multiplies the table; the result is added to number[0..n-1] (#/cm3).
OffGrid add_table(const GridView& grid, const DiameterTable& table, double scale, double* number);

// Number (#/cm3) and volume (cm3/cm3) the table holds over all its channels.
double table_number(const DiameterTable& table);
double table_volume(const DiameterTable& table);

// The distribution on the grid, #/cm3 per bin: the modes summed, or the table mapped.
std::vector<double> distribution_on_grid(const GridView& grid, const SizeDistribution& size);

// The same shape normalised to one particle in all (over the whole size range, not only the
// grid): the modes' number_cm3 weigh the modes (equal weights when they are all 0), a table is
// divided by its total number. The sum over bins is the share of the shape the grid holds.
std::vector<double> shape_on_grid(const GridView& grid, const SizeDistribution& size);

// A table's value at a diameter, linear in ln(diameter) between rows and the end row's value
// beyond the ends.
double interpolate_log(const DiameterTable& table, double diameter_um);

// A zone's computed deposition as the linear part reads it, bins 0..n-1.
struct ComputedDeposition {
    const double* rate_per_s = nullptr; // loss rate onto all surfaces, 1/s; null: none
    // Each surface's share of the rate per bin (floor, wall, ceiling); null: no split.
    const std::vector<double>* surface_share = nullptr;
};

// Everything of the linear part that does not change during a run, per bin 0..n-1.
struct LinearModel {
    int n = 0;
    std::vector<double> volume_cm3; // particle volume per bin

    std::vector<double> deposition_per_s; // b_k
    bool surfaces = false;                // the deposition model has floor/wall/ceiling terms
    std::vector<double> floor_share, wall_share, ceiling_share; // of b_k, sum 1 where b_k > 0

    double air_changes_per_s = 0;                              // without a schedule
    std::vector<double> ventilation_time_s, ventilation_per_s; // schedule; empty: the constant

    std::vector<double> outdoor_number; // P_k C_out,k, #/cm3 (the air change brings a times it)

    struct SourceTerm {
        std::string name;
        std::vector<double> number_per_s; // #/cm3/s per bin while on
        double start_s = 0, duration_s = 0, repeat_every_s = 0;
        int repeat_count = 1;
    };
    std::vector<SourceTerm> sources;

    struct FilterTerm {
        std::string name;
        std::vector<double> rate_per_s;          // flow x efficiency_k / volume while on
        std::vector<double> on_time_s, on_value; // schedule; empty: always on
    };
    std::vector<FilterTerm> filters;

    std::vector<double> edges_s; // ascending, > 0: the times at which any rate or inflow changes
};

// The linear model of one zone: its deposition (computed, scaled or measured), its air change
// bringing in the outdoor air, its sources and filters.
LinearModel linear_model_build(const GridView& grid, const ZoneInputs& zone, const Outdoor& outdoor,
                               const ComputedDeposition& computed);

// The rates and inflows that hold between two neighbouring edges.
struct Rates {
    double air_per_s = 0;
    std::vector<double> filter_per_s;       // sum over the filters on, per bin
    std::vector<double> total_per_s;        // a + b_k + f_k
    std::vector<double> emitted_number;     // #/cm3/s per bin, the sources on
    std::vector<double> infiltrated_number; // #/cm3/s per bin, a P_k C_out,k
    std::vector<char> source_on;            // per source
};

// The rates at time t: a source is on over [start, start + duration) of each repeat, a
// schedule's value i holds over [time_i, time_(i+1)).
Rates rates_at(const LinearModel& model, double t);

// The interval between edges that holds t: 0 before the first edge, i after edge i - 1.
std::size_t segment_of(const LinearModel& model, double t);

} // namespace quon
