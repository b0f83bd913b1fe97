// Cost of one editor frame at 100 %: building it (toolkit only) and building plus drawing it
// with OpenGL into a window of a private Xvfb (software rendering). The time is the process's
// CPU time, so the renderer's own threads count too.
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include "editor/editor_ui.h"
#include "editor/gl_renderer.h"
#include "editor/platform_x11.h"
#include "tests/editor/editor_rig.h"
#include "tests/editor/xvfb_server.h"

namespace {

using namespace qor::editor;

void BM_FrameWithoutDrawing(benchmark::State& state) {
    test::EditorRig r;
    r.open();
    r.set_meters(-9, 30);
    r.input.pointer = r.at_units(20, 42.8f);  // a knob bubble shows
    for (auto _ : state) benchmark::DoNotOptimize(r.frame().draw_data);
}
BENCHMARK(BM_FrameWithoutDrawing)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_FrameDrawnWithSoftwareOpenGl(benchmark::State& state) {
    test::XvfbServer server;
    if (!server.running()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto connection = x11::open_connection();
    if (!connection) {
        state.SkipWithError(connection.error().c_str());
        return;
    }
    auto window = x11::create_window(*connection, x11::root_window(*connection), 1304, 398);
    if (!window) {
        state.SkipWithError(window.error().c_str());
        x11::close_connection(*connection);
        return;
    }
    x11::show(*window);
    x11::make_current(*window);
    x11::disable_vsync(*window);
    test::EditorRig r;
    r.ui = make_ui_state(r.binding);
    GlRenderer gl;
    EditorSession* session = open_session(r.ui, gl);
    gl.attach(context_of(*session));
    r.session = session;
    r.set_meters(-9, 30);
    r.input.pointer = r.at_units(20, 42.8f);
    for (int i = 0; i < 3; ++i) {
        FrameOutput out = r.frame();
        gl.render(out.draw_data, 1304, 398);
        x11::swap_buffers(*window);
    }
    for (auto _ : state) {
        FrameOutput out = r.frame();
        gl.render(out.draw_data, 1304, 398);
        x11::swap_buffers(*window);
        glFinish();
    }
    gl.detach();
    close_session(r.ui, session);
    r.session = nullptr;
    x11::destroy_window(*window);
    x11::close_connection(*connection);
}
BENCHMARK(BM_FrameDrawnWithSoftwareOpenGl)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
