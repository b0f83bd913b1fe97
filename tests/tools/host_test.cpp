// The host library against the fixture plug-in: output = delay_7(input * gain + sidechain).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tests/tools/fixture_plugin.h"
#include "tools/host/clap_host.h"

namespace {

using namespace qor;
using host::LoadedPlugin;

// A failed load is recorded without ending the test, since ASSERT can't be used in a function that
// returns a value. Callers get null and must check it before going on.
std::unique_ptr<LoadedPlugin> load_fixture() {
    auto loaded = host::load_plugin(QOR_FIXTURE_PLUGIN);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded ? std::move(*loaded) : nullptr;
}

// Rounds to float just as the plug-in does, so expected values carry the same rounding.
float gain_factor(double db) { return float(std::pow(10.0, db / 20.0)); }

// A sawtooth that starts again every 50 frames: with scale 0.04 it climbs from -1 to 0.96.
// Neighbouring samples differ, so an output shifted by one frame shows up.
std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * float(i % 50) - 1.f;
    return v;
}

TEST(ClapHost, LoadsModuleAndDescribesPlugin) {
    auto p = load_fixture();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->description.id, fixture::plugin_id);
    // The plug-in's feature list ends with a null, which must not turn up as an entry.
    EXPECT_EQ(p->description.features, std::vector<std::string>{"audio-effect"});
    ASSERT_EQ(p->module->plugins.size(), 1u);

    ASSERT_EQ(p->param_list.size(), 2u);
    const host::ParamInfo* gain = host::find_param(*p, "gain");
    ASSERT_TRUE(gain);
    EXPECT_EQ(gain->id, fixture::gain_id);
    // Compares pointers: all three lookups must lead to the same entry, though the id string is
    // "gain" and the display name "GAIN".
    EXPECT_EQ(host::find_param_by_name(*p, "GAIN"), gain);
    EXPECT_EQ(host::find_param_by_id(*p, fixture::gain_id), gain);
    EXPECT_EQ(host::find_param(*p, "nope"), nullptr);

    ASSERT_EQ(p->input_ports.size(), 2u);
    EXPECT_EQ(p->input_ports[1].name, "Sidechain");
    // at() throws if there is no output port, where [] would read past the end.
    EXPECT_EQ(p->output_ports.at(0).channel_count, 2u);
}

TEST(ClapHost, ReportsLoadFailures) {
    EXPECT_NE(host::load_plugin("/no/such/module.clap").error().find("no such file"), std::string::npos);
    // Something that exists but is no module.
    EXPECT_NE(host::load_plugin(__FILE__).error().find("cannot load"), std::string::npos);
    // The module itself opens; only the id is foreign, so this reaches the plug-in factory and its
    // null answer.
    auto module = host::open_clap_module(QOR_FIXTURE_PLUGIN);
    ASSERT_TRUE(module.has_value());
    EXPECT_FALSE(host::create_plugin(*module, "org.other").has_value());
}

TEST(ClapHost, ResolvesSettingsByNumberOrText) {
    auto p = load_fixture();
    ASSERT_TRUE(p);
    struct Case {
        const char* id;
        const char* text;
        double value;          // when accepted
        const char* error_part;  // null: accepted
    };
    // "side=1" passes although the plug-in's own text reader knows only "On" and "Off", so plain
    // numbers must be settled without it. "30" is refused for lying above 24, not clamped.
    const Case cases[] = {
        {"gain", "-6", -6, nullptr},
        {"gain", "3.5 dB", 3.5, nullptr},  // not a number as a whole: read by the plug-in
        {"gain", "-inf", -24, nullptr},    // not finite: read (and clamped) by the plug-in
        {"side", "Off", 0, nullptr},
        {"side", "1", 1, nullptr},
        {"gain", "30", 0, "outside"},
        {"gain", "loud", 0, "refuses"},
        {"side", "maybe", 0, "refuses"},
        {"nope", "1", 0, "unknown parameter"},
    };
    for (const auto& c : cases) {
        auto r = host::resolve_param_setting(*p, c.id, c.text);
        if (!c.error_part) {
            // ASSERT, since reading the value below needs a result; the first wrongly refused row
            // ends the test.
            ASSERT_TRUE(r.has_value()) << c.id << "=" << c.text << ": " << r.error();
            EXPECT_EQ(r->id, host::param_hash(c.id));
            EXPECT_DOUBLE_EQ(r->value, c.value) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.id << "=" << c.text;
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
    EXPECT_EQ(host::value_to_text(*p, fixture::gain_id, -6).value(), "-6.0 dB");
    // An id the plug-in doesn't have gives an error, not an empty text.
    EXPECT_FALSE(host::value_to_text(*p, 12345, 0).has_value());
}

TEST(ClapHost, SetsParametersThroughFlush) {
    auto p = load_fixture();
    ASSERT_TRUE(p);
    ASSERT_TRUE(host::set_param_text(*p, "gain", "-12.5 dB").has_value());
    EXPECT_DOUBLE_EQ(host::get_param_value(*p, fixture::gain_id).value(), -12.5);
    // Refused text must leave the earlier value in place, which the next line confirms.
    EXPECT_FALSE(host::set_param_text(*p, "gain", "quiet").has_value());
    EXPECT_DOUBLE_EQ(host::get_param_value(*p, fixture::gain_id).value(), -12.5);
}

// Renders `in` with a gain change at frame 300 in blocks of `block` frames.
std::vector<float> render_left(LoadedPlugin& p, const std::vector<float>& in, std::uint32_t block, bool in_place) {
    // The input is copied because an in-place run overwrites it, while the caller uses the same
    // vector for every case.
    std::vector<float> left = in, right = in, out_l(in.size()), out_r(in.size());
    host::EventList events;
    host::reserve_events(events, 4, 256);
    for (std::size_t at = 0; at < in.size(); at += block) {
        // The last block takes what is left: 1000 frames in blocks of 64 end with one of 40.
        std::uint32_t n = std::uint32_t(std::min<std::size_t>(block, in.size() - at));
        // Without this, the gain event would be sent again with each later block.
        host::clear_events(events);
        // Event times count from the start of the block. The half-open range picks exactly one
        // block: at size 64 it's the one starting at 256, with time 44; at size 299 the one
        // starting at 299, with time 1.
        if (at <= 300 && 300 < at + n) host::push_param_value(events, fixture::gain_id, -6, std::uint32_t(300 - at));
        host::AudioBlock b;
        b.frames = n;
        b.input = {left.data() + at, right.data() + at};
        // In place, the output pointers are the input pointers, so the result ends up in left.
        b.output = in_place ? std::array<float*, 2>{left.data() + at, right.data() + at}
                            : std::array<float*, 2>{out_l.data() + at, out_r.data() + at};
        auto status = host::process_block(p, b, events);
        EXPECT_TRUE(status.has_value()) << status.error();
    }
    return in_place ? left : out_l;
}

TEST(ClapHost, ParameterEventsAreSampleAccurateWhateverTheBlocks) {
    const std::vector<float> in = ramp(1000, 0.04f);
    std::vector<float> expected(in.size(), 0.f);
    // The first 7 outputs stay zero, as the delay starts empty. The gain follows the source frame,
    // not the output frame: output 306 comes from input 299 at full level, 307 from input 300 at
    // -6 dB.
    for (std::size_t i = fixture::latency; i < in.size(); ++i) {
        std::size_t source = i - fixture::latency;
        expected[i] = in[source] * (source < 300 ? 1.f : gain_factor(-6));
    }
    struct Case {
        std::uint32_t block;
        bool in_place;
    };
    // The sizes put the change at different places: mid-block (1000 and 64), in a block of its own
    // (1), on a block's second frame (299) and on its last (301).
    for (Case c : {Case{1000, false}, Case{1, false}, Case{64, true}, Case{299, true}, Case{301, false}}) {
        // A fresh plug-in per case, as the gain of -6 dB and the delayed samples would carry over
        // to the next.
        auto p = load_fixture();
        ASSERT_TRUE(p);
        ASSERT_TRUE(host::activate(*p, 48000, 1, 1000).has_value());
        ASSERT_TRUE(host::start_processing(*p).has_value());
        std::vector<float> out = render_left(*p, in, c.block, c.in_place);
        // Stops at the first wrong frame; one slip would otherwise fail hundreds of them.
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_FLOAT_EQ(out[i], expected[i]) << "block " << c.block << " frame " << i;
    }
}

TEST(ClapHost, FeedsSidechainMonoStereoOrSilence) {
    auto p = load_fixture();
    ASSERT_TRUE(p);
    ASSERT_TRUE(host::activate(*p, 48000, 1, 64).has_value());
    ASSERT_TRUE(host::start_processing(*p).has_value());
    std::vector<float> in(64, 0.25f), key_l(64, 0.5f), key_r(64, -0.5f), out_l(64), out_r(64);
    struct Case {
        std::uint32_t channels;
        float left, right;  // expected output after the latency
    };
    // One channel feeds the left key to both sides: 0.25 + 0.5 = 0.75. With two, the right becomes
    // 0.25 - 0.5 = -0.25. With zero, the key must be ignored although its pointers are set.
    for (Case c : {Case{0, 0.25f, 0.25f}, Case{1, 0.75f, 0.75f}, Case{2, 0.75f, -0.25f}}) {
        host::AudioBlock b;
        b.frames = 64;
        b.input = {in.data(), in.data()};
        b.output = {out_l.data(), out_r.data()};
        b.sidechain = {key_l.data(), key_r.data()};
        b.sidechain_channels = c.channels;
        ASSERT_TRUE(host::process_block(*p, b).has_value());
        // The plug-in is kept between cases, so the first 7 frames still hold the previous one;
        // the last frame is well clear of them.
        EXPECT_FLOAT_EQ(out_l[63], c.left) << c.channels;
        EXPECT_FLOAT_EQ(out_r[63], c.right) << c.channels;
        // One bit per channel: 3 marks both sidechain channels as constant when silence is fed, 0
        // says that real samples are there.
        EXPECT_EQ(p->input_buffers[1].constant_mask, c.channels ? 0u : 3u);
    }
}

TEST(ClapHost, RefusesBlocksOutsideTheLifecycle) {
    auto p = load_fixture();
    ASSERT_TRUE(p);
    std::vector<float> buffer(128);
    host::AudioBlock b;
    b.frames = 128;
    b.input = {buffer.data(), buffer.data()};
    // Both channels share one buffer, in place; only the status of each call matters here, not the
    // samples.
    b.output = {buffer.data(), buffer.data()};
    EXPECT_FALSE(host::process_block(*p, b).has_value());  // not active
    ASSERT_TRUE(host::activate(*p, 44100, 1, 64).has_value());
    EXPECT_EQ(host::latency_samples(*p), fixture::latency);
    ASSERT_TRUE(host::start_processing(*p).has_value());
    EXPECT_NE(host::process_block(*p, b).error().find("outside"), std::string::npos);  // 128 > 64
    // The maximum given to activate is itself still allowed.
    b.frames = 64;
    EXPECT_TRUE(host::process_block(*p, b).has_value());
    // Processing hasn't been stopped, and that alone is the reason for the refusal.
    EXPECT_FALSE(host::flush_params(*p, host::EventList{}).has_value());  // flush while processing
}

TEST(ClapHost, ThreadCheckAnswersAudioThreadOnlyInsideProcess) {
    auto p = load_fixture();
    ASSERT_TRUE(p);
    ASSERT_TRUE(host::activate(*p, 48000, 1, 32).has_value());
    std::vector<float> buffer(32);
    host::AudioBlock b;
    b.frames = 32;
    b.input = {buffer.data(), buffer.data()};
    b.output = {buffer.data(), buffer.data()};
    // Reads the answer to the latest block. A count of exactly 1 also shows that earlier output is
    // dropped between blocks; -1 can't be mistaken for a report, which is 0 to 3.
    auto reported = [&] {
        EXPECT_EQ(host::event_count(p->output_events), 1u);
        const clap_event_param_value_t* report = host::param_value_at(p->output_events, 0);
        return report && report->param_id == fixture::thread_report_id ? report->value : -1.0;
    };

    // An ASSERT in here leaves only the lambda, but the failure still counts. Processing is
    // stopped on this thread so that the main thread can start it again below.
    std::thread audio([&] {
        ASSERT_TRUE(host::start_processing(*p).has_value());
        ASSERT_TRUE(host::process_block(*p, b).has_value());
        host::stop_processing(*p);
    });
    // Joined before the output events are read, so the two threads never touch them at once.
    audio.join();
    EXPECT_EQ(reported(), 1.0);  // audio thread, not main

    ASSERT_TRUE(host::start_processing(*p).has_value());
    ASSERT_TRUE(host::process_block(*p, b).has_value());
    EXPECT_EQ(reported(), 3.0);  // processing on the main thread: both

    // Activated once, and neither starting nor processing logs anything, so there is just the one
    // message.
    const auto log = host::log_messages(*p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "activated");
}

TEST(ClapHost, StateSurvivesShortReadsAndWrites) {
    // The saved text is "gain=-7.25;side=0", 17 characters, so 17 moves it in one go, 1 and 3 cut
    // it up, and unlimited sets no bound.
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(17), host::unlimited}) {
        auto p = load_fixture();
        ASSERT_TRUE(p);
        // Both settings are moved off their defaults (0 dB and On), so a load that did nothing
        // would be noticed.
        ASSERT_TRUE(host::set_param_value(*p, fixture::gain_id, -7.25).has_value());
        ASSERT_TRUE(host::set_param_text(*p, "side", "Off").has_value());
        auto saved = host::save_state(*p, piece);
        ASSERT_TRUE(saved.has_value()) << saved.error();

        auto other = load_fixture();
        ASSERT_TRUE(other);
        ASSERT_TRUE(host::load_state(*other, *saved, piece).has_value()) << piece;
        EXPECT_DOUBLE_EQ(host::get_param_value(*other, fixture::gain_id).value(), -7.25) << piece;
        EXPECT_DOUBLE_EQ(host::get_param_value(*other, fixture::side_id).value(), 0) << piece;
    }
    auto p = load_fixture();
    ASSERT_TRUE(p);
    // Reading succeeds, but the text has neither field, so the plug-in's own parsing refuses it.
    EXPECT_FALSE(host::load_state(*p, "garbage", 17).has_value());
}

TEST(EventList, KeepsTimeOrderAndPushOrderForEqualTimes) {
    host::EventList list;
    host::push_param_value(list, 1, 0, 30);
    host::push_param_value(list, 2, 0, 10);
    host::push_param_value(list, 3, 0, 30);
    host::push_param_value(list, 4, 0, 0);
    clap_event_header_t bare{sizeof(clap_event_header_t), 20, 7, 42, 0};  // any space and type
    ASSERT_TRUE(host::push_event(list, bare));
    // Claims 4 bytes, less than an event header, and must be refused without joining the list.
    clap_event_header_t short_event{4, 0, 0, 0, 0};
    EXPECT_FALSE(host::push_event(list, short_event));

    // By time: id 4 at 0, id 2 at 10, the bare event at 20, then ids 1 and 3 at 30 in the order
    // they were pushed.
    const std::uint32_t expected_ids[] = {4, 2, 0, 1, 3};  // 0: the bare event
    ASSERT_EQ(host::event_count(list), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // Null for the bare event, as it is no parameter value; the 0 in the table stands for
        // that.
        const clap_event_param_value_t* v = host::param_value_at(list, i);
        EXPECT_EQ(v ? v->param_id : 0u, expected_ids[i]) << i;
    }
    EXPECT_EQ(host::event_at(list, 2)->type, 42);
}

}  // namespace
