// CLAP 1.2.2 extension "clap.state" (our declarations).
#pragma once

#include "framework/clap/stream.h"

extern "C" {

static const char CLAP_EXT_STATE[] = "clap.state";

// A stream may move fewer bytes than requested, so save and load must repeat their calls until
// everything is through or an error is returned.
typedef struct clap_plugin_state {
    bool(CLAP_ABI* save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
    bool(CLAP_ABI* load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

typedef struct clap_host_state {
    void(CLAP_ABI* mark_dirty)(const clap_host_t* host);
} clap_host_state_t;

}  // extern "C"
