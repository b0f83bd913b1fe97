// A busy host, for the sanitizers: two ZEL-MOR instances on a private Xvfb whose editors are
// opened, hidden, shown and closed while real X input (XTest) reaches them; on each instance's
// audio thread blocks of random size with parameter events; on the main thread state saves,
// loads (also of damaged states) and parameter queries; and now and then a host that hides the
// window right after a click or destroys its own window before the editor. The run must end
// with nothing reported, finite audio and nothing of the editor left behind.
//
// QOR_STRESS_SECONDS sets how long it runs (a few seconds by default, for the test suite).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "editor/editor_probe.h"
#include "editor/window_shell.h"
#include "framework/clap/ext/gui.h"
#include "framework/clap/ext/params.h"
#include "framework/clap/ext/state.h"
#include "framework/clap/ext/thread_check.h"
#include "module/instance.h"
#include "tests/editor/editor_rig.h"
#include "tests/editor/xvfb_server.h"
#include "tests/support/fake_host.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qor::editor::test {
namespace {

using Clock = std::chrono::steady_clock;
// The block limit told to activate(), the size of the audio buffers and the upper bound of the
// random block length. All three must stay the same number.
constexpr uint32_t kMaxBlock = 512;
// Used both to activate the instance and to pace its audio loop: a block of 480 frames takes 10
// ms.
constexpr double kRate = 48000;

// The host side of one instance: every callback may come from any thread.
struct StressHost {
    clap_host_t host{};
    clap_host_params_t params{};
    clap_host_log_t log{};
    clap_host_latency_t latency{};
    clap_host_gui_t gui{};
    clap_host_state_t state{};
    clap_host_thread_check_t thread_check{};
    // Taken when the object is built, so a Track has to be constructed on the thread that later
    // makes the host's main-thread calls.
    std::thread::id main_thread = std::this_thread::get_id();
    // Until run_audio stores its id this holds the id of no thread, so is_audio_thread says no to
    // every caller.
    std::atomic<std::thread::id> audio_thread{};
    std::atomic<bool> callback_requested{false};
    std::atomic<int> flushes{0}, dirty{0}, rescans{0}, resizes{0}, misbehaving{0};
    // Guards messages, which the plug-in's threads append to while the test prints the first few.
    std::mutex log_mutex;
    std::vector<std::string> messages;

    // Fills the callback tables before the plug-in sees them. The lambdas capture nothing, so that
    // they convert to plain C function pointers; each one that needs the object gets it back
    // through host_data.
    StressHost() {
        host.clap_version = CLAP_VERSION_INIT;
        host.host_data = this;
        host.name = "stress host";
        host.vendor = host.url = host.version = "";
        host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            auto* self = of(h);
            if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &self->params;
            if (!std::strcmp(id, CLAP_EXT_LOG)) return &self->log;
            if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &self->latency;
            if (!std::strcmp(id, CLAP_EXT_GUI)) return &self->gui;
            if (!std::strcmp(id, CLAP_EXT_STATE)) return &self->state;
            if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &self->thread_check;
            return nullptr;
        };
        host.request_restart = host.request_process = [](const clap_host_t*) {};
        host.request_callback = [](const clap_host_t* h) { of(h)->callback_requested = true; };
        params.rescan = [](const clap_host_t* h, clap_param_rescan_flags) { of(h)->rescans++; };
        params.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
        params.request_flush = [](const clap_host_t* h) { of(h)->flushes++; };
        log.log = [](const clap_host_t* h, clap_log_severity severity, const char* msg) {
            StressHost* self = of(h);
            // Counted before the lock and apart from the message list, so the count stays complete
            // after the list has reached its limit.
            if (severity == CLAP_LOG_HOST_MISBEHAVING || severity == CLAP_LOG_PLUGIN_MISBEHAVING) self->misbehaving++;
            std::lock_guard lock(self->log_mutex);
            // The limit of 100 keeps a chatty run from growing without bound, and a null message
            // is stored as an empty one.
            if (self->messages.size() < 100) self->messages.emplace_back(msg ? msg : "");
        };
        latency.changed = [](const clap_host_t*) {};
        gui.resize_hints_changed = [](const clap_host_t*) {};
        // Counts the request and accepts it, but the host window keeps its size.
        gui.request_resize = [](const clap_host_t* h, uint32_t, uint32_t) { return of(h)->resizes++, true; };
        gui.request_show = gui.request_hide = [](const clap_host_t*) { return false; };
        gui.closed = [](const clap_host_t*, bool) {};
        state.mark_dirty = [](const clap_host_t* h) { of(h)->dirty++; };
        // Answers from the real thread ids instead of a fixed yes, so a call on the wrong thread
        // can be noticed and logged. The last expectation of the test rests on this.
        thread_check.is_main_thread = [](const clap_host_t* h) {
            return std::this_thread::get_id() == of(h)->main_thread;
        };
        thread_check.is_audio_thread = [](const clap_host_t* h) {
            return std::this_thread::get_id() == of(h)->audio_thread.load();
        };
    }
    static StressHost* of(const clap_host_t* h) { return static_cast<StressHost*>(h->host_data); }
};

// One instance with its editor, its host window and its audio thread.
struct Track {
    // The plug-in holds a pointer into this member. The destructor destroys the plug-in in its
    // body, before members go, so the pointer stays valid to the end.
    StressHost host;
    TempFolder presets;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;
    const qor_editor_probe_t* probe = nullptr;
    // Filled before the audio thread starts and not changed afterwards, which lets both threads
    // read it without a lock.
    std::vector<clap_param_info_t> infos;
    ::Window parent = 0;
    int top = 0;  // of the host window on the screen
    bool open = false, shown = false;
    // The highest frame count the probe gave while the editor was open; a lower reading later does
    // not reduce it.
    uint64_t frames_seen = 0;

    std::thread audio;
    // Looked at once per block, so join() waits for about one block, at most 512 / 48000 s or 10.7
    // ms of pacing.
    std::atomic<bool> stop{false};
    // Written by the audio thread and read by the test while that thread is still running, hence
    // atomic.
    std::atomic<uint64_t> blocks{0}, non_finite{0}, errors{0};

    // Sets the instance up in the order CLAP asks for: init, then extensions, then activate. The
    // audio thread comes last because it uses plugin, infos and host from its first lines.
    Track(int top_on_screen, uint32_t random_start) : top(top_on_screen) {
        plugin = zelmor::create_instance(&host.host);
        plugin->init(plugin);
        offer_editor(plugin, {&zelmor::shell_of_instance(plugin), &zelmor::meters_of(plugin),
                              &zelmor::editor_state_of(plugin), presets.path});
        gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        probe = static_cast<const qor_editor_probe_t*>(plugin->get_extension(plugin, QOR_EXT_EDITOR_PROBE));
        for (uint32_t i = 0; i < params->count(plugin); ++i) {
            clap_param_info_t info{};
            params->get_info(plugin, i, &info);
            infos.push_back(info);
        }
        plugin->activate(plugin, kRate, 1, kMaxBlock);
        audio = std::thread([this, random_start] { run_audio(random_start); });
    }
    // The audio thread must be joined first: it calls stop_processing itself, and CLAP wants that
    // done before deactivate. The gui destroy also runs when the editor was closed before, so it
    // has to bear a repeated call.
    ~Track() {
        stop = true;
        audio.join();
        gui->destroy(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }

    // Blocks of 1 … 512 frames at about real-time pace, with up to four parameter events each;
    // processing stops and starts again now and then.
    void run_audio(uint32_t random_start) {
        // Stored before start_processing, so that a thread check made inside that call already
        // gets the right answer.
        host.audio_thread = std::this_thread::get_id();
        // A fixed seed per track repeats the same choices from run to run; the interleaving with
        // the other threads still varies.
        std::mt19937 random(random_start);
        qor::test::StereoBuffers buffers(kMaxBlock);
        qor::test::Events in, out;
        in.items.reserve(8);
        auto in_list = in.input();
        auto out_list = out.output();
        std::uniform_real_distribution<float> sample(-1.f, 1.f);
        // If the start is refused, the loop goes on and counts blocks but does not call process().
        bool processing = plugin->start_processing(plugin);
        auto next = Clock::now();
        while (!stop) {
            const uint32_t frames = std::uniform_int_distribution<uint32_t>(1, kMaxBlock)(random);
            in.items.clear();
            const int events = std::uniform_int_distribution<int>(0, 4)(random);
            std::vector<uint32_t> times;
            // Offsets run from 0 to frames - 1, so a block of one frame can only have events at 0.
            for (int i = 0; i < events; ++i) times.push_back(std::uniform_int_distribution<uint32_t>(0, frames - 1)(random));
            // CLAP requires the events of a block in order of their time.
            std::sort(times.begin(), times.end());
            for (uint32_t t : times) {
                // Needs at least one parameter, since size() - 1 of an empty list would wrap
                // around. The value is drawn in plain units and is not rounded for stepped
                // parameters.
                const clap_param_info_t& info = infos[std::uniform_int_distribution<size_t>(0, infos.size() - 1)(random)];
                in.param(info.id, std::uniform_real_distribution<double>(info.min_value, info.max_value)(random), t);
            }
            for (uint32_t i = 0; i < frames; ++i) {
                // New noise for each block, because the same left and right arrays are read after
                // process() to look for values that are not finite.
                buffers.left[i] = sample(random) * 0.5f;
                buffers.right[i] = sample(random) * 0.5f;
                buffers.aux_left[i] = buffers.aux_right[i] = sample(random) * 0.1f;
            }
            clap_process_t p = buffers.process(frames, &in_list, &out_list);
            if (processing && plugin->process(plugin, &p) == CLAP_PROCESS_ERROR) errors++;
            for (uint32_t i = 0; i < frames; ++i)
                if (!std::isfinite(buffers.left[i]) || !std::isfinite(buffers.right[i])) non_finite++;
            out.items.clear();
            blocks++;
            // One chance in 2001 per block. Blocks average 256.5 frames or about 5.3 ms, so a
            // restart comes about every 11 s and a run of the default length often has none.
            if (std::uniform_int_distribution<int>(0, 2000)(random) == 0) {
                if (processing) plugin->stop_processing(plugin);
                // A refused restart leaves processing false; blocks then pass without process()
                // until a later draw tries again.
                processing = plugin->start_processing(plugin);
            }
            // The block's duration in whole microseconds: 512 frames give 10666.
            next += std::chrono::microseconds(int64_t(frames * 1e6 / kRate));
            if (next < Clock::now()) next = Clock::now();  // behind: no catching up
            std::this_thread::sleep_until(next);
        }
        if (processing) plugin->stop_processing(plugin);
    }
};

// The host's main thread: its own X connection, the two tracks and a random sequence of what
// hosts and users do.
struct MainThread {
    Display* display = nullptr;
    std::mt19937 random{20261221};
    // Up to 16 states from either track. They are also loaded into the other one, so an instance
    // gets settings it did not save.
    std::vector<std::string> saved_states;
    // Must hold at least one key code, because input() draws from it without asking whether it is
    // empty.
    std::vector<KeyCode> keys;
    uint64_t actions = 0, misbehaviours = 0, state_loads = 0;

    // A number from 0 to n - 1, so pick(4) gives 0 to 3. n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

    // Both host windows start at x = 0. With tops of 0 and 420 and a height of 398 they do not
    // overlap. The XSync makes the window exist on the server before its id goes to the editor,
    // which talks over another connection.
    void make_parent(Track& t) {
        t.parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, t.top, 1304, 398, 0, 0, 0);
        XMapWindow(display, t.parent);
        XSync(display, False);
    }

    // The host window is made at the first opening and used again after a close; a new one is made
    // only when the host has destroyed it and set parent to 0.
    void open(Track& t) {
        if (!t.gui->create(t.plugin, CLAP_WINDOW_API_X11, false)) return;
        if (!t.parent) make_parent(t);
        clap_window_t window{CLAP_WINDOW_API_X11, {}};
        window.x11 = t.parent;
        t.open = t.gui->set_parent(t.plugin, &window);
        t.shown = t.open && t.gui->show(t.plugin);
    }
    void close(Track& t) {
        t.gui->destroy(t.plugin);
        t.open = t.shown = false;
    }

    // Since the window sits at x = 0, only y needs the window's offset to become a screen
    // coordinate.
    void pointer_to(const Track& t) {
        XTestFakeMotionEvent(display, DefaultScreen(display), pick(1304), t.top + pick(398), CurrentTime);
    }
    void button(unsigned b) {
        XTestFakeButtonEvent(display, b, True, CurrentTime);
        XTestFakeButtonEvent(display, b, False, CurrentTime);
    }

    // What a user does with the pointer and the keyboard over one editor.
    void input(Track& t) {
        switch (pick(6)) {
            case 0: pointer_to(t); break;
            case 1: pointer_to(t), button(1); break;
            case 2: pointer_to(t), button(3); break;
            case 3:  // a drag
                pointer_to(t);
                XTestFakeButtonEvent(display, 1, True, CurrentTime);
                // The syncs and pauses give the editor time to draw between press, motion and
                // release; sent together they could fall into one frame and look like a click.
                XSync(display, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Moves vertically by -100 to 99 pixels, so the drag can end outside the window,
                // for the lower track even over the upper one.
                XTestFakeRelativeMotionEvent(display, 0, pick(200) - 100, CurrentTime);
                XSync(display, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                XTestFakeButtonEvent(display, 1, False, CurrentTime);
                break;
            // Buttons 4 and 5 are the wheel in X. The pointer is not moved first, so the turn goes
            // to whatever lies under it.
            case 4: button(pick(2) ? 4 : 5); break;
            default: {
                KeyCode k = keys[size_t(pick(int(keys.size())))];
                XTestFakeKeyEvent(display, k, True, CurrentTime);
                XTestFakeKeyEvent(display, k, False, CurrentTime);
            }
        }
        // Gets the events to the server before the next step, which may hide or destroy the
        // window.
        XSync(display, False);
    }

    // Failed saves are dropped. Once 16 states are kept, a new one replaces a random one.
    void save(Track& t) {
        qor::test::TextStream stream;
        clap_ostream_t out = stream.output();
        if (!t.state->save(t.plugin, &out)) return;
        if (saved_states.size() < 16) saved_states.push_back(stream.text);
        else saved_states[size_t(pick(16))] = stream.text;
    }
    void load(Track& t) {
        if (saved_states.empty()) return;
        qor::test::TextStream stream;
        // A copy, so the damage below does not reach the kept state.
        stream.text = saved_states[size_t(pick(int(saved_states.size())))];
        switch (pick(4)) {  // damaged now and then: cut, a byte changed
            case 0: stream.text.resize(size_t(pick(int(stream.text.size()) + 1))); break;
            case 1: stream.text[size_t(pick(int(stream.text.size())))] = char(pick(256)); break;
            default: break;
        }
        stream.max_read = size_t(1 + pick(64));
        clap_istream_t in = stream.input();
        // The result is not looked at: refusing a damaged state is as good as loading it, as long
        // as the run stays sound.
        t.state->load(t.plugin, &in);
        state_loads++;
    }
    void query(Track& t) {
        const clap_param_info_t& info = t.infos[size_t(pick(int(t.infos.size())))];
        double value = 0;
        char text[64];
        if (t.params->get_value(t.plugin, info.id, &value)) t.params->value_to_text(t.plugin, info.id, value, text, sizeof text);
    }

    void step(Track& t, Track& other) {
        actions++;
        // exchange() clears the request before the call, so a request made during on_main_thread
        // is kept for the next step.
        if (t.host.callback_requested.exchange(false)) t.plugin->on_main_thread(t.plugin);
        // With an open editor 0-1 closes, 2-7 hides or shows, 8-9 clicks and hides, 10 destroys
        // the window, 11-59 sends input and the rest is state and queries. With a closed one 0-19
        // opens and 20-59 does nothing. When the editor is open but hidden, 8 and 9 fall through
        // to the window's destruction.
        const int what = pick(100);
        if (what < 2 || (!t.open && what < 20)) {  // open most of the time
            t.open ? close(t) : open(t);
        } else if (what < 8 && t.open) {
            if (t.shown) {
                t.gui->hide(t.plugin);
            } else {
                t.gui->show(t.plugin);
            }
            t.shown = !t.shown;
        } else if (what < 10 && t.open && t.shown) {  // a click, then the host hides the window
            pointer_to(t), button(1);
            XSync(display, False);
            // No pause after the click, so the window can vanish while the editor has yet to
            // handle the press. shown stays true because show() follows at once.
            t.gui->hide(t.plugin);
            t.gui->show(t.plugin);
            misbehaviours++;
        } else if (what < 11 && t.open) {  // the host destroys its window before the editor
            // The server destroys the editor's child window along with it. The pause lets the
            // editor run into that before close() is called.
            XDestroyWindow(display, t.parent);
            XSync(display, False);
            t.parent = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            close(t);
            misbehaviours++;
        } else if (what < 60) {
            if (t.open && t.shown) input(t);
        } else if (what < 70) {
            save(t);
        } else if (what < 78) {
            load(pick(2) ? t : other);
        } else {
            query(t);
        }
        if (t.open) t.frames_seen = std::max(t.frames_seen, t.probe->frames(t.plugin));
    }
};

// Text that is no number counts as 0, and anything not between 0 and one day falls back to 4 s:
// "30" gives 30, while "-5" and "86400" give 4.
double stress_seconds() {
    const char* text = std::getenv("QOR_STRESS_SECONDS");
    double s = text ? std::atof(text) : 0;
    return s > 0 && s < 24 * 3600 ? s : 4;
}

TEST(EditorStress, TwoInstancesUnderABusyHost) {
    XvfbServer server;
    if (!server.running()) GTEST_SKIP() << "Xvfb did not start";
    // The About overlay's web link must not start a browser here.
    TempFolder no_programs;
    // An empty folder as PATH means no program is found by name. The setting holds for the whole
    // process and is not put back.
    setenv("PATH", no_programs.path.c_str(), 1);
    // The software GL draws on the calling thread: its worker threads synchronise in ways the
    // thread sanitizer cannot follow, and they are not ours to check.
    setenv("LP_NUM_THREADS", "0", 0);

    MainThread m;
    m.display = XOpenDisplay(nullptr);
    ASSERT_NE(m.display, nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(m.display, &event_base, &error_base, &major, &minor));
    // Keys the server's keyboard map lacks give code 0 and are left out.
    for (KeySym k : {XK_Tab, XK_Left, XK_Right, XK_Up, XK_Down, XK_Return, XK_Escape, XK_BackSpace, XK_a, XK_z, XK_1,
                     XK_space, XK_Delete})
        if (KeyCode code = XKeysymToKeycode(m.display, k)) m.keys.push_back(code);
    qor_editor_resources_t before{};
    uint64_t frames_a = 0, frames_b = 0, blocks = 0, non_finite = 0, errors = 0, resizes = 0, fewest_blocks = 0;
    int misbehaving = 0;
    {
        Track a(0, 7), b(420, 8);
        // Taken with both instances made and no editor open, so a difference at the end is
        // something the editors left.
        a.probe->resources(a.plugin, &before);
        m.open(a);
        m.open(b);
        const auto end = Clock::now() + std::chrono::duration<double>(stress_seconds());
        while (Clock::now() < end) {
            m.step(a, b);
            m.step(b, a);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The editors are closed on this thread before the second reading, while both audio
        // threads still run. The counts are copied out because the tracks end with this scope.
        m.close(a);
        m.close(b);
        frames_a = a.frames_seen;
        frames_b = b.frames_seen;
        blocks = a.blocks + b.blocks;
        fewest_blocks = std::min(a.blocks.load(), b.blocks.load());
        non_finite = a.non_finite + b.non_finite;
        errors = a.errors + b.errors;
        resizes = uint64_t(a.host.resizes + b.host.resizes);
        // Read before the tracks are destroyed, so messages logged during their teardown are not
        // counted.
        misbehaving = a.host.misbehaving + b.host.misbehaving;
        qor_editor_resources_t after{};
        a.probe->resources(a.plugin, &after);
        EXPECT_EQ(after.x_connections, 0);
        EXPECT_EQ(after.x_windows, before.x_windows);
        EXPECT_EQ(after.gl_contexts, before.gl_contexts);
        EXPECT_EQ(after.gl_textures, before.gl_textures);
        EXPECT_EQ(after.toolkit_contexts, before.toolkit_contexts);
        for (Track* t : {&a, &b}) {  // a few of the messages the plug-in logged
            std::lock_guard lock(t->host.log_mutex);
            for (size_t i = 0; i < std::min<size_t>(3, t->host.messages.size()); ++i)
                std::printf("log: %s\n", t->host.messages[i].c_str());
        }
    }
    // Closing the connection also removes the host windows that are still there.
    XCloseDisplay(m.display);
    std::printf("stress: %.0f s, %llu actions (%llu misbehaving host), %llu state loads, %llu blocks, frames %llu + %llu, "
                "%llu size requests\n",
                stress_seconds(), (unsigned long long)m.actions, (unsigned long long)m.misbehaviours,
                (unsigned long long)m.state_loads, (unsigned long long)blocks, (unsigned long long)frames_a,
                (unsigned long long)frames_b, (unsigned long long)resizes);
    // The sum is enough: one of the two editors may have stayed without a frame.
    EXPECT_GT(frames_a + frames_b, 0u);
    EXPECT_GT(fewest_blocks, 0u);  // both audio threads ran (how far depends on the machine)
    EXPECT_EQ(non_finite, 0u);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(misbehaving, 0) << "a call from the wrong thread";
}

}  // namespace
}  // namespace qor::editor::test
