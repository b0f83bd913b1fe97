#include "dsp/rebuild.h"

#include <type_traits>

#include "dsp/models.h"
#include "dsp/rate_converter.h"

namespace qor::dsp {

static_assert(std::is_trivially_copyable_v<RebuildRequest>);

void build_prebuilt(const RebuildRequest& request, RebuildSlot& slot) {
    const uint8_t caps = request.caps < capsule_count ? request.caps : 0;
    const uint8_t feed = request.feed < feed_count ? request.feed : 0;
    const uint8_t option = request.oversampling < 2 ? request.oversampling : 2;
    const float rate = circuit_rate(request.rate, code_for_option(request.rate, option));
    const MicCircuitConfig config = make_mic_config(caps, feed, request.trim);

    // The three circuits start identical (same settings, same operating point): one is
    // built, the others are copies of it.
    std::optional<PrebuiltCircuits> fresh{std::in_place};
    fresh->left = build_mic_circuit_at(request.rate, rate, config);
    fresh->right = fresh->left;
    fresh->idle = fresh->left;
    fresh->trim = request.trim;
    fresh->rate = request.rate;
    fresh->caps = caps;
    fresh->feed = feed;
    fresh->oversampling = option;
    fresh->consumed = 0;

    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.box.swap(fresh);
    }
    // `fresh` now holds the previous box and frees it here, outside the lock.
}

}  // namespace qor::dsp
