/*
 * Pushes raw input into an InputQueue and checks how TakeFrame splits it into frames. Describe
 * turns one frame into a short string and Frames drains the queue into a list of them, so an
 * expected vector shows both the order of events and the frame boundaries. The split also depends
 * on whether a field wants text, which the caller passes to TakeFrame. The last test leaves the
 * queue empty and checks the timing between presses alone.
 */
#include "imguios/input_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ImGuios::InputQueue;

// Letter, digit and punctuation keys carry the ASCII code of their unshifted character, capitals
// for letters. A key is therefore not the character it types: '_' comes from key 45 and arrives as
// a separate text event.
constexpr int kA = 65;
constexpr int kOne = 49;
constexpr int kTwo = 50;
constexpr int kLeftControl = 341;
constexpr int kLeftShift = 340;
constexpr int kRightAlt = 346;
constexpr int kMinus = 45;
constexpr int kSlash = 47;
constexpr int kQ = 81;
constexpr int kEnter = 257;
constexpr int kBackspace = 259;

// A frame's events as text: "+K" / "-K" a key down / up, "'c" a character, "b+" / "b-" the left
// button, "m" a move, "w" a wheel turn.
std::string Describe(const std::vector<InputQueue::Event>& events) {
    // Each item ends with a space, so the expected strings do too: a typed "a" reads "+65 'a -65
    // ". Button numbers, positions and wheel amounts are left out, so these strings cannot tell
    // two buttons apart.
    std::string text;
    for (const InputQueue::Event& e : events) {
        switch (e.kind) {
        case InputQueue::Kind::Key:
            text += (e.down ? "+" : "-") + std::to_string(e.code) + " ";
            break;
        case InputQueue::Kind::Text:
            text += std::string("'") + static_cast<char>(e.code) + " ";
            break;
        case InputQueue::Kind::Button:
            text += e.down ? "b+ " : "b- ";
            break;
        case InputQueue::Kind::Move:
            text += "m ";
            break;
        case InputQueue::Kind::Wheel:
            text += "w ";
            break;
        }
    }
    return text;
}

// Every frame's events until the queue is empty.
std::vector<std::string> Frames(InputQueue& queue, bool textWanted) {
    std::vector<std::string> frames;
    // Ends only if TakeFrame removes at least one event from a queue that is not empty; a frame
    // that took nothing would loop forever.
    while (!queue.IsEmpty()) {
        frames.push_back(Describe(queue.TakeFrame(textWanted)));
    }
    return frames;
}

// Queues a keystroke as press, character, release. Modifiers are the caller's part: a shifted
// character needs Shift's press and release pushed around this call.
void Type(InputQueue& queue, int key, char character) {
    queue.PushKey(key, true);
    queue.PushText(static_cast<unsigned>(character));
    queue.PushKey(key, false);
}

TEST(InputQueueTest, ACtrlClickThenTypedDigitsReachAFieldInOrderWithCtrlReleasedFirst) {
    InputQueue queue;
    queue.PushKey(kLeftControl, true);
    queue.PushButton(0, true, 0.0);
    queue.PushButton(0, false, 0.01);
    queue.PushKey(kLeftControl, false);
    Type(queue, kOne, '1');
    Type(queue, kTwo, '2');
    // The press with Ctrl held, the release alone, then Ctrl's release before the first digit;
    // the digits, their keys' changes along, in one frame.
    const std::vector<std::string> expected = {"+341 b+ ", "b- ", "-341 +49 '1 -49 +50 '2 -50 "};
    EXPECT_EQ(Frames(queue, true), expected);
    EXPECT_FALSE(queue.IsKeyDown(kLeftControl));
    EXPECT_FALSE(queue.IsButtonDown(0));
}

TEST(InputQueueTest, TextWaitsForTheNextFrameAfterAKeyChangeUnlessAFieldTakesText) {
    for (const bool textWanted : {false, true}) {
        SCOPED_TRACE(textWanted);
        InputQueue queue;
        // Ctrl+A (no character comes with Ctrl held), then "a" typed: its character comes
        // after Ctrl's release, never in a frame that ends with Ctrl down.
        queue.PushKey(kLeftControl, true);
        queue.PushKey(kA, true);
        queue.PushKey(kA, false);
        queue.PushKey(kLeftControl, false);
        Type(queue, kA, 'a');
        // Both splits keep A's release out of the frame of its press, and its second press out of
        // the frame of that release. Without a field, "+65", "'a" and "-65" then take a frame
        // each, five in all; with one they share a frame, three in all.
        const std::vector<std::string> expected =
            textWanted ? std::vector<std::string>{"+341 +65 ", "-65 -341 ", "+65 'a -65 "}
                       : std::vector<std::string>{"+341 +65 ", "-65 -341 ", "+65 ", "'a ", "-65 "};
        EXPECT_EQ(Frames(queue, textWanted), expected);
    }
}

TEST(InputQueueTest, ALineTypedIntoAFieldArrivesInOneFrameUpToTheFirstKeyThatActsOnIt) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*push)(InputQueue&);
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"a repeated letter and a shifted character, then Enter and Backspace",
         [](InputQueue& q) {
             Type(q, kA, 'a');
             Type(q, kA, 'a');
             q.PushKey(kLeftShift, true);
             Type(q, kMinus, '_');
             q.PushKey(kLeftShift, false);
             Type(q, kSlash, '/');
             // Enter acts on the field, so it waits until the text before it has been taken. Its
             // release cannot join its own press, but Backspace's press can share the frame of
             // that release, as no text lies between them.
             q.PushKey(kEnter, true);
             q.PushKey(kEnter, false);
             q.PushKey(kBackspace, true);
             q.PushKey(kBackspace, false);
             Type(q, 66, 'b');
         },
         {"+65 'a -65 +65 'a -65 +340 +45 '_ -45 -340 +47 '/ -47 ", "+257 ", "-257 +259 ", "-259 +66 'b -66 "}},
        // A letter's release under AltGr could be a shortcut's: it waits as any key after text.
        {"a character typed under Right Alt",
         [](InputQueue& q) {
             q.PushKey(kRightAlt, true);
             Type(q, kQ, '@');
             q.PushKey(kRightAlt, false);
             Type(q, kA, 'a');
         },
         {"+346 +81 '@ ", "-81 -346 +65 'a -65 "}},
        {"a click after typed text",
         [](InputQueue& q) {
             // The click splits the typing on both sides: the button's press waits for the text
             // before it, and the next letter waits for the button's release.
             Type(q, kA, 'a');
             q.PushButton(0, true, 0.0);
             q.PushButton(0, false, 0.01);
             Type(q, kA, 'a');
         },
         {"+65 'a -65 ", "b+ ", "b- ", "+65 'a -65 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputQueue queue;
        c.push(queue);
        EXPECT_EQ(Frames(queue, true), c.frames);
        EXPECT_FALSE(queue.IsKeyDown(kA));
        EXPECT_FALSE(queue.IsKeyDown(kLeftShift));
    }
}

TEST(InputQueueTest, EveryChangeOfAButtonIsAFrameOfItsOwnAndMovesFollowThePressTheyCameAfter) {
    InputQueue queue;
    // This move shares the frame of the press after it, so the press lands at the new position.
    // The move to 12 comes after the press and goes with the release instead, which keeps it from
    // shifting where the press happened.
    queue.PushMove(10.0f, 10.0f);
    queue.PushButton(0, true, 1.0);
    queue.PushMove(12.0f, 10.0f);
    queue.PushButton(0, false, 1.02);
    queue.PushButton(0, true, 1.08);
    queue.PushButton(0, false, 1.10);
    // Wheel turns wait for the frame after the release, but two of them fit in one frame.
    queue.PushWheel(0.0f, 1.0f);
    queue.PushWheel(0.0f, 1.0f);
    const std::vector<std::string> expected = {"m b+ ", "m b- ", "b+ ", "b- ", "w w "};
    EXPECT_EQ(Frames(queue, false), expected);
}

TEST(InputQueueTest, RepeatedOrUnchangedEventsNeverHoldAFrameBack) {
    InputQueue queue;
    // Neither the key nor the button is down yet, so these releases change nothing and the presses
    // after them need no new frame. The second press of A is a repeat and does not split the frame
    // either.
    queue.PushKey(kA, false);
    queue.PushButton(0, false, 0.0);
    queue.PushKey(kA, true);
    queue.PushKey(kA, true);
    queue.PushText('a');
    queue.PushText('a');
    EXPECT_EQ(Describe(queue.TakeFrame(true)), "-65 b- +65 +65 'a 'a ");
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(queue.IsKeyDown(kA));
}

TEST(InputQueueTest, TheTimeSinceAPressCountsFromThePreviousPressUnlessThatEndedADoubleClick) {
    InputQueue queue;
    const double doubleClick = 0.3;
    // The last field is the press time in seconds. The calls below depend on their order, since a
    // press is measured against the one passed before it; a negative result means there is none to
    // count from.
    const InputQueue::Event first{InputQueue::Kind::Button, 0, true, 0.0f, 0.0f, 5.0};
    const InputQueue::Event second{InputQueue::Kind::Button, 0, true, 0.0f, 0.0f, 5.08};
    const InputQueue::Event third{InputQueue::Kind::Button, 0, true, 0.0f, 0.0f, 5.16};
    const InputQueue::Event late{InputQueue::Kind::Button, 0, true, 0.0f, 0.0f, 6.0};
    const InputQueue::Event other{InputQueue::Kind::Button, 1, true, 0.0f, 0.0f, 6.05};
    EXPECT_LT(queue.TakeSincePreviousPress(first, doubleClick), 0.0);
    EXPECT_NEAR(queue.TakeSincePreviousPress(second, doubleClick), 0.08, 1e-9);
    // The third press of a quick triple starts anew, as the UI's own rule has it.
    EXPECT_LT(queue.TakeSincePreviousPress(third, doubleClick), 0.0);
    // Counted from the third press, 6.0 - 5.16 = 0.84: a gap longer than the double-click time is
    // still reported.
    EXPECT_NEAR(queue.TakeSincePreviousPress(late, doubleClick), 0.84, 1e-9);
    // Only 0.05 s later, but on button 1, so the press of button 0 does not count.
    EXPECT_LT(queue.TakeSincePreviousPress(other, doubleClick), 0.0);
}

} // namespace
