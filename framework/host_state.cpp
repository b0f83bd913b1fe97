/*
 * Turns parameters and extra text fields into one JSON text and back. Saving reads the live values
 * directly into the object. Loading first collects what it can read into local lists, and only
 * then sets the parameters and after them the fields, so a refused text leaves the instance as it
 * was.
 */
#include "framework/host_state.h"

#include <algorithm>
#include <vector>

#include "framework/json.h"
#include "framework/strict_json.h"
#include "framework/stored_value.h"

namespace qor {

Json stored_params(const ParamList& params) {
    std::vector<const Param*> sorted;
    for (uint32_t i = 0; i < params.count; ++i) sorted.push_back(&params.items[i]);
    // Json keeps insertion order, so this sort decides the key order in the text. The string_view
    // makes the comparison go by characters; two bare pointers would compare addresses.
    std::sort(sorted.begin(), sorted.end(),
              [](const Param* a, const Param* b) { return std::string_view(a->spec->id) < b->spec->id; });
    Json values = Json::object();
    for (const Param* p : sorted) values[p->spec->id] = stored_value(*p);
    return values;
}

std::string save_host_state(const ParamList& params, std::span<const PersistedField> fields,
                            std::string_view version) {
    Json state = Json::object();
    state["version"] = std::string(version);
    state["params"] = stored_params(params);
    // ordered_map stores its members in a vector, so adding another member to state while texts is
    // in use could leave this reference dangling.
    Json& texts = state["fields"] = Json::object();
    for (const PersistedField& f : fields) texts[f.key] = f.save(f.ctx);
    return state.dump();
}

std::expected<void, std::string> load_host_state(ParamList& params, std::span<const PersistedField> fields,
                                                 std::string_view text) {
    Result<Json> reading = read_json_strict(text);
    if (!reading) return fail("the state is not valid JSON: " + reading.error());
    const Json& state = *reading;
    if (!state.is_object()) return std::unexpected("the state is not a JSON object");
    auto values = state.find("params");
    if (values == state.end() || !values->is_object()) return std::unexpected("the state has no parameters");

    struct Change {
        uint32_t index;
        double plain;
    };
    std::vector<Change> changes;
    // The loop follows the text, not the list: a parameter missing from the text keeps its current
    // value and does not return to its default.
    for (const auto& [id, stored] : values->items()) {
        int32_t index = find_by_id(params, id);
        if (index < 0) continue;
        if (auto plain = plain_from_stored(*params.items[index].spec, stored))
            changes.push_back({uint32_t(index), *plain});
    }
    std::vector<std::pair<const PersistedField*, std::string>> field_texts;
    // Unlike "params", "fields" may be missing or of another type; the parameters are then still
    // applied.
    if (auto texts = state.find("fields"); texts != state.end() && texts->is_object()) {
        for (const PersistedField& f : fields) {
            auto t = texts->find(f.key);
            if (t != texts->end() && t->is_string()) field_texts.emplace_back(&f, t->get<std::string>());
        }
    }

    for (const Change& c : changes) set_plain_value(params.items[c.index], c.plain);
    for (auto& [f, t] : field_texts) f->load(f->ctx, t);
    return {};
}

}  // namespace qor
