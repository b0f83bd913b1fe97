// Recorded eliminations: the first solve with a new pattern of pivots eliminates visiting
// only the entries that can be non-zero and records what it did; later solves replay the
// record while their pivots stay the same (see PlannedElimination).
#include "circuit/riesic/elimination_plan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <tuple>

namespace qor::riesic {

namespace {

// Set bits of a mask, lowest first.
template <class F>
inline void for_each_bit(uint64_t mask, F f) {
    for (; mask != 0; mask &= mask - 1) f(uint32_t(std::countr_zero(mask)));
}

// Bits above `k`.
inline uint64_t bits_above(uint32_t k) { return k >= 63 ? 0 : ~uint64_t(0) << (k + 1); }

// Slot for a new recording: an unused one, else the one used longest ago; never `keep`,
// whose columns the recording may be continuing.
uint32_t recording_slot(const PlannedElimination& c, uint32_t keep) {
    uint32_t slot = keep == 0 ? 1 : 0;
    for (uint32_t i = 0; i < c.plans_kept.size(); ++i) {
        if (i == keep) continue;
        if (!c.plans_kept[i].valid) return i;
        if (c.plans_kept[i].last_used < c.plans_kept[slot].last_used) slot = i;
    }
    return slot;
}

inline uint32_t begin_of(const uint16_t* ends, uint32_t k) { return k == 0 ? 0 : ends[k - 1]; }

constexpr uint64_t empty_prefix_hash = 0xcbf29ce484222325;
inline uint64_t extended_hash(uint64_t hash, uint32_t pivot) { return (hash ^ pivot) * 0x100000001b3; }
// The hash's top bits after a multiply by an odd constant: every bit of the hash reaches
// them (the low bits of an FNV product depend only on the low bits of the pivots).
inline uint32_t lookup_slot(const PlannedElimination& c, uint64_t hash) {
    return uint32_t((hash * 0x9e3779b97f4a7c15) >> (64 - std::countr_zero(c.plan_lookup.size())));
}

// A kept plan to continue with from column k of `was`, whose pivots it shares before k, with
// `chosen` at k; `hash` is that prefix's. The lookup's slot first, which another prefix may
// have taken over, then every plan. Index + 1, or 0 for none.
uint32_t continuing_plan(PlannedElimination& c, const EliminationPlan& was, uint32_t k, uint32_t chosen,
                         uint64_t hash) {
    auto fits = [&](const EliminationPlan& other) {
        return other.valid && other.prefix_hash[k + 1] == hash && other.pivot[k] == chosen &&
               std::equal(was.pivot, was.pivot + k, other.pivot);
    };
    uint16_t& slot = c.plan_lookup[lookup_slot(c, hash)];
    if (slot != 0 && fits(c.plans_kept[slot - 1])) return slot;
    for (uint32_t i = 0; i < c.plans_kept.size(); ++i) {
        if (!fits(c.plans_kept[i])) continue;
        slot = uint16_t(i + 1);
        return slot;
    }
    return 0;
}

// A recording that starts at column `first` takes the columns before it from the plan
// `from` (same pivots there), and the row order and patterns the elimination had reached.
void take_over_columns(PlannedElimination& c, EliminationPlan& plan, const EliminationPlan& from, uint32_t first,
                       uint32_t n, std::array<uint8_t, 64>& at, uint32_t& n_candidates, uint32_t& n_targets,
                       uint32_t& n_columns) {
    std::copy(from.pivot, from.pivot + first, plan.pivot);
    for (auto [list, ends, from_list, from_ends, count] :
         {std::tuple{plan.candidates, plan.candidates_end, from.candidates, from.candidates_end, &n_candidates},
          std::tuple{plan.targets, plan.targets_end, from.targets, from.targets_end, &n_targets},
          std::tuple{plan.columns, plan.columns_end, from.columns, from.columns_end, &n_columns}}) {
        *count = from_ends[first - 1];
        std::copy(from_ends, from_ends + first, ends);
        std::copy(from_list, from_list + *count, list);
    }
    std::copy(from.patterns, from.patterns + size_t(first + 1) * 2 * n, plan.patterns);
    std::copy(from.order, from.order + size_t(first + 1) * n, plan.order);
    std::copy(from.patterns + size_t(first) * 2 * n, from.patterns + size_t(first + 1) * 2 * n,
              c.elimination_pattern.begin());
    std::copy(from.order + size_t(first) * n, from.order + size_t(first + 1) * n, at.begin());
    std::copy(from.prefix_hash, from.prefix_hash + first + 1, plan.prefix_hash);
}

// The kernel compiled from `plan`'s program, if one was given.
void attach_kernel(const PlannedElimination& c, EliminationPlan& plan, uint32_t n) {
    plan.kernel = nullptr;
    for (const PlanKernel& k : c.kernels) {
        if (k.n == n && k.program.size() == plan.program_length &&
            std::equal(k.program.begin(), k.program.end(), plan.program)) {
            plan.kernel = k.run;
            return;
        }
    }
}

// The plan's lists as the replay's stream (see EliminationPlan::program).
void write_program(EliminationPlan& plan, uint32_t n) {
    uint16_t* out = plan.program;
    for (uint32_t k = 0; k < n; ++k) {
        plan.column_start[k] = uint16_t(out - plan.program);
        const uint32_t p = plan.pivot[k];
        *out++ = uint16_t(p);
        *out++ = uint16_t(p * n + k);
        const uint32_t first = begin_of(plan.candidates_end, k), end = plan.candidates_end[k];
        uint32_t before = first;
        while (before < end && (plan.candidates[before] & 0x80) != 0) ++before;
        *out++ = uint16_t(before - first);
        *out++ = uint16_t(end - before);
        for (uint32_t q = first; q < end; ++q) *out++ = uint16_t((plan.candidates[q] & 0x7f) * n + k);
        *out++ = uint16_t(plan.targets_end[k] - begin_of(plan.targets_end, k));
        for (uint32_t q = begin_of(plan.targets_end, k); q < plan.targets_end[k]; ++q) *out++ = plan.targets[q];
        *out++ = uint16_t(plan.columns_end[k] - begin_of(plan.columns_end, k));
        for (uint32_t q = begin_of(plan.columns_end, k); q < plan.columns_end[k]; ++q) *out++ = plan.columns[q];
    }
    plan.column_start[n] = uint16_t(out - plan.program);
    uint32_t q = 0;
    for (uint32_t i = n; i-- > 0;) {
        *out++ = plan.pivot[i];
        *out++ = uint16_t(plan.back_columns_end[i] - q);
        for (; q < plan.back_columns_end[i]; ++q) *out++ = plan.back_columns[q];
    }
    plan.program_length = uint32_t(out - plan.program);
}

// The same elimination for n <= 64, visiting only the entries that can be non-zero, and
// recorded into a plan. Each row carries a bit mask of its columns that can be non-zero and
// each column a mask of the positions (rows after pivoting) that can; both follow the row
// exchanges and the fill-in. Every entry left out is an exact zero of the dense elimination,
// so the pivots and the arithmetic are the same; a zero multiplier is applied like any other
// (it changes nothing), which keeps the pattern independent of the values.
//
// With `first` > 0 the matrix has been eliminated up to that column by the kept plan
// `prefix`; the new plan takes over its columns before `first` and carries on from there.
bool eliminate_and_record(PlannedElimination& c, const LinearSystem& s, uint32_t first, uint32_t prefix) {
    const uint32_t n = s.n;
    double* m = s.m;
    double* rhs = s.rhs;
    double* y = s.y;
    double* inverse_pivot = s.inverse_pivot;
    uint64_t* rows = c.elimination_pattern.data();      // by matrix row
    uint64_t* cols = c.elimination_pattern.data() + n;  // bits are positions
    const uint32_t slot = recording_slot(c, prefix);
    EliminationPlan& plan = c.plans_kept[slot];
    plan.valid = false;
    c.plan_in_use = slot;
    ++*s.recorded;
    std::array<uint8_t, 64> at{};  // matrix row at each position
    uint32_t n_candidates = 0, n_targets = 0, n_columns = 0, n_back = 0;
    if (first == 0) {
        std::copy(c.matrix_pattern.begin(), c.matrix_pattern.end(), c.elimination_pattern.begin());
        for (uint32_t i = 0; i < n; ++i) at[i] = uint8_t(i);
    } else {
        take_over_columns(c, plan, c.plans_kept[prefix], first, n, at, n_candidates, n_targets, n_columns);
    }
    plan.prefix_hash[0] = empty_prefix_hash;

    for (uint32_t k = first; k < n; ++k) {
        std::copy(rows, rows + 2 * n, plan.patterns + size_t(k) * 2 * n);
        std::copy(at.begin(), at.begin() + n, plan.order + size_t(k) * n);
        const uint64_t bit = uint64_t(1) << k;
        const uint64_t below = bits_above(k);  // positions under the diagonal, columns right of it
        uint32_t pivot_pos = k;
        double largest = std::fabs(m[at[k] * n + k]);
        for_each_bit(cols[k] & below, [&](uint32_t i) {
            const double v = std::fabs(m[at[i] * n + k]);
            if (v > largest) {
                largest = v;
                pivot_pos = i;
            }
        });
        if (!(largest >= smallest_pivot)) return false;  // also a NaN column
        for_each_bit((cols[k] & below) | bit, [&](uint32_t i) {
            if (i != pivot_pos) plan.candidates[n_candidates++] = uint8_t(at[i] | (i < pivot_pos ? 0x80 : 0));
        });
        plan.candidates_end[k] = uint16_t(n_candidates);
        if (pivot_pos != k) {
            const uint64_t both = bit | uint64_t(1) << pivot_pos;
            for_each_bit((rows[at[k]] ^ rows[at[pivot_pos]]) & (below | bit), [&](uint32_t j) { cols[j] ^= both; });
            std::swap(at[k], at[pivot_pos]);
        }
        const uint32_t p = at[k];
        plan.pivot[k] = uint8_t(p);
        plan.prefix_hash[k + 1] = extended_hash(plan.prefix_hash[k], p);
        c.plan_lookup[lookup_slot(c, plan.prefix_hash[k + 1])] = uint16_t(slot + 1);
        const double* row_p = m + p * n;
        const double inverse = 1.0 / row_p[k];
        inverse_pivot[k] = inverse;
        const uint64_t right = rows[p] & below;
        for_each_bit(right, [&](uint32_t j) { plan.columns[n_columns++] = uint8_t(j); });
        plan.columns_end[k] = uint16_t(n_columns);
        for_each_bit(cols[k] & below, [&](uint32_t i) {
            const uint32_t t = at[i];
            plan.targets[n_targets++] = uint8_t(t);
            double* row_t = m + t * n;
            const double f = row_t[k] * inverse;
            for_each_bit(right, [&](uint32_t j) { row_t[j] -= f * row_p[j]; });
            rhs[t] -= f * rhs[p];
            const uint64_t position_bit = uint64_t(1) << i;
            for_each_bit(right & ~rows[t], [&](uint32_t j) { cols[j] |= position_bit; });
            rows[t] |= right;
        });
        plan.targets_end[k] = uint16_t(n_targets);
    }
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t p = at[i];
        const double* row = m + p * n;
        double sum = rhs[p];
        for (uint64_t mask = rows[p] & bits_above(i); mask != 0;) {  // farthest column first
            const uint32_t j = 63 - uint32_t(std::countl_zero(mask));
            mask &= ~(uint64_t(1) << j);
            plan.back_columns[n_back++] = uint8_t(j);
            sum -= row[j] * y[j];
        }
        plan.back_columns_end[i] = uint16_t(n_back);
        y[i] = sum * inverse_pivot[i];
    }
    write_program(plan, n);
    attach_kernel(c, plan, n);
    plan.valid = true;
    plan.last_used = ++c.plan_clock;
    return true;
}

// Whether column k, as the matrix stands, picks the plan's pivot: every candidate before it
// in position order strictly smaller, none after it larger. `column` is the column's part of
// the plan's program.
inline bool pivot_holds(const uint16_t* column, const double* m) {
    const double largest = std::fabs(m[column[1]]);
    const uint32_t before = column[2], after = column[3];
    const uint16_t* checks = column + 4;
    for (uint32_t q = 0; q < before; ++q)
        if (!(std::fabs(m[checks[q]]) < largest)) return false;
    for (uint32_t q = before; q < before + after; ++q)
        if (std::fabs(m[checks[q]]) > largest) return false;
    return true;
}

// The pivot column k does pick where the plan's does not hold: its rows in position order
// are the candidates before the plan's pivot, that pivot, then the rest.
uint32_t pivot_picked(const EliminationPlan& was, const double* m, uint32_t n, uint32_t k) {
    uint32_t chosen = was.pivot[k];
    double largest = std::fabs(m[chosen * n + k]);
    const uint32_t candidates_end = was.candidates_end[k];
    uint32_t q = begin_of(was.candidates_end, k);
    for (; q < candidates_end && (was.candidates[q] & 0x80) != 0; ++q) {
        const uint32_t row = was.candidates[q] & 0x7f;
        const double v = std::fabs(m[row * n + k]);
        if (q == begin_of(was.candidates_end, k) || v > largest) {
            largest = v;
            chosen = row;
        }
    }
    if (q != begin_of(was.candidates_end, k)) {  // the plan's pivot comes after those
        const double v = std::fabs(m[was.pivot[k] * n + k]);
        if (v > largest) {
            largest = v;
            chosen = was.pivot[k];
        }
    }
    for (; q < candidates_end; ++q) {
        const uint32_t row = was.candidates[q];
        const double v = std::fabs(m[row * n + k]);
        if (v > largest) {
            largest = v;
            chosen = row;
        }
    }
    return chosen;
}

// Column k by its part of the plan's program: the pivot row's multiples taken from the rows
// it eliminates. False when the pivot is unusable.
inline bool replay_column(const uint16_t* column, double* m, double* rhs, double* inverse_pivot, uint32_t n,
                          uint32_t k) {
    const uint32_t p = column[0];
    const double* row_p = m + p * n;
    const double pivot = m[column[1]];
    if (!(std::fabs(pivot) >= smallest_pivot)) return false;
    const double inverse = 1.0 / pivot;
    inverse_pivot[k] = inverse;
    const uint16_t* targets = column + 4 + column[2] + column[3];
    const uint32_t target_count = targets[0];
    ++targets;
    const uint16_t* columns_begin = targets + target_count + 1;
    const uint16_t* columns_end = columns_begin + targets[target_count];
    const double rhs_p = rhs[p];  // the pivot row is no target
    // Two target rows at a time share the walk over the columns; the rows are independent,
    // so each entry sees the same operations as with one row after the other.
    uint32_t q = 0;
    for (; q + 1 < target_count; q += 2) {
        const uint32_t t0 = targets[q], t1 = targets[q + 1];
        double* row_0 = m + t0 * n;
        double* row_1 = m + t1 * n;
        const double f0 = row_0[k] * inverse, f1 = row_1[k] * inverse;
        for (const uint16_t* j = columns_begin; j != columns_end; ++j) {
            const double v = row_p[*j];
            row_0[*j] -= f0 * v;
            row_1[*j] -= f1 * v;
        }
        rhs[t0] -= f0 * rhs_p;
        rhs[t1] -= f1 * rhs_p;
    }
    if (q < target_count) {
        const uint32_t t = targets[q];
        double* row_t = m + t * n;
        const double f = row_t[k] * inverse;
        for (const uint16_t* j = columns_begin; j != columns_end; ++j) row_t[*j] -= f * row_p[*j];
        rhs[t] -= f * rhs_p;
    }
    return true;
}

// Back substitution by the plan's program, farthest column first as recorded.
inline void replay_back_substitution(const EliminationPlan& plan, const double* m, const double* rhs, double* y,
                                     const double* inverse_pivot, uint32_t n) {
    const uint16_t* back = plan.program + plan.column_start[n];
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t p = back[0];
        const uint16_t* end = back + 2 + back[1];
        back += 2;
        const double* row = m + p * n;
        double sum = rhs[p];
        for (; back != end; ++back) sum -= row[*back] * y[*back];
        y[i] = sum * inverse_pivot[i];
    }
}

// The kept elimination on new values. A column that would pick another pivot continues with
// a kept plan that agrees on all earlier pivots and on this one, or, when there is none, is
// eliminated live from there and recorded as a new plan. False when singular.
bool replay(PlannedElimination& c, const LinearSystem& s) {
    const uint32_t n = s.n;
    double* m = s.m;
    double* rhs = s.rhs;
    double* inverse_pivot = s.inverse_pivot;
    uint32_t in_use = c.plan_in_use;
    uint32_t first = 0;
    if (c.plans_kept[in_use].kernel != nullptr) {
        first = c.plans_kept[in_use].kernel(m, rhs, s.y, inverse_pivot);
        if (first > n) return false;
        if (first == n) {
            c.plans_kept[in_use].last_used = ++c.plan_clock;
            ++c.kernel_solves;
            return true;
        }
    }
    for (uint32_t k = first; k < n; ++k) {
        const EliminationPlan* plan = &c.plans_kept[in_use];
        if (!pivot_holds(plan->program + plan->column_start[k], m)) {
            const EliminationPlan& was = c.plans_kept[in_use];
            const uint32_t chosen = pivot_picked(was, m, n, k);
            const uint32_t found = continuing_plan(c, was, k, chosen, extended_hash(was.prefix_hash[k], chosen));
            if (found == 0) return eliminate_and_record(c, s, k, in_use);
            in_use = found - 1;
            plan = &c.plans_kept[in_use];
        }
        if (!replay_column(plan->program + plan->column_start[k], m, rhs, inverse_pivot, n, k)) return false;
    }
    EliminationPlan& plan = c.plans_kept[in_use];
    replay_back_substitution(plan, m, rhs, s.y, inverse_pivot, n);
    c.plan_in_use = in_use;
    plan.last_used = ++c.plan_clock;
    return true;
}

}  // namespace

void prepare_planned_elimination(PlannedElimination& c, uint32_t n) {
    c.stamp_pattern.assign(n, 0);
    c.matrix_pattern.assign(2 * n, 0);
    c.elimination_pattern.assign(2 * n, 0);
    // Small circuits keep many plans; the pivot orders of larger ones are left to fewer.
    c.plans_kept.resize(n <= 16 ? 64 : 8);
    c.plan_lookup.assign(n <= 16 ? 1024 : 256, 0);
    // The program: per column at most 6 + 3 (n - 1) entries, per position 2 + (n - 1).
    const size_t program = 8 * size_t(n) + 4 * size_t(n) * n;
    const size_t bytes = n + 5 * size_t(n) * n, ends = 4 * size_t(n) + (n + 1) + program,
                 words = 2 * size_t(n) * n + n + 1;
    c.byte_lists.assign(bytes * c.plans_kept.size(), 0);
    c.end_lists.assign(ends * c.plans_kept.size(), 0);
    c.word_lists.assign(words * c.plans_kept.size(), 0);
    for (size_t i = 0; i < c.plans_kept.size(); ++i) {
        EliminationPlan& plan = c.plans_kept[i];
        uint8_t* b = c.byte_lists.data() + i * bytes;
        uint16_t* e = c.end_lists.data() + i * ends;
        uint64_t* w = c.word_lists.data() + i * words;
        const size_t nn = size_t(n) * n;
        plan.pivot = b;
        plan.candidates = b + n;
        plan.targets = b + n + nn;
        plan.columns = b + n + 2 * nn;
        plan.back_columns = b + n + 3 * nn;
        plan.order = b + n + 4 * nn;
        plan.candidates_end = e;
        plan.targets_end = e + n;
        plan.columns_end = e + 2 * n;
        plan.back_columns_end = e + 3 * n;
        plan.column_start = e + 4 * n;
        plan.program = e + 5 * n + 1;
        plan.patterns = w;
        plan.prefix_hash = w + 2 * nn;
    }
}

void mark_stamp(PlannedElimination& c, std::initializer_list<uint32_t> nodes) {
    for (uint32_t row : nodes)
        for (uint32_t col : nodes)
            if (row != 0 && col != 0) c.stamp_pattern[row - 1] |= uint64_t(1) << (col - 1);
}

void set_static_pattern(PlannedElimination& c, const double* static_matrix, uint32_t n) {
    for (EliminationPlan& plan : c.plans_kept) plan.valid = false;
    if (c.matrix_pattern.size() != 2 * size_t(n)) return;
    std::fill(c.matrix_pattern.begin(), c.matrix_pattern.end(), 0);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
            const bool present = i == j || static_matrix[i * n + j] != 0.0 || (c.stamp_pattern[i] >> j & 1) != 0;
            if (!present) continue;
            c.matrix_pattern[i] |= uint64_t(1) << j;
            c.matrix_pattern[n + j] |= uint64_t(1) << i;
        }
    }
}

void forget_plans(PlannedElimination& c) {
    for (EliminationPlan& plan : c.plans_kept) plan.valid = false;
    c.plan_in_use = 0;
    c.plan_clock = 0;
}

void set_plan_kernels(PlannedElimination& c, std::span<const PlanKernel> kernels) {
    c.kernels = kernels;
    const uint32_t n = uint32_t(c.stamp_pattern.size());
    for (EliminationPlan& plan : c.plans_kept)
        if (plan.valid) attach_kernel(c, plan, n);
}

bool solve_planned(PlannedElimination& c, const LinearSystem& s) {
    if (c.plans_kept[c.plan_in_use].valid) return replay(c, s);
    return eliminate_and_record(c, s, 0, c.plan_in_use);
}

}  // namespace qor::riesic
