// The feed and preamp circuit against an independent simulation of the same circuit.
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/preamp.h"
#include "spice_result.h"

namespace qor::dsp {
namespace {

// With the carbon element held at a fixed resistance the settled circuit sits at its DC
// operating point; tests/dsp/spice/preamp.cir is the same circuit for ngspice, run for a
// table of feeds, element resistances and trims.
TEST(Preamp, OperatingPointMatchesTheSpiceDeck) {
    const auto cases = testing::read_spice_result("preamp.txt");
    ASSERT_GE(cases.size(), 8u);
    for (const testing::SpiceCase& k : cases) {
        ASSERT_EQ(k.label.size(), 3u);
        ASSERT_EQ(k.volts.size(), preamp_nodes);
        const uint8_t feed = uint8_t(k.label[0]);
        const double ohms = k.label[1], trim = k.label[2];
        PreampCircuit p = make_preamp();
        p.feed = feed_supply(feed);
        p.trim = trim;
        settle(p, element_drive(ohms));
        for (uint32_t node = 1; node <= preamp_nodes; ++node)
            EXPECT_NEAR(node_voltage(p, node), k.volts[node - 1], 1e-6)
                << "node " << node << ", feed " << int(feed) << ", " << ohms << " ohms, trim " << trim;
    }
}

}  // namespace
}  // namespace qor::dsp
