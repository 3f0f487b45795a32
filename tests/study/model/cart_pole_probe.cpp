// study::cart_pole_step on the cases tests/reference/cart_pole_test.py sends, for it to compare
// with reference/model/cartpole.py. Standard input, numbers as C's %a or decimal, one case:
// line 1 the parameters M m l J g b c, the substeps and the sample time; line 2 the initial
// state (angle, position, angle rate, velocity); then one force a line, each held over one
// sample. Prints the state after each sample, four %a numbers a line.
//
// Usage: cart_pole_probe < CASE
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cart_pole.h"

int main() {
    const auto fail = [](const char* why) {
        std::fprintf(stderr, "cart_pole_probe: standard input: %s\n", why);
        return 2;
    };
    const auto number = [](const std::string& token, double& v) {
        char* end = nullptr;
        v = std::strtod(token.c_str(), &end);
        return end != token.c_str() && *end == '\0';
    };
    study::CartPole p;
    double substeps = 0.0;
    double sample_time = 0.0;
    double* header[] = {&p.cart_mass,      &p.pole_mass, &p.pole_length,
                        &p.pole_inertia,   &p.gravity,   &p.cart_friction,
                        &p.pivot_friction, &substeps,    &sample_time};
    std::string token;
    for (double* v : header) {
        if (!(std::cin >> token) || !number(token, *v)) {
            return fail("the parameters are not nine numbers");
        }
    }
    if (!(substeps >= 1.0 && substeps <= 1000.0)) {
        return fail("substeps outside 1..1000");
    }
    p.substeps = static_cast<int>(substeps);
    study::CartPoleState x{};
    for (std::size_t i = 0; i < study::kCartPoleStates; ++i) {
        if (!(std::cin >> token) || !number(token, x[i])) {
            return fail("the initial state is not four numbers");
        }
    }
    while (std::cin >> token) {
        double force = 0.0;
        if (!number(token, force)) {
            return fail("a force is not a number");
        }
        x = study::cart_pole_step(p, x, force, sample_time);
        std::printf("%a %a %a %a\n", x[0], x[1], x[2], x[3]);
    }
    return 0;
}
