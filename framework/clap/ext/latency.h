// CLAP 1.2.2 extension "clap.latency" (our declarations).
#pragma once

#include "framework/clap/core.h"

extern "C" {

static const char CLAP_EXT_LATENCY[] = "clap.latency";

// The host pulls the number of samples through get; changed carries no value, so the host has to
// ask again.
typedef struct clap_plugin_latency {
    uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
} clap_plugin_latency_t;

typedef struct clap_host_latency {
    void(CLAP_ABI* changed)(const clap_host_t* host);
} clap_host_latency_t;

}  // extern "C"
