// The exact linear exchange of a group of zones coupled by airflows. Per bin, the volume
// concentrations x of the group's zones follow dx/dt = A x + s over each stretch of constant
// rates: A holds each zone's removal (deposition, filters, flows out) on its diagonal and the
// flows between zones, net of an in-path filter, off it; s the inflows (emission less what an
// exhaust captures at once, outdoor air through every path from outdoors). Over a stretch of
// length L,
//     x(L) = E x(0) + F1 s,       integral of x over the stretch = F1 x(0) + F2 s,
// with E = e^(A L), F1 = int_0^L e^(A u) du and F2 = int_0^L int_0^u e^(A v) dv du. They come
// without A^-1 and without cancellation by uniformisation: A = B - c I with B >= 0, so that
// E = e^(-cL) e^(B L) and F1, F2 are sums of powers of B with positive weights, evaluated on
// L / 2^q and doubled q times with products of non-negative matrices. Every entry stays
// non-negative, so no bin of any zone ever is.
#pragma once

#include "quon/inputs.h"
#include "src/model/accounts.h"
#include "src/model/sources.h"

#include <cstddef>
#include <vector>

namespace quon {

// The matrices of one stretch for an m x m matrix A, row-major, m * m each. An inflow s0 + s1 u
// that changes linearly over the stretch (a series over time) gives
//     x(L) = E x(0) + F1 s0 + F2 s1,   integral of x = F1 x(0) + F2 s0 + F3 s1,
// F3 = int_0^L e^(A v) (L - v)^2 / 2 dv, summed and doubled as F1 and F2 are.
struct StretchFactors {
    std::vector<double> E, F1, F2;
    std::vector<double> F3; // with third only
};

// E, F1 and F2 (and with third F3) of A (m x m, row-major: a[i * m + j] is the rate at which
// zone j's concentration feeds zone i's) over length L.
StretchFactors stretch_factors(const std::vector<double>& a, int m, double length,
                               bool third = false);

// Everything of a group that does not change during a run, per member zone (the group's order)
// and bin.
struct GroupModel {
    std::vector<int> zones; // the run's zone index of each member
    int n = 0;              // bins
    std::vector<double> particle_volume_cm3;
    std::vector<double> volume_m3; // of each member

    // A member's own part: deposition, filters, air change with outdoors, sources. Its
    // linear model, built as a lone zone's, without anything of the flows.
    std::vector<LinearModel> own;

    // A path between two members, or between a member and outdoors (member -1). Flows of the
    // project, the air change pairs stay in own; the exhausts' flows and their make-up, the
    // paths of the flow tables and the balance residual all come here.
    struct Path {
        int from = -1, to = -1;
        double flow_m3_s = 0;                     // without a schedule
        std::vector<double> time_s, flow_m3_s_at; // schedule: flow from time_s[i]
        std::vector<double> pass;                 // 1 - in-path filter efficiency, per bin
        std::vector<double> penetration;          // from outdoors: per bin
        bool outdoor_penetration = false; // from outdoors at the outdoor air's own penetration
    };
    std::vector<Path> paths;

    // Capture of a member's sources by its exhausts while they run.
    struct Capture {
        int member = 0;
        double efficiency = 0;
        std::vector<int> sources;                // indices into own[member].sources
        std::vector<double> on_time_s, on_value; // the exhaust's schedule; empty: always on
    };
    std::vector<Capture> captures;

    std::vector<double> outdoor_number; // C_out,k, #/cm3 (penetration comes per path)
    std::vector<double> edges_s;        // every time a rate of the group changes

    // Inflows that change inside a stretch (series over time, see LinearModel::varying): each
    // stretch's inflow is the line through its values at both ends, and F3 is formed.
    bool varying = false;
    OutdoorCurve outdoor_curve;
};

// The group of zones of the run, its paths made from the project's flows, exhausts and flow
// tables. members: the run's zone indices, the group's order. own: each member's lone-zone
// linear model.
GroupModel group_model_build(const GridView& grid, const Inputs& inputs,
                             const std::vector<int>& members, std::vector<LinearModel> own);

// The rates of a group over one stretch, per bin: A, the inflows, and the shares that split
// what leaves a member among its pathways.
struct GroupRates {
    int m = 0;
    std::vector<double> a;                              // n blocks of m x m
    std::vector<double> emitted, captured, infiltrated; // n blocks of m, #/cm3/s as volume
    // Per member: the rates of its non-transfer removal, per bin (m blocks of n), and the
    // transfer rate to each other member net of the path filter (per bin, m x m blocks).
    std::vector<double> deposition, filter, exhaust, path_filter;
    std::vector<double> transfer; // n blocks of m x m: transfer[i * m + j] from i to j, 1/s
    std::vector<char> source_on;  // per member and source, members in order
    std::vector<Rates> own;       // each member's own rates
};

GroupRates group_rates_at(const GroupModel& model, double t);

// The stretch of the group holding t: 0 before the first edge, i after edge i - 1.
std::size_t group_segment_of(const GroupModel& model, double t);

// The factors of the current stretch, rebuilt when the stretch or its length changes.
struct GroupStepper {
    const GroupModel* model = nullptr;
    std::size_t segment = static_cast<std::size_t>(-1);
    GroupRates rates;
    double length_s = -1;
    std::vector<StretchFactors> factors; // per bin
    int rate_builds = 0, factor_builds = 0;
    // Work of a stretch, per member.
    std::vector<double> x, s, next, integral, received, sent;
    // The pairs of members the air carries particles between in this segment, with V_from /
    // V_to: what leaves one zone's air counted in the other's.
    struct Pair {
        int from, to;
        double volumes;
    };
    std::vector<Pair> pairs;
    // A varying group's inflows at both ends of a stretch: emitted, captured, infiltrated.
    std::vector<double> inflow[6];
};

// Advances the members' volume concentrations (volume[member][0..n-1]) from t to t + dt,
// splitting at the edges inside the step, and adds to each member's accounts what left,
// entered and moved between members: the transfers from the integral of each zone's
// concentration, the rest of what left a zone shared among its other ways out in proportion to
// their rates, so that every zone's balance closes and the transfers cancel in the building.
void group_advance(GroupStepper& stepper, double t, double dt, const std::vector<double*>& volume,
                   const std::vector<ZoneAccounts*>& accounts);

} // namespace quon
