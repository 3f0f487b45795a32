#include "cart_pole.h"

#include "float_rules.h"
#include "plant.h"
#include "trig.h"

namespace study {

std::array<double, kCartPoleStates> cart_pole_rates(const CartPole& p, const CartPoleState& x,
                                                    double force) {
    const double angle = x[plant_state::angle];
    const double rate = x[plant_state::angle_rate];
    const double velocity = x[plant_state::velocity];
    const SinCos t = sin_cos(angle);
    const double ml = p.pole_mass * p.pole_length;
    // The mass matrix [[M + m, m l cos], [m l cos, J + m l^2]] and the right-hand sides.
    const double a11 = p.cart_mass + p.pole_mass;
    const double a12 = ml * t.cos;
    const double a22 = p.pole_inertia + ml * p.pole_length;
    const double r1 = (force - p.cart_friction * velocity) + (ml * (rate * rate)) * t.sin;
    const double r2 = (ml * p.gravity) * t.sin - p.pivot_friction * rate;
    // Cramer's rule; det >= (M + m) J + M m l^2 > 0 since cos^2 <= 1.
    const double det = a11 * a22 - a12 * a12;
    const double cart_acceleration = (r1 * a22 - a12 * r2) / det;
    const double angular_acceleration = (a11 * r2 - a12 * r1) / det;
    return {rate, velocity, angular_acceleration, cart_acceleration};
}

CartPoleState cart_pole_step(const CartPole& p, const CartPoleState& x, double force,
                             double sample_time) {
    return cart_pole_step(p, x, force, 0, force, sample_time);
}

CartPoleState cart_pole_step(const CartPole& p, const CartPoleState& x, double before,
                             int first_substeps, double force, double sample_time) {
    const double h = sample_time / static_cast<double>(p.substeps);
    const double half = 0.5 * h;
    const double sixth = h / 6.0;
    CartPoleState s = x;
    for (int step = 0; step < p.substeps; ++step) {
        const double f = step < first_substeps ? before : force;
        // x + w k for one stage's weight w, the rest of the state untouched.
        const auto along = [&](double w, const std::array<double, kCartPoleStates>& k) {
            CartPoleState y = s;
            for (std::size_t i = 0; i < kCartPoleStates; ++i) {
                y[i] = s[i] + w * k[i];
            }
            return y;
        };
        const auto k1 = cart_pole_rates(p, s, f);
        const auto k2 = cart_pole_rates(p, along(half, k1), f);
        const auto k3 = cart_pole_rates(p, along(half, k2), f);
        const auto k4 = cart_pole_rates(p, along(h, k3), f);
        for (std::size_t i = 0; i < kCartPoleStates; ++i) {
            s[i] = s[i] + sixth * (((k1[i] + 2.0 * k2[i]) + 2.0 * k3[i]) + k4[i]);
        }
    }
    return s;
}

CartPoleJacobian cart_pole_jacobian(const CartPole& p) {
    // At upright cos = 1, sin(theta) ~ theta and the rate^2 term vanishes:
    //   (M + m) x'' + m l theta'' = F - b x',  m l x'' + (J + m l^2) theta'' = m g l theta - c
    //   theta'
    // so with det = (M + m)(J + m l^2) - (m l)^2:
    //   x''     = ((J + m l^2)(F - b x') - m l (m g l theta - c theta')) / det
    //   theta'' = ((M + m)(m g l theta - c theta') - m l (F - b x')) / det
    const double ml = p.pole_mass * p.pole_length;
    const double a11 = p.cart_mass + p.pole_mass;
    const double a22 = p.pole_inertia + ml * p.pole_length;
    const double det = a11 * a22 - ml * ml;
    const double mgl = ml * p.gravity;
    CartPoleJacobian j;
    j.a[0 * 4 + 2] = 1.0;  // angle' = angle rate
    j.a[1 * 4 + 3] = 1.0;  // position' = velocity
    j.a[2 * 4 + 0] = (a11 * mgl) / det;
    j.a[2 * 4 + 2] = -(a11 * p.pivot_friction) / det;
    j.a[2 * 4 + 3] = (ml * p.cart_friction) / det;
    j.a[3 * 4 + 0] = -(ml * mgl) / det;
    j.a[3 * 4 + 2] = (ml * p.pivot_friction) / det;
    j.a[3 * 4 + 3] = -(a22 * p.cart_friction) / det;
    j.b[2] = -ml / det;
    j.b[3] = a22 / det;
    return j;
}

}  // namespace study
