// DC and subsonic energy on the processed signal: the subsonic filter's response, and what
// reaches the output with tones and speech on every capsule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "chain_rig.h"
#include "dsp/subsonic_filter.h"
#include "speech_like.h"

namespace qor::dsp {
namespace {

using testing::ChainRig;
using testing::Stereo;

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-300)); }

// Share of the energy below `limit_hz` in dB, from the Hann-windowed spectrum (Goertzel per
// bin; the window keeps the speech band's leakage far below what is measured).
double share_below_db(const std::vector<float>& x, float rate, double limit_hz) {
    const size_t n = x.size();
    std::vector<double> w(n);
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        w[i] = x[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1)));
        total += w[i] * w[i];
    }
    double low = 0.0;
    for (size_t k = 0; double(k) * rate / double(n) < limit_hz; ++k) {
        const double c = 2.0 * std::cos(2.0 * M_PI * double(k) / double(n));
        double s1 = 0.0, s2 = 0.0;
        for (double v : w) {
            const double s = v + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        low += (s1 * s1 + s2 * s2 - c * s1 * s2) * (k == 0 ? 1.0 : 2.0);
    }
    return db(low / (double(n) * total));
}

TEST(SubsonicFilter, IsFlatFrom28HzAndStopsBelow21Hz) {
    for (double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 768000.0}) {
        const SubsonicFilter f = design_subsonic_filter(rate);
        for (double freq = 28.0; freq < 0.45 * rate; freq *= 1.05)
            ASSERT_NEAR(20.0 * std::log10(subsonic_magnitude(f, freq, rate)), 0.0, 0.051) << rate << " " << freq;
        for (double freq = 0.25; freq <= 20.7; freq += 0.05)
            ASSERT_LT(20.0 * std::log10(subsonic_magnitude(f, freq, rate)), -49.9) << rate << " " << freq;
    }
    // Rates far outside audio still give a stable, finite filter.
    for (double rate : {1.0, 40.0, 100.0, 1.0e8}) {
        const SubsonicFilter f = design_subsonic_filter(rate);
        SubsonicState state;
        float y = 0.f;
        for (int i = 0; i < 20000; ++i) y = process(f, state, i % 7 == 0 ? 1.f : -0.2f);
        EXPECT_TRUE(std::isfinite(y)) << rate;
        for (const SubsonicSection& s : f.sections) EXPECT_LT(std::fabs(s.a2), 1.0) << rate;
    }
}

// A steady tone driven into the soft limit and the output clip leaves no DC, and the clip's
// ceiling still holds.
TEST(SubsonicOutput, LoudTonesCarryNoDcOnAnyCapsule) {
    const float rate = 48000.f;
    const uint32_t frames = 60000, measured = 6000;  // the last 125 ms: whole periods, settled
    for (int32_t caps = 0; caps < 10; ++caps) {
        for (float level_db : {0.f, -3.f}) {
            if (level_db != 0.f && caps % 3 != 0) continue;
            ChainSettings settings;
            settings.caps = caps;
            settings.os = 0;
            ChainRig rig(rate, settings);
            const float amplitude = std::pow(10.f, level_db / 20.f);
            Stereo in = testing::sine(frames, amplitude, 1000.f / rate);
            const Stereo out = rig.run_all(in, 512);
            double sum = 0.0, peak = 0.0;
            for (uint32_t i = frames - measured; i < frames; ++i) sum += out.left[i];
            for (float v : out.left) peak = std::max(peak, double(std::fabs(v)));
            EXPECT_LT(20.0 * std::log10(std::fabs(sum / measured) + 1e-12), -60.0) << caps << " at " << level_db << " dBFS";
            EXPECT_LE(peak, 0.988553) << caps << " at " << level_db << " dBFS";
        }
    }
}

// Speech at the default settings, peaking at -6 dBFS: below 20 Hz the output stays 40 dB
// under its total (without the subsonic filter it was only 38 ... 41 dB on six capsules; now
// it is 68 dB or more). Speech hot enough to drive the output clip far past its knee
// (peaks near 0 dBFS) is held at about 36 dB by the clip's own rectification: a filter
// after the clip would break its ceiling.
TEST(SubsonicOutput, SpeechGetsNothingBelow20Hz) {
    const float rate = 48000.f;
    const uint32_t frames = 72000;
    struct Case { int32_t caps, os; float peak_db; };
    std::vector<Case> cases;
    for (int32_t caps = 0; caps < 10; ++caps) cases.push_back({caps, 0, -6.f});
    cases.push_back({5, 1, -6.f});  // the defaults
    cases.push_back({5, 1, -12.f});
    cases.push_back({8, 2, -6.f});
    for (const Case& c : cases) {
        ChainSettings settings;
        settings.caps = c.caps;
        settings.os = c.os;
        ChainRig rig(rate, settings);
        const std::vector<float> voice = testing::speech_like(frames, rate, std::pow(10.f, c.peak_db / 20.f), 3);
        const Stereo out = rig.run_all(Stereo{voice, voice}, 480);
        EXPECT_LT(share_below_db(out.left, rate, 20.0), -40.0) << "caps " << c.caps << " os " << c.os << " at " << c.peak_db;
    }
}

}  // namespace
}  // namespace qor::dsp
