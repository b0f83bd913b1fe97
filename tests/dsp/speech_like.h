// A speech-like test signal: a glottal pulse train with a moving pitch, shaped by three
// moving formants, cut into syllables of 120 ... 320 ms with pauses between them, some
// of them with a fricative noise burst. Nothing in it lies below 50 Hz, so whatever a
// processor puts there is its own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qor::dsp::testing {

// `peak` is the largest magnitude of the result (linear).
inline std::vector<float> speech_like(uint32_t frames, float rate, float peak, uint32_t random_start) {
    constexpr double pi = 3.14159265358979323846;
    std::mt19937 random(random_start);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    struct Resonator {
        double a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
        void tune(double freq, double bandwidth, double rate) {
            const double r = std::exp(-pi * bandwidth / rate);
            a1 = -2.0 * r * std::cos(2.0 * pi * freq / rate);
            a2 = r * r;
            g = 1.0 - r;
        }
        double step(double x) {
            const double y = g * x - a1 * y1 - a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    Resonator formants[3];
    std::vector<double> out(frames, 0.0);
    double phase = 0.0, tilt = 0.0, hiss_state = 0.0;
    uint32_t at = uint32_t(0.05 * rate);
    while (at < frames) {
        const uint32_t length = uint32_t((0.12 + 0.2 * unit(random)) * rate);
        const uint32_t pause = uint32_t((0.04 + 0.12 * unit(random)) * rate);
        const double f1 = 350.0 + 450.0 * unit(random), f2 = 900.0 + 1300.0 * unit(random);
        const double f3 = 2300.0 + 600.0 * unit(random);
        const double pitch = 95.0 + 70.0 * unit(random), glide = (unit(random) - 0.5) * 40.0;
        const double loudness = 0.4 + 0.6 * unit(random);
        const bool fricative = unit(random) < 0.3;
        formants[0].tune(f1, 80.0, rate);
        formants[1].tune(f2, 120.0, rate);
        formants[2].tune(f3, 180.0, rate);
        for (uint32_t n = 0; n < length && at + n < frames; ++n) {
            const double t = double(n) / double(length);
            const double envelope = loudness * std::sqrt(std::sin(pi * t));
            phase += (pitch + glide * t) / rate;
            if (phase >= 1.0) phase -= 1.0;
            // Glottal flow: a raised-cosine pulse over 60 % of the period; the lips pass
            // its derivative.
            const double flow = phase < 0.6 ? 0.5 - 0.5 * std::cos(2.0 * pi * phase / 0.6) : 0.0;
            const double excitation = (flow - tilt) * rate / 1000.0;
            tilt = flow;
            const double voiced = formants[0].step(excitation) * 1.0 + formants[1].step(excitation) * 0.5 +
                                  formants[2].step(excitation) * 0.25;
            double hiss = 0.0;
            if (fricative && t < 0.3) {
                const double noise = unit(random) - 0.5;
                hiss = noise - hiss_state;  // first difference: a bright noise
                hiss_state = noise;
                hiss *= 0.3 * (0.3 - t) / 0.3;
            }
            out[at + n] = envelope * voiced + hiss * loudness;
        }
        at += length + pause;
    }
    // Nothing below 50 Hz: a fourth-order high-pass, run forwards and backwards.
    for (int pass = 0; pass < 2; ++pass) {
        for (int section = 0; section < 2; ++section) {
            const double w = 2.0 * pi * 50.0 / rate, alpha = std::sin(w) / (2.0 * 0.7071);
            const double a0 = 1.0 + alpha, b0 = (1.0 + std::cos(w)) / 2.0 / a0, b1 = -2.0 * b0;
            const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
            double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
            auto run = [&](double& v) {
                const double y = b0 * v + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
                x2 = x1, x1 = v, y2 = y1, y1 = y;
                v = y;
            };
            if (pass == 0)
                for (double& v : out) run(v);
            else
                for (auto it = out.rbegin(); it != out.rend(); ++it) run(*it);
        }
    }
    double largest = 0.0;
    for (double v : out) largest = std::max(largest, std::fabs(v));
    std::vector<float> result(frames);
    for (uint32_t i = 0; i < frames; ++i) result[i] = float(out[i] / std::max(largest, 1e-30) * peak);
    return result;
}

}  // namespace qor::dsp::testing
