#include "dsp/signal_chain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/denormals.h"
#include "dsp/makeup_gain.h"

namespace qor::dsp {

namespace {

constexpr uint32_t ring_mask = ring_size - 1;
constexpr float db_to_ln = 0.115129255f;  // ln(10) / 20
constexpr float not_set = std::numeric_limits<float>::quiet_NaN();

// Rates no host can mean are mended so that every step, coefficient and sample count
// below stays finite and fits its integer: non-finite or below 1 Hz becomes 48 kHz,
// anything above 100 MHz is held there.
float usable_rate(float sample_rate) {
    if (!std::isfinite(sample_rate) || sample_rate < 1.f) return 48000.f;
    return std::min(sample_rate, 1.0e8f);
}

// round(rate / 9600), the largest alignment delay; capped so that L_tot stays inside the
// 512-sample rings (the cap only bites above about 3.2 MHz).
uint32_t extra_latency(float rate, uint32_t latency_max) {
    const float extra = std::round(rate * 0.00010416667f);
    return uint32_t(std::min(extra, float(ring_mask - latency_max)));
}

uint8_t read_caps(int32_t v) { return v >= 0 && v < capsule_count ? uint8_t(v) : 0; }
uint8_t read_feed(int32_t v) { return v >= 0 && v < feed_count ? uint8_t(v) : 0; }
uint8_t read_oversampling(int32_t v) { return v <= 0 ? 0 : v == 1 ? 1 : 2; }

GateConfig make_gate_config(const ChainSettings& s) {
    GateConfig config;
    config.finite = s.step <= 20.f ? 1 : 0;
    config.step = s.step;
    config.threshold = double(s.thresh) - 10.0;
    config.aux_1 = 0.0;
    config.aux_2 = 0.0;
    config.weighted = s.weight == 1 ? 1 : 0;
    return config;
}

// Above 20 dB the step value does not matter (the closed gate is fully off).
bool same_gate_config(const GateConfig& a, const GateConfig& b) {
    if (a.threshold != b.threshold || a.weighted != b.weighted || a.aux_1 != b.aux_1 || a.aux_2 != b.aux_2)
        return false;
    if (a.finite == 0 && b.finite == 0) return true;
    return a.finite == b.finite && a.step == b.step;
}

void read_requests(SignalChain& c, const ChainSettings& s) {
    c.caps_requested = read_caps(s.caps);
    c.feed_requested = read_feed(s.feed);
    c.trim_requested = s.trim;
    c.oversampling_requested = read_oversampling(s.os);
}

bool requests_built(const SignalChain& c) {
    return c.caps_requested == c.caps_built && c.feed_requested == c.feed_built &&
           c.oversampling_requested == c.oversampling_built;
}

void configure_circuits(SignalChain& c, uint8_t caps, uint8_t feed, float trim) {
    const MicCircuitConfig config = make_mic_config(caps, feed, trim);
    configure(c.circuit_l, config);
    configure(c.circuit_r, config);
    configure(c.circuit_idle, config);
}

void set_circuit_rates(SignalChain& c, float circuit_rate_hz) {
    set_rate(c.circuit_l, circuit_rate_hz);
    set_rate(c.circuit_r, circuit_rate_hz);
    set_rate(c.circuit_idle, circuit_rate_hz);
}

// Configuration state, once per sample: fade in when the circuits match the request, otherwise post the
// request (repeated every quarter second while unanswered), fade out and, at zero level,
// try to bring the circuits in.
void step_configuration(SignalChain& c) {
    if (requests_built(c)) {
        if (c.crossfade < 1.f) {
            c.wait_count = 0;
            c.crossfade = std::min(c.crossfade + c.fade_in_step, 1.f);
        }
        return;
    }
    if (c.rebuild_slot) {
        const RebuildRequest wanted{c.trim_requested, c.rate, c.caps_requested, c.feed_requested,
                                    c.oversampling_requested};
        const RebuildRequest& pending = c.request_pending;
        if (pending.oversampling == no_request || pending.caps != wanted.caps || pending.feed != wanted.feed ||
            pending.oversampling != wanted.oversampling) {
            c.request_pending = c.request_to_send = wanted;
            c.wait_count = 0;
        } else if (c.wait_count != 0 && c.wait_count % c.repost_period == 0) {
            c.request_pending = c.request_to_send = wanted;
        }
    }
    if (c.fade_hold != 0) {
        --c.fade_hold;
        return;
    }
    c.crossfade -= c.fade_out_step;
    if (c.crossfade <= 0.f) {
        c.crossfade = 0.f;
        if (c.wait_count != std::numeric_limits<uint32_t>::max()) ++c.wait_count;
        apply_configuration(c, false);
    }
}

// Trim glide: every 32 samples the circuits move toward the requested trim; the idle
// reference then runs to cancel the shift of their operating point.
void step_trim_glide(SignalChain& c) {
    if ((c.ring_pos & 31) != 0 || c.trim_glide == c.trim_requested) return;
    c.trim_glide += (c.trim_requested - c.trim_glide) * c.trim_coef;
    if (std::fabs(c.trim_glide - c.trim_requested) < 0.0001f) c.trim_glide = c.trim_requested;
    configure_circuits(c, c.caps_built, c.feed_built, c.trim_glide);
    c.idle_count = c.idle_hold;
}

// 20 Hz high-pass, transposed direct form II. A non-finite input would otherwise stay in
// the state for good, so such a state restarts from zero.
inline float high_pass(const SignalChain& c, std::array<float, 2>& s, float x) {
    const float y = c.hpf_b0 * x + s[0];
    s[0] = c.hpf_b1 * x - c.hpf_a1 * y + s[1];
    s[1] = c.hpf_b2 * x - c.hpf_a2 * y;
    if (!std::isfinite(s[0]) || !std::isfinite(s[1])) s = {0.f, 0.f};
    return y;
}

// Soft limit of the summed paths: linear up to 4, tanh knee above, ceiling 8.
inline float soft_limit(float s) {
    if (!std::isfinite(s)) return 0.f;
    const float a = std::fabs(s);
    if (a <= 4.f) return s;
    return std::copysign(std::min(4.f + 4.f * std::tanh((a - 4.f) * 0.25f), 8.f), s);
}

// Output clip: knee -3 dBFS, ceiling -0.1 dBFS.
inline float output_clip(float y) {
    constexpr float knee = 0.707946f;
    constexpr float span = 0.280606985f;
    if (!std::isfinite(y)) return 0.f;
    const float a = std::fabs(y);
    if (a <= knee) return y;
    return std::copysign(std::min(knee + span * std::tanh((a - knee) / span), 0.988553f), y);
}

inline float sanitize_key(float k) {
    if (!std::isfinite(k)) return 0.f;
    return std::clamp(k, -8.f, 8.f);
}

void publish(const SignalChain& c, MeterBlock& meter) {
    meter.gain_reduction_db.store(c.gain_reduction_db, std::memory_order_relaxed);
    meter.lamp_current_ma.store(float(lamp_current(c.gate_1) * 1000.0), std::memory_order_relaxed);
}

}  // namespace

float gain_reduction_db(double gain) { return float(20.0 * std::log10(std::max(gain, 1e-6))); }

uint32_t latency_for_rate(float sample_rate) {
    const float rate = usable_rate(sample_rate);
    const uint32_t latency_max = latency_max_for_rate(rate);
    return latency_max + extra_latency(rate, latency_max);
}

uint32_t latency(const SignalChain& chain) { return chain.latency_total; }

std::unique_ptr<SignalChain> activate_chain(float sample_rate, const ChainSettings& settings,
                                            std::shared_ptr<RebuildSlot> slot) {
    auto chain = std::make_unique<SignalChain>();
    SignalChain& c = *chain;
    const float sr = usable_rate(sample_rate);
    c.rate = sr;
    read_requests(c, settings);

    // Circuits and converters start as built for "2x"; a different option is applied below.
    const RateCode start_code = code_for_option(sr, 1);
    c.latency_max = latency_max_for_rate(sr);
    const MicCircuitConfig config = make_mic_config(c.caps_requested, c.feed_requested, c.trim_requested);
    for (MicCircuit* circuit : {&c.circuit_l, &c.circuit_r, &c.circuit_idle}) {
        *circuit = build_mic_circuit(sr, config);
        set_rate(*circuit, circuit_rate(sr, start_code));
    }
    for (RateConverter* conv : {&c.conv_l, &c.conv_r, &c.conv_idle}) {
        *conv = new_rate_converter(start_code);
        set_latency_max(*conv, c.latency_max);
    }
    c.caps_built = c.caps_requested;
    c.feed_built = c.feed_requested;
    c.oversampling_built = 1;

    c.gate_config = make_gate_config(settings);
    c.gate_1 = new_opto_gate(sr, c.gate_config);
    c.gate_2 = new_opto_gate(sr, c.gate_config);

    c.idle_hold = uint32_t(std::floor(0.05f * sr));
    c.fade_out_step = 1.f / (0.005f * sr);
    c.fade_in_step = 1.f / (0.02f * sr);
    c.power_step = 1.f / (0.01f * sr);
    c.wet_gain_coef = 1.f - std::exp(-1.f / (0.15f * sr));
    c.trim_coef = 1.f - std::exp(-32.f / (0.15f * sr));
    const uint32_t extra = extra_latency(sr, c.latency_max);
    c.latency_total = c.latency_max + extra;
    // The output ring's delay L_tot - L_max - D must not go negative: D is capped at the
    // extra latency, which rounding of the two products could otherwise undercut.
    for (uint32_t k = 0; k < c.align_delay.size(); ++k)
        c.align_delay[k] = std::min(uint32_t(std::round(capsule_models[k].align_delay_48k / 48000.f * sr)), extra);
    c.wait_limit = uint32_t(std::floor(sr));
    c.repost_period = std::max<uint32_t>(1, c.wait_limit / 4);

    // 20 Hz high-pass, Q = 1/sqrt(2) (bilinear biquad). w0 is held below pi so that the
    // design stays stable even at host rates under 45 Hz.
    const float w0 = std::min(125.663712f / sr, 3.f);
    const float cw = std::cos(w0);
    const float alpha = std::sin(w0) / 1.41421354f;
    const float a0 = 1.f + alpha;
    c.hpf_b0 = (1.f + cw) * 0.5f / a0;
    c.hpf_b1 = -(1.f + cw) / a0;
    c.hpf_b2 = (1.f + cw) * 0.5f / a0;
    c.hpf_a1 = -2.f * cw / a0;
    c.hpf_a2 = (1.f - alpha) / a0;
    c.subsonic = design_subsonic_filter(double(sr));
    c.clip_servo_gains = clip_servo_gains(double(sr));

    c.crossfade = 1.f;
    c.power_ramp = 1.f;
    c.wet_gain = not_set;
    c.mic_rel = 1.f;
    c.trim_glide = c.trim_requested;
    c.wait_count = 0;
    c.idle_count = 0;

    apply_configuration(c, true);
    c.power_ramp = settings.power ? 1.f : 0.f;
    c.rebuild_slot = std::move(slot);
    return chain;
}

void apply_configuration(SignalChain& c, bool force) {
    if (requests_built(c)) return;
    const bool os_changed = c.oversampling_requested != c.oversampling_built;
    if (!force && c.rebuild_slot && c.wait_count < c.wait_limit) {
        RebuildSlot& slot = *c.rebuild_slot;
        std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        std::optional<PrebuiltCircuits>& box = slot.box;
        if (!box || box->consumed != 0 || box->caps != c.caps_requested || box->feed != c.feed_requested ||
            box->oversampling != c.oversampling_requested || box->rate != c.rate)
            return;
        // The old circuits stay in the box; the background thread frees them.
        std::swap(c.circuit_l, box->left);
        std::swap(c.circuit_r, box->right);
        std::swap(c.circuit_idle, box->idle);
        box->consumed = 1;
        c.trim_glide = box->trim;
    } else {
        const bool model_changed = c.caps_requested != c.caps_built || c.feed_requested != c.feed_built;
        // A trim still gliding would otherwise be marked done while the circuits keep the
        // old value (a change of oversampling alone does not re-tune them).
        const bool trim_changed = c.trim_glide != c.trim_requested;
        c.trim_glide = c.trim_requested;
        if (model_changed || trim_changed)
            configure_circuits(c, c.caps_requested, c.feed_requested, c.trim_requested);
        if (os_changed) set_circuit_rates(c, circuit_rate(c.rate, code_for_option(c.rate, c.oversampling_requested)));
    }

    c.caps_built = c.caps_requested;
    c.feed_built = c.feed_requested;
    if (os_changed) {
        const RateCode code = code_for_option(c.rate, c.oversampling_requested);
        set_code(c.conv_l, code);
        set_code(c.conv_r, code);
        set_code(c.conv_idle, code);
    }
    c.oversampling_built = c.oversampling_requested;
    c.wait_count = 0;
    c.request_pending.oversampling = no_request;
    c.idle_count = 0;
    c.hpf_state_l = {0.f, 0.f};
    c.hpf_state_r = {0.f, 0.f};
    c.wet_gain = not_set;
}

void reset(SignalChain& c, const ChainSettings& settings) {
    read_requests(c, settings);
    apply_configuration(c, true);
    c.crossfade = 1.f;
    c.fade_hold = 0;
    reset(c.circuit_l);
    reset(c.circuit_r);
    reset(c.circuit_idle);
    clear(c.conv_l);
    clear(c.conv_r);
    clear(c.conv_idle);
    c.idle_count = 0;
    reset(c.gate_1, c.gate_config);
    reset(c.gate_2, c.gate_config);
    c.hpf_state_l = {0.f, 0.f};
    c.hpf_state_r = {0.f, 0.f};
    c.subsonic_l = c.subsonic_r = SubsonicState{};
    c.clip_servo_l = c.clip_servo_r = ClipServo{};
    for (auto* ring : {&c.ring_in_l, &c.ring_in_r, &c.ring_key_l, &c.ring_key_r, &c.ring_out_l, &c.ring_out_r})
        ring->fill(0.f);
    c.wet_gain = not_set;
    c.gain_reduction_db = 0.f;
    c.gate_gain_last = 1.0;
}

std::optional<RebuildRequest> take_request(SignalChain& c) {
    if (c.request_to_send.oversampling == no_request) return std::nullopt;
    const RebuildRequest request = c.request_to_send;
    c.request_to_send.oversampling = no_request;
    return request;
}

void process(SignalChain& c, const ChainSettings& settings, const ChainSmoothers& smoothers,
             const ChainBuffers& buffers, MeterBlock& meter) {
    const FlushToZeroScope flush_to_zero;

    // Once per block: gate settings, requests, makeup gain, key, power and link.
    const GateConfig gate_config = make_gate_config(settings);
    if (!same_gate_config(gate_config, c.gate_config)) {
        set_config(c.gate_1, gate_config);
        set_config(c.gate_2, gate_config);
        c.gate_config = gate_config;
    }
    read_requests(c, settings);
    const float makeup = makeup_gain(c.caps_requested, c.feed_requested, c.trim_requested);
    const bool ext = settings.ext;
    const bool key_present = ext && buffers.key_channels >= 1 && buffers.key_left != nullptr;
    const float* key_l = key_present ? buffers.key_left : nullptr;
    const float* key_r = key_present && buffers.key_channels >= 2 ? buffers.key_right : nullptr;
    const uint32_t key_frames = key_present ? buffers.key_frames : 0;
    const float power_target = settings.power ? 1.f : 0.f;
    const bool link = settings.link;

    float* left = buffers.left;
    float* right = buffers.right;
    const uint32_t frames = left != nullptr && right != nullptr ? buffers.frames : 0;
    // Real time, a change not yet fading: its request leaves at the end of this block, so
    // rebuilt circuits can come in with the next block at the earliest. The fade-out waits
    // and ends with this block instead of leaving the rest of it silent.
    c.fade_hold = 0;
    if (c.rebuild_slot && c.crossfade == 1.f && !requests_built(c)) {
        const uint32_t fade_samples = uint32_t(std::ceil(1.f / c.fade_out_step)) + 1;
        if (frames > fade_samples) c.fade_hold = frames - fade_samples;
    }
    const uint32_t latency_max = c.latency_max;
    const uint32_t latency_total = c.latency_total;

    // The exponentials follow the smoothed values and are recomputed only when they move.
    float micgain_seen = not_set, input_seen = not_set, ref_seen = not_set, output_seen = not_set;
    float g_mic = 0.f, g_in = 0.f, g_ref = 0.f, g_out = 0.f;
    double gate_gain = c.gate_gain_last;

    for (uint32_t i = 0; i < frames; ++i) {
        const float micgain = next(*smoothers.micgain);
        const float mix = next(*smoothers.mix);
        const float input = next(*smoothers.input);
        const float ref = next(*smoothers.ref);
        const float output = next(*smoothers.output);
        if (micgain != micgain_seen) {
            micgain_seen = micgain;
            g_mic = std::exp(micgain * db_to_ln);
        }
        if (input != input_seen) {
            input_seen = input;
            g_in = std::exp(input * db_to_ln);
        }
        if (ref != ref_seen) {
            ref_seen = ref;
            g_ref = std::exp((ref - 10.f - 9.f) * db_to_ln) * 1.0954393f;
        }
        if (output != output_seen) {
            output_seen = output;
            g_out = std::exp(output * db_to_ln);
        }
        c.mic_rel = g_mic * 0.177827939f;

        // Key, sanitised; a mono key feeds both sides, past its end it is silence.
        float key_left = 0.f, key_right = 0.f;
        if (i < key_frames) {
            key_left = sanitize_key(key_l[i]);
            key_right = key_r != nullptr ? sanitize_key(key_r[i]) : key_left;
        }
        const uint32_t p = c.ring_pos;
        c.ring_key_l[p] = key_left;
        c.ring_key_r[p] = key_right;

        const float x_l = left[i];
        const float x_r = right[i];
        c.ring_in_l[p] = x_l;
        c.ring_in_r[p] = x_r;

        const uint32_t align = c.align_delay[c.caps_built];
        const uint32_t direct_at = (p + ring_size - latency_max - align) & ring_mask;
        const float direct_l = c.ring_in_l[direct_at] * g_in * 0.37680003f * c.mic_rel;
        const float direct_r = c.ring_in_r[direct_at] * g_in * 0.37680003f * c.mic_rel;
        const uint32_t dry_at = (p + ring_size - latency_total) & ring_mask;
        const float dry_l = c.ring_in_l[dry_at];
        const float dry_r = c.ring_in_r[dry_at];
        c.ring_pos = (p + 1) & ring_mask;

        step_configuration(c);
        step_trim_glide(c);

        c.power_ramp += std::clamp(power_target - c.power_ramp, -c.power_step, c.power_step);
        const float wet_target = g_mic * makeup;
        // Any non-finite value restarts the glide at its target, so it cannot stick.
        c.wet_gain = std::isfinite(c.wet_gain) ? c.wet_gain + (wet_target - c.wet_gain) * c.wet_gain_coef
                                               : wet_target;

        float circuit_l = process(c.conv_l, x_l * g_in, c.circuit_l);
        float circuit_r = process(c.conv_r, x_r * g_in, c.circuit_r);
        if (c.idle_count != 0) {
            const float idle = process(c.conv_idle, 0.f, c.circuit_idle);
            circuit_l -= idle;
            circuit_r -= idle;
            --c.idle_count;
            if (c.trim_glide != c.trim_requested || std::fabs(idle) > 3e-8f) c.idle_count = c.idle_hold;
        }

        const float wet_l = high_pass(c, c.hpf_state_l, circuit_l) * c.wet_gain * 0.85f;
        const float wet_r = high_pass(c, c.hpf_state_r, circuit_r) * c.wet_gain * 0.85f;
        // The subsonic filter takes both paths alike, so that where they overlap (the direct
        // path carries much of a kick's fundamental) their sum keeps its balance.
        const float sum_l = soft_limit(process(c.subsonic, c.subsonic_l, direct_l + wet_l));
        const float sum_r = soft_limit(process(c.subsonic, c.subsonic_r, direct_r + wet_r));

        float detect_l = sum_l, detect_r = sum_r;
        if (ext) {
            const uint32_t key_at = (p + ring_size - latency_max) & ring_mask;
            detect_l = c.ring_key_l[key_at] * g_in;
            detect_r = c.ring_key_r[key_at] * g_in;
        }
        float gated_l, gated_r;
        if (link) {
            const double g = process(c.gate_1, double(linked_detector(detect_l, detect_r) * g_ref));
            gated_l = float(double(sum_l) * g);
            gated_r = float(double(sum_r) * g);
            gate_gain = g;
        } else {
            const double g1 = process(c.gate_1, double(detect_l * g_ref));
            const double g2 = process(c.gate_2, double(detect_r * g_ref));
            gated_l = float(double(sum_l) * g1);
            gated_r = float(double(sum_r) * g2);
            gate_gain = (g1 + g2) * 0.5;
        }

        // The servo takes the clip output's DC off the clip's input, so the ceiling holds.
        const float out_l = output_clip(gated_l * g_out - float(c.clip_servo_l.offset));
        const float out_r = output_clip(gated_r * g_out - float(c.clip_servo_r.offset));
        step(c.clip_servo_l, c.clip_servo_gains, out_l);
        step(c.clip_servo_r, c.clip_servo_gains, out_r);
        const float fade = crossfade_gain(c.crossfade);
        c.ring_out_l[p] = out_l * fade;
        c.ring_out_r[p] = out_r * fade;

        const uint32_t wet_at = (p + ring_size + latency_max + align - latency_total) & ring_mask;
        const float wet_aligned_l = c.ring_out_l[wet_at];
        const float wet_aligned_r = c.ring_out_r[wet_at];
        float mixed_l = dry_l + (dry_l + (wet_aligned_l - dry_l) * mix - dry_l) * c.power_ramp;
        float mixed_r = dry_r + (dry_r + (wet_aligned_r - dry_r) * mix - dry_r) * c.power_ramp;
        if (!std::isfinite(mixed_l)) mixed_l = 0.f;
        if (!std::isfinite(mixed_r)) mixed_r = 0.f;
        left[i] = mixed_l;
        right[i] = mixed_r;
    }

    // The reading only reaches the meter at the end of the block, so the logarithm of the
    // last sample's gain is all that is needed.
    if (frames != 0) {
        c.gate_gain_last = gate_gain;
        c.gain_reduction_db = gain_reduction_db(gate_gain);
    }
    publish(c, meter);
}

}  // namespace qor::dsp
