// The editor as a Windows host embeds it: the module loaded through our CLAP host, "clap.gui"
// with the "win32" API on a plain top-level window of the test's, frames from the editor's
// timer through the test's message loop, screenshots read back from GL with the same pixel
// checks as on Linux at 100 % and 80 %, mouse input as window messages arriving as parameter
// gestures, closing and reopening, a parent destroyed first and parents that are no window.
// Under wine the program runs on a private Xvfb (with_xvfb.sh) and on a desktop of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <cstring>
#include <memory>

#include "editor/assets/assets.h"
#include "editor/ballistics.h"
#include "editor/editor_probe.h"
#include "editor/layout.h"
#include "editor/open_url.h"
#include "editor/platform_win32.h"
#include "framework/clap/ext/gui.h"
#include "framework/native_window.h"
#include "plugin/descriptor.h"
#include "plugin/parameters.h"
#include "tests/editor/editor_rig.h"
#include "tools/host/clap_host.h"

namespace qor::editor::test {
namespace {

using Clock = std::chrono::steady_clock;

// Windows are made on a desktop of the process's own: the wine prefix's default desktop may
// have been started without a display.
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        wchar_t name[64];
        swprintf(name, 64, L"qor-editor-test-%lu", GetCurrentProcessId());
        desktop_ = CreateDesktopW(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        if (desktop_) SetThreadDesktop(desktop_);
    }
    void TearDown() override {
        if (desktop_) CloseDesktop(desktop_);
    }

private:
    HDESK desktop_ = nullptr;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Runs the message loop of the test's thread (the host's UI thread) for `ms` milliseconds; the
// queue need not run dry for that (timers of several windows may always be due). Under load,
// wine now and then leaves a due WM_TIMER out of an unfiltered PeekMessage for good (asked for
// by its number, it comes), so the loop asks for timers by number too.
void pump(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    auto dispatch = [&](UINT first, UINT last) {
        MSG m;
        while (Clock::now() < until && PeekMessageW(&m, nullptr, first, last, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    };
    do {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        dispatch(0, 0);
        dispatch(WM_TIMER, WM_TIMER);
    } while (Clock::now() < until);
}

const wchar_t* host_window_class() {
    static const wchar_t* name = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QorTestHostWindow";
        RegisterClassW(&wc);
        return L"QorTestHostWindow";
    }();
    return name;
}

// A top-level window with a client area of `width` × `height`, not shown: under wine without a
// window manager, destroying a shown top-level window waits two seconds for the manager that
// never answers, and now and then its timers stop coming for as long. The editor's window in it
// is shown and draws into its own buffers all the same, which is what the screenshots read.
HWND make_host_window(uint32_t width, uint32_t height) {
    RECT r{0, 0, LONG(width), LONG(height)};
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    return CreateWindowExW(0, host_window_class(), L"host", style, 0, 0,
                           r.right - r.left, r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

int g_timer_stalls = 0;

// The host side of clap.gui: size requests granted and counted.
int g_resize_requests = 0;
const void* (*g_base_extension)(const clap_host_t*, const char*) = nullptr;
const clap_host_gui_t kHostGui = {
    [](const clap_host_t*) {},
    [](const clap_host_t*, uint32_t, uint32_t) {
        ++g_resize_requests;
        return true;
    },
    [](const clap_host_t*) { return false; }, [](const clap_host_t*) { return false; },
    [](const clap_host_t*, bool) {}};
const void* CLAP_ABI host_extension(const clap_host_t* host, const char* id) {
    if (id && !std::strcmp(id, CLAP_EXT_GUI)) return &kHostGui;
    return g_base_extension(host, id);
}

struct Rgb {
    int r, g, b;
};

// The module through our CLAP host, and one host window at a time for its editor.
struct HostedEditor {
    std::unique_ptr<host::LoadedPlugin> p;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const qor_editor_probe_t* probe = nullptr;
    HWND parent = nullptr;

    HostedEditor() {
        auto loaded = host::load_plugin(QOR_PLUGIN_PATH);
        if (!loaded) {
            ADD_FAILURE() << loaded.error();
            return;
        }
        p = std::move(*loaded);
        g_base_extension = p->host.get_extension;
        p->host.get_extension = host_extension;
        plugin = p->plugin;
        gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        probe = static_cast<const qor_editor_probe_t*>(plugin->get_extension(plugin, QOR_EXT_EDITOR_PROBE));
    }
    ~HostedEditor() {
        if (gui) gui->destroy(plugin);
        p.reset();
        if (parent) DestroyWindow(parent);
        pump(10);
    }
    bool ready() const { return gui && probe; }

    bool open() {
        if (!gui->create(plugin, CLAP_WINDOW_API_WIN32, false)) return false;
        uint32_t w = 0, h = 0;
        gui->get_size(plugin, &w, &h);
        if (!parent) parent = make_host_window(w, h);
        const clap_window_t window = native_window(parent);
        return gui->set_parent(plugin, &window) && gui->show(plugin);
    }
    void close() { gui->destroy(plugin); }
    HWND child() const { return GetWindow(parent, GW_CHILD); }

    // Runs the message loop until the editor drew `n` more frames. Under load, wine's server now
    // and then stops handing a window's due timer messages to the loop for many seconds; after
    // a second without a frame, the probe draws one (that too fails for an editor that cannot
    // draw), and the stall is counted.
    bool wait_frames(uint64_t n) {
        const uint64_t target = probe->frames(plugin) + n;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        uint64_t seen = probe->frames(plugin);
        auto progress = Clock::now();
        while (probe->frames(plugin) < target) {
            if (Clock::now() > deadline) return false;
            pump(2);
            if (probe->frames(plugin) != seen) {
                seen = probe->frames(plugin);
                progress = Clock::now();
            } else if (Clock::now() - progress > std::chrono::seconds(1)) {
                ++g_timer_stalls;
                std::printf("wine held back the frame timer's messages for a second (%d so far)\n", g_timer_stalls);
                if (!probe->capture(plugin, nullptr, nullptr, nullptr, 0)) return false;
                progress = Clock::now();
            }
        }
        return true;
    }
    // A mouse message as the system posts it, then two frames.
    void mouse(UINT message, Vec2 at, WPARAM keys = 0) {
        PostMessageW(child(), message, keys, MAKELPARAM(int(at.x), int(at.y)));
        EXPECT_TRUE(wait_frames(2)) << "after message " << message << " at " << at.x << ", " << at.y << ", frames "
                                    << probe->frames(plugin);
    }

    struct Shot {
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rgba;
        Rgb at(float x, float y) const {
            const uint8_t* px = rgba.data() + (size_t(y) * width + size_t(x)) * 4;
            return {px[0], px[1], px[2]};
        }
    };
    Shot capture() {
        Shot s;
        probe->capture(plugin, &s.width, &s.height, nullptr, 0);
        s.rgba.resize(size_t(s.width) * s.height * 4);
        probe->capture(plugin, &s.width, &s.height, s.rgba.data(), s.rgba.size());
        return s;
    }
    qor_editor_resources_t resources() const {
        qor_editor_resources_t r{};
        probe->resources(plugin, &r);
        return r;
    }
    const host::ParamInfo& param(uint32_t index) const { return p->param_list[index]; }
    void set(uint32_t index, double plain) { ASSERT_TRUE(host::set_param_value(*p, param(index).id, plain)) << index; }
};

::testing::AssertionResult close_to(Rgb got, Rgb want, int tolerance, const char* what) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": got (" << got.r << ", " << got.g << ", " << got.b
                                         << "), want (" << want.r << ", " << want.g << ", " << want.b << ")";
}

Rgb faceplate_pixel(float x, float y) {  // the bitmap at panel units (x, y), 100 %
    const uint8_t* px = faceplate_rgba().data() +
                        (size_t(y * 5.671466f) * kFaceplateWidth + size_t(x * 5.671466f)) * 4;
    return {px[0], px[1], px[2]};
}

Rgb rgb(Rgba c) { return {c.r, c.g, c.b}; }

// The screenshot as a binary PPM in the build folder, for a look and for comparing with the
// Linux build's.
void save(const HostedEditor::Shot& s, const std::string& name) {
    std::ofstream ppm(std::string(QOR_EDITOR_ARTEFACTS) + "/" + name, std::ios::binary);
    ppm << "P6\n" << s.width << " " << s.height << "\n255\n";
    for (size_t i = 0; i + 3 < s.rgba.size(); i += 4) ppm.write(reinterpret_cast<const char*>(&s.rgba[i]), 3);
}

// A binary PPM as RGB rows; none when the file is missing or not of that form.
struct RgbImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
std::optional<RgbImage> read_ppm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    RgbImage image;
    int depth = 0;
    if (!(in >> magic >> image.width >> image.height >> depth) || magic != "P6" || depth != 255) return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) return std::nullopt;
    in.get();
    image.rgb.resize(size_t(image.width) * image.height * 3);
    if (!in.read(reinterpret_cast<char*>(image.rgb.data()), std::streamsize(image.rgb.size()))) return std::nullopt;
    return image;
}

// A point on a knob's pointer line at normalized value n (panel units).
Vec2 pointer_point(const KnobPlace& k, float n) {
    float a = (n * 270 - 135) * 3.14159265f / 180;
    return {k.x + 0.5f * k.r * std::sin(a), k.y - 0.5f * k.r * std::cos(a)};
}

bool same_resources(const qor_editor_resources_t& a, const qor_editor_resources_t& b) {
    return a.x_windows == b.x_windows && a.gl_contexts == b.gl_contexts && a.gl_textures == b.gl_textures &&
           a.toolkit_contexts == b.toolkit_contexts;
}

class EditorWin32 : public ::testing::Test {
protected:
    void SetUp() override { g_resize_requests = 0; }
};

// The same pixel checks as the Linux screenshots: the faceplate bitmap one to one where nothing
// is drawn over it, the knob pointers, lever and lamp. Both draw with the same toolkit code and
// the same bitmap, so the tolerances are the Linux ones (a few steps for blending and the
// rasteriser's rounding).
TEST_F(EditorWin32, FaceplateAtFullAndEightyPercent) {
    // Where the settings menu and its "80 %" item are, from the same editor without a window.
    Vec2 menu_at, item_at;
    {
        EditorRig r;
        r.open();
        menu_at = r.at_units(100, 30);
        r.click(menu_at, 1);
        r.frame();
        r.frame();
        const ItemRecord* item = r.item("settings:80 %");
        ASSERT_NE(item, nullptr);
        item_at = {item->rect.x + item->rect.w / 2, item->rect.y + item->rect.h / 2};
    }
    HostedEditor h;
    ASSERT_TRUE(h.ready());
    h.set(zelmor::kInput, h.param(zelmor::kInput).min_value);
    h.set(zelmor::kTrim, (h.param(zelmor::kTrim).min_value + h.param(zelmor::kTrim).max_value) / 2);
    h.set(zelmor::kThresh, h.param(zelmor::kThresh).max_value);
    ASSERT_TRUE(h.open());
    uint32_t w = 0, hgt = 0;
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hgt));
    EXPECT_EQ(w, 1304u);
    EXPECT_EQ(hgt, 398u);
    RECT client{};
    GetClientRect(h.child(), &client);
    EXPECT_EQ(client.right, 1304);
    EXPECT_EQ(client.bottom, 398);
    ASSERT_TRUE(h.wait_frames(3));
    HostedEditor::Shot s = h.capture();
    save(s, "editor-win32-100-idle.ppm");
    ASSERT_EQ(s.width, 1304u);
    ASSERT_EQ(s.height, 398u);
    // The Linux build's screenshot of the same settings, when that build's tests ran first:
    // both draw with the same toolkit code, bitmap and software rasteriser, so all but a few
    // edge pixels of text and curves (where the two C runtimes' float functions round a
    // vertex differently) are equal.
    if (auto linux_shot = read_ppm(QOR_LINUX_ARTEFACTS "/editor-100-idle.ppm")) {
        ASSERT_EQ(linux_shot->width, s.width);
        ASSERT_EQ(linux_shot->height, s.height);
        size_t differing = 0;
        int largest = 0;
        for (size_t i = 0; i < size_t(s.width) * s.height; ++i) {
            int d = 0;
            for (size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(int(s.rgba[4 * i + c]) - int(linux_shot->rgb[3 * i + c])));
            differing += d > 8;
            largest = std::max(largest, d);
        }
        EXPECT_LE(differing, size_t(s.width) * s.height / 1000) << "pixels off by more than 8 of 255";
        RecordProperty("largest_difference_from_linux", largest);
    } else {
        std::printf("no Linux screenshot at " QOR_LINUX_ARTEFACTS " to compare with\n");
    }
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 368);
    auto px = [&](float x, float y) { Vec2 p = pf.at(x, y); return s.at(p.x, p.y); };
    for (Vec2 p : {Vec2{3, 3}, Vec2{100, 25}, Vec2{228, 63}, Vec2{30, 60}, Vec2{160, 30}})
        EXPECT_TRUE(close_to(px(p.x, p.y), faceplate_pixel(p.x, p.y), 2, "faceplate")) << p.x << ", " << p.y;
    EXPECT_TRUE(close_to(s.at(5, 5), rgb(kBarGrey), 2, "top bar"));
    EXPECT_TRUE(close_to(px(pointer_point(kKnobs[0], 0).x, pointer_point(kKnobs[0], 0).y), rgb(kInk), 12, "input at 0"));
    EXPECT_TRUE(close_to(px(pointer_point(kKnobs[2], 1).x, pointer_point(kKnobs[2], 1).y), rgb(kInk), 12, "thresh at 1"));
    EXPECT_TRUE(close_to(px(213.6f, 40.5f), rgb(kLeverMetal), 6, "lever up"));
    EXPECT_TRUE(close_to(px(57.7f, 12.2f), {43, 11, 10}, 2, "lamp at 0 mA"));
    EXPECT_TRUE(close_to(px(200, 12.2f), faceplate_pixel(200, 12.2f), 2, "no filament at 0 dB"));

    // "80 %" from the settings menu, clicked as a user would.
    const int dirty_before = h.p->requests.state_dirty.load();
    h.mouse(WM_MOUSEMOVE, menu_at);
    h.mouse(WM_RBUTTONDOWN, menu_at, MK_RBUTTON);
    h.mouse(WM_RBUTTONUP, menu_at);
    h.mouse(WM_MOUSEMOVE, item_at);
    h.mouse(WM_LBUTTONDOWN, item_at, MK_LBUTTON);
    h.mouse(WM_LBUTTONUP, item_at);
    ASSERT_TRUE(h.wait_frames(3));
    EXPECT_EQ(g_resize_requests, 1);
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hgt));
    EXPECT_EQ(w, 1043u);
    EXPECT_EQ(hgt, 324u);
    GetClientRect(h.child(), &client);
    EXPECT_EQ(client.right, 1043);
    EXPECT_EQ(client.bottom, 324);
    EXPECT_GT(h.p->requests.state_dirty.load() + h.p->requests.callback.load(), dirty_before)
        << "the host learns that the state changed";

    s = h.capture();
    save(s, "editor-win32-80.ppm");
    ASSERT_EQ(s.width, 1043u);
    ASSERT_EQ(s.height, 324u);
    pf = panel_frame(0, kTopBarHeight, 1043, 294);
    EXPECT_NEAR(pf.u, 4.531010, 1e-5);
    for (float y : {40.f, 150.f, 250.f, 320.f}) EXPECT_TRUE(close_to(s.at(1042, y), rgb(kPanelGrey), 1, "strip")) << y;
    EXPECT_TRUE(close_to(px(57.7f, 12.2f), {43, 11, 10}, 3, "lamp at 0 mA"));
    EXPECT_TRUE(close_to(px(213.6f, 40.5f), rgb(kLeverMetal), 8, "lever up"));
    EXPECT_TRUE(close_to(px(pointer_point(kKnobs[2], 1).x, pointer_point(kKnobs[2], 1).y), rgb(kInk), 12, "thresh at 1"));
}

// A drag on a knob and a click on the power lever, as window messages, reach the host as
// whole gestures: begin, values, end.
TEST_F(EditorWin32, EditsArriveAsParameterGestures) {
    HostedEditor h;
    ASSERT_TRUE(h.ready());
    h.set(zelmor::kInput, h.param(zelmor::kInput).min_value);
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.wait_frames(3));
    (void)host::flush_params(*h.p, {});
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 368);
    struct Case {
        const char* what;
        uint32_t index;
        Vec2 from, to;
    } cases[] = {
        {"knob drag", uint32_t(zelmor::kInput), pf.at(kKnobs[0].x, kKnobs[0].y), pf.at(kKnobs[0].x, kKnobs[0].y)},
        {"lever click", uint32_t(zelmor::kPower), pf.at(213, 44), pf.at(213, 44)},
    };
    cases[0].to.y -= 50;  // upwards: more
    for (const Case& c : cases) {
        h.mouse(WM_MOUSEMOVE, c.from);
        h.mouse(WM_LBUTTONDOWN, c.from, MK_LBUTTON);
        h.mouse(WM_MOUSEMOVE, c.to, MK_LBUTTON);
        h.mouse(WM_LBUTTONUP, c.to);
        ASSERT_TRUE(host::flush_params(*h.p, {})) << c.what;
        const clap_id id = h.param(c.index).id;
        int begins = 0, values = 0, ends = 0;
        bool in_order = true;
        for (size_t i = 0; i < host::event_count(h.p->output_events); ++i) {
            const clap_event_header_t* e = host::event_at(h.p->output_events, i);
            if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) {
                auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
                EXPECT_EQ(g->param_id, id) << c.what;
                if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN) {
                    in_order = in_order && begins == ends;
                    ++begins;
                } else {
                    ++ends;
                    in_order = in_order && begins == ends;
                }
            } else if (e->type == CLAP_EVENT_PARAM_VALUE) {
                EXPECT_EQ(reinterpret_cast<const clap_event_param_value_t*>(e)->param_id, id) << c.what;
                in_order = in_order && begins == ends + 1;
                ++values;
            }
        }
        EXPECT_EQ(begins, 1) << c.what;
        EXPECT_EQ(ends, 1) << c.what;
        EXPECT_GE(values, 1) << c.what;
        EXPECT_TRUE(in_order) << c.what;
    }
    auto input = host::get_param_value(*h.p, h.param(zelmor::kInput).id);
    ASSERT_TRUE(input);
    EXPECT_GT(*input, h.param(zelmor::kInput).min_value);
    auto power = host::get_param_value(*h.p, h.param(zelmor::kPower).id);
    ASSERT_TRUE(power);
    EXPECT_EQ(*power, 0) << "the lever switched the power off";
}

// Closing and reopening, many times, in the same and in fresh host windows, leaves nothing
// behind and shows the faceplate again.
TEST_F(EditorWin32, ClosingAndReopeningLeavesNothingBehind) {
    HostedEditor h;
    ASSERT_TRUE(h.ready());
    const qor_editor_resources_t before = h.resources();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(h.open()) << i;
        ASSERT_TRUE(h.wait_frames(2)) << i;
        EXPECT_EQ(h.resources().x_windows, before.x_windows + 1);
        EXPECT_EQ(h.resources().gl_contexts, before.gl_contexts + 1);
        if (i % 2) {  // hidden and shown again on the way
            EXPECT_TRUE(h.gui->hide(h.plugin));
            const uint64_t frames = h.probe->frames(h.plugin);
            pump(60);
            EXPECT_EQ(h.probe->frames(h.plugin), frames) << "a hidden editor is not drawn";
            EXPECT_TRUE(h.gui->show(h.plugin));
        }
        h.close();
        EXPECT_TRUE(same_resources(h.resources(), before)) << i;
        if (i % 5 == 4) {
            DestroyWindow(h.parent);
            h.parent = nullptr;
        }
    }
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.wait_frames(3));
    HostedEditor::Shot s = h.capture();
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 368);
    Vec2 p = pf.at(100, 25);
    EXPECT_TRUE(close_to(s.at(p.x, p.y), faceplate_pixel(100, 25), 2, "faceplate after reopening"));
    h.close();
    EXPECT_TRUE(same_resources(h.resources(), before));
}

// Two instances' editors in one process draw in turn on the one UI thread, each with its own
// context, and one closing leaves the other drawing.
TEST_F(EditorWin32, TwoEditorsAtOnce) {
    HostedEditor a, b;
    ASSERT_TRUE(a.ready() && b.ready());
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    EXPECT_NE(a.child(), b.child());
    ASSERT_TRUE(a.wait_frames(3));
    ASSERT_TRUE(b.wait_frames(3));
    PanelFrame pf = panel_frame(0, kTopBarHeight, 1304, 368);
    Vec2 p = pf.at(100, 25);
    for (HostedEditor* h : {&a, &b}) {
        HostedEditor::Shot s = h->capture();
        ASSERT_EQ(s.width, 1304u);
        EXPECT_TRUE(close_to(s.at(p.x, p.y), faceplate_pixel(100, 25), 2, "faceplate"));
    }
    a.close();
    EXPECT_TRUE(b.wait_frames(3));
    HostedEditor::Shot s = b.capture();
    EXPECT_TRUE(close_to(s.at(p.x, p.y), faceplate_pixel(100, 25), 2, "faceplate after the other closed"));
}

// The host destroys its window before the editor: the editor's window goes with it, nothing is
// drawn any more, every call still answers, and the editor opens again afterwards.
TEST_F(EditorWin32, TheHostDestroyingItsWindowFirstClosesTheEditorQuietly) {
    HostedEditor h;
    ASSERT_TRUE(h.ready());
    const qor_editor_resources_t before = h.resources();
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.wait_frames(3));
    DestroyWindow(h.parent);
    h.parent = nullptr;
    pump(50);
    const uint64_t frames = h.probe->frames(h.plugin);
    h.gui->hide(h.plugin);
    EXPECT_TRUE(h.gui->set_size(h.plugin, 800, 300));
    h.gui->show(h.plugin);
    EXPECT_FALSE(h.probe->capture(h.plugin, nullptr, nullptr, nullptr, 0)) << "a lost window has no picture";
    pump(60);
    EXPECT_EQ(h.probe->frames(h.plugin), frames) << "a lost window is not drawn";
    h.close();
    EXPECT_TRUE(same_resources(h.resources(), before));
    ASSERT_TRUE(h.open());
    EXPECT_TRUE(h.wait_frames(3));
    h.close();
    EXPECT_TRUE(same_resources(h.resources(), before));
}

// Parents that are no window, other window systems and out-of-range sizes and scales are
// refused before anything is made.
TEST_F(EditorWin32, BadParentsSizesAndScalesAreRefused) {
    HostedEditor h;
    ASSERT_TRUE(h.ready());
    const qor_editor_resources_t before = h.resources();
    EXPECT_TRUE(h.gui->is_api_supported(h.plugin, CLAP_WINDOW_API_WIN32, false));
    EXPECT_FALSE(h.gui->is_api_supported(h.plugin, CLAP_WINDOW_API_WIN32, true));
    EXPECT_FALSE(h.gui->is_api_supported(h.plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(h.gui->is_api_supported(h.plugin, nullptr, false));
    EXPECT_FALSE(h.gui->create(h.plugin, CLAP_WINDOW_API_X11, false));
    const char* api = nullptr;
    bool floating = true;
    ASSERT_TRUE(h.gui->get_preferred_api(h.plugin, &api, &floating));
    EXPECT_STREQ(api, CLAP_WINDOW_API_WIN32);
    EXPECT_FALSE(floating);

    HWND gone = make_host_window(10, 10);
    DestroyWindow(gone);
    HWND unrelated = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
    struct Case {
        const char* what;
        clap_window_t window;
        bool accepted;
    } cases[] = {
        {"null", native_window(nullptr), false},
        {"made up", native_window(reinterpret_cast<void*>(uintptr_t(0x7ffffff0))), false},
        {"destroyed", native_window(gone), false},
        {"x11 api", {CLAP_WINDOW_API_X11, {}}, false},
        {"no api", {nullptr, {}}, false},
        {"a window of another class", native_window(unrelated), true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(h.gui->create(h.plugin, CLAP_WINDOW_API_WIN32, false)) << c.what;
        EXPECT_EQ(h.gui->set_parent(h.plugin, &c.window), c.accepted) << c.what;
        EXPECT_EQ(h.gui->show(h.plugin), c.accepted) << c.what;
        h.close();
        EXPECT_TRUE(same_resources(h.resources(), before)) << c.what;
    }
    EXPECT_FALSE(h.gui->set_parent(h.plugin, nullptr)) << "before create";
    DestroyWindow(unrelated);

    ASSERT_TRUE(h.gui->create(h.plugin, CLAP_WINDOW_API_WIN32, false));
    for (double scale : {0.0, 0.01, 100.0, std::nan(""), double(INFINITY)}) EXPECT_FALSE(h.gui->set_scale(h.plugin, scale)) << scale;
    for (auto [width, height] : {std::pair{0u, 300u}, {800u, 0u}, {20000u, 300u}, {800u, 100000u}})
        EXPECT_FALSE(h.gui->set_size(h.plugin, width, height)) << width << " x " << height;
    uint32_t w = 0, hgt = 0;
    EXPECT_TRUE(h.gui->set_scale(h.plugin, 2.0));  // the host's scale wins over the monitor's
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hgt));
    EXPECT_EQ(w, 2608u);
    EXPECT_EQ(hgt, 796u);
    EXPECT_FALSE(h.gui->get_size(h.plugin, nullptr, &hgt));
    h.close();
    EXPECT_FALSE(h.gui->get_size(h.plugin, &w, &hgt)) << "after destroy";
}

// The monitor's DPI as the editor's scale, bounded; text through the clipboard both ways.
TEST_F(EditorWin32, ScaleOfDpiAndTheClipboard) {
    struct Case {
        unsigned dpi;
        double scale;
    } cases[] = {{96, 1.0}, {120, 1.25}, {144, 1.5}, {192, 2.0}, {24, 0.5}, {0, 0.5}, {960, 4.0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(win32::scale_of_dpi(c.dpi), c.scale) << c.dpi;
    EXPECT_FALSE(win32::scale_of_window(nullptr));

    HWND host = make_host_window(100, 100);
    ASSERT_NE(host, nullptr);
    EXPECT_DOUBLE_EQ(*win32::scale_of_window(host), 1.0) << "wine's screens have 96 dots per inch";
    auto made = win32::create_window(host, 100, 100, {});
    ASSERT_TRUE(made) << made.error();
    for (const std::string& text : {std::string("Warm Room"), std::string("Ünïcödé ✓ 𝄞"), std::string()}) {
        win32::write_clipboard(*made, text);
        EXPECT_EQ(win32::read_clipboard(*made), text);
    }
    win32::destroy_window(*made);
    DestroyWindow(host);
}

// The window's frame timer and DPI changes reach its owner; window messages become the frames'
// input record: characters (a surrogate pair makes one, control characters and Ctrl
// combinations type nothing), keys, buttons, the wheel, leaving the window, and the pointer
// shape the frame asked for.
TEST_F(EditorWin32, MessagesBecomeTheFramesInput) {
    HWND host = make_host_window(200, 100);
    struct Seen {
        int frames = 0;
        std::optional<double> scale;
    } seen;
    win32::WindowEvents events{&seen, [](void* c) { static_cast<Seen*>(c)->frames++; },
                               [](void* c, double scale) { static_cast<Seen*>(c)->scale = scale; }};
    auto made = win32::create_window(host, 200, 100, events);
    ASSERT_TRUE(made) << made.error();
    win32::show(*made);
    HWND child = static_cast<HWND>(win32::window_handle(*made));
    pump(100);
    EXPECT_GE(seen.frames, 2) << "the window's timer asks for frames from the message loop";
    constexpr UINT kDpiChangedAfterParent = 0x02E3;
    SendMessageW(child, kDpiChangedAfterParent, 0, 0);
    EXPECT_EQ(seen.scale, 1.0) << "a DPI change reports the window's scale";
    InputState& in = win32::input_of(*made);
    auto send = [&](UINT message, WPARAM w, LPARAM l = 0) { SendMessageW(child, message, w, l); };

    struct Typed {
        std::vector<WPARAM> units;
        std::string text;
    } typed[] = {
        {{'W', 'a', 'r', 'm'}, "Warm"},
        {{0x00FC, 0x20AC}, "\xC3\xBC\xE2\x82\xAC"},    // ü €
        {{0xD834, 0xDD1E}, "\xF0\x9D\x84\x9E"},         // 𝄞 as a surrogate pair
        {{0xDD1E, 'x'}, "x"},                            // a low surrogate alone is dropped
        {{0x08, 0x0D, 0x1B, 0x7F, 0x03}, ""},            // Backspace, Enter, Escape, Delete, Ctrl+C
    };
    for (const Typed& t : typed) {
        in.text.clear();
        for (WPARAM unit : t.units) send(WM_CHAR, unit);
        EXPECT_EQ(in.text, t.text);
    }

    struct Pressed {
        WPARAM vk;
        Key key;
    } keys[] = {{VK_TAB, Key::Tab}, {VK_LEFT, Key::Left}, {VK_BACK, Key::Backspace}, {VK_RETURN, Key::Enter},
                {VK_ESCAPE, Key::Escape}, {'Z', Key::Z}, {VK_DELETE, Key::Delete}, {VK_NEXT, Key::PageDown}};
    for (const Pressed& k : keys) {
        send(WM_KEYDOWN, k.vk);
        EXPECT_TRUE(in.keys[size_t(k.key)]) << k.vk;
        send(WM_KEYUP, k.vk);
        EXPECT_FALSE(in.keys[size_t(k.key)]) << k.vk;
    }
    send(WM_KEYDOWN, VK_LEFT);
    send(WM_KILLFOCUS, 0);
    EXPECT_FALSE(in.keys[size_t(Key::Left)]) << "keys held when the focus goes are let go";
    EXPECT_EQ(SendMessageW(child, WM_GETDLGCODE, 0, 0) & DLGC_WANTALLKEYS, DLGC_WANTALLKEYS);

    send(WM_MOUSEMOVE, 0, MAKELPARAM(40, 30));
    EXPECT_TRUE(in.pointer_inside);
    EXPECT_EQ(in.x, 40);
    EXPECT_EQ(in.y, 30);
    send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(41, 31));
    send(WM_LBUTTONUP, 0, MAKELPARAM(41, 31));
    EXPECT_FALSE(in.buttons[0]);
    EXPECT_TRUE(in.pressed[0]) << "a click between two frames still shows";
    send(WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(41, 31));
    EXPECT_TRUE(in.buttons[1]);
    send(WM_RBUTTONUP, 0, MAKELPARAM(41, 31));
    send(WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA * 2), 0);
    send(WM_MOUSEWHEEL, WPARAM(uint32_t(uint16_t(-WHEEL_DELTA / 2)) << 16), 0);
    EXPECT_FLOAT_EQ(in.wheel, 1.5f);

    struct Shape {
        Cursor cursor;
        const wchar_t* system;
    } shapes[] = {{Cursor::Hand, MAKEINTRESOURCEW(32649)}, {Cursor::TextBeam, MAKEINTRESOURCEW(32513)},
                  {Cursor::Arrow, MAKEINTRESOURCEW(32512)}};
    for (const Shape& c : shapes) {
        win32::set_cursor(*made, c.cursor);
        EXPECT_TRUE(SendMessageW(child, WM_SETCURSOR, WPARAM(child), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
        EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, c.system)) << int(c.cursor);
    }
    send(WM_MOUSELEAVE, 0);
    EXPECT_FALSE(in.pointer_inside);

    win32::destroy_window(*made);
    DestroyWindow(host);
}

TEST(OpenUrl, OnlyPlainHttpsAddressesGoToTheShell) {
    struct Case {
        const char* url;
        bool plain;
    } cases[] = {
        {zelmor::kWebAddress, true},
        {"https://qor-plugin.com/manual?page=2#top", true},
        {"http://qor-plugin.com", false},
        {"file:///C:/Windows/System32/calc.exe", false},
        {"C:\\Windows\\System32\\calc.exe", false},
        {"https://", false},
        {"https://a b", false},
        {"https://a\"&calc", false},
        {"https://a|calc", false},
        {"https://\xC3\xA4", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_plain_https_address(c.url), c.plain) << c.url;
    EXPECT_FALSE(is_plain_https_address("https://" + std::string(3000, 'a')));
    EXPECT_FALSE(open_url("calc.exe")) << "refused before the shell sees it";
}

}  // namespace
}  // namespace qor::editor::test
