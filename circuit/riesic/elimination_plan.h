// Linear solves of the transient engine: the plain dense elimination (the reference, and
// the path of circuits above 64 unknowns) and the recorded eliminations that replace it for
// smaller circuits. Used by the transient circuit; nothing here is part of its interface.
//
// Circuits of up to 64 unknowns are eliminated through bit masks of the entries that can be
// non-zero (static matrix and junction stamps), and the elimination is recorded as a plan
// that later solves replay while their pivots stay the same. The arithmetic is that of the
// dense elimination with the exact zeros left out, so the two give the same result bit for
// bit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace qor::riesic {

constexpr double smallest_pivot = 1e-300;         // pivot magnitudes below are singular
constexpr uint32_t max_planned_unknowns = 64;     // one bit per column

// A plan's program compiled ahead into straight-line code (circuit/riesic/compiled_plan.h):
// it does what the replay of that program does, and returns n when it solved the system, the
// first column whose pivot the matrix does not pick (the columns before it eliminated), or
// n + 1 when a pivot is unusable.
using CompiledRun = uint32_t (*)(double* m, double* rhs, double* y, double* inverse_pivot);

// The operations of one elimination with partial pivoting, by matrix row (rows are not
// moved; `pivot` says which row serves each column). Lists are stored flat with end offsets
// per column, in storage the PlannedElimination owns. A replay checks at each column that it
// would choose the same pivot; where it would not, the elimination carries on live from that
// column with the pattern kept for it.
struct EliminationPlan {
    bool valid = false;
    uint64_t last_used = 0;        // solve count when it last finished a solve
    uint8_t* pivot;                // per column
    uint8_t* candidates;           // rows compared with the pivot, in position order;
                                   // bit 7 set for those that come before it
    uint16_t* candidates_end;      // per column
    uint8_t* targets;              // rows the pivot row eliminates
    uint16_t* targets_end;
    uint8_t* columns;              // columns right of the diagonal in the pivot row
    uint16_t* columns_end;
    uint8_t* back_columns;         // per position: columns of its back substitution
    uint16_t* back_columns_end;
    uint64_t* patterns;            // per column: row and column masks before it (2 n)
    uint8_t* order;                // per column: matrix row at each position before it
    uint64_t* prefix_hash;         // per column k (n + 1): hash of the pivots before k
    // The same plan as one stream for the replay, read front to back. Per column k:
    // pivot row p, p * n + k, the number of candidates before and after the pivot and their
    // entries in column k (row * n + k), the number of targets and the targets, the number of
    // columns right of the diagonal and the columns. Then per position from the last: pivot
    // row, the number of back-substitution columns and the columns.
    uint16_t* program;
    uint16_t* column_start;        // per column (n + 1): where its part of program starts
    uint32_t program_length = 0;
    CompiledRun kernel = nullptr;  // the same program compiled (PlanKernel), when one was given
};

// A compiled program and the program it was compiled from, for n unknowns.
struct PlanKernel {
    std::span<const uint16_t> program;
    uint32_t n;
    CompiledRun run;
};

// The plans of one circuit. Many plans, for circuits whose pivots alternate (symmetric
// halves of a circuit take turns at the larger entry, at several places independently, so
// the pivot orders multiply); plans with the same pivots up to a column share its work. A
// replay that meets another pivot finds the plan to carry on with through `plan_lookup` (by
// the hash of the pivots so far), or among all kept plans when another prefix has taken
// that slot; only when no kept plan fits is a new one recorded, in place of the plan used
// longest ago.
//
// The plans' lists live in three blocks, one per element type, allocated once; the plans
// point into them, so the record can be moved but not copied.
struct PlannedElimination {
    PlannedElimination() = default;
    PlannedElimination(PlannedElimination&&) = default;
    PlannedElimination& operator=(PlannedElimination&&) = default;
    PlannedElimination(const PlannedElimination&) = delete;
    PlannedElimination& operator=(const PlannedElimination&) = delete;

    std::vector<uint64_t> stamp_pattern;        // per row: columns the junction stamps write
    std::vector<uint64_t> matrix_pattern;       // n row masks, then n column masks
    std::vector<uint64_t> elimination_pattern;  // the same during an elimination
    std::vector<EliminationPlan> plans_kept;
    std::vector<uint8_t> byte_lists;    // the plans' uint8_t lists
    std::vector<uint16_t> end_lists;    // their end offsets and programs
    std::vector<uint64_t> word_lists;   // their patterns and hashes
    std::vector<uint16_t> plan_lookup;  // hash slot -> plan index + 1, 0 for none
    uint32_t plan_in_use = 0;
    uint64_t plan_clock = 0;  // solves through a plan, for the replacement order
    std::span<const PlanKernel> kernels;  // compiled programs; a plan with one of them runs it
    uint64_t kernel_solves = 0;           // solves a compiled program finished
};

// One linear system m y = rhs of n unknowns, row-major, solved in place of m and rhs;
// inverse_pivot receives the reciprocal pivots. recorded counts new recordings.
struct LinearSystem {
    double* m;
    double* rhs;
    double* y;
    double* inverse_pivot;
    uint32_t n;
    uint64_t* recorded;
};

// Gaussian elimination with partial pivoting (the first of equal largest magnitudes), in
// place on m and rhs, then back substitution into y. False when a column has no usable
// pivot (or a NaN one).
bool solve_dense(double* m, double* rhs, double* y, uint32_t n);

// Sizes the plans for n unknowns (n <= 64); allocates.
void prepare_planned_elimination(PlannedElimination& plans, uint32_t n);
// Marks the entries a junction between these nodes (0 is ground) stamps.
void mark_stamp(PlannedElimination& plans, std::initializer_list<uint32_t> nodes);
// A new static matrix: which entries can be non-zero; every plan is dropped.
void set_static_pattern(PlannedElimination& plans, const double* static_matrix, uint32_t n);
// Every plan dropped (after a reset).
void forget_plans(PlannedElimination& plans);
// Compiled programs for these plans: a plan recorded with the same program as one of them
// runs its kernel (the same arithmetic). The kernels must outlive the plans.
void set_plan_kernels(PlannedElimination& plans, std::span<const PlanKernel> kernels);
// The system solved through a kept plan, or eliminated and recorded; the same result as
// solve_dense. False when singular.
bool solve_planned(PlannedElimination& plans, const LinearSystem& system);

}  // namespace qor::riesic
