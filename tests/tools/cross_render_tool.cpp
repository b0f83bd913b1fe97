// Inputs and the comparison for renders of the same audio on two systems:
//   qor_cross_render_tool signals DIR RATE   writes DIR/speech.wav and DIR/drums.wav (stereo, 1 s)
//   qor_cross_render_tool compare A B LIMIT  prints the largest difference between two renders
//                                            and fails when it exceeds LIMIT (full scale 1)
// The right channel is the left one quieter and 7 ms later, so that the channels differ and
// an unlinked gate works on each of them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/dsp/speech_like.h"
#include "tools/render/audio_file.h"

namespace {

using qor::render::AudioData;

// Kick on beats 1 and 3 of 4 (a falling tone, fast decay), snare on 2 and 4 (tone and noise),
// a hat on every eighth; peak 0.7.
std::vector<float> drums_like(uint32_t frames, float rate) {
    constexpr double pi = 3.14159265358979323846;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-0.5, 0.5);
    std::vector<double> out(frames, 0.0);
    const uint32_t eighth = uint32_t(rate * 0.125);
    for (uint32_t at = 0, index = 0; at < frames; at += eighth, ++index) {
        for (uint32_t i = 0; i < uint32_t(rate * 0.2) && at + i < frames; ++i) {
            const double t = double(i) / rate;
            double v = 0.0;
            if (index % 8 == 0 || index % 8 == 4)
                v += 0.9 * std::sin(2.0 * pi * (50.0 * t + 2.0 * (1.0 - std::exp(-30.0 * t)))) * std::exp(-12.0 * t);
            if (index % 8 == 2 || index % 8 == 6)
                v += (0.3 * std::sin(2.0 * pi * 190.0 * t) + 0.5 * noise(random)) * std::exp(-25.0 * t);
            if (t < 0.03) v += 0.15 * noise(random) * std::exp(-150.0 * t);
            out[at + i] += v;
        }
    }
    double largest = 0.0;
    for (double v : out) largest = std::max(largest, std::fabs(v));
    std::vector<float> result(frames);
    for (uint32_t i = 0; i < frames; ++i) result[i] = float(out[i] / largest * 0.7);
    return result;
}

AudioData stereo(const std::vector<float>& left, float rate) {
    AudioData a;
    a.rate = rate;
    a.format = qor::render::float_wav_format();
    const size_t delay = size_t(0.007 * rate);
    std::vector<float> right(left.size(), 0.f);
    for (size_t i = delay; i < left.size(); ++i) right[i] = 0.6f * left[i - delay];
    a.channels = {left, right};
    return a;
}

int signals(const std::string& dir, float rate) {
    const uint32_t frames = uint32_t(rate);
    for (auto [name, audio] : {std::pair{"speech", stereo(qor::dsp::testing::speech_like(frames, rate, 0.5f, 7), rate)},
                               std::pair{"drums", stereo(drums_like(frames, rate), rate)}}) {
        const auto written = qor::render::write_audio_file(dir + "/" + name + ".wav", audio);
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return 1;
        }
    }
    return 0;
}

int compare(const std::string& a_path, const std::string& b_path, double limit) {
    const auto a = qor::render::read_audio_file(a_path);
    const auto b = qor::render::read_audio_file(b_path);
    if (!a || !b) {
        std::fprintf(stderr, "%s\n", (!a ? a.error() : b.error()).c_str());
        return 1;
    }
    if (a->channels.size() != b->channels.size() || frame_count(*a) != frame_count(*b) || frame_count(*a) == 0) {
        std::fprintf(stderr, "%s and %s differ in shape\n", a_path.c_str(), b_path.c_str());
        return 1;
    }
    double largest = 0.0;
    size_t where = 0;
    for (size_t c = 0; c < a->channels.size(); ++c)
        for (size_t i = 0; i < a->channels[c].size(); ++i) {
            const double d = std::fabs(double(a->channels[c][i]) - double(b->channels[c][i]));
            if (!(d <= largest)) largest = d, where = i;  // a NaN counts as the largest
        }
    std::printf("largest difference %.3g at frame %zu\n", largest, where);
    return largest <= limit ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "signals") return signals(args[1], float(std::atof(args[2].c_str())));
    if (args.size() == 4 && args[0] == "compare") return compare(args[1], args[2], std::atof(args[3].c_str()));
    std::fprintf(stderr, "usage: qor_cross_render_tool signals DIR RATE | compare A B LIMIT\n");
    return 2;
}
