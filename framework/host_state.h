// The state handed to the host: one compact JSON object
// {"version":…,"params":{id: stored value, … in ascending byte order},"fields":{key: text, …}}.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "framework/param.h"

namespace qor {

// A value persisted with the host state beside the parameters, as a text of its own.
struct PersistedField {
    const char* key;
    std::string (*save)(const void* ctx);
    void (*load)(void* ctx, std::string_view text);  // ignores a text it cannot read
    void* ctx;
};

// Every parameter as a stored value, keys in ascending byte order: the state's "params"
// (also what a preset stores).
Json stored_params(const ParamList& params);

std::string save_host_state(const ParamList& params, std::span<const PersistedField> fields,
                            std::string_view version);

// Parses first and applies only a state that reads as a whole: every listed parameter is set
// (clamped), unknown ids and values of the wrong type are skipped, and each field's text goes
// to its reader. A text that is not such an object, or that gives a member twice, is refused
// with nothing applied.
std::expected<void, std::string> load_host_state(ParamList& params, std::span<const PersistedField> fields,
                                                 std::string_view text);

}  // namespace qor
