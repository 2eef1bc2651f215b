// The link, joint and pose inspectors driven by pointer input: the inertial setups, the joint type
// lists, the pose presets and sliders, and the limits kept along a joint's axis.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "headless_ui.h"
#include "ui/bot_panels.h"
#include "ui/icons.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::ArticulatedJointType;
using Vector3 = tarvo::NdArray<float, 3>;

// Base for the panel tests. A test wraps its panel in a draw callback, turns that into a
// ProbeFrame, looks up a widget's ID, finds where the widget is on screen and then drives it with
// pointer frames.
class BotPanelsTest : public ImGuios::testing::HeadlessUiTest {
protected:
    ProbeFrame Probe(const std::function<void()>& draw) {
        // The callback is copied into the returned function, but the variables it captured by
        // reference are not, so they must outlive the ProbeFrame.
        return [this, draw](ImVec2 mouse, bool down) { Frame(mouse, down, draw); };
    }
    // The ID of a label drawn at the window's top level (inside the scope of the index when given).
    ImGuiID IdOf(const char* label, int scope = -1) {
        ImGuiID id = 0;
        // ImGui hashes a label together with the ID stack of the current window, so the ID can
        // only be taken inside a frame. The pointer stays outside the window to avoid hovering
        // anything.
        Frame(ImVec2(-50.0f, -50.0f), false, [&] {
            // Index 0 is a real scope, so "no scope" has to be a negative number.
            if (scope >= 0) {
                ImGui::PushID(scope);
            }
            id = ImGui::GetID(label);
            if (scope >= 0) {
                ImGui::PopID();
            }
        });
        return id;
    }
    const ImVec2 kArea{400.0f, 300.0f};
};

// Density and mass together match no setup, so the first frame clears all four values and reports
// a change. The second frame starts from the cleared state and must report none.
TEST_F(BotPanelsTest, InconsistentInertialDataFallsBackToDefault) {
    std::optional<float> density = 800.0f;
    std::optional<float> mass = 2.0f;
    std::optional<Vector3> com;
    std::optional<tarvo::NdArray<float, 6>> moi;
    bool changed = false;
    // Plain assignment, not |=, so that each frame's own result can be checked.
    const auto draw = [&] { changed = InertialPropertiesPanel(&density, &mass, &com, &moi); };
    Frame(ImVec2(-50.0f, -50.0f), false, draw);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(density || mass || com || moi);
    Frame(ImVec2(-50.0f, -50.0f), false, draw);
    EXPECT_FALSE(changed) << "the default setup is consistent";

    // The flags say which of density, mass, centre of mass and inertia are set. A combination that
    // is not one of the five setups gives -1, for example a centre of mass without a mass.
    const struct {
        bool d, m, c, i;
        int setup;
    } cases[] = {{false, false, false, false, 0}, {true, false, false, false, 1}, {false, true, false, false, 2},
                 {false, true, true, true, 3},    {true, false, true, true, 4},   {false, true, true, false, -1},
                 {false, false, true, false, -1}, {true, true, true, true, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetInertialSetup(
                      c.d ? std::optional<float>(1.0f) : std::nullopt, c.m ? std::optional<float>(1.0f) : std::nullopt,
                      c.c ? std::optional<Vector3>(Vector3{}) : std::nullopt,
                      c.i ? std::optional<tarvo::NdArray<float, 6>>(tarvo::NdArray<float, 6>{}) : std::nullopt),
                  c.setup)
            << c.d << c.m << c.c << c.i;
    }
}

TEST_F(BotPanelsTest, PickingASetupFillsItsValuesAndUnsetsTheRest) {
    std::optional<float> density = 750.0f;
    std::optional<float> mass;
    std::optional<Vector3> com;
    std::optional<tarvo::NdArray<float, 6>> moi;
    bool changed = false;
    const auto draw = [&] { changed |= InertialPropertiesPanel(&density, &mass, &com, &moi); };
    const ProbeFrame frame = Probe(draw);
    const std::optional<ImVec2> setup = FindItem(frame, IdOf("Setup"), kArea);
    ASSERT_TRUE(setup.has_value());
    // Looking up the combo also draws the panel, so the flag is cleared to make sure that a change
    // seen later comes from the pick.
    changed = false;

    // The helper returns the number of entries in the opened list, here the setups 0 to 4.
    EXPECT_EQ(PickComboItem(frame, *setup, 3), 5); // "Mass, COM, MOI"
    EXPECT_TRUE(changed);
    EXPECT_FALSE(density.has_value());
    // The values are dereferenced below, so the test has to stop here if one is unset.
    ASSERT_TRUE(mass && com && moi);
    EXPECT_EQ(*mass, 1.0f);
    EXPECT_EQ(*com, (Vector3{0.0f, 0.0f, 0.0f}));
    for (float value : *moi) {
        EXPECT_EQ(value, 0.0f);
    }
    // Values already set are kept when another setup uses them too.
    *mass = 4.0f;
    // Going from setup 3 to 2 drops the centre of mass and the inertia but keeps the mass of 4,
    // instead of putting back the initial 1.
    PickComboItem(frame, *setup, 2); // "Mass Only"
    EXPECT_EQ(mass, std::optional<float>(4.0f));
    EXPECT_FALSE(com || moi || density);
    PickComboItem(frame, *setup, 0); // "Default"
    EXPECT_FALSE(com || moi || density || mass);
}

TEST_F(BotPanelsTest, JointTypeListsOfEachMode) {
    // For each mode, the number of entries in the list and the type at index 1, which is the one
    // picked below.
    const struct {
        int mode;
        int items;
        ArticulatedJointType second;
    } cases[] = {{2, 2, ArticulatedJointType::Hard},
                 {1, 4, ArticulatedJointType::Revolute},
                 {0, 6, ArticulatedJointType::Prismatic}};
    for (const auto& c : cases) {
        // A type the list does not hold shows its first item, and only picking changes it.
        ArticulatedJointType type = ArticulatedJointType::Invalid;
        bool changed = false;
        const auto draw = [&] { changed |= JointTypeCombo("World Joint", &type, c.mode); };
        const ProbeFrame frame = Probe(draw);
        const std::optional<ImVec2> combo = FindItem(frame, IdOf("World Joint"), kArea);
        ASSERT_TRUE(combo.has_value());
        EXPECT_FALSE(changed);
        EXPECT_EQ(type, ArticulatedJointType::Invalid);
        EXPECT_EQ(PickComboItem(frame, *combo, 1), c.items) << "mode " << c.mode;
        EXPECT_TRUE(changed);
        EXPECT_EQ(type, c.second) << "mode " << c.mode;
    }
}

// A prismatic joint limited to 0 .. 0.5 m, a revolute one to -90 .. 90 degrees about a tilted axis
// and an unlimited revolute one.
robotics::BotPrefab PosedBot() {
    // The fixed joint 0 has no entry in dofJointIndices, so pose values and joints are numbered
    // differently: pose[0] is "slide", pose[1] is "elbow" and pose[2] is "wrist".
    robotics::BotPrefab bot;
    bot.joints.resize(4);
    bot.joints[0].type = ArticulatedJointType::Hard;
    bot.joints[1].name = "slide";
    bot.joints[1].type = ArticulatedJointType::Prismatic;
    // The axis is deliberately not of unit length. The upper limit must still read as 0.5 m, where
    // a dot product with the raw axis would give 1.0.
    bot.joints[1].axis = {0.0f, 0.0f, 2.0f};
    bot.joints[1].minLimit = Vector3{0.0f, 0.0f, 0.0f};
    bot.joints[1].maxLimit = Vector3{0.0f, 0.0f, 0.5f};
    bot.joints[2].name = "elbow";
    bot.joints[2].type = ArticulatedJointType::Revolute;
    bot.joints[2].axis = {0.0f, 1.0f, 0.0f};
    bot.joints[2].minLimit = Vector3{0.0f, -1.5707964f, 0.0f};
    bot.joints[2].maxLimit = Vector3{0.0f, 1.5707964f, 0.0f};
    bot.joints[3].name = "wrist";
    bot.joints[3].type = ArticulatedJointType::Revolute;
    bot.joints[3].axis = {1.0f, 0.0f, 0.0f};
    bot.dofJointIndices = {1, 2, 3};
    bot.dofCount = 3;
    return bot;
}

TEST_F(BotPanelsTest, PosePresetsAndSliderRanges) {
    const robotics::BotPrefab bot = PosedBot();
    tarvo::DynamicArray<float> pose;
    bool changed = false;
    const auto draw = [&] { changed |= BotPosePanel(bot, &pose); };
    const ProbeFrame frame = Probe(draw);
    Frame(ImVec2(-50.0f, -50.0f), false, draw);
    // The pose starts empty. The first frame sizes it to one value per degree of freedom, and that
    // does not count as a change by the user.
    ASSERT_EQ(pose.size(), 3u);
    EXPECT_FALSE(changed);

    // "Mid" is the mean of both limits: (0 + 0.5) / 2 = 0.25 for the slide and 0 for the symmetric
    // elbow.
    const struct {
        const char* button;
        float slide, elbow;
    } presets[] = {{"Min", 0.0f, -1.5707964f}, {"Max", 0.5f, 1.5707964f}, {"Mid", 0.25f, 0.0f}};
    for (const auto& p : presets) {
        const std::optional<ImVec2> button = FindItem(frame, IdOf(p.button), kArea);
        ASSERT_TRUE(button.has_value()) << p.button;
        changed = false;
        ClickAt(frame, *button);
        EXPECT_TRUE(changed) << p.button;
        EXPECT_NEAR(pose[0], p.slide, 1e-6f) << p.button;
        EXPECT_NEAR(pose[1], p.elbow, 1e-6f) << p.button;
        EXPECT_EQ(pose[2], 0.0f) << "an unlimited joint's bounds count as 0";
    }

    // Dragging the prismatic slider past its right end stops at 0.5 m; the unlimited joint's drag
    // field goes on.
    const std::optional<ImVec2> slide = FindItem(frame, IdOf("##dof0", 0), kArea);
    const std::optional<ImVec2> wrist = FindItem(frame, IdOf("##dof2", 2), kArea);
    ASSERT_TRUE(slide && wrist);
    // The pointer first hovers, then presses, moves in steps of 20 pixels and releases. The hover
    // frame lets ImGui see the item under the pointer before the button goes down.
    for (const ImVec2& start : {*slide, *wrist}) {
        frame(start, false);
        frame(start, true);
        for (float dx = 20.0f; dx <= 400.0f; dx += 20.0f) {
            frame(ImVec2(start.x + dx, start.y), true);
        }
        frame(ImVec2(start.x + 400.0f, start.y), false);
    }
    EXPECT_FLOAT_EQ(pose[0], 0.5f);
    // The pose is in radians, so it is converted to degrees for the comparison.
    EXPECT_GT(pose[2] * 57.295776f, 90.0f) << "an unbounded drag is not held at a limit";
}

TEST_F(BotPanelsTest, PoseOfABotWithoutDegreesOfFreedomDrawsNothing) {
    robotics::BotPrefab bot;
    // The two stale values and the true flag below are there to be overwritten: the panel has to
    // empty the pose and return false even though it draws nothing.
    tarvo::DynamicArray<float> pose = {1.0f, 2.0f};
    bool changed = true;
    const ImVector<ImDrawVert> drawn =
        Frame(ImVec2(-50.0f, -50.0f), false, [&] { changed = BotPosePanel(bot, &pose); });
    EXPECT_FALSE(changed);
    EXPECT_TRUE(pose.empty());
    EXPECT_EQ(drawn.Size, 0);
}

// The ID of a label inside nested ID scopes, as the panels draw it.
ImGuiID ScopedId(std::initializer_list<const char*> scopes, int index, const char* label) {
    // Scopes are pushed from the outermost inwards, since each ID is seeded by the one around it.
    // It must be called while the window is being drawn, and the pops below have to match the
    // pushes.
    for (const char* scope : scopes) {
        ImGui::PushID(scope);
    }
    if (index >= 0) {
        ImGui::PushID(index);
    }
    const ImGuiID id = ImGui::GetID(label);
    if (index >= 0) {
        ImGui::PopID();
    }
    for (size_t i = 0; i < scopes.size(); ++i) {
        ImGui::PopID();
    }
    return id;
}

TEST_F(BotPanelsTest, LinkedModelsMoveTogetherAndClearingResetsOnlyOneModel) {
    tarvo::prefab::ArticulatedLinkPrefab link;
    link.shape = "/bots/meshes/upper.tarvo.h5";
    link.shapeTranslation = {1.0f, 2.0f, 3.0f};
    link.shapeScale = {2.0f, 2.0f, 2.0f};
    link.renderModel = "/bots/meshes/upper.obj";
    link.renderModelTranslation = {0.5f, 0.5f, 0.5f};
    bool modelChanged = false;
    bool changed = false;
    const auto draw = [&] {
        // The collision shape is the model being edited, and the render model's transform is
        // passed as the one that may follow it. Edits are reported through the return value, and a
        // replaced or cleared model through modelChanged.
        changed |= ModelPanel("Collision Model", nullptr, AssetKind::TarvoModel, &link.shape, &link.shapeScale,
                              &link.shapeRotation, &link.shapeTranslation, &link.renderModelScale,
                              &link.renderModelRotation, &link.renderModelTranslation, nullptr, false, &modelChanged);
    };
    const ProbeFrame frame = Probe(draw);
    ImGuiID translationId = 0;
    ImGuiID clearId = 0;
    // Only the IDs are computed in this frame. The panel itself is not drawn, so the scope names
    // must match those it uses.
    Frame(ImVec2(-50.0f, -50.0f), false, [&] {
        translationId = ScopedId({"Collision Model", "Transform", "Translation"}, 0, "##v");
        clearId = ScopedId({"Collision Model", "Model"}, -1, icons::kTrash);
    });
    const std::optional<ImVec2> x = FindItem(frame, translationId, kArea);
    const std::optional<ImVec2> clear = FindItem(frame, clearId, kArea);
    ASSERT_TRUE(x.has_value());
    ASSERT_TRUE(clear.has_value());
    const auto dragRight = [&] {
        // Far enough apart in time that two drags are not a double click (which types a value).
        for (int i = 0; i < 30; ++i) {
            frame(*x, false);
        }
        frame(*x, true);
        frame(ImVec2(x->x + 40.0f, x->y), true);
        frame(ImVec2(x->x + 40.0f, x->y), false);
    };

    // The link flag lives outside the panel call, so the test sets it explicitly before each drag.
    ModelPanelLinkFlag() = true;
    changed = false;
    dragRight();
    EXPECT_TRUE(changed);
    EXPECT_GT(link.shapeTranslation[0], 1.0f);
    // The two translations started apart, (1, 2, 3) and (0.5, 0.5, 0.5), so equality shows that
    // the value is copied rather than the same offset added to both.
    EXPECT_EQ(link.renderModelTranslation, link.shapeTranslation) << "the linked render model follows";
    EXPECT_FALSE(modelChanged) << "moving a model does not change it";

    ModelPanelLinkFlag() = false;
    // After the linked drag this is also the shape's translation, which makes it the starting
    // point that the second drag must pass.
    const Vector3 followed = link.renderModelTranslation;
    dragRight();
    EXPECT_GT(link.shapeTranslation[0], followed[0]);
    EXPECT_EQ(link.renderModelTranslation, followed) << "unlinked, the render model stays";

    // Clearing empties the path and restores the neutral transform, translation 0 and scale 1, so
    // that the old offset does not carry over to the next model.
    ClickAt(frame, *clear);
    EXPECT_TRUE(modelChanged);
    EXPECT_TRUE(link.shape.empty());
    EXPECT_EQ(link.shapeTranslation, (Vector3{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(link.shapeScale, (Vector3{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(link.renderModel, "/bots/meshes/upper.obj");
    EXPECT_EQ(link.renderModelTranslation, followed) << "clearing resets only its own model";
}

// Adds a drag on the axis field, so that a test can see what an axis change does to the limits
// already set on the joint.
class JointInfoTest : public BotPanelsTest {
protected:
    // Drags the "Axis" field's first component to the right until the axis leans towards x.
    void LeanAxis(tarvo::prefab::ArticulatedJointPrefab& joint, bool& changed) {
        const auto draw = [&] { changed |= ShowJointInfo(joint, false); };
        const ProbeFrame frame = Probe(draw);
        // The three components live in the "Axis" scope, each in its own index scope.
        ImGuiID id = 0;
        Frame(ImVec2(-50.0f, -50.0f), false, [&] {
            ImGui::PushID("Axis");
            ImGui::PushID(0);
            id = ImGui::GetID("##v");
            ImGui::PopID();
            ImGui::PopID();
        });
        const std::optional<ImVec2> axis = FindItem(frame, id, kArea);
        ASSERT_TRUE(axis.has_value());
        // Finding the field drew the panel as well, so the flag is reset to report only the drag.
        changed = false;
        frame(*axis, true);
        frame(ImVec2(axis->x + 60.0f, axis->y), true);
        frame(ImVec2(axis->x + 60.0f, axis->y), false);
    }
};

// A revolute limit is stored as a vector along the axis whose signed length is the angle. If the
// axis leans to (0.6, 0, 0.8), the lower limit has to become about (-0.942, 0, -1.257), which
// still measures -1.5708 along it. Spherical limits hold one bound per component and must not be
// turned.
TEST_F(JointInfoTest, RevoluteLimitsKeepTheirAngleAlongANewAxisAndSphericalOnesStay) {
    tarvo::prefab::ArticulatedJointPrefab revolute;
    revolute.type = ArticulatedJointType::Revolute;
    revolute.axis = {0.0f, 0.0f, 1.0f};
    revolute.minLimit = Vector3{0.0f, 0.0f, -1.5707964f};
    revolute.maxLimit = Vector3{0.0f, 0.0f, 1.5707964f};
    bool changed = false;
    LeanAxis(revolute, changed);
    ASSERT_TRUE(changed);
    ASSERT_GT(revolute.axis[0], 0.0f);
    // The dragged axis need not have unit length, so it is normalized before measuring. Its y
    // component stays 0 and is left out.
    const float length = std::sqrt(revolute.axis[0] * revolute.axis[0] + revolute.axis[2] * revolute.axis[2]);
    const Vector3 axis{revolute.axis[0] / length, 0.0f, revolute.axis[2] / length};
    for (const auto& [limit, angle] :
         {std::pair{revolute.minLimit, -1.5707964f}, std::pair{revolute.maxLimit, 1.5707964f}}) {
        ASSERT_TRUE(limit.has_value());
        // The dot product with the unit axis gives back the angle. The next check is the y
        // component of the cross product, which is 0 only when both vectors are parallel in the
        // x-z plane.
        EXPECT_NEAR((*limit)[0] * axis[0] + (*limit)[2] * axis[2], angle, 1e-4f);
        EXPECT_NEAR((*limit)[0] * axis[2] - (*limit)[2] * axis[0], 0.0f, 1e-4f) << "the limit lies along the axis";
    }

    tarvo::prefab::ArticulatedJointPrefab spherical;
    spherical.type = ArticulatedJointType::Spherical;
    spherical.axis = {0.0f, 0.0f, 1.0f};
    spherical.minLimit = Vector3{-0.5f, -0.25f, -1.0f};
    spherical.maxLimit = Vector3{0.5f, 0.25f, std::numeric_limits<float>::infinity()};
    LeanAxis(spherical, changed);
    ASSERT_TRUE(changed);
    // The finite bounds are compared exactly, since an axis change must leave them untouched.
    EXPECT_EQ(spherical.minLimit, (Vector3{-0.5f, -0.25f, -1.0f}));
    // An infinite limit is stored as the largest float once the panel changed anything.
    EXPECT_EQ(spherical.maxLimit, (Vector3{0.5f, 0.25f, FLT_MAX}));
}

} // namespace
} // namespace ordwin::studio::testing
