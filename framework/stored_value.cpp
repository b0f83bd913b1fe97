/*
 * Converts a parameter to a JSON object with one member and back to a plain number. Going out, the
 * parameter's kind picks the key; coming back, the key and the JSON type of its value decide the
 * reading, and the spec matters only for choices.
 */
#include "framework/stored_value.h"

namespace qor {

Json stored_value(const Param& p) {
    Json v = Json::object();
    switch (p.spec->kind) {
        case ParamKind::Float: v["f32"] = float_value(p); break;
        case ParamKind::Integer: v["i32"] = index_value(p); break;
        case ParamKind::Boolean: v["bool"] = bool_value(p); break;
        case ParamKind::Choice: {
            // Choices count from the spec's minimum: with min 1, value 3 is entry 2. A value below
            // min wraps to a huge size_t and so takes the plain-number branch.
            size_t i = size_t(index_value(p) - int32_t(p.spec->min));
            if (i < p.spec->choices.size())
                v["string"] = p.spec->choices[i].stored_id;
            else
                v["i32"] = index_value(p);
            break;
        }
    }
    return v;
}

std::optional<double> plain_from_stored(const ParamSpec& spec, const Json& stored) {
    if (!stored.is_object() || stored.size() != 1) return std::nullopt;
    auto member = stored.begin();
    const std::string& key = member.key();
    const Json& value = member.value();
    if ((key == "f32" || key == "i32") && value.is_number()) {
        // An integer must be written as one: {"i32": 1.0} is refused, {"f32": 6} accepted.
        if (key == "i32" && value.is_number_float()) return std::nullopt;
        double v = value.get<double>();
        if (std::isnan(v)) return std::nullopt;
        return v;
    }
    if (key == "bool" && value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (key == "string" && value.is_string() && spec.kind == ParamKind::Choice) {
        int32_t i = choice_by_stored_id(spec, value.get_ref<const std::string&>());
        if (i >= 0) return spec.min + i;
    }
    return std::nullopt;
}

}  // namespace qor
