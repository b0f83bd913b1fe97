// An editor driven without a window: a ZEL-MOR instance on a test host, a temporary preset
// folder, a counting stand-in for the GPU, and helpers that act like a pointer and read back
// the edits that reached the host.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dsp/meter_block.h"
#include "editor/editor_ui.h"
#include "framework/clap/events.h"
#include "framework/clap/ext/params.h"
#include "framework/plugin_shell.h"
#include "module/instance.h"
#include "plugin/parameters.h"
#include "tests/support/fake_host.h"

namespace qor::editor::test {

// Textures as numbers; counts what is alive.
struct CountingDevice final : RenderDevice {
    uint64_t next = 1;
    int live = 0, font_uploads = 0, frames = 0;
    uint64_t create_texture(const uint8_t*, uint32_t, uint32_t) override {
        ++live;
        return next++;
    }
    void destroy_texture(uint64_t) override { --live; }
    void fonts_changed() override { ++font_uploads; }
    void begin_frame() override { ++frames; }
};

// A fresh folder under the temporary folder, removed at the end.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("qor-editor-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// One host edit as it reached the host: a gesture begin, a value or a gesture end.
struct Edit {
    enum Kind { Begin, Value, End } kind;
    uint32_t index;  // parameter index
    double plain;
    bool operator==(const Edit&) const = default;
};

struct EditorRig {
    qor::test::FakeHost host;
    TempFolder presets;
    const clap_plugin_t* plugin = nullptr;
    PluginShell* shell = nullptr;
    EditorBinding binding;
    EditorUiState ui;
    CountingDevice device;
    EditorSession* session = nullptr;
    FrameInput input;
    FrameOutput last;
    Clipboard clipboard;  // handed to every session

    EditorRig() {
        plugin = zelmor::create_instance(&host.host);
        plugin->init(plugin);
        shell = &zelmor::shell_of_instance(plugin);
        binding = {shell, &zelmor::meters_of(plugin), &zelmor::editor_state_of(plugin), presets.path};
    }
    ~EditorRig() {
        close();
        plugin->destroy(plugin);
    }

    // Builds the editor state (reading the preset folder) and opens a window's session.
    void open() {
        ui = make_ui_state(binding);
        reopen();
    }
    void reopen() {
        session = open_session(ui, device, clipboard);
        frame();  // set-up frame
        frame();
    }
    void close() {
        if (session) close_session(ui, session);
        session = nullptr;
    }

    const FrameOutput& frame() {
        zelmor::EditorSize size = zelmor::editor_size(*binding.size);
        input.width = float(size.width);
        input.height = float(size.height);
        last = run_frame(*session, ui, binding, input);
        input.text.clear();
        input.wheel = 0;
        return last;
    }

    // The panel unit and origin at the current size.
    PanelFrame panel() const {
        zelmor::EditorSize size = zelmor::editor_size(*binding.size);
        return panel_frame(0, kTopBarHeight, float(size.width), float(size.height) - kTopBarHeight);
    }
    Vec2 at_units(float x, float y) const { return panel().at(x, y); }

    void move(Vec2 p) {
        input.pointer = p;
        frame();
    }
    void press(int button = 0) {
        input.buttons[size_t(button)] = true;
        frame();
    }
    void release(int button = 0) {
        input.buttons[size_t(button)] = false;
        frame();
    }
    void click(Vec2 p, int button = 0) {
        move(p);
        press(button);
        release(button);
    }
    // Clicks the middle of a widget the last frame showed; fails the test if there is none.
    void click_item(const std::string& name, int button = 0) {
        const ItemRecord* item = find_item(*session, name);
        ASSERT_NE(item, nullptr) << name;
        click({item->rect.x + item->rect.w / 2, item->rect.y + item->rect.h / 2}, button);
    }
    const ItemRecord* item(const std::string& name) const { return find_item(*session, name); }

    Param& param(uint32_t index) { return params(*shell).items[index]; }

    // The edits queued for the host since the last call, through clap.params flush.
    std::vector<Edit> edits() {
        qor::test::Events in, out;
        auto in_list = in.input();
        auto out_list = out.output();
        auto* ext = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        ext->flush(plugin, &in_list, &out_list);
        std::vector<Edit> result;
        for (size_t i = 0; i < out.items.size(); ++i) {
            const clap_event_header_t* e = out.at(i);
            if (e->type == CLAP_EVENT_PARAM_VALUE) {
                auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
                result.push_back({Edit::Value, uint32_t(find_by_host_id(params(*shell), v->param_id)), v->value});
            } else if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) {
                auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
                result.push_back({e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? Edit::Begin : Edit::End,
                                  uint32_t(find_by_host_id(params(*shell), g->param_id)), 0});
            }
        }
        return result;
    }

    void set_meters(float gain_reduction_db, float lamp_ma) {
        auto& m = const_cast<dsp::MeterBlock&>(*binding.meters);  // the test stands in for the audio thread
        m.gain_reduction_db.store(gain_reduction_db);
        m.lamp_current_ma.store(lamp_ma);
    }
};

// Whether `edits` is one or more whole edits of `index` (begin, values, end) and nothing else;
// gives the number of edits and the last value.
struct EditSummary {
    int gestures = 0;
    double last_value = 0;
    bool well_formed = true;
};
inline EditSummary summarize(const std::vector<Edit>& edits, uint32_t index) {
    EditSummary s;
    bool open = false;
    for (const Edit& e : edits) {
        if (e.index != index) s.well_formed = false;
        if (e.kind == Edit::Begin) {
            if (open) s.well_formed = false;
            open = true;
            ++s.gestures;
        } else if (e.kind == Edit::Value) {
            if (!open) s.well_formed = false;
            s.last_value = e.plain;
        } else {
            if (!open) s.well_formed = false;
            open = false;
        }
    }
    if (open) s.well_formed = false;
    return s;
}

}  // namespace qor::editor::test
