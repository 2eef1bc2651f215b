#include "imguios/key_taps.h"

#include <gtest/gtest.h>

namespace {

using ImGuios::KeyTapGuard;

constexpr int kG = 71;
constexpr int kHome = 268;

TEST(KeyTapGuardTest, ATapWithinOneFrameIsReleasedAtTheNextFrame) {
    KeyTapGuard guard;
    EXPECT_TRUE(guard.OnKeyEvent(kG, 42, true, false, 0));
    EXPECT_FALSE(guard.OnKeyEvent(kG, 42, false, true, 1));
    // The frame drawn after these events sees G down; its release is handed back when the next
    // frame begins, with its own scancode and modifiers, and only once.
    const auto releases = guard.BeginFrame();
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].key, kG);
    EXPECT_EQ(releases[0].scancode, 42);
    EXPECT_EQ(releases[0].mods, 1);
    EXPECT_TRUE(guard.BeginFrame().empty());
}

TEST(KeyTapGuardTest, ReleasesWaitOnlyForKeysPressedSinceTheFrameBegan) {
    KeyTapGuard guard;
    // Home held across a frame: its release passes at once.
    EXPECT_TRUE(guard.OnKeyEvent(kHome, 110, true, false, 0));
    EXPECT_TRUE(guard.BeginFrame().empty());
    EXPECT_TRUE(guard.OnKeyEvent(kHome, 110, false, true, 0));

    // Two taps in one frame: both releases held, handed back in order at the next frame's start.
    EXPECT_TRUE(guard.OnKeyEvent(kG, 42, true, false, 0));
    EXPECT_TRUE(guard.OnKeyEvent(kHome, 110, true, false, 2));
    EXPECT_FALSE(guard.OnKeyEvent(kG, 42, false, true, 0));
    EXPECT_FALSE(guard.OnKeyEvent(kHome, 110, false, true, 2));
    const auto releases = guard.BeginFrame();
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].key, kG);
    EXPECT_EQ(releases[0].scancode, 42);
    EXPECT_EQ(releases[1].key, kHome);
    EXPECT_EQ(releases[1].mods, 2);
    EXPECT_TRUE(guard.BeginFrame().empty());

    // Press, release and press again in one frame: the key is down, no release is held; repeats
    // (neither press nor release) always pass.
    EXPECT_TRUE(guard.OnKeyEvent(kG, 42, true, false, 0));
    EXPECT_FALSE(guard.OnKeyEvent(kG, 42, false, true, 0));
    EXPECT_TRUE(guard.OnKeyEvent(kG, 42, true, false, 0));
    EXPECT_TRUE(guard.OnKeyEvent(kG, 42, false, false, 0));
    EXPECT_TRUE(guard.BeginFrame().empty());
}

} // namespace
