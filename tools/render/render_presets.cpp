/*
 * Turns ZEL-MOR presets into parameter values for a loaded plug-in, and a plug-in's values into a
 * saved preset. Both ways pass through a map from parameter id to stored value: `plugin_params`
 * fills it from the live plug-in, and `preset_values` lays a preset over it and converts the
 * outcome back to plain values. `run_preset_commands` loads a plug-in of its own to save from, so
 * it needs no render set up around it.
 */
#include "tools/render/render_presets.h"

#include <cstdio>

#include "framework/host_state.h"
#include "framework/stored_value.h"
#include "plugin/descriptor.h"
#include "plugin/parameters.h"
#include "plugin/presets.h"

namespace qor::render {
namespace fs = std::filesystem;
namespace {

using host::fail;

// The parameter specs used here are ZEL-MOR's own, so another plug-in is refused before its values
// are read against them.
host::Status expect_zelmor(const host::LoadedPlugin& p) {
    if (p.description.id != zelmor::kPluginId)
        return fail("presets are ZEL-MOR's; the plug-in loaded is " + p.description.id);
    return host::done();
}

// The loaded plug-in's values as the plug-in's own parameter map (id -> stored value).
host::Result<Json> plugin_params(const host::LoadedPlugin& p) {
    // The linked specs say which parameters to read and the plug-in supplies the values. If it
    // lacks one of these ids the whole read fails, rather than giving a map with gaps.
    ParamList list = make_param_list(zelmor::parameter_specs());
    for (uint32_t i = 0; i < list.count; ++i) {
        const char* id = list.items[i].spec->id;
        const host::ParamInfo* info = host::find_param(p, id);
        if (!info) return fail(std::string("the plug-in has no parameter \"") + id + "\"");
        auto value = host::get_param_value(p, info->id);
        if (!value) return fail(value.error());
        set_plain_value(list.items[i], *value);
    }
    return stored_params(list);
}

// An existing file wins over a preset of the same name. Otherwise CATEGORY/NAME matches at once,
// while bare NAME matches are collected to the end of the list, so that a name used in two
// categories is reported and not silently resolved to the first.
host::Result<zelmor::Preset> find_preset(const fs::path& folder, const std::string& name_or_file) {
    std::error_code ec;
    // With `ec` a path that cannot be examined counts as no file instead of throwing.
    if (fs::is_regular_file(name_or_file, ec)) {
        auto preset = zelmor::read_preset_file(name_or_file);
        if (!preset) return fail(preset.error());
        return std::move(*preset);
    }
    std::vector<zelmor::PresetEntry> by_name;
    for (zelmor::PresetEntry& e : zelmor::list_presets(folder)) {
        if (e.category + "/" + e.display_name == name_or_file) return std::move(e.preset);
        if (e.display_name == name_or_file) by_name.push_back(std::move(e));
    }
    if (by_name.size() == 1) return std::move(by_name[0].preset);
    if (by_name.empty()) return fail("no preset file or preset named \"" + name_or_file + "\" in " + folder.string());
    return fail("several presets are named \"" + name_or_file + "\"; give CATEGORY/NAME (--list-presets shows them)");
}

}  // namespace

host::Result<std::vector<host::ParamValue>> preset_values(const host::LoadedPlugin& p, const fs::path& folder,
                                                          const std::string& name_or_file) {
    if (auto zelmor = expect_zelmor(p); !zelmor) return fail(zelmor.error());
    auto preset = find_preset(folder, name_or_file);
    if (!preset) return fail(preset.error());
    auto current = plugin_params(p);
    if (!current) return fail(current.error());
    // The current values are the base, which is how "os", "ext" and "power" can keep what the
    // plug-in has now.
    const Json values = zelmor::applied_params(*current, *preset);
    std::vector<host::ParamValue> out;
    for (const ParamSpec& spec : zelmor::parameter_specs()) {
        auto stored = values.find(spec.id);
        // A parameter missing from the map, or whose stored value does not convert, is left out,
        // so the caller sends nothing for it.
        if (stored == values.end()) continue;
        // find_param is used without a check here; it relies on plugin_params having failed above
        // for an id the plug-in lacks.
        if (auto plain = plain_from_stored(spec, *stored))
            out.push_back({host::find_param(p, spec.id)->id, clamp_plain(spec, *plain)});
    }
    return out;
}

std::string preset_list_text(const fs::path& folder) {
    std::string text;
    for (const zelmor::PresetEntry& e : zelmor::list_presets(folder))
        text += e.category + "/" + e.display_name + "  " + (e.path ? e.path->string() : "(factory)") + "\n";
    return text;
}

// Saving comes before listing, so with both options the new preset can show up in the list. An
// error on the way returns before anything is saved or listed.
host::Status run_preset_commands(const RenderOptions& o) {
    const fs::path folder = zelmor::preset_folder();
    if (!o.save_preset.empty()) {
        auto loaded = host::load_plugin(o.plugin_path);
        if (!loaded) return fail(loaded.error());
        host::LoadedPlugin& p = **loaded;
        if (auto zelmor = expect_zelmor(p); !zelmor) return fail(zelmor.error());
        if (!o.preset.empty()) {
            auto values = preset_values(p, folder, o.preset);
            if (!values) return fail("--preset " + o.preset + ": " + values.error());
            for (const host::ParamValue& v : *values)
                if (auto set = host::set_param_value(p, v.id, v.value); !set) return fail(set.error());
        }
        // Applied after --preset, so a single setting overrides the preset's value for the same
        // parameter.
        for (const ParamSetting& s : o.settings)
            if (auto set = host::set_param_text(p, s.id, s.value); !set)
                return fail("--set " + s.id + "=" + s.value + ": " + set.error());
        // Read back from the plug-in, so the preset stores the values it reports and not the texts
        // typed on the command line.
        auto params = plugin_params(p);
        if (!params) return fail(params.error());
        // CATEGORY/NAME: the category ends at the first slash (a name cannot hold one anyway).
        const auto slash = o.save_preset.find('/');
        // "Bass/Warm" gives category "Bass" and name "Warm"; a plain "Warm" leaves the category
        // empty.
        const std::string category = slash == std::string::npos ? "" : o.save_preset.substr(0, slash);
        const std::string name = slash == std::string::npos ? o.save_preset : o.save_preset.substr(slash + 1);
        auto saved = zelmor::save_preset(folder, name, category, *params);
        if (!saved) return fail(saved.error());
        std::printf("saved:    %s\n", saved->string().c_str());
    }
    if (o.list_presets) std::fputs(preset_list_text(folder).c_str(), stdout);
    return host::done();
}

}  // namespace qor::render
