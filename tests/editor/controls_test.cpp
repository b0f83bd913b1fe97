// The faceplate's controls, menus and overlays driven by synthetic pointer input, with every
// edit checked as it reaches the host.
#include <gtest/gtest.h>

#include <cmath>

#include <imgui.h>

#include "editor/ballistics.h"
#include "tests/editor/editor_rig.h"

namespace qor::editor::test {
namespace {

using zelmor::kCaps;
using zelmor::kExt;
using zelmor::kFeed;
using zelmor::kInput;
using zelmor::kOs;
using zelmor::kPower;
using zelmor::kThresh;

// `k` is the position in kKnobs, not a parameter index: the tests below rely on 0 being the input,
// 1 the trim and 2 the threshold.
Vec2 knob_centre(const EditorRig& r, int k) { return r.at_units(kKnobs[size_t(k)].x, kKnobs[size_t(k)].y); }

// Presses on a knob, moves the pointer `dy` points in one go (and `steps` more frames held
// still), releases.
void drag_knob(EditorRig& r, int k, float dy, bool shift, int still_frames = 0) {
    // Screen y grows downwards, so a negative `dy` drags up and raises the value. Shift is set
    // before the press and cleared only after the release, so the whole drag runs in one mode and
    // the next one starts without it.
    Vec2 c = knob_centre(r, k);
    r.move(c);
    r.input.shift = shift;
    r.press();
    r.move({c.x, c.y + dy});
    for (int i = 0; i < still_frames; ++i) r.frame();
    r.release();
    r.input.shift = false;
}

// A point of travel is worth 0.005 of the normalized range, so 100 points up would take 0.625 to
// 1.125; it stops at 1, which is 24.0 in plain units. The two still frames check that holding the
// pointer neither moves the value nor splits the gesture.
TEST(Knobs, DragUpHundredPointsClampsInputAtFullScaleAsOneEdit) {
    EditorRig r;
    r.open();
    ASSERT_NEAR(normalized_value(r.param(kInput)), 0.625, 1e-6);
    drag_knob(r, 0, -100, false, 2);
    EXPECT_DOUBLE_EQ(plain_value(r.param(kInput)), 24.0);
    EditSummary s = summarize(r.edits(), kInput);
    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.gestures, 1);
    EXPECT_DOUBLE_EQ(s.last_value, 24.0);
}

// With shift, 100 points add 0.05 in place of 0.5: 0.625 becomes 0.675.
TEST(Knobs, ShiftDragMovesATenthAsFar) {
    EditorRig r;
    r.open();
    drag_knob(r, 0, -100, true);
    EXPECT_NEAR(normalized_value(r.param(kInput)), 0.675, 1e-6);
    EditSummary s = summarize(r.edits(), kInput);
    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.gestures, 1);
}

// Both moves end 40 points below the press, so the second one, 160 points sideways, must leave the
// value at 0.625 - 0.2 = 0.425.
TEST(Knobs, DragDownLowersAndHorizontalMovementIsIgnored) {
    EditorRig r;
    r.open();
    Vec2 c = knob_centre(r, 0);
    r.move(c);
    r.press();
    r.move({c.x + 80, c.y + 40});  // 40 down: −0.2
    r.move({c.x - 80, c.y + 40});  // sideways only
    r.release();
    EXPECT_NEAR(normalized_value(r.param(kInput)), 0.425, 1e-6);
}

TEST(Knobs, DoubleClickResetsThresholdToItsDefaultAsOneEdit) {
    EditorRig r;
    r.open();
    drag_knob(r, 2, 60, false);  // thresh down by 0.3
    ASSERT_LT(plain_value(r.param(kThresh)), -30.0);
    // Reading the edits also takes them out, so this drops the drag's own gesture and leaves only
    // the double click to be counted below.
    r.edits();
    Vec2 c = knob_centre(r, 2);
    // The click and the press that follows it at the same spot form the double click. Its first
    // half must not show up as a gesture of its own, as the count of one below requires.
    r.click(c);
    r.press();
    r.release();
    EXPECT_NEAR(plain_value(r.param(kThresh)), -30.0, 1e-5);
    std::vector<Edit> edits = r.edits();
    EditSummary s = summarize(edits, kThresh);
    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.gestures, 1);
    EXPECT_NEAR(s.last_value, -30.0, 1e-5);
}

// A gesture may not be reported on the press alone, or a plain click would reach the host as an
// empty edit.
TEST(Knobs, AClickWithoutMovementMakesNoEdit) {
    EditorRig r;
    r.open();
    r.click(knob_centre(r, 1));
    EXPECT_TRUE(r.edits().empty());
}

// The button is never released here, so close() itself has to end the gesture; otherwise the host
// would be left with a begin that has no matching end.
TEST(Knobs, ClosingTheWindowMidDragEndsTheGesture) {
    EditorRig r;
    r.open();
    Vec2 c = knob_centre(r, 0);
    r.move(c);
    r.press();
    r.move({c.x, c.y - 20});
    r.close();
    EditSummary s = summarize(r.edits(), kInput);
    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.gestures, 1);
}

TEST(PowerSwitch, ClickTogglesAndTheLeverFollows) {
    EditorRig r;
    r.open();
    ASSERT_TRUE(bool_value(r.param(kPower)));
    r.click(r.at_units(213, 44));
    EXPECT_FALSE(bool_value(r.param(kPower)));
    EditSummary s = summarize(r.edits(), kPower);
    EXPECT_EQ(s.gestures, 1);
    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.last_value, 0.0);
    r.click(r.at_units(213, 50));
    EXPECT_TRUE(bool_value(r.param(kPower)));
}

// One arrow click: `param` starts at choice `from`, and the click on the right or left arrow must
// leave it at `expected`.
struct ArrowCase {
    const char* name;
    uint32_t param;
    int from;
    bool right;
    int expected;
};

class SelectorArrows : public ::testing::TestWithParam<ArrowCase> {};

TEST_P(SelectorArrows, StepAndWrapAround) {
    const ArrowCase& c = GetParam();
    EditorRig r;
    r.open();
    // Parameters other than kCaps and kFeed fall through to the weight selector, so a case for a
    // further selector needs its own branch here.
    const SelectorPlace& place = c.param == kCaps ? kCapsPlace : c.param == kFeed ? kFeedPlace : kWeightPlace;
    // The start value is stored directly in the parameter; the single gesture expected below has
    // to come from the click alone.
    set_plain_value(r.param(c.param), c.from);
    Vec2 corner = c.right ? place.right_arrow : place.left_arrow;
    // The places hold an arrow's top left corner, so half its size is added to hit the middle.
    r.move(r.at_units(corner.x + kArrowSize.x / 2, corner.y + kArrowSize.y / 2));
    EXPECT_EQ(r.last.cursor, Cursor::Hand);
    r.press();
    r.release();
    EXPECT_EQ(index_value(r.param(c.param)), c.expected);
    EditSummary s = summarize(r.edits(), c.param);
    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.gestures, 1);
    EXPECT_EQ(s.last_value, c.expected);
}

// The wrapping cases fix the number of choices: ten capsules (9 goes to 0), seven feeds (6 goes to
// 0) and two weights (1 goes to 0). Adding a choice to a selector means changing its wrapping case
// too.
INSTANTIATE_TEST_SUITE_P(Cases, SelectorArrows,
                         ::testing::Values(ArrowCase{"capsule_right_wraps", kCaps, 9, true, 0},
                                           ArrowCase{"capsule_left_wraps", kCaps, 0, false, 9},
                                           ArrowCase{"capsule_right", kCaps, 5, true, 6},
                                           ArrowCase{"feed_left", kFeed, 4, false, 3},
                                           ArrowCase{"feed_right_wraps", kFeed, 6, true, 0},
                                           ArrowCase{"weight_right_wraps", zelmor::kWeight, 1, true, 0}),
                         [](const ::testing::TestParamInfo<ArrowCase>& c) { return std::string(c.param.name); });

TEST(SelectorPopup, FeedListsItsSupplyNamesAndTheCurrentChoiceMakesNoEdit) {
    EditorRig r;
    r.open();
    r.click_item("feed-text");
    r.frame();
    r.frame();
    const ItemRecord* popup = r.item("popup-feed");
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->text, "FEED");
    const char* expected[] = {"5.1 V / 560 ohm", "20.5 V / 513 ohm", "25 mA constant current", "50 V / 30 mA",
                              "60 V / 40 mA",    "2.8 V / 56 mA",    "12 V / 17.5 mA"};
    // Choice 4 is the default, so it alone is marked as current. The lookup of entry 7 after the
    // loop makes sure that the list ends at seven.
    for (int i = 0; i < 7; ++i) {
        const ItemRecord* entry = r.item("popup-feed:" + std::to_string(i));
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->text, expected[i]);
        EXPECT_EQ(entry->current, i == 4);
    }
    EXPECT_EQ(r.item("popup-feed:7"), nullptr);
    EXPECT_TRUE(r.item("feed-text")->current);  // salmon while open
    // Picking what is already chosen closes the popup but must not send the host a gesture that
    // changes nothing.
    r.click_item("popup-feed:4");
    r.frame();
    EXPECT_EQ(r.item("popup-feed"), nullptr);
    EXPECT_TRUE(r.edits().empty());
}

TEST(SelectorPopup, ChoosingAnotherEntryWritesItAndAClickOutsideCloses) {
    EditorRig r;
    r.open();
    r.click_item("caps-text");
    r.frame();
    r.frame();
    r.click_item("popup-caps:2");
    EXPECT_EQ(index_value(r.param(kCaps)), 2);
    // This also empties the list of edits, so the check at the end of the test covers just the
    // opening and closing that follows.
    EXPECT_EQ(summarize(r.edits(), kCaps).gestures, 1);
    r.frame();
    EXPECT_EQ(r.item("popup-caps"), nullptr);

    r.click_item("caps-text");
    r.frame();
    r.frame();
    ASSERT_NE(r.item("popup-caps"), nullptr);
    r.click(r.at_units(150, 60), 1);  // right button, away from the popup
    r.frame();
    EXPECT_EQ(r.item("popup-caps"), nullptr);
    // The text toggles it too.
    r.click_item("caps-text");
    r.frame();
    r.frame();
    ASSERT_NE(r.item("popup-caps"), nullptr);
    // The text lies outside the popup, so this click could count both as a click outside that
    // closes it and as one on the text that opens it again. The two frames give a popup reopened
    // that way time to show.
    r.click_item("caps-text");
    r.frame();
    r.frame();
    EXPECT_EQ(r.item("popup-caps"), nullptr);
    EXPECT_TRUE(r.edits().empty());
}

TEST(SelectorText, OutOfRangeIndexShowsTheFirstChoice) {
    EditorRig r;
    r.open();
    // Stored straight into the parameter, past the editor's own controls. With ten capsules the
    // valid indices are 0 to 9, so 42 must fall back to the first name and not read beyond the
    // list.
    r.param(kCaps).value_index.store(42);
    r.frame();
    EXPECT_EQ(r.item("caps-text")->text, "T1");
}

TEST(SettingsMenu, OpensAtTheRightClickMovesAndClosesOnALeftClickOutside) {
    EditorRig r;
    r.open();
    Vec2 first = r.at_units(100, 30);
    r.click(first, 1);
    r.frame();
    const ItemRecord* menu = r.item("settings");
    ASSERT_NE(menu, nullptr);
    EXPECT_NEAR(menu->rect.x, first.x, 1.0);
    EXPECT_NEAR(menu->rect.y, first.y, 1.0);

    // A second right click while the menu is open moves it to the new place instead of only
    // closing it.
    Vec2 second = r.at_units(30, 10);
    r.click(second, 1);
    r.frame();
    // Looked up again so that the rectangle compared is the one from the latest frame.
    menu = r.item("settings");
    ASSERT_NE(menu, nullptr);
    EXPECT_NEAR(menu->rect.x, second.x, 1.0);
    EXPECT_NEAR(menu->rect.y, second.y, 1.0);

    r.click(r.at_units(200, 10));
    r.frame();
    EXPECT_EQ(r.item("settings"), nullptr);
    EXPECT_TRUE(r.edits().empty());
}

TEST(SettingsMenu, StaysInsideTheFaceplateNearItsEdge) {
    EditorRig r;
    r.open();
    // The click is so close to the bottom right corner that a menu with its top left corner at the
    // pointer would run over both edges, so it has to be shifted back.
    r.click(r.at_units(228, 63), 1);
    r.frame();
    r.frame();
    const ItemRecord* menu = r.item("settings");
    ASSERT_NE(menu, nullptr);
    Rect face = r.panel().whole();
    // Half a point is allowed for rounding to pixels.
    EXPECT_LE(menu->rect.x + menu->rect.w, face.x + face.w + 0.5f);
    EXPECT_LE(menu->rect.y + menu->rect.h, face.y + face.h + 0.5f);
}

// Index 1 is 2x and index 2 is 4x. Clicking the current item keeps the menu open and edits
// nothing, while clicking another writes it as one gesture and closes the menu.
TEST(SettingsMenu, OversamplingItems) {
    EditorRig r;
    r.open();
    ASSERT_EQ(index_value(r.param(kOs)), 1);
    r.click(r.at_units(100, 30), 1);
    r.frame();
    r.frame();
    EXPECT_TRUE(r.item("settings:2x")->current);
    EXPECT_FALSE(r.item("settings:4x")->current);
    r.click_item("settings:2x");
    r.frame();
    EXPECT_NE(r.item("settings"), nullptr);
    EXPECT_TRUE(r.edits().empty());
    r.click_item("settings:4x");
    r.frame();
    EXPECT_EQ(index_value(r.param(kOs)), 2);
    EXPECT_EQ(r.item("settings"), nullptr);
    EditSummary s = summarize(r.edits(), kOs);
    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.gestures, 1);
    EXPECT_EQ(s.last_value, 2);
}

TEST(SettingsMenu, ExternalSidechainToggles) {
    EditorRig r;
    r.open();
    r.click(r.at_units(100, 30), 1);
    r.frame();
    r.frame();
    EXPECT_EQ(r.item("settings:ext")->text, "EXTERNAL SIDECHAIN: OFF");
    r.click_item("settings:ext");
    EXPECT_TRUE(bool_value(r.param(kExt)));
    EXPECT_EQ(summarize(r.edits(), kExt).gestures, 1);
    // The menu is opened afresh to read the label, which has to follow the parameter's new value.
    r.click(r.at_units(100, 30), 1);
    r.frame();
    r.frame();
    EXPECT_EQ(r.item("settings:ext")->text, "EXTERNAL SIDECHAIN: ON");
    EXPECT_TRUE(r.item("settings:ext")->current);
}

// A scale item only asks for a size; the editor does not resize itself. The request sits in the
// result of one frame, so it is copied before the next frame replaces that result.
TEST(SettingsMenu, ScaleItemsAskForTheirSizes) {
    EditorRig r;
    r.open();
    r.click(r.at_units(100, 30), 1);
    r.frame();
    r.frame();
    EXPECT_TRUE(r.item("settings:100 %")->current);
    EXPECT_FALSE(r.item("settings:80 %")->current);
    r.click_item("settings:80 %");
    std::optional<zelmor::EditorSize> asked;
    // The request comes out of the frame of the release.
    asked = r.last.size_request;
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->width, 1043u);
    EXPECT_EQ(asked->height, 324u);
    // Only after this does the menu mark 80 % as current, so the mark follows the size that was
    // granted and not the one last clicked.
    zelmor::set_editor_size(*r.binding.size, *asked);  // what the window shell does when the host agrees
    r.frame();
    r.click(r.at_units(100, 30), 1);
    r.frame();
    r.frame();
    EXPECT_TRUE(r.item("settings:80 %")->current);
    EXPECT_FALSE(r.item("settings:100 %")->current);
    // Asked even when current.
    r.click_item("settings:80 %");
    ASSERT_TRUE(r.last.size_request);
    EXPECT_EQ(r.last.size_request->width, 1043u);
    // The scale is no host parameter, so neither request may appear as an edit.
    EXPECT_TRUE(r.edits().empty());
}

TEST(AboutOverlay, OpenAndCloseRules) {
    EditorRig r;
    r.open();
    r.click_item("brand");
    EXPECT_TRUE(r.ui.about_open);
    // Two more frames with no input, in case the click that opened the overlay is taken afterwards
    // for one outside it.
    r.frame();
    r.frame();
    EXPECT_TRUE(r.ui.about_open);  // the opening click does not close it
    const ItemRecord* about = r.item("about");
    ASSERT_NE(about, nullptr);
    // Centred on the faceplate.
    Rect face = r.panel().whole();
    EXPECT_NEAR(about->rect.x + about->rect.w / 2, face.x + face.w / 2, 1.0);
    EXPECT_NEAR(about->rect.y + about->rect.h / 2, face.y + face.h / 2, 1.0);
    r.click({about->rect.x + about->rect.w / 2, about->rect.y + about->rect.h * 0.4f});
    EXPECT_TRUE(r.ui.about_open);  // a click on its own text
    r.click(r.at_units(220, 60), 1);
    EXPECT_FALSE(r.ui.about_open);  // right click elsewhere

    r.click_item("brand");
    r.frame();
    r.click(r.at_units(5, 60));
    EXPECT_FALSE(r.ui.about_open);  // left click elsewhere

    r.click_item("brand");
    r.frame();
    // The brand lies outside the overlay, so this click must close it once and not be handled
    // twice, which would leave it open again.
    r.click_item("brand");
    EXPECT_FALSE(r.ui.about_open);  // the brand zone toggles

    r.click_item("brand");
    r.frame();
    r.click_item("about:close");
    EXPECT_FALSE(r.ui.about_open);
    EXPECT_TRUE(r.edits().empty());
}

TEST(AboutOverlay, OpensFromTheMenuSurvivesReopeningAndOffersTheWebLink) {
    EditorRig r;
    r.open();
    r.click(r.at_units(100, 30), 1);
    r.frame();
    r.frame();
    r.click_item("settings:ABOUT");
    EXPECT_TRUE(r.ui.about_open);
    r.frame();
    r.frame();
    EXPECT_TRUE(r.ui.about_open);
    EXPECT_EQ(r.item("settings"), nullptr);
    // The open flag lives in the UI state, which outlasts the session, so the overlay is still
    // there in the next window.
    r.close();
    r.reopen();
    EXPECT_TRUE(r.ui.about_open);
    r.frame();
    const ItemRecord* web = r.item("about:web");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->text, "qor-plugin.com");
    r.move({web->rect.x + 2, web->rect.y + 2});
    EXPECT_EQ(r.last.cursor, Cursor::Hand);
    r.press();
    r.release();
    // The link is handed out in the result of the release frame for the caller to open, and
    // following it leaves the overlay up.
    ASSERT_TRUE(r.last.open_url);
    EXPECT_EQ(*r.last.open_url, "https://qor-plugin.com");
    EXPECT_TRUE(r.ui.about_open);
}

TEST(Faceplate, ParametersWithoutAControlAreNeverEdited) {
    // Sweep the pointer over the whole faceplate with clicks, drags and double clicks, then
    // check that "ref", "link" and "micgain" were never touched.
    EditorRig r;
    r.open();
    for (float y = 2; y < 64; y += 3.1f)
        for (float x = 2; x < 229; x += 4.7f) {
            // Nothing is reset between the points, so a menu, popup or overlay opened at one of
            // them is still there for the next and gets swept as well.
            Vec2 p = r.at_units(x, y);
            r.click(p);
            // Right after the click at the same spot, this press makes a double click and also
            // starts the drag 30 points up.
            r.press();
            r.move({p.x, p.y - 30});
            r.release();
            r.click(p, 1);
        }
    // Edits of the other parameters are expected here; only these three must be missing.
    for (const Edit& e : r.edits()) {
        EXPECT_NE(e.index, zelmor::kRef);
        EXPECT_NE(e.index, zelmor::kLink);
        EXPECT_NE(e.index, zelmor::kMicGain);
    }
}

TEST(Frames, FirstFrameOfEachWindowSetsUpAndDrawsNothing) {
    EditorRig r;
    // The session is put together by hand because open() runs frames of its own, and the very
    // first frame would be gone before it could be checked.
    r.ui = make_ui_state(r.binding);
    r.session = open_session(r.ui, r.device);
    EXPECT_FALSE(r.frame().drew);
    EXPECT_EQ(r.device.live, 1);
    EXPECT_EQ(r.device.font_uploads, 1);
    EXPECT_TRUE(r.frame().drew);
    EXPECT_TRUE(r.frame().drew);
    EXPECT_EQ(r.device.live, 1);  // uploaded once per context, never per frame
    r.close();
    // Closing gives the texture back, and the new session below must start without the old handle:
    // a texture belongs to the context it was made in, while the UI state carries over.
    EXPECT_EQ(r.device.live, 0);
    r.session = open_session(r.ui, r.device);
    EXPECT_FALSE(r.ui.faceplate_texture.has_value());
    EXPECT_FALSE(r.frame().drew);
    EXPECT_TRUE(r.frame().drew);
    EXPECT_EQ(r.device.live, 1);
}

// At a host scale of 2 the fonts are made again for the finer pixels; layout stays in points.
TEST(Frames, HostScaleKeepsTheLayoutInPoints) {
    EditorRig r;
    r.open();
    Rect before = r.item("caps-text")->rect;
    const int uploads = r.device.font_uploads;
    r.input.scale = 2;
    // Unlike the first frame of a window, the frame that remakes the fonts still draws.
    EXPECT_TRUE(r.frame().drew);
    EXPECT_EQ(r.device.font_uploads, uploads + 1);
    Rect after = r.item("caps-text")->rect;
    EXPECT_NEAR(after.x, before.x, 1.0);
    EXPECT_NEAR(after.w, before.w, 1.0);
    // The click uses the item's rectangle as it is, so this also shows that pointer positions stay
    // in points at scale 2.
    r.click_item("caps-text");
    r.frame();
    EXPECT_NE(r.item("popup-caps"), nullptr);
}

// A hundred windows in a row: every texture and toolkit context is given back (the sanitizer
// build checks the memory).
TEST(Frames, OpeningAndClosingAHundredSessions) {
    EditorRig r;
    r.open();
    for (int i = 0; i < 100; ++i) {
        r.close();
        r.reopen();
        // The UI state passes from one window to the next, so later rounds also open with whatever
        // the last one left.
        r.click(r.at_units(100, 30), 1);  // a menu open as the window closes
    }
    r.close();
    EXPECT_EQ(r.device.live, 0);
}

// A window opened while another editor's context is current (the one GUI thread draws them in
// turn) gets its own settings: no settings file in the host's folder, and each context's
// clipboard stays its own window's, also after the other window closed.
TEST(Frames, OpeningASessionWhileAnotherIsCurrentLeavesTheOtherAlone) {
    EditorRig a, b;
    // The two readers return different texts, so a context that picked up the other window's
    // clipboard gives itself away.
    a.clipboard.read = [] { return std::string("from a"); };
    b.clipboard.read = [] { return std::string("from b"); };
    a.open();  // its frames leave its context current
    // The test depends on this: b has to open while a's context is the current one.
    ASSERT_EQ(ImGui::GetCurrentContext(), context_of(*a.session));
    b.open();
    for (auto [rig, text] : {std::pair{&a, "from a"}, std::pair{&b, "from b"}}) {
        // ImGui's calls act on the current context, so it is switched before each rig is queried.
        ImGui::SetCurrentContext(context_of(*rig->session));
        EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr) << text;
        EXPECT_STREQ(ImGui::GetClipboardText(), text);
    }
    b.close();
    // The loop left b's context current and it went away with b, so a's has to be selected before
    // ImGui is called again.
    ImGui::SetCurrentContext(context_of(*a.session));
    EXPECT_STREQ(ImGui::GetClipboardText(), "from a");
    a.frame();
    EXPECT_TRUE(a.last.drew);
}

TEST(Readouts, BubblesWhileHovered) {
    EditorRig r;
    r.open();
    // The values are picked to show the rounding: -6.34 reads as 6.3 with a true minus sign
    // (U+2212), and 37.4 as 37.
    r.set_meters(-6.34f, 37.4f);
    r.move(r.at_units(62, 12.2f));
    ASSERT_NE(r.item("bubble:lamp"), nullptr);
    EXPECT_EQ(r.item("bubble:lamp")->text, "LAMP 37 mA");
    EXPECT_EQ(r.item("bubble:meter"), nullptr);
    r.move(r.at_units(150, 12.2f));
    ASSERT_NE(r.item("bubble:meter"), nullptr);
    EXPECT_EQ(r.item("bubble:meter")->text, "GR \u22126.3 dB");
    EXPECT_EQ(r.item("bubble:lamp"), nullptr);
    r.move(knob_centre(r, 0));
    ASSERT_NE(r.item("bubble:input"), nullptr);
    EXPECT_EQ(r.item("bubble:input")->text, "6.0 dB");
    r.move(knob_centre(r, 1));
    EXPECT_EQ(r.item("bubble:trim")->text, "0.50");
    // The bubble is centred on its anchor below the knob.
    const ItemRecord* b = r.item("bubble:trim");
    // The knob's centre is at y = 44, and the two offsets put the bubble's centre at 55 panel
    // units.
    Vec2 anchor = r.at_units(92, 44 + 6.4f + 4.6f);
    EXPECT_NEAR(b->rect.x + b->rect.w / 2, anchor.x, 0.5);
    EXPECT_NEAR(b->rect.y + b->rect.h / 2, anchor.y, 0.5);
    // A spot with no readout, where the last bubble has to disappear.
    r.move(r.at_units(120, 25));
    EXPECT_EQ(r.item("bubble:trim"), nullptr);
}

}  // namespace
}  // namespace qor::editor::test
