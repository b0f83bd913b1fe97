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

}  // namespace

FeedSupply feed_supply(uint8_t feed) { return feeds[feed < 7 ? feed : 0]; }

PreampCircuit make_preamp() {
    PreampCircuit p;
    p.circuit.node_count = preamp_nodes;
    p.circuit.elements.resize(preamp_elements);
    p.workspace = mna::make_workspace(preamp_nodes);
    return p;
}

double collector_load_ohms(double trim) { return std::max(std::clamp(trim, 0.0, 1.0) * 4700.0, 100.0); }

namespace {

// The netlist's values that follow only the step and the settings, worked out again only
// when one of those changed.
const NetlistConstants& netlist_constants(PreampCircuit& p, double h) {
    NetlistConstants& k = p.constants;
    if (k.h != h || k.trim != p.trim || k.v_feed != p.feed.v_feed || k.r_feed != p.feed.r_feed ||
        k.supply != p.supply) {
        k.h = h;
        k.trim = p.trim;
        k.v_feed = p.feed.v_feed;
        k.r_feed = p.feed.r_feed;
        k.supply = p.supply;
        k.supply_source = p.feed.v_feed / 50.0;
        k.g_supply_cap = supply_capacitor / h;
        k.g_feed = 1.0 / p.feed.r_feed;
        k.g_coupling_cap = coupling_capacitor / h;
        k.g_load = 1.0 / collector_load_ohms(p.trim);
        k.rail_source = p.supply / 560.0;
        k.g_rail_cap = rail_capacitor / h;
    }
    return k;
}

}  // namespace

void build_netlist(PreampCircuit& p, const PreampDrive& drive, double h) {
    using mna::Conductance;
    using mna::CurrentSource;
    const NetlistConstants& k = netlist_constants(p, h);
    std::vector<mna::NodalElement>& e = p.circuit.elements;
    // Same 17 elements for either drive; written in place, so the list keeps its storage.
    if (e.size() != preamp_elements) e.resize(preamp_elements);
    e[0] = Conductance{1, 0, 0.02};
    e[1] = CurrentSource{1, 0, k.supply_source};
    // Capacitors: backward-Euler companion, C / h in parallel with (C / h) u.
    e[2] = Conductance{1, 0, k.g_supply_cap};
    e[3] = CurrentSource{1, 0, k.g_supply_cap * p.u_supply};
    if (drive.kind == PreampDrive::element) {
        e[4] = Conductance{1, 2, k.g_feed};
        e[5] = Conductance{2, 0, 1.0 / std::max(drive.a, 1.0)};
    } else {
        const double b = std::max(drive.b, 1.0);
        e[4] = Conductance{2, 0, 1.0 / b};
        e[5] = CurrentSource{2, 0, drive.a / b};
    }
    e[6] = Conductance{2, 3, k.g_coupling_cap};
    e[7] = CurrentSource{2, 3, k.g_coupling_cap * p.u_coupling};
    e[8] = Conductance{4, 3, 1.2195121951219513e-05};  // 82 k, collector to base
    e[9] = mna::Bjt{true, 4, 3, 6, 3.5e-14, 300.0, 5.0};
    e[10] = Conductance{5, 4, k.g_load};
    e[11] = Conductance{5, 0, 0.0017857142857142857};  // 560 ohms
    e[12] = CurrentSource{5, 0, k.rail_source};
    e[13] = Conductance{5, 0, k.g_rail_cap};
    e[14] = CurrentSource{5, 0, k.g_rail_cap * p.u_rail};
    e[15] = Conductance{6, 0, 0.0017857142857142857};  // 560 ohms emitter resistor
    e[16] = Conductance{3, 0, 1e-9};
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
