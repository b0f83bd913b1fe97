// Keeps subsonic energy and DC off the processed signal.
//
// The microphone circuit's resistance follows the envelope of what it hears, and a hard
// driven preamp shifts its bias; both put energy between a few hertz and 30 Hz on the
// circuit path, most of which its gentle 20 Hz high-pass lets through. The subsonic filter
// takes the sum of the circuit path and the direct path, before the soft limit: a
// sixth-order elliptic high-pass, flat within +-0.05 dB from 28 Hz up and at least 50 dB
// down below 20.7 Hz, computed in double precision. Filtering both paths alike keeps their
// balance where they overlap (a kick drum's fundamental comes largely through the direct
// path); filtering only one of them shifted its phase against the other and took up to
// 4 dB out of a kick between 60 and 120 Hz.
//
// The soft limit and the output clip turn an asymmetric waveform into DC. A high-pass
// after the clip would lift the peaks over its ceiling, so a slow servo around the clip
// shifts the clip's input instead: the output keeps its ceiling and loses its DC. Where
// the clip is linear the servo is a second-order Butterworth high-pass at 3 Hz; its
// integral part follows the slow drift of the carbon element's heating without lag.
//
// Everything here is allocation-free and belongs to the audio thread.
#pragma once

#include <array>

namespace qor::dsp {

constexpr double subsonic_edge_hz = 28.0;   // passband edge; 0.1 dB ripple above it
constexpr double clip_servo_hz = 3.0;       // corner of the DC servo around the output clip

struct SubsonicSection {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Coefficients for one host rate; shared by both channels.
struct SubsonicFilter {
    std::array<SubsonicSection, 3> sections{};
};

// States of one channel (transposed direct form II, two per section).
struct SubsonicState {
    std::array<double, 6> s{};
};

// The filter for host rate `rate` (Hz). At rates too low for a 28 Hz edge the edge is held
// at 0.45 x rate, so the design stays stable at any rate.
SubsonicFilter design_subsonic_filter(double rate);
// |H| at freq Hz for the rate the filter was designed for.
double subsonic_magnitude(const SubsonicFilter& filter, double freq, double rate);

// One sample. A state that turned non-finite starts again from zero.
float process(const SubsonicFilter& filter, SubsonicState& state, float x);

// DC servo around the output clip: the clip sees its input minus `offset`; after each
// sample `step` moves the offset by the clip's output.
struct ClipServo {
    double offset = 0.0;
    double integral = 0.0;
};
struct ClipServoGains {
    double proportional = 0.0;  // sqrt(2) w0 / rate
    double integral = 0.0;      // (w0 / rate)^2
};
ClipServoGains clip_servo_gains(double rate);
inline void step(ClipServo& servo, const ClipServoGains& gains, float clip_output) {
    servo.integral += gains.integral * double(clip_output);
    servo.offset += gains.proportional * double(clip_output) + servo.integral;
}

}  // namespace qor::dsp
