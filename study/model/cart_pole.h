// The nonlinear cart-pole: a cart of mass M on a line, a pole of mass m whose centre of mass
// lies l from the pivot, inertia J about that centre, gravity g, viscous friction b on the cart
// (N s/m) and c at the pivot (N m s/rad). The state is the pole's angle theta from upright
// (rad, positive leaning toward +x), the cart's position x (m), the angle rate and the cart's
// velocity; the drive F (N) pushes the cart toward +x:
//   (M + m) x'' = F - b x' - m l theta'' cos(theta) + m l theta'^2 sin(theta)
//   (J + m l^2) theta'' = m g l sin(theta) - m l x'' cos(theta) - c theta'
// both solved together for x'' and theta'' at each evaluation. One sample holds F and takes
// `substeps` equal classical Runge-Kutta steps. Every operation is plain binary64 in the order
// written in cart_pole.cpp, and sine and cosine are our own (trig.h): the same bits on every
// CPU. reference/model/cartpole.py steps the same equations.
#pragma once

#include <array>
#include <cstddef>

#include "shape.h"

namespace study {

struct CartPole {
    double cart_mass = 0.0;       // M, kg
    double pole_mass = 0.0;       // m, kg
    double pole_length = 0.0;     // l, m: pivot to the pole's centre of mass
    double pole_inertia = 0.0;    // J, kg m^2, about the centre of mass
    double gravity = 9.81;        // g, m/s^2
    double cart_friction = 0.0;   // b, N s/m
    double pivot_friction = 0.0;  // c, N m s/rad
    int substeps = 10;            // Runge-Kutta steps per sample, 1..1000
    bool operator==(const CartPole&) const = default;
};

// The states' order (the program's): angle, position, angle rate, velocity.
inline constexpr std::size_t kCartPoleStates = 4;
using CartPoleState = std::array<double, kMaxPlantStates>;  // the first four used

// The state's rates at x under force F: angle rate, velocity, angular and cart acceleration.
[[nodiscard]] std::array<double, kCartPoleStates> cart_pole_rates(const CartPole& p,
                                                                  const CartPoleState& x,
                                                                  double force);
// The state one sample (sample_time) later, F held over it.
[[nodiscard]] CartPoleState cart_pole_step(const CartPole& p, const CartPoleState& x, double force,
                                           double sample_time);
// The same with the force `before` held over the first `first_substeps` Runge-Kutta steps and
// `force` over the rest: a drive that changes on a substep's boundary (a late actuator).
[[nodiscard]] CartPoleState cart_pole_step(const CartPole& p, const CartPoleState& x, double before,
                                           int first_substeps, double force, double sample_time);

// The continuous linearization at upright (every state and F zero), written out: x' = A x + B F,
// A 4 x 4 and B 4 x 1, row-major.
struct CartPoleJacobian {
    std::array<double, kCartPoleStates * kCartPoleStates> a{};
    std::array<double, kCartPoleStates> b{};
};
[[nodiscard]] CartPoleJacobian cart_pole_jacobian(const CartPole& p);

}  // namespace study
