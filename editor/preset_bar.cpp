// The top bar: browsing, loading, saving and deleting presets with the toolkit's standard widgets.
#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "editor/frame_parts.h"
#include "editor/preset_browser.h"
#include "framework/plugin_shell.h"

namespace qor::editor {
namespace {

// Only A–Z are folded and other bytes must match exactly, so "Bass" equals "bass" but "Ä" and "ä"
// differ. category_list relies on this to merge spellings.
bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The result points into ui.presets and is null without a valid selection. It dangles once reread
// replaces the list, so callers fetch it again after a change.
const zelmor::PresetEntry* selected(const EditorUiState& ui) {
    if (!ui.selected_preset || *ui.selected_preset >= ui.presets.size()) return nullptr;
    return &ui.presets[*ui.selected_preset];
}

// The parameters, the selection and the shown category change together here. An armed delete is
// disarmed as well, so that the second click cannot hit a different preset from the first.
void load_entry(Frame& f, size_t i) {
    if (i >= f.ui.presets.size()) return;
    zelmor::apply_preset(*f.binding.shell, f.ui.presets[i]);
    f.ui.selected_preset = i;
    f.ui.current_category = f.ui.presets[i].category;
    f.ui.delete_armed = false;
    f.ui.message.clear();
}

// Replaces the whole vector: entry pointers from before become invalid and an index may name
// another entry. Callers set selected_preset anew right afterwards.
void reread(Frame& f) { f.ui.presets = zelmor::list_presets(f.binding.preset_folder); }

// Factory entries of the same name are passed over, and the comparison is exact.
std::optional<size_t> first_user_entry(const EditorUiState& ui, const std::string& category, const std::string& name) {
    for (size_t i = 0; i < ui.presets.size(); ++i)
        if (ui.presets[i].user && ui.presets[i].category == category && ui.presets[i].display_name == name) return i;
    return std::nullopt;
}

void message_label(Frame& f) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    // The text goes through "%s" because an error message may itself contain percent signs.
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(col(kMessageOrange)), "%s", f.ui.message.c_str());
    note_item(f.session, "message", f.ui.message);
}

// Widgets run from left to right within one frame, and each may change the selection or the list.
// Hence sel is fetched again after such a step, before the next widget reads it.
void browser(Frame& f) {
    EditorUiState& ui = f.ui;
    const zelmor::PresetEntry* sel = selected(ui);

    ImGui::SetNextItemWidth(90);
    bool category_open = ImGui::BeginCombo("##category", ui.current_category.c_str());
    note_item(f.session, "category", ui.current_category);
    if (category_open) {
        // The choice is only remembered inside the popup and acted on after EndCombo, so the
        // category compared in the loop stays the same for all its rows.
        std::optional<std::string> chosen;
        for (const std::string& c : category_list(ui.presets)) {
            if (ImGui::Selectable((c + "##category-item").c_str(), c == ui.current_category)) chosen = c;
            note_item(f.session, "category:" + c, c, true, c == ui.current_category);
        }
        ImGui::EndCombo();
        if (chosen) {
            auto it = std::find_if(ui.presets.begin(), ui.presets.end(),
                                   [&](const zelmor::PresetEntry& e) { return e.category == *chosen; });
            if (it != ui.presets.end()) {
                load_entry(f, size_t(it - ui.presets.begin()));
            } else {
                // Reached only for the "User" that category_list appends when no entry has it. The
                // category is then shown empty and the sound stays as it is.
                ui.current_category = *chosen;
                ui.selected_preset.reset();
            }
            sel = selected(ui);
        }
    }

    ImGui::SameLine();
    ImGui::SetNextItemWidth(230);
    const std::string shown = sel ? sel->display_name : "\u2014";
    bool preset_open = ImGui::BeginCombo("##preset", shown.c_str());
    note_item(f.session, "preset", shown);
    if (preset_open) {
        std::optional<size_t> chosen;
        for (size_t i = 0; i < ui.presets.size(); ++i) {
            const zelmor::PresetEntry& e = ui.presets[i];
            if (e.category != ui.current_category) continue;
            const std::string text = entry_label(e);
            bool is_selected = ui.selected_preset == i;
            // The index in the hidden "##" part of the label keeps the widget IDs apart when two
            // presets have the same name.
            if (ImGui::Selectable((text + "##preset-" + std::to_string(i)).c_str(), is_selected)) chosen = i;
            note_item(f.session, "preset:" + std::to_string(i), text, true, is_selected);
            if (ImGui::IsItemHovered() && !e.preset.note.empty()) ImGui::SetTooltip("%s", e.preset.note.c_str());
        }
        ImGui::EndCombo();
        if (chosen) {
            load_entry(f, *chosen);
            sel = selected(ui);
        }
    }

    const size_t n = ui.presets.size();
    ImGui::SameLine();
    bool prev = ImGui::Button("\u25c0");
    note_item(f.session, "prev", "\u25c0");
    ImGui::SameLine();
    bool next = ImGui::Button("\u25b6");
    note_item(f.session, "next", "\u25b6");
    if ((prev || next) && n > 0) {
        size_t to = 0;
        // Steps through the whole list, across categories, and wraps. With n = 5, prev from 0
        // gives (0 + 4) % 5 = 4 and next from 4 gives 0. Adding n - 1 avoids going below zero in
        // unsigned arithmetic. Without a selection both buttons load entry 0.
        if (ui.selected_preset && *ui.selected_preset < n) to = (*ui.selected_preset + (prev ? n - 1 : 1)) % n;
        load_entry(f, to);
        sel = selected(ui);
    }

    ImGui::SameLine(0, 6);
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine(0, 6);

    // Factory entries cannot be overwritten; for them only "Save as…" remains.
    const bool user = sel && sel->user;
    ImGui::BeginDisabled(!user);
    bool save = ImGui::Button("Save");
    ImGui::EndDisabled();
    note_item(f.session, "save", "Save", user);
    if (save && user) {
        // Copies, not references: reread below destroys the entry that sel points to, and the
        // names are still needed to find it again.
        const std::string category = sel->category, name = sel->display_name;
        auto saved = zelmor::save_preset(f.binding.preset_folder, name, category, zelmor::current_params(*f.binding.shell));
        if (saved) {
            reread(f);
            ui.selected_preset = first_user_entry(ui, category, name);
            ui.message = "saved";
        } else {
            ui.message = saved.error();
        }
        sel = selected(ui);
    }

    ImGui::SameLine();
    if (ImGui::Button("Save as\u2026")) {
        ui.save_mode = true;
        ui.delete_armed = false;
        ui.message.clear();
        ui.save_name = sel ? sel->display_name : "";
        // "Init" is not offered as a target, here or in the dialogue's category menu; "User" takes
        // its place.
        ui.save_category = ui.current_category == "Init" ? "User" : ui.current_category;
    }
    note_item(f.session, "save-as", "Save as\u2026");

    ImGui::SameLine();
    // Worked out anew instead of reusing `user`, since saving may just have changed sel.
    const bool deletable = sel && sel->user;
    ImGui::BeginDisabled(!deletable);
    const char* delete_text = ui.delete_armed ? "Really delete?" : "Delete";
    // ImGui takes the widget's ID only from the part after "###", so the button stays the same
    // widget while its label changes between the two clicks.
    bool del = ImGui::Button((std::string(delete_text) + "###delete").c_str());
    ImGui::EndDisabled();
    note_item(f.session, "delete", delete_text, deletable);
    if (del && deletable) {
        // The first click only arms the button and the second deletes. Loading a preset or opening
        // the save dialogue disarms it.
        if (!ui.delete_armed) {
            ui.delete_armed = true;
        } else {
            auto removed = zelmor::delete_preset(*sel);
            // From here on sel points into the old list and must not be read. The selection is
            // cleared even if deleting failed, and the message then tells the reason.
            reread(f);
            ui.selected_preset.reset();
            ui.delete_armed = false;
            ui.message = removed ? "deleted" : removed.error();
        }
    }
    message_label(f);
}

void save_dialogue(Frame& f) {
    EditorUiState& ui = f.ui;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Name");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200);
    ImGui::InputText("##save-name", &ui.save_name);
    note_item(f.session, "name", ui.save_name);
    ImGui::SameLine();
    ImGui::TextUnformatted("Category");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110);
    ImGui::InputText("##save-category", &ui.save_category);
    note_item(f.session, "save-category", ui.save_category);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(24);
    // With the arrow button switched off, the preview text "▾" serves as a narrow menu button
    // beside the text field.
    bool open = ImGui::BeginCombo("##category-menu", "\u25be", ImGuiComboFlags_NoArrowButton);
    note_item(f.session, "category-menu", "\u25be");
    if (open) {
        for (const std::string& c : category_list(ui.presets)) {
            if (c == "Init") continue;
            // A pick only fills the text field, which can still be edited before OK.
            if (ImGui::Selectable((c + "##category-menu-item").c_str(), false)) ui.save_category = c;
            note_item(f.session, "category-menu:" + c, c);
        }
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    bool ok = ImGui::Button("OK");
    note_item(f.session, "ok", "OK");
    ImGui::SameLine();
    bool cancel = ImGui::Button("Cancel");
    note_item(f.session, "cancel", "Cancel");
    if (ok) {
        auto saved = zelmor::save_preset(f.binding.preset_folder, ui.save_name, ui.save_category,
                                         zelmor::current_params(*f.binding.shell));
        if (saved) {
            reread(f);
            // The entry is looked up by the path that save_preset returned, not by the typed text:
            // for a path ending in "Bass/Deep.ext" that is category "Bass" and name "Deep".
            ui.selected_preset = first_user_entry(ui, saved->parent_path().filename().string(), saved->stem().string());
            ui.save_mode = false;
            ui.message = "saved";
        } else {
            // The dialogue stays open with the typed name and category, so the user can correct
            // them and try again.
            ui.message = saved.error();
        }
    } else if (cancel) {
        ui.save_mode = false;
        ui.message.clear();
    }
    message_label(f);
}

}  // namespace

// Categories Bass, bass, user give Bass, user, User: the merging ignores case, but the final
// search for "User" is exact.
std::vector<std::string> category_list(const std::vector<zelmor::PresetEntry>& entries) {
    std::vector<std::string> out;
    for (const zelmor::PresetEntry& e : entries)
        if (std::none_of(out.begin(), out.end(), [&](const std::string& c) { return same_ignoring_ascii_case(c, e.category); }))
            out.push_back(e.category);
    if (std::find(out.begin(), out.end(), "User") == out.end()) out.push_back("User");
    return out;
}

std::string entry_label(const zelmor::PresetEntry& entry) {
    return entry.user ? entry.display_name + "  \u00b7" : entry.display_name;
}

// Entry 0 is marked as selected without being applied, so opening the editor leaves the plug-in's
// parameters alone. With an empty list nothing is selected.
EditorUiState make_ui_state(const EditorBinding& binding) {
    EditorUiState ui;
    ui.presets = zelmor::list_presets(binding.preset_folder);
    if (!ui.presets.empty()) {
        ui.selected_preset = 0;
        ui.current_category = ui.presets[0].category;
    }
    return ui;
}

// The mode is read once per call, so a click that switches it shows the other bar from the next
// call on.
void draw_preset_bar(Frame& f) {
    if (f.ui.save_mode) {
        save_dialogue(f);
    } else {
        browser(f);
    }
}

}  // namespace qor::editor
