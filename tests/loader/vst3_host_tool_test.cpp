// qor-vst3-host on the command line: the bundle's class list, and a render with settings, a
// timed change and a sidechain that gives the same bits as qor-render on the CLAP file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tools/render/audio_file.h"

namespace {

using namespace qor;

// Reads in pieces of up to 512 bytes until fread returns 0. Standard error is not captured. If
// popen fails the result is empty, so the caller's text search fails and reports it.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The seed makes the noise repeatable from run to run. One generator fills the left channel and
// then the right, so the two differ. The function returns nothing because ASSERT_TRUE needs a void
// function.
void write_noise(const std::string& path, size_t frames, unsigned start, float level) {
    render::AudioData a;
    a.rate = 48000;
    a.format = render::float_wav_format();
    a.channels.assign(2, std::vector<float>(frames));
    std::mt19937 rng(start);
    std::uniform_real_distribution<float> d(-level, level);
    for (auto& ch : a.channels)
        for (float& v : ch) v = d(rng);
    ASSERT_TRUE(render::write_audio_file(path, a).has_value());
}

TEST(Vst3HostTool, ListsTheClassAndRendersLikeTheClapRenderTool) {
    const std::string list = output_of(std::string(QOR_VST3_HOST_TOOL) + " list " + QOR_VST3_BUNDLE);
    // The class id as the standard's id type writes it on this system: the GUID's fields on
    // Windows, the bytes in order elsewhere.
#if defined(_WIN32)
    const std::string class_id = "514F52506C7567696E5A454C2D4D4F52";
#else
    const std::string class_id = "50524F51756C69676E5A454C2D4D4F52";
#endif
    // A search rather than a comparison, so the tool may print other lines around this one.
    EXPECT_NE(list.find("class " + class_id + ": Audio Module Class \"ZEL-MOR\" QOR Plugin 0.8.4 [Fx|Dynamics] VST 3.8.0"),
              std::string::npos)
        << list;

    const std::string dir = testing::TempDir();
    const std::string in = dir + "/vst3-tool-in.wav", key = dir + "/vst3-tool-key.wav";
    const std::string vst3_out = dir + "/vst3-tool-vst3.wav", clap_out = dir + "/vst3-tool-clap.wav";
    // Different seeds and levels, so that a render which took the input for the key would not go
    // unnoticed by chance.
    write_noise(in, 48000, 1, 0.3f);
    write_noise(key, 48000, 2, 0.8f);
    const std::string vst3 = std::string(QOR_VST3_HOST_TOOL) + " render " + QOR_VST3_BUNDLE + " --in " + in +
                             " --sidechain " + key + " --out " + vst3_out +
                             " --offline --block 512 --set thresh=-20 --set ext=On --at 24000:caps=MM-2";
    // The capsule change is given as a time here and as a frame above: 0.5 s at 48000 Hz is frame
    // 24000.
    const std::string clap = std::string(QOR_RENDER_TOOL) + " --plugin " + QOR_PLUGIN_PATH + " --in " + in +
                             " --sidechain " + key + " --out " + clap_out +
                             " --mode offline --block 512 --set thresh=-20 --set ext=On --change 0.5:caps=MM-2";
    // Both exit codes are checked before the files are read, since an output left by an earlier
    // run could otherwise be compared.
    ASSERT_EQ(std::system((vst3 + " >/dev/null").c_str()), 0) << vst3;
    ASSERT_EQ(std::system((clap + " >/dev/null").c_str()), 0) << clap;
    auto a = render::read_audio_file(vst3_out);
    auto b = render::read_audio_file(clap_out);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->channels.size(), 2u);
    // memcmp takes its length from the first file, so the second must be as long.
    ASSERT_EQ(a->channels[0].size(), b->channels[0].size());
    for (size_t c = 0; c < 2; ++c)
        EXPECT_EQ(std::memcmp(a->channels[c].data(), b->channels[c].data(), a->channels[c].size() * sizeof(float)), 0);
    // An unknown parameter name has to show in the exit code. The expected error message is kept
    // out of the test log.
    EXPECT_NE(std::system((std::string(QOR_VST3_HOST_TOOL) + " render " + QOR_VST3_BUNDLE + " --in " + in +
                           " --out " + vst3_out + " --set nosuch=1 2>/dev/null")
                              .c_str()),
              0);
}

}  // namespace
