/*
 * Drives IsKeyChordPressed and IsKeyDown through headless frames by writing key state straight
 * into ImGuiIO. The chord cases run their check inside the frame's draw callback and hand the
 * result out through a captured flag, while held keys are checked between frames. The mouse stays
 * outside the window throughout, so only the keyboard state matters.
 */
#include <gtest/gtest.h>

#include "headless_ui.h"
#include "imguios/imgui_compat.h"

namespace ImGuios {
namespace {

using KeyChordTest = testing::HeadlessUiTest;

// A chord fires once, in the frame its key goes down, and only with exactly its modifiers.
TEST_F(KeyChordTest, ExactModifiersAndNoRepeat) {
    struct Case {
        const char* name;
        KeyChord chord;
        bool ctrl;
        bool shift;
        bool expected;
    };
    const Case cases[] = {
        {"Ctrl+S", ModCtrl | KeyS, true, false, true},
        {"Ctrl+S with Shift held", ModCtrl | KeyS, true, true, false},
        {"Ctrl+Shift+S", ModCtrl | ModShift | KeyS, true, true, true},
        {"Ctrl+Shift+S without Shift", ModCtrl | ModShift | KeyS, true, false, false},
        {"F10 alone", KeyF10, false, false, true},
        {"F10 with Ctrl held", KeyF10, true, false, false},
    };
    for (const Case& c : cases) {
        ImGuiIO& io = ImGui::GetIO();
        // Strips the modifier bits: ModCtrl | KeyS leaves KeyS, the index into KeysDown.
        const int key = c.chord & kKeyChordKeyMask;
        bool pressed = false;
        const auto test = [&] { pressed = IsKeyChordPressed(c.chord); };
        io.KeyCtrl = c.ctrl;
        io.KeyShift = c.shift;
        // Four cases share KeyS, so a frame with the key up has to come first for the next press
        // to count as new.
        io.KeysDown[key] = false;
        Frame(ImVec2(-100.0f, -100.0f), false, test);
        EXPECT_FALSE(pressed) << c.name << ": key up";
        io.KeysDown[key] = true;
        Frame(ImVec2(-100.0f, -100.0f), false, test);
        EXPECT_EQ(pressed, c.expected) << c.name;
        // Sixty frames at 1/60 s make one second, longer than ImGui's default key repeat delay.
        for (int held = 0; held < 60; ++held) {
            Frame(ImVec2(-100.0f, -100.0f), false, test);
            EXPECT_FALSE(pressed) << c.name << ": held keys do not repeat";
        }
        io.KeysDown[key] = false;
    }
    // The last case leaves KeyCtrl set, so the modifier matches and the refusal must come from the
    // key code.
    EXPECT_FALSE(IsKeyChordPressed(ModCtrl | kKeyChordKeyMask)) << "a code beyond the key table";
}

// Held keys are read straight from the key table; codes outside it are never held.
TEST_F(KeyChordTest, KeyDownFollowsTheKeyTable) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[KeyLeftShift] = true;
    Frame(ImVec2(-100.0f, -100.0f), false, [] {});
    EXPECT_TRUE(IsKeyDown(KeyLeftShift));
    EXPECT_FALSE(IsKeyDown(KeyW));
    EXPECT_FALSE(IsKeyDown(-1));
    // The array size is the first index past the end.
    EXPECT_FALSE(IsKeyDown(IM_ARRAYSIZE(io.KeysDown)));
    io.KeysDown[KeyLeftShift] = false;
    Frame(ImVec2(-100.0f, -100.0f), false, [] {});
    EXPECT_FALSE(IsKeyDown(KeyLeftShift));
}

} // namespace
} // namespace ImGuios
