#include "dsp/signal_chain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "circuit/portable/portable_math.h"
#include "dsp/denormals.h"
#include "dsp/makeup_gain.h"

namespace qor::dsp {

namespace {

constexpr uint32_t ring_mask = ring_size - 1;
constexpr float db_to_ln = 0.115129255f;  // ln(10) / 20
constexpr float not_set = std::numeric_limits<float>::quiet_NaN();

// Levels of the per-sample path.
constexpr float mic_rel_scale = 0.177827939f;       // 10^(-15 / 20): mic_rel is 1 at the default "MIC GAIN" of 15 dB
constexpr float direct_path_gain = 0.37680003f;     // -8.48 dB, the direct path against the input
constexpr float wet_path_gain = 0.85f;              // -1.41 dB, the circuit path after its high-pass
// The detector's scale: 0 dBFS stands for "ref" dBu, shifted down by 10 dB and 9 dB and up
// by the 0.79 dB of detector_ref_scale.
constexpr float detector_ref_offset_db = 10.f;
constexpr float detector_ref_headroom_db = 9.f;
constexpr float detector_ref_scale = 1.0954393f;
constexpr float idle_silence = 3e-8f;               // idle reference below this counts as settled
constexpr float key_limit = 8.f;                    // the sidechain key is clamped to +-8
// Soft limit of the summed paths: linear up to the knee, tanh above it, never past the ceiling.
constexpr float soft_limit_knee = 4.f;
constexpr float soft_limit_span = 4.f;              // ceiling - knee
constexpr float soft_limit_ceiling = 8.f;
// Output clip: knee -3 dBFS, ceiling -0.1 dBFS.
constexpr float clip_knee = 0.707946f;
constexpr float clip_span = 0.280606985f;           // ceiling - knee
constexpr float clip_ceiling = 0.988553f;
// 20 Hz high-pass: w0 = 2 pi 20 / rate, Q = 1 / sqrt(2).
constexpr float high_pass_w = 125.663712f;          // 2 pi x 20 Hz
constexpr float high_pass_max_w0 = 3.f;             // below pi, so the design stays stable
constexpr float sqrt_2 = 1.41421354f;
constexpr float per_9600 = 0.00010416667f;          // 1 / 9600: the largest alignment delay, 5 / 48000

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
    const float extra = std::round(rate * per_9600);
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

inline float soft_limit(float s) {
    if (!std::isfinite(s)) return 0.f;
    const float a = std::fabs(s);
    if (a <= soft_limit_knee) return s;
    const float over = (a - soft_limit_knee) * (1.f / soft_limit_span);
    return std::copysign(std::min(soft_limit_knee + soft_limit_span * portable::tanh(over), soft_limit_ceiling), s);
}

inline float output_clip(float y) {
    if (!std::isfinite(y)) return 0.f;
    const float a = std::fabs(y);
    if (a <= clip_knee) return y;
    return std::copysign(std::min(clip_knee + clip_span * portable::tanh((a - clip_knee) / clip_span), clip_ceiling), y);
}

inline float sanitize_key(float k) {
    if (!std::isfinite(k)) return 0.f;
    return std::clamp(k, -key_limit, key_limit);
}

void update_gate_config(SignalChain& c, const ChainSettings& settings) {
    const GateConfig gate_config = make_gate_config(settings);
    if (same_gate_config(gate_config, c.gate_config)) return;
    set_config(c.gate_1, gate_config);
    set_config(c.gate_2, gate_config);
    c.gate_config = gate_config;
}

// Real time, a change not yet fading: its request leaves at the end of this block, so
// rebuilt circuits can come in with the next block at the earliest. The fade-out waits
// and ends with this block instead of leaving the rest of it silent.
void hold_fade_for_block(SignalChain& c, uint32_t frames) {
    c.fade_hold = 0;
    if (c.rebuild_slot && c.crossfade == 1.f && !requests_built(c)) {
        const uint32_t fade_samples = uint32_t(std::ceil(1.f / c.fade_out_step)) + 1;
        if (frames > fade_samples) c.fade_hold = frames - fade_samples;
    }
}

// ---- Stages of the per-sample path --------------------------------------------------
// Each owns its state (in the chain, or in the block's Gains) and is inlined into the loop.

struct Stereo {
    float l, r;
};

// The sample's smoothed parameters and the gains they give. The exponentials follow the
// smoothed values and are worked out again only when one moved.
struct Gains {
    float micgain_seen = not_set, input_seen = not_set, ref_seen = not_set, output_seen = not_set;
    float mic = 0.f, in = 0.f, ref = 0.f, out = 0.f;  // linear; ref: the detector's scale
    float mix = 0.f;
};

inline void step_gains(Gains& g, const ChainSmoothers& smoothers) {
    const float micgain = next(*smoothers.micgain);
    g.mix = next(*smoothers.mix);
    const float input = next(*smoothers.input);
    const float ref = next(*smoothers.ref);
    const float output = next(*smoothers.output);
    if (micgain != g.micgain_seen) {
        g.micgain_seen = micgain;
        g.mic = portable::exp(micgain * db_to_ln);
    }
    if (input != g.input_seen) {
        g.input_seen = input;
        g.in = portable::exp(input * db_to_ln);
    }
    if (ref != g.ref_seen) {
        g.ref_seen = ref;
        g.ref = portable::exp((ref - detector_ref_offset_db - detector_ref_headroom_db) * db_to_ln) * detector_ref_scale;
    }
    if (output != g.output_seen) {
        g.output_seen = output;
        g.out = portable::exp(output * db_to_ln);
    }
}

// Key of sample i, sanitised; a mono key feeds both sides, past its end it is silence.
inline Stereo read_key(uint32_t i, uint32_t key_frames, const float* key_l, const float* key_r) {
    Stereo key{0.f, 0.f};
    if (i < key_frames) {
        key.l = sanitize_key(key_l[i]);
        key.r = key_r != nullptr ? sanitize_key(key_r[i]) : key.l;
    }
    return key;
}

// What the input rings give back for the sample just written: the direct path and the dry
// signal.
struct RingTaps {
    Stereo direct, dry;
};

// Writes key and input at ring_pos, reads the direct path (L_max + D back) and the dry
// signal (L_tot back) and moves ring_pos on.
inline RingTaps step_input_rings(SignalChain& c, Stereo key, Stereo x, float g_in, uint32_t align) {
    const uint32_t p = c.ring_pos;
    c.ring_key_l[p] = key.l;
    c.ring_key_r[p] = key.r;
    c.ring_in_l[p] = x.l;
    c.ring_in_r[p] = x.r;
    const uint32_t direct_at = (p + ring_size - c.latency_max - align) & ring_mask;
    const uint32_t dry_at = (p + ring_size - c.latency_total) & ring_mask;
    RingTaps taps;
    taps.direct.l = c.ring_in_l[direct_at] * g_in * direct_path_gain * c.mic_rel;
    taps.direct.r = c.ring_in_r[direct_at] * g_in * direct_path_gain * c.mic_rel;
    taps.dry = {c.ring_in_l[dry_at], c.ring_in_r[dry_at]};
    c.ring_pos = (p + 1) & ring_mask;
    return taps;
}

// Power ramp (10 ms full travel) and the circuit path's gain glide (150 ms). Any non-finite
// gain restarts the glide at its target, so it cannot stick.
inline void step_path_gains(SignalChain& c, float power_target, float wet_target) {
    c.power_ramp += std::clamp(power_target - c.power_ramp, -c.power_step, c.power_step);
    c.wet_gain = std::isfinite(c.wet_gain) ? c.wet_gain + (wet_target - c.wet_gain) * c.wet_gain_coef : wet_target;
}

// Circuit path after the idle reference: 20 Hz high-pass and the path's gain.
inline float wet_path(const SignalChain& c, std::array<float, 2>& hpf_state, float circuit) {
    return high_pass(c, hpf_state, circuit) * c.wet_gain * wet_path_gain;
}

// The subsonic filter takes both paths alike, so that where they overlap (the direct path
// carries much of a kick's fundamental) their sum keeps its balance; then the soft limit.
inline float summed_paths(const SignalChain& c, SubsonicState& state, float direct, float wet) {
    return soft_limit(process(c.subsonic, state, direct + wet));
}

// The gate's detector signal: the summed paths, or the key L_max back (so that it lines up
// with the circuit path) at the input gain.
inline Stereo detector_signal(const SignalChain& c, bool ext, uint32_t p, float g_in, Stereo sum) {
    if (!ext) return sum;
    const uint32_t key_at = (p + ring_size - c.latency_max) & ring_mask;
    return {c.ring_key_l[key_at] * g_in, c.ring_key_r[key_at] * g_in};
}

// Gate gain applied to the summed paths: one gate on the louder detector when linked,
// one per channel otherwise. gate_gain receives the gain the meter reads.
inline Stereo gated(SignalChain& c, bool link, Stereo detect, float g_ref, Stereo sum, double& gate_gain) {
    if (link) {
        const double g = process(c.gate_1, double(linked_detector(detect.l, detect.r) * g_ref));
        gate_gain = g;
        return {float(double(sum.l) * g), float(double(sum.r) * g)};
    }
    const double g1 = process(c.gate_1, double(detect.l * g_ref));
    const double g2 = process(c.gate_2, double(detect.r * g_ref));
    gate_gain = (g1 + g2) * 0.5;
    return {float(double(sum.l) * g1), float(double(sum.r) * g2)};
}

// Output gain and clip; the servo takes the clip output's DC off the clip's input, so the
// ceiling holds.
inline float clipped_output(ClipServo& servo, const ClipServoGains& gains, float gated, float g_out) {
    const float out = output_clip(gated * g_out - float(servo.offset));
    step(servo, gains, out);
    return out;
}

// Writes the cross-faded output at ring position p and reads it back aligned with the dry
// signal (L_tot - L_max - D later).
inline Stereo step_output_rings(SignalChain& c, uint32_t p, uint32_t align, Stereo out) {
    const float fade = crossfade_gain(c.crossfade);
    c.ring_out_l[p] = out.l * fade;
    c.ring_out_r[p] = out.r * fade;
    const uint32_t wet_at = (p + ring_size + c.latency_max + align - c.latency_total) & ring_mask;
    return {c.ring_out_l[wet_at], c.ring_out_r[wet_at]};
}

// Dry/wet mix, then the power ramp between dry and mixed; a non-finite result is silence.
inline float mixed(float dry, float wet, float mix, float power_ramp) {
    const float y = dry + (dry + (wet - dry) * mix - dry) * power_ramp;
    return std::isfinite(y) ? y : 0.f;
}

void publish(const SignalChain& c, MeterBlock& meter) {
    meter.gain_reduction_db.store(c.gain_reduction_db, std::memory_order_relaxed);
    meter.lamp_current_ma.store(float(lamp_current(c.gate_1) * 1000.0), std::memory_order_relaxed);
}

}  // namespace

float gain_reduction_db(double gain) { return float(20.0 * portable::log10(std::max(gain, 1e-6))); }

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
    c.wet_gain_coef = 1.f - portable::exp(-1.f / (0.15f * sr));
    c.trim_coef = 1.f - portable::exp(-32.f / (0.15f * sr));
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
    const float w0 = std::min(high_pass_w / sr, high_pass_max_w0);
    const float cw = portable::cos(w0);
    const float alpha = portable::sin(w0) / sqrt_2;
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
        // The old circuits stay in the box; the background thread frees them. The new ones
        // skip at rest as the old ones did.
        for (MicCircuit* built : {&box->left, &box->right, &box->idle}) built->skip_at_rest = c.circuit_l.skip_at_rest;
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
    update_gate_config(c, settings);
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
    hold_fade_for_block(c, frames);

    Gains g;
    double gate_gain = c.gate_gain_last;

    for (uint32_t i = 0; i < frames; ++i) {
        step_gains(g, smoothers);
        c.mic_rel = g.mic * mic_rel_scale;

        const Stereo key = read_key(i, key_frames, key_l, key_r);
        const float x_l = left[i];
        const float x_r = right[i];
        const uint32_t p = c.ring_pos;
        const uint32_t align = c.align_delay[c.caps_built];
        const RingTaps taps = step_input_rings(c, key, {x_l, x_r}, g.in, align);

        step_configuration(c);
        step_trim_glide(c);
        step_path_gains(c, power_target, g.mic * makeup);

        const std::array<float, 2> circuits =
            process_pair(c.conv_l, c.conv_r, x_l * g.in, x_r * g.in, c.circuit_l, c.circuit_r);
        float circuit_l = circuits[0], circuit_r = circuits[1];
        if (c.idle_count != 0) {
            const float idle = process(c.conv_idle, 0.f, c.circuit_idle);
            circuit_l -= idle;
            circuit_r -= idle;
            --c.idle_count;
            if (c.trim_glide != c.trim_requested || std::fabs(idle) > idle_silence) c.idle_count = c.idle_hold;
        }

        const Stereo sum = {summed_paths(c, c.subsonic_l, taps.direct.l, wet_path(c, c.hpf_state_l, circuit_l)),
                            summed_paths(c, c.subsonic_r, taps.direct.r, wet_path(c, c.hpf_state_r, circuit_r))};
        const Stereo detect = detector_signal(c, ext, p, g.in, sum);
        const Stereo gate_out = gated(c, link, detect, g.ref, sum, gate_gain);
        const Stereo out = {clipped_output(c.clip_servo_l, c.clip_servo_gains, gate_out.l, g.out),
                            clipped_output(c.clip_servo_r, c.clip_servo_gains, gate_out.r, g.out)};
        const Stereo wet = step_output_rings(c, p, align, out);
        left[i] = mixed(taps.dry.l, wet.l, g.mix, c.power_ramp);
        right[i] = mixed(taps.dry.r, wet.r, g.mix, c.power_ramp);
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
