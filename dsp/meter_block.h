// Readings the audio thread publishes once per block for the editor.
// Written with relaxed stores by the audio thread, read with atomic loads by the GUI
// thread; the two values may come from different blocks.
#pragma once

#include <atomic>

namespace qor::dsp {

struct MeterBlock {
    std::atomic<float> gain_reduction_db{0.f};  // 0 or negative, floor -120 dB
    std::atomic<float> lamp_current_ma{0.f};    // lamp current of gate_1, mA
};

}  // namespace qor::dsp
