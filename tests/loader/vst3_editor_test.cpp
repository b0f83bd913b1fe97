// The editor through VST3 on an X server of the test's own: the view embeds in a host window,
// reports its size, follows the content scale through IPlugFrame::resizeView, and a click in
// it reaches the host as beginEdit / performEdit / endEdit on the host's UI thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/editor/xvfb_server.h"
#include "tools/host/param_hash.h"
#include "tools/vst3host/vst3_host.h"

// After our headers: Xlib defines macros such as Status.
#include <X11/Xlib.h>

namespace {

using namespace qor;
using namespace qor::vst3host;
using Clock = std::chrono::steady_clock;

Window child_of(Display* d, Window parent) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, parent, &root, &up, &children, &n) && n > 0) found = children[0];
    if (children) XFree(children);
    return found;
}

void send_button(Display* d, Window w, int type, int x, int y) {
    XEvent e{};
    e.xbutton.type = type;
    e.xbutton.display = d;
    e.xbutton.window = w;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(d, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    XFlush(d);
}

void send_motion(Display* d, Window w, int x, int y) {
    XEvent e{};
    e.xmotion.type = MotionNotify;
    e.xmotion.display = d;
    e.xmotion.window = w;
    e.xmotion.x = x;
    e.xmotion.y = y;
    e.xmotion.same_screen = True;
    XSendEvent(d, w, True, PointerMotionMask, &e);
    XFlush(d);
}

// Turns the host's run loop until `done` holds or a few seconds pass.
template <class F>
bool pump_until(Vst3Plugin& p, F done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        run_loop_turn(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Vst3Editor, EmbedsResizesWithTheScaleAndHandsEditsToTheUiThread) {
    editor::test::XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto module = open_bundle(QOR_VST3_BUNDLE);
    ASSERT_TRUE(module.has_value()) << module.error();
    auto made = create_plugin(*module);
    ASSERT_TRUE(made.has_value()) << made.error();
    Vst3Plugin& p = **made;

    Window parent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1304, 398, 0, 0, 0);
    XMapWindow(d, parent);
    XSync(d, False);
    auto size = open_editor(p, parent);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ((*size)[0], 1304);
    EXPECT_EQ((*size)[1], 398);
    EXPECT_EQ(p.view->canResize(), vst3::kResultFalse);
    vst3::ViewRect asked{0, 0, 500, 100};
    EXPECT_EQ(p.view->checkSizeConstraint(&asked), vst3::kResultTrue);
    EXPECT_EQ(asked.right, 1304);
    EXPECT_EQ(asked.bottom, 398);
    EXPECT_NE(p.view->isPlatformTypeSupported("HWND"), vst3::kResultTrue);
    EXPECT_EQ(p.view->getSize(nullptr), vst3::kInvalidArgument);
    EXPECT_EQ(p.view->onSize(nullptr), vst3::kInvalidArgument);
    EXPECT_EQ(p.controller->createView("editor"), nullptr);  // one view at a time

    Window editor_window = 0;
    ASSERT_TRUE(pump_until(p, [&] { return (editor_window = child_of(d, parent)) != 0; }));

    // A click on the power switch: the editor's gesture comes back to the host, on this thread.
    const vst3::ParamID power = host::param_hash("power");
    const double u = 1304 / 229.9229, top = 398 - 64.8862 * u;
    const int x = int(213 * u), y = int(top + 44 * u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_motion(d, editor_window, x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_button(d, editor_window, ButtonPress, x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_button(d, editor_window, ButtonRelease, x, y);
    auto edits_of = [&] {
        std::lock_guard lock(p.record.mutex);
        return p.record.edits;
    };
    ASSERT_TRUE(pump_until(p, [&] {
        auto e = edits_of();
        return !e.empty() && e.back().kind == 'e';
    }));
    const auto edits = edits_of();
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(edits[0].kind, 'b');
    EXPECT_EQ(edits[1].kind, 'p');
    EXPECT_EQ(edits[2].kind, 'e');
    for (const auto& e : edits) {
        EXPECT_EQ(e.id, power);
        EXPECT_TRUE(e.on_ui_thread);
    }
    EXPECT_EQ(edits[1].value, 0.0);
    EXPECT_EQ(p.controller->getParamNormalized(power), 0.0);

    // The host's own change reaches the plug-in the editor reads.
    EXPECT_EQ(p.controller->setParamNormalized(power, 1.0), vst3::kResultOk);
    EXPECT_EQ(p.controller->getParamNormalized(power), 1.0);

    // While processing, the edit travels with the audio: as an output parameter change of a
    // block, and again to the handler on the UI thread.
    ASSERT_TRUE(start(p, {}).has_value());
    std::vector<float> silence(256), out_l(256), out_r(256);
    bool seen_output = false;
    send_button(d, editor_window, ButtonPress, x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_button(d, editor_window, ButtonRelease, x, y);
    ASSERT_TRUE(pump_until(p, [&] {
        BlockAudio block;
        block.input = {silence.data(), silence.data()};
        block.output = {out_l.data(), out_r.data()};
        block.frames = 256;
        EXPECT_TRUE(process_block(p, block, {}).has_value());
        for (const Point& pt : p.output_points) seen_output |= pt.id == power && pt.normalized == 0.0;
        return edits_of().size() >= 6 && edits_of().back().kind == 'e';
    }));
    EXPECT_TRUE(seen_output);
    const auto more = edits_of();
    ASSERT_EQ(more.size(), 6u);
    EXPECT_EQ(more[4].kind, 'p');
    EXPECT_EQ(more[4].value, 0.0);
    for (const auto& e : more) EXPECT_TRUE(e.on_ui_thread);
    stop(p);

    // Content scale: the view asks the frame for the new size.
    void* scale_support = nullptr;
    ASSERT_EQ(p.view->queryInterface(vst3::IPlugViewContentScaleSupport::iid.bytes, &scale_support), vst3::kResultOk);
    auto* scaling = static_cast<vst3::IPlugViewContentScaleSupport*>(scale_support);
    EXPECT_EQ(scaling->setContentScaleFactor(0.f), vst3::kInvalidArgument);
    EXPECT_EQ(scaling->setContentScaleFactor(2.f), vst3::kResultOk);
    scaling->release();
    {
        std::lock_guard lock(p.record.mutex);
        ASSERT_FALSE(p.record.resizes.empty());
        EXPECT_EQ(p.record.resizes.back()[0], 2608);
        EXPECT_EQ(p.record.resizes.back()[1], 796);
    }
    vst3::ViewRect now{};
    EXPECT_EQ(p.view->getSize(&now), vst3::kResultOk);
    EXPECT_EQ(now.right, 2608);

    close_editor(p);
    made->reset();
    XDestroyWindow(d, parent);
    XCloseDisplay(d);
}

}  // namespace
