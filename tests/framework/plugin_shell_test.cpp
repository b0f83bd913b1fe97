/*
 * Drives a plugin shell through its CLAP entry points, with a fake host on one side and a
 * recording processor on the other. The fixture attaches the recorder, then calls init, activate
 * and start_processing, so a test begins at 48 kHz, ready to process. Values enter as host events,
 * as gestures from the editor side or as loaded state. Their effects are read back from the
 * recorder's parts and gains, the outgoing events and the host's counters. The shell owns the
 * recorder, so its records are readable until TearDown destroys the plugin.
 */
#include "framework/plugin_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "framework/clap/ext/params.h"
#include "framework/clap/ext/state.h"
#include "framework/task_worker.h"
#include "tests/support/fake_host.h"

namespace qor {
namespace {

// Tests address these by position: items[0] is gain, items[1] is depth. Gain starts at 0 and ramps
// over 0.001 s, which is 48 samples at 48 kHz. Depth starts at 5 and has no ramp, so its value can
// be compared right after an event. A new range, default or ramp time changes the numbers expected
// below.
const ParamSpec kSpecs[] = {
    {"gain", "GAIN", ParamKind::Float, -24, 24, 0, 0.1, " dB", {}, 0.001, nullptr, nullptr, /*modulatable=*/true},
    {"depth", "DEPTH", ParamKind::Float, 0, 10, 5, 0, "", {}, 0, nullptr, nullptr},
};
// The sidechain supplies the aux channels: 2 when both inputs are passed, 0 when the main input
// comes alone.
const AudioPortSpec kInputs[] = {{"Input", 2, true}, {"Sidechain", 2, false}};
const AudioPortSpec kOutputs[] = {{"Output", 2, true}};
// CLAP readers walk this list up to the null entry, so it has to stay last.
const char* const kFeatures[] = {"audio-effect", nullptr};
const clap_plugin_descriptor_t kDescriptor = {CLAP_VERSION_INIT, "test.shell", "Shell", "", "", nullptr, nullptr,
                                              "1.0", "", kFeatures};
const PluginDefinition kDefinition = {&kDescriptor, "1.0", kSpecs, kInputs, kOutputs, "Stereo", {}};

// Records every stretch it is handed, with the parameter values seen at its start.
struct Recorder : AudioProcessor {
    PluginShell* shell = nullptr;
    struct Part {
        uint32_t frames;
        float depth;
        float first_gain;  // smoothed value at the first sample
        uint32_t aux_channels;
    };
    std::vector<Part> parts;
    // Runs on across parts and blocks, so an index is a sample position counted from the start of
    // the test or from the last clear.
    std::vector<float> gains;  // the smoothed gain at every sample
    int resets = 0;
    // Called at the end of every part, on the thread that called process and while that call is
    // still under way.
    std::function<void()> during_process;  // e.g. an edit from another thread mid-call
    // The latency follows the rate, 48 samples at 48000 and 96 at 96000, so a test changes it by
    // activating at another rate.
    uint32_t activate(double rate, uint32_t, bool) override { return uint32_t(rate / 1000); }
    void deactivate() override {}
    void reset() override { resets++; }
    void process(const AudioBlock& b) override {
        ParamList& p = params(*shell);
        // One next call is one sample of ramp time, so there must be exactly one per frame: frame
        // 0 here, the others in the loop. This counts on a part having at least one frame.
        float g = next(p.items[0].smoother);
        gains.push_back(g);
        for (uint32_t i = 1; i < b.frames; ++i) gains.push_back(next(p.items[0].smoother));
        parts.push_back({b.frames, float_value(p.items[1]), g, b.aux_channels});
        // Adding instead of assigning makes a frame that was skipped or handed over twice visible
        // in the left output.
        for (uint32_t i = 0; i < b.frames; ++i) b.main[0][i] += 1.f;
        if (during_process) during_process();
    }
};

struct ShellFixture : ::testing::Test {
    test::FakeHost host;
    // Created with the host's address, so host has to be declared above it: members are built in
    // order of declaration and destroyed in reverse.
    PluginShell* shell = create_plugin_shell(&host.host, kDefinition);
    Recorder* recorder = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params_ext = nullptr;

    void SetUp() override {
        auto r = std::make_unique<Recorder>();
        r->shell = shell;
        // Taken before the move, which leaves r empty.
        recorder = r.get();
        attach_processor(*shell, std::move(r));
        plugin = clap_plugin_of(*shell);
        ASSERT_TRUE(plugin->init(plugin));
        // Extensions are asked for after init, and processing starts after activation, as CLAP
        // demands.
        params_ext = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 4096));
        ASSERT_TRUE(plugin->start_processing(plugin));
    }
    void TearDown() override { plugin->destroy(plugin); }

    // Processes one block. Without out, the outgoing events go to a local list that is dropped on
    // return, so tests that don't look at them still give the plugin an output list.
    clap_process_status run(test::StereoBuffers& io, uint32_t frames, const test::Events& in,
                            test::Events* out = nullptr) {
        clap_input_events_t in_list = in.input();
        test::Events sink;
        clap_output_events_t out_list = (out ? *out : sink).output();
        clap_process_t p = io.process(frames, &in_list, &out_list);
        return plugin->process(plugin, &p);
    }
};

TEST_F(ShellFixture, SplitsTheBlockAtEveryParameterEvent) {
    test::StereoBuffers io(64);
    test::Events in;
    const clap_id depth = param_hash("depth");
    in.param(depth, 1, 0);
    in.param(depth, 2, 10);
    in.param(depth, 3, 10);
    in.param(depth, 9, 10, /*space=*/7);  // another namespace: ignored
    in.param(12345, 9, 20);               // unknown id: ignored
    in.param(depth, 4, 63);
    ASSERT_EQ(run(io, 64, in), CLAP_PROCESS_CONTINUE_IF_NOT_QUIET);
    ASSERT_EQ(recorder->parts.size(), 4u);
    // The event at 0 has no frames before it and cuts nothing. The events at 10 make one cut, and
    // the later value, 3, wins. The unknown id at 20 changes no value but still cuts, so frames 10
    // to 63 arrive as 10 and 43, both with depth 3. The last frame alone has depth 4, and the
    // lengths add up to 64.
    uint32_t frames[] = {10, 10, 43, 1};
    float depths[] = {1, 3, 3, 4};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recorder->parts[i].frames, frames[i]) << i;
        EXPECT_EQ(recorder->parts[i].depth, depths[i]) << i;
        EXPECT_EQ(recorder->parts[i].aux_channels, 2u);
    }
    EXPECT_EQ(io.left[0], 1.f);  // processed in place exactly once
    EXPECT_EQ(io.left[63], 1.f);
}

TEST_F(ShellFixture, EventsPastTheEndApplyAtTheEndAndEveryFrameCountWorks) {
    test::StereoBuffers io(16);
    test::Events in;
    in.param(param_hash("depth"), 7, 1000);
    run(io, 16, in);
    // The whole block still ran with the default of 5; the event took effect only after the last
    // frame.
    EXPECT_EQ(recorder->parts.back().depth, 5.f);
    EXPECT_EQ(float_value(params(*shell).items[1]), 7.f);
    recorder->parts.clear();
    test::Events empty;
    // A block without frames is answered by the shell itself and never reaches the processor.
    EXPECT_EQ(run(io, 0, empty), CLAP_PROCESS_CONTINUE);
    EXPECT_TRUE(recorder->parts.empty());
}

TEST_F(ShellFixture, SmoothedParametersRampFromTheirEvent) {
    test::StereoBuffers io(256);
    test::Events in;
    in.param(param_hash("gain"), 12, 100);
    run(io, 256, in);
    ASSERT_EQ(recorder->parts.size(), 2u);
    EXPECT_EQ(recorder->parts[0].first_gain, 0.f);
    // 1 ms at 48 kHz: 48 steps of 0.25 dB.
    EXPECT_FLOAT_EQ(recorder->parts[1].first_gain, 0.25f);
    // The first step falls on frame 100 itself, so step 48 falls on frame 147, well inside the
    // block. The exact comparison holds only if the ramp ends on its target without a rounding
    // residue.
    EXPECT_EQ(params(*shell).items[0].smoother.current, 12.f);
}

TEST_F(ShellFixture, MissingOrMonoBuffersAreAnErrorNotACrash) {
    test::StereoBuffers io(32);
    test::Events in;
    clap_input_events_t in_list = in.input();
    clap_process_t p = io.process(32, &in_list, nullptr);
    p.audio_inputs_count = 0;
    EXPECT_EQ(plugin->process(plugin, &p), CLAP_PROCESS_ERROR);
    p = io.process(32, &in_list, nullptr);
    // Changed through io after p was filled in, which works because p refers to these buffers
    // instead of holding a copy. Each fault is undone before the next one, so every error has a
    // single cause.
    io.outputs[0].channel_count = 1;
    EXPECT_EQ(plugin->process(plugin, &p), CLAP_PROCESS_ERROR);
    io.outputs[0].channel_count = 2;
    io.main_channels[1] = nullptr;
    EXPECT_EQ(plugin->process(plugin, &p), CLAP_PROCESS_ERROR);
    io.main_channels[1] = io.right.data();
    p = io.process(32, nullptr, nullptr, /*input_count=*/1);  // no aux, no event lists
    EXPECT_EQ(plugin->process(plugin, &p), CLAP_PROCESS_CONTINUE_IF_NOT_QUIET);
    EXPECT_EQ(recorder->parts.back().aux_channels, 0u);
    EXPECT_EQ(plugin->process(plugin, nullptr), CLAP_PROCESS_ERROR);
}

TEST_F(ShellFixture, GesturesReachTheHostAsGestureAndValueEvents) {
    ASSERT_TRUE(begin_gesture(*shell, 1));
    // Gesture values are normalised: 0.25 of the range 0 to 10 is 2.5. The parameter takes the
    // value at once, while the host hears of it with the next process or flush call.
    ASSERT_TRUE(set_gesture_value(*shell, 1, 0.25));
    ASSERT_TRUE(end_gesture(*shell, 1));
    EXPECT_EQ(float_value(params(*shell).items[1]), 2.5f);
    // Gestures take an index, not a hashed id, and there are only two parameters.
    EXPECT_FALSE(begin_gesture(*shell, 99));

    test::StereoBuffers io(8);
    test::Events in, out;
    run(io, 8, in, &out);
    ASSERT_EQ(out.items.size(), 3u);
    EXPECT_EQ(out.at(0)->type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(out.at(1)->type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(out.at(2)->type, CLAP_EVENT_PARAM_GESTURE_END);
    auto* v = reinterpret_cast<const clap_event_param_value_t*>(out.at(1));
    EXPECT_EQ(v->param_id, param_hash("depth"));
    // The host gets the plain value, not the normalised 0.25.
    EXPECT_EQ(v->value, 2.5);
    EXPECT_EQ(reinterpret_cast<const clap_event_param_gesture_t*>(out.at(0))->param_id, param_hash("depth"));
}

TEST_F(ShellFixture, GesturesWhileNotProcessingAskForAFlush) {
    plugin->stop_processing(plugin);
    begin_gesture(*shell, 0);
    set_gesture_value(*shell, 0, 1.0);
    end_gesture(*shell, 0);
    // Begin, value and end each ask on their own; requests are not merged.
    EXPECT_EQ(host.flush_requests.load(), 3);
    test::Events in, out;
    in.param(param_hash("depth"), 8, 0);
    clap_input_events_t in_list = in.input();
    clap_output_events_t out_list = out.output();
    params_ext->flush(plugin, &in_list, &out_list);
    // One flush works both ways: it hands out the three gesture events and takes in the host's
    // depth of 8.
    EXPECT_EQ(out.items.size(), 3u);
    EXPECT_EQ(float_value(params(*shell).items[1]), 8.f);
    EXPECT_EQ(float_value(params(*shell).items[0]), 24.f);
}

TEST_F(ShellFixture, AnEditAsksForAFlushInEveryStateUnlessACallIsUnderWay) {
    enum class State { processing_but_not_called, stopped, inactive };
    for (State state : {State::processing_but_not_called, State::stopped, State::inactive}) {
        // Stopping comes before deactivating, so the inactive state passes through both steps.
        if (state != State::processing_but_not_called) plugin->stop_processing(plugin);
        if (state == State::inactive) plugin->deactivate(plugin);
        host.flush_requests = 0;
        ASSERT_TRUE(begin_gesture(*shell, 1));
        ASSERT_TRUE(set_gesture_value(*shell, 1, 0.5));
        ASSERT_TRUE(end_gesture(*shell, 1));
        EXPECT_EQ(host.flush_requests.load(), 3) << int(state);
        test::Events in, out;
        clap_input_events_t in_list = in.input();
        clap_output_events_t out_list = out.output();
        params_ext->flush(plugin, &in_list, &out_list);
        EXPECT_EQ(out.items.size(), 3u) << int(state);
        EXPECT_FALSE(host.run_callback(plugin));  // nothing left over
        if (state == State::inactive) {
            ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 4096));
        }
        ASSERT_TRUE(plugin->start_processing(plugin));
    }

    // An edit that arrives during a process call, after its events went out: the call carries
    // nothing, so the host is asked for a flush from its main thread.
    host.flush_requests = 0;
    // The recorder runs this after the call has sent its outgoing events. A lone value without
    // begin and end makes one event.
    recorder->during_process = [&] { set_gesture_value(*shell, 1, 0.75); };
    test::StereoBuffers io(8);
    test::Events in, out;
    run(io, 8, in, &out);
    recorder->during_process = nullptr;
    EXPECT_TRUE(out.items.empty());
    // CLAP forbids request_flush on the audio thread, so during the call the shell can only ask
    // for a main-thread callback, and the count rises once that has run.
    EXPECT_EQ(host.flush_requests.load(), 0);
    ASSERT_TRUE(host.run_callback(plugin));
    EXPECT_EQ(host.flush_requests.load(), 1);
    test::Events later;
    run(io, 8, in, &later);
    ASSERT_EQ(later.items.size(), 1u);
    EXPECT_EQ(reinterpret_cast<const clap_event_param_value_t*>(later.at(0))->value, 7.5);
}

// Edits from another thread while blocks run: every edit reaches the host, and whatever is
// left after the last block was announced by a flush request (directly or through the main
// thread), so a host that processes again only when asked loses nothing.
TEST_F(ShellFixture, EditsFromAnotherThreadAllReachTheHostWhoProcessesWhenAsked) {
    constexpr int edits = 1000;
    std::atomic<bool> done{false};
    std::thread gui([&] {
        for (int i = 0; i < edits; ++i) {
            begin_gesture(*shell, 1);
            set_gesture_value(*shell, 1, (i % 10) / 10.0);
            end_gesture(*shell, 1);
            // A pause after every 50 edits spreads them over many blocks, so edits meet the shell
            // both inside and between process calls.
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done = true;
    });
    test::StereoBuffers io(32);
    test::Events none, out;
    out.items.reserve(3 * edits);
    int asked_before_last_block = 0;
    auto block = [&] {
        // Read before the block runs. A request counted later may belong to an edit this block no
        // longer carried; reading it afterwards would hide such a request and lose the edit.
        asked_before_last_block = host.flush_requests.load();
        run(io, 32, none, &out);
    };
    while (!done) {
        block();
        host.run_callback(plugin);
    }
    gui.join();
    // Turns a callback still pending from the last block into a flush request, so it has to run
    // before the counts are compared.
    host.run_callback(plugin);
    if (host.flush_requests.load() > asked_before_last_block) block();
    EXPECT_EQ(out.items.size(), size_t(3 * edits));
}

TEST_F(ShellFixture, AStateLoadThatChangesValuesAsksTheHostToReadThemAgain) {
    auto* state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    const std::string current = save_state_text(*shell);
    struct Case {
        const char* what;
        std::string text;
        int rescans;
    };
    // The cases build on each other, as each load starts from the values the one before left.
    // Depth goes from 5 to 7.5, stays there, then changes again because 75 is beyond its maximum
    // of 10. The text with only unknown ids expects no rescan, so a parameter missing from a state
    // keeps its value and does not fall back to its default. The refused text lacks a closing
    // brace.
    const Case cases[] = {
        {"the same values", current, 0},
        {"one value changed", R"({"params":{"depth":{"f32":7.5}}})", 1},
        {"the same again", R"({"params":{"depth":{"f32":7.5}}})", 0},
        {"a value clamped to what it was", R"({"params":{"depth":{"f32":75.0}},"x":1})", 1},
        {"unknown ids only", R"({"params":{"other":{"f32":1.0}}})", 0},
        {"refused", R"({"params":{"depth":{"f32":2.0}})", 0},
        {"back to the start", current, 1},
    };
    for (const Case& c : cases) {
        host.rescans = 0;
        host.rescan_flags = 0;
        test::TextStream stream;
        stream.text = c.text;
        clap_istream_t in = stream.input();
        state->load(plugin, &in);
        EXPECT_EQ(host.rescans.load(), c.rescans) << c.what;
        if (c.rescans) {
            EXPECT_EQ(host.rescan_flags.load(), uint32_t(CLAP_PARAM_RESCAN_VALUES)) << c.what;
        }
    }
}

TEST_F(ShellFixture, MainThreadCallbacksMarkTheStateDirtyAndWakeTheWorker) {
    mark_state_changed(*shell);
    mark_state_changed(*shell);
    EXPECT_EQ(host.dirty_marks.load(), 0);  // not from the editor's thread
    ASSERT_TRUE(host.run_callback(plugin));
    // Two marks before the callback end up as one call to the host.
    EXPECT_EQ(host.dirty_marks.load(), 1);
    EXPECT_FALSE(host.run_callback(plugin));

    std::atomic<int> runs{0};
    TaskQueue<int> queue(4, [&](const int&) { runs++; });
    ASSERT_TRUE(queue.try_post(1));
    // Goes through the host's main-thread callback, which then wakes the worker; nothing runs
    // before that callback.
    request_worker_wake(*shell);  // as the audio thread does after posting
    ASSERT_TRUE(host.run_callback(plugin));
    for (int spin = 0; spin < 4000 && runs.load() == 0; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(runs.load(), 1);
    // The callback did only what was asked for: waking the worker did not mark the state dirty
    // again.
    EXPECT_EQ(host.dirty_marks.load(), 1);
}

// In CLAP, -1 for note, port, channel or key matches all of them, so the default note_id gives
// modulation of the whole parameter. The header's size has to cover the full event, since the
// event list is given only the header.
clap_event_param_mod_t modulation(clap_id id, double amount, uint32_t time, int32_t note_id = -1) {
    clap_event_param_mod_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0};
    e.param_id = id;
    e.note_id = note_id;
    e.port_index = e.channel = e.key = -1;
    e.amount = amount;
    return e;
}

TEST_F(ShellFixture, ModulationMovesTheSmoothedValueOnlyAndEndsWithResetAndActivation) {
    clap_param_info_t info;
    ASSERT_TRUE(params_ext->get_info(plugin, 0, &info));
    EXPECT_TRUE(info.flags & CLAP_PARAM_IS_MODULATABLE);
    ASSERT_TRUE(params_ext->get_info(plugin, 1, &info));
    EXPECT_FALSE(info.flags & CLAP_PARAM_IS_MODULATABLE);

    const clap_id gain = param_hash("gain"), depth = param_hash("depth");
    const std::string state_before = save_state_text(*shell);
    test::StereoBuffers io(256);
    test::Events in;
    in.push(modulation(gain, 30, 100).header);                  // clamped at the top of the range
    in.push(modulation(depth, 3, 100).header);                  // not modulatable: ignored
    in.push(modulation(gain, -30, 120, /*note_id=*/4).header);  // per note: not offered, ignored
    run(io, 256, in);
    ASSERT_EQ(recorder->parts.size(), 3u);  // split at each modulation, like at a value event
    // The per-note event at 120 is ignored as a value but still cuts the block, leaving 100, 20
    // and 136 frames.
    EXPECT_EQ(recorder->parts[1].frames, 20u);
    EXPECT_EQ(recorder->gains[99], 0.f);
    // 0 + 30 is limited to 24, and 24 / 48 steps is 0.5 for the first sample.
    EXPECT_FLOAT_EQ(recorder->gains[100], 0.5f);  // 1 ms ramp of 48 steps towards 24
    EXPECT_EQ(recorder->gains.back(), 24.f);
    EXPECT_EQ(recorder->parts[2].depth, 5.f);
    double value = -1;
    ASSERT_TRUE(params_ext->get_value(plugin, gain, &value));
    // The host reads the unmodulated value, and the saved text below is unchanged too: the offset
    // lives only in the smoothed value.
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(save_state_text(*shell), state_before);

    // Reset, then deactivation and activation, each start again without modulation.
    for (bool reactivate : {false, true}) {
        test::Events again;
        again.push(modulation(gain, -12, 0).header);
        run(io, 64, again);
        // A new amount replaces the old one. In the first round the 30 from above is still in
        // force, and adding to it would give 18.
        EXPECT_EQ(params(*shell).items[0].smoother.target, -12.f);
        if (reactivate) {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
            ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 4096));
            ASSERT_TRUE(plugin->start_processing(plugin));
        } else {
            plugin->reset(plugin);
        }
        recorder->gains.clear();
        test::Events none;
        run(io, 64, none);
        // The first sample is already 0, so the smoother jumped. A ramp back from -12 would have
        // begun at -11.75.
        EXPECT_EQ(recorder->gains.front(), 0.f) << reactivate;
        EXPECT_EQ(recorder->gains.back(), 0.f) << reactivate;
    }
}

// Random offsets at every sample never move the smoothed value by more than one ramp step
// over the whole range per sample.
TEST_F(ShellFixture, ModulationAtEverySampleStaysWithinTheSmoothingSlope) {
    std::mt19937 random(17);
    std::uniform_real_distribution<double> amount(-60, 60);
    // The farthest jump of the target is from -24 to 24, or 48 dB. Spread over 48 steps that is at
    // most 1 dB per sample, however often the ramp starts anew.
    const float max_step = 48.f / 48.f;  // range / steps of a 1 ms ramp at 48 kHz
    test::StereoBuffers io(128);
    for (int block = 0; block < 200; ++block) {
        test::Events in;
        for (uint32_t t = 0; t < 128; ++t) in.push(modulation(param_hash("gain"), amount(random), t).header);
        if (block % 7 == 0) in.param(param_hash("gain"), amount(random), 64);
        run(io, 128, in);
    }
    ASSERT_EQ(recorder->gains.size(), 200u * 128u);
    // The gains of all blocks lie in one list, so steps across block borders are checked as well.
    for (size_t i = 1; i < recorder->gains.size(); ++i) {
        ASSERT_LE(std::fabs(recorder->gains[i] - recorder->gains[i - 1]), max_step * 1.0001f) << i;
        ASSERT_LE(std::fabs(recorder->gains[i]), 24.f) << i;
    }
}

TEST_F(ShellFixture, ReportsLatencyAtActivationAndTellsTheHostWhenItChanges) {
    auto* latency = static_cast<const clap_plugin_latency_t*>(plugin->get_extension(plugin, CLAP_EXT_LATENCY));
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->get(plugin), 48u);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    ASSERT_TRUE(plugin->activate(plugin, 96000, 1, 512));
    EXPECT_EQ(latency->get(plugin), 96u);
    // The count includes the activation in SetUp, so only the change from 48 to 96 was reported,
    // not the first latency.
    EXPECT_EQ(host.latency_changes.load(), 1);
    EXPECT_FALSE(plugin->activate(plugin, 96000, 1, 512));  // already active
}

TEST_F(ShellFixture, StateStreamsInSmallReadsAndRefusesGarbage) {
    auto* state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    set_plain_value(params(*shell).items[0], -3.5);
    test::TextStream saved;
    clap_ostream_t out = saved.output();
    ASSERT_TRUE(state->save(plugin, &out));
    // Moved away from the saved value, so that -3.5 can only come back from the stream.
    set_plain_value(params(*shell).items[0], 0);
    // Makes the loader gather the text from many short reads.
    saved.max_read = 17;
    clap_istream_t in = saved.input();
    ASSERT_TRUE(state->load(plugin, &in));
    EXPECT_EQ(float_value(params(*shell).items[0]), -3.5f);

    test::TextStream garbage;
    garbage.text = "{\"params\":";
    clap_istream_t bad = garbage.input();
    EXPECT_FALSE(state->load(plugin, &bad));
    // A refused text leaves the values alone, and the host's log gets a message.
    EXPECT_EQ(float_value(params(*shell).items[0]), -3.5f);
    ASSERT_FALSE(host.messages.empty());
}

TEST_F(ShellFixture, ResetJumpsSmoothersToTheirValues) {
    set_plain_value(params(*shell).items[0], 6);
    test::StereoBuffers io(4);
    test::Events in;
    // Four frames are too few for the 48-step ramp to 6, so the smoother is still on its way when
    // reset is called.
    run(io, 4, in);
    plugin->reset(plugin);
    // Counts from SetUp on, so neither activation nor start_processing resets the processor.
    EXPECT_EQ(recorder->resets, 1);
    EXPECT_EQ(params(*shell).items[0].smoother.current, 6.f);
}

}  // namespace
}  // namespace qor
