// The render loop: feeds whole buffers to a plug-in block by block on an audio thread of its
// own, with parameter events at their sample positions, while the calling (main) thread
// serves the plug-in's main-thread callbacks and reports progress.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/host/clap_host.h"

namespace qor::render {

struct TimedValue {
    std::uint64_t frame = 0;  // position in the render
    host::ParamValue value;
};

struct RenderPlan {
    std::vector<host::ParamValue> initial;  // set before activation (apply_initial_values)
    std::vector<TimedValue> changes;        // any order
    std::uint32_t block_size = 512;         // fixed size (the last block may be shorter)
    bool random_blocks = false;             // sizes 1 ... max_random_block instead
    std::uint64_t random_start = 1;
    bool paced = false;                     // block k no sooner than k blocks of audio after the start
};

// Channels of equal length; `input` and `output` have two, `sidechain` none, one or two.
struct RenderBuffers {
    std::vector<std::vector<float>> input;
    std::vector<std::vector<float>> sidechain;
    std::vector<std::vector<float>> output;
};

struct RenderResult {
    std::uint64_t frames = 0;
    double process_seconds = 0;  // wall time spent inside process calls only
};

// Hands `plan.initial` to the inactive plug-in through params.flush, so that the activation
// builds everything from these values and the first sample is already processed with them:
// nothing glides from the defaults and no setting is changed while processing.
host::Status apply_initial_values(host::LoadedPlugin& p, const RenderPlan& plan);

// Largest block `plan` produces; activate the plug-in with this maximum and a minimum of 1.
std::uint32_t max_block_size(const RenderPlan& plan);

// The plug-in must be active. Starts processing on a new thread, renders every input frame
// into `buffers.output` (sized here) and stops processing. `progress(frames_done)` runs on the
// calling thread now and then and once at the end.
host::Result<RenderResult> render(host::LoadedPlugin& p, const RenderPlan& plan, RenderBuffers& buffers,
                                  const std::function<void(std::uint64_t)>& progress);

}  // namespace qor::render
