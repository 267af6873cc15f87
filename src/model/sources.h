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

// Channels with stated edges (SizeDistribution::from_channels) placed as add_table places its
// channels: each channel's part between two bin diameters shared so that number and volume are
// kept, the outer half bins taking their number, and what lies beyond the grid's bounds not
// placed but reported. scale multiplies the values; the result is added to number[0..n-1].
OffGrid add_channels(const GridView& grid, const SizeDistribution& size, double scale,
                     double* number);
// Number (#/cm3) and volume (cm3/cm3) such channels hold.
double channels_number(const SizeDistribution& size);
double channels_volume(const SizeDistribution& size);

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

// A quantity over time through knots, as the step reads it: straight between them or holding
// each value until the next; the end values beyond the ends.
struct TimeCurve {
    std::vector<double> time_s;
    std::vector<double> value;
    bool linear = false;
    bool given() const { return !time_s.empty(); }
};
TimeCurve time_curve(const TimeSeries& series);

// The piece of a curve through the knots time_s that holds `inside` (a time strictly inside a
// stretch between edges, every knot being an edge): the knots around it and the weight of the
// upper one at t, so that both ends of the stretch read that piece's own line.
struct Piece {
    std::size_t lo = 0, hi = 0;
    double weight = 0; // value = v[lo] + weight (v[hi] - v[lo])
};
Piece piece_at(const std::vector<double>& time_s, bool linear, double t, double inside);
double curve_at(const TimeCurve& curve, double t, double inside);

// The outdoor air over time on the grid: C_out per bin at each knot, or the constant
// distribution, and the penetration of every size over time where the project gives one.
struct OutdoorCurve {
    std::vector<double> time_s;
    bool linear = false;
    std::vector<std::vector<double>> number; // per knot, #/cm3 per bin
    std::vector<double> constant;            // without knots: the constant C_out per bin
    TimeCurve penetration;                   // given: P(t) of every size
    bool given() const { return !time_s.empty() || penetration.given(); }
};
OutdoorCurve outdoor_curve_build(const GridView& grid, const Outdoor& outdoor);
// C_out,k at t (#/cm3, not penetrated) into out[0..n-1], on the piece that holds inside.
void outdoor_number_at(const OutdoorCurve& curve, double t, double inside, double* out);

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

    // Inflows that change inside a stretch (the outdoor air or its penetration over time, a
    // source's rate over time): the step takes each stretch's inflow as the line through its
    // values at the stretch's two ends, exact when the inflow is linear in time there.
    bool varying = false;
    OutdoorCurve outdoor_curve;      // given: the outdoor air over time
    std::vector<double> penetration; // P_k, the constant penetration per bin

    struct SourceTerm {
        std::string name;
        std::vector<double> number_per_s; // #/cm3/s per bin while on; per 1 #/s with a rate curve
        double start_s = 0, duration_s = 0, repeat_every_s = 0;
        int repeat_count = 1;
        TimeCurve rate; // given: the rate over time, #/s, on all the run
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

// A source's factor at t on the piece that holds inside: its rate over time (#/s), or 1 for a
// constant source (whose number_per_s holds its rate).
double source_factor(const LinearModel::SourceTerm& source, double t, double inside);

// The inflows of a varying model at t, #/cm3/s per bin, with the rates r of the stretch that
// holds inside: the sources on, and the air change bringing in the outdoor air.
void inflows_at(const LinearModel& model, const Rates& r, double t, double inside, double* emitted,
                double* infiltrated);

} // namespace quon
