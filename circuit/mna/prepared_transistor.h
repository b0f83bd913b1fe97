// Transistors of the fixed-size path, prepared once per element list so that the per-
// iteration stamp is straight-line code on the slots of linear_part.h. Same arithmetic as
// detail::Stamp. Internal to the engine.
#pragma once

#include <cstdint>
#include <variant>

#include "circuit/mna/newton.h"
#include "circuit/mna/stamp_kernel.h"

namespace qor::mna::detail {

template <uint32_t N>
PreparedTransistor prepare_transistor(const Bjt& t) {
    auto slot = [](Node k) { return k == 0 ? N : k - 1; };
    PreparedTransistor b;
    b.c = slot(t.collector);
    b.b = slot(t.base);
    b.e = slot(t.emitter);
    const Node rows[3] = {t.collector, t.base, t.emitter};
    const Node cols[3] = {t.base, t.emitter, t.collector};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            b.j_row[r][c] = rows[r] == 0 || cols[c] == 0 ? N * N : (rows[r] - 1) * N + (cols[c] - 1);
    b.p = t.npn ? 1.0 : -1.0;
    b.is = t.is;
    b.is_f = t.is / t.beta_f;
    b.is_r = t.is / t.beta_r;
    b.g_unit = b.is * inverse_thermal_voltage;
    b.g_unit_f = b.is_f * inverse_thermal_voltage;
    b.g_unit_r = b.is_r * inverse_thermal_voltage;
    return b;
}

[[gnu::always_inline]] inline void stamp_transistor(const PreparedTransistor& t, const double* x, double* j, double* f) {
    const double vb = x[t.b];
    const double v_be = t.p * (vb - x[t.e]);
    const double v_bc = t.p * (vb - x[t.c]);
    const ContinuedExp be = continued_exp_inline(v_be * inverse_thermal_voltage);
    const ContinuedExp bc = continued_exp_inline(v_bc * inverse_thermal_voltage);

    const double i_t = t.is * (be.value - bc.value);
    const double i_c = i_t - t.is_r * (bc.value - 1.0);
    const double i_b = t.is_f * (be.value - 1.0) + t.is_r * (bc.value - 1.0);
    f[t.c] += t.p * i_c;
    f[t.b] += t.p * i_b;
    f[t.e] += -t.p * (i_c + i_b);

    const double g_f = t.g_unit * be.slope;
    const double g_rt = t.g_unit * bc.slope;
    const double g_be = t.g_unit_f * be.slope;
    const double g_bc = t.g_unit_r * bc.slope;
    auto row = [&](const uint32_t (&at)[3], double d1, double d2, double s) {
        j[at[0]] += s * (d1 + d2);
        j[at[1]] += -s * d1;
        j[at[2]] += -s * d2;
    };
    row(t.j_row[0], g_f, -g_rt - g_bc, 1.0);
    row(t.j_row[1], g_be, g_bc, 1.0);
    row(t.j_row[2], g_f + g_be, -g_rt, -1.0);
}

// The transistors a run stamps: the cache's, or, for a list too long to keep, prepared
// into `storage`. all_listed false: more than fit; they are then stamped from the list.
struct TransistorSet {
    const PreparedTransistor* items;
    uint32_t count;
    bool all_listed;
};

template <uint32_t N>
inline TransistorSet transistors_of(const NodalCircuit& circuit, const LinearCache& cache,
                                    PreparedTransistor (&storage)[cached_transistor_capacity]) {
    if (cache.node_count == N) return {cache.transistors.data(), cache.transistor_count, cache.all_transistors_listed};
    TransistorSet set{storage, 0, true};
    for (const NodalElement& element : circuit.elements)
        if (const auto* t = std::get_if<Bjt>(&element)) {
            if (set.count < cached_transistor_capacity)
                storage[set.count++] = prepare_transistor<N>(*t);
            else
                set.all_listed = false;
        }
    return set;
}

// Slots of every transistor terminal, one bit each.
inline uint32_t transistor_slots(const TransistorSet& set) {
    uint32_t slots = 0;
    for (uint32_t t = 0; t < set.count; ++t)
        slots |= (1u << set.items[t].c) | (1u << set.items[t].b) | (1u << set.items[t].e);
    return slots;
}

}  // namespace qor::mna::detail
