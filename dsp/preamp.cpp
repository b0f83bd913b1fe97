#include "dsp/preamp.h"

#include <algorithm>
#include <cmath>

namespace qor::dsp {

namespace {

constexpr FeedSupply feeds[7] = {
    {5.1, 560.0},                  // 5.1 V / 560 ohms
    {20.5, 463.0},                 // 20.5 V / 513 ohms
    {20.5, 680.0},                 // 25 mA constant current
    {50.0, 1416.6666666666667},    // 50 V / 30 mA
    {60.0, 1370.0},                // 60 V / 40 mA
    {60.0, 971.4285714285713},     // 2.8 V / 56 mA
    {12.0, 135.71428571428567},    // 12 V / 17.5 mA
};

constexpr double supply_capacitor = 100e-6;  // F
constexpr double coupling_capacitor = 1e-6;
constexpr double rail_capacitor = 1e-6;
constexpr double settle_step = 0.005;        // s
constexpr uint32_t settle_steps = 250;

double divisor(double volts) {
    const double u = std::max(std::fabs(volts), 1e-6) / 7.12;
    return std::atan(u) / u * -5.65 + 6.65;
}

// Backward-Euler companion of a capacitor between a and b with voltage history u.
void push_capacitor(mna::NodalCircuit& c, mna::Node a, mna::Node b, double farad, double h, double u) {
    const double g = farad / h;
    c.elements.push_back(mna::Conductance{a, b, g});
    c.elements.push_back(mna::CurrentSource{a, b, g * u});
}

}  // namespace

FeedSupply feed_supply(uint8_t feed) { return feeds[feed < 7 ? feed : 0]; }

PreampCircuit make_preamp() {
    PreampCircuit p;
    p.circuit.node_count = preamp_nodes;
    p.circuit.elements.reserve(17);
    p.workspace = mna::make_workspace(preamp_nodes);
    return p;
}

double collector_load_ohms(double trim) { return std::max(std::clamp(trim, 0.0, 1.0) * 4700.0, 100.0); }

void build_netlist(PreampCircuit& p, const PreampDrive& drive, double h) {
    using mna::Conductance;
    using mna::CurrentSource;
    mna::NodalCircuit& c = p.circuit;
    c.elements.clear();
    c.elements.push_back(Conductance{1, 0, 0.02});
    c.elements.push_back(CurrentSource{1, 0, p.feed.v_feed / 50.0});
    push_capacitor(c, 1, 0, supply_capacitor, h, p.u_supply);
    if (drive.kind == PreampDrive::element) {
        c.elements.push_back(Conductance{1, 2, 1.0 / p.feed.r_feed});
        c.elements.push_back(Conductance{2, 0, 1.0 / std::max(drive.a, 1.0)});
    } else {
        const double b = std::max(drive.b, 1.0);
        c.elements.push_back(Conductance{2, 0, 1.0 / b});
        c.elements.push_back(CurrentSource{2, 0, drive.a / b});
    }
    push_capacitor(c, 2, 3, coupling_capacitor, h, p.u_coupling);
    c.elements.push_back(Conductance{4, 3, 1.2195121951219513e-05});  // 82 k, collector to base
    c.elements.push_back(mna::Bjt{true, 4, 3, 6, 3.5e-14, 300.0, 5.0});
    c.elements.push_back(Conductance{5, 4, 1.0 / collector_load_ohms(p.trim)});
    c.elements.push_back(Conductance{5, 0, 0.0017857142857142857});  // 560 ohms
    c.elements.push_back(CurrentSource{5, 0, p.supply / 560.0});
    push_capacitor(c, 5, 0, rail_capacitor, h, p.u_rail);
    c.elements.push_back(Conductance{6, 0, 0.0017857142857142857});  // 560 ohms emitter resistor
    c.elements.push_back(Conductance{3, 0, 1e-9});
}

bool solve(PreampCircuit& p, const PreampDrive& drive, double h, uint32_t depth) {
    build_netlist(p, drive, h);
    if (mna::solve_sample(p.circuit, p.x, preamp_max_iterations, p.workspace, p.x_next)) {
        p.x = p.x_next;
        p.u_supply = p.x[0];
        p.u_coupling = p.x[1] - p.x[2];
        p.u_rail = p.x[4];
        return true;
    }
    if (depth >= preamp_max_depth) return false;
    return solve(p, drive, h * 0.5, depth + 1) && solve(p, drive, h * 0.5, depth + 1);
}

void settle(PreampCircuit& p, const PreampDrive& drive) {
    p.x.fill(0.0);
    p.u_supply = p.u_coupling = p.u_rail = 0.0;
    for (uint32_t i = 0; i < settle_steps; ++i)
        if (!solve(p, drive, settle_step, preamp_max_depth)) break;
}

double relax_element(double r0, const FeedSupply& feed) {
    const double r_s = feed.r_s();
    double r = r0;
    for (int i = 0; i < 60; ++i) {
        const double v = std::min(feed.v_feed * r / (r_s + r), 10.0);
        const double power = v * v / std::max(r, 1.0);
        const double target = r0 * std::pow(1.0 + 0.94 * power, -0.43) / divisor(v);
        r += 0.5 * (target - r);
    }
    return r;
}

double fixed_point_at(double r0, double ohms, double volts) {
    const double scale = r0 / divisor(volts);
    double r = ohms;
    for (int i = 0; i < 50; ++i) r = scale * std::pow(1.0 + 0.94 * volts * volts / std::max(r, 1.0), -0.43);
    return r;
}

}  // namespace qor::dsp
