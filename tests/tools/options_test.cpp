/*
 * Checks how the render tool's command line becomes either a set of options or an error message.
 * Each table row is one command line: split cuts it into words, parse_options reads them together
 * with a fallback plug-in path, and the row then inspects the result or looks for part of the
 * error. Rows share no state, so they can be added or moved freely. The accepted rows also fix the
 * defaults and what a repeated option does; the refused ones cover syntax, ranges and options that
 * don't go together.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "tools/render/options.h"

namespace {

using qor::render::parse_options;
using qor::render::ProcessMode;
using qor::render::RenderOptions;

// Cuts at white space only and knows no quotes, so a row can't hold a value with a space in it. An
// empty line gives no words at all, which is how the defaults get tested.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

TEST(RenderOptions, GoodCommandLines) {
    struct Case {
        const char* line;
        // Each lambda has its own type, so std::function is what lets them share one table.
        std::function<void(const RenderOptions&)> check;
    };
    const Case cases[] = {
        {"", [](auto& o) {
             // Comes from the second argument of parse_options, since the line names no plug-in.
             EXPECT_EQ(o.plugin_path, "default.clap");
             EXPECT_EQ(o.block_size, 512u);
             EXPECT_FALSE(o.random_blocks);
             EXPECT_EQ(o.mode, ProcessMode::offline);
             EXPECT_FALSE(o.compensate);
             EXPECT_TRUE(o.input_path.empty());
         }},
        {"--plugin x.clap --in a.wav --sidechain k.wav --out b.wav --compensate", [](auto& o) {
             EXPECT_EQ(o.plugin_path, "x.clap");
             EXPECT_EQ(o.input_path, "a.wav");
             EXPECT_EQ(o.sidechain_path, "k.wav");
             EXPECT_EQ(o.output_path, "b.wav");
             EXPECT_TRUE(o.compensate);
         }},
        {"--set thresh=-20 --set caps=MM-2 --set os=4x --set link=", [](auto& o) {
             // Guards the indexing below. It leaves only the lambda, so the rows after this one
             // still run.
             ASSERT_EQ(o.settings.size(), 4u);
             EXPECT_EQ(o.settings[0].id, "thresh");
             // Values stay text here, even numeric ones; turning them into parameter values comes
             // later.
             EXPECT_EQ(o.settings[0].value, "-20");
             EXPECT_EQ(o.settings[1].value, "MM-2");
             EXPECT_EQ(o.settings[2].value, "4x");
             EXPECT_EQ(o.settings[3].value, "");  // empty text: the plug-in decides
         }},
        {"--set a=b=c", [](auto& o) { EXPECT_EQ(o.settings.at(0).value, "b=c"); }},
        {"--change 1.5:os=OFF --change 0:mix=0.5", [](auto& o) {
             // Changes keep the order of the command line and aren't sorted by time: 1.5 s stays
             // ahead of 0 s.
             ASSERT_EQ(o.changes.size(), 2u);
             EXPECT_DOUBLE_EQ(o.changes[0].seconds, 1.5);
             EXPECT_EQ(o.changes[0].setting.id, "os");
             EXPECT_EQ(o.changes[0].setting.value, "OFF");
             EXPECT_DOUBLE_EQ(o.changes[1].seconds, 0);
         }},
        {"--block random --random-start 42 --mode realtime", [](auto& o) {
             EXPECT_TRUE(o.random_blocks);
             EXPECT_EQ(o.random_start, 42u);
             EXPECT_EQ(o.mode, ProcessMode::realtime);
         }},
        {"--block 1", [](auto& o) { EXPECT_EQ(o.block_size, 1u); }},
        {"--block random --block 64", [](auto& o) {
             // The later --block wins completely: a number also switches random sizes off again.
             EXPECT_FALSE(o.random_blocks);
             EXPECT_EQ(o.block_size, 64u);
         }},
        {"--rate 96000 --length 0.5", [](auto& o) {
             EXPECT_DOUBLE_EQ(o.rate, 96000);
             EXPECT_DOUBLE_EQ(o.length_seconds, 0.5);
         }},
        {"--in a.wav --rate 44100 --help", [](auto& o) { EXPECT_TRUE(o.help); }},
        {"--rate 768000 --length 300", [](auto& o) { EXPECT_DOUBLE_EQ(o.rate, 768000); }},  // 2.3e8 samples
        {"--mode realtime --pace", [](auto& o) { EXPECT_TRUE(o.paced); }},
        {"--mode realtime", [](auto& o) { EXPECT_FALSE(o.paced); }},
    };
    for (const auto& c : cases) {
        auto parsed = parse_options(split(c.line), "default.clap");
        // Must stop here on failure, as the next line reads the parsed options. The message names
        // the row at fault.
        ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error();
        c.check(*parsed);
    }
}

TEST(RenderOptions, BadCommandLines) {
    struct Case {
        const char* line;
        // Only a part of the message, so most rows leave the wording open and just ask that the
        // right option is named.
        const char* error_part;
    };
    // Length limits depend on the rate: 1000 s at 768000 Hz is 7.68e8 samples and too long, while
    // 300 s at that rate passes above. Without --rate, 48000 Hz counts. Where --in is given,
    // --rate and --length are refused even with good values.
    const Case cases[] = {
        {"--frobnicate 1", "unknown option --frobnicate"},
        {"input.wav", "unexpected argument"},
        {"--in", "--in needs a value"},
        {"--set thresh", "expected ID=VALUE"},
        {"--set =3", "expected ID=VALUE"},
        {"--change 1.0", "SECONDS:ID=VALUE"},
        {"--change -1:mix=0", "SECONDS:ID=VALUE"},
        {"--change soon:mix=0", "SECONDS:ID=VALUE"},
        {"--change 1:mix", "SECONDS:ID=VALUE"},
        {"--block 0", "--block"},
        {"--block 65537", "--block"},
        {"--block 12x", "--block"},
        {"--block -5", "--block"},
        {"--random-start abc", "--random-start"},
        {"--mode fast", "offline or realtime"},
        {"--rate 0", "--rate"},
        {"--rate fast", "--rate"},
        {"--length -1", "--length"},
        {"--in a.wav --rate 44100", "--rate applies only without --in"},
        {"--in a.wav --length 3", "--length applies only without --in"},
        // Sizes that cannot be rendered: refused here, not when the buffers are made.
        {"--rate 1e300", "--rate"},
        {"--rate 999", "expected a sample rate of 1000 ... 768000 Hz"},
        {"--rate 1e9 --length 100", "--rate"},
        {"--length 1e300", "--length 1e+300 at 48000 Hz is longer than 268435456 samples"},
        {"--rate 768000 --length 1000", "longer than 268435456 samples"},
        {"--pace", "--pace applies only with --mode realtime"},
        {"--mode offline --pace", "--pace applies only with --mode realtime"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_options(split(c.line), "default.clap");
        // ASSERT, because a row that parsed would have no error to search below.
        ASSERT_FALSE(parsed.has_value()) << c.line;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.line << " gave: " << parsed.error();
    }
}

TEST(RenderOptions, NoPluginWithoutDefault) {
    // Neither a --plugin option nor a fallback path, so there is nothing to load; the message must
    // name the option that helps.
    auto parsed = parse_options({}, "");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find("--plugin"), std::string::npos);
}

}  // namespace
