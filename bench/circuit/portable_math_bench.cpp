// The portable functions against the C library's, per call, over arguments of the ranges
// the models use (a table of 1024 arguments walked in order, so that the loads predict).
// Throughput: the calls are independent of each other.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "circuit/portable/portable_math.h"

namespace {

// The generator is reseeded on each call, so the portable and library halves of a pair, which pass
// the same T, lo and hi, time identical tables.
template <class T>
std::vector<T> arguments(double lo, double hi) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> value(lo, hi);
    std::vector<T> a(1024);
    for (T& x : a) x = T(value(random));
    return a;
}

template <class T, class F>
void run(benchmark::State& state, double lo, double hi, F f) {
    const std::vector<T> a = arguments<T>(lo, hi);
    // One iteration covers the whole table, so its reported time is for 1024 calls; the item count
    // below turns that into a rate per call.
    for (auto _ : state)
        for (T x : a) benchmark::DoNotOptimize(f(x));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

// Both call arguments are pasted as text into a lambda whose parameter is x, so they must be
// written in terms of x, and T selects the overload. The last BENCHMARK has no semicolon because
// each use supplies it.
#define QOR_PAIR(name, T, lo, hi, portable_call, library_call)                                                   \
    void name##_portable(benchmark::State& s) { run<T>(s, lo, hi, [](T x) { return portable_call; }); }            \
    void name##_library(benchmark::State& s) { run<T>(s, lo, hi, [](T x) { return library_call; }); }              \
    BENCHMARK(name##_portable);                                                                                  \
    BENCHMARK(name##_library)

QOR_PAIR(exp, double, -40.0, 40.0, qor::portable::exp(x), std::exp(x));
// The draw is uniform, not logarithmic, so only about one argument in a million falls below 1.
QOR_PAIR(log, double, 1e-6, 1e6, qor::portable::log(x), std::log(x));
QOR_PAIR(pow, double, 0.01, 10.0, qor::portable::pow(x, -0.43), std::pow(x, -0.43));
QOR_PAIR(sin, double, -3.2, 3.2, qor::portable::sin(x), std::sin(x));
QOR_PAIR(cos, double, -3.2, 3.2, qor::portable::cos(x), std::cos(x));
// Stays inside the poles at about ±1.5708.
QOR_PAIR(tan, double, -1.5, 1.5, qor::portable::tan(x), std::tan(x));
QOR_PAIR(atan, double, -5.0, 5.0, qor::portable::atan(x), std::atan(x));
QOR_PAIR(tanh, double, -4.0, 4.0, qor::portable::tanh(x), std::tanh(x));
QOR_PAIR(expf, float, -40.0, 40.0, qor::portable::exp(x), std::exp(x));
// The f suffix matters: a double exponent would make std::pow compute in double.
QOR_PAIR(powf, float, 0.05, 2.0, qor::portable::pow(x, -0.47f), std::pow(x, -0.47f));
QOR_PAIR(sinf, float, -3.2, 3.2, qor::portable::sin(x), std::sin(x));
QOR_PAIR(atanf, float, 0.0, 1.5, qor::portable::atan(x), std::atan(x));
QOR_PAIR(tanhf, float, -4.0, 4.0, qor::portable::tanh(x), std::tanh(x));

}  // namespace

BENCHMARK_MAIN();
