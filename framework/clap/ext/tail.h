// CLAP 1.2.2 extension "clap.tail" (our declarations).
#pragma once

#include "framework/clap/core.h"

extern "C" {

static const char CLAP_EXT_TAIL[] = "clap.tail";

typedef struct clap_plugin_tail {
    uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

// changed passes no length; the host calls get again to learn the new tail in samples.
typedef struct clap_host_tail {
    void(CLAP_ABI* changed)(const clap_host_t* host);
} clap_host_tail_t;

}  // extern "C"
