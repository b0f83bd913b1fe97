// A private extension of ours that tools and tests use to look at an open editor the way a
// person would: how many frames it drew, what the last one shows, and which window-system
// resources the process holds. Hosts never ask for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/clap/core.h"

extern "C" {

static const char QOR_EXT_EDITOR_PROBE[] = "com.qor-plugin.editor-probe";

typedef struct qor_editor_resources {
    int32_t x_connections, x_windows, gl_contexts, x_cursors, gl_textures, toolkit_contexts;
} qor_editor_resources_t;

typedef struct qor_editor_probe {
    // Frames drawn since the editor was created (any thread).
    uint64_t(CLAP_ABI* frames)(const clap_plugin_t* plugin);
    // Draws one more frame and copies its pixels (RGBA rows from the top, width × height × 4
    // bytes) into `pixels` when `capacity` suffices; reports the size either way. False when no
    // window is open or the open one is lost (its parent went). [main-thread]
    bool(CLAP_ABI* capture)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height, uint8_t* pixels,
                            size_t capacity);
    // What the whole process holds now. [main-thread]
    void(CLAP_ABI* resources)(const clap_plugin_t* plugin, qor_editor_resources_t* out);
} qor_editor_probe_t;

}  // extern "C"
