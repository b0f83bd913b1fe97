#include "plugin/presets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <random>

#include "framework/host_state.h"
#include "framework/stored_value.h"
#include "plugin/descriptor.h"
#include "plugin/parameters.h"
#include "plugin/platform.h"
#include "plugin/unicode_text.h"

namespace qor::zelmor {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxNameLength = 64;  // Unicode scalar values
// Parameters a preset never changes: the user's oversampling, sidechain and power settings.
constexpr std::array<std::string_view, 3> kKeptByPresets = {"os", "ext", "power"};
// Names under which a file opens a device instead on Windows, also with any extension.
constexpr std::array<std::u32string_view, 28> kDeviceNames = {
    U"con",  U"prn",  U"aux",  U"nul",  U"com1", U"com2", U"com3", U"com4", U"com5", U"com6",
    U"com7", U"com8", U"com9", U"com\u00b9", U"com\u00b2", U"com\u00b3", U"lpt1", U"lpt2", U"lpt3", U"lpt4",
    U"lpt5", U"lpt6", U"lpt7", U"lpt8", U"lpt9", U"lpt\u00b9", U"lpt\u00b2", U"lpt\u00b3"};
constexpr double kApplyThreshold = double(1e-7f);
constexpr std::string_view kExtension = ".json";
// What a temporary file's name adds to the preset name at most: "." before, ".json.%08x.tmp" after.
constexpr size_t kLongestTemporaryTail = 1 + kExtension.size() + 13;

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// A path's text as valid UTF-8 (bytes that are not become U+FFFD).
std::string utf8_of(const fs::path& path) {
    std::u8string text = path.u8string();
    return encode_utf8(decode_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
}

bool is_forbidden(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

template <typename Predicate>
void trim_ends(std::u32string& text, Predicate drop) {
    auto first = std::find_if_not(text.begin(), text.end(), drop);
    auto last = std::find_if_not(text.rbegin(), std::reverse_iterator(first), drop).base();
    text = std::u32string(first, last);
}

bool is_device_name(std::u32string_view text) {
    std::u32string stem(text.substr(0, text.find(U'.')));
    for (char32_t& c : stem)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return std::find(kDeviceNames.begin(), kDeviceNames.end(), stem) != kDeviceNames.end();
}

// Appends the presets of one folder to `out`; remembers its sub-folders when `folders` is given.
void scan_folder(const fs::path& folder, const std::string& category, std::vector<PresetEntry>& out,
                 std::vector<fs::path>* folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& item = *it;
        std::error_code type_error;
        if (folders && item.is_directory(type_error)) {
            // A linked folder is no category: what is in it lies outside the preset folder.
            if (!item.is_symlink(type_error)) folders->push_back(item.path());
            continue;
        }
        if (item.path().extension() != ".json" || !item.is_regular_file(type_error)) continue;
        auto preset = read_preset_file(item.path());
        if (!preset) continue;
        std::string display_name = utf8_of(item.path().stem());
        if (display_name.empty()) display_name = preset->name;
        out.push_back({std::move(display_name), category, std::move(*preset), item.path(), true});
    }
}

// `text` cut to at most `max_bytes` bytes at a character boundary, without the spaces and dots
// the cut may leave at its end.
std::string fit_file_name(std::string text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // text[n] continues a character
    std::u32string cut = decode_utf8(std::string_view(text).substr(0, n));
    while (!cut.empty() && (cut.back() == U'.' || is_white_space(cut.back()))) cut.pop_back();
    return encode_utf8(cut);
}

bool is_inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

std::expected<fs::path, std::string> write_temporary_file(const fs::path& folder, const std::string& name,
                                                          std::string_view text) {
    // The plain name is taken when free. Something already there (an interrupted save, a save of
    // the same name by another instance right now, a planted link) is left alone: the file goes
    // to a name of its own instead, so no save ever writes into another's file. The name is cut
    // so that even the longest of these fits the system's limit.
    const std::string stem = "." + fit_file_name(name, kMaxFileNameBytes - kLongestTemporaryTail) + ".json";
    fs::path path = folder / path_from_utf8(stem + ".tmp");
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        auto written = write_new_file(path, text);
        if (written) return path;
        if (!written.error().exists || attempt == 16) return std::unexpected(written.error().text);
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(random()));
        path = folder / path_from_utf8(stem + suffix);
    }
}

}  // namespace

fs::path preset_folder() {
    // A relative $APPDATA would name a different folder in every host's working folder.
    const auto appdata = environment_text("APPDATA");
    fs::path base = appdata ? path_from_utf8(*appdata) : fs::path();
    if (!base.is_absolute()) {
        if (auto data = user_data_folder()) base = *data;
        else base = private_temporary_folder();
    }
    return base / "QOR" / "ZEL-MOR" / "presets";
}

const PresetEntry& factory_preset() {
    static const PresetEntry factory = [] {
        ParamList defaults = make_param_list(parameter_specs());
        Preset p{kPresetFormat, kPresetFormatVersion, kPluginId, "Init", "Init", "Factory setting.",
                 stored_params(defaults)};
        return PresetEntry{"Init", "Init", std::move(p), std::nullopt, false};
    }();
    return factory;
}

std::vector<PresetEntry> list_presets(const fs::path& folder) {
    std::vector<PresetEntry> user;
    std::vector<fs::path> folders;
    scan_folder(folder, kDefaultCategory, user, &folders);
    for (const fs::path& sub : folders) {
        std::string category = utf8_of(sub.filename());
        if (!category.empty() && category.front() != '.') scan_folder(sub, category, user, nullptr);
    }
    struct Key {
        std::string category, name;
    };
    std::vector<std::pair<Key, PresetEntry>> keyed;
    for (PresetEntry& e : user) keyed.push_back({{lower_case(e.category), lower_case(e.display_name)}, std::move(e)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.category != b.first.category) return a.first.category < b.first.category;
        return a.first.name < b.first.name;
    });
    std::vector<PresetEntry> list;
    list.reserve(keyed.size() + 1);
    list.push_back(factory_preset());
    for (auto& [key, entry] : keyed) list.push_back(std::move(entry));
    return list;
}

std::expected<fs::path, std::string> save_preset(const fs::path& folder, std::string_view name,
                                                 std::string_view category, const Json& params) {
    return save_preset(folder, name, category, params, replace_file);
}

std::expected<fs::path, std::string> save_preset(const fs::path& folder, std::string_view name,
                                                 std::string_view category, const Json& params, RenameStep rename) {
    const std::string clean_name = sanitize_preset_name(name);
    if (clean_name.empty()) return std::unexpected("the preset needs a name");
    std::string clean_category = sanitize_preset_name(category);
    if (clean_category.empty()) clean_category = kDefaultCategory;

    // Names of many-byte characters can pass the system's limit within 64 characters.
    const std::string file_name = fit_file_name(clean_name, kMaxFileNameBytes - kExtension.size());
    clean_category = fit_file_name(clean_category, kMaxFileNameBytes);

    // The shared temporary folder is used only through this user's own folder in it.
    if (const fs::path own = private_temporary_folder(); is_inside(folder, own)) {
        if (auto made = make_private_folder(own); !made) return std::unexpected("preset folder: " + made.error());
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("preset folder: " + ec.message());
    // The category folder is made here, never reached through a link that could lead outside.
    const fs::path target_folder = folder / path_from_utf8(clean_category);
    auto made = make_plain_folder(target_folder);
    if (!made) return std::unexpected("preset folder: " + made.error());
    auto fail = [&](const std::string& why) {
        if (*made) remove_empty_folder(target_folder);  // a new category that got no preset
        return std::unexpected("writing the file: " + why);
    };

    Preset preset{kPresetFormat, kPresetFormatVersion, kPluginId, file_name, clean_category, "", params};
    auto temporary = write_temporary_file(target_folder, file_name, preset_file_text(preset));
    if (!temporary) return fail(temporary.error());

    const fs::path target = target_folder / path_from_utf8(file_name + std::string(kExtension));
    if (auto renamed = rename(*temporary, target); !renamed) {
        (void)remove_file(*temporary);
        return fail(renamed.error());
    }
    return target;
}

std::expected<void, std::string> delete_preset(const PresetEntry& entry) {
    if (!entry.user || !entry.path) return std::unexpected("a factory preset cannot be deleted");
    if (auto removed = remove_file(*entry.path); !removed) return std::unexpected(removed.error());
    remove_empty_folder(entry.path->parent_path());
    return {};
}

std::expected<Preset, std::string> parse_preset(std::string_view text) {
    return read_preset_text(text, kPluginId);
}

std::expected<Preset, std::string> read_preset_file(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > kMaxPresetFileBytes) return std::unexpected("the file is larger than 1 MiB");
    auto text = read_small_file(path, kMaxPresetFileBytes);
    if (!text) return std::unexpected("the file cannot be read");
    return parse_preset(*text);
}

Json current_params(const PluginShell& shell) {
    // The shell offers its parameters only mutably; they are only read here.
    return stored_params(params(const_cast<PluginShell&>(shell)));
}

Json applied_params(const Json& current, const Preset& preset) {
    Json values = current;
    auto overlay = [&values](const Json& from) {
        if (!from.is_object()) return;
        for (const auto& [id, stored] : from.items()) {
            if (std::find(kKeptByPresets.begin(), kKeptByPresets.end(), id) != kKeptByPresets.end()) continue;
            auto slot = values.find(id);
            if (slot != values.end()) *slot = stored;
        }
    };
    overlay(factory_preset().preset.params);
    overlay(preset.params);
    return values;
}

void apply_preset(PluginShell& shell, const PresetEntry& entry) {
    ParamList& list = params(shell);
    const Json values = applied_params(stored_params(list), entry.preset);
    for (uint32_t i = 0; i < list.count; ++i) {
        const Param& p = list.items[i];
        auto stored = values.find(p.spec->id);
        if (stored == values.end()) continue;
        std::optional<double> plain = plain_from_stored(*p.spec, *stored);
        if (!plain) continue;
        double normalized = to_normalized(*p.spec, *plain);
        if (!(std::fabs(normalized - normalized_value(p)) >= kApplyThreshold)) continue;
        begin_gesture(shell, i);
        set_gesture_value(shell, i, normalized);
        end_gesture(shell, i);
    }
}

std::string sanitize_preset_name(std::string_view text) {
    std::u32string name = decode_utf8(text);
    trim_ends(name, is_white_space);
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    std::replace_if(name.begin(), name.end(), is_forbidden, U'_');
    trim_ends(name, [](char32_t c) { return c == U' ' || c == U'.' || is_white_space(c); });
    if (is_device_name(name)) name.insert(name.begin(), U'_');
    return encode_utf8(name);
}

}  // namespace qor::zelmor
