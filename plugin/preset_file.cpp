/*
 * Turns a Preset into JSON text and reads such text back with full checking. Writing puts the
 * members in a fixed order and sorts the parameters by id, so their order in memory does not show
 * in the file. Reading goes from the strict JSON reader through a check of each known member to a
 * test for missing ones, and last compares format, plugin and version. The first problem ends the
 * reading with a message, and a Preset is returned only when all steps pass.
 */
#include "plugin/preset_file.h"

#include "framework/strict_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace qor::zelmor {
namespace {

std::string damaged(std::string_view description) { return "damaged preset: " + std::string(description); }

// The JSON library keeps unsigned and signed integers apart, and is_number_integer holds for both,
// so the unsigned case goes first. 4294967295 passes; 4294967296, -1 and 1.0 do not.
bool is_u32(const Json& v) {
    if (v.is_number_unsigned()) return v.get<Json::number_unsigned_t>() <= std::numeric_limits<uint32_t>::max();
    if (v.is_number_integer()) {
        auto i = v.get<Json::number_integer_t>();
        return i >= 0 && i <= int64_t(std::numeric_limits<uint32_t>::max());
    }
    return false;
}

// Here the unsigned case must come first: 18446744073709551615 read as a signed number would turn
// into -1 and pass.
bool is_i32(const Json& v) {
    if (v.is_number_unsigned()) return v.get<Json::number_unsigned_t>() <= uint64_t(std::numeric_limits<int32_t>::max());
    if (v.is_number_integer()) {
        auto i = v.get<Json::number_integer_t>();
        return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
    }
    return false;
}

// Empty when `stored` is a stored value: one member "f32" (a number), "i32" (a 32-bit
// integer), "bool" (true or false) or "string" (a text).
std::string stored_value_error(const std::string& id, const Json& stored) {
    const std::string what = "invalid stored value for `" + id + "`: ";
    // The size test also guards begin() below, which must not be read on an empty object. {"f32":
    // 0.5} passes, {"f32": 1, "i32": 1} does not.
    if (!stored.is_object() || stored.size() != 1) return what + "expected an object with one member";
    const auto member = stored.begin();
    const std::string& type = member.key();
    const Json& v = member.value();
    // Whole numbers are accepted as well, so {"f32": 1} is valid. Whether the plugin has a
    // parameter called `id` is not checked here.
    if (type == "f32") return v.is_number() ? "" : what + "`f32` needs a number";
    if (type == "i32") return is_i32(v) ? "" : what + "`i32` needs a 32-bit integer";
    if (type == "bool") return v.is_boolean() ? "" : what + "`bool` needs true or false";
    if (type == "string") return v.is_string() ? "" : what + "`string` needs a text";
    return what + "unknown type `" + type + "`, expected `f32`, `i32`, `bool` or `string`";
}

}  // namespace

std::string preset_file_text(const Preset& preset) {
    Json params = Json::object();
    if (preset.params.is_object()) {
        // Sorts pointers, because the keys inside a JSON object are const and its members cannot
        // be moved about. They point into `preset.params`, which stays unchanged meanwhile.
        std::vector<std::pair<const std::string*, const Json*>> sorted;
        for (const auto& [id, value] : preset.params.get_ref<const Json::object_t&>()) sorted.emplace_back(&id, &value);
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        auto& members = params.get_ref<Json::object_t&>();
        for (const auto& [id, value] : sorted) members.emplace_back(*id, *value);
    } else {
        // Anything but an object is written as it is; read_preset_text would refuse the resulting
        // text.
        params = preset.params;
    }
    Json root = Json::object();
    // Appending straight to the member list fixes the order in the file, so the order of these
    // calls is the layout.
    auto& members = root.get_ref<Json::object_t&>();
    members.emplace_back("format", preset.format);
    members.emplace_back("format_version", preset.format_version);
    members.emplace_back("plugin", preset.plugin);
    members.emplace_back("name", preset.name);
    members.emplace_back("category", preset.category);
    members.emplace_back("note", preset.note);
    members.emplace_back("params", std::move(params));
    // Text outside ASCII stays as UTF-8, and bytes that are not valid UTF-8 become replacement
    // characters; the library's default would throw on them.
    return root.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

Result<Preset> read_preset_text(std::string_view text, std::string_view plugin_id) {
    Result<Json> reading = read_json_strict(text);
    if (!reading) return fail(damaged(reading.error()));
    const Json& root = *reading;
    if (!root.is_object()) return fail(damaged("expected a JSON object"));

    // Members in the order of the text, then the required ones that are missing.
    Preset preset;
    // One flag for each required member. They are separate from the values because an empty string
    // in the text still counts as present.
    bool seen_format = false, seen_version = false, seen_plugin = false, seen_name = false, seen_params = false;
    for (const auto& member : root.get_ref<const Json::object_t&>()) {
        const std::string& key = member.first;
        const Json& value = member.second;
        // Stores the text and marks the member as seen, or returns the error. Optional members
        // pass no flag, so leaving them out is never reported.
        auto text_member = [&](std::string& out, bool* seen) -> std::string {
            if (!value.is_string()) return "invalid type for `" + key + "`: expected a string";
            out = value.get<std::string>();
            if (seen) *seen = true;
            return "";
        };
        // Stays empty for a key that none of the branches knows, so extra members are skipped
        // without an error.
        std::string error;
        if (key == "format") error = text_member(preset.format, &seen_format);
        else if (key == "plugin") error = text_member(preset.plugin, &seen_plugin);
        else if (key == "name") error = text_member(preset.name, &seen_name);
        else if (key == "category") error = text_member(preset.category, nullptr);
        else if (key == "note") error = text_member(preset.note, nullptr);
        else if (key == "format_version") {
            if (!is_u32(value)) error = "invalid type for `format_version`: expected an unsigned 32-bit integer";
            else preset.format_version = uint32_t(value.get<Json::number_unsigned_t>()), seen_version = true;
        } else if (key == "params") {
            if (!value.is_object()) {
                error = "invalid type for `params`: expected an object";
            } else {
                // Stops at the first bad value so that its message is not overwritten by a later
                // good one. The copy below still happens, but the error return after the branches
                // discards the preset.
                for (const auto& [id, stored] : value.get_ref<const Json::object_t&>()) {
                    error = stored_value_error(id, stored);
                    if (!error.empty()) break;
                }
                preset.params = value;
                seen_params = true;
            }
        }
        if (!error.empty()) return fail(damaged(error));
    }
    // The order decides which gap is named first: an empty object is reported as missing `format`,
    // though all five are absent.
    const std::pair<bool, const char*> required[] = {{seen_format, "format"},   {seen_version, "format_version"},
                                                     {seen_plugin, "plugin"},   {seen_name, "name"},
                                                     {seen_params, "params"}};
    for (const auto& [seen, name] : required)
        if (!seen) return fail(damaged(std::string("missing field `") + name + "`"));

    // From here the text is well formed but may not be meant for this plugin, so the messages lack
    // the "damaged preset" prefix. The format comes first, since the plugin and version mean
    // something only within it.
    if (preset.format != kPresetFormat) return fail("this is not a QOR preset");
    if (preset.plugin != plugin_id)
        return fail("this preset belongs to another plugin (" + preset.plugin + ")");
    // Equal and older versions pass. The preset keeps the version number it was read with, and
    // nothing is converted here.
    if (preset.format_version > kPresetFormatVersion)
        return fail("this preset is from a newer version of the plugin");
    return preset;
}

}  // namespace qor::zelmor
