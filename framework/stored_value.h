// One stored parameter value: an object with one member whose key names the type:
// {"f32": 6.0}, {"i32": 1}, {"bool": true}, {"string": "fe56001"} (a choice by stored id).
#pragma once

#include <optional>

#include "framework/json.h"
#include "framework/param.h"

namespace qor {

Json stored_value(const Param& p);
// The plain value a stored value gives a parameter (not yet clamped): "f32" and "i32" as a
// plain number, "bool" as 1 or 0, "string" only for choices, by exact stored id. None when
// the value does not fit the parameter.
std::optional<double> plain_from_stored(const ParamSpec& spec, const Json& stored);

}  // namespace qor
