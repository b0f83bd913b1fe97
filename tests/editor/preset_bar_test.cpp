// The preset bar against a temporary preset folder: browsing, loading, saving and deleting.
#include <gtest/gtest.h>

#include "editor/preset_browser.h"
#include "plugin/presets.h"
#include "tests/editor/editor_rig.h"

namespace qor::editor::test {
namespace {

using zelmor::kInput;
using zelmor::kThresh;

// A user preset in the rig's folder with "input" at `input_db`.
void add_preset(EditorRig& r, const std::string& category, const std::string& name, double input_db) {
    // Starting from the live parameters gives the preset a full set in which only the input
    // differs, so loading it should edit nothing else. Call this before open(), which reads the
    // folder.
    Json params = zelmor::current_params(*r.shell);
    params["input"] = Json{{"f32", input_db}};
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(zelmor::save_preset(r.presets.path, name, category, params));
}

// Opens a combo and clicks one of its entries.
void choose(EditorRig& r, const std::string& combo, const std::string& entry) {
    // The entries exist as items only once a frame has drawn the open list, hence the frame
    // between the two clicks. The last frame redraws the bar with the new choice.
    r.click_item(combo);
    r.frame();
    r.click_item(entry);
    r.frame();
}

TEST(PresetBar, FreshBarShowsTheFirstEntryWithoutApplyingIt) {
    EditorRig r;
    // The value must differ from Init's input of 6.0, or the check below could not tell an applied
    // preset from an untouched one.
    set_plain_value(r.param(kInput), -3.0);  // as a host's restored state would
    r.open();
    EXPECT_EQ(r.item("category")->text, "Init");
    EXPECT_EQ(r.item("preset")->text, "Init");
    EXPECT_EQ(r.item("message")->text, "");
    EXPECT_FALSE(r.item("save")->enabled);
    EXPECT_FALSE(r.item("delete")->enabled);
    EXPECT_DOUBLE_EQ(plain_value(r.param(kInput)), -3.0);
    // Both buttons are disabled for Init, so these clicks must neither arm the delete nor send
    // anything to the host.
    r.click_item("save");
    r.click_item("delete");
    EXPECT_FALSE(r.ui.delete_armed);
    EXPECT_TRUE(r.edits().empty());
}

TEST(PresetBar, LoadingAnEntryEditsEachChangedParameterOnce) {
    EditorRig r;
    add_preset(r, "Voice", "Warm", -6.0);
    r.open();
    // Picking a category is enough to load its first preset; the preset list itself is never
    // opened here.
    choose(r, "category", "category:Voice");
    EXPECT_EQ(r.item("category")->text, "Voice");
    EXPECT_EQ(r.item("preset")->text, "Warm");
    EXPECT_DOUBLE_EQ(plain_value(r.param(kInput)), -6.0);
    std::vector<Edit> edits = r.edits();
    // summarize rejects an edit of any other parameter, so this also proves that the unchanged
    // values in the preset were skipped.
    EditSummary s = summarize(edits, kInput);
    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.gestures, 1);
    EXPECT_DOUBLE_EQ(s.last_value, -6.0);
    EXPECT_TRUE(r.item("save")->enabled);
    EXPECT_TRUE(r.item("delete")->enabled);
}

TEST(PresetBar, UserPresetLabelAndNoteTooltip) {
    EditorRig r;
    add_preset(r, "Voice", "Warm", -6.0);
    r.open();
    r.click_item("category");
    r.frame();
    r.click_item("category:Voice");
    r.frame();
    r.click_item("preset");
    r.frame();
    // Entries are numbered by their place in the whole list, not within the category: Init is 0
    // and Warm is 1. The dot in the label marks a user preset.
    ASSERT_NE(r.item("preset:1"), nullptr);
    EXPECT_EQ(r.item("preset:1")->text, "Warm  \u00b7");
    EXPECT_TRUE(r.item("preset:1")->current);
    EXPECT_EQ(r.item("preset:0"), nullptr);  // other categories are not listed
}

TEST(PresetBar, DeleteAsksFirstThenRemovesTheFile) {
    EditorRig r;
    add_preset(r, "Voice", "Warm", -6.0);
    r.open();
    choose(r, "category", "category:Voice");
    // The path is copied because the entry it comes from is gone from the list after the delete.
    const auto path = *r.ui.presets[*r.ui.selected_preset].path;
    // The first click only arms the button and changes its text; its item name stays "delete", so
    // the second click finds it again.
    r.click_item("delete");
    r.frame();
    EXPECT_TRUE(r.ui.delete_armed);
    EXPECT_EQ(r.item("delete")->text, "Really delete?");
    EXPECT_TRUE(std::filesystem::exists(path));
    r.click_item("delete");
    r.frame();
    EXPECT_FALSE(std::filesystem::exists(path));
    // Nothing is selected after a delete, which the bar shows as a dash, and only Init remains in
    // the list.
    EXPECT_EQ(r.item("preset")->text, "\u2014");
    EXPECT_EQ(r.item("message")->text, "deleted");
    EXPECT_FALSE(r.ui.delete_armed);
    EXPECT_EQ(r.ui.presets.size(), 1u);
}

TEST(PresetBar, LoadingDisarmsDelete) {
    EditorRig r;
    add_preset(r, "Voice", "Warm", -6.0);
    r.open();
    choose(r, "category", "category:Voice");
    r.click_item("delete");
    ASSERT_TRUE(r.ui.delete_armed);
    // From Warm, the last of two entries, this wraps round to Init and loads it. A delete still
    // armed after that would skip the question for a preset the user was never asked about.
    r.click_item("next");
    EXPECT_FALSE(r.ui.delete_armed);
}

TEST(PresetBar, CategoryUserWithoutUserPresetsSelectsNothing) {
    EditorRig r;
    r.open();
    // "User" is offered even when no preset belongs to it, so a category can be shown while
    // selected_preset is empty.
    choose(r, "category", "category:User");
    EXPECT_EQ(r.item("category")->text, "User");
    EXPECT_EQ(r.item("preset")->text, "\u2014");
    r.click_item("preset");
    r.frame();
    EXPECT_EQ(r.item("preset:0"), nullptr);
    r.click({5, 300});  // close the list
    r.frame();
    // Stepping from no selection must land on a valid index. With one entry the first and the last
    // are the same, so this does not settle which end is taken.
    r.click_item("prev");
    EXPECT_EQ(r.ui.selected_preset, std::optional<size_t>(0));
    r.frame();
    EXPECT_EQ(r.item("category")->text, "Init");
}

TEST(PresetBar, ArrowsWrapOverTheWholeList) {
    EditorRig r;
    add_preset(r, "Bass", "Deep", -1.0);
    add_preset(r, "Voice", "Warm", -6.0);
    r.open();
    // The order is Init, Bass, Voice, so the steps below go 0 to 2, 2 to 0 and 0 to 1, crossing
    // the category borders. The index is read from the state at once, the labels after another
    // frame.
    ASSERT_EQ(r.ui.presets.size(), 3u);
    r.click_item("prev");  // from Init (0) to the last entry
    EXPECT_EQ(r.ui.selected_preset, std::optional<size_t>(2));
    r.frame();
    EXPECT_EQ(r.item("category")->text, "Voice");
    EXPECT_DOUBLE_EQ(plain_value(r.param(kInput)), -6.0);
    r.click_item("next");  // the last wraps to the first
    EXPECT_EQ(r.ui.selected_preset, std::optional<size_t>(0));
    r.frame();
    EXPECT_EQ(r.item("category")->text, "Init");
    // Init is applied like any other entry when an arrow reaches it; only the fresh bar shows it
    // without loading it.
    EXPECT_DOUBLE_EQ(plain_value(r.param(kInput)), 6.0);
    r.click_item("next");
    EXPECT_EQ(r.ui.selected_preset, std::optional<size_t>(1));
    r.frame();
    EXPECT_EQ(r.item("category")->text, "Bass");
}

TEST(PresetBar, SaveAsFromInitOffersUserAndTheListHidesInit) {
    EditorRig r;
    add_preset(r, "Voice", "Warm", -6.0);
    r.open();
    r.click_item("save-as");
    r.frame();
    EXPECT_TRUE(r.ui.save_mode);
    EXPECT_EQ(r.item("name")->text, "Init");
    // The name is taken over from the selected preset, but the category is not, since Init cannot
    // be saved into.
    EXPECT_EQ(r.item("save-category")->text, "User");
    r.click_item("category-menu");
    r.frame();
    // This menu has its own item prefix, so its entries are not confused with those of the
    // browsing combo, which does list Init.
    EXPECT_EQ(r.item("category-menu:Init"), nullptr);
    ASSERT_NE(r.item("category-menu:Voice"), nullptr);
    ASSERT_NE(r.item("category-menu:User"), nullptr);
    r.click_item("category-menu:Voice");
    r.frame();
    EXPECT_EQ(r.ui.save_category, "Voice");
}

TEST(PresetBar, SaveWithoutANameShowsTheErrorAndCancelClearsIt) {
    EditorRig r;
    r.open();
    r.click_item("save-as");
    r.frame();
    // Emptying the state directly stands in for erasing the text by hand; the next frame draws the
    // field from it.
    r.ui.save_name.clear();
    r.frame();
    r.click_item("ok");
    r.frame();
    // A refused save keeps the form open so that the name can still be typed.
    EXPECT_TRUE(r.ui.save_mode);
    EXPECT_EQ(r.item("message")->text, "the preset needs a name");
    r.click_item("cancel");
    r.frame();
    EXPECT_FALSE(r.ui.save_mode);
    EXPECT_EQ(r.item("message")->text, "");
}

TEST(PresetBar, SaveAsTypedNameSelectsTheNewPreset) {
    EditorRig r;
    r.open();
    set_plain_value(r.param(kThresh), -12.0);
    r.click_item("save-as");
    r.frame();
    r.click_item("name");
    // Ctrl+A selects the offered "Init" so that the typed text replaces it. The rig clears text
    // and wheel after each frame but not keys, so they are released by hand.
    r.input.keys[size_t(Key::A)] = true;
    r.input.ctrl = true;
    r.frame();
    r.input.keys[size_t(Key::A)] = false;
    r.input.ctrl = false;
    r.input.text = "Gritty";
    r.frame();
    EXPECT_EQ(r.ui.save_name, "Gritty");
    r.input.keys[size_t(Key::Enter)] = true;  // Enter alone saves nothing
    r.frame();
    r.input.keys[size_t(Key::Enter)] = false;
    r.frame();
    EXPECT_TRUE(r.ui.save_mode);
    r.click_item("ok");
    r.frame();
    EXPECT_FALSE(r.ui.save_mode);
    EXPECT_EQ(r.item("message")->text, "saved");
    // The new preset must be selected before the optional is read below.
    ASSERT_TRUE(r.ui.selected_preset);
    const zelmor::PresetEntry& e = r.ui.presets[*r.ui.selected_preset];
    EXPECT_EQ(e.display_name, "Gritty");
    EXPECT_EQ(e.category, "User");
    EXPECT_TRUE(e.user);
    EXPECT_TRUE(std::filesystem::exists(r.presets.path / "User" / "Gritty.json"));
}

TEST(PresetBar, SaveOverwritesTheSelectedUserPreset) {
    EditorRig r;
    add_preset(r, "Voice", "Warm", -6.0);
    r.open();
    choose(r, "category", "category:Voice");
    set_plain_value(r.param(kInput), 3.0);
    r.click_item("save");
    r.frame();
    EXPECT_EQ(r.item("message")->text, "saved");
    EXPECT_EQ(r.item("preset")->text, "Warm");
    // The folder is read afresh, so this checks the file and not the editor's own list. Two
    // entries, Init and Warm, mean that saving replaced the file instead of adding one.
    auto listed = zelmor::list_presets(r.presets.path);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_DOUBLE_EQ(listed[1].preset.params["input"]["f32"].get<double>(), 3.0);
}

// Ctrl+A, Ctrl+C and Ctrl+V in the name field go through the window system's clipboard.
TEST(PresetBar, TextFieldsUseTheClipboard) {
    EditorRig r;
    std::string system_clipboard = "Pasted";
    // The clipboard has to be set before open(), which hands it to the session.
    r.clipboard = {[&] { return system_clipboard; }, [&](const std::string& t) { system_clipboard = t; }};
    r.open();
    r.click_item("save-as");
    r.frame();
    r.click_item("name");
    // The key goes up one frame before Ctrl does, so that each chord is seen as a new press.
    auto chord = [&](Key key) {
        r.input.ctrl = true;
        r.input.keys[size_t(key)] = true;
        r.frame();
        r.input.keys[size_t(key)] = false;
        r.frame();
        r.input.ctrl = false;
    };
    chord(Key::A);
    chord(Key::C);
    EXPECT_EQ(system_clipboard, "Init");
    // Copying has just put "Init" here; pasting that over "Init" would prove nothing, so the text
    // is changed first.
    system_clipboard = "Pasted";
    chord(Key::A);
    chord(Key::V);
    EXPECT_EQ(r.ui.save_name, "Pasted");
}

TEST(CategoryList, CaseFoldedOnceWithUserAppended) {
    auto entry = [](std::string category, bool user) {
        zelmor::PresetEntry e;
        e.display_name = "x";
        e.category = std::move(category);
        e.user = user;
        return e;
    };
    std::vector<zelmor::PresetEntry> list = {entry("Init", false), entry("Drums", true), entry("drums", true),
                                             entry("Voice", true)};
    // The first spelling met is kept, so "drums" folds into "Drums", and "User" is added at the
    // end.
    EXPECT_EQ(category_list(list), (std::vector<std::string>{"Init", "Drums", "Voice", "User"}));
    list.push_back(entry("User", true));
    EXPECT_EQ(category_list(list), (std::vector<std::string>{"Init", "Drums", "Voice", "User"}));
    // Only the exact spelling counts as "User" already being there: a folder named "user" is
    // listed beside it.
    list = {entry("Init", false), entry("user", true)};
    EXPECT_EQ(category_list(list), (std::vector<std::string>{"Init", "user", "User"}));
    EXPECT_EQ(entry_label(entry("Voice", true)), "x  \u00b7");
    EXPECT_EQ(entry_label(entry("Init", false)), "x");
}

TEST(CategoryList, TwoSpellingsOnDiskShowOnce) {
    EditorRig r;
    add_preset(r, "Drums", "Kick", 0.0);
    add_preset(r, "drums", "Snare", 0.0);
    r.open();
    r.click_item("category");
    r.frame();
    // Either spelling may be the one shown: it depends on the listing order, and where the file
    // system ignores case both presets share one folder.
    int shown = (r.item("category:Drums") != nullptr) + (r.item("category:drums") != nullptr);
    EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace qor::editor::test
