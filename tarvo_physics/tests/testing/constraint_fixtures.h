/*
 * Gives constraint tests one call per kind of actor and a uniform way to put constraints on them.
 * Box returns an actor and the hand-written builders return entities; HandleOf turns an entity
 * into the handle that constraint records take, and EntityOf goes the other way. CreationOf binds
 * a scene operation to a filled record, Make runs it, and EveryKindOn uses Make to lay the whole
 * set on actors the caller made before. The fixture owns the rods' nodes and connectivity, so it
 * must outlive every use of their meshes.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_physics/tarvo_constraint.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "system/tarvo_constraint.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "testing/rigid_fixtures.h"

// A scene with rigid boxes made through the scene, and members of the kinds the scene cannot make
// yet (soft, shell and rod actors, articulated actors) built by hand in its registry with the
// components the constraints read.

namespace tarvo::testing {

class ConstraintSceneTest : public RigidSceneTest {
protected:
    using Registry = entt::basic_registry<entt::entity>;

    // A dynamic box [0, 1]^3 (centre of mass (0.5, 0.5, 0.5) in its frame) placed at `at`.
    Actor* Box(const TransformRT& at = {}, const std::string& name = "box") {
        RigidActorParams params;
        params.name = name;
        params.worldFromLocal = at;
        Error error;
        Actor* actor = _scene->CreateRigidActorImpl(params, false, true, MeshShape(BoxMesh({1.0f, 1.0f, 1.0f})),
                                                    error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }

    // The cast drops const only to call GetHandle. The entity value in the handle is the
    // registry's own entity, so the result can be used directly with Reg().
    static entt::entity EntityOf(const Actor* actor) {
        return static_cast<entt::entity>(const_cast<Actor*>(actor)->GetHandle().GetEntityValue());
    }
    static entt::entity EntityOf(const Constraint* constraint) {
        return static_cast<entt::entity>(constraint->GetHandle().GetEntityValue());
    }
    // Joins the scene's handle value with the entity's integral value. This is how hand-built
    // entities, which have no Actor pointer here, get into constraint records.
    ActorHandle HandleOf(entt::entity e) const {
        return ActorHandle::FromParts(_scene->GetHandle().value, entt::to_integral(e));
    }

    // A soft actor over one tetrahedron (nodes 0-3), or one without any tetrahedron (and so
    // without a surface).
    entt::entity SoftBody(const TransformRT& at = {}, bool withTetrahedron = true) {
        const std::vector<NdArray<float, 3>> nodes = {
            {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
        const std::vector<NdArray<int, 4>> tetrahedra = {{0, 1, 2, 3}};
        // Without the tetrahedron the mesh keeps its four nodes and merely has no elements, so the
        // displacement size below fits both cases.
        auto mesh = std::make_shared<TetrahedralMesh>(
            Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
            Span<const NdArray<int, 4>>(tetrahedra.data(), withTetrahedron ? tetrahedra.size() : 0));
        // Three displacement values for each of the four nodes, 12 in all; node n starts at 3 * n.
        const entt::entity e = Deformable<TagSoftActor>(at, 3 * 4);
        Reg().emplace<CTetrahedralMesh>(e, CTetrahedralMesh{mesh});
        return e;
    }

    // A shell actor over one triangle.
    entt::entity Shell(const TransformRT& at = {}) {
        const std::vector<NdArray<float, 3>> nodes = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
        const std::vector<NdArray<int, 3>> triangles = {{0, 1, 2}};
        auto mesh = std::make_shared<TriangularMesh>(Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                     Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
        // Three nodes with three displacement values each, 9 in all.
        const entt::entity e = Deformable<TagShellActor>(at, 3 * 3);
        Reg().emplace<CSurfaceMesh>(e, mesh);
        return e;
    }

    // A rod of `numNodes` nodes one apart along x, its frame axis y on every element.
    entt::entity Rod(int numNodes, bool closed, const TransformRT& at = {}) {
        // The polyline holds spans into these vectors, so they live in the fixture and not on the
        // stack. When a further rod makes the outer vector grow, the inner vectors are moved and
        // keep their heap buffers, so the spans of earlier rods stay valid. An inner vector must
        // not grow once its span has been taken.
        auto& nodes = _rodNodes.emplace_back();
        auto& connectivity = _rodConnectivity.emplace_back();
        for (int i = 0; i < numNodes; ++i) {
            // A closed rod is a regular polygon; an open one a straight line.
            const float angle = 6.2831855f * float(i) / float(numNodes);
            // Closed nodes lie on the unit circle, so the elements are chords whose length depends
            // on the count: with five nodes, node 1 is at about (0.31, 0.95, 0) and each element
            // is about 1.18 long. Open nodes are exactly 1 apart.
            nodes.push_back(closed ? NdArray<float, 3>{std::cos(angle), std::sin(angle), 0.0f}
                                   : NdArray<float, 3>{float(i), 0.0f, 0.0f});
        }
        // A closed rod has one more element, which joins the last node to the first. Five nodes
        // give elements 0-4 when closed, the last one (4, 0) through the modulo below; when open
        // they give 0-3, the last one (3, 4), and the modulo changes nothing.
        const int numElements = closed ? numNodes : numNodes - 1;
        for (int k = 0; k < numElements; ++k) {
            connectivity.push_back(k);
            connectivity.push_back((k + 1) % numNodes);
        }
        const entt::entity e = Reg().create();
        Reg().emplace<TagRodActor>(e);
        Reg().emplace<CRootTransform>(e).worldFromLocal = at;
        Reg().emplace<CPolylineMesh>(e, Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                     Span<const int>(connectivity.data(), connectivity.size()), closed);
        const auto fill = [&](RodPose& pose) {
            // Displacements go by node, four values each, while frame axes go by element. An open
            // rod of five nodes has 20 values and 4 axes, a closed one 20 values and 5 axes.
            pose.displacements.Resize(4 * numNodes);
            pose.displacements.SetZero();
            pose.frameAxes.Resize(size_t(numElements));
            // Perpendicular to every element: z for a ring in the xy plane, y for a line along x.
            for (int k = 0; k < numElements; ++k) {
                pose.frameAxes[size_t(k)] = closed ? NdArray<float, 3>{0.0f, 0.0f, 1.0f}
                                                   : NdArray<float, 3>{0.0f, 1.0f, 0.0f};
            }
        };
        // Both time steps get the same pose, so the rod starts with no change since the start of
        // the stage.
        fill(Reg().emplace<CRodPose<TimeStep::Current>>(e).value);
        fill(Reg().emplace<CRodPose<TimeStep::StageStart>>(e).value);
        return e;
    }

    // An articulated actor whose joints are, in order: free (DOFs 0-5, pose 0-6), revolute about z
    // (DOF 6, pose 7), spherical (DOFs 7-9, pose 8-11), prismatic along x (DOF 10, pose 12) and
    // hard; the pose holds identities and zeros.
    entt::entity Articulated() {
        ArticulatedActorParams params;
        const ArticulatedJointType types[] = {ArticulatedJointType::Free, ArticulatedJointType::Revolute,
                                              ArticulatedJointType::Spherical, ArticulatedJointType::Prismatic,
                                              ArticulatedJointType::Hard};
        for (int i = 0; i < 5; ++i) {
            ArticulatedLinkParams& link = params.links.emplace_back();
            // Each link hangs on the one before it, which makes a single chain; the first gets -1,
            // meaning no parent link.
            link.parentLink = i - 1;
            ArticulatedJointParams& joint = params.joints.emplace_back();
            joint.type = types[i];
            // Only joint 3, the prismatic one, has the x axis; the others are given z.
            joint.axis = i == 3 ? NdArray<float, 3>{1.0f, 0.0f, 0.0f} : NdArray<float, 3>{0.0f, 0.0f, 1.0f};
        }
        Error error;
        // The shape is built directly from the record, which holds only parents, joint types and
        // axes: the links have no mass.
        auto shape = std::make_shared<ArticulatedBodyShape>(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        const entt::entity e = Reg().create();
        Reg().emplace<TagArticulatedActor>(e);
        Reg().emplace<CArticulatedBodyShape>(e, CArticulatedBodyShape{shape});
        auto& layout = Reg().emplace<CArticulatedJointPoseInfo>(e).value;
        // Each entry holds the start in the pose, the number of translation values and the number
        // of rotation values. A start is the previous start plus both previous counts: 0 + 3 + 4 =
        // 7, 7 + 1 = 8, 8 + 4 = 12, 12 + 1 = 13. The hard joint takes no values, so its start
        // equals the pose size. The entries must follow the order of the joint types above.
        for (const ArticulatedPoseInfo info : {ArticulatedPoseInfo{0, 3, 4}, ArticulatedPoseInfo{7, 0, 1},
                                               ArticulatedPoseInfo{8, 0, 4}, ArticulatedPoseInfo{12, 1, 0},
                                               ArticulatedPoseInfo{13, 0, 0}}) {
            layout.push_back(info);
        }
        const auto fill = [](ArticulatedPose& pose) {
            pose.value.Resize(13);
            pose.value.SetZero();
            // Quaternions store w last. The free joint's occupies 3-6 and the spherical joint's
            // 8-11, so setting 6 and 11 to one turns the zeros into identity rotations. Both
            // indices move if the layout above changes.
            pose.value(6) = 1.0f;
            pose.value(11) = 1.0f;
        };
        fill(Reg().emplace<CArticulatedReducedPose<TimeStep::Current>>(e));
        fill(Reg().emplace<CArticulatedReducedPose<TimeStep::StageStart>>(e));
        return e;
    }

    // A link entity of an articulated actor: a rigid body that names its owner.
    entt::entity LinkOf(entt::entity articulated) {
        Actor* link = Box();
        const entt::entity e = EntityOf(link);
        // Only the link refers to its owner; nothing is written on the articulated entity. The
        // link is otherwise an ordinary box of the scene, with an actor and a handle.
        Reg().emplace<CArticulatedEntity>(e, CArticulatedEntity{articulated});
        return e;
    }

    // A creation of one kind: the scene's operation with a record that edit filled in.
    using Creation = std::function<Constraint*(Error&)>;
    // Runs edit at once and keeps a copy of the finished record, so edit may refer to locals of
    // the caller. The returned function can be called repeatedly, and each call passes the same
    // record to the scene. It holds the fixture's pointer and must not be called after the fixture
    // is gone.
    template <typename P>
    Creation CreationOf(Constraint* (Scene::*create)(const P&, Error&), const std::function<void(P&)>& edit) {
        P params;
        edit(params);
        return [this, create, params](Error& error) { return (_scene->*create)(params, error); };
    }

    // The constraint's entity; a failure is reported.
    entt::entity Make(const Creation& create) {
        Error error;
        Constraint* constraint = create(error);
        EXPECT_NE(constraint, nullptr) << error.GetMessage();
        // EXPECT_NE does not leave the function, so a failed creation is recorded and comes back
        // as null. EveryKindOn then goes on to the next kind and its list keeps its length.
        return constraint != nullptr ? EntityOf(constraint) : entt::entity(entt::null);
    }
    // When edit is a lambda, P has to be written at the call: a lambda is no std::function, so
    // deducing P from it fails, while with P given it simply converts.
    template <typename P>
    entt::entity Make(Constraint* (Scene::*create)(const P&, Error&), const std::function<void(P&)>& edit) {
        return Make(CreationOf(create, edit));
    }

    // One constraint of every kind, in kind order: articulated ones on the revolute (range), spherical
    // (3D kinds) and prismatic (target) joints of an Articulated(), rigid ones on the boxes a and b,
    // node ones on nodes of a SoftBody() and a closed Rod(5) whose last element the rod kind takes.
    std::vector<entt::entity> EveryKindOn(Actor* boxA, Actor* boxB, entt::entity soft, entt::entity rod,
                                          entt::entity articulated) {
        // Boxes know their handles; the three hand-built entities need HandleOf.
        const ActorHandle a = boxA->GetHandle();
        const ActorHandle b = boxB->GetHandle();
        const ActorHandle robot = HandleOf(articulated);
        const ActorHandle node = HandleOf(soft);
        const ActorHandle ring = HandleOf(rod);
        using S = Scene;
        // Elements of a braced list are evaluated from left to right, so the constraints are
        // created in the order written and the returned index matches that order. Moving an entry
        // changes both.
        return {
            Make<ArticulatedSingleDofRangeConstraintParams>(&S::CreateArticulatedSingleDofRangeConstraint,
                                                            [&](auto& p) {
                                                                p.actor = robot;
                                                                // Joint indices follow the order in Articulated(): 1
                                                                // is revolute, 2 spherical and 3 prismatic. An
                                                                // articulated entity with another layout does not
                                                                // fit these records.
                                                                p.jointIndex = 1;
                                                            }),
            Make<Articulated3dRotationRangeConstraintParams>(&S::CreateArticulated3dRotationRangeConstraint,
                                                             [&](auto& p) {
                                                                 p.actor = robot;
                                                                 p.jointIndex = 2;
                                                             }),
            Make<ArticulatedSingleDofTargetConstraintParams>(&S::CreateArticulatedSingleDofTargetConstraint,
                                                             [&](auto& p) {
                                                                 p.actor = robot;
                                                                 p.jointIndex = 3;
                                                             }),
            Make<Articulated3dRotationTargetConstraintParams>(&S::CreateArticulated3dRotationTargetConstraint,
                                                              [&](auto& p) {
                                                                  p.actor = robot;
                                                                  // The same spherical joint as the range kind above,
                                                                  // so joint 2 carries two constraints.
                                                                  p.jointIndex = 2;
                                                              }),
            Make<JointRotationRangeConstraintParams>(&S::CreateJointRotationRangeConstraint, [&](auto& p) {
                p.actorA = a;
                p.actorB = b;
            }),
            Make<JointRotationTrackingConstraintParams>(&S::CreateJointRotationTrackingConstraint, [&](auto& p) {
                p.actorA = a;
                p.actorB = b;
            }),
            Make<RigidPivotPositionConstraintParams>(&S::CreateRigidPivotPositionConstraint,
                                                     [&](auto& p) { p.actor = a; }),
            Make<RigidPivotToRigidTargetConstraintParams>(&S::CreateRigidPivotToRigidTargetConstraint,
                                                          [&](auto& p) { p.actor = a; }),
            Make<RigidPivotRotationConstraintParams>(&S::CreateRigidPivotRotationConstraint,
                                                     [&](auto& p) { p.actor = a; }),
            Make<RigidPrismaticJointConstraintParams>(&S::CreateRigidPrismaticJointConstraint, [&](auto& p) {
                p.actorA = a;
                p.actorB = b;
                // A unit vector along y. The other rigid kinds here set nothing but their actors
                // and keep the defaults of their records.
                p.freeAxis = {0.0f, 1.0f, 0.0f};
            }),
            Make<RigidSphericalJointConstraintParams>(&S::CreateRigidSphericalJointConstraint, [&](auto& p) {
                p.actorA = a;
                p.actorB = b;
            }),
            Make<DeformableNodePositionConstraintParams>(&S::CreateDeformableNodePositionConstraint, [&](auto& p) {
                p.actor = node;
                p.nodeIndex = 1;
            }),
            Make<DeformableNodeToRigidConstraintParams>(&S::CreateDeformableNodeToRigidConstraint, [&](auto& p) {
                p.rigidActor = a;
                p.deformableActor = node;
                p.deformableNodeIndex = 2;
            }),
            Make<DeformableNodeToDeformableNodeConstraintParams>(&S::CreateDeformableNodeToDeformableNodeConstraint,
                                                                 [&](auto& p) {
                                                                     // Couples two different kinds of deformable, node 0
                                                                     // of the soft body and node 4 of the rod, so the rod
                                                                     // needs at least five nodes.
                                                                     p.actorA = node;
                                                                     p.actorB = ring;
                                                                     p.nodeIndexA = 0;
                                                                     p.nodeIndexB = 4;
                                                                 }),
            Make<RodElementRotationToRigidConstraintParams>(&S::CreateRodElementRotationToRigidConstraint,
                                                            [&](auto& p) {
                                                                p.rigidActor = b;
                                                                p.rodActor = ring;
                                                                // Element 4 of a five-node rod exists only when it
                                                                // is closed, where it runs from node 4 back to node
                                                                // 0; an open one ends at element 3.
                                                                p.elementIndex = 4;
                                                            }),
        };
    }

    // The number of live entities of the scene's registry.
    size_t LiveEntities() const { return _scene->GetRegistry().alive(); }

private:
    // The part that soft and shell actors share: tag, root transform and displacements for two
    // time steps. The caller adds the mesh, and numDofs must be three times its node count. Rods
    // do not come through here, since they keep a RodPose instead.
    template <typename Tag> entt::entity Deformable(const TransformRT& at, int32_t numDofs) {
        const entt::entity e = Reg().create();
        Reg().emplace<Tag>(e);
        Reg().emplace<CRootTransform>(e).worldFromLocal = at;
        Reg().emplace<CDisplacementSlice<float, TimeStep::Current>>(e, numDofs);
        Reg().emplace<CDisplacementSlice<float, TimeStep::StageStart>>(e, numDofs);
        return e;
    }

    // The rods' polylines view these.
    std::vector<std::vector<NdArray<float, 3>>> _rodNodes;
    // Flat pairs of node indices: element k joins the nodes at entries 2 * k and 2 * k + 1.
    std::vector<std::vector<int>> _rodConnectivity;
};

} // namespace tarvo::testing
