#include "src/fit/compare.h"

#include "quon/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace quon::fit {

namespace {

constexpr double time_tolerance = 1e-9; // of a step: a time this close to a step is on it

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string channel_text(const measure::Channel& c) {
    return number(c.lower_um) + " to " + number(c.upper_um) + " um";
}

// The airborne number per bin of zone `zone` (an index of Inputs::zones).
BinValues zone_numbers(const Simulation& sim, int zone) {
    return sim.run().number_cm3(zone);
}

} // namespace

double segment_value(double v0, double v1, double x) {
    if (v0 > 0 && v1 > 0) return v0 * std::exp(x * std::log(v1 / v0));
    return v0 + (v1 - v0) * x;
}

double segment_integral(double v0, double v1, double x0, double x1) {
    if (v0 > 0 && v1 > 0) {
        const double c = std::log(v1 / v0);
        if (std::fabs(c) > 1e-12) return v0 * (std::expm1(c * x1) - std::expm1(c * x0)) / c;
        return v0 * (x1 - x0);
    }
    return v0 * (x1 - x0) + 0.5 * (v1 - v0) * (x1 * x1 - x0 * x0);
}

Comparison::Comparison(const Data& data, const SizeGrid& grid, double step_s, int planned_steps,
                       double shape_factor, int zone)
    : data_(&data), grid_(grid), step_s_(step_s), zone_(zone) {
    const double end_s = planned_steps * step_s;
    const std::size_t bins = grid.size();

    // The model's bins as the data's diameters see them.
    measure::ModelBins bins_seen;
    bins_seen.lower_um = grid.diameter_lower_um;
    bins_seen.upper_um = grid.diameter_upper_um;
    bins_seen.diameter_um = grid.diameter_um;
    if (!data.total() && data.diameter_type != measure::DiameterType::geometric) {
        const char* type = measure::name(data.diameter_type);
        if (data.diameter_type == measure::DiameterType::optical)
            refuse(data.file, 0,
                   "the channels are optical diameters, which the model's geometric bins meet "
                   "only through the particles' refractive index: convert them with quon import "
                   "--geometric --optical-table FILE");
        if (!(shape_factor > 0))
            refuse(data.file, 0,
                   std::string("the channels are ") + type +
                       " diameters; give the particles' dynamic shape factor (--shape-factor 1 "
                       "for spheres) to compare the model's geometric bins with them");
        const auto convert = [&](double d) {
            return data.diameter_type == measure::DiameterType::aerodynamic
                       ? measure::aerodynamic_from_geometric(d, grid.density_g_cm3, shape_factor)
                       : measure::mobility_from_geometric(d, shape_factor);
        };
        for (std::size_t k = 0; k < bins; ++k) {
            bins_seen.lower_um[k] = convert(grid.diameter_lower_um[k]);
            bins_seen.upper_um[k] = convert(grid.diameter_upper_um[k]);
            bins_seen.diameter_um[k] = convert(grid.diameter_um[k]);
        }
    }
    const double grid_low = bins_seen.lower_um.front(), grid_high = bins_seen.upper_um.back();

    std::map<std::vector<std::pair<double, double>>, int> known;
    std::vector<int> needed;
    for (std::size_t s = 0; s < data.samples.size(); ++s) {
        const DataSample& sample = data.samples[s];
        const double a = sample.time_s - 0.5 * sample.sample_s;
        const double b = sample.time_s + 0.5 * sample.sample_s;
        const double slack = time_tolerance * step_s;
        if (a < -slack || b > end_s + slack)
            refuse(data.file, sample.line.front(),
                   (sample.sample_s > 0 ? "the sample at " + number(sample.time_s) + " s spans " +
                                              number(a) + " to " + number(b) + " s"
                                        : "the sample at " + number(sample.time_s) + " s") +
                       ", outside the simulated time 0 to " + number(end_s) +
                       " s; lengthen time.duration_s or leave the sample out");
        // The steps around the sample: from the one at or before its start to the one at or
        // after its end.
        const int first = std::max(0, static_cast<int>(std::floor(a / step_s + time_tolerance)));
        const int last =
            std::min(planned_steps,
                     std::max(first, static_cast<int>(std::ceil(b / step_s - time_tolerance))));
        for (int k = first; k <= last; ++k) needed.push_back(k);

        int layout = -1;
        if (!data.total()) {
            std::vector<std::pair<double, double>> edges;
            for (std::size_t c = 0; c < sample.channels.size(); ++c) {
                const measure::Channel& ch = sample.channels[c];
                edges.emplace_back(ch.lower_um, ch.upper_um);
                if (ch.lower_um < grid_low * (1 - 1e-9) || ch.upper_um > grid_high * (1 + 1e-9))
                    refuse(data.file, sample.line[c],
                           "the channel " + channel_text(ch) +
                               " reaches beyond the model's grid (" + number(grid_low) + " to " +
                               number(grid_high) + " um); widen the grid or leave the channel out");
            }
            const auto it = known.find(edges);
            if (it != known.end()) {
                layout = it->second;
            } else {
                Layout l;
                l.channels = sample.channels.size();
                l.share.assign(l.channels * bins, 0.0);
                measure::ModelBins unit = bins_seen;
                unit.number_cm3.assign(bins, 0.0);
                for (std::size_t k = 0; k < bins; ++k) {
                    unit.number_cm3[k] = 1;
                    const std::vector<double> in =
                        measure::bin_into_channels(unit, sample.channels);
                    for (std::size_t c = 0; c < l.channels; ++c) l.share[c * bins + k] = in[c];
                    unit.number_cm3[k] = 0;
                }
                layout = static_cast<int>(layouts_.size());
                known.emplace(edges, layout);
                layouts_.push_back(std::move(l));
            }
        }
        layout_of_.push_back(layout);
        for (std::size_t c = 0; c < sample.value.size(); ++c) {
            Observation o;
            o.sample = static_cast<int>(s);
            o.channel = static_cast<int>(c);
            o.value = sample.value[c];
            o.line = sample.line[c];
            if (data.total()) {
                o.number = sample.number_cm3[c];
            } else {
                o.log10_width = sample.channels[c].log10_width();
                o.number = sample.number_cm3[c];
            }
            observations_.push_back(o);
        }
    }
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    steps_ = std::move(needed);
    if (data.total()) {
        width_ = 1;
    } else {
        for (const Layout& l : layouts_) {
            offset_.push_back(width_);
            width_ += l.channels;
        }
    }
}

bool Comparison::evaluate(Simulation& sim, std::vector<double>& out) const {
    const Data& data = *data_;
    const std::size_t bins = grid_.size();
    // The state at every step the data need: the channels of every layout, or the total.
    std::vector<double> at(steps_.size() * width_);
    for (std::size_t pos = 0; pos < steps_.size(); ++pos) {
        const int k = steps_[pos];
        if (k > sim.completed_steps() && !sim.advance_steps(k - sim.completed_steps()))
            return false;
        const BinValues n = zone_numbers(sim, zone_);
        double* row = &at[pos * width_];
        if (data.total()) {
            const SummaryRow summary = summarize(grid_, n.begin(), sim.run().accounts(zone_));
            switch (data.quantity) {
            case Quantity::number:
                row[0] = summary.number_cm3;
                break;
            case Quantity::volume:
                row[0] = summary.volume_um3_cm3;
                break;
            case Quantity::mass:
                row[0] = summary.mass_ug_m3;
                break;
            case Quantity::pm1:
                row[0] = summary.pm1_ug_m3;
                break;
            case Quantity::pm2_5:
                row[0] = summary.pm2_5_ug_m3;
                break;
            case Quantity::pm10:
                row[0] = summary.pm10_ug_m3;
                break;
            case Quantity::dN_dlog10Dp:
                break;
            }
            continue;
        }
        for (std::size_t l = 0; l < layouts_.size(); ++l) {
            const Layout& layout = layouts_[l];
            for (std::size_t c = 0; c < layout.channels; ++c) {
                const double* share = &layout.share[c * bins];
                double sum = 0;
                for (std::size_t b = 0; b < bins; ++b) sum += share[b] * n[b];
                row[offset_[l] + c] = sum;
            }
        }
    }

    const auto position = [&](int k) {
        return static_cast<std::size_t>(std::lower_bound(steps_.begin(), steps_.end(), k) -
                                        steps_.begin());
    };
    out.resize(observations_.size());
    for (std::size_t i = 0; i < observations_.size(); ++i) {
        const Observation& o = observations_[i];
        const DataSample& sample = data.samples[o.sample];
        const std::size_t column =
            data.total() ? 0 : offset_[layout_of_[o.sample]] + static_cast<std::size_t>(o.channel);
        const auto v = [&](int k) { return at[position(k) * width_ + column]; };
        const double a = (sample.time_s - 0.5 * sample.sample_s) / step_s_;
        const double b = (sample.time_s + 0.5 * sample.sample_s) / step_s_;
        double value = 0;
        const int first = std::max(0, static_cast<int>(std::floor(a + time_tolerance)));
        if (sample.sample_s > 0) {
            // The mean over the sample's span, piece by piece between steps.
            const int last = std::max(first, static_cast<int>(std::ceil(b - time_tolerance)));
            double integral = 0;
            for (int k = first; k < last; ++k) {
                const double x0 = std::clamp(a - k, 0.0, 1.0), x1 = std::clamp(b - k, 0.0, 1.0);
                if (x1 > x0) integral += segment_integral(v(k), v(k + 1), x0, x1);
            }
            value = integral / (b - a);
        } else {
            const double x = a - first;
            value = x <= time_tolerance ? v(first) : segment_value(v(first), v(first + 1), x);
        }
        out[i] = data.total() ? value : value / o.log10_width;
    }
    return true;
}

} // namespace quon::fit
