// CLAP 1.2.2 extension "clap.render" (our declarations).
#pragma once

#include "framework/clap/core.h"

extern "C" {

static const char CLAP_EXT_RENDER[] = "clap.render";

enum {
    CLAP_RENDER_REALTIME = 0,
    CLAP_RENDER_OFFLINE = 1,
};
// The mode crosses the boundary as int32_t, so its width does not depend on the type a compiler
// picks for the enum.
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
    bool(CLAP_ABI* has_hard_realtime_requirement)(const clap_plugin_t* plugin);
    bool(CLAP_ABI* set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

}  // extern "C"
