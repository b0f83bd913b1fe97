// CLAP 1.2.2 extension "clap.thread-check" (our declarations).
#pragma once

#include "framework/clap/core.h"

extern "C" {

static const char CLAP_EXT_THREAD_CHECK[] = "clap.thread-check";

// The host provides this table, so a plug-in asks for it through get_extension and must cope with
// null.
typedef struct clap_host_thread_check {
    bool(CLAP_ABI* is_main_thread)(const clap_host_t* host);
    bool(CLAP_ABI* is_audio_thread)(const clap_host_t* host);
} clap_host_thread_check_t;

}  // extern "C"
