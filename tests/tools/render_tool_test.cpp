// qor-render end to end with the fixture plug-in (output = delay_7(input * gain + sidechain)).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <sndfile.h>

#include "tests/tools/fixture_plugin.h"
#include "tools/render/audio_file.h"

namespace {

using namespace qor;
namespace fs = std::filesystem;

// One folder per test and run, since ctest may run the tests at the same time.
struct TempFolder {
    fs::path path = fs::temp_directory_path() /
                    ("qor-render-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                     std::to_string(std::random_device{}()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

int run_tool(const std::string& arguments) {
    std::string command = std::string("\"") + QOR_RENDER_TOOL + "\" --plugin \"" + QOR_FIXTURE_PLUGIN + "\" " + arguments;
    return std::system(command.c_str());
}

render::AudioData test_signal(std::size_t channels, std::size_t frames, int format) {
    render::AudioData a;
    a.rate = 1000;  // so that --change times are easy sample counts
    a.format = format;
    a.channels.assign(channels, std::vector<float>(frames));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i) a.channels[c][i] = 0.4f * std::sin(0.05f * float(i) + float(c));
    return a;
}

TEST(RenderTool, CompensatedRenderLinesUpWithTheInputAndAppliesChanges) {
    TempFolder dir;
    const auto in = test_signal(1, 3000, render::float_wav_format());
    ASSERT_TRUE(render::write_audio_file(dir.file("in.wav"), in).ok());

    for (const char* blocks : {"--block 1000", "--block random --random-start 7", "--block 1"}) {
        ASSERT_EQ(run_tool("--in " + dir.file("in.wav") + " --out " + dir.file("out.wav") +
                           " --compensate --set gain=-6 --change 1.25:gain=0 --change 2:gain=\"6.0 dB\" " + blocks),
                  0);
        auto out = render::read_audio_file(dir.file("out.wav"));
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_EQ(out->channels.size(), 2u);  // mono in, stereo out
        ASSERT_EQ(out->channels[0].size(), 3000u);
        EXPECT_EQ(out->format, in.format);
        for (std::size_t i = 0; i < 3000; ++i) {
            float gain = i < 1250 ? std::pow(10.f, -6.f / 20.f) : i < 2000 ? 1.f : std::pow(10.f, 6.f / 20.f);
            ASSERT_NEAR(out->channels[0][i], in.channels[0][i] * gain, 1e-6f) << blocks << " frame " << i;
            ASSERT_EQ(out->channels[1][i], out->channels[0][i]);
        }
    }
}

TEST(RenderTool, KeepsTheInputFormatAndAddsTheSidechain) {
    TempFolder dir;
    const auto in = test_signal(2, 500, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_TRUE(render::write_audio_file(dir.file("in.wav"), in).ok());
    ASSERT_TRUE(render::write_audio_file(dir.file("key.wav"), test_signal(1, 200, render::float_wav_format())).ok());
    ASSERT_EQ(run_tool("--in " + dir.file("in.wav") + " --sidechain " + dir.file("key.wav") + " --out " +
                       dir.file("out.wav")),
              0);
    auto read_in = render::read_audio_file(dir.file("in.wav"));
    auto key = render::read_audio_file(dir.file("key.wav"));
    auto out = render::read_audio_file(dir.file("out.wav"));
    ASSERT_TRUE(read_in.ok() && key.ok() && out.ok());
    EXPECT_EQ(out->format, read_in->format);
    ASSERT_EQ(out->channels[1].size(), 500u);
    for (std::size_t i = fixture::latency; i < 500; ++i) {
        std::size_t source = i - fixture::latency;
        float expected = read_in->channels[1][source] + (source < 200 ? key->channels[0][source] : 0.f);
        ASSERT_NEAR(out->channels[1][i], expected, 2.0f / 32768) << i;  // one 16-bit step and rounding
    }
}

TEST(RenderTool, FailsWithNonZeroStatus) {
    TempFolder dir;
    ASSERT_TRUE(render::write_audio_file(dir.file("in.wav"), test_signal(2, 100, render::float_wav_format())).ok());
    ASSERT_TRUE(render::write_audio_file(dir.file("wide.wav"), test_signal(3, 100, render::float_wav_format())).ok());
    const std::string in = " --in " + dir.file("in.wav");
    const std::string cases[] = {
        in + " --set nope=1",                    // unknown parameter
        in + " --set gain=loud",                 // text the plug-in refuses
        in + " --set gain=99",                   // number outside the range
        in + " --change 5:gain=0",               // past the end
        " --in " + dir.file("missing.wav"),      // no such file
        " --in " + dir.file("wide.wav"),         // three channels
        in + " --sidechain " + dir.file("missing.wav"),
        in + " --plugin " + dir.file("in.wav"),  // not a module
        in + " --block",                         // bad command line
    };
    for (const auto& arguments : cases) EXPECT_NE(run_tool(arguments), 0) << arguments;
    EXPECT_EQ(run_tool("--length 0.5 --rate 8000"), 0);  // silence, nothing written
}

}  // namespace
