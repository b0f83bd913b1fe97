// Parameter objects: the static declaration of a parameter (ParamSpec) and its live state
// (Param). Plain values are atomics, readable and writable from any thread; the smoother
// belongs to the audio thread alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/smoother.h"

namespace qor {

enum class ParamKind : uint8_t { Float, Integer, Choice, Boolean };

struct ParamChoice {
    const char* stored_id;  // written into saved state instead of the index
    const char* name;       // shown to host and user
};

using ValueToText = std::string (*)(double plain);
using TextToValue = std::optional<double> (*)(std::string_view text);

struct ParamSpec {
    const char* id;  // short string id; the host id is its hash
    const char* name;
    ParamKind kind;
    double min;
    double max;
    double default_value;
    double step;                 // 0 = none
    const char* unit;            // "" = none
    std::span<const ParamChoice> choices;
    double smoothing_seconds;    // 0 = not smoothed
    ValueToText to_text;         // null: the number and the unit
    TextToValue from_text;       // null: a number, optionally followed by the unit
    bool modulatable = false;    // Float only: the host may add an offset (never saved)
};

struct Param {
    const ParamSpec* spec = nullptr;
    uint32_t host_id = 0;
    std::atomic<float> value_float{0.f};    // Float parameters
    std::atomic<int32_t> value_index{0};    // Integer, Choice (index) and Boolean (0/1)
    std::atomic<float> mod_offset{0.f};     // host modulation in plain units; set by the audio thread
    LinearSmoother smoother;                // audio thread only; smoothed Float parameters
};

// The host's numeric id of a string id: h = h * 31 + byte (mod 2^32), top bit cleared.
uint32_t param_hash(std::string_view id);

bool is_discrete(const ParamSpec& spec);
// Clamped into the range; discrete kinds rounded to a whole index.
double clamp_plain(const ParamSpec& spec, double plain);
double to_normalized(const ParamSpec& spec, double plain);
double from_normalized(const ParamSpec& spec, double normalized);

// Current plain value as a double of any kind, and kind-specific reads. A float value reads as
// the shortest decimal that stands for it (0.8f as 0.8, not 0.800000011920929), so what the
// host sees stays inside the declared range and reads back as the same float.
double plain_value(const Param& p);
double normalized_value(const Param& p);
float float_value(const Param& p);
int32_t index_value(const Param& p);
bool bool_value(const Param& p);
// Stores a plain value, clamped into the range (infinities too). NaN is ignored. Returns whether it was stored.
bool set_plain_value(Param& p, double plain);
// The double of the shortest decimal text of a float; converting it back gives the float.
double host_double(float value);

// Modulation: an offset in plain units on top of the value, which alone is what the host reads,
// the state saves and the editor shows. The processing uses the effective value, the value
// plus the offset clamped into the range. Setting an offset of a parameter that is not
// modulatable, or NaN, is refused; infinities stop at the width of the range.
bool set_mod_offset(Param& p, double offset);
void clear_mod_offset(Param& p);
float effective_value(const Param& p);
bool set_normalized_value(Param& p, double normalized);

std::string value_to_text(const ParamSpec& spec, double plain);
// The plain value a text stands for, clamped into the range; no value when it does not parse.
std::optional<double> text_to_value(const ParamSpec& spec, std::string_view text);

// Choice lookups; -1 when absent.
int32_t choice_by_stored_id(const ParamSpec& spec, std::string_view stored_id);
int32_t choice_by_name(const ParamSpec& spec, std::string_view name);

// Parses a whole decimal number (surrounding white space allowed); none for anything else.
std::optional<double> parse_number(std::string_view text);
std::string_view trim(std::string_view text);

// The live parameters of one instance, in registration order.
struct ParamList {
    std::unique_ptr<Param[]> items;
    uint32_t count = 0;
};

ParamList make_param_list(std::span<const ParamSpec> specs);
// Index of the parameter with this host or string id; -1 when there is none.
int32_t find_by_host_id(const ParamList& list, uint32_t host_id);
int32_t find_by_id(const ParamList& list, std::string_view id);

}  // namespace qor
