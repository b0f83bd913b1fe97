// CLAP 1.2.2 audio buffers and the process call (our declarations).
#pragma once

#include "framework/clap/events.h"

extern "C" {

typedef struct clap_audio_buffer {
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    // Bit n describes channel n: a mask of 2 says that channel 1 holds one value throughout the
    // block. It is a hint, so the samples must still be written.
    uint64_t constant_mask;
} clap_audio_buffer_t;

typedef struct clap_process {
    int64_t steady_time;
    uint32_t frames_count;
    const struct clap_event_transport* transport;
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
} clap_process_t;

}  // extern "C"
