// Edits of a bot's structure and bot poses as its actor's poses.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ordwin_robotics/robotics.h"

namespace ordwin::robotics {
namespace {

using tarvo::ArticulatedJointType;

// root - a - b, root - c: link i's joint i; a and c revolute, b spherical; transmissions and a
// tendon through them, a cycle between b and c, and contact overrides.
BotPrefab Tree() {
    // Joint i attaches link i to its parent, so both lists must stay the same length. The derived
    // data (dofCount, dofJointIndices) are left unset here, so the tests that call
    // RemoveLinkAndDescendants directly also show that it works on a bot that never went through
    // RebuildBotData.
    BotPrefab bot;
    bot.name = "tree";
    const char* names[] = {"root", "a", "b", "c"};
    const int parents[] = {-1, 0, 1, 0};
    const ArticulatedJointType types[] = {ArticulatedJointType::Hard, ArticulatedJointType::Revolute,
                                          ArticulatedJointType::Spherical, ArticulatedJointType::Revolute};
    for (int i = 0; i < 4; ++i) {
        BotLinkPrefab& link = bot.links.emplace_back();
        link.name = names[i];
        link.parentLink = parents[i];
        BotJointPrefab& joint = bot.joints.emplace_back();
        joint.name = std::string(names[i]) + "_joint";
        joint.type = types[i];
        joint.axis = {0.0f, 0.0f, 1.0f};
    }
    // DOFs: a, then b's three, then c.
    bot.defaultPose = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    BotLinearTransmissionPrefab& both = bot.linearTransmissions.emplace_back();
    both.name = "both";
    // Terms live in parallel arrays: entry k of the indices, coefficients and displacements
    // describes one joint, here a (1) and c (3). An edit that drops a term must cut the same
    // position from all three.
    both.jointIndices = {1, 3};
    both.jointCoefficients = {1.0f, -1.0f};
    both.jointAxisDisps = {0.01f, 0.02f};
    BotLinearTransmissionPrefab& onlyA = bot.linearTransmissions.emplace_back();
    onlyA.name = "onlyA";
    // No displacements are given here, while the other transmission has one per term, so edits
    // have to accept that array being empty.
    onlyA.jointIndices = {1};
    onlyA.jointCoefficients = {2.0f};
    BotSpatialTendonPrefab& tendon = bot.spatialTendons.emplace_back();
    tendon.name = "rootToC";
    tendon.routingElements = {{tarvo::RoutingElementType::Waypoint, 0, {0.0f, 0.0f, 0.0f}, 0.0f},
                              {tarvo::RoutingElementType::Waypoint, 3, {0.0f, 0.0f, 0.0f}, 0.0f}};
    BotSpatialTendonPrefab& throughB = bot.spatialTendons.emplace_back();
    throughB.name = "throughB";
    throughB.routingElements = {{tarvo::RoutingElementType::Waypoint, 2, {0.0f, 0.0f, 0.0f}, 0.0f},
                                {tarvo::RoutingElementType::Waypoint, 3, {0.0f, 0.0f, 0.0f}, 0.0f}};
    tarvo::ArticulatedCycleJointParams& cycle = bot.cycles.emplace_back();
    cycle.parentLink = 2;
    cycle.childLink = 3;
    // Overrides refer to links by name, unlike the index-based data above, so renumbering leaves
    // them alone and just the loss of a named link matters.
    bot.contactOverrides.push_back({"b", "c", true});
    bot.contactOverrides.push_back({"root", "c", false});
    return bot;
}

// Keeps link order, so comparing the result checks the order of the links as well as which ones
// remain.
std::vector<std::string> LinkNames(const BotPrefab& bot) {
    std::vector<std::string> names;
    for (const BotLinkPrefab& link : bot.links) {
        names.push_back(link.name);
    }
    return names;
}

TEST(BotEditingTest, RemovingALinkTakesItsSubtreeAndWhatNamedThemAndRenumbersTheRest) {
    BotPrefab bot = Tree();
    tarvo::Error error;
    // Link 1 is a, and b hangs under it, so indices 1 and 2 go and c moves from 3 to 1.
    RemoveLinkAndDescendants(bot, 1, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(LinkNames(bot), (std::vector<std::string>{"root", "c"}));
    ASSERT_EQ(bot.joints.size(), 2u);
    EXPECT_EQ(std::string(bot.joints[1].name), "c_joint");
    EXPECT_EQ(bot.links[1].parentLink, 0);
    // a's and b's pose values go, c's stays; the derived data follow.
    EXPECT_EQ(bot.defaultPose, (tarvo::DynamicArray<float>{0.5f}));
    EXPECT_EQ(bot.dofCount, 1);
    // One entry per DOF, naming the joint that owns it. The hard root owns none, so the list
    // starts at joint 1.
    EXPECT_EQ(bot.dofJointIndices, (tarvo::DynamicArray<int32_t>{1}));
    // The transmission keeps its term of c (renumbered), the one of a alone goes.
    ASSERT_EQ(bot.linearTransmissions.size(), 1u);
    EXPECT_EQ(std::string(bot.linearTransmissions[0].name), "both");
    EXPECT_EQ(bot.linearTransmissions[0].jointIndices, (tarvo::DynamicArray<int32_t>{1}));
    // The second entry of each array survives, which is c's term: -1 and 0.02, not a's 1 and 0.01.
    EXPECT_EQ(bot.linearTransmissions[0].jointCoefficients, (tarvo::DynamicArray<float>{-1.0f}));
    EXPECT_EQ(bot.linearTransmissions[0].jointAxisDisps, (tarvo::DynamicArray<float>{0.02f}));
    // A route through b no longer exists; the one from the root to c is renumbered.
    ASSERT_EQ(bot.spatialTendons.size(), 1u);
    EXPECT_EQ(std::string(bot.spatialTendons[0].name), "rootToC");
    EXPECT_EQ(bot.spatialTendons[0].routingElements[1].index, 1);
    // c is still there, but losing one end, b, is enough to drop the cycle.
    EXPECT_TRUE(bot.cycles.empty());
    ASSERT_EQ(bot.contactOverrides.size(), 1u);
    EXPECT_EQ(std::string(bot.contactOverrides[0].linkA), "root");
}

TEST(BotEditingTest, ALeafGoesAloneTheRootTakesEverythingAndBadRequestsChangeNothing) {
    BotPrefab leaf = Tree();
    tarvo::Error error;
    RemoveLinkAndDescendants(leaf, 2, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(LinkNames(leaf), (std::vector<std::string>{"root", "a", "c"}));
    EXPECT_EQ(leaf.links[2].parentLink, 0);
    // b's three values sit at offsets 1 to 3, between a's and c's, so the cut comes out of the
    // middle of the pose.
    EXPECT_EQ(leaf.defaultPose, (tarvo::DynamicArray<float>{0.1f, 0.5f}));
    EXPECT_EQ(leaf.linearTransmissions.size(), 2u);
    // Neither transmission named b, so both stay, and c's joint index drops from 3 to 2.
    EXPECT_EQ(leaf.linearTransmissions[0].jointIndices, (tarvo::DynamicArray<int32_t>{1, 2}));

    BotPrefab root = Tree();
    RemoveLinkAndDescendants(root, 0, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(root.links.empty());
    EXPECT_TRUE(root.joints.empty());
    EXPECT_TRUE(root.defaultPose.empty());
    EXPECT_TRUE(root.linearTransmissions.empty());
    EXPECT_TRUE(root.spatialTendons.empty());

    // Valid indices run from 0 to 3; these are the nearest ones outside on either side.
    for (const int link : {-1, 4}) {
        BotPrefab outside = Tree();
        tarvo::Error refused;
        RemoveLinkAndDescendants(outside, link, refused);
        EXPECT_FALSE(refused.IsOK()) << link;
        EXPECT_EQ(outside.links.size(), 4u);
    }
    BotPrefab broken = Tree();
    // Three joints for four links break the pairing by index, so the removal is refused and the
    // links stay.
    broken.joints.pop_back();
    tarvo::Error refused;
    RemoveLinkAndDescendants(broken, 1, refused);
    EXPECT_FALSE(refused.IsOK());
    EXPECT_EQ(broken.links.size(), 4u);
}

TEST(BotEditingTest, ABotPoseBecomesTheActorPoseAfterAFreeRootsSixDofs) {
    BotPrefab bot = Tree();
    tarvo::Error error;
    RebuildBotData(bot, error);
    const std::vector<float> pose = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    EXPECT_EQ(BuildArticulatedPoseFromBotPose(bot, {pose.data(), pose.size()}, 5),
              (tarvo::DynamicArray<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}));
    // Missing values are 0, surplus ones dropped.
    EXPECT_EQ(BuildArticulatedPoseFromBotPose(bot, {pose.data(), 2}, 5),
              (tarvo::DynamicArray<float>{1.0f, 2.0f, 0.0f, 0.0f, 0.0f}));
    // The last argument sets the length of the result, so an actor with 3 DOFs gets the first
    // three values.
    EXPECT_EQ(BuildArticulatedPoseFromBotPose(bot, {pose.data(), pose.size()}, 3),
              (tarvo::DynamicArray<float>{1.0f, 2.0f, 3.0f}));
    bot.joints[0].type = ArticulatedJointType::Free;
    // The root's type changed after RebuildBotData, and 11 is its 6 DOFs plus the bot's 5. The bot
    // pose holds no values for the free root, so six zeros come first and the five values move to
    // offsets 6 to 10.
    const tarvo::DynamicArray<float> free = BuildArticulatedPoseFromBotPose(bot, {pose.data(), pose.size()}, 11);
    EXPECT_EQ(free, (tarvo::DynamicArray<float>{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}));
}

} // namespace
} // namespace ordwin::robotics

namespace ordwin::robotics {
namespace {

TEST(BotEditingTest, AddedLinksHangUnderTheirParentWithAHardJointAndNamesThatStayUnique) {
    BotPrefab bot = Tree();
    tarvo::Error error;
    EXPECT_EQ(AddLink(bot, 3, "new_link", error), 4);
    EXPECT_EQ(AddLink(bot, 3, "new_link", error), 5);
    // Uniqueness covers the whole bot, not just siblings: this link hangs under the root and still
    // gets the suffix _3.
    EXPECT_EQ(AddLink(bot, 0, "new_link", error), 6);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(LinkNames(bot), (std::vector<std::string>{"root", "a", "b", "c", "new_link", "new_link_2", "new_link_3"}));
    EXPECT_EQ(bot.links[5].parentLink, 3);
    EXPECT_EQ(bot.joints[5].name, "new_link_2_joint");
    EXPECT_EQ(bot.joints[5].type, ArticulatedJointType::Hard);
    RebuildBotData(bot, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // Hard joints bring no DOFs, so after three additions the count is still 1 + 3 + 1 = 5.
    EXPECT_EQ(bot.dofCount, 5);

    EXPECT_EQ(FindLinkIndexByName(bot, "new_link_2"), 5);
    EXPECT_EQ(FindLinkIndexByName(bot, "missing"), -1);
    // c (3) gained the children 4 and 5 and is no longer a leaf, while b (2) and the link added
    // under the root (6) are.
    EXPECT_EQ(FindLeafLinkIndices(bot), (tarvo::DynamicArray<int32_t>{2, 4, 5, 6}));

    // -1 marks a root in parentLink but is no parent to add under; 7 is one past the last of seven
    // links.
    for (const int32_t parent : {-1, 7}) {
        tarvo::Error refused;
        EXPECT_EQ(AddLink(bot, parent, "x", refused), -1);
        EXPECT_FALSE(refused.IsOK());
    }
    EXPECT_EQ(bot.links.size(), 7u);
}

TEST(BotEditingTest, LinkTransformsFollowThePoseAlongEachParentChain) {
    // root at the placement; a turns about z 1 m up; b slides along x at the end of a.
    BotPrefab bot;
    bot.worldFromRoot.translation = {10.0f, 0.0f, 0.0f};
    for (int i = 0; i < 3; ++i) {
        // Link 0 gets parent -1 and becomes the root; each later link hangs under the one before
        // it.
        bot.links.emplace_back().parentLink = i - 1;
        bot.links.back().name = "l" + std::to_string(i);
    }
    bot.joints.resize(3);
    bot.joints[0].type = ArticulatedJointType::Hard;
    bot.joints[1].type = ArticulatedJointType::Revolute;
    bot.joints[1].axis = {0.0f, 0.0f, 1.0f};
    bot.joints[1].parentLinkFromJoint.translation = {0.0f, 0.0f, 1.0f};
    bot.joints[2].type = ArticulatedJointType::Prismatic;
    bot.joints[2].axis = {1.0f, 0.0f, 0.0f};
    bot.joints[2].parentLinkFromJoint.translation = {1.0f, 0.0f, 0.0f};
    // One value per DOF in joint order: a quarter turn for the revolute joint, then 0.5 m of
    // slide. The hard root takes none.
    const float pose[] = {1.5707964f, 0.5f};
    tarvo::Error error;
    // Space 1 gives world transforms, which include worldFromRoot, and link -1 asks for all links.
    const tarvo::DynamicArray<tarvo::TransformRT> world = ComputeLinkTransformsFromPose(bot, {pose, 2}, 1, -1, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(world.size(), 3u);
    // a turned a quarter about z, so b's x runs along the world's y.
    const tarvo::NdArray<float, 3> expected[] = {{10.0f, 0.0f, 0.0f}, {10.0f, 0.0f, 1.0f}, {10.0f, 1.5f, 1.0f}};
    // For the last link the 1 m offset and the 0.5 m slide both run along the turned x: y = 1 +
    // 0.5 = 1.5, with x still 10 and z still 1.
    for (size_t i = 0; i < 3; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(world[i].translation[axis], expected[i][axis], 1e-5f) << i << " " << axis;
        }
    }
    // Space 0 measures from the root, so the 10 m of the placement drop out and x is 0. Asking for
    // link 2 gives a single transform at position 0, not a list indexed by link.
    const tarvo::DynamicArray<tarvo::TransformRT> one = ComputeLinkTransformsFromPose(bot, {pose, 2}, 0, 2, error);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0].translation[1], 1.5f, 1e-5f);
    EXPECT_NEAR(one[0].translation[0], 0.0f, 1e-5f);

    // A parent chain that loops, an unknown space or link: nothing, with the reason.
    BotPrefab looped = bot;
    // Links 1 and 2 now name each other as parent, so walking up from either would never reach the
    // root.
    looped.links[1].parentLink = 2;
    for (const auto& [prefab, space, link] : {std::tuple{&looped, 1, -1}, std::tuple{&bot, 2, -1}, std::tuple{&bot, 1, 3}}) {
        tarvo::Error refused;
        EXPECT_TRUE(ComputeLinkTransformsFromPose(*prefab, {pose, 2}, space, link, refused).empty());
        EXPECT_FALSE(refused.IsOK());
    }
}

TEST(BotEditingTest, ALinkMovedUnderALaterLinkIsSortedAfterItWithEverythingThatNamesIt) {
    BotPrefab bot = Tree();
    // a goes under c: root, b (under a), c, a becomes root, c, a, b.
    bot.links[1].parentLink = 3;
    tarvo::Error error;
    // Sorting puts each parent before its children, which here maps the old indices 0, 1, 2, 3 to
    // 0, 2, 3, 1. Whatever holds a link or joint index has to go through the same map.
    RebuildBotData(bot, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(LinkNames(bot), (std::vector<std::string>{"root", "c", "a", "b"}));
    EXPECT_EQ(bot.joints[2].name, "a_joint");
    EXPECT_EQ(bot.links[1].parentLink, 0);
    EXPECT_EQ(bot.links[2].parentLink, 1);
    EXPECT_EQ(bot.links[3].parentLink, 2);
    // The pose values moved with their joints: c's, a's, then b's three.
    EXPECT_EQ(bot.defaultPose, (tarvo::DynamicArray<float>{0.5f, 0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(bot.dofJointIndices, (tarvo::DynamicArray<int32_t>{1, 2, 3, 3, 3}));
    // Terms keep their order while their indices change, a from 1 to 2 and c from 3 to 1, so the
    // coefficients need no reordering.
    EXPECT_EQ(bot.linearTransmissions[0].jointIndices, (tarvo::DynamicArray<int32_t>{2, 1}));
    EXPECT_EQ(bot.spatialTendons[0].routingElements[1].index, 1);
    EXPECT_EQ(bot.spatialTendons[1].routingElements[0].index, 3);
    EXPECT_EQ(bot.cycles[0].parentLink, 3);
    EXPECT_EQ(bot.cycles[0].childLink, 1);

    // Two roots or a loop are left as they are and refused.
    for (const int32_t parent : {-1, 2}) {
        BotPrefab broken = Tree();
        // -1 makes a a second root beside link 0; 2 hangs a under b, its own child.
        broken.links[1].parentLink = parent;
        tarvo::Error refused;
        RebuildBotData(broken, refused);
        EXPECT_FALSE(refused.IsOK()) << parent;
        EXPECT_EQ(LinkNames(broken), (std::vector<std::string>{"root", "a", "b", "c"}));
    }
}

} // namespace
} // namespace ordwin::robotics
