// Audio helpers for the Ardour test: writes the test input, and compares Ardour's export with
// the CLAP render of the same input, aligned by the plug-in's latency.
//   ardour_audio input OUT.wav FRAMES RATE
//   ardour_audio compare CLAP.wav ARDOUR.wav LATENCY TOLERANCE LATE_TOLERANCE
// compare prints the alignment it found and the largest difference over the whole file and
// over its second half, and fails when these are above TOLERANCE and LATE_TOLERANCE (linear)
// or when Ardour's file is silent. (In Ardour the plug-in has run for a while before the
// export starts, so its slowly settling circuit state differs a little at first.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tools/render/audio_file.h"

using namespace qor;

namespace {

int make_input(const char* path, long frames, double rate) {
    render::AudioData a;
    a.rate = rate;
    a.format = render::float_wav_format();
    a.channels.assign(2, std::vector<float>(size_t(frames)));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    // Bursts of a tone with some noise and quiet gaps, so that the gate opens and closes.
    for (long i = 0; i < frames; ++i) {
        const bool on = (i / long(rate * 0.25)) % 2 == 0;
        const float tone = 0.3f * std::sin(2.f * float(M_PI) * 440.f * float(i) / float(rate));
        const float level = on ? 1.f : 0.01f;
        a.channels[0][size_t(i)] = level * (tone + 0.05f * d(rng));
        a.channels[1][size_t(i)] = level * (0.8f * tone + 0.05f * d(rng));
    }
    auto s = render::write_audio_file(path, a);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        return 1;
    }
    return 0;
}

// The largest difference between `clap` delayed by `shift` samples and `ardour`, over the
// frames both cover, skipping the first `skip`.
double worst_difference(const render::AudioData& clap, const render::AudioData& ardour, long shift, long skip,
                        size_t& count) {
    const long n = long(std::min(clap.channels[0].size(), ardour.channels[0].size()));
    double worst = 0;
    count = 0;
    for (long i = std::max(skip, shift); i < n && i - shift < n; ++i) {
        for (size_t ch = 0; ch < 2; ++ch) {
            const double d = std::fabs(double(clap.channels[ch][size_t(i - shift)]) - double(ardour.channels[ch][size_t(i)]));
            worst = std::max(worst, std::isnan(d) ? INFINITY : d);
        }
        count++;
    }
    return worst;
}

int compare(const char* clap_path, const char* ardour_path, long latency, double tolerance, double late_tolerance) {
    auto c = render::read_audio_file(clap_path);
    auto a = render::read_audio_file(ardour_path);
    if (!c || !a) {
        std::fprintf(stderr, "cannot read: %s %s\n", c.error().c_str(), a.error().c_str());
        return 1;
    }
    if (c->channels.size() != 2 || a->channels.size() != 2) {
        std::fprintf(stderr, "expected stereo files\n");
        return 1;
    }
    double peak = 0;
    for (const auto& ch : a->channels)
        for (float v : ch) peak = std::max(peak, double(std::fabs(v)));
    if (!(peak > 1e-4)) {
        std::fprintf(stderr, "Ardour's export is silent (peak %g)\n", peak);
        return 1;
    }
    // Ardour may or may not compensate the latency on export; the CLAP render does not.
    double best = INFINITY;
    long best_shift = 0;
    size_t best_count = 0;
    for (long shift : {0L, latency, -latency}) {
        size_t count = 0;
        const double worst = worst_difference(*c, *a, shift, latency, count);
        if (worst < best) {
            best = worst;
            best_shift = shift;
            best_count = count;
        }
    }
    size_t late_count = 0;
    const double late = worst_difference(*c, *a, best_shift, long(a->channels[0].size() / 2), late_count);
    auto below = [&](double d) { return d > 0 ? -20 * std::log10(d / peak) : INFINITY; };
    std::printf("ardour vs clap: shift %ld samples, %zu frames compared, largest difference %.3g (%.1f dB below the "
                "peak %.3g), in the second half %.3g (%.1f dB below)\n",
                best_shift, best_count, best, below(best), peak, late, below(late));
    return best <= tolerance && late <= late_tolerance && best_count > 1000 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "input" && argc == 5) return make_input(argv[2], std::atol(argv[3]), std::atof(argv[4]));
    if (command == "compare" && argc == 7)
        return compare(argv[2], argv[3], std::atol(argv[4]), std::atof(argv[5]), std::atof(argv[6]));
    std::fprintf(stderr, "usage: ardour_audio input OUT FRAMES RATE | compare CLAP ARDOUR LATENCY TOLERANCE LATE_TOLERANCE\n");
    return 2;
}
