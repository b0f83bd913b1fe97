// The plug-in instance driven through its CLAP interface, linked in: odd but legal host
// behaviour, state, and the editor size.
#include "module/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "framework/clap/ext/audio_ports.h"
#include "framework/clap/ext/audio_ports_config.h"
#include "framework/clap/ext/params.h"
#include "framework/clap/ext/render.h"
#include "framework/clap/ext/state.h"
#include "plugin/parameters.h"
#include "tests/support/fake_host.h"
#include "tests/support/sanitizer_build.h"

namespace qor::zelmor {
namespace {

// Calls the plug-in through its C function tables and checks ports, saved state, audio output and
// rebuild timing. Each test owns one or more Instance objects, which pair a fake host with a
// plug-in created against it. Audio tests call start(), fill the buffers, call process() and read
// the result back from the same left and right buffers, so the input has to be written anew for
// every block. State tests need no activation and reach parameters and editor size through
// shell_of_instance() and editor_state_of().
template <typename T>
const T* extension(const clap_plugin_t* p, const char* id) {
    return static_cast<const T*>(p->get_extension(p, id));
}

// The host is declared before the plug-in because members are initialised in that order and
// create_instance() takes the host's address. The host also outlives the destroy() call in the
// destructor.
struct Instance {
    test::FakeHost host;
    const clap_plugin_t* plugin = create_instance(&host.host);
    Instance() { plugin->init(plugin); }
    ~Instance() { plugin->destroy(plugin); }
    // The render mode is set before activation. Because of the &&, start_processing() runs only if
    // activate() succeeded, and false means either of them failed.
    bool start(double rate, uint32_t max_frames = 16384, bool offline = true) {
        extension<clap_plugin_render_t>(plugin, CLAP_EXT_RENDER)
            ->set(plugin, offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
        return plugin->activate(plugin, rate, 1, max_frames) && plugin->start_processing(plugin);
    }
    // Undoes start() in reverse order, as CLAP requires processing to stop before deactivation.
    void stop() {
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
};

// The bound is the smallest normal float. Anything smaller but not zero is a denormal, which can
// slow later arithmetic badly, so it fails just as NaN and infinity do.
bool normal_or_zero(float v) { return std::isfinite(v) && (v == 0.f || std::fabs(v) >= 1.17549435e-38f); }

TEST(Instance, PortsAndTheirConfiguration) {
    Instance in;
    auto* ports = extension<clap_plugin_audio_ports_t>(in.plugin, CLAP_EXT_AUDIO_PORTS);
    ASSERT_EQ(ports->count(in.plugin, true), 2u);
    ASSERT_EQ(ports->count(in.plugin, false), 1u);
    clap_audio_port_info_t info;
    const char* names[] = {"Input", "Sidechain"};
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(ports->get(in.plugin, i, true, &info));
        EXPECT_STREQ(info.name, names[i]);
        EXPECT_EQ(info.channel_count, 2u);
        EXPECT_EQ((info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0, i == 0);
    }
    ASSERT_TRUE(ports->get(in.plugin, 0, false, &info));
    EXPECT_STREQ(info.name, "Output");
    // Index 1 is one past the only output port, so the query has to be refused.
    EXPECT_FALSE(ports->get(in.plugin, 1, false, &info));

    auto* configs = extension<clap_plugin_audio_ports_config_t>(in.plugin, CLAP_EXT_AUDIO_PORTS_CONFIG);
    ASSERT_EQ(configs->count(in.plugin), 1u);
    clap_audio_ports_config_t config;
    ASSERT_TRUE(configs->get(in.plugin, 0, &config));
    EXPECT_STREQ(config.name, "Stereo with sidechain");
    EXPECT_EQ(config.input_port_count, 2u);
    EXPECT_EQ(config.output_port_count, 1u);
    EXPECT_EQ(in.plugin->get_extension(in.plugin, "clap.note-ports"), nullptr);
}

TEST(Instance, DefaultStateTextAndEditorSize) {
    Instance in;
    // The comparison is exact, so a changed name, default, value type, key order or version string
    // fails here. Adjacent raw literals join into one text without line breaks.
    const std::string expected =
        R"({"version":"0.8.4","params":{"caps":{"string":"fe56001"},"ext":{"bool":false},)"
        R"("feed":{"string":"v60"},"input":{"f32":6.0},"link":{"bool":true},"micgain":{"f32":15.0},)"
        R"("mix":{"f32":1.0},"os":{"i32":1},"output":{"f32":-12.0},"power":{"bool":true},"ref":{"f32":0.0},)"
        R"("step":{"f32":20.0},"thresh":{"f32":-30.0},"trim":{"f32":0.5},"weight":{"string":"flat"}},)"
        R"("fields":{"editor-state":"{\"size\":[1304,398]}"}})";
    EXPECT_EQ(save_state_text(shell_of_instance(in.plugin)), expected);

    std::string small = expected;
    // The count 8 is the length of "1304,398", the text being replaced. It stays 8 in the edits
    // below even where the replacement is longer.
    small.replace(small.find("1304,398"), 8, "1043,324");
    ASSERT_TRUE(load_state_text(shell_of_instance(in.plugin), small));
    EXPECT_EQ(editor_size(editor_state_of(in.plugin)).width, 1043u);
    EXPECT_EQ(editor_size(editor_state_of(in.plugin)).height, 324u);

    Instance other;
    std::string damaged = expected;
    // The extra comma makes the size list malformed. Loading must still succeed, so a bad editor
    // size does not reject the parameters saved beside it.
    damaged.replace(damaged.find("1304,398"), 8, "1304,398,");
    ASSERT_TRUE(load_state_text(shell_of_instance(other.plugin), damaged));
    EXPECT_EQ(editor_size(editor_state_of(other.plugin)).width, 1304u);

    // A size the editor does not offer reads as the default, even over a small window.
    std::string huge = expected;
    // 4294967295 is the largest uint32_t. This instance still holds 1043 by 324 from above, so
    // reading 1304 by 398 shows that the old size was replaced and not merely kept.
    huge.replace(huge.find("1304,398"), 8, "4294967295,4294967295");
    ASSERT_TRUE(load_state_text(shell_of_instance(in.plugin), huge));
    EXPECT_EQ(editor_size(editor_state_of(in.plugin)).width, 1304u);
    EXPECT_EQ(editor_size(editor_state_of(in.plugin)).height, 398u);
}

TEST(Instance, StateRoundTripThroughSmallReads) {
    Instance a;
    ParamList& pa = params(shell_of_instance(a.plugin));
    // The four parameters cover the value types of the saved text: f32, string, i32 and bool.
    set_plain_value(pa.items[kThresh], -17.3);
    set_plain_value(pa.items[kCaps], 9);
    set_plain_value(pa.items[kOs], 2);
    set_plain_value(pa.items[kLink], 0);
    set_editor_size(editor_state_of(a.plugin), {1043, 324});
    auto* state = extension<clap_plugin_state_t>(a.plugin, CLAP_EXT_STATE);
    test::TextStream saved;
    clap_ostream_t out = saved.output();
    ASSERT_TRUE(state->save(a.plugin, &out));

    Instance b;
    // Short reads force load() to keep asking until the stream ends, with names and numbers split
    // between pieces.
    saved.max_read = 17;
    clap_istream_t in = saved.input();
    ASSERT_TRUE(extension<clap_plugin_state_t>(b.plugin, CLAP_EXT_STATE)->load(b.plugin, &in));
    test::TextStream again;
    clap_ostream_t out_b = again.output();
    ASSERT_TRUE(state->save(b.plugin, &out_b));
    // Comparing the whole text covers every saved field, including those the test did not set.
    EXPECT_EQ(again.text, saved.text);
    EXPECT_EQ(index_value(params(shell_of_instance(b.plugin)).items[kCaps]), 9);
    EXPECT_EQ(editor_size(editor_state_of(b.plugin)).height, 324u);

    test::TextStream empty;
    clap_istream_t nothing = empty.input();
    // An empty stream has to be reported as a failure, not accepted as a state with nothing in it.
    EXPECT_FALSE(state->load(b.plugin, &nothing));
}

// Noise with a few non-finite samples, at every rate and block pattern a host may use. The
// sanitizer build takes each rate in one of the two modes in turn (they differ only in how a
// rebuild is answered, and nothing here asks for one), the optimised builds in both.
TEST(Instance, OddRatesAndBlockSizesGiveFiniteNormalOutput) {
    const double rates[] = {8000, 22050, 44100, 48000, 88200, 96000, 192000, 384000, 768000, 12345.678};
    // The largest size equals the maximum given to start() and the buffer length. Rounds 0 to 9
    // walk this list, and rounds 10 to 13 draw random sizes.
    const uint32_t sizes[] = {0, 1, 10, 17, 256, 1024, 1536, 2027, 4096, 16384};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1.f, 1.f);
    std::uniform_int_distribution<uint32_t> random_size(1, 4096);
    for (bool offline : {true, false}) {
        // One instance serves all rates of a mode, so it is also activated again and again at a
        // different rate.
        Instance in;
        for (size_t r = 0; r < std::size(rates); ++r) {
            // In the sanitizer build, offline takes the even indices (8000, 44100 and so on) and
            // real time the odd ones.
            if (test::kSanitizerBuild && (r % 2 == 0) != offline) continue;
            const double rate = rates[r];
            ASSERT_TRUE(in.start(rate, 16384, offline)) << rate;
            test::StereoBuffers io(16384);
            test::Events events, out;
            clap_input_events_t ev = events.input();
            clap_output_events_t ov = out.output();
            for (int round = 0; round < 14; ++round) {
                uint32_t frames = round < 10 ? sizes[round] : random_size(rng);
                for (uint32_t i = 0; i < frames; ++i) {
                    io.left[i] = noise(rng);
                    io.right[i] = noise(rng) * 1e3f;
                    io.aux_left[i] = io.aux_right[i] = noise(rng);
                }
                // The guard keeps the writes inside the block, since index 1 lies outside a block
                // of one frame. For 10 frames the bad samples land at left 5, right 3 and
                // sidechain 1.
                if (frames > 5) {
                    io.left[frames / 2] = NAN;
                    io.right[frames / 3] = INFINITY;
                    io.aux_left[1] = -INFINITY;
                }
                clap_process_t p = io.process(frames, &ev, &ov);
                ASSERT_NE(in.plugin->process(in.plugin, &p), CLAP_PROCESS_ERROR);
                for (uint32_t i = 0; i < frames; ++i) {
                    ASSERT_TRUE(normal_or_zero(io.left[i]) && normal_or_zero(io.right[i]))
                        << "rate " << rate << " block " << frames << " sample " << i;
                }
                // The reset follows the 2027-frame block, so the two largest sizes and the random
                // ones run on a plug-in that was reset while active.
                if (round == 7) in.plugin->reset(in.plugin);
            }
            in.stop();
        }
    }
}

TEST(Instance, ParameterEventsAtEverySampleAndForeignEvents) {
    Instance in;
    ASSERT_TRUE(in.start(48000));
    test::StereoBuffers io(512);
    test::Events events;
    for (uint32_t t = 0; t < 512; ++t) {
        events.param(param_hash("thresh"), -40.0 + (t % 40), t);
        events.param(param_hash("caps"), double(t % 10), t);
        // This event names a real parameter but belongs to another event space, so it must be
        // ignored and "mix" must keep its default of 1.
        events.param(param_hash("mix"), 0.5, t, /*space=*/42);
    }
    {  // a note event in the middle is not ours to use
        clap_event_header_t note{sizeof(clap_event_header_t), 3, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
        // Events must stay sorted by time. Three are pushed per sample, so the first nine cover
        // samples 0 to 2 and index 9 is where an event at time 3 fits.
        events.items.insert(events.items.begin() + 9,
                            std::vector<unsigned char>(reinterpret_cast<unsigned char*>(&note),
                                                       reinterpret_cast<unsigned char*>(&note) + sizeof note));
    }
    std::fill(io.left.begin(), io.left.end(), 0.25f);
    std::fill(io.right.begin(), io.right.end(), -0.25f);
    clap_input_events_t ev = events.input();
    clap_process_t p = io.process(512, &ev, nullptr);
    ASSERT_NE(in.plugin->process(in.plugin, &p), CLAP_PROCESS_ERROR);
    for (uint32_t i = 0; i < 512; ++i) ASSERT_TRUE(normal_or_zero(io.left[i]));
    EXPECT_FLOAT_EQ(float_value(params(shell_of_instance(in.plugin)).items[kMix]), 1.f);
    // The last "caps" event comes at sample 511, and 511 % 10 is 1.
    EXPECT_EQ(index_value(params(shell_of_instance(in.plugin)).items[kCaps]), 1);
}

// In real time a configuration change is built by the background worker, which the plug-in
// wakes through the host's main-thread callback; a host that never calls back still gets the
// rebuild, on the audio thread after a second at zero level.
TEST(Instance, RealTimeRebuildsWaitForTheHostsCallbackOrASecond) {
    // The limits bound how much exactly silent output may follow the change, in seconds of
    // rendered audio.
    struct Case {
        bool calls_back;
        double min_silence_s, max_silence_s;
    };
    for (Case c : {Case{true, 0.0, 0.5}, Case{false, 0.95, 1.05}}) {
        Instance in;
        ASSERT_TRUE(in.start(48000, 512, /*offline=*/false));
        test::StereoBuffers io(512);
        // After the change block, 169 blocks remain, about 1.8 s of audio, which leaves room for
        // the one-second wait and the return of sound.
        const uint32_t blocks = 180, change_block = 10;
        uint32_t silent = 0;
        for (uint32_t b = 0; b < blocks; ++b) {
            test::Events events;
            if (b == change_block) events.param(param_hash("caps"), 9, 0);
            // The phase follows the absolute sample index, so the tone runs on without a jump
            // between blocks.
            for (uint32_t i = 0; i < 512; ++i) io.left[i] = io.right[i] = 0.2f * std::sin(0.13f * float(b * 512 + i));
            clap_input_events_t ev = events.input();
            clap_process_t p = io.process(512, &ev, nullptr);
            ASSERT_NE(in.plugin->process(in.plugin, &p), CLAP_PROCESS_ERROR);
            if (b > change_block) {
                // Only exact zeros count. The sine does not produce any after its first sample, so
                // they mark the plug-in's own silence.
                for (uint32_t i = 0; i < 512; ++i) silent += io.left[i] == 0.f;
            }
            if (b == change_block + 2) {
                EXPECT_GT(in.host.callback_requests.load(), 0) << "the posted request asks for a callback";
                if (c.calls_back) {
                    ASSERT_TRUE(in.host.run_callback(in.plugin));
                    // The loop is not paced, so without this pause the remaining blocks could be
                    // rendered before the worker finishes. No audio passes meanwhile, so the pause
                    // adds nothing to the silence count.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker builds
                }
            }
        }
        // Time is counted in rendered samples, not on a clock: 0.95 to 1.05 s means 45600 to 50400
        // silent samples.
        const double seconds = silent / 48000.0;
        EXPECT_GE(seconds, c.min_silence_s) << c.calls_back;
        EXPECT_LE(seconds, c.max_silence_s) << c.calls_back;
        in.stop();
    }
}

}  // namespace
}  // namespace qor::zelmor
