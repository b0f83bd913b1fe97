// What the tests know about the fixture plug-in (fixture_plugin.cpp).
#pragma once

#include <cstdint>

#include "tools/host/param_hash.h"

namespace qor::fixture {

constexpr const char* plugin_id = "org.qor-plugin.fixture";
constexpr std::uint32_t gain_id = host::param_hash("gain");  // dB, -24 ... 24, text "-6.0 dB"
constexpr std::uint32_t side_id = host::param_hash("side");  // adds the sidechain; "On"/"Off"
constexpr std::uint32_t thread_report_id = 99;  // output event value: 1 audio thread + 2 main thread
constexpr std::uint32_t latency = 7;

}  // namespace qor::fixture
