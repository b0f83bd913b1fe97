/*
 * Joins the framework shell to the signal chain for one plug-in instance. Once activated, a
 * process call reads the parameters afresh, runs the chain and posts a rebuild request if the
 * chain left one; the queue's task then builds the result into the shared slot. The processor also
 * owns the meters and editor state that the accessors at the end hand out by reference, so those
 * references last only as long as it does.
 */
#include "module/instance.h"

#include <memory>

#include "dsp/signal_chain.h"
#include "framework/task_worker.h"
#include "plugin/descriptor.h"
#include "plugin/parameters.h"

namespace qor::zelmor {
namespace {

// Enough for any burst of configuration changes; the chain repeats a refused request.
constexpr size_t kRebuildQueueSize = 16;

class Processor final : public AudioProcessor {
public:
    // The task captures its own shared pointer, so the slot lives as long as the task can use it.
    // slot_ must stay declared before rebuilds_: members initialise in that order and the lambda
    // copies it.
    explicit Processor(PluginShell& shell)
        : shell_(shell),
          slot_(std::make_shared<dsp::RebuildSlot>()),
          rebuilds_(kRebuildQueueSize, [slot = slot_](const dsp::RebuildRequest& r) { dsp::build_prebuilt(r, *slot); }) {}

    uint32_t activate(double sample_rate, uint32_t, bool offline) override {
        // Offline the chain gets a null slot, so no background build reaches it that way.
        chain_ = dsp::activate_chain(float(sample_rate), settings(), offline ? nullptr : slot_);
        return dsp::latency(*chain_);
    }

    // The chain is kept until the next activate replaces it or the processor is destroyed.
    void deactivate() override {}

    void reset() override {
        if (chain_) dsp::reset(*chain_, settings());
    }

    void process(const AudioBlock& block) override {
        if (!chain_) return;
        ParamList& p = params(shell_);
        dsp::ChainSmoothers smoothers{&p.items[kMicGain].smoother, &p.items[kMix].smoother,
                                      &p.items[kInput].smoother, &p.items[kRef].smoother,
                                      &p.items[kOutput].smoother};
        // A mono sidechain has no second channel to point at, so null is passed for it.
        dsp::ChainBuffers buffers{block.main[0], block.main[1], block.frames,
                                  block.aux[0], block.aux_channels > 1 ? block.aux[1] : nullptr,
                                  block.aux_channels, block.frames};
        dsp::process(*chain_, settings(), smoothers, buffers, meters);
        if (auto request = dsp::take_request(*chain_))
            if (rebuilds_.try_post(*request)) request_worker_wake(shell_);
    }

    dsp::MeterBlock meters;
    EditorState editor_state;

private:
    // Leaves out mic gain, mix, input, ref and output, which process passes as smoothers instead.
    dsp::ChainSettings settings() const {
        const ParamList& p = params(shell_);
        dsp::ChainSettings s;
        s.thresh = effective_value(p.items[kThresh]);  // host modulation included
        s.step = effective_value(p.items[kStep]);
        s.weight = index_value(p.items[kWeight]);
        s.link = bool_value(p.items[kLink]);
        s.caps = index_value(p.items[kCaps]);
        s.feed = index_value(p.items[kFeed]);
        s.trim = float_value(p.items[kTrim]);
        s.ext = bool_value(p.items[kExt]);
        s.os = index_value(p.items[kOs]);
        s.power = bool_value(p.items[kPower]);
        return s;
    }

    PluginShell& shell_;
    std::shared_ptr<dsp::RebuildSlot> slot_;
    TaskQueue<dsp::RebuildRequest> rebuilds_;
    std::unique_ptr<dsp::SignalChain> chain_;
};

std::string save_editor_state(const void* ctx) {
    return editor_state_text(editor_size(*static_cast<const EditorState*>(ctx)));
}

// Text that does not parse leaves the current size as it is.
void load_editor_state(void* ctx, std::string_view text) {
    if (auto size = parse_editor_state(text)) set_editor_size(*static_cast<EditorState*>(ctx), *size);
}

// The cast holds because create_instance attaches this processor type and no other.
Processor& processor_of(const clap_plugin_t* plugin) {
    return static_cast<Processor&>(*processor_of(shell_of_plugin(plugin)));
}

}  // namespace

const clap_plugin_t* create_instance(const clap_host_t* host) {
    PluginShell* shell = create_plugin_shell(host, definition());
    auto processor = std::make_unique<Processor>(*shell);
    // Taken before the move and valid after it, as moving a unique_ptr leaves the object in place.
    Processor* raw = processor.get();
    add_persisted_field(*shell, {kEditorStateKey, save_editor_state, load_editor_state, &raw->editor_state});
    attach_processor(*shell, std::move(processor));
    return clap_plugin_of(*shell);
}

PluginShell& shell_of_instance(const clap_plugin_t* plugin) { return shell_of_plugin(plugin); }
EditorState& editor_state_of(const clap_plugin_t* plugin) { return processor_of(plugin).editor_state; }
const dsp::MeterBlock& meters_of(const clap_plugin_t* plugin) { return processor_of(plugin).meters; }

}  // namespace qor::zelmor
