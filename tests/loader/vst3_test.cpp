// ZEL-MOR as a VST3 host sees it: the built bundle through our own VST3 host, checked
// against the same plug-in loaded as CLAP.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "tests/support/block_render.h"
#include "tools/host/clap_host.h"
#include "tools/host/param_hash.h"
#include "tools/vst3host/vst3_host.h"

namespace {

using namespace qor;
using namespace qor::vst3host;
using vst3::ParamID;
using vst3::ParameterInfo;

using Stereo = std::array<std::vector<float>, 2>;

// The same number serves as the VST3 parameter id and in the CLAP events, which lets one list of
// changes drive both renders.
ParamID id_of(const char* string_id) { return host::param_hash(string_id); }

// The class id "PROQulignZEL-MOR" as the standard's id type writes it: on Windows the fields of
// the GUID it is (so "QORPluginZEL-MOR"), elsewhere its bytes in order.
#if defined(_WIN32)
constexpr const char* kClassIdText = "514F52506C7567696E5A454C2D4D4F52";
#else
// The first eight bytes explain the two forms. 50 52 4F 51 is a little-endian 32-bit field on
// Windows and prints as 514F5250; 75 6C prints as 6C75 and 69 67 as 6769. The last eight bytes
// print the same on both.
constexpr const char* kClassIdText = "50524F51756C69676E5A454C2D4D4F52";
#endif

// The module is opened on the first call and then shared. A failed open is kept as well: it is
// reported once, and later callers get null without another attempt.
std::shared_ptr<Vst3Module> bundle() {
    static std::shared_ptr<Vst3Module> m = [] {
        auto opened = open_bundle(QOR_VST3_BUNDLE);
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return opened.has_value() ? *opened : nullptr;
    }();
    return m;
}

// A new plug-in instance from the shared module for each call, so tests don't see each other's
// parameter values. Null after a reported failure, which is why callers check the pointer before
// using it.
std::unique_ptr<Vst3Plugin> make() {
    auto m = bundle();
    if (!m) return nullptr;
    auto p = create_plugin(m);
    EXPECT_TRUE(p.has_value()) << p.error();
    return p.has_value() ? std::move(*p) : nullptr;
}

// The time counts frames from the start of the whole render, not of a block. The value is in the
// parameter's own terms (dB, or an index for a list); render_vst3 normalizes it, render_clap
// passes it on as it is.
struct Change {
    uint32_t at;
    const char* id;
    double plain;
};

// Block sizes: a fixed size, or random sizes from 1 to `max` when `size` is 0.
struct Blocks {
    int32_t size = 0;
    // Must be at least 1 even with a fixed size, because the distribution in block_sizes is built
    // from it either way.
    int32_t max = 700;
    // Equal seeds give equal block sequences, so the VST3 and CLAP renders are cut at the same
    // frames.
    uint32_t random_start = 11;
};

// The sizes add up to exactly `frames`, as the last block is cut to what remains: 24000 frames in
// blocks of 7 give 3428 full blocks (23996 frames) and one of 4. Zero frames give an empty list.
std::vector<uint32_t> block_sizes(size_t frames, Blocks b) {
    std::vector<uint32_t> out;
    std::mt19937 random(b.random_start);
    std::uniform_int_distribution<uint32_t> size(1, uint32_t(b.max));
    for (size_t pos = 0; pos < frames;) {
        const uint32_t n = std::min<uint32_t>(b.size ? uint32_t(b.size) : size(random), uint32_t(frames - pos));
        out.push_back(n);
        pos += n;
    }
    return out;
}

// The plug-in must already be started with a maximum block that covers the sizes in `b`. It is not
// reset here, so a second call on the same instance goes on from where the first one left it.
Stereo render_vst3(Vst3Plugin& p, const Stereo& x, const std::vector<Change>& changes, Blocks b = {},
                   const Stereo* sidechain = nullptr) {
    const size_t frames = x[0].size();
    Stereo y{std::vector<float>(frames), std::vector<float>(frames)};
    size_t pos = 0;
    for (uint32_t n : block_sizes(frames, b)) {
        std::vector<Point> points;
        // The window includes its start and excludes its end, so a change inside the render falls
        // into exactly one block. In blocks of 7, a change at frame 6 goes to the first block at
        // offset 6, and one at frame 7 to the second at offset 0.
        for (const Change& c : changes)
            if (c.at >= pos && c.at < pos + n)
                points.push_back({id_of(c.id), int32_t(c.at - pos),
                                  p.controller->plainParamToNormalized(id_of(c.id), c.plain)});
        BlockAudio a;
        // The block points straight into the full-length vectors, so the output lands in place and
        // needs no copying afterwards.
        a.input = {x[0].data() + pos, x[1].data() + pos};
        a.output = {y[0].data() + pos, y[1].data() + pos};
        if (sidechain) a.sidechain = {(*sidechain)[0].data() + pos, (*sidechain)[1].data() + pos};
        a.frames = int32_t(n);
        auto s = process_block(p, a, points);
        EXPECT_TRUE(s.has_value()) << s.error();
        pos += n;
    }
    return y;
}

// Loads a new plug-in for each call, so no earlier render can colour the result. Blocks may have 1
// to 4096 frames, the same upper limit that started() uses by default.
Stereo render_clap(const Stereo& x, const std::vector<Change>& changes, double rate, bool offline, Blocks b = {},
                   const Stereo* sidechain = nullptr) {
    auto loaded = host::load_plugin(QOR_PLUGIN_PATH);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    // ASSERT macros cannot be used in a function that returns a value. The empty result has a
    // different length from a real render, so bit_identical then reports a difference instead of
    // reading missing samples.
    if (!loaded.has_value()) return {};
    host::LoadedPlugin& p = **loaded;
    EXPECT_TRUE(host::set_render_mode(p, offline ? host::RenderMode::offline : host::RenderMode::realtime).has_value());
    EXPECT_TRUE(host::activate(p, rate, 1, 4096).has_value());
    EXPECT_TRUE(host::start_processing(p).has_value());
    const size_t frames = x[0].size();
    Stereo y{std::vector<float>(frames), std::vector<float>(frames)};
    host::EventList events;
    host::reserve_events(events, 256, 16384);
    size_t pos = 0;
    for (uint32_t n : block_sizes(frames, b)) {
        // The list is reused from block to block. Left uncleared, it would carry the last block's
        // changes, with offsets that belong to that block.
        host::clear_events(events);
        for (const Change& c : changes)
            if (c.at >= pos && c.at < pos + n) host::push_param_value(events, id_of(c.id), c.plain, uint32_t(c.at - pos));
        host::AudioBlock a;
        a.input = {x[0].data() + pos, x[1].data() + pos};
        a.output = {y[0].data() + pos, y[1].data() + pos};
        if (sidechain) {
            a.sidechain = {(*sidechain)[0].data() + pos, (*sidechain)[1].data() + pos};
            a.sidechain_channels = 2;
        }
        a.frames = n;
        EXPECT_TRUE(host::process_block(p, a, events).has_value());
        pos += n;
    }
    return y;
}

// `max_block` has to cover the largest block the test will send, and `sidechain` is set by the
// tests that pass a key. A failed start is reported, but the instance is still returned; null
// means that it could not be created.
std::unique_ptr<Vst3Plugin> started(double rate, bool offline, bool sidechain = false, int32_t max_block = 4096) {
    auto p = make();
    if (!p) return nullptr;
    vst3host::Setup s;
    s.rate = rate;
    s.offline = offline;
    s.sidechain = sidechain;
    s.max_block = max_block;
    auto r = start(*p, s);
    EXPECT_TRUE(r.has_value()) << r.error();
    return p;
}

// Left and right are drawn in turn, so with the same seed and level a shorter signal equals the
// beginning of a longer one. Calls with equal arguments give the same samples.
Stereo noise(size_t frames, float level, unsigned start = 5) {
    std::mt19937 rng(start);
    std::uniform_real_distribution<float> d(-level, level);
    Stereo x{std::vector<float>(frames), std::vector<float>(frames)};
    for (size_t i = 0; i < frames; ++i) {
        x[0][i] = d(rng);
        x[1][i] = d(rng);
    }
    return x;
}

// Compares bytes, not values: NaNs with the same bits count as equal, while 0 and -0 do not. The
// length check comes first because memcmp reads as many samples from `b` as `a` has. The right
// channel is taken to be as long as the left.
bool bit_identical(const Stereo& a, const Stereo& b) {
    return a[0].size() == b[0].size() && std::memcmp(a[0].data(), b[0].data(), a[0].size() * 4) == 0 &&
           std::memcmp(a[1].data(), b[1].data(), a[1].size() * 4) == 0;
}

// The same facts are checked in two places, the loaded factory and the bundle's moduleinfo.json. A
// host can read the JSON without loading the module, so a version or name changed in one must be
// changed in the other.
TEST(Vst3, FactoryClassAndModuleInformation) {
    auto m = bundle();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->info.vendor, "QOR Plugin");
    EXPECT_EQ(m->info.url, "https://qor-plugin.com");
    EXPECT_EQ(m->info.email, "support@qor-plugin.com");
    EXPECT_TRUE(m->info.flags & vst3::PFactoryInfo::kUnicode);
    ASSERT_EQ(m->classes.size(), 1u);
    const ClassDescription& c = m->classes[0];
    // The 16 raw bytes are the same on all systems; what differs is their text form, checked
    // further down through uid_hex.
    EXPECT_EQ(std::memcmp(c.cid.bytes, "PROQulignZEL-MOR", 16), 0);
    EXPECT_EQ(c.category, "Audio Module Class");
    EXPECT_EQ(c.name, "ZEL-MOR");
    EXPECT_EQ(c.unicode_name, "ZEL-MOR");
    EXPECT_EQ(c.version, "0.8.4");
    EXPECT_EQ(c.unicode_version, "0.8.4");
    EXPECT_EQ(c.sub_categories, "Fx|Dynamics");
    EXPECT_EQ(c.sdk_version, "VST 3.8.0");
    EXPECT_EQ(c.vendor, "QOR Plugin");
    EXPECT_EQ(c.unicode_vendor, "QOR Plugin");
    EXPECT_EQ(c.cardinality, 0x7FFFFFFF);

    std::ifstream f(std::string(QOR_VST3_BUNDLE) + "/Contents/Resources/moduleinfo.json");
    // Stops here if the file is missing, because the JSON parser throws on empty input.
    ASSERT_TRUE(f);
    const nlohmann::json info = nlohmann::json::parse(f);
    EXPECT_EQ(info["Name"], "ZEL-MOR");
    EXPECT_EQ(info["Version"], "0.8.4");
    EXPECT_EQ(info["Factory Info"]["Vendor"], "QOR Plugin");
    EXPECT_EQ(info["Factory Info"]["E-Mail"], "support@qor-plugin.com");
    ASSERT_EQ(info["Classes"].size(), 1u);
    EXPECT_EQ(info["Classes"][0]["CID"], kClassIdText);
    EXPECT_EQ(uid_hex(c.cid), kClassIdText);
    // The factory gives the categories as one string joined with a bar, the JSON as a list with
    // one entry for each.
    EXPECT_EQ(info["Classes"][0]["Sub Categories"], nlohmann::json::array({"Fx", "Dynamics"}));
}

// Interface ids and result codes as the system's VST3 hosts expect them: on Windows the
// memory of a COM GUID and COM's HRESULTs (checked against the system's own declarations),
// elsewhere four big-endian words and small numbers.
TEST(Vst3, InterfaceIdLayoutAndResultCodesOfThisSystem) {
    // The four words are the id as an interface declaration writes it. The expected bytes are
    // worked out from them separately for each system, since a host finds an interface by
    // comparing all 16 bytes.
    struct Case {
        vst3::Uid iid;
        uint32_t w1, w2, w3, w4;
    };
    const Case cases[] = {
        {vst3::FUnknown::iid, 0x00000000, 0x00000000, 0xC0000000, 0x00000046},
        {vst3::IPluginFactory::iid, 0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F},
        {vst3::IPlugView::iid, 0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29},
    };
    for (const Case& c : cases) {
        unsigned char expected[16];
#if defined(_WIN32)
        // The second word becomes two 16-bit fields, for example 0x52114A1F becomes 0x5211 and
        // 0x4A1F. The compiler then stores the first three fields in the machine's byte order,
        // while the last two words are laid out byte by byte from the top.
        const GUID guid = {c.w1, uint16_t(c.w2 >> 16), uint16_t(c.w2 & 0xffff),
                           {uint8_t(c.w3 >> 24), uint8_t(c.w3 >> 16), uint8_t(c.w3 >> 8), uint8_t(c.w3),
                            uint8_t(c.w4 >> 24), uint8_t(c.w4 >> 16), uint8_t(c.w4 >> 8), uint8_t(c.w4)}};
        static_assert(sizeof guid == 16);
        std::memcpy(expected, &guid, 16);
#else
        const uint32_t words[4] = {c.w1, c.w2, c.w3, c.w4};
        // Takes the words from their highest byte down. For i = 5 that is word 1 shifted right by
        // 16, so 0x52114A1F gives 0x11.
        for (int i = 0; i < 16; ++i) expected[i] = uint8_t(words[i / 4] >> (24 - 8 * (i % 4)));
#endif
        EXPECT_EQ(std::memcmp(c.iid.bytes, expected, 16), 0) << std::hex << c.w1;
    }
#if defined(_WIN32)
    // Compared with the constants from the Windows headers rather than with typed-in numbers, so a
    // wrong declaration on our side cannot confirm itself.
    EXPECT_EQ(vst3::kNoInterface, E_NOINTERFACE);
    EXPECT_EQ(vst3::kResultFalse, S_FALSE);
    EXPECT_EQ(vst3::kInvalidArgument, E_INVALIDARG);
    EXPECT_EQ(vst3::kNotImplemented, E_NOTIMPL);
    EXPECT_EQ(vst3::kInternalError, E_FAIL);
    EXPECT_EQ(vst3::kNotInitialized, E_UNEXPECTED);
    EXPECT_EQ(vst3::kOutOfMemory, E_OUTOFMEMORY);
#else
    EXPECT_EQ(vst3::kNoInterface, -1);
    EXPECT_EQ(vst3::kInvalidArgument, 2);
    EXPECT_EQ(vst3::kOutOfMemory, 6);
#endif
    EXPECT_EQ(vst3::kResultOk, 0);
}

// The editor view speaks this system's window type only ("HWND" on Windows, an X window id on
// Linux) and refuses a missing parent; a build without an editor for this system's windows
// gives no view at all rather than one that cannot open.
TEST(Vst3, EditorViewTakesOnlyThisSystemsWindowType) {
    auto p = make();
    ASSERT_TRUE(p);
    vst3::IPlugView* view = p->controller->createView(vst3::kViewTypeEditor);
#if defined(_WIN32)
    const char* const own = vst3::kPlatformTypeHWND;
    const char* const other = vst3::kPlatformTypeX11EmbedWindowID;
#else
    const char* const own = vst3::kPlatformTypeX11EmbedWindowID;
    const char* const other = vst3::kPlatformTypeHWND;
#endif
    // There is no view to release at this point, so the skip leaves nothing behind.
    if (!view) GTEST_SKIP() << "this build has no editor for this system's windows";
    EXPECT_EQ(view->isPlatformTypeSupported(own), vst3::kResultTrue);
    EXPECT_NE(view->isPlatformTypeSupported(other), vst3::kResultTrue);
    EXPECT_NE(view->isPlatformTypeSupported(nullptr), vst3::kResultTrue);
    // The type is right here and only the parent is missing. The next call turns this round: a
    // parent that is not null, with the other system's type. The address of an int will do,
    // because the type alone must lead to the refusal.
    EXPECT_EQ(view->attached(nullptr, own), vst3::kInvalidArgument);
    int not_a_window = 0;
    EXPECT_EQ(view->attached(&not_a_window, other), vst3::kInvalidArgument);
    // Nothing was attached successfully, and removal must still succeed.
    EXPECT_EQ(view->removed(), vst3::kResultOk);
    // createView hands its caller a reference, which has to be given back by hand while the
    // plug-in still exists.
    view->release();
}

TEST(Vst3, BusesAndArrangements) {
    auto p = make();
    ASSERT_TRUE(p);
    using namespace vst3;
    // Asserted rather than expected, because the calls below rely on these bus indices.
    ASSERT_EQ(p->component->getBusCount(kAudio, kInput), 2);
    ASSERT_EQ(p->component->getBusCount(kAudio, kOutput), 1);
    EXPECT_EQ(p->component->getBusCount(kEvent, kInput), 0);
    BusInfo main{}, side{}, out{};
    ASSERT_EQ(p->component->getBusInfo(kAudio, kInput, 0, main), kResultOk);
    ASSERT_EQ(p->component->getBusInfo(kAudio, kInput, 1, side), kResultOk);
    ASSERT_EQ(p->component->getBusInfo(kAudio, kOutput, 0, out), kResultOk);
    EXPECT_EQ(main.channelCount, 2);
    EXPECT_EQ(main.busType, kMain);
    EXPECT_TRUE(main.flags & BusInfo::kDefaultActive);
    EXPECT_EQ(side.channelCount, 2);
    EXPECT_EQ(side.busType, kAux);
    // The sidechain starts inactive, so a host that knows nothing of it can run the plug-in with
    // the main input alone.
    EXPECT_FALSE(side.flags & BusInfo::kDefaultActive);
    EXPECT_EQ(std::u16string(side.name), u"Sidechain");
    EXPECT_EQ(out.busType, kMain);
    // Valid input indices are 0 and 1 and the sole output is 0, so these two lie just past either
    // end. `main` has been checked already and can be overwritten.
    EXPECT_NE(p->component->getBusInfo(kAudio, kInput, 2, main), kResultOk);
    EXPECT_NE(p->component->getBusInfo(kAudio, kOutput, -1, main), kResultOk);

    struct Case {
        std::vector<SpeakerArrangement> in, out;
        tresult want;
    };
    // Stereo is accepted throughout, and the sidechain may be left out. A mono bus, a third input
    // or no input at all is refused.
    const Case cases[] = {
        {{kArrStereo, kArrStereo}, {kArrStereo}, kResultTrue},
        {{kArrStereo}, {kArrStereo}, kResultTrue},
        {{kArrMono, kArrStereo}, {kArrStereo}, kResultFalse},
        {{kArrStereo, kArrMono}, {kArrStereo}, kResultFalse},
        {{kArrStereo, kArrStereo}, {kArrMono}, kResultFalse},
        {{kArrStereo, kArrStereo, kArrStereo}, {kArrStereo}, kResultFalse},
        {{}, {kArrStereo}, kResultFalse},
    };
    for (const Case& c : cases) {
        // Copies, because setBusArrangements takes pointers to non-const data and the table is
        // const.
        auto in = c.in, out2 = c.out;
        EXPECT_EQ(p->processor->setBusArrangements(in.data(), int32(in.size()), out2.data(), int32(out2.size())), c.want);
        SpeakerArrangement arr = 0;
        EXPECT_EQ(p->processor->getBusArrangement(kInput, 0, arr), kResultOk);
        EXPECT_EQ(arr, kArrStereo);  // a refused arrangement leaves the buses as they were
    }
    // Missing lists with counts above zero are a faulty call, and so get another code than an
    // arrangement that is merely not supported.
    EXPECT_EQ(p->processor->setBusArrangements(nullptr, 2, nullptr, 1), kInvalidArgument);
    void* requirements = nullptr;
    // queryInterface adds a reference, which the release below gives back.
    ASSERT_EQ(p->component->queryInterface(IProcessContextRequirements::iid.bytes, &requirements), kResultOk);
    // No flags set means that the plug-in asks the host for no tempo, transport or other context
    // data.
    EXPECT_EQ(static_cast<IProcessContextRequirements*>(requirements)->getProcessContextRequirements(), 0u);
    static_cast<IProcessContextRequirements*>(requirements)->release();
    EXPECT_EQ(p->processor->canProcessSampleSize(kSample32), kResultTrue);
    EXPECT_EQ(p->processor->canProcessSampleSize(kSample64), kResultFalse);
}

// Checks the parameter list against fixed texts and against the CLAP plug-in. The rows stand in
// the order of both lists, so one index serves all three and moving a parameter breaks the test.
TEST(Vst3, FifteenParametersWithTheirInfoAndTexts) {
    auto p = make();
    ASSERT_TRUE(p);
    struct Row {
        const char* id;
        const char* title;
        const char* units;
        // 0 marks a continuous parameter. Otherwise there is one more value than there are steps:
        // 9 steps for the capsule are ten values, 0 to 9.
        int32_t steps;
        bool list;
        const char* default_text;
    };
    const Row rows[] = {
        {"input", "INPUT", "dB", 0, false, "6.0 dB"},
        {"thresh", "THRESHOLD", "dB", 0, false, "-30.0 dB"},
        {"output", "OUTPUT", "dB", 0, false, "-12.0 dB"},
        {"mix", "MIX", "%", 0, false, "100 %"},
        {"step", "STEP", "dB", 0, false, "-20.0 dB"},
        {"weight", "Control weighting", "", 1, true, "Flat"},
        {"ref", "Reference 0 dBFS (dBu)", "dB", 0, false, "0.0 dB"},
        {"link", "Stereo link", "", 1, true, "On"},
        {"caps", "Capsule", "", 9, true, "4 FE 560 01"},
        {"feed", "Feed", "", 6, true, "60 V / 40 mA"},
        {"trim", "TRIM", "", 0, false, "0.50"},
        {"micgain", "MIC GAIN", "dB", 0, false, "15.0 dB"},
        {"ext", "", "", 1, true, "Off"},
        {"os", "", "", 2, false, "2x"},
        {"power", "", "", 1, true, "On"},
    };
    ASSERT_EQ(p->params.size(), 15u);
    auto clap = host::load_plugin(QOR_PLUGIN_PATH);
    ASSERT_TRUE(clap.has_value());
    for (size_t i = 0; i < 15; ++i) {
        const ParameterInfo& info = p->params[i];
        const Row& r = rows[i];
        EXPECT_EQ(info.id, id_of(r.id)) << r.id;
        // A row with an empty title has no fixed text to match; its title is compared with the
        // CLAP name alone.
        if (*r.title) {
            EXPECT_EQ(title_of(info), r.title);
        }
        EXPECT_EQ(title_of(info), (*clap)->param_list[i].name);
        EXPECT_EQ(units_of(info), r.units) << r.id;
        EXPECT_EQ(info.stepCount, r.steps) << r.id;
        EXPECT_EQ(bool(info.flags & ParameterInfo::kIsList), r.list) << r.id;
        EXPECT_TRUE(info.flags & ParameterInfo::kCanAutomate);
        EXPECT_FALSE(info.flags & (ParameterInfo::kIsReadOnly | ParameterInfo::kIsHidden | ParameterInfo::kIsBypass));
        EXPECT_EQ(info.unitId, 0);
        const host::ParamInfo& c = (*clap)->param_list[i];
        // The default's place within the CLAP range, from 0 at the minimum to 1 at the maximum. A
        // freshly made controller must report this same value.
        EXPECT_DOUBLE_EQ(info.defaultNormalizedValue, (c.default_value - c.min_value) / (c.max_value - c.min_value));
        EXPECT_DOUBLE_EQ(p->controller->getParamNormalized(info.id), info.defaultNormalizedValue);
        auto text = value_text(*p, info.id, info.defaultNormalizedValue);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, r.default_text);
        // Every step of a discrete parameter and the ends of a continuous one: the plug-in's own
        // text, read back to the same normalized value.
        const int32_t n = info.stepCount ? info.stepCount : 1;
        // For the capsule this walks through 0, 1/9, 2/9 and so on up to 1. A continuous parameter
        // has n = 1 and is tried at 0 and 1.
        for (int32_t k = 0; k <= n; ++k) {
            const double v = double(k) / n;
            auto t = value_text(*p, info.id, v);
            ASSERT_TRUE(t.has_value());
            // CLAP works with plain values, so the normalized one is spread over the parameter's
            // range before asking for its text.
            auto want = host::value_to_text(**clap, c.id, c.min_value + v * (c.max_value - c.min_value));
            ASSERT_TRUE(want.has_value());
            EXPECT_EQ(*t, *want);
            if (std::string(r.id) == "step" && k == n) continue;  // "-INF dB" reads back as 22
            auto back = text_value(*p, info.id, *t);
            ASSERT_TRUE(back.has_value()) << *t;
            EXPECT_NEAR(*back, v, 1e-9) << r.id << " " << *t;
        }
        // A trip through the plain value snaps a discrete parameter to its nearest step. For the
        // feed with 6 steps, 0.25 * 6 = 1.5 rounds to 2 and comes back as 1/3; a two-way switch
        // gives 0. A continuous parameter keeps 0.25.
        EXPECT_DOUBLE_EQ(p->controller->plainParamToNormalized(info.id, p->controller->normalizedParamToPlain(info.id, 0.25)),
                         info.stepCount ? std::round(0.25 * n) / n : 0.25);
    }
    struct Parse {
        const char* id;
        const char* text;
        double plain;  // NaN: refused
    };
    // The plain value of "step" is the positive amount behind a negative text, so "-12.5" typed
    // with the Unicode minus sign means 12.5. Spaces and letter case are ignored in " 2X ", a
    // percentage is stored as a fraction, and text that matches no value is refused.
    const Parse parses[] = {{"step", "-INF dB", 22}, {"step", "\u221212.5", 12.5}, {"os", " 2X ", 1},
                            {"os", "8x", NAN},       {"caps", "MM-2", 9},          {"mix", "25 %", 0.25},
                            {"thresh", "-12.5 dB", -12.5}, {"feed", "nonsense", NAN}};
    for (const Parse& c : parses) {
        auto v = text_value(*p, id_of(c.id), c.text);
        // NaN in the table stands for a refusal, so exactly one of the two conditions holds for a
        // correct row.
        EXPECT_EQ(v.has_value(), !std::isnan(c.plain)) << c.text;
        if (v.has_value()) {
            EXPECT_NEAR(p->controller->normalizedParamToPlain(id_of(c.id), *v), c.plain, 1e-9) << c.text;
        }
    }
}

TEST(Vst3, LatencyByRateTailAndTheRestartOnAChange) {
    auto p = make();
    ASSERT_TRUE(p);
    struct Row {
        double rate;
        uint32_t latency;
    };
    uint32_t last = 0;
    // Counts the starts at which the latency differs from the start before. With the rates below
    // that is 50 to 89, 89 to 201 and 201 to 50, so three; going from 44100 to 48000 Hz keeps 50
    // and adds none.
    int restarts_expected = 0;
    bool first = true;
    for (Row r : {Row{44100, 50}, Row{48000, 50}, Row{96000, 89}, Row{192000, 201}, Row{44100, 50}}) {
        vst3host::Setup s;
        s.rate = r.rate;
        ASSERT_TRUE(start(*p, s).has_value());
        EXPECT_EQ(p->processor->getLatencySamples(), r.latency) << r.rate;
        // A quarter of a second of tail, so that a host keeps calling process while the gate
        // closes and the filters ring out.
        EXPECT_EQ(p->processor->getTailSamples(), uint32_t(std::ceil(0.25 * r.rate)));
        // The first start has no earlier latency to differ from, so it is left out of the count.
        if (!first && r.latency != last) restarts_expected++;
        first = false;
        last = r.latency;
        // A VST3 plug-in takes a new sample rate only while it is inactive, so it is stopped
        // before the next turn.
        stop(*p);
    }
    int latency_restarts = 0;
    // The flags form a bit set, so restarts requested for other reasons are not counted.
    for (int32_t f : p->record.restarts) latency_restarts += (f & vst3::kLatencyChanged) ? 1 : 0;
    EXPECT_EQ(latency_restarts, restarts_expected);
}

TEST(Vst3, MixZeroIsTheInputDelayedByTheLatencyExactly) {
    // The later sets move other parameters as far as they go, or change them during the render, to
    // show that nothing but the delay acts on the dry signal.
    const std::vector<std::vector<Change>> settings = {
        {{0, "mix", 0}},
        {{0, "mix", 0}, {0, "caps", 9}, {0, "os", 2}, {0, "input", 24}, {0, "output", 12}},
        {{0, "mix", 0}, {0, "power", 0}, {0, "link", 0}, {0, "caps", 0}, {5000, "caps", 3}},
    };
    for (double rate : {44100.0, 96000.0}) {
        for (const auto& s : settings) {
            auto p = make();
            ASSERT_TRUE(p);
            // Set before activation, so that nothing glides towards them.
            for (const Change& c : s)
                p->controller->setParamNormalized(id_of(c.id), p->controller->plainParamToNormalized(id_of(c.id), c.plain));
            vst3host::Setup setup;
            setup.rate = rate;
            setup.offline = true;
            ASSERT_TRUE(start(*p, setup).has_value());
            // Read after the start, as it depends on the sample rate.
            const uint32_t latency = p->processor->getLatencySamples();
            auto x = noise(20000, 0.9f);
            // The list was applied as a whole before the start and is now sent again at its times.
            // In the third set the capsule therefore starts at 3, is set to 0 at frame 0 and
            // returns to 3 at frame 5000.
            auto y = render_vst3(*p, x, s);
            // An exact comparison without tolerance. With a latency of 50, frames 0 to 49 must be
            // zero and frame 50 must equal input frame 0.
            for (size_t i = 0; i < x[0].size(); ++i) {
                ASSERT_EQ(y[0][i], i >= latency ? x[0][i - latency] : 0.f) << i;
                ASSERT_EQ(y[1][i], i >= latency ? x[1][i - latency] : 0.f) << i;
            }
        }
    }
}

// The same input, parameter changes and blocks through CLAP and through VST3 give the same bits.
TEST(Vst3, RendersBitIdenticalToClap) {
    struct Case {
        const char* name;
        double rate;
        std::vector<Change> changes;
        Blocks blocks;
        bool sidechain;
        bool nan_burst;
    };
    // The change times aim at the edges: neighbouring frames (3000 and 3001), two changes in one
    // frame (20000), and both sides of a block border (6 and 7 in blocks of 7).
    const Case cases[] = {
        {"defaults, random blocks", 48000, {}, {}, false, false},
        {"automation and power", 44100,
         {{0, "thresh", -20}, {3000, "input", 12}, {3001, "input", -6}, {9000, "power", 0}, {15000, "power", 1},
          {20000, "caps", 9}, {20000, "mix", 0.5}},
         {},
         false,
         false},
        {"blocks of 1", 48000, {{100, "thresh", -35}, {101, "output", 0}}, {1, 1}, false, false},
        {"blocks of 4096", 96000, {{5000, "os", 0}, {17000, "feed", 2}}, {4096, 4096}, false, false},
        {"blocks of 7", 48000, {{6, "step", 5}, {7, "weight", 1}}, {7, 7}, false, false},
        {"sidechain key with ext on", 48000, {{0, "ext", 1}, {0, "thresh", -25}}, {}, true, false},
        {"sidechain present, ext off", 48000, {{0, "thresh", -25}}, {}, true, false},
        {"NaN input", 48000, {}, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = noise(24000, 0.3f);
        // The NaNs alternate between the channels, left at 4000, right at 4001 and so on, for 100
        // frames.
        if (c.nan_burst)
            for (size_t i = 4000; i < 4100; ++i) x[i % 2][i] = NAN;
        Stereo key{std::vector<float>(24000), std::vector<float>(24000)};
        // The key is silent for 4000 frames and then sounds for 4000, in turn, so the detector
        // sees it both start and stop.
        for (size_t i = 0; i < 24000; ++i) key[0][i] = key[1][i] = (i / 4000) % 2 ? 0.5f * std::sin(float(i) * 0.05f) : 0.f;
        auto p = started(c.rate, true, c.sidechain);
        ASSERT_TRUE(p);
        auto v = render_vst3(*p, x, c.changes, c.blocks, c.sidechain ? &key : nullptr);
        auto w = render_clap(x, c.changes, c.rate, true, c.blocks, c.sidechain ? &key : nullptr);
        EXPECT_TRUE(bit_identical(v, w));
        // Two outputs full of the same NaNs would pass the bit comparison, so recovery is checked
        // separately, from 7900 frames after the end of the burst.
        if (c.nan_burst) {
            for (size_t i = 12000; i < 24000; ++i) ASSERT_TRUE(std::isfinite(v[0][i]) && std::isfinite(v[1][i])) << i;
        }
    }
    // The key makes a difference when "ext" is on.
    auto x = noise(24000, 0.3f);
    // Two new instances get the same input and settings and differ in the key alone. Without this,
    // the sidechain cases above would also pass if both formats ignored the key.
    Stereo loud{std::vector<float>(24000, 0.5f), std::vector<float>(24000, 0.5f)};
    Stereo quiet{std::vector<float>(24000), std::vector<float>(24000)};
    auto a = started(48000, true, true);
    auto b = started(48000, true, true);
    auto ya = render_vst3(*a, x, {{0, "ext", 1}}, {}, &loud);
    auto yb = render_vst3(*b, x, {{0, "ext", 1}}, {}, &quiet);
    EXPECT_FALSE(bit_identical(ya, yb));
}

TEST(Vst3, PowerOffLeavesTheDelayedInputWithinTenMilliseconds) {
    auto p = started(48000, true);
    ASSERT_TRUE(p);
    const uint32_t latency = p->processor->getLatencySamples();
    const uint32_t off_at = 9600, on_at = 24000;
    auto x = noise(40000, 0.3f);
    auto y = render_vst3(*p, x, {{off_at, "power", 0}, {on_at, "power", 1}});
    // The input as it should come out untouched: shifted by the latency, with zeros before it.
    auto dry = [&](size_t i, int c) { return i >= latency ? x[c][i - latency] : 0.f; };
    double before = 0;
    // Shows that the plug-in does alter the sound before it is switched off. Otherwise the exact
    // comparison below would also pass for one that does no processing at all.
    for (size_t i = off_at - 2000; i < off_at; ++i) before += std::fabs(y[0][i] - dry(i, 0));
    EXPECT_GT(before, 1.0);
    // 480 frames are 10 ms at 48000 Hz, so the comparison runs from frame 10080 up to the frame
    // before power returns.
    for (size_t i = off_at + 480; i < on_at; ++i) {
        ASSERT_EQ(y[0][i], dry(i, 0)) << i;
        ASSERT_EQ(y[1][i], dry(i, 1)) << i;
    }
}

TEST(Vst3, CapsuleChangeFadesOutAndBackInInBothModes) {
    for (bool offline : {true, false}) {
        SCOPED_TRACE(offline ? "offline" : "real time");
        auto p = started(48000, offline);
        ASSERT_TRUE(p);
        const uint32_t change_at = 24000;
        Stereo x{std::vector<float>(120000), std::vector<float>(120000)};
        // 997 and 48000 have no common factor, so the sine meets zero exactly on a sample only
        // once in 24000 frames. A run of exact zeros in the output therefore comes from the fade.
        for (size_t i = 0; i < x[0].size(); ++i) x[0][i] = x[1][i] = 0.2f * std::sin(2 * float(M_PI) * 997.f * float(i) / 48000.f);
        Stereo y{std::vector<float>(x[0].size()), std::vector<float>(x[0].size())};
        // Real time: paced blocks leave the background rebuild its time.
        size_t pos = 0;
        // The loop of render_vst3 written out, because the real-time pass has work to do between
        // the blocks.
        for (uint32_t n : block_sizes(x[0].size(), {})) {
            std::vector<Point> points;
            if (change_at >= pos && change_at < pos + n)
                points.push_back({id_of("caps"), int32_t(change_at - pos), 1.0});
            BlockAudio a;
            a.input = {x[0].data() + pos, x[1].data() + pos};
            a.output = {y[0].data() + pos, y[1].data() + pos};
            a.frames = int32_t(n);
            ASSERT_TRUE(process_block(*p, a, points).has_value());
            if (!offline) {
                // The host's UI thread turns its run loop meanwhile.
                run_loop_turn(*p);
                // The pause grows with the block: 640 frames give 500 microseconds, far less than
                // the 13.3 ms they last. The render thus stays quick and still leaves time for
                // work in the background.
                std::this_thread::sleep_for(std::chrono::microseconds(50 * n / 64));
            }
            pos += n;
        }
        size_t first = 0, last = 0, count = 0;
        // Looks for samples that are exactly zero from the change onwards, and notes the first,
        // the last and how many there are.
        for (size_t i = change_at; i < y[0].size(); ++i) {
            if (y[0][i] != 0.f) continue;
            if (!count) first = i;
            last = i;
            count++;
        }
        ASSERT_GT(count, 0u);
        // Holds only if the zeros lie in one unbroken run: frames 24240 to 24243 give 4 for both
        // sides. A second gap or a stray zero elsewhere would make the left side larger.
        EXPECT_EQ(last - first + 1, count);
        // Silence is reached about 240 frames after the change, which is 5 ms at 48000 Hz.
        EXPECT_GE(first, change_at + 239);
        EXPECT_LE(first, change_at + 250);
        if (offline) {
            // One sample at zero level; next to it the fade's gain is so small for a few
            // samples that their sound can vanish in the mix.
            EXPECT_LE(count, 8u);
        } else {
            // In real time the silence may last longer than offline, but must stay below half a
            // second. The render goes on for 96000 frames after the change, so the sound's return
            // falls within it.
            EXPECT_LT(count, 24000u);
        }
        EXPECT_EQ(p->controller->getParamNormalized(id_of("caps")), 1.0);
    }
}

TEST(Vst3, StateRoundTripInBothRestoreOrdersAndBadStates) {
    auto a = make();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->controller->setParamNormalized(id_of("caps"), 1.0), vst3::kResultOk);
    ASSERT_EQ(a->controller->setParamNormalized(id_of("thresh"), a->controller->plainParamToNormalized(id_of("thresh"), -21.5)),
              vst3::kResultOk);
    auto saved = get_state(*a);
    ASSERT_TRUE(saved.has_value());
    // 30 is the length of the expected text. A version number with more or fewer characters needs
    // this count changed too.
    EXPECT_EQ(saved->substr(0, 30), R"({"version":"0.8.4","params":{")");

    // The same bytes as the CLAP plug-in would save with these values.
    auto clap = host::load_plugin(QOR_PLUGIN_PATH);
    ASSERT_TRUE(clap.has_value());
    // The CLAP plug-in reads the state saved through VST3 and must write it back byte for byte, so
    // sessions can move between the two formats.
    ASSERT_TRUE(host::load_state(**clap, *saved).has_value());
    EXPECT_EQ(*host::save_state(**clap), *saved);

    // Hosts may restore the component or the controller first, and both orders must end in the
    // same values.
    for (RestoreOrder order : {RestoreOrder::component_first, RestoreOrder::controller_first}) {
        auto b = make();
        ASSERT_TRUE(b);
        ASSERT_TRUE(set_state(*b, *saved, order, 17).has_value());
        auto again = get_state(*b);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *saved);
        EXPECT_EQ(b->controller->getParamNormalized(id_of("caps")), 1.0);
        // The threshold passes through a normalized value and back, hence the small tolerance; the
        // capsule sits at the end of its range and is compared exactly.
        EXPECT_NEAR(b->controller->normalizedParamToPlain(id_of("thresh"), b->controller->getParamNormalized(id_of("thresh"))),
                    -21.5, 1e-6);

        std::string random(1 << 20, '\0');
        std::mt19937 rng(9);
        for (char& ch : random) ch = char(rng());
        // These fail at different depths: no text, JSON cut short, a list instead of an object, an
        // object without the parameters, and bytes that are no JSON at all.
        const std::string bad[] = {"", saved->substr(0, saved->size() / 3), "{\"params\":{\"caps\":", "[]",
                                   "{\"foreign\":true}", "not json at all", random};
        for (const std::string& text : bad) {
            EXPECT_FALSE(set_state(*b, text, order, 17).has_value()) << text.substr(0, 20);
            // A refused state must leave the earlier one whole. Checking after each text shows
            // which one did damage, if one did.
            EXPECT_EQ(*get_state(*b), *saved);
        }
    }
}

TEST(Vst3, ZeroSampleProcessAppliesParameterChangesOnly) {
    auto p = started(48000, false);
    ASSERT_TRUE(p);
    BlockAudio none;  // no buffers at all
    // Hosts send blocks without samples to pass on parameter changes, so missing buffers are no
    // error here.
    ASSERT_TRUE(process_block(*p, none, {{id_of("power"), 0, 0.0}, {id_of("mix"), 0, 0.25}}).has_value());
    EXPECT_EQ(p->controller->getParamNormalized(id_of("power")), 0.0);
    EXPECT_DOUBLE_EQ(p->controller->getParamNormalized(id_of("mix")), 0.25);
    // A value the host sets on the controller while active reaches the plug-in with the next
    // (here empty) block.
    EXPECT_EQ(p->controller->setParamNormalized(id_of("mix"), 0.75), vst3::kResultOk);
    EXPECT_DOUBLE_EQ(p->controller->getParamNormalized(id_of("mix")), 0.75);  // read back at once
    // The earlier block had set mix to 0.25. Reading again after this one shows that the value
    // from the controller won and was not overwritten by the older one.
    ASSERT_TRUE(process_block(*p, none, {}).has_value());
    EXPECT_DOUBLE_EQ(p->controller->getParamNormalized(id_of("mix")), 0.75);
}

TEST(Vst3, BadHostInputGetsAnErrorAndChangesNothing) {
    using namespace vst3;
    // Started with a maximum of 512 frames, so that the block of 513 further down is one too many.
    auto p = started(48000, false, false, 512);
    ASSERT_TRUE(p);
    IEditController& c = *p->controller;
    const ParamID unknown = 12345;
    String128 text{};
    ParamValue v = 0;
    EXPECT_EQ(c.getParamStringByValue(unknown, 0.5, text), kInvalidArgument);
    EXPECT_EQ(c.getParamStringByValue(id_of("mix"), NAN, text), kInvalidArgument);
    EXPECT_EQ(c.getParamStringByValue(id_of("mix"), 0.5, nullptr), kInvalidArgument);
    EXPECT_EQ(c.getParamValueByString(id_of("mix"), nullptr, v), kInvalidArgument);
    EXPECT_EQ(c.getParamValueByString(unknown, text, v), kInvalidArgument);
    EXPECT_EQ(c.setParamNormalized(unknown, 0.5), kInvalidArgument);
    EXPECT_EQ(c.setParamNormalized(id_of("mix"), NAN), kInvalidArgument);
    EXPECT_EQ(c.getParamNormalized(unknown), 0.0);
    EXPECT_EQ(c.normalizedParamToPlain(unknown, 0.5), 0.0);
    ParameterInfo info{};
    EXPECT_EQ(c.getParameterInfo(15, info), kInvalidArgument);
    EXPECT_EQ(c.getParameterInfo(-1, info), kInvalidArgument);
    EXPECT_EQ(c.createView("unknown"), nullptr);
    EXPECT_EQ(c.createView(nullptr), nullptr);
    EXPECT_EQ(p->component->setState(nullptr), kInvalidArgument);
    EXPECT_EQ(p->component->getState(nullptr), kInvalidArgument);
    EXPECT_EQ(c.setComponentState(nullptr), kInvalidArgument);
    EXPECT_EQ(p->component->queryInterface(IComponent::iid.bytes, nullptr), kInvalidArgument);
    // Starts out non-null, so that finding null after the failed query proves the plug-in cleared
    // it.
    void* obj = &v;
    EXPECT_EQ(p->component->queryInterface(IPlugView::iid.bytes, &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
    // Has the right length of 16 bytes but names no class in this factory.
    EXPECT_EQ(p->module->factory->createInstance("0123456789abcdef", IComponent::iid.bytes, &obj), kInvalidArgument);
    EXPECT_EQ(p->module->factory->createInstance(nullptr, IComponent::iid.bytes, &obj), kInvalidArgument);
    EXPECT_EQ(p->module->factory->createInstance(p->module->classes[0].cid.bytes, IComponent::iid.bytes, nullptr),
              kInvalidArgument);
    EXPECT_EQ(p->module->factory->getClassInfo(1, nullptr), kInvalidArgument);

    // Out-of-range values are clamped; points with NaN or unknown ids are skipped.
    EXPECT_EQ(c.setParamNormalized(id_of("mix"), 1.5), kResultOk);
    BlockAudio none;
    ASSERT_TRUE(process_block(*p, none, {{id_of("thresh"), 0, NAN}, {unknown, 0, 0.5}, {id_of("output"), 0, -3.0}}).has_value());
    // 1.5 was clamped to 1 and -3 to 0, while the threshold still has its starting value of 0.25
    // because the NaN point was dropped.
    EXPECT_EQ(c.getParamNormalized(id_of("mix")), 1.0);
    EXPECT_EQ(c.getParamNormalized(id_of("output")), 0.0);
    EXPECT_DOUBLE_EQ(c.getParamNormalized(id_of("thresh")), 0.25);

    // Missing or wrong buffers: an error, and the plug-in's state is untouched.
    const std::string before = *get_state(*p);
    std::vector<float> l(512), r(512), o1(512), o2(512);
    float* good_in[2] = {l.data(), r.data()};
    float* good_out[2] = {o1.data(), o2.data()};
    // A stereo bus whose second channel is missing.
    float* half[2] = {l.data(), nullptr};
    struct Bad {
        const char* what;
        std::function<void(ProcessData&, AudioBusBuffers*, AudioBusBuffers*)> spoil;
    };
    // Each entry spoils one thing in an otherwise valid call, so a refusal can be put down to that
    // one fault.
    const Bad bads[] = {
        {"no inputs", [](ProcessData& d, AudioBusBuffers*, AudioBusBuffers*) { d.inputs = nullptr; }},
        {"no outputs", [](ProcessData& d, AudioBusBuffers*, AudioBusBuffers*) { d.numOutputs = 0; }},
        {"mono input", [](ProcessData&, AudioBusBuffers* in, AudioBusBuffers*) { in[0].numChannels = 1; }},
        {"null channel", [&](ProcessData&, AudioBusBuffers* in, AudioBusBuffers*) { in[0].channelBuffers32 = half; }},
        {"null channel list", [](ProcessData&, AudioBusBuffers*, AudioBusBuffers* out) { out[0].channelBuffers32 = nullptr; }},
        {"too many samples", [](ProcessData& d, AudioBusBuffers*, AudioBusBuffers*) { d.numSamples = 513; }},
        {"negative samples", [](ProcessData& d, AudioBusBuffers*, AudioBusBuffers*) { d.numSamples = -1; }},
        {"64-bit samples", [](ProcessData& d, AudioBusBuffers*, AudioBusBuffers*) { d.symbolicSampleSize = kSample64; }},
    };
    for (const Bad& b : bads) {
        // Built anew for each case, so that one fault does not carry over into the next.
        AudioBusBuffers in[2]{}, out[1]{};
        in[0].numChannels = 2;
        in[0].channelBuffers32 = good_in;
        in[1].numChannels = 2;
        in[1].channelBuffers32 = good_in;
        out[0].numChannels = 2;
        out[0].channelBuffers32 = good_out;
        ProcessData d{};
        d.symbolicSampleSize = kSample32;
        d.numSamples = 512;
        d.numInputs = 2;
        d.numOutputs = 1;
        d.inputs = in;
        d.outputs = out;
        b.spoil(d, in, out);
        EXPECT_NE(p->processor->process(d), kResultOk) << b.what;
    }
    // Compared once after the whole table: none of the refused calls may have changed a parameter.
    EXPECT_EQ(*get_state(*p), before);

    // Processing set-ups it cannot take.
    stop(*p);
    // Each of these has one field out of order: sample size, block size, rate (zero, then NaN) or
    // mode. The plug-in was stopped first, so a refusal cannot simply be due to its being active.
    for (ProcessSetup s : {ProcessSetup{kRealtime, kSample64, 512, 48000}, ProcessSetup{kRealtime, kSample32, 0, 48000},
                           ProcessSetup{kRealtime, kSample32, 512, 0}, ProcessSetup{kRealtime, kSample32, 512, NAN},
                           ProcessSetup{7, kSample32, 512, 48000}}) {
        EXPECT_NE(p->processor->setupProcessing(s), kResultOk);
    }
    ProcessData idle{};
    EXPECT_NE(p->processor->process(idle), kResultOk);  // not active
}

}  // namespace
