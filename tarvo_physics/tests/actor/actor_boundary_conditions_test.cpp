/*
 * Exercises how boundary conditions are validated, stored, cleared and handed to the solver, and
 * how nodes are pinned by position. Rigid cases go from the Actor handle to the CDofPositionsBC
 * component, which the tests read back from the registry; other kinds are mostly bare entities
 * given straight to the boundary_conditions functions. The component appears with the first
 * accepted addition, so its absence after a refused call shows that nothing was stored. An Error
 * that already holds a failure stops later calls, which is why cases expected to fail take a fresh
 * one. The last three tests use whole actors, mainly soft ones, with ConstrainNodesByPosition.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "testing/rigid_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "system/tarvo_differentiable.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"

// Boundary conditions through the actor handle on rigid actors, and the bookkeeping of the other
// kinds' checks on entities that carry their tags.

namespace tarvo {
namespace {

using testing::BoxMesh;
using testing::MeshShape;

// Ends with the newline because the test cuts the logged text just behind its first newline before
// it compares.
constexpr const char* kDuplicateWarning =
    "Boundary condition count exceeds the actor's degree-of-freedom count, indicating at least one DoF has duplicate "
    "boundary conditions. Duplicates increase the per-step cost. Consider calling ClearBoundaryConditions before "
    "re-adding.\n";

// Copies the elements so that gtest can compare them with an expected vector and print both on a
// mismatch.
template <typename T> std::vector<T> ToVector(Span<const T> span) {
    return {span.begin(), span.end()};
}

class BoundaryConditionsTest : public testing::RigidSceneTest {
protected:
    // The box runs from 0 to 1 on each axis, with its corner at the origin rather than its centre.
    // A static cube gets no CActorDofInfo, which the test of the kind checks relies on.
    Actor* Cube(bool isStatic = false) {
        RigidActorParams params;
        params.name = "cube";
        params.isStatic = isStatic;
        Error error;
        Actor* actor = _scene->CreateRigidActorImpl(params, false, true, MeshShape(BoxMesh({1.0f, 1.0f, 1.0f})), error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }

    static entt::entity EntityOf(Actor* actor) {
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // Needs an earlier accepted addition, since get requires the component to exist. Tests keep
    // the returned reference across later Clear and Add calls on the same actor and expect to see
    // the updated lists through it.
    const CDofPositionsBC& Stored(Actor* actor) { return Reg().get<CDofPositionsBC>(EntityOf(actor)); }

    // An entity with what the checks read of an actor of another kind: DOF info (its DOFs are its
    // pose coordinates), the boundary-condition slot and the kind's tag.
    template <typename Tag> entt::entity KindEntity(int numDofs) {
        const entt::entity e = Reg().create();
        auto& info = Reg().emplace<CActorDofInfo>(e);
        info.dofsSize = numDofs;
        // With equal sizes each DOF stands for one pose coordinate. A rigid body differs: its 6
        // DOFs map to 7 pose coordinates, because three rotation DOFs become a quaternion.
        info.poseSize = numDofs;
        Reg().emplace<CDirichletBC<float>>(e);
        Reg().emplace<Tag>(e);
        return e;
    }

    // The two lists may differ in length, which the size mismatch case needs. The spans point into
    // the by-value parameters and so are valid just for the duration of the call.
    static void Add(Actor* actor, std::vector<int> dofs, std::vector<float> values, Error& error,
                    bool persistent = false) {
        const Span<const int> d(dofs.data(), dofs.size());
        const Span<const float> v(values.data(), values.size());
        if (persistent) {
            actor->AddPersistentBoundaryConditionDofsWorld(d, v, error);
        } else {
            actor->AddBoundaryConditionDofsWorld(d, v, error);
        }
    }
};

// Covers the rules for one rigid addition (strictly ascending indices from 0 to 5, rotation DOFs 3
// to 5 together or not at all, one value per DOF), then what two accepted additions leave in each
// stored list.
TEST_F(BoundaryConditionsTest, RigidConditionsAreSortedAndTakeTheRotationWhole) {
    Actor* cube = Cube();
    const struct {
        std::vector<int> dofs;
        std::vector<float> values;
        const char* message;
    } refused[] = {
        {{3, 4}, {0.1f, 0.2f}, "Rotation BCs must be all or none."},
        {{0, 1, 2, 5}, {0.0f, 0.0f, 0.0f, 1.0f}, "Rotation BCs must be all or none."},
        {{2, 1}, {0.0f, 0.0f}, "Indices must be sorted"},
        {{1, 1}, {0.0f, 0.0f}, "Indices must be sorted"},
        {{0, 6}, {0.0f, 0.0f}, "Dof index out-of-range"},
        {{-1}, {0.0f}, "Dof index out-of-range"},
        {{0, 1}, {0.0f}, "Array size mismatch"},
    };
    // All rows use the same cube, so a refused call that stored part of its input would also show
    // in the rows after it.
    for (const auto& row : refused) {
        Error error;
        Add(cube, row.dofs, row.values, error);
        EXPECT_STREQ(error.GetMessage(), row.message);
        EXPECT_FALSE(Reg().all_of<CDofPositionsBC>(EntityOf(cube))) << row.message;
    }

    Error error;
    Add(cube, {0, 1, 2}, {1.0f, 2.0f, 3.0f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Repeats DOFs 0 to 2 on purpose. The ascending order is required within one call, not across
    // calls, so this block is appended behind the first and the duplicates stay.
    Add(cube, {0, 1, 2, 3, 4, 5}, {4.0f, 5.0f, 6.0f, 0.0f, 0.0f, 0.0f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(ToVector(cube->GetBoundaryConditionDofs()), (std::vector<int>{0, 1, 2, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ToVector(cube->GetBoundaryConditionValues()),
              (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 0.0f, 0.0f, 0.0f}));
    const CDofPositionsBC& bc = Stored(cube);
    // Translation DOFs keep their index, while the rotation triple 3, 4, 5 becomes the four
    // quaternion entries 3 to 6. Nine DOFs therefore give ten pose entries.
    EXPECT_EQ(bc.poseIndices, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 3, 4, 5, 6}));
    // The zero rotation turns into the identity quaternion 0, 0, 0, 1 with the scalar part last,
    // hence the closing 1.
    EXPECT_EQ(bc.poseValues, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 0.0f, 0.0f, 0.0f, 1.0f}));
    // The rigid block is dense: column r is entry r of each of the six rows, each added block
    // ascending.
    std::vector<int32_t> expected;
    for (int r : {0, 1, 2}) {
        for (int c = 0; c < 6; ++c) {
            // Entry (row c, column r) of the 6 by 6 block lies at 6 * c + r; column 2 has the
            // entries 2, 8, 14, 20, 26 and 32.
            expected.push_back(6 * c + r);
        }
    }
    // The loops produce 0, 6, 12 and so on, one column after the other, but the stored block
    // ascends as 0, 1, 2, 6, 7, 8. Sorting must come before the second block is appended, or the
    // two would be mixed.
    std::sort(expected.begin(), expected.end());
    for (int i = 0; i < 36; ++i) {
        // The second addition constrains all six columns, so it contributes the entire block, 0 to
        // 35, and the full list has 18 + 36 = 54 entries.
        expected.push_back(i);
    }
    EXPECT_EQ(std::vector<int32_t>(bc.matrixEntryIndices.begin(), bc.matrixEntryIndices.end()), expected);
}

// A rotation vector of length a becomes the axis times sin(a / 2), followed by cos(a / 2). Half a
// turn about z gives 0, 0, 1, 0; near zero the vector part is half the input, which avoids
// dividing by a vanishing angle.
TEST_F(BoundaryConditionsTest, RotationVectorsBecomePoseQuaternionsInDoublePrecision) {
    const float pi = std::numbers::pi_v<float>;
    const struct {
        NdArray<float, 3> rotation;
        NdArray<float, 4> quaternion;
    } cases[] = {
        {{0.0f, 0.0f, pi}, {0.0f, 0.0f, 1.0f, 0.0f}},
        {{0.0f, 0.0f, 1e-12f}, {0.0f, 0.0f, 5e-13f, 1.0f}},
        // At 1e-9 the small-angle form still holds.
        {{1e-9f, 0.0f, 0.0f}, {5e-10f, 0.0f, 0.0f, 1.0f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        const NdArray<float, 4> q = BoundaryConditionRotationToQuaternion(c.rotation);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(q[k], c.quaternion[k], 1e-7f) << k;
        }
    }
    // The tolerance of 1e-7 in the loop would also accept 0 here, so this exact comparison is what
    // proves that the tiny rotation is not lost.
    EXPECT_EQ(BoundaryConditionRotationToQuaternion({0.0f, 0.0f, 1e-12f})[2], 5e-13f);

    // A general rotation: the double-precision result rounded once.
    const double v[3] = {0.3, -0.2, 0.1};
    // The expected result has to start from the rounded floats, since those are what the function
    // receives. Starting from the doubles could change the last bit and break the exact
    // comparisons.
    const float vf[3] = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    const double angle = std::sqrt(double(vf[0]) * vf[0] + double(vf[1]) * vf[1] + double(vf[2]) * vf[2]);
    const NdArray<float, 4> q = BoundaryConditionRotationToQuaternion({vf[0], vf[1], vf[2]});
    for (int k = 0; k < 3; ++k) {
        // Evaluated in double and rounded once at the end; an intermediate rounding to float could
        // make the exact comparison fail.
        EXPECT_EQ(q[k], static_cast<float>(vf[k] * std::sin(angle / 2.0) / angle));
    }
    EXPECT_EQ(q[3], static_cast<float>(std::cos(angle / 2.0)));

    // Through the handle: the four quaternion entries follow the translation.
    Actor* cube = Cube();
    Error error;
    Add(cube, {3, 4, 5}, {0.0f, 0.0f, pi}, error);
    ASSERT_TRUE(error.IsOK());
    const CDofPositionsBC& bc = Stored(cube);
    EXPECT_EQ(bc.poseIndices, (std::vector<int32_t>{3, 4, 5, 6}));
    // The pose values hold just the quaternion here, since no translation was added: index 2 is
    // its z part and index 3 its scalar part.
    EXPECT_NEAR(bc.poseValues[2], 1.0f, 1e-7f);
    EXPECT_NEAR(bc.poseValues[3], 0.0f, 1e-7f);
}

// The persistent block is placed between two plain ones, so clearing has to remove entries on both
// sides of it and move it to the front of each list.
TEST_F(BoundaryConditionsTest, PersistentConditionsSurviveClearing) {
    Actor* cube = Cube();
    Error error;
    Add(cube, {0, 1, 2}, {1.0f, 2.0f, 3.0f}, error);
    Add(cube, {3, 4, 5}, {0.0f, 0.0f, 0.5f}, error, true);
    Add(cube, {1}, {9.0f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    cube->ClearBoundaryConditions();
    const CDofPositionsBC& bc = Stored(cube);
    EXPECT_EQ(bc.dofIndices, (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(bc.dofValues, (std::vector<float>{0.0f, 0.0f, 0.5f}));
    // DOF, pose and matrix lists must be compacted together: the block has 3, 4 and 18 entries in
    // them, so one common offset would not fit all three.
    EXPECT_EQ(bc.poseIndices, (std::vector<int32_t>{3, 4, 5, 6}));
    ASSERT_EQ(bc.poseValues.size(), 4u);
    // The rotation by 0.5 about z is stored as a quaternion, so its z part is the sine of half the
    // angle, 0.25.
    EXPECT_NEAR(bc.poseValues[2], std::sin(0.25f), 1e-7f);
    EXPECT_EQ(bc.matrixEntryIndices.size(), 18u);
    // The 18 entries are columns 3, 4 and 5 over six rows, and the smallest is row 0, column 3,
    // which is 6 * 0 + 3.
    EXPECT_EQ(bc.matrixEntryIndices[0], 3);
    ASSERT_EQ(bc.persistentRanges.size(), 1u);
    const DofPositionsBcRange& range = bc.persistentRanges[0];
    // Behind the first plain block the persistent one began at DOF 3, pose entry 3 and matrix
    // entry 18. All three starts have to be rebased to 0, or the next clear would keep the wrong
    // entries.
    EXPECT_EQ(range.dofStart, 0);
    EXPECT_EQ(range.dofCount, 3);
    EXPECT_EQ(range.poseStart, 0);
    EXPECT_EQ(range.poseCount, 4);
    EXPECT_EQ(range.matrixEntryStart, 0);
    EXPECT_EQ(range.matrixEntryCount, 18);

    // Nothing left to clear: a second clear changes nothing, and a later plain addition goes again.
    cube->ClearBoundaryConditions();
    EXPECT_EQ(bc.dofIndices.size(), 3u);
    Add(cube, {0, 1, 2}, {1.0f, 2.0f, 3.0f}, error);
    EXPECT_EQ(bc.dofIndices.size(), 6u);
    // This clear works from the rebased range: the plain block now lies behind the persistent one,
    // so the first three entries must survive.
    cube->ClearBoundaryConditions();
    EXPECT_EQ(bc.dofIndices, (std::vector<int32_t>{3, 4, 5}));

    // Without persistent entries everything goes.
    Actor* other = Cube();
    // A single translation DOF is accepted, unlike a single rotation DOF.
    Add(other, {0}, {1.0f}, error);
    other->ClearBoundaryConditions();
    EXPECT_TRUE(other->GetBoundaryConditionDofs().empty());
    EXPECT_TRUE(Stored(other).matrixEntryIndices.empty());
    EXPECT_TRUE(Stored(other).poseValues.empty());
}

// The rigid pre-step hands the stored conditions to the step's Dirichlet lists.
TEST_F(BoundaryConditionsTest, ThePreStepCopiesTheConditionsForTheDirichletRows) {
    Actor* cube = Cube();
    Error error;
    Add(cube, {0, 1, 2, 3, 4, 5}, {1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f}, error, true);
    ASSERT_TRUE(error.IsOK());
    // Runs the pre-step for this one entity directly, so the lists can be inspected without
    // stepping the scene.
    PreStepRigidActorAsync(Reg(), EntityOf(cube));
    const auto& dirichlet = Reg().get<CDirichletBC<float>>(EntityOf(cube));
    EXPECT_EQ(std::vector<int32_t>(dirichlet.dofIndices.begin(), dirichlet.dofIndices.end()),
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<int32_t>(dirichlet.poseIndices.begin(), dirichlet.poseIndices.end()),
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::vector<float>(dirichlet.poseValues.begin(), dirichlet.poseValues.end()),
              (std::vector<float>{1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f}));
    // All six columns of the 6 by 6 block are constrained, which gives 36 matrix entries for 6
    // DOFs and 7 pose values.
    EXPECT_EQ(dirichlet.colValueIndices.size(), 36u);
}

// The warning depends on the total count, not on finding a repeated index: 3 + 3 = 6 conditions
// equal the cube's 6 DOFs and stay silent although each is a duplicate, and the seventh triggers
// it.
TEST_F(BoundaryConditionsTest, DuplicatesAreKeptAndWarnedAboutOnceTheyOutnumberTheDofs) {
    Actor* cube = Cube();
    Error error;
    Add(cube, {0, 1, 2}, {0.0f, 0.0f, 0.0f}, error);
    Add(cube, {0, 1, 2}, {0.0f, 0.0f, 0.0f}, error);
    EXPECT_TRUE(Warnings().empty());
    Add(cube, {2}, {1.0f}, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(cube->GetBoundaryConditionDofs().size(), 7u);
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // Compares the text up to and including the first newline, so anything logged after it is
    // ignored. Without a newline, npos + 1 wraps to 0, the substring is empty and the comparison
    // fails.
    EXPECT_EQ(warnings[0].substr(0, warnings[0].find('\n') + 1), kDuplicateWarning);
}

// Each call breaks a condition that has nothing to do with the indices or values, and the message
// tells which check answered. The input itself, DOF 0 with value 1, is valid for a cube.
TEST_F(BoundaryConditionsTest, KindsSceneAndNestingAreCheckedFirst) {
    Actor* cube = Cube();
    Actor* floor = Cube(true);
    const std::vector<int> dofs = {0};
    const std::vector<float> values = {1.0f};
    const Span<const int> d(dofs.data(), dofs.size());
    const Span<const float> v(values.data(), values.size());

    Error staticError;
    floor->AddBoundaryConditionDofsWorld(d, v, staticError);
    EXPECT_STREQ(staticError.GetMessage(), "CActorDofInfo component not found");

    const entt::entity rom = KindEntity<TagRomActor>(6);
    Error romError;
    boundary_conditions::AddDofs(Reg(), rom, d, v, false, romError);
    EXPECT_STREQ(romError.GetMessage(), "ROM actors do not yet support boundary conditions yet.");

    // Has DOF info but no kind tag, so it passes the check that stopped the static cube and is
    // refused because no supported kind matches.
    const entt::entity unsupported = Reg().create();
    Reg().emplace<CActorDofInfo>(unsupported);
    Error unsupportedError;
    boundary_conditions::AddDofs(Reg(), unsupported, d, v, false, unsupportedError);
    EXPECT_STREQ(unsupportedError.GetMessage(), "This type of actor does not support boundary conditions.");

    Error nodes;
    // Here the index is read as a node, which would need three coordinates instead of one value.
    // The answer about the actor's kind shows that the kind is judged first.
    cube->AddBoundaryConditionNodesWorld(d, v, nodes);
    EXPECT_STREQ(nodes.GetMessage(), "This function is only supported by soft and shell actors. For other types of "
                                     "actors, use AddBoundaryConditionDofsWorld.");
    Error shape;
    cube->AddPersistentShapeBoundaryConditions(shape);
    EXPECT_STREQ(shape.GetMessage(), "This function is only supported by soft and shell actors.");

    // The tag sits in the registry's context and so applies to the whole scene. It has to be
    // erased again before the checks below, which expect other messages from the same cube.
    Reg().ctx().emplace<TagDifferentiableScene>();
    Error differentiable;
    cube->AddPersistentBoundaryConditionDofsWorld(d, v, differentiable);
    EXPECT_STREQ(differentiable.GetMessage(), "Dirichlet boundary conditions are not supported in differentiable "
                                              "scenes.");
    Reg().ctx().erase<TagDifferentiableScene>();

    // The cube is still a rigid actor, yet with this tag the node and shape setters report nesting
    // instead of the unsupported kind seen above, so nesting is checked before the kind.
    Reg().emplace<TagSoftSkinnedActor>(EntityOf(cube));
    const std::function<void(Error&)> nested[] = {
        [&](Error& e) { cube->AddBoundaryConditionDofsWorld(d, v, e); },
        [&](Error& e) { cube->AddBoundaryConditionNodesWorld(d, v, e); },
        [&](Error& e) { cube->AddShapeBoundaryConditions(e); },
    };
    for (const auto& call : nested) {
        Error error;
        call(error);
        EXPECT_STREQ(error.GetMessage(), "Boundary condition setters are not supported for nested soft actors.");
    }
    // An earlier failure stops everything.
    Reg().remove<TagSoftSkinnedActor>(EntityOf(cube));
    Error earlier;
    // The earlier message must survive, and the otherwise valid addition must not take place.
    TARVO_SET_ERROR(earlier, "earlier failure");
    cube->AddBoundaryConditionDofsWorld(d, v, earlier);
    EXPECT_STREQ(earlier.GetMessage(), "earlier failure");
    // None of the calls on this cube was accepted, so this also confirms that the refusals above
    // stored nothing.
    EXPECT_FALSE(Reg().all_of<CDofPositionsBC>(EntityOf(cube)));
}

TEST_F(BoundaryConditionsTest, SoftAndRodDofsComeInWholeNodes) {
    // The 12 DOFs are read differently by kind. Soft DOFs come in threes, so 3, 4, 5 are node 1.
    // Rod DOFs come in fours, three displacements and a twist, so 3 is a twist and 4, 5, 6 are the
    // next node's displacement.
    const entt::entity soft = KindEntity<TagSoftActor>(12);
    const entt::entity rod = KindEntity<TagRodActor>(12);
    // The refused rows separate count from alignment: 4, 5, 6 on the soft entity has the right
    // number but starts inside node 1, while 3, 4 has too few. For the rod, 5, 6, 7 starts inside
    // a node and runs into the twist at 7. An empty list is accepted.
    const struct {
        entt::entity entity;
        std::vector<int> dofs;
        std::vector<float> values;
        const char* message;
    } cases[] = {
        {soft, {3, 4, 5}, {0.0f, 0.0f, 1.0f}, ""},
        {soft, {4, 5, 6}, {0.0f, 0.0f, 1.0f}, "For soft and shell actors, you must specify all 3 DOFs for each node, "
                                              "in order."},
        {soft, {3, 4}, {0.0f, 0.0f}, "For soft and shell actors, you must specify all 3 DOFs for each node."},
        {soft, {}, {}, ""},
        {rod, {3}, {0.0f}, ""},
        {rod, {3}, {0.5f}, "Twist degrees of freedom on rod actors may only be constrained to zero by boundary "
                           "conditions"},
        {rod, {4, 5, 6}, {1.0f, 2.0f, 3.0f}, ""},
        {rod, {4, 5}, {1.0f, 2.0f}, "Displacement boundary conditions on rod actor nodes must specify all "
                                    "displacement components of constrained node in order"},
        {rod, {5, 6, 7}, {1.0f, 2.0f, 0.0f}, "Displacement boundary conditions on rod actor nodes must specify all "
                                             "displacement components of constrained node in order"},
    };
    for (const auto& c : cases) {
        // The rows share two entities, so conditions accumulate and only the growth per row can be
        // checked. Before the first accepted row there may be no component, which counts as 0.
        const size_t before = Reg().all_of<CDofPositionsBC>(c.entity) ? Reg().get<CDofPositionsBC>(c.entity).dofIndices.size() : 0;
        Error error;
        boundary_conditions::AddDofs(Reg(), c.entity, Span<const int>(c.dofs.data(), c.dofs.size()),
                                     Span<const float>(c.values.data(), c.values.size()), false, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        const size_t after = Reg().all_of<CDofPositionsBC>(c.entity) ? Reg().get<CDofPositionsBC>(c.entity).dofIndices.size() : 0;
        // A refused row must add nothing, not even its valid leading part. The sizes are unsigned,
        // so a list that shrank would wrap to a huge difference and fail as well.
        EXPECT_EQ(after - before, error.IsOK() ? c.dofs.size() : 0u) << c.message;
    }
    // Their DOFs are their pose coordinates.
    const CDofPositionsBC& rodBc = Reg().get<CDofPositionsBC>(rod);
    EXPECT_EQ(rodBc.poseIndices, rodBc.dofIndices);
    EXPECT_EQ(rodBc.poseValues, rodBc.dofValues);

    // One node of three DOFs pinned twice: six entries and the duplicate warning.
    const entt::entity single = KindEntity<TagShellActor>(3);
    const int node[] = {0};
    const float position[] = {1.0f, 2.0f, 3.0f};
    Error error;
    boundary_conditions::AddNodes(Reg(), single, node, position, false, error);
    EXPECT_TRUE(Warnings().empty());
    boundary_conditions::AddNodes(Reg(), single, node, position, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Reg().get<CDofPositionsBC>(single).dofIndices, (std::vector<int32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(Warnings().size(), 1u);
}

// A model's constrained nodes are pinned where the actor's root transform puts them.
TEST_F(BoundaryConditionsTest, ShapeConditionsPinTheModelsConstrainedNodesInTheWorld) {
    // The 24 DOFs match the eight corners of the box mesh used below, three per node.
    const entt::entity shell = KindEntity<TagShellActor>(24);
    Error error;
    boundary_conditions::AddShapeNodes(Reg(), shell, false, error);
    EXPECT_STREQ(error.GetMessage(), "CShape component not found");

    // A sphere shape has no mesh and therefore no nodes, which is a different refusal from having
    // no shape at all.
    Reg().emplace<CShape>(shell).shape = std::make_shared<ImplicitRigidShape>(AnyShape{Sphere{}});
    Error notMesh;
    boundary_conditions::AddShapeNodes(Reg(), shell, false, notMesh);
    EXPECT_STREQ(notMesh.GetMessage(), "This function requires a tetrahedral or triangular mesh.");

    MeshShapeAttachments attachments;
    Reg().get<CShape>(shell).shape =
        std::make_shared<TriangularMeshShape>(BoxMesh({1.0f, 1.0f, 1.0f}), attachments, nullptr);
    Error none;
    // A mesh without constrained nodes is not an error. The call succeeds, creates no component
    // and does not need the root transform, which the entity still lacks.
    boundary_conditions::AddShapeNodes(Reg(), shell, true, none);
    EXPECT_TRUE(none.IsOK());
    EXPECT_FALSE(Reg().all_of<CDofPositionsBC>(shell));

    auto constrained = std::make_shared<ConstrainedNodesData>();
    // Listed in descending order to show that the model's order is kept: node 7 becomes DOFs 21 to
    // 23 and comes before node 1 with DOFs 3 to 5.
    constrained->push_back(7);
    constrained->push_back(1);
    attachments.constrainedNodes = constrained;
    Reg().get<CShape>(shell).shape =
        std::make_shared<TriangularMeshShape>(BoxMesh({1.0f, 1.0f, 1.0f}), attachments, nullptr);
    Reg().emplace<CRootTransform>(shell).worldFromLocal = TransformRT{Quaternion{}, {10.0f, 0.0f, 0.0f}};
    boundary_conditions::AddShapeNodes(Reg(), shell, true, none);
    ASSERT_TRUE(none.IsOK()) << none.GetMessage();
    const CDofPositionsBC& bc = Reg().get<CDofPositionsBC>(shell);
    EXPECT_EQ(bc.dofIndices, (std::vector<int32_t>{21, 22, 23, 3, 4, 5}));
    // Node 7 is the corner (1, 1, 1) and node 1 the corner (1, 0, 0); the root transform shifts
    // both by 10 along x.
    EXPECT_EQ(bc.dofValues, (std::vector<float>{11.0f, 1.0f, 1.0f, 11.0f, 0.0f, 0.0f}));
    // Both nodes were added as persistent, so clearing leaves all six entries.
    boundary_conditions::Clear(Reg(), shell);
    EXPECT_EQ(bc.dofIndices.size(), 6u);
}

// Nodes chosen by their world positions are pinned there: a block turned a quarter about x and
// lowered 5 cm, so that its face y = 0 lies below the ground plane and the rest above it.
TEST_F(BoundaryConditionsTest, NodesBelowAPlaneArePinnedWhereTheRootTransformPutsThem) {
    // Two by one by two cells give 3 * 2 * 3 = 18 nodes, 0.1 apart along each axis.
    const testing::TetMesh block = testing::SixTetBlock(2, 1, 2, {0.2f, 0.1f, 0.2f});
    Error error;
    SoftActorParams params;
    params.name = "block";
    params.shape = _context->CreateTetMeshShape(block.coordinates, block.connectivity, error);
    // Sine and cosine of 45 degrees, so x and w equal to this value make a rotation by 90 degrees
    // about x.
    const float half = std::numbers::sqrt2_v<float> / 2.0f;
    params.worldFromLocal = TransformRT{Quaternion{half, 0.0f, 0.0f, half}, {1.0f, 2.0f, -0.05f}};
    Actor* soft = _scene->CreateSoftActor(params, error);
    ASSERT_NE(soft, nullptr) << error.GetMessage();

    std::vector<int> asked;
    experimental::ConstrainNodesByPosition(
        soft,
        [&asked](int node, const NdArray<float, 3>& p) {
            asked.push_back(node);
            // World height is the local y minus 0.05, which puts the nodes at -0.05 or 0.05. None
            // lies near the plane, so rounding cannot change the selection.
            return p[2] < 0.0f;
        },
        error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // The quarter turn takes (x, y, z) to (x, -z, y).
    std::vector<int> every;
    std::vector<int> dofs;
    std::vector<float> positions;
    for (int n = 0; 3 * size_t(n) < block.coordinates.size(); ++n) {
        every.push_back(n);
        const float* x = &block.coordinates[3 * size_t(n)];
        if (x[1] == 0.0f) {
            dofs.insert(dofs.end(), {3 * n, 3 * n + 1, 3 * n + 2});
            // The node at local (0.2, 0, 0.1), for example, is expected at (1.2, 1.9, -0.05).
            positions.insert(positions.end(), {1.0f + x[0], 2.0f - x[2], -0.05f + x[1]});
        }
    }
    // The predicate must be asked exactly once per node and in ascending order, including the
    // nodes it rejects.
    EXPECT_EQ(asked, every);
    ASSERT_EQ(dofs.size(), 27u) << "nine of the eighteen nodes lie below";
    EXPECT_EQ(ToVector(soft->GetBoundaryConditionDofs()), dofs);
    const std::vector<float> values = ToVector(soft->GetBoundaryConditionValues());
    ASSERT_EQ(values.size(), positions.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // The rotation is applied in float with a rounded square root, so the positions match just
        // to a tolerance.
        EXPECT_NEAR(values[i], positions[i], 1e-6f) << i;
    }
}

// Calling again pins no node twice: nodes pinned already keep their one condition, new ones are
// appended, and after a clear the nodes are pinned afresh.
TEST_F(BoundaryConditionsTest, ConstrainingNodesByPositionAgainPinsEachNodeOnce) {
    const testing::TetMesh block = testing::SixTetBlock(2, 1, 2, {0.2f, 0.1f, 0.2f});
    const int numNodes = int(block.coordinates.size() / 3);
    const auto below = [&block](float z) {
        // Selects by the mesh's own z and ignores the world position it is given. The threshold is
        // captured by value because the returned predicate outlives the call that made it; the
        // block lives until the end of the test.
        return [&block, z](int node, const NdArray<float, 3>&) { return block.coordinates[3 * size_t(node) + 2] < z; };
    };
    // Joins the node lists in the order given and without sorting, so an expected list also states
    // the order in which the nodes were pinned.
    const auto dofsOf = [](std::initializer_list<std::vector<int>> nodeLists) {
        std::vector<int> dofs;
        for (const std::vector<int>& nodes : nodeLists) {
            for (const int n : nodes) {
                dofs.insert(dofs.end(), {3 * n, 3 * n + 1, 3 * n + 2});
            }
        }
        return dofs;
    };
    std::vector<int> low;  // z = 0
    std::vector<int> high; // z > 0 and below 0.15
    for (int n = 0; n < numNodes; ++n) {
        const float z = block.coordinates[3 * size_t(n) + 2];
        // The nodes lie at z = 0, 0.1 and 0.2. Thresholds halfway between these levels keep the
        // rounding of 0.1 from moving a node, and the top layer belongs to neither list.
        if (z < 0.05f) {
            low.push_back(n);
        } else if (z < 0.15f) {
            high.push_back(n);
        }
    }
    ASSERT_EQ(low.size(), 6u);
    ASSERT_EQ(high.size(), 6u);

    // Each case runs its calls on a soft actor of its own and gives the exact DOF list expected
    // afterwards, so an extra pin fails as clearly as a missing one.
    struct Case {
        const char* what;
        std::function<void(Actor*, Error&)> calls;
        std::vector<int> dofs;
    };
    const Case cases[] = {
        {"a thousand calls",
         [&](Actor* soft, Error& error) {
             for (int i = 0; i < 1000; ++i) {
                 // Six nodes give 18 conditions on the first call; if the later calls appended
                 // too, the list would end at 18000.
                 experimental::ConstrainNodesByPosition(soft, below(0.05f), error);
             }
         },
         dofsOf({low})},
        {"a wider call appends only the new nodes",
         [&](Actor* soft, Error& error) {
             experimental::ConstrainNodesByPosition(soft, below(0.05f), error);
             // Matches the low nodes again as well as the high ones, so only the latter may be
             // appended. The third call matches the same set and must add nothing.
             experimental::ConstrainNodesByPosition(soft, below(0.15f), error);
             experimental::ConstrainNodesByPosition(soft, below(0.15f), error);
         },
         dofsOf({low, high})},
        {"a clear lets the nodes be pinned again",
         [&](Actor* soft, Error& error) {
             experimental::ConstrainNodesByPosition(soft, below(0.15f), error);
             // After the clear, the low nodes must be accepted again. That shows the skipping
             // looks at the conditions currently stored, not at which nodes were ever pinned.
             soft->ClearBoundaryConditions();
             experimental::ConstrainNodesByPosition(soft, below(0.05f), error);
         },
         dofsOf({low})},
        // A node pinned by hand first keeps that pin, where it was put.
        {"a node pinned by hand keeps its pin",
         [&](Actor* soft, Error& error) {
             const std::vector<int> node{low.front()};
             const std::vector<float> where{5.0f, 6.0f, 7.0f};
             soft->AddBoundaryConditionNodesWorld(Span<const int>(node.data(), node.size()),
                                                  Span<const float>(where.data(), where.size()), error);
             experimental::ConstrainNodesByPosition(soft, below(0.05f), error);
             // Index 2 is the z of the first pin. The mesh has z = 0 at that node, so 7 proves the
             // hand-made pin was neither replaced nor moved; the DOF list would look the same in
             // both cases.
             EXPECT_EQ(ToVector(soft->GetBoundaryConditionValues()).at(2), 7.0f);
         },
         [&] {
             std::vector<int> rest(low.begin() + 1, low.end());
             // The hand-pinned node comes first and the remaining low nodes follow, with no second
             // entry for it.
             return dofsOf({{low.front()}, rest});
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        SoftActorParams params;
        params.name = c.what;
        params.shape = _context->CreateTetMeshShape(block.coordinates, block.connectivity, error);
        Actor* soft = _scene->CreateSoftActor(params, error);
        ASSERT_NE(soft, nullptr) << error.GetMessage();
        c.calls(soft, error);
        // Checked after the calls so that a refusal is reported by its message rather than as a
        // puzzling difference between the lists.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(ToVector(soft->GetBoundaryConditionDofs()), c.dofs);
        EXPECT_EQ(soft->GetBoundaryConditionValues().size(), c.dofs.size());
    }
}

// The actor and its reference mesh are checked before the predicate is asked; the nodes go through
// AddBoundaryConditionNodesWorld, which takes soft and shell actors only.
TEST_F(BoundaryConditionsTest, ConstrainingNodesByPositionRefusesWhatHasNoNodesToPin) {
    Error error;
    // Only a static body may stand on a shape without a surface mesh.
    RigidActorParams ball;
    ball.name = "ball";
    ball.isStatic = true;
    ball.shape = _context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 0.5f, error);
    Actor* sphere = _scene->CreateRigidActor(ball, error);
    ASSERT_NE(sphere, nullptr) << error.GetMessage();
    Actor* box = Cube();
    // The asks field states whether the predicate is reached. A null actor and a shape without a
    // mesh stop before it; the box has a mesh, so its nodes are offered first and the refusal
    // comes when the chosen ones are to be pinned.
    const struct {
        Actor* actor;
        const char* message;
        bool asks;
    } cases[] = {
        {nullptr, "Invalid actor", false},
        {sphere, "Cannot constrain nodes: actor reference shape has no mesh.", false},
        {box,
         "This function is only supported by soft and shell actors. For other types of actors, use "
         "AddBoundaryConditionDofsWorld.",
         true},
    };
    for (const auto& c : cases) {
        bool asked = false;
        Error refused;
        experimental::ConstrainNodesByPosition(
            c.actor,
            [&asked](int, const NdArray<float, 3>&) {
                asked = true;
                // Accepts each node offered, so the box really has nodes to pin and reaches the
                // check of its kind.
                return true;
            },
            refused);
        EXPECT_STREQ(refused.GetMessage(), c.message);
        EXPECT_EQ(asked, c.asks) << c.message;
        if (c.actor != nullptr) {
            // A refusal must leave the actor without conditions, even for the box, where nodes had
            // already been chosen. The null row has no actor to ask.
            EXPECT_TRUE(c.actor->GetBoundaryConditionDofs().empty()) << c.message;
        }
    }
}

} // namespace
} // namespace tarvo
