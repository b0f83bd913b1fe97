// The fifteen host parameters in registration order, their choice lists and text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/param.h"

namespace qor::zelmor {

enum ParamIndex : uint32_t {
    kInput,
    kThresh,
    kOutput,
    kMix,
    kStep,
    kWeight,
    kRef,
    kLink,
    kCaps,
    kFeed,
    kTrim,
    kMicGain,
    kExt,
    kOs,
    kPower,
    kParamCount
};

std::span<const ParamSpec> parameter_specs();

// Choice lists, index order.
std::span<const ParamChoice> capsule_models();     // "caps"
std::span<const ParamChoice> feed_supplies();      // "feed"
std::span<const ParamChoice> control_weightings(); // "weight"

// Text forms shared by several parameters.
std::string db_text(double value);                    // "6.0 dB"; never "-0.0 dB"
std::string step_text(double value);                  // "-20.0 dB", above 20 "-inf"
std::optional<double> step_from_text(std::string_view text);
std::string os_text(double value);                    // "OFF", "2x", "4x"
std::optional<double> os_from_text(std::string_view text);

}  // namespace qor::zelmor
