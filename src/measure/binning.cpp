// A model distribution into an instrument's channels: each bin uniform in ln d between its
// bounds, its amount shared over the channels by the ln-diameter width each holds.
#include "quon/measurements.h"
#include "quon/constants.h"

#include <cmath>
#include <stdexcept>

namespace quon::measure {

namespace {

constexpr double pi = constants::pi_double;

void check_bins(const ModelBins& bins) {
    const std::size_t n = bins.lower_um.size();
    if (bins.upper_um.size() != n || bins.number_cm3.size() != n ||
        (!bins.diameter_um.empty() && bins.diameter_um.size() != n))
        throw std::invalid_argument("model bins: bounds and numbers differ in length");
    for (std::size_t k = 0; k < n; ++k) {
        if (!(bins.lower_um[k] > 0) || !(bins.upper_um[k] > bins.lower_um[k]))
            throw std::invalid_argument("model bin " + std::to_string(k + 1) +
                                        ": bounds not increasing and above 0");
        if (k > 0 && bins.lower_um[k] < bins.upper_um[k - 1] * (1 - 1e-12))
            throw std::invalid_argument("model bins overlap at bin " + std::to_string(k + 1));
    }
}

void check_channel_order(const std::vector<Channel>& channels) {
    for (std::size_t c = 1; c < channels.size(); ++c)
        if (channels[c].lower_um < channels[c - 1].upper_um * (1 - 1e-12) &&
            !channels[c - 1].open_above())
            throw std::invalid_argument("channels overlap or are not sorted at channel " +
                                        std::to_string(c + 1));
}

double weight_of(Weight weight, double d, double density) {
    switch (weight) {
    case Weight::number:
        return 1.0;
    case Weight::surface:
        return pi * d * d;
    case Weight::volume:
        return pi / 6.0 * d * d * d;
    case Weight::mass:
        return density * pi / 6.0 * d * d * d;
    }
    return 1.0;
}

} // namespace

std::vector<double> bin_into_channels(const ModelBins& bins, const std::vector<Channel>& channels,
                                      Weight weight, double density_g_cm3) {
    check_bins(bins);
    check_channel_order(channels);
    if (weight == Weight::mass && !(density_g_cm3 > 0))
        throw std::invalid_argument("a mass weight needs the particle density");
    std::vector<double> out(channels.size(), 0.0);
    // Both lists sorted: one pass with the first channel a bin may still reach.
    std::size_t first = 0;
    for (std::size_t k = 0; k < bins.lower_um.size(); ++k) {
        const double lo = bins.lower_um[k], hi = bins.upper_um[k];
        const double width = std::log(hi / lo);
        const double amount =
            bins.number_cm3[k] * weight_of(weight, bins.diameter(k), density_g_cm3);
        while (first < channels.size() && !channels[first].open() && channels[first].upper_um <= lo)
            ++first;
        for (std::size_t c = first; c < channels.size(); ++c) {
            const Channel& ch = channels[c];
            if (ch.open()) continue;
            if (ch.lower_um >= hi) break;
            const double a = std::max(lo, ch.lower_um), b = std::min(hi, ch.upper_um);
            if (b > a) out[c] += amount * (std::log(b / a) / width);
        }
    }
    for (std::size_t c = 0; c < channels.size(); ++c)
        if (channels[c].open()) out[c] = std::numeric_limits<double>::quiet_NaN();
    return out;
}

std::vector<double> bin_into_channels(const ModelBins& bins, const std::vector<Channel>& channels) {
    return bin_into_channels(bins, channels, Weight::number, 0);
}

std::vector<double> per_log10_width(const std::vector<double>& amounts,
                                    const std::vector<Channel>& channels) {
    if (amounts.size() != channels.size())
        throw std::invalid_argument("per_log10_width: amounts and channels differ in length");
    std::vector<double> out(amounts.size());
    for (std::size_t c = 0; c < amounts.size(); ++c)
        out[c] = amounts[c] / channels[c].log10_width();
    return out;
}

} // namespace quon::measure
