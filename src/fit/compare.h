// The model at the measured times, in the measured channels: every sample's channels binned
// from the model's bins (each bin uniform in ln d, as quon/measurements.h bins them), averaged
// over the sample's length or, for an instant, interpolated between the two steps around it,
// linear in ln(concentration); the zone the data name read from the run.
#pragma once

#include "src/fit/data.h"

#include "quon/series.h"
#include "quon/simulation.h"

#include <cstddef>
#include <vector>

namespace quon::fit {

// One measured value and where it is.
struct Observation {
    int sample = 0;
    int channel = 0;        // in its sample; 0 for a total
    double value = 0;       // as measured
    double number = 0;      // the number (#/cm3) it stands for: per channel, or a total number
    double log10_width = 0; // of its channel; 0 for a total
    int line = 0;
};

class Comparison {
  public:
    // Refuses (naming the data file and line) a sample outside the simulated time
    // [0, planned_steps x step_s] and a channel outside the grid. shape_factor > 0 converts the
    // model's bins to mobility or aerodynamic diameters for such data (with the grid's density).
    Comparison(const Data& data, const SizeGrid& grid, double step_s, int planned_steps,
               double shape_factor, int zone);

    const std::vector<Observation>& observations() const { return observations_; }
    std::size_t size() const { return observations_.size(); }
    int last_step() const { return steps_.empty() ? 0 : steps_.back(); }

    // The model's value of every observation, in order: steps sim, from its first step, to the
    // last step the data need. False when the simulation's stop flag stopped it.
    bool evaluate(Simulation& sim, std::vector<double>& out) const;

  private:
    struct Layout {
        std::vector<double> share; // channels x bins: the share of bin k's number in channel c
        std::size_t channels = 0;
    };
    const Data* data_;
    SizeGrid grid_;
    double step_s_;
    int zone_;
    std::vector<Layout> layouts_;
    std::vector<int> layout_of_;      // per sample
    std::vector<std::size_t> offset_; // per layout: where its channels start in a step's values
    std::size_t width_ = 0;           // values per step
    std::vector<int> steps_;          // the steps whose state the data need, ascending
    std::vector<Observation> observations_;
};

// ∫ over [x0, x1] (fractions of one step, 0 <= x0 <= x1 <= 1) of the curve through v0 at 0 and
// v1 at 1 that is linear in ln v (linear in v where either is not above 0), in step units.
double segment_integral(double v0, double v1, double x0, double x1);
// The value of that curve at x.
double segment_value(double v0, double v1, double x);

} // namespace quon::fit
