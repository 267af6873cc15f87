// Coagulation of one zone by the cell-average technique (Kumar, Peglow, Warnecke, Heinrich and
// Mörl 2006, Chem. Eng. Sci. 61, 3327-3342), integrated in time by the second-order modified
// Patankar-Runge-Kutta scheme MPRK22 (Burchard, Deleersnijder and Meister 2003, Appl. Numer.
// Math. 47, 1-30; MPRK22(1) in Kopecz and Meister 2018, BIT 58, 691-728), on plain arrays.
//
// The grid: bins i = 0..n-1 (the model's bin i + 1) with pivot volumes x_i (the bins' particle
// volumes) in cells [e_i, e_{i+1}), e_i <= x_i < e_{i+1}. A pair (i, k) of pivots makes a
// particle of x_i + x_k, which falls in the cell c with e_c <= x_i + x_k < e_{c+1}; at or above
// the top edge e_n it is "past the top". With the kernel K_ik (cm3/s) and numbers N_i (#/cm3),
// cell c's births in number and volume per second are
//
//   B_c = 1/2 sum_{(i,k) in c} K_ik N_i N_k,   V_c = sum_{(i,k) in c} K_ik N_i N_k x_i,
//
// summed over ordered pairs, and their mean volume is v_c = V_c / B_c. They are given to the two
// pivots around v_c so that number and volume are both kept: for v_c >= x_c
//
//   x_c gets     B_c (x_{c+1} - v_c) / (x_{c+1} - x_c),
//   x_{c+1} gets B_c (v_c - x_c) / (x_{c+1} - x_c),
//
// and for v_c < x_c, x_{c-1} gets B_c (x_c - v_c) / (x_c - x_{c-1}) and x_c the rest. Bin i
// loses N_i sum_k K_ik N_k. The top bin keeps what reaches it: the top cell's births with
// v_c >= x_c and every particle past the top stay in it as volume (their number is that volume
// over the top pivot), so coagulation keeps the volume on the grid exactly, and the volume formed
// past the top is reported.
//
// The time integration works on the volumes y_i = x_i N_i, written as flows between bins: a
// pair in cell c takes K_ik N_k y_i per second from bin i, and cell c passes each source's
// volume on in shares that give the births above. Every flow goes from a bin to a larger one
// (a pair's volume exceeds both partners' pivots, and where v_c < x_c the volume that goes down
// to x_{c-1} is drawn only from partners below c, which always hold enough of it), and the
// part of a bin's volume that stays in it is no flow. With the flows p_{ji}(y) = a_{ji}(y) y_i
// (from i to j) and a bin's outflow rate d_i(y) = sum_j a_{ji}(y), one step of MPRK22 is
//
//   y1_j = y_j + dt sum_{i<j} a_ji(y) y1_i - dt d_j(y) y1_j,
//   y'_j = y_j + dt/2 sum_{i<j} (a_ji(y) y_i / y1_i + a_ji(y1)) y'_i
//              - dt/2 (d_j(y) y_j / y1_j + d_j(y1)) y'_j,
//
// two lower-triangular linear systems solved by forward substitution, bins in ascending order
// (y_i / y1_i is taken as 0 where y1_i is 0: then y_i is 0 too).
// Their solutions are non-negative for every dt and their sum is the sum of y, so the step keeps
// every bin non-negative and the volume to rounding (about 1e-16 of the total a step), and it is
// second order in dt.
//
// Cost: the tables hold K (8 n^2 bytes) and the segments of partners (16 bytes each, about
// 0.1 n^2); a zone's work two tables of n (n + 1) partner sums (16 n^2 bytes).
// A step forms the flows twice (n^2 kernel terms each) and makes two substitutions, of three and
// six terms for each pair of bins.
#pragma once

#include <cstddef>
#include <vector>

namespace quon {

// What the tables refuse: no bins; edges that do not rise or a pivot outside its cell; a kernel
// entry that is negative, not finite or not the same both ways round.
enum class CellAverageStatus { ok, no_bins, bad_grid, bad_kernel };

// A stretch of one source's partners k in [k_begin, k_end): in one cell, or (diagonal) each
// partner in a cell of its own, cell + (k - k_begin).
struct PartnerSegment {
    int k_begin = 0;
    int k_end = 0;
    int cell = 0; // 0..n; n: past the top
    bool diagonal = false;
};

// Fixed for a run: the grid and the kernel, and for every source bin the cells of its pairs.
struct CellAverageTables {
    int n = 0;
    std::size_t stride = 0;           // row length of the work's partner sums, n + 1 and padding
    std::vector<double> pivot_cm3;    // x_i, bin i at [i], i = 0..n-1
    std::vector<double> kernel_cm3_s; // K_ik at [i * n + k]
    // The partners k = 0..n-1 of source i, in ascending order, fall in cells that do not go
    // down: source i's segments are segments[segment_begin[i] .. segment_begin[i + 1]).
    std::vector<int> segment_begin; // n + 1
    std::vector<PartnerSegment> segments;
    std::vector<int> last_cell; // the highest cell of source i's pairs
    bool avx2 = false;          // the processor has AVX2: the step is built for it too
};

// The cell edges of the model's grid: e_i = x_i 2 / (r + 1), the lower bound of bin i, and the
// top edge e_n = x_{n-1} 2 r / (r + 1), so that each pivot is the mean of its cell's bounds
// (r, the volume ratio of neighbouring bins, > 1). edge_cm3 has n + 1 elements.
void cell_average_edges(const double* pivot_cm3, int n, double volume_ratio, double* edge_cm3);

// Builds the tables of n bins with pivots pivot_cm3[0..n), edges edge_cm3[0..n] and the kernel
// kernel_cm3_s[i * n + k] (cm3/s: the run's kernel stage stores it times the step, which the
// caller divides out). O(n^2) time and memory. On a refusal the tables are left empty.
CellAverageStatus cell_average_build(const double* pivot_cm3, const double* edge_cm3, int n,
                                     const double* kernel_cm3_s, CellAverageTables& tables);

// The work of one evaluation of the flows at a state.
struct CellAverageRates {
    std::vector<double> rate;   // K-weighted partner sums S_i[c] at [i * (n + 1) + c], 1/s
    std::vector<double> below;  // per target j: share of cell j - 1's sources that goes to j
    std::vector<double> own;    // per target j: share of cell j's sources below j that stays in j
    std::vector<double> above;  // per target j: share of cell j + 1's sources below j that comes
                                // down to j (1 for the top bin: what lands past the top)
    std::vector<double> out;    // d_i / y_i: per-volume rate at which bin i's volume leaves it, 1/s
    std::vector<double> beyond; // per source: S_i[c] of the cells c >= i + 2, 1/s
    std::vector<double> born_number; // B_c, #/cm3/s, cells 0..n
    std::vector<double> born_volume; // V_c, cm3/cm3/s
    std::vector<double> from_below;  // the part of V_c from sources below c
};

// Work arrays of one zone's step, made once for its tables (cell_average_work); a step
// allocates nothing. A zone, or a thread, needs its own; the tables can be shared.
struct CellAverageWork {
    int n = 0;
    std::vector<double> volume;     // y at the step's start, cm3/cm3
    std::vector<double> stage;      // y1
    std::vector<double> ratio;      // y / y1
    std::vector<double> number;     // y1 / x
    std::vector<double> production; // the flows into each bin found so far in a substitution
    CellAverageRates start, middle; // the flows at y and at y1
};

void cell_average_work(const CellAverageTables& tables, CellAverageWork& work);

// What one step's coagulation did.
struct CellAverageStep {
    double number_lost_cm3 = 0;     // total number before minus after, #/cm3
    double volume_past_top_cm3 = 0; // volume of the particles formed past the top edge and kept
                                    // in the top bin, cm3 of particles per cm3 of air
};

// Advances the numbers number_cm3[0..n) (#/cm3, non-negative) of one zone by coagulation over
// dt_s seconds, in place. The volume sum x_i N_i is kept to rounding for any dt_s > 0.
CellAverageStep cell_average_step(const CellAverageTables& tables, CellAverageWork& work,
                                  double* number_cm3, double dt_s);

// The semi-discrete rate of the technique at the numbers number_cm3: dN_i/dt in dndt_cm3_s[0..n),
// #/cm3/s. For tests and estimates; the step does not call it.
void cell_average_rate(const CellAverageTables& tables, CellAverageWork& work,
                       const double* number_cm3, double* dndt_cm3_s);

} // namespace quon
