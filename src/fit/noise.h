// The weighted residual of a measured value against the model under a noise model, and its
// inverse: the value whose residual is r (the bootstrap's simulated data).
#pragma once

#include "quon/fit.h"

#include <cmath>

namespace quon::fit {

// The volume an instrument draws in one sample, cm3.
inline double sampled_cm3(const Noise& n) {
    return n.flow_l_min * 1000.0 / 60.0 * n.sample_s;
}

// False (r untouched) where the noise cannot weigh the pair: a model at or below 0 under
// relative noise. width turns a value into the number it stands for (a channel's log10 width
// for dN/dlog10Dp, 1 for a total number), which counting needs.
inline bool weighted_residual(const Noise& n, double y, double m, double width, double& r) {
    switch (n.kind) {
    case Noise::Kind::relative:
        if (!(m > 0) || !(y > 0)) return false;
        r = (std::log(y) - std::log(m)) / n.level;
        return true;
    case Noise::Kind::absolute:
        r = (y - m) / n.level;
        return std::isfinite(r);
    case Noise::Kind::counting: {
        const double v = sampled_cm3(n) * width;
        r = 2 * (std::sqrt(std::max(y, 0.0) * v + 0.375) - std::sqrt(std::max(m, 0.0) * v + 0.375));
        return std::isfinite(r);
    }
    }
    return false;
}

// The value y with weighted_residual(y, m) = r.
inline double simulated_value(const Noise& n, double m, double r, double width) {
    switch (n.kind) {
    case Noise::Kind::relative:
        return m * std::exp(r * n.level);
    case Noise::Kind::absolute:
        return m + r * n.level;
    case Noise::Kind::counting: {
        const double v = sampled_cm3(n) * width;
        const double root = std::sqrt(std::max(m, 0.0) * v + 0.375) + 0.5 * r;
        return std::max(root * root - 0.375, 0.0) / v;
    }
    }
    return m;
}

} // namespace quon::fit
