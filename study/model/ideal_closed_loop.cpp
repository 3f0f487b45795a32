/*
 * Builds the matrix of one step of the unquantized closed loop from a design's gains, ranges and
 * plant tables, then analyses that matrix. The first function eliminates the drives, so plant
 * state, outputs and controller state depend only on their previous values and the reference. The
 * second takes the eigenvalues and solves for the fixed point. The design's effects and overflow
 * mode play no part, and a cart-pole enters only through its linearization.
 */
#include "ideal_closed_loop.h"

#include <algorithm>

#include "judge.h"

namespace study {

ClosedLoopMap ideal_closed_loop(const Design& d) {
    const Shape shape = d.shape();
    const std::size_t n = shape.states;
    const std::size_t m = shape.drives;
    const std::size_t p = shape.sensors;
    const std::size_t k = shape.controller_states;
    const RealGains g = source_gains(d);
    const PlantTables& plant = d.plant;
    // Ky (m x p) and Kc (m x k): the drives each output and controller state makes; h (m): the
    // drive per unit reference.
    std::vector<double> ky(m * p);
    std::vector<double> kc(m * k);
    std::vector<double> h(m);
    for (std::size_t j = 0; j < m; ++j) {
        const double su = d.drive_range[j] / loop::kFullScale;
        double weighted = 0.0;
        for (std::size_t c = 0; c < p; ++c) {
            // Dc acts on counts, so the sensor's counts per unit come in here: a range of 4.0
            // gives 32768 / 4 = 8192.
            ky[j * p + c] = su * g.d[j * p + c] * (loop::kFullScale / d.sensor_range[c]);
            weighted += ky[j * p + c] * d.sensor_reference[c];
        }
        for (std::size_t l = 0; l < k; ++l) {
            kc[j * k + l] = su * g.c[j * k + l];
        }
        // A sensor reads y - r w, so the reference also reaches the drive through Ky with a minus
        // sign.
        h[j] = d.reference_gain[j] - weighted;
    }
    ClosedLoopMap out;
    out.size = n + p + k;
    // The zeros matter: plant_rows adds into these entries, and the controller rows never write
    // their plant-state columns.
    out.map.assign(out.size * out.size, 0.0);
    out.constant.assign(out.size, 0.0);
    const auto at = [&out](std::size_t i, std::size_t j) -> double& {
        return out.map[i * out.size + j];
    };
    // Rows of x' (plant A, B) and y' (plant C, D): the same form on their own tables.
    const auto plant_rows = [&](std::size_t first, std::size_t rows, const auto& a, const auto& b) {
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t l = 0; l < n; ++l) {
                at(first + i, l) = a[i * n + l];
            }
            for (std::size_t j = 0; j < m; ++j) {
                const double bij = b[i * m + j];
                for (std::size_t c = 0; c < p; ++c) {
                    // Summed, since with several drives each one adds its own path from the same
                    // output.
                    at(first + i, n + c) += bij * ky[j * p + c];
                }
                for (std::size_t l = 0; l < k; ++l) {
                    at(first + i, n + p + l) += bij * kc[j * k + l];
                }
                out.constant[first + i] += bij * h[j];
            }
        }
    };
    plant_rows(0, n, plant.a, plant.b);
    plant_rows(n, p, plant.c, plant.d);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t c = 0; c < p; ++c) {
            const double bq = g.b[i * p + c] * (loop::kFullScale / d.sensor_range[c]);
            at(n + p + i, n + c) = bq;
            out.constant[n + p + i] -= bq * d.sensor_reference[c];
        }
        for (std::size_t l = 0; l < k; ++l) {
            at(n + p + i, n + p + l) = g.a[i * k + l];
        }
    }
    return out;
}

// A rest offset can exist for an unstable loop too, as the fixed point needs only I - map to be
// invertible; the poles tell whether the loop settles there.
IdealRest ideal_rest(const Design& d, double reference) {
    const ClosedLoopMap l = ideal_closed_loop(d);
    IdealRest rest;
    rest.poles = eigenvalues(l.size, l.map).value_or(std::vector<Eigenvalue>{});
    std::vector<double> c(l.size);
    for (std::size_t i = 0; i < l.size; ++i) {
        c[i] = l.constant[i] * reference;
    }
    const std::optional<std::vector<double>> s = fixed_point(l.size, l.map, c);
    if (s) {
        const std::vector<JudgedOutput> judged = judged_in_output_order(d);
        std::vector<double> offsets(judged.size());
        std::transform(judged.begin(), judged.end(), offsets.begin(), [&](const JudgedOutput& j) {
            // The outputs follow the n plant states in s, hence the shift.
            return (*s)[d.plant.states + j.output] - judged_target(d, j, reference);
        });
        rest.rest_offset = std::move(offsets);
    }
    return rest;
}

}  // namespace study
