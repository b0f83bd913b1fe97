// The editor as a host embeds it: "clap.gui" on a private Xvfb, screenshots read back from GL
// with pixel checks at 100 % and 80 %, real X input, reopening, several editors at once, and
// opening and closing many times with the audio running and nothing left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "dsp/meter_block.h"
#include "editor/assets/assets.h"
#include "editor/ballistics.h"
#include "editor/editor_probe.h"
#include "editor/layout.h"
#include "editor/platform_x11.h"
#include "editor/window_shell.h"
#include "editor/window_system.h"
#include "framework/clap/ext/gui.h"
#include "module/instance.h"
#include "plugin/parameters.h"
#include "tests/editor/editor_rig.h"
#include "tests/editor/xvfb_server.h"
#include "tools/editor-preview/png_file.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::editor::test {
namespace {

// Null before the environment's SetUp and after its TearDown, so the tests check it before use.
XvfbServer* g_server = nullptr;

// One X server for the whole test program, started before the first test and stopped after the
// last, since starting one per test would be slow.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_server = new XvfbServer; }
    void TearDown() override {
        delete g_server;
        g_server = nullptr;
    }
};
// Registered while globals are initialized, which is before RUN_ALL_TESTS as GoogleTest requires.
// GoogleTest owns the environment and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

using Clock = std::chrono::steady_clock;

// Plain ints, so that near() can subtract channels without wrapping below 0.
struct Rgb {
    int r, g, b;
};

// A host with "clap.gui" (accepting size requests) and one top-level window per editor.
struct HostedEditor {
    qor::test::FakeHost host;
    clap_host_gui_t host_gui{};
    // The fake host's own lookup, kept so that extensions other than the GUI still get their
    // answer from it.
    const void* (*base_extension)(const clap_host_t*, const char*) = nullptr;
    TempFolder presets;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const qor_editor_probe_t* probe = nullptr;
    Display* display = nullptr;
    ::Window parent = 0;

    // Puts its own extension lookup over the fake host's before the instance is created, so the
    // plug-in finds "clap.gui" from its first question on. The display opened here is the host's;
    // the editor makes a connection of its own.
    HostedEditor() {
        base_extension = host.host.get_extension;
        host_gui.resize_hints_changed = [](const clap_host_t*) {};
        host_gui.request_resize = [](const clap_host_t*, uint32_t, uint32_t) { return true; };
        host_gui.request_show = host_gui.request_hide = [](const clap_host_t*) { return false; };
        host_gui.closed = [](const clap_host_t*, bool) {};
        host.host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            // host_data points to the FakeHost, which is a member of this object; going back by
            // its offset gives the HostedEditor. This holds only while host is a direct member and
            // host_data keeps pointing to it.
            auto* self = reinterpret_cast<HostedEditor*>(reinterpret_cast<char*>(static_cast<qor::test::FakeHost*>(h->host_data)) -
                                                         offsetof(HostedEditor, host));
            if (!std::strcmp(id, CLAP_EXT_GUI)) return &self->host_gui;
            return self->base_extension(h, id);
        };
        plugin = zelmor::create_instance(&host.host);
        plugin->init(plugin);
        offer_editor(plugin, {&zelmor::shell_of_instance(plugin), &zelmor::meters_of(plugin),
                              &zelmor::editor_state_of(plugin), presets.path});
        gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        probe = static_cast<const qor_editor_probe_t*>(plugin->get_extension(plugin, QOR_EXT_EDITOR_PROBE));
        display = XOpenDisplay(nullptr);
    }
    // The editor goes before the instance, and both go before the host's window. A test that has
    // lost its window or its connection sets parent or display to null, and the matching step is
    // skipped.
    ~HostedEditor() {
        gui->destroy(plugin);
        plugin->destroy(plugin);
        if (parent) XDestroyWindow(display, parent);
        if (display) XCloseDisplay(display);
    }

    // Runs the embedding sequence: create, ask the size, make the host window, hand it over, show.
    // The window is made only if there is none, so a reopened editor lands in the old one at its
    // old size.
    bool open() {
        if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return false;
        uint32_t w = 0, h = 0;
        gui->get_size(plugin, &w, &h);
        if (!parent) {
            parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, w, h, 0, 0, 0);
            XMapWindow(display, parent);
            // The editor uses the window over another connection, so the server must know it by
            // then.
            XSync(display, False);
        }
        clap_window_t window{CLAP_WINDOW_API_X11, {}};
        window.x11 = parent;
        return gui->set_parent(plugin, &window) && gui->show(plugin);
    }
    void close() { gui->destroy(plugin); }

    // The editor's window inside the host's window.
    ::Window child() const {
        ::Window root = 0, parent_of = 0, *children = nullptr, found = 0;
        unsigned int count = 0;
        // Gives 0 unless the host window has exactly one child.
        if (XQueryTree(display, parent, &root, &parent_of, &children, &count) && count == 1) found = children[0];
        if (children) XFree(children);
        return found;
    }
    // Sends a left button event straight to the editor's window. With an empty event mask X
    // delivers it to the client that created the window, whatever that client selected. The root
    // coordinates equal the window's because the host window is at 0, 0.
    void send_button(int type, int x, int y) {
        XEvent e{};
        e.xbutton = {type, 0, True, display, child(), DefaultRootWindow(display), 0, CurrentTime, x, y, x, y, 0, 1, True};
        XSendEvent(display, e.xbutton.window, False, 0, &e);
        // Waits until the server has processed the event, not until the editor has handled it.
        XSync(display, False);
    }
    qor_editor_resources_t resources() const {
        qor_editor_resources_t r{};
        probe->resources(plugin, &r);
        return r;
    }

    // Waits until the editor drew `n` more frames.
    bool wait_frames(uint64_t n) {
        // Counted from now on, so earlier frames do not help. A frame already under way may be the
        // first one counted, which is why a change needs at least two to be sure of showing.
        const uint64_t target = probe->frames(plugin) + n;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Polls every 2 ms and gives up after 20 s, so an editor that has stopped drawing fails
        // the test instead of hanging it.
        while (probe->frames(plugin) < target)
            if (Clock::now() > deadline) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }

    struct Shot {
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rgba;
        // Cuts the coordinates to whole pixels and does not check them against the size. In a
        // picture 1304 wide, (5, 5) is pixel 5 * 1304 + 5 = 6525, at byte 26100.
        Rgb at(float x, float y) const {
            const uint8_t* p = rgba.data() + (size_t(y) * width + size_t(x)) * 4;
            return {p[0], p[1], p[2]};
        }
    };
    // Two calls: the first, without a buffer, gives the size, the second fills the pixels. Failure
    // is not reported here, so the tests check the size they get.
    Shot capture() {
        Shot s;
        probe->capture(plugin, &s.width, &s.height, nullptr, 0);
        s.rgba.resize(size_t(s.width) * s.height * 4);
        probe->capture(plugin, &s.width, &s.height, s.rgba.data(), s.rgba.size());
        return s;
    }

    void set_meters(float gr, float lamp) {
        auto& m = const_cast<dsp::MeterBlock&>(zelmor::meters_of(plugin));
        m.gain_reduction_db = gr;
        m.lamp_current_ma = lamp;
    }
    Param& param(uint32_t i) { return params(zelmor::shell_of_instance(plugin)).items[i]; }
};

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance, const char* what) {
    // Each channel may differ by up to the tolerance, inclusive. Returning a result instead of a
    // bool puts both colours into the failure message.
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": got (" << got.r << ", " << got.g << ", " << got.b
                                         << "), want (" << want.r << ", " << want.g << ", " << want.b << ")";
}

Rgb faceplate_pixel(float x, float y) {  // the bitmap at panel units (x, y), 100 %
    // 5.671466 is the number of bitmap pixels per panel unit. The point (100, 25) becomes 567.1
    // and 141.8, cut to column 567 and row 141.
    const uint8_t* p = faceplate_rgba().data() +
                       (size_t(y * 5.671466f) * kFaceplateWidth + size_t(x * 5.671466f)) * 4;
    return {p[0], p[1], p[2]};
}

Rgb rgb(Rgba c) { return {c.r, c.g, c.b}; }

// As PNG for a look, and the idle faceplate also as a plain PPM, which the Windows build's
// screenshot test compares with its own.
void save(const HostedEditor::Shot& s, const std::string& name) {
    // Writes into the build's artefact folder. Whether the PNG could be written is ignored, so a
    // failure there does not fail the test.
    const std::filesystem::path path = std::filesystem::path(QOR_EDITOR_ARTEFACTS) / name;
    (void)preview::write_png(path, s.rgba, s.width, s.height);
    if (name != "editor-100-idle.png") return;
    std::ofstream ppm(std::filesystem::path(path).replace_extension(".ppm"), std::ios::binary);
    ppm << "P6\n" << s.width << " " << s.height << "\n255\n";
    // Drops every fourth byte, since PPM has no alpha.
    for (size_t i = 0; i + 3 < s.rgba.size(); i += 4) ppm.write(reinterpret_cast<const char*>(&s.rgba[i]), 3);
}

// A point on a knob's pointer line at normalized value n (panel units).
Vec2 pointer_point(const KnobPlace& k, float n) {
    // Maps 0 to -135°, 0.5 to straight up and 1 to +135°, clockwise. y grows downwards, hence the
    // minus before the cosine. At n = 0 the point lies 0.35 r to the left of the centre and 0.35 r
    // below it.
    float a = (n * 270 - 135) * 3.14159265f / 180;
    return {k.x + 0.5f * k.r * std::sin(a), k.y - 0.5f * k.r * std::cos(a)};
}

class EditorWindow : public ::testing::Test {
protected:
    // Without an X server the tests are skipped rather than failed, for machines that have no
    // Xvfb.
    void SetUp() override {
        if (!g_server || !g_server->running()) GTEST_SKIP() << "Xvfb did not start";
    }
};

// Takes three pictures of one open editor: idle, half and full meters. Each point that something
// is drawn over is also looked at in a state where it should be bare, so a part that is always or
// never drawn is caught.
TEST_F(EditorWindow, FaceplateAtFullScale) {
    HostedEditor h;
    uint32_t w = 0, hgt = 0;
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hgt));
    EXPECT_EQ(w, 1304u);
    EXPECT_EQ(hgt, 398u);
    // Three knobs at three positions check both ends and the middle of the pointer's travel in a
    // single picture.
    set_normalized_value(h.param(zelmor::kInput), 0.0);
    set_normalized_value(h.param(zelmor::kTrim), 0.5);
    set_normalized_value(h.param(zelmor::kThresh), 1.0);
    h.set_meters(0, 0);
    ASSERT_TRUE(h.wait_frames(3));
    HostedEditor::Shot s = h.capture();
    save(s, "editor-100-idle.png");
    ASSERT_EQ(s.width, 1304u);
    ASSERT_EQ(s.height, 398u);
    // The panel is what the top bar leaves of the window's height: 368 of 398.
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 368);
    auto px = [&](float x, float y) { Vec2 p = pf.at(x, y); return s.at(p.x, p.y); };

    // The bitmap fills the panel one to one where nothing is drawn over it.
    for (Vec2 p : {Vec2{3, 3}, Vec2{100, 25}, Vec2{228, 63}, Vec2{30, 60}, Vec2{160, 30}})
        EXPECT_TRUE(near(px(p.x, p.y), faceplate_pixel(p.x, p.y), 2, "faceplate")) << p.x << ", " << p.y;
    EXPECT_TRUE(near(s.at(5, 5), rgb(kBarGrey), 2, "top bar"));

    // Pointers at normalized 0, 0.5 and 1; the opposite direction shows the white cap.
    EXPECT_TRUE(near(px(pointer_point(kKnobs[0], 0).x, pointer_point(kKnobs[0], 0).y), rgb(kInk), 12, "input at 0"));
    // The wide tolerance makes this check stricter: the colour must be clearly away from ink, not
    // merely outside the 12 of the other checks.
    EXPECT_FALSE(near(px(pointer_point(kKnobs[0], 1).x, pointer_point(kKnobs[0], 1).y), rgb(kInk), 40, "input not at 1"));
    EXPECT_TRUE(near(px(pointer_point(kKnobs[1], 0.5f).x, pointer_point(kKnobs[1], 0.5f).y), rgb(kInk), 12, "trim up"));
    EXPECT_TRUE(near(px(pointer_point(kKnobs[2], 1).x, pointer_point(kKnobs[2], 1).y), rgb(kInk), 12, "thresh at 1"));

    // Lever up (power on), lamp dark, no filament.
    EXPECT_TRUE(near(px(213.6f, 40.5f), rgb(kLeverMetal), 6, "lever up"));
    EXPECT_FALSE(near(px(213.6f, 47.5f), rgb(kLeverMetal), 6, "nothing below"));
    EXPECT_TRUE(near(px(57.7f, 12.2f), {43, 11, 10}, 2, "lamp at 0 mA"));
    // The same dark colour 1.15 units off the centre; at 52 mA centre and ring differ.
    EXPECT_TRUE(near(px(57.7f + 1.15f, 12.2f), {43, 11, 10}, 2, "lamp ring at 0 mA"));
    EXPECT_TRUE(near(px(200, 12.2f), faceplate_pixel(200, 12.2f), 2, "no filament at 0 dB"));

    // 26 mA, −12 dB, power off.
    h.set_meters(-12, 26);
    set_plain_value(h.param(zelmor::kPower), 0);
    ASSERT_TRUE(h.wait_frames(2));
    s = h.capture();
    save(s, "editor-100-half.png");
    // The expected lamp colour comes from the editor's own functions, so this checks the drawing.
    // The pictures at 0 and 52 mA compare with fixed colours and so check the functions too.
    float b = lamp_brightness(26);
    EXPECT_TRUE(near(px(57.7f, 12.2f), rgb(lamp_inner_colour(b)), 2, "lamp at 26 mA"));
    EXPECT_TRUE(near(px(180, 12.2f), rgb(kFilamentCore), 3, "filament core at -12 dB"));
    // 147 and 143 lie on either side of the filament's end at 145.9, which pins its length to
    // within about three units. At -40 dB, 93 and 89 do the same for 91.
    EXPECT_TRUE(near(px(147, 12.2f), rgb(kFilamentCore), 3, "filament reaches 145.9"));
    EXPECT_TRUE(near(px(143, 12.2f), faceplate_pixel(143, 12.2f), 2, "nothing left of 145.9"));
    EXPECT_TRUE(near(px(213.6f, 47.5f), rgb(kLeverMetal), 6, "lever down"));
    EXPECT_FALSE(near(px(213.6f, 40.5f), rgb(kLeverMetal), 6, "nothing above"));

    // 52 mA and −40 dB: full colours, full length.
    h.set_meters(-40, 52);
    ASSERT_TRUE(h.wait_frames(2));
    s = h.capture();
    save(s, "editor-100-full.png");
    EXPECT_TRUE(near(px(57.7f, 12.2f), {255, 74, 60}, 2, "lamp centre at 52 mA"));
    EXPECT_TRUE(near(px(57.7f + 1.15f, 12.2f), {227, 34, 28}, 2, "lamp ring at 52 mA"));
    EXPECT_TRUE(near(px(93, 12.2f), rgb(kFilamentCore), 3, "filament at -40 dB"));
    EXPECT_TRUE(near(px(89, 12.2f), faceplate_pixel(89, 12.2f), 2, "nothing left of 91"));
}

// Host modulation shows as a thin mark at the modulated value; the pointer stays at the value.
TEST_F(EditorWindow, AModulatedKnobShowsAThinMarkAtTheModulatedValue) {
    HostedEditor h;
    ASSERT_TRUE(h.open());
    set_normalized_value(h.param(zelmor::kInput), 0.0);
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 368);
    auto mark_point = [&](float n) {  // on the mark's line, beyond the pointer's middle
        // The same angle as in pointer_point, but at 0.7 of the radius instead of 0.5.
        float a = (n * 270 - 135) * 3.14159265f / 180;
        const KnobPlace& k = kKnobs[0];
        return pf.at(k.x + 0.7f * k.r * std::sin(a), k.y - 0.7f * k.r * std::cos(a));
    };
    // The first round shows that the spot is bare without modulation; otherwise the second could
    // pass on something that was there anyway.
    for (bool modulated : {false, true}) {
        if (modulated) {
            ASSERT_TRUE(set_mod_offset(h.param(zelmor::kInput), 48.0));  // to the top
        }
        ASSERT_TRUE(h.wait_frames(3));
        HostedEditor::Shot s = h.capture();
        const Vec2 top = mark_point(1), base = pf.at(pointer_point(kKnobs[0], 0));
        // near() must give the same answer as modulated, so one line checks both the absence and
        // the presence of the mark.
        EXPECT_EQ(bool(near(s.at(top.x, top.y), rgb(kInk), 40, "mark at the top")), modulated);
        EXPECT_TRUE(near(s.at(base.x, base.y), rgb(kInk), 12, "pointer at the value"));
    }
}

TEST_F(EditorWindow, FaceplateAtEightyPercentLeavesAStrip) {
    HostedEditor h;
    // Set before opening, because open() sizes the host window by what the editor reports.
    zelmor::set_editor_size(zelmor::editor_state_of(h.plugin), {1043, 324});
    ASSERT_TRUE(h.open());
    uint32_t w = 0, hgt = 0;
    h.gui->get_size(h.plugin, &w, &hgt);
    EXPECT_EQ(w, 1043u);
    EXPECT_EQ(hgt, 324u);
    set_normalized_value(h.param(zelmor::kTrim), 0.5);
    h.set_meters(0, 52);
    ASSERT_TRUE(h.wait_frames(3));
    HostedEditor::Shot s = h.capture();
    save(s, "editor-80.png");
    ASSERT_EQ(s.width, 1043u);
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1043, 294);
    // The height decides: 5.671466 * 294 / 368 is 4.53101, while the width would allow 5.671466 *
    // 1043 / 1304 = 4.5363. The smaller unit keeps the whole panel visible.
    EXPECT_NEAR(pf.u, 4.531010, 1e-5);
    // At that unit the panel is about 1041.8 pixels wide, so the last column, 1042, is left in
    // plain grey from top to bottom.
    for (float y : {40.f, 150.f, 250.f, 320.f}) EXPECT_TRUE(near(s.at(1042, y), rgb(kPanelGrey), 1, "strip")) << y;
    auto px = [&](float x, float y) { Vec2 p = pf.at(x, y); return s.at(p.x, p.y); };
    EXPECT_TRUE(near(px(57.7f, 12.2f), {255, 74, 60}, 3, "lamp"));
    Vec2 up = pointer_point(kKnobs[1], 0.5f);
    EXPECT_TRUE(near(px(up.x, up.y), rgb(kInk), 12, "trim up"));
    EXPECT_TRUE(near(px(213.6f, 40.5f), rgb(kLeverMetal), 8, "lever up"));
}

// The second opening has to set up its drawing again in the same host window. A faceplate pixel
// shows that the bitmap came back, which a mere frame count would not.
TEST_F(EditorWindow, ReopeningShowsTheFaceplateAgain) {
    HostedEditor h;
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.wait_frames(2));
    h.close();
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.wait_frames(3));
    HostedEditor::Shot s = h.capture();
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 368);
    Vec2 p = pf.at(100, 25);
    EXPECT_TRUE(near(s.at(p.x, p.y), faceplate_pixel(100, 25), 2, "faceplate after reopening"));
}

// Clicks and drags delivered as X events to the editor's window.
TEST_F(EditorWindow, PointerEventsFromTheWindowSystem) {
    HostedEditor h;
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.wait_frames(3));
    ::Window root = 0, parent_of = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(h.display, h.parent, &root, &parent_of, &children, &count);
    ASSERT_EQ(count, 1u);
    ::Window child = children[0];
    XFree(children);
    // Motion and button events differ in their last fields, so each is filled through its own
    // union member. The wait after each event makes sure it is seen in a frame of its own before
    // the next is sent.
    auto send = [&](int type, int x, int y, unsigned button, unsigned state) {
        XEvent e{};
        if (type == MotionNotify) {
            e.xmotion = {MotionNotify, 0, True, h.display, child, root, 0, CurrentTime, x, y, x, y, state, 0, True};
        } else {
            e.xbutton = {type, 0, True, h.display, child, root, 0, CurrentTime, x, y, x, y, state, button, True};
        }
        XSendEvent(h.display, child, False, 0, &e);
        XFlush(h.display);
        ASSERT_TRUE(h.wait_frames(2));
    };
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 398 - kTopBarHeight);
    Vec2 power = pf.at(213, 44);
    // The click below toggles, so the test depends on the power being on at the start.
    ASSERT_TRUE(bool_value(h.param(zelmor::kPower)));
    send(MotionNotify, int(power.x), int(power.y), 0, 0);
    send(ButtonPress, int(power.x), int(power.y), 1, 0);
    send(ButtonRelease, int(power.x), int(power.y), 1, Button1Mask);
    EXPECT_FALSE(bool_value(h.param(zelmor::kPower)));

    Vec2 knob = pf.at(kKnobs[0].x, kKnobs[0].y);
    send(MotionNotify, int(knob.x), int(knob.y), 0, 0);
    send(ButtonPress, int(knob.x), int(knob.y), 1, 0);
    // 50 pixels down with the button held. The state mask goes along as a real server would send
    // it.
    send(MotionNotify, int(knob.x), int(knob.y) + 50, 0, Button1Mask);
    send(ButtonRelease, int(knob.x), int(knob.y) + 50, 1, Button1Mask);
    // Where the drag ends from the knob's initial value. A change to that default or to the drag's
    // sensitivity changes this number.
    EXPECT_NEAR(normalized_value(h.param(zelmor::kInput)), 0.375, 1e-6);
}

// Choosing the other size from the settings menu changes what the state saves: the host is
// told so on its main thread.
TEST_F(EditorWindow, ChoosingAnotherSizeMarksTheStateDirty) {
    Vec2 menu_at, item_at;
    {  // where the menu and its "80 %" item are, from the same editor without a window
        // The positions are valid for the real window only because both editors start at the same
        // size and layout.
        EditorRig r;
        r.open();
        menu_at = r.at_units(100, 30);
        r.click(menu_at, 1);
        // Gives the menu two more frames to be laid out before its item's rectangle is read.
        r.frame();
        r.frame();
        const ItemRecord* item = r.item("settings:80 %");
        ASSERT_NE(item, nullptr);
        item_at = {item->rect.x + item->rect.w / 2, item->rect.y + item->rect.h / 2};
    }
    HostedEditor h;
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.wait_frames(3));
    ::Window root = 0, parent_of = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(h.display, h.parent, &root, &parent_of, &children, &count);
    ASSERT_EQ(count, 1u);
    ::Window child = children[0];
    XFree(children);
    auto send = [&](int type, Vec2 p, unsigned button, unsigned state) {
        const int x = int(p.x), y = int(p.y);
        XEvent e{};
        if (type == MotionNotify) {
            e.xmotion = {MotionNotify, 0, True, h.display, child, root, 0, CurrentTime, x, y, x, y, state, 0, True};
        } else {
            e.xbutton = {type, 0, True, h.display, child, root, 0, CurrentTime, x, y, x, y, state, button, True};
        }
        XSendEvent(h.display, child, False, 0, &e);
        XFlush(h.display);
        ASSERT_TRUE(h.wait_frames(2));
    };
    send(MotionNotify, menu_at, 0, 0);
    // Button 3 is the right one in X; the rig counts from 0 and calls it 1.
    send(ButtonPress, menu_at, 3, 0);
    send(ButtonRelease, menu_at, 3, Button3Mask);
    send(MotionNotify, item_at, 0, 0);
    send(ButtonPress, item_at, 1, 0);
    send(ButtonRelease, item_at, 1, Button1Mask);
    ASSERT_TRUE(h.wait_frames(2));
    const zelmor::EditorSize size = zelmor::editor_size(zelmor::editor_state_of(h.plugin));
    EXPECT_EQ(size.width, 1043u);
    EXPECT_EQ(size.height, 324u);
    EXPECT_EQ(h.host.dirty_marks.load(), 0);  // not from the editor's own thread
    // The editor's thread may only ask for a callback, since CLAP allows marking the state dirty
    // on the main thread alone. The mark must appear here and not before.
    ASSERT_TRUE(h.host.run_callback(h.plugin));
    EXPECT_EQ(h.host.dirty_marks.load(), 1);
}

TEST_F(EditorWindow, SeveralEditorsAtOnce) {
    HostedEditor a, b;
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    // Only the second instance is switched off. If the two shared state, the first picture would
    // show its lever down as well.
    set_plain_value(b.param(zelmor::kPower), 0);
    ASSERT_TRUE(a.wait_frames(5));
    ASSERT_TRUE(b.wait_frames(5));
    HostedEditor::Shot sa = a.capture(), sb = b.capture();
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 368);
    Vec2 up = pf.at(213.6f, 40.5f), down = pf.at(213.6f, 47.5f);
    EXPECT_TRUE(near(sa.at(up.x, up.y), rgb(kLeverMetal), 6, "first editor: on"));
    EXPECT_TRUE(near(sb.at(down.x, down.y), rgb(kLeverMetal), 6, "second editor: off"));
    a.close();
    ASSERT_TRUE(b.wait_frames(3));  // the other one goes on
}

TEST_F(EditorWindow, OpeningAndClosingAHundredTimesLeavesNothingBehindWhileAudioRuns) {
    HostedEditor h;
    qor_editor_resources_t before{};
    // Read before the first opening, so the comparison covers all hundred rounds.
    h.probe->resources(h.plugin, &before);
    // Active before any editor exists, so that opening and closing happen beside a running audio
    // thread.
    ASSERT_TRUE(h.plugin->activate(h.plugin, 48000, 1, 256));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> blocks{0};
    std::atomic<int64_t> longest_us{0};
    std::thread audio([&] {
        qor::test::StereoBuffers buffers(256);
        qor::test::Events in, out;
        auto in_list = in.input();
        auto out_list = out.output();
        h.plugin->start_processing(h.plugin);
        auto next = Clock::now();
        while (!stop) {
            clap_process_t p = buffers.process(256, &in_list, &out_list);
            auto t0 = Clock::now();
            h.plugin->process(h.plugin, &p);
            // Times process() alone, without the wait for the next block.
            int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            // Only this thread writes the value, so a separate read and write are enough.
            if (us > longest_us) longest_us = us;
            out.items.clear();
            blocks++;
            // 256 frames at 48000 Hz last 5333 µs.
            next += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(next);
        }
        h.plugin->stop_processing(h.plugin);
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(h.open()) << i;
        // Two frames make sure each round really draws and does not close an editor that has yet
        // to begin.
        ASSERT_TRUE(h.wait_frames(2)) << i;
        h.close();
    }
    // Read before the thread is told to stop, so only blocks that ran alongside the openings
    // count.
    const uint64_t processed = blocks.load();
    stop = true;
    // The thread stops processing before it ends, so deactivate comes after the join.
    audio.join();
    h.plugin->deactivate(h.plugin);
    qor_editor_resources_t after{};
    h.probe->resources(h.plugin, &after);
    EXPECT_EQ(after.x_connections, before.x_connections);
    EXPECT_EQ(after.x_windows, before.x_windows);
    EXPECT_EQ(after.gl_contexts, before.gl_contexts);
    EXPECT_EQ(after.x_cursors, before.x_cursors);
    EXPECT_EQ(after.gl_textures, before.gl_textures);
    EXPECT_EQ(after.toolkit_contexts, before.toolkit_contexts);
    EXPECT_EQ(after.x_connections, 0);
    EXPECT_GT(processed, 50u);  // the audio kept running
    // Only recorded in the test's report; the time depends on the machine and is not judged.
    RecordProperty("longest_block_us", std::to_string(longest_us.load()));
}

TEST_F(EditorWindow, NoDisplayMeansNoEditorAndNoCrash) {
    HostedEditor h;
    // The variable belongs to the whole process, so it is put back for the tests that follow. The
    // host's own connection was opened before and is not affected.
    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    setenv("DISPLAY", ":999999", 1);
    // Creating succeeds without a server; the failure shows when the window is to be embedded.
    EXPECT_TRUE(h.gui->create(h.plugin, CLAP_WINDOW_API_X11, false));
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = 1;
    EXPECT_FALSE(h.gui->set_parent(h.plugin, &window));
    setenv("DISPLAY", saved.c_str(), 1);
    // Another platform's window type, and below it a floating window, are both turned down.
    EXPECT_FALSE(h.gui->create(h.plugin, CLAP_WINDOW_API_WIN32, false));
    EXPECT_FALSE(h.gui->is_api_supported(h.plugin, CLAP_WINDOW_API_X11, true));
}

// ---- X errors ------------------------------------------------------------------------------
//
// Xlib's default error handlers end the process, so every case runs in a child process and the
// test reads how the child ended: it must run through, its expectations met.
void run_in_child(const std::function<void()>& scenario) {
    // GoogleTest runs the block in a child process. Failed expectations there do not reach the
    // parent by themselves, so the child prints them and ends with code 3, which the parent sees
    // as a wrong exit code. A failed ASSERT only leaves the scenario; the report after it still
    // runs.
    EXPECT_EXIT(
        {
            scenario();
            // The child's failures, for the parent's report.
            const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int i = 0; i < result->total_part_count(); ++i) {
                const ::testing::TestPartResult& part = result->GetTestPartResult(i);
                if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
            }
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

::testing::AssertionResult same_resources(const qor_editor_resources_t& a, const qor_editor_resources_t& b) {
    // Compares six counts but the message prints four. If all printed pairs are equal, the cursors
    // or the toolkit contexts differ.
    if (a.x_connections == b.x_connections && a.x_windows == b.x_windows && a.gl_contexts == b.gl_contexts &&
        a.x_cursors == b.x_cursors && a.gl_textures == b.gl_textures && a.toolkit_contexts == b.toolkit_contexts)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "connections " << a.x_connections << "/" << b.x_connections << ", windows "
                                         << a.x_windows << "/" << b.x_windows << ", contexts " << a.gl_contexts << "/"
                                         << b.gl_contexts << ", textures " << a.gl_textures << "/" << b.gl_textures;
}

// The editor afterwards: it opens again in a fresh window of the host, draws, and closing it
// leaves nothing behind.
void expect_editor_works_again(HostedEditor& h, const qor_editor_resources_t& before) {
    // May be called with the editor already closed and the window already gone. Setting parent to
    // 0 makes open() create a new host window.
    h.close();
    if (h.parent) XDestroyWindow(h.display, h.parent);
    h.parent = 0;
    EXPECT_TRUE(h.open());
    EXPECT_TRUE(h.wait_frames(3));
    h.close();
    EXPECT_TRUE(same_resources(h.resources(), before));
}

TEST_F(EditorWindow, AClickThenHidingTheWindowLeavesTheHostRunning) {
    run_in_child([] {
        // Made inside the child, so the child has X connections of its own and shares none with
        // the parent process.
        HostedEditor h;
        const qor_editor_resources_t before = h.resources();
        ASSERT_TRUE(h.open());
        ASSERT_TRUE(h.wait_frames(2));
        // The press reaches the editor after the host hid the window: the server refuses the
        // keyboard focus for it.
        for (int i = 0; i < 5; ++i) {
            h.send_button(ButtonPress, 20, 20);
            h.gui->hide(h.plugin);
            // Time for the editor to take up the press while its window is hidden and cannot
            // receive the focus.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            h.send_button(ButtonRelease, 20, 20);
            ASSERT_TRUE(h.gui->show(h.plugin));
            ASSERT_TRUE(h.wait_frames(2));
        }
        // A click on the shown window still takes the keyboard.
        h.send_button(ButtonPress, 20, 20);
        h.send_button(ButtonRelease, 20, 20);
        ASSERT_TRUE(h.wait_frames(2));
        ::Window focus = 0;
        int revert = 0;
        // Asks the server who has the focus, so the answer does not depend on what the editor
        // believes.
        XGetInputFocus(h.display, &focus, &revert);
        EXPECT_EQ(focus, h.child());
        expect_editor_works_again(h, before);
    });
}

TEST_F(EditorWindow, TheHostDestroyingItsWindowFirstClosesTheEditorQuietly) {
    run_in_child([] {
        HostedEditor h;
        const qor_editor_resources_t before = h.resources();
        ASSERT_TRUE(h.open());
        ASSERT_TRUE(h.wait_frames(3));
        // Takes the editor's child window with it, without the editor having been told through
        // CLAP.
        XDestroyWindow(h.display, h.parent);
        XSync(h.display, False);
        // The window no longer exists, so neither reopening nor the destructor may use its id.
        h.parent = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // What a host may still ask of it meanwhile.
        const uint64_t frames = h.probe->frames(h.plugin);
        // The results of these three calls are ignored; what counts is that the process survives
        // them.
        h.gui->hide(h.plugin);
        h.gui->set_size(h.plugin, 800, 300);
        h.gui->show(h.plugin);
        EXPECT_FALSE(h.probe->capture(h.plugin, nullptr, nullptr, nullptr, 0)) << "a lost window has no picture";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The count was taken before the calls and compared after another 100 ms, so show() must
        // not have started the drawing again.
        EXPECT_EQ(h.probe->frames(h.plugin), frames) << "a lost window is not drawn";
        h.close();
        expect_editor_works_again(h, before);
    });
}

TEST_F(EditorWindow, AParentThatIsNoWindowIsRefused) {
    run_in_child([] {
        HostedEditor h;
        const qor_editor_resources_t before = h.resources();
        ::Window gone = XCreateSimpleWindow(h.display, DefaultRootWindow(h.display), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow(h.display, gone);
        XSync(h.display, False);
        // Three kinds of bad id: none at all, one that names no window, and one that did until
        // just now.
        for (unsigned long id : {0ul, 0x7fffffful, gone}) {
            // Each id gets a fresh editor, because the refused one is closed at the end of the
            // round.
            ASSERT_TRUE(h.gui->create(h.plugin, CLAP_WINDOW_API_X11, false));
            clap_window_t window{CLAP_WINDOW_API_X11, {}};
            window.x11 = id;
            EXPECT_FALSE(h.gui->set_parent(h.plugin, &window)) << id;
            EXPECT_FALSE(h.gui->show(h.plugin)) << id;
            h.close();
            // A refusal has to give back whatever was set up before it was noticed.
            EXPECT_TRUE(same_resources(h.resources(), before)) << id;
        }
        expect_editor_works_again(h, before);
    });
}

// The server going away takes the host's own windows too; the editor's connection only stops.
TEST_F(EditorWindow, TheServerGoingAwayLeavesTheHostRunning) {
    run_in_child([] {
        // A server of its own, so that stopping it leaves the shared one running for the other
        // tests.
        auto server = std::make_unique<XvfbServer>();
        ASSERT_TRUE(server->running());
        HostedEditor h;
        ASSERT_TRUE(h.open());
        ASSERT_TRUE(h.wait_frames(3));
        // The host leaves its own connection alone from now on.
        h.parent = 0;
        // Xlib ends the process when a connection breaks during use. With both fields null, the
        // destructor sends no request on the dead connection and does not close it.
        h.display = nullptr;
        server.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Calls from the host must still return normally after the connection is lost.
        EXPECT_TRUE(h.gui->hide(h.plugin));
        h.close();
        EXPECT_EQ(h.resources().x_connections, 0);
    });
}

// The error handler is process-wide: the host's handler keeps hearing about errors on the
// host's own connection, comes back when the editor closes, and a handler the host put over
// ours stays.
int g_host_errors = 0, g_late_host_errors = 0;
// Xlib ignores the return value of an error handler; the comma just counts first and then gives 0.
int count_host_error(Display*, XErrorEvent*) { return ++g_host_errors, 0; }
int count_late_host_error(Display*, XErrorEvent*) { return ++g_late_host_errors, 0; }

TEST_F(EditorWindow, TheHostsErrorHandlerStaysInCharge) {
    run_in_child([] {
        HostedEditor h;
        // The XSync makes the server's error arrive before the lambda returns, so the counters can
        // be compared right after it.
        auto host_error = [&] {  // a request on no window at all
            XMapWindow(h.display, 0x7ffffff);
            XSync(h.display, False);
        };
        XSetErrorHandler(count_host_error);
        ASSERT_TRUE(h.open());
        ASSERT_TRUE(h.wait_frames(2));
        host_error();
        // The editor's handler is installed over the host's at this point, so the error must have
        // been passed on.
        EXPECT_EQ(g_host_errors, 1);
        h.close();
        host_error();
        EXPECT_EQ(g_host_errors, 2);
        // XSetErrorHandler returns the handler it replaces, which is how the test sees what
        // close() left in place.
        EXPECT_EQ(XSetErrorHandler(count_host_error), &count_host_error);

        ASSERT_TRUE(h.open());
        // Put over the editor's handler while the editor is open; close() must then leave it
        // alone.
        XSetErrorHandler(count_late_host_error);
        h.close();
        EXPECT_EQ(XSetErrorHandler(count_late_host_error), &count_late_host_error);
        ASSERT_TRUE(h.open());  // ours over the late one, which is over ours
        ASSERT_TRUE(h.wait_frames(2));
        host_error();
        h.close();
        host_error();
        // One error with the editor open and one after closing make 2. The first handler stays at
        // the 2 from before, so errors under the late handler do not also travel down to it.
        EXPECT_EQ(g_late_host_errors, 2);
        EXPECT_EQ(g_host_errors, 2);
    });
}

// ---- The frame's input --------------------------------------------------------------------

TEST(WindowInput, AFrameTakesTheTextThePressesAndTheWheel) {
    // Fills every kind of input once and takes two frames from it, to tell what is used up by a
    // frame from what lasts.
    InputState s;
    s.pointer_inside = true;
    s.x = 300;
    s.y = 150;
    s.pressed[0] = true;  // pressed and released since the last frame
    s.buttons[1] = true;
    s.wheel = -2;
    s.ctrl = true;
    s.keys[size_t(Key::Enter)] = true;
    s.text = "Gritty";
    // The clock's zero point stands for "no frame yet"; the call then reports 1/60 s and stores
    // the current time.
    std::chrono::steady_clock::time_point last{};
    // Sizes and positions come in pixels and leave divided by the scale: 1500 x 600 at 1.5 gives
    // 1000 x 400, and the pointer at (300, 150) gives (200, 100).
    FrameInput in = take_frame_input(s, {1500, 600}, 1.5, last);
    EXPECT_FLOAT_EQ(in.width, 1000);
    EXPECT_FLOAT_EQ(in.height, 400);
    EXPECT_FLOAT_EQ(in.scale, 1.5f);
    EXPECT_FLOAT_EQ(in.seconds, 1.f / 60) << "a first frame";
    EXPECT_NE(last, std::chrono::steady_clock::time_point{});
    ASSERT_TRUE(in.pointer);
    EXPECT_FLOAT_EQ(in.pointer->x, 200);
    EXPECT_FLOAT_EQ(in.pointer->y, 100);
    // A button counts as down if it is held now or was pressed since the last frame. The first was
    // only pressed, the second is held.
    EXPECT_EQ(in.buttons, (std::array<bool, 3>{true, true, false})) << "a quick click still shows";
    EXPECT_EQ(in.wheel, -2);
    EXPECT_TRUE(in.ctrl);
    EXPECT_TRUE(in.keys[size_t(Key::Enter)]);
    EXPECT_EQ(in.text, "Gritty");

    FrameInput next = take_frame_input(s, {1500, 600}, 1.5, last);
    // The press is used up, so the first button is released in this frame; the held one stays.
    EXPECT_EQ(next.buttons, (std::array<bool, 3>{false, true, false}));
    EXPECT_EQ(next.wheel, 0);
    EXPECT_EQ(next.text, "");
    EXPECT_TRUE(next.ctrl) << "held keys and modifiers stay";
    EXPECT_TRUE(next.keys[size_t(Key::Enter)]);
    s.pointer_inside = false;
    EXPECT_FALSE(take_frame_input(s, {1500, 600}, 1.5, last).pointer);
}

// ---- Embedding and the desktop's scale -----------------------------------------------------

TEST(DesktopScale, FromTheXftDpiResource) {
    struct Case {
        const char* resources;
        std::optional<double> scale;
    };
    // The scale is the resource divided by 96, so 144 gives 1.5. 9600 would give 100 and 12 would
    // give 0.125, and both are brought to the nearest limit. Zero, negative and non-finite values
    // and words give no scale at all.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"Xcursor.size:\t24\n", std::nullopt},
        {"Xft.dpi:\t96\n", 1.0},
        {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5},
        {"Xft.dpi: 120.5", 120.5 / 96},
        {"*dpi:\t192\n", 2.0},
        {"Xft.dpi:\t9600\n", x11::kMaxScale},
        {"Xft.dpi:\t12\n", x11::kMinScale},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t-144\n", std::nullopt},
        {"Xft.dpi:\tlarge\n", std::nullopt},
        {"Xft.dpi:\tnan\n", std::nullopt},
        {"Xft.dpi:\tinf\n", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<double> got = x11::scale_of_resources(c.resources);
        // Stops here if only one side has a value, so the comparison below does not read an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.scale.has_value()) << (c.resources ? c.resources : "null");
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.scale) << c.resources;
        }
    }
}

struct DesktopResources {  // the screen's resource database for the scope
    Display* display;
    explicit DesktopResources(const char* text) : display(XOpenDisplay(nullptr)) {
        // Replaces the property on the root window, where every client of the display can read it.
        // The length leaves out the closing zero.
        XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text), int(std::strlen(text)));
        // The editor reads it over another connection, so it has to be on the server before the
        // constructor returns.
        XSync(display, False);
    }
    ~DesktopResources() {
        // Taken away again, so that later editors on the shared server find no scale there.
        XDeleteProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER);
        XCloseDisplay(display);
    }
};

TEST_F(EditorWindow, WithoutAScaleFromTheHostTheDesktopsIsUsed) {
    HostedEditor h;
    {
        DesktopResources dpi("Xft.dpi:\t144\n");
        // The scale is taken at creation: the property is gone when the size is asked for below,
        // and the size is still the scaled one.
        ASSERT_TRUE(h.gui->create(h.plugin, CLAP_WINDOW_API_X11, false));
    }
    uint32_t w = 0, hgt = 0;
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hgt));
    // 1304 * 1.5 = 1956 and 398 * 1.5 = 597.
    EXPECT_EQ(w, 1956u);
    EXPECT_EQ(hgt, 597u);
    EXPECT_FALSE(h.gui->set_scale(h.plugin, 100));  // out of bounds: refused
    EXPECT_FALSE(h.gui->set_scale(h.plugin, 0.01));
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hgt));
    // The two refused scales must not have changed the size.
    EXPECT_EQ(w, 1956u);
    EXPECT_TRUE(h.gui->set_scale(h.plugin, 1.0));  // the host's word wins
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hgt));
    EXPECT_EQ(w, 1304u);
    EXPECT_EQ(hgt, 398u);
    EXPECT_FALSE(h.gui->set_size(h.plugin, 65536, 398));  // more than X and the GPU take
    EXPECT_FALSE(h.gui->set_size(h.plugin, 1304, 4294967295u));
    h.close();
    ASSERT_TRUE(h.gui->create(h.plugin, CLAP_WINDOW_API_X11, false));  // no resource: 1
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hgt));
    EXPECT_EQ(w, 1304u);
}

// Toolkit hosts show an embedded window only when it says so in _XEMBED_INFO.
TEST_F(EditorWindow, TheChildWindowAnnouncesItselfAsEmbedded) {
    HostedEditor h;
    ASSERT_TRUE(h.open());
    const Atom info = XInternAtom(h.display, "_XEMBED_INFO", False);
    auto read_info = [&]() -> std::vector<long> {
        XSync(h.display, False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        // Asks for two 32-bit items of the property's own type; a missing property leaves the list
        // empty.
        if (XGetWindowProperty(h.display, h.child(), info, 0, 2, False, info, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            // Xlib hands over 32-bit items as C longs, whatever the size of a long, so the data is
            // read as longs.
            if (type == info && format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
            XFree(data);
        }
        return values;
    };
    // The editor's requests travel on a connection of its own: the server may see ours first.
    auto eventually = [&](std::vector<long> want) {
        // Reads until the wanted value appears or 5 s have passed, then returns the last reading,
        // so a failure shows what was really there.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        std::vector<long> got = read_info();
        for (; got != want && Clock::now() < deadline; got = read_info())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return got;
    };
    EXPECT_EQ(eventually({0, 1}), (std::vector<long>{0, 1}));  // version 0, mapped
    h.gui->hide(h.plugin);
    // Hiding has to clear the mapped flag and leave the version as it is.
    EXPECT_EQ(eventually({0, 0}), (std::vector<long>{0, 0}));
    h.gui->show(h.plugin);
    EXPECT_EQ(eventually({0, 1}), (std::vector<long>{0, 1}));
}

}  // namespace
}  // namespace qor::editor::test

namespace qor::editor::test {
namespace {

// The preview tool opens the built module's editor as a host would and writes a screenshot.
TEST_F(EditorWindow, PreviewToolSavesAScreenshotOfTheModule) {
    TempFolder folder;
    const std::string png = (folder.path / "shot.png").string();
    // The tool reads its options from this list, which ends with a null as posix_spawn requires.
    // 80 % and power off differ from the defaults, so the options have to be taken up.
    const char* argv[] = {QOR_EDITOR_PREVIEW, QOR_PLUGIN_PATH, "--frames", "5", "--png", png.c_str(), "--scale", "80",
                          "--set", "power=0", nullptr};
    // The tool's own leak report (of the same driver leak) is not what this test is about.
    std::vector<std::string> env_text;
    // An inherited ASAN_OPTIONS is left out, so the entry added below is the only one.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_text.emplace_back(*e);
    env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    // The pointers refer into env_text, so they are collected after its last entry was added; a
    // growing vector could move the strings.
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number directly, so 0 means the tool was started. It finds the
    // X server through the copied environment.
    ASSERT_EQ(posix_spawn(&pid, QOR_EDITOR_PREVIEW, nullptr, nullptr, const_cast<char**>(argv), env.data()), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    // False if a signal ended the tool, in which case there would be no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    FILE* f = std::fopen(png.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char header[24] = {};
    // 24 bytes reach to the end of the picture's height: 8 of signature, 8 for the length and name
    // of the first chunk, then 4 each for width and height.
    ASSERT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
    std::fclose(f);
    // PNG stores numbers with the highest byte first: 0, 0, 4, 19 is 4 * 256 + 19 = 1043.
    auto be32 = [&](int at) { return uint32_t(header[at]) << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3]; };
    // The letters follow one leading byte of the signature.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 1, 3), "PNG");
    EXPECT_EQ(be32(16), 1043u);
    EXPECT_EQ(be32(20), 324u);
}

}  // namespace
}  // namespace qor::editor::test
