// The distributions a fit's intervals need: Student's t, by way of the regularized incomplete
// beta function, and the normal distribution. From their defining equations (Abramowitz and
// Stegun 26.5.8 and 26.7.1; the continued fraction of DLMF 8.17.22 evaluated by the modified
// Lentz method), not from any library.
#pragma once

#include <cstdint>
#include <random>

namespace quon::fit {

// I_x(a, b), the regularized incomplete beta function, for a, b > 0 and 0 <= x <= 1.
double incomplete_beta(double a, double b, double x);

// P(T <= t) for Student's t with dof degrees of freedom (dof > 0, not necessarily whole).
double student_t_cdf(double t, double dof);

// The p-quantile of Student's t (0 < p < 1): the t with student_t_cdf(t, dof) = p, to about
// 1e-12 relative. dof above 1e7 gives the normal quantile.
double student_t_quantile(double p, double dof);

// The p-quantile of the standard normal distribution (0 < p < 1).
double normal_quantile(double p);

// Standard normal draws from a std::mt19937_64 by fixed arithmetic (Box-Muller on 53-bit
// uniforms), so that a seed gives the same numbers with every standard library.
class NormalDraws {
  public:
    explicit NormalDraws(std::uint64_t seed) : engine_(seed) {}
    double next();

  private:
    double uniform(); // in (0, 1)
    std::mt19937_64 engine_;
    bool has_spare_ = false;
    double spare_ = 0;
};

} // namespace quon::fit
