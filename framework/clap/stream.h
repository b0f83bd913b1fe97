// CLAP 1.2.2 byte streams for saving and loading state (our declarations).
#pragma once

#include "framework/clap/core.h"

extern "C" {

typedef struct clap_istream {
    void* ctx;
    // Returns the number of bytes read, 0 at the end of the stream, -1 on error.
    int64_t(CLAP_ABI* read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

typedef struct clap_ostream {
    void* ctx;
    // Returns the number of bytes written, -1 on error.
    int64_t(CLAP_ABI* write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

}  // extern "C"
