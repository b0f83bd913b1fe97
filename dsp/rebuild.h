// Hand-over of rebuilt circuits between the audio thread and the background thread.
//
// The audio thread posts a RebuildRequest (without blocking) and later only try-locks
// the slot; the background thread builds the three circuits for the request, stores
// them in the slot under a blocking lock and frees whatever box was there before, so
// circuits swapped out by the audio thread are freed off the audio thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "dsp/mic_circuit.h"

namespace qor::dsp {

// Marks an empty request record in the chain (oversampling field).
constexpr uint8_t no_request = 0xFF;

struct RebuildRequest {
    float trim = 0.f;
    float rate = 0.f;           // host rate, Hz
    uint8_t caps = 0;
    uint8_t feed = 0;
    uint8_t oversampling = 0;   // option 0 "OFF", 1 "2x", 2 "4x"
};

struct PrebuiltCircuits {
    MicCircuit left;
    MicCircuit right;
    MicCircuit idle;
    float trim = 0.f;
    float rate = 0.f;
    uint8_t caps = 0;
    uint8_t feed = 0;
    uint8_t oversampling = 0;
    uint8_t consumed = 0;  // 1 once the audio thread took the circuits; the box then holds the old ones
};

struct RebuildSlot {
    std::mutex mutex;
    std::optional<PrebuiltCircuits> box;
};

// Background thread: builds the circuits for `request` and stores them in `slot`,
// freeing the previous box after the lock is released. Blocks on the slot's mutex.
void build_prebuilt(const RebuildRequest& request, RebuildSlot& slot);

}  // namespace qor::dsp
