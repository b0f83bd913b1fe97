// The fixed-size path's linear part: gmin, conductances and sources, kept between solves in
// the workspace's LinearCache and assembled once per Newton run. Internal to the engine.
//
// Storage of node count N: slot N of x holds ground (0 V) and the last slot of the Jacobian
// (N * N) and of the residual (N) takes whatever is stamped to ground, so nothing tests for
// node 0.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <variant>
#include <vector>

#include "circuit/mna/newton.h"

namespace qor::mna::detail {

// A conductance's Jacobian entries (at x = 0 it carries no current).
template <uint32_t N>
inline void add_conductance(const Conductance& g, double* j) {
    constexpr uint32_t ground_j = N * N;
    const uint32_t a = g.a == 0 ? N : g.a - 1, b = g.b == 0 ? N : g.b - 1;
    const bool a_in = a != N, b_in = b != N;
    j[a_in ? a * N + a : ground_j] += g.g;
    j[b_in ? b * N + b : ground_j] += g.g;
    j[a_in && b_in ? a * N + b : ground_j] -= g.g;
    j[a_in && b_in ? b * N + a : ground_j] -= g.g;
}

template <uint32_t N>
inline void add_source(const CurrentSource& i, double lambda, double* f) {
    f[i.a == 0 ? N : i.a - 1] += -lambda * i.i;
    f[i.b == 0 ? N : i.b - 1] += lambda * i.i;
}

template <uint32_t N>
PreparedTransistor prepare_transistor(const Bjt& t);

constexpr uint16_t steady_solves = 1024;  // unchanged solves after which a varying conductance is kept again

// Brings the cache up to date with the list (see LinearCache). False if the list is too
// long to keep, and nothing was kept.
template <uint32_t N>
bool update_cache(const NodalCircuit& circuit, LinearCache& cache) {
    const std::vector<NodalElement>& list = circuit.elements;
    const uint32_t count = uint32_t(list.size());
    if (count > cached_element_capacity) {
        cache.node_count = 0;
        return false;
    }
    bool restart = cache.node_count != N || cache.element_count != count;
    bool sum_again = false, prepare_again = false;
    for (uint32_t i = 0; i < count && !restart; ++i) {
        const NodalElement& now = list[i];
        NodalElement& kept = cache.elements[i];
        if (now.index() != kept.index()) {
            restart = true;
        } else if (const auto* g = std::get_if<Conductance>(&now)) {
            Conductance& k = *std::get_if<Conductance>(&kept);
            if (g->a != k.a || g->b != k.b) {
                restart = true;
            } else if (std::bit_cast<uint64_t>(g->g) != std::bit_cast<uint64_t>(k.g)) {
                // Bit patterns, not values: a NaN or a zero of the other sign counts as a change.
                if (!cache.varying[i]) cache.varying[i] = true, sum_again = true;
                cache.steady[i] = 0;
                k.g = g->g;
            } else if (cache.varying[i] && ++cache.steady[i] == steady_solves) {
                // Constant again for a while (a step change, say): back into the kept sum.
                cache.varying[i] = false;
                sum_again = true;
            }
        } else if (const auto* s = std::get_if<CurrentSource>(&now)) {
            const CurrentSource& k = *std::get_if<CurrentSource>(&kept);
            if (s->a != k.a || s->b != k.b) restart = true;
            // Values are read from the list on every solve.
        } else if (const auto* t = std::get_if<Bjt>(&now)) {
            Bjt& k = *std::get_if<Bjt>(&kept);
            if (!(*t == k) || std::bit_cast<uint64_t>(t->is) != std::bit_cast<uint64_t>(k.is) ||
                std::bit_cast<uint64_t>(t->beta_f) != std::bit_cast<uint64_t>(k.beta_f) ||
                std::bit_cast<uint64_t>(t->beta_r) != std::bit_cast<uint64_t>(k.beta_r))
                k = *t, prepare_again = true;
        }
    }
    if (restart) {
        for (uint32_t i = 0; i < count; ++i) cache.elements[i] = list[i];
        cache.varying.fill(false);
        cache.steady.fill(0);
        cache.node_count = N;
        cache.element_count = count;
        sum_again = prepare_again = true;
    }
    if (sum_again) {
        double* const j = cache.jacobian.data();
        std::fill_n(j, N * N + 1, 0.0);
        for (uint32_t r = 0; r < N; ++r) j[r * N + r] += gmin;
        cache.varying_count = cache.source_count = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const NodalElement& e = cache.elements[i];
            if (const auto* g = std::get_if<Conductance>(&e)) {
                if (cache.varying[i]) cache.varying_list[cache.varying_count++] = uint8_t(i);
                else add_conductance<N>(*g, j);
            } else if (std::holds_alternative<CurrentSource>(e)) {
                cache.source_list[cache.source_count++] = uint8_t(i);
            }
        }
    }
    if (prepare_again) {
        cache.transistor_count = 0;
        cache.all_transistors_listed = true;
        for (uint32_t i = 0; i < count; ++i)
            if (const auto* t = std::get_if<Bjt>(&cache.elements[i])) {
                if (cache.transistor_count < cached_transistor_capacity)
                    cache.transistors[cache.transistor_count++] = prepare_transistor<N>(*t);
                else
                    cache.all_transistors_listed = false;
            }
    }
    return true;
}

// The linear Jacobian (constant through the run) and the linear residual at x = 0: the
// kept constant conductances, then the varying ones and the sources in list order (so its
// sums may round differently from list order). A list too long to keep is assembled in
// full. j_linear has N * N + 1 entries, f_linear N + 1, zeroed.
template <uint32_t N>
inline void assemble_linear_part(const NodalCircuit& circuit, double lambda, LinearCache& cache, double* j_linear,
                                 double* f_linear) {
    if (update_cache<N>(circuit, cache)) {  // the kinds at the listed indices are checked there
        for (uint32_t i = 0; i < N * N + 1; ++i) j_linear[i] = cache.jacobian[i];
        for (uint32_t v = 0; v < cache.varying_count; ++v)
            add_conductance<N>(*std::get_if<Conductance>(&circuit.elements[cache.varying_list[v]]), j_linear);
        for (uint32_t v = 0; v < cache.source_count; ++v)
            add_source<N>(*std::get_if<CurrentSource>(&circuit.elements[cache.source_list[v]]), lambda, f_linear);
    } else {
        for (uint32_t i = 0; i < N * N + 1; ++i) j_linear[i] = 0.0;
        for (uint32_t r = 0; r < N; ++r) j_linear[r * N + r] += gmin;
        for (const NodalElement& element : circuit.elements) {
            if (const auto* g = std::get_if<Conductance>(&element)) add_conductance<N>(*g, j_linear);
            else if (const auto* i = std::get_if<CurrentSource>(&element)) add_source<N>(*i, lambda, f_linear);
        }
    }
}

}  // namespace qor::mna::detail
