/*
 * Computes the dynamics terms of an articulated robot at a given joint state: mass matrix,
 * velocity forces, link Jacobian and weight. It works on a private copy of the robot in a scene of
 * its own, which the constructor makes and the destructor destroys. The constructor also settles
 * which of two routes serves Compute: two passes over the links for a robot that has nothing but
 * link inertia, or the solver's island assembly with finite differences of the link velocities.
 * Both routes keep scratch buffers in the object, so one object cannot serve two calls at once.
 */
#include "scene/tarvo_newton_euler_terms.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/array_checks.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_joint_space.h"
#include "scene/tarvo_context_impl.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "kernels/tarvo_dense_kernels.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "step/tarvo_solve.h"
#include "step/tarvo_step.h"
#include "system/tarvo_constraint.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using vec3::Mat3;
using vec3::Vec3;

// Puts the scene's gravity and solver settings back on every way out of Compute.
class SceneSettingsRestorer {
public:
    // Saves the values at construction, so it has to be made before the first change to either
    // setting.
    explicit SceneSettingsRestorer(SceneImpl& scene)
        : _scene(scene), _gravity(scene.GetGravity()), _solver(scene.GetSolverParams()) {}
    // A destructor cannot hand an error to its caller, hence the local error and the assertion.
    ~SceneSettingsRestorer() {
        Error error;
        _scene.SetSolverParams(_solver, error);
        TARVO_ASSERT_MSG(error.IsOK(), "The saved solver settings are ones the scene held");
        _scene.SetGravity(_gravity);
    }
    // A second copy would write the saved settings back again, perhaps over a change made in
    // between.
    SceneSettingsRestorer(const SceneSettingsRestorer&) = delete;
    SceneSettingsRestorer& operator=(const SceneSettingsRestorer&) = delete;

    // The scene's own gravity is zero while the island is assembled, so the links' weight has to
    // be worked out from this value.
    const NdArray<float, 3>& SavedGravity() const { return _gravity; }
    const SolverParams& SavedSolver() const { return _solver; }

private:
    // Held by reference, so the scene must outlive the restorer.
    SceneImpl& _scene;
    NdArray<float, 3> _gravity;
    SolverParams _solver;
};

using articulated::compound::TreeJointKind;

// The robot as it is, rebuilt in a scene of its own in its context from what it holds: its tree
// and joints with their friction and armature, the joints that close its cycles, and each link's
// mass, centre of mass and moments on the link's own shape (shared, not copied), placed and posed
// as the robot stands. The terms are its dynamics alone: its links collide with nothing, so that no
// collider of the copy is built (a G1's hand grid of 139 MB stood in the way of the terms when the
// copy went through a prefab's files), and its limits, penalties that push a joint back from past
// its range, are left out (a joint resting on its limit would add the limit's stiffness to M).
// Null, with nothing made, for a robot with a skin, which the prefab copy
// (CopyActorToSingletonScene) carries; null with the error set on a failure.
Actor* RebuildRobotInSingletonScene(Actor* actor, Error& error) {
    // The reads report into an error of their own. A failed read thus ends in a null with the
    // caller's error still clear, which the constructor takes as the sign to try the prefab copy.
    Error read;
    const Span<const ActorHandle> nestedSoft = actor->GetNestedSoftActors(read);
    const ArticulatedShapeInfo info = actor->GetArticulatedShapeInfo(read);
    const Span<const ActorHandle> links = actor->GetNestedLinkActors(read);
    auto& source = static_cast<SceneImpl&>(*actor->GetScene());
    const auto& registry = source.GetRegistry();
    const entt::entity entity = GetEntity(registry, actor->GetHandle(), read);
    if (!read.IsOK() || !nestedSoft.empty() || registry.all_of<CArticulatedSkinExportParams>(entity) ||
        actor->GetSurfaceMesh().coordinates.size() != 0) {
        return nullptr;
    }
    // The joint tables hold the joints of the links first and the cycle-closing joints after them.
    // With 5 links and 2 cycles there are 7 entries: 0 to 4 belong to the links, 5 and 6 close the
    // cycles.
    const size_t numLinks = links.size();
    const size_t numCycles = info.cycleJointLinks.size();
    const auto* inertias = registry.try_get<CArticulatedInertiaParams>(entity);
    const auto* frictions = registry.try_get<CArticulatedJointFrictionParams>(entity);
    const auto* cycleJoints = registry.try_get<CArticulatedCycleJoints>(entity);
    const size_t numJoints = numLinks + numCycles;
    // The loops below index these tables without further checks, so the sizes have to agree first.
    // Missing cycle joints are accepted when the robot has no cycles.
    if (inertias == nullptr || frictions == nullptr || info.jointTypes.size() != numJoints ||
        info.linkParents.size() != numLinks || info.jointFromChildLinkTransforms.size() != numJoints ||
        inertias->value.size() != numJoints || frictions->value.size() != numJoints ||
        (numCycles != 0 && (cycleJoints == nullptr || cycleJoints->constraints.size() != numCycles))) {
        return nullptr;
    }
    ArticulatedActorParams params;
    params.name = actor->GetName();
    params.worldFromRoot = actor->GetRootTransform();
    for (size_t j = 0; j < numLinks; ++j) {
        ArticulatedJointParams& joint = params.joints.emplace_back();
        joint.name = std::string(info.jointNames[j].data(), info.jointNames[j].size());
        joint.type = info.jointTypes[j];
        joint.parentLinkFromJoint = info.parentLinkFromJointTransforms[j];
        joint.axis = info.jointAxes[j];
        joint.friction = frictions->value[j];
        // A zero leaves the parameter at its default instead of writing 0 into it.
        if (inertias->value[j] != 0.0f) {
            joint.inertia = inertias->value[j];
        }
    }
    for (size_t c = 0; c < numCycles; ++c) {
        // The closing joint's stiffness lives in the constraint and not in the shape info, so the
        // rebuild gives up if the handle finds no constraint.
        const Constraint* closing = source.GetConstraint(cycleJoints->constraints[c]);
        if (closing == nullptr) {
            return nullptr;
        }
        ArticulatedCycleJointParams& cycle = params.cycles.emplace_back();
        cycle.parentLink = info.cycleJointLinks[c].second;
        cycle.childLink = info.cycleJointLinks[c].first;
        cycle.jointFromChildLink = info.jointFromChildLinkTransforms[numLinks + c];
        cycle.stiffness = closing->GetStiffness();
    }
    for (size_t i = 0; i < numLinks; ++i) {
        Actor* link = source.GetActor(links[i]);
        if (link == nullptr) {
            return nullptr;
        }
        ArticulatedLinkParams& out = params.links.emplace_back();
        out.name = std::string(info.linkNames[i].data(), info.linkNames[i].size());
        out.parentLink = info.linkParents[i];
        out.parentJointFromLink = info.jointFromChildLinkTransforms[i];
        out.colliderType = ColliderType::None;
        Error linkError;
        const entt::entity linkEntity = GetEntity(registry, link->GetHandle(), linkError);
        if (linkError.IsOK() && registry.all_of<CShape>(linkEntity)) {
            out.shape = link->GetShape(linkError);
        }
        // A static link or one without a shape keeps the default mass parameters. The getters
        // share linkError, which is tested once after them.
        if (linkError.IsOK() && out.shape.value != 0 && !link->IsStatic()) {
            out.mass = link->GetMass(linkError);
            out.centerOfMass = link->GetCenterOfMass(linkError);
            out.momentOfInertia = link->GetMomentOfInertia(linkError);
            out.hasGravity = registry.all_of<TagUseGravity>(linkEntity);
        }
        if (!linkError.IsOK()) {
            return nullptr;
        }
    }
    // Nothing lasting is made before this point, so the returns above need no clean-up. From here
    // on a failure has to destroy the scene, and a copy that was made but could not be posed goes
    // with it.
    Scene* scene = source.GetContext()->CreateScene("newton_euler_terms");
    scene->SetGravity(source.GetGravity());
    Error settings;
    scene->SetSolverParams(source.GetSolverParams(), settings);
    TARVO_ASSERT_MSG(settings.IsOK(), "%s", settings.GetMessage());
    Actor* copy = scene->CreateArticulatedActor(params, error);
    if (copy != nullptr && error.IsOK()) {
        // The pose has one value per dof. The max keeps a negative count from turning into a huge
        // size.
        std::vector<float> pose(size_t(std::max(actor->GetNumDofs(), 0)));
        actor->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
        copy->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
    }
    if (copy == nullptr || !error.IsOK()) {
        static_cast<ContextImpl*>(source.GetContext())->DestroyScene(scene);
        return nullptr;
    }
    return copy;
}

} // namespace

// On a failure it returns before _actor and _scene are set. An object whose construction reported
// an error must not be asked for terms, since Compute uses _actor without a null test.
NewtonEulerTermsImpl::NewtonEulerTermsImpl(Actor* actor, Error& error) {
    if (actor == nullptr || actor->GetType() != ActorType::Articulated) {
        TARVO_SET_ERROR(error, "Actor is null or not an articulated body");
        return;
    }
    if (!error.IsOK()) {
        return;
    }
    Actor* copy = RebuildRobotInSingletonScene(actor, error);
    // A rebuild that ended with an error is not tried again as a prefab copy; the error goes to
    // the caller.
    if (copy == nullptr && error.IsOK()) {
        copy = CopyActorToSingletonScene(actor, actor->GetScene()->GetContext(), error);
    }
    if (!error.IsOK() || copy == nullptr) {
        return;
    }
    _actor = copy;
    _scene = static_cast<SceneImpl*>(copy->GetScene());
    Error enable;
    // Switched on in the copy, so the robot that was handed in keeps its own setting.
    experimental::EnableNewtonEulerInertia(copy, true, enable);
    TARVO_ASSERT_MSG(enable.IsOK(), "Articulated actors take the Newton-Euler inertia");
    Error read;
    const entt::entity entity = GetEntity(_scene->GetRegistry(), copy->GetHandle(), read);
    TARVO_ASSERT_MSG(read.IsOK(), "The copy lives in its scene");
    if (read.IsOK()) {
        // Compute checks the Jacobian's size with this count, six rows to a link: 4 links and 5
        // dofs need 6 * 4 * 5 = 120 values.
        _numLinks = _scene->GetRegistry().get<CGroupMembers>(entity).actors.size();
        // The copy's Jacobian is read from here on; posing the copy keeps it current.
        articulated::compound::CurrentJacobian(_scene->GetRegistry(), entity);
    }
    // Comes last because it reads the copy's inertia setup and the dimensions of its Jacobian,
    // which the steps above have put in place. Compute relies on the stored answer and does not
    // ask again.
    _byLinks = LayOutLinks();
}

// Decides whether ComputeFromLinks can give the full terms for this robot and, if so, copies what
// it needs out of the registry. False sends Compute to ComputeFromAssembly. Tables that do not
// line up also give false, so an unexpected layout takes the general route instead of failing.
bool NewtonEulerTermsImpl::LayOutLinks() {
    const auto& registry = _scene->GetRegistry();
    Error error;
    const entt::entity entity = GetEntity(registry, _actor->GetHandle(), error);
    if (!error.IsOK()) {
        return false;
    }
    // What the assembly would add besides the links' inertia.
    const auto any = [](const auto& values, auto&& test) { return std::any_of(values.begin(), values.end(), test); };
    const auto* external = registry.try_get<CExternalForces>(entity);
    const auto* transmissions = registry.try_get<CTransmissions>(entity);
    const auto* prescribed = registry.try_get<CDirichletBC<float>>(entity);
    // ComputeFromLinks knows the links' mass and inertia, the gravity and the joint velocities,
    // and nothing more. Armature, for example, would add to the diagonal of M and be missed there,
    // so one non-zero value is enough to rule that route out.
    if (registry.all_of<CCompoundConstraintSnle>(entity) || (external != nullptr && !external->dofs.empty()) ||
        (transmissions != nullptr && !transmissions->value.empty()) ||
        (prescribed != nullptr && !prescribed->dofIndices.empty()) ||
        any(registry.get<CArticulatedInertiaParams>(entity).value, [](float b) { return b != 0.0f; }) ||
        any(registry.get<CArticulatedJointFrictionParams>(entity).value, [](const ArticulatedJointFrictionParams& p) {
            return p.viscous != 0.0f || p.coulomb + p.stictionExtra != 0.0f;
        })) {
        return false;
    }
    const CGroupMembers& members = registry.get<CGroupMembers>(entity);
    const articulated::compound::TreeKinematics k = articulated::compound::KinematicsOf(registry, entity);
    const size_t links = k.parents.size();
    const size_t joints = registry.get<CArticulatedJointTransforms<TimeStep::Current>>(entity).value.size();
    const int32_t n = _actor->GetNumDofs();
    const articulated::JacobianMatrix& own = registry.get<CArticulatedJacobian>(entity).value;
    // The passes assume one joint per link and six Jacobian rows per link, so 4 links must come
    // with 4 joints and 24 rows.
    if (members.actors.size() != links || joints != links || k.types.size() != links || k.axes.size() != links ||
        k.dofInfos.size() != links || k.poseInfos.size() != links || k.rest.size() != links ||
        size_t(own.Rows()) != 6 * links || own.Cols() != n || k.root == nullptr) {
        return false;
    }
    for (size_t i = 0; i < links; ++i) {
        // Each parent must stand before its children, because one pass runs up the list and the
        // other down it. Parents {-1, 0, 0, 2} pass; {-1, 2, 0} fail, since link 1 names parent 2.
        if (!TreeJointKind(k.types[i]) || k.parents[i] >= int(i)) {
            return false;
        }
    }
    _links.assign(links, LinkTerms{});
    for (const entt::entity link : members.actors) {
        const auto* external = registry.try_get<CExternalForces>(link);
        // The link's first Jacobian row gives its slot in _links: offset 18 is slot 3. Slots
        // follow the rows and not the order of the group's members. A false return from this loop
        // leaves _links part filled, which does no harm because ComputeFromLinks is then not
        // called.
        const int32_t row = registry.get<CDofOffset>(link).dofsOffset;
        if ((external != nullptr && !external->dofs.empty()) || row < 0 || row % 6 != 0 || size_t(row / 6) >= links) {
            return false;
        }
        const CRigidBodyInertia& inertia = registry.get<CRigidBodyInertia>(link);
        LinkTerms& terms = _links[size_t(row / 6)];
        terms.mass = inertia.mass;
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r < 3; ++r) {
                // The stored inertia is read with the column index first, as ComputeFromAssembly
                // reads it too, while bodyInertia takes the row first.
                terms.bodyInertia(r, c) = inertia.inertia[c][r];
            }
        }
    }
    _types.assign(k.types.begin(), k.types.end());
    _axes.assign(k.axes.begin(), k.axes.end());
    _dofInfos.assign(k.dofInfos.begin(), k.dofInfos.end());
    _poseInfos.assign(k.poseInfos.begin(), k.poseInfos.end());
    _parents.assign(k.parents.begin(), k.parents.end());
    _rest.assign(k.rest.begin(), k.rest.end());
    _root = *k.root;
    // Sized by the copy's reduced pose and not by its dofs. ComputeFromLinks compares this size
    // with that of q to learn whether q must be converted.
    _reducedPose.assign(size_t(registry.get<CArticulatedReducedPose<TimeStep::Current>>(entity).value.Rows()), 0.0f);
    _joints.assign(links, TransformRT{});
    _bones.assign(links, TransformRT{});
    _jacobian = articulated::CreateJacobianStorage(int(6 * links), n);
    // Read once. ComputeFromLinks weighs the links with this value, so a later change to the
    // scene's gravity would not reach it.
    _gravity = _scene->GetGravity();
    return true;
}

// The outward loop carries velocities and accelerations from the root to the tips; the inward loop
// gathers forces and inertia back to the root and projects them on the joints. It has no error to
// report, so Compute must have checked sizes and finite values first. The registry and the copy's
// own pose are not touched.
void NewtonEulerTermsImpl::ComputeFromLinks(Span<const float> q, Span<const float> qd, Span<float> massMatrix,
                                            Span<float> coriolisTerm, Span<float> jacobian,
                                            Span<float> externalForceTerm) {
    const size_t n = q.size();
    const size_t links = _links.size();
    Span<const float> reduced = q;
    if (_reducedPose.size() != n) {
        articulated::ConvertDofsToPose(_types, _dofInfos, _poseInfos, articulated::ConstPoseVector(q.data(), int32_t(n)),
                                       articulated::PoseVector(_reducedPose.data(), int32_t(_reducedPose.size())));
        reduced = _reducedPose;
    }
    articulated::ComputeTransformsFromReducedPose(
        _types, _axes, _poseInfos, _parents, _rest, _root,
        articulated::ConstPoseVector(reduced.data(), int32_t(reduced.size())), _joints, _bones);
    articulated::Jacobian(_types, _parents, _axes, _dofInfos, _rest, _root, _joints, _bones, _jacobian.View());
    const float* jac = _jacobian.Data();
    // Column k of a link's six rows: the velocity of its centre of mass and its angular velocity
    // per unit rate of dof k; a joint's own columns are fixed in its parent.
    const auto linear = [&](size_t link, size_t k) {
        // The Jacobian is row-major and n wide, so a step of n goes down one row. Link 2, dof 3
        // with n = 7 starts at 6 * 2 * 7 + 3 = 87 and goes on to 94 and 101.
        const float* column = jac + 6 * link * n + k;
        return Vec3{column[0], column[n], column[2 * n]};
    };
    const auto angular = [&](size_t link, size_t k) {
        const float* column = jac + (6 * link + 3) * n + k;
        return Vec3{column[0], column[n], column[2 * n]};
    };
    // Points from the parent's centre to the child's. The shifts of force, momentum and inertia in
    // the inward loop depend on this sign.
    const auto between = [&](size_t child, size_t parent) {
        return Vec3{_bones[child].translation[0] - _bones[parent].translation[0],
                    _bones[child].translation[1] - _bones[parent].translation[1],
                    _bones[child].translation[2] - _bones[parent].translation[2]};
    };

    // Outwards: each link's angular velocity, and the angular and centre-of-mass accelerations the
    // joint velocities give with no joint acceleration; its own forces and inertia about its
    // centre of mass start its subtree's sums.
    for (size_t i = 0; i < links; ++i) {
        // The entries are reused from call to call. Mass and body inertia stay as LayOutLinks left
        // them; the sums the inward loop adds to are all started afresh in this loop, or they
        // would grow with each call.
        LinkTerms& link = _links[i];
        const Mat3 R = vec3::RotationMatrix(_bones[i].rotation);
        link.worldInertia = vec3::Mul(vec3::Mul(R, link.bodyInertia), vec3::Transpose(R));
        const ArticulatedDofInfo& d = _dofInfos[i];
        Vec3 spin{}, slide{}, swing{};
        // A joint's sliding dofs come before its turning ones. With offset 6, linearSize 1 and
        // GetSize() 3, dof 6 slides and dofs 7 and 8 turn.
        for (int32_t k = d.offset; k < d.offset + d.linearSize; ++k) {
            const Vec3 column = linear(i, size_t(k));
            for (int r = 0; r < 3; ++r) {
                slide[r] += column[r] * qd[size_t(k)];
            }
        }
        // A turning dof also moves the centre of mass when that lies off the axis: swing holds
        // this velocity, spin the turning itself.
        for (int32_t k = d.offset + d.linearSize; k < d.offset + d.GetSize(); ++k) {
            const Vec3 column = linear(i, size_t(k));
            const Vec3 turning = angular(i, size_t(k));
            for (int r = 0; r < 3; ++r) {
                swing[r] += column[r] * qd[size_t(k)];
                spin[r] += turning[r] * qd[size_t(k)];
            }
        }
        // The part of the centre's relative velocity that turns with the joint's rotation.
        const Vec3 turn = vec3::Cross(spin, swing);
        const int p = _parents[i];
        // The parent has a lower index, so its velocity and accelerations already belong to this
        // call.
        if (p >= 0) {
            const LinkTerms& parent = _links[size_t(p)];
            const Vec3 arm = between(i, size_t(p));
            const Vec3 relative = vec3::Add(slide, swing);
            const Vec3 a = vec3::Cross(parent.alpha, arm);
            // The centripetal part. A parent turning at 2 about z with an arm of (3, 0, 0) gives
            // omega x arm = (0, 6, 0), and crossing again gives (-12, 0, 0), towards the parent.
            const Vec3 c = vec3::Cross(parent.omega, vec3::Cross(parent.omega, arm));
            const Vec3 e = vec3::Cross(parent.omega, relative);
            const Vec3 gyro = vec3::Cross(parent.omega, spin);
            for (int r = 0; r < 3; ++r) {
                link.omega[r] = parent.omega[r] + spin[r];
                link.alpha[r] = parent.alpha[r] + gyro[r];
                // The relative velocity counts twice: the parent's turning changes its direction,
                // and it changes the arm on which the parent's turning acts.
                link.accel[r] = parent.accel[r] + a[r] + c[r] + 2.0f * e[r] + turn[r];
            }
        } else {
            // A root hangs from a frame that does not move, so its own joint is the sole source of
            // its motion.
            link.omega = spin;
            link.alpha = Vec3{};
            link.accel = turn;
        }
        const Vec3 iAlpha = vec3::Mul(link.worldInertia, link.alpha);
        const Vec3 spinning = vec3::Cross(link.omega, vec3::Mul(link.worldInertia, link.omega));
        link.force = vec3::Scale(link.accel, link.mass);
        link.torque = vec3::Add(iAlpha, spinning);
        // Weight is summed apart from the inertial force because the two go to different outputs.
        // It acts at the centre of mass and so starts with no torque about it.
        link.weight = Vec3{link.mass * _gravity[0], link.mass * _gravity[1], link.mass * _gravity[2]};
        link.weightTorque = Vec3{};
        link.subtreeMoment = Vec3{};
        link.subtreeMass = link.mass;
        link.subtreeInertia = link.worldInertia;
    }

    // Inwards: a link's subtree is complete once its children are passed. Each of its joint's
    // dofs gets its share of the subtree's forces, and the momentum of the subtree moved by that
    // dof alone gives the dof's column of M against every dof from the joint to the root.
    std::fill(massMatrix.begin(), massMatrix.end(), 0.0f);
    // The index is tested before it is lowered, so three links are visited as 2, 1, 0 and an empty
    // tree not at all.
    for (size_t i = links; i-- > 0;) {
        const LinkTerms& link = _links[i];
        const ArticulatedDofInfo& d = _dofInfos[i];
        for (int32_t k = d.offset; k < d.offset + d.GetSize(); ++k) {
            const Vec3 sv = linear(i, size_t(k));
            const Vec3 sw = angular(i, size_t(k));
            // Force and torque are both taken about this link's centre, as the columns are. The
            // result is the joint force that keeps the joint velocities steady, with weight left
            // out.
            coriolisTerm[size_t(k)] = vec3::Dot(sv, link.force) + vec3::Dot(sw, link.torque);
            externalForceTerm[size_t(k)] = vec3::Dot(sv, link.weight) + vec3::Dot(sw, link.weightTorque);
            // Momentum of the subtree: linear P, angular H about the centre of the current link.
            const Vec3 P = vec3::Add(vec3::Scale(sv, link.subtreeMass), vec3::Cross(sw, link.subtreeMoment));
            // subtreeMoment is mass times offset, summed over the subtree and measured from this
            // link's centre. The cross terms couple sliding and turning, and vanish when the
            // subtree's centre of mass lies at the link's own.
            Vec3 H = vec3::Add(vec3::Mul(link.subtreeInertia, sw), vec3::Cross(link.subtreeMoment, sv));
            // Climbs from the link to its root, so dofs on separate branches do not meet and keep
            // the zero of the fill. With parents {-1, 0, 0}, a dof of link 2 meets links 2 and 0
            // but not link 1.
            for (size_t a = i;;) {
                const ArticulatedDofInfo& da = _dofInfos[a];
                for (int32_t j = da.offset; j < da.offset + da.GetSize(); ++j) {
                    const float m = vec3::Dot(linear(a, size_t(j)), P) + vec3::Dot(angular(a, size_t(j)), H);
                    massMatrix[size_t(j) + size_t(k) * n] = m;
                    massMatrix[size_t(k) + size_t(j) * n] = m;
                }
                const int up = _parents[a];
                if (up < 0) {
                    break;
                }
                // Moves the angular momentum to the parent's centre before the parent's columns
                // are applied; P does not depend on the point. With an offset of (3, 0, 0) and P =
                // (0, 2, 0), H gains (0, 0, 6).
                H = vec3::Add(H, vec3::Cross(between(a, size_t(up)), P));
                a = size_t(up);
            }
        }
        const int p = _parents[i];
        if (p < 0) {
            continue;
        }
        // The subtree joins its parent's, moved to the parent's centre of mass.
        LinkTerms& parent = _links[size_t(p)];
        const Vec3 e = between(i, size_t(p));
        const float m = link.subtreeMass;
        const Vec3& h = link.subtreeMoment;
        // The parallel axis rule for a subtree whose centre of mass need not lie at the link's
        // centre. With h = 0, m = 2 and e = (3, 0, 0) the diagonal is 18: xx gets 18 - 18 = 0, yy
        // and zz get 18.
        const float diagonal = 2.0f * vec3::Dot(h, e) + m * vec3::Dot(e, e);
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r < 3; ++r) {
                parent.subtreeInertia(r, c) += link.subtreeInertia(r, c) + (r == c ? diagonal : 0.0f) -
                                               (h[r] * e[c] + e[r] * h[c] + m * e[r] * e[c]);
            }
        }
        // A force moved from the child's centre to the parent's brings the torque e x f with it;
        // the weight moves in the same way.
        const Vec3 t = vec3::Cross(e, link.force);
        const Vec3 tw = vec3::Cross(e, link.weight);
        for (int r = 0; r < 3; ++r) {
            parent.subtreeMoment[r] += h[r] + m * e[r];
            parent.force[r] += link.force[r];
            parent.torque[r] += link.torque[r] + t[r];
            parent.weight[r] += link.weight[r];
            parent.weightTorque[r] += link.weightTorque[r] + tw[r];
        }
        parent.subtreeMass += m;
    }

    // An empty span means that the caller does not want the Jacobian.
    if (!jacobian.empty()) {
        std::copy(jac, jac + 6 * links * n, jacobian.begin());
    }
}

// Destroying the scene takes the copy with it. The context is reached through the scene, so it
// must still be alive here.
NewtonEulerTermsImpl::~NewtonEulerTermsImpl() {
    if (_scene != nullptr) {
        static_cast<ContextImpl*>(_scene->GetContext())->DestroyScene(_scene);
    }
}

// The scene remains owned by this object, so the pointer must not be used after it is gone.
const Scene* NewtonEulerTermsImpl::GetPrivateScene() const { return _scene; }

// Gives the links' velocities J(pose) qd, six values per link in the order of the Jacobian's rows.
// The kinematics run in the _shifted buffers, so the copy's own pose and Jacobian stay as they
// are. The next call overwrites those buffers; what has to last goes into rates.
void NewtonEulerTermsImpl::LinkVelocities(Span<const float> pose, Span<const float> qd, std::vector<float>& rates,
                                          Error& error) {
    if (!std::all_of(pose.begin(), pose.end(), [](float x) { return std::isfinite(x); })) {
        // Refused with the message posing the copy gives.
        _actor->SetArticulatedPoseFromJoints(pose, error);
        if (!error.IsOK()) {
            return;
        }
    }
    const auto& registry = _scene->GetRegistry();
    const entt::entity entity = GetEntity(registry, _actor->GetHandle(), error);
    if (!error.IsOK()) {
        return;
    }
    const articulated::compound::TreeKinematics k = articulated::compound::KinematicsOf(registry, entity);
    const ArticulatedBodyShape::Tables& tables = registry.get<CArticulatedBodyShape>(entity).shape->GetTables();
    const auto& poseInfos = registry.get<CArticulatedJointPoseInfo>(entity).value;
    // The shortest table sets the length, so that none of the three spans reaches past its data.
    const size_t joints = std::min({tables.jointTypes.size(), tables.jointDofInfos.size(), poseInfos.size()});
    const auto& current = registry.get<CArticulatedReducedPose<TimeStep::Current>>(entity).value;
    const int32_t poseSize = current.Rows();
    // The reduced pose form, converted as posing the copy converts it.
    Span<const float> reduced = pose;
    if (size_t(poseSize) != pose.size()) {
        _shiftedPose.assign(size_t(poseSize), 0.0f);
        articulated::ConvertDofsToPose(Span<const ArticulatedJointType>(tables.jointTypes.data(), joints),
                                       Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(), joints),
                                       Span<const ArticulatedPoseInfo>(poseInfos.data(), joints),
                                       articulated::ConstPoseVector(pose.data(), int32_t(pose.size())),
                                       articulated::PoseVector(_shiftedPose.data(), poseSize));
        reduced = _shiftedPose;
    }
    _shiftedJoints.resize(registry.get<CArticulatedJointTransforms<TimeStep::Current>>(entity).value.size());
    _shiftedLinks.resize(registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(entity).value.size());
    articulated::ComputeTransformsFromReducedPose(k.types, k.axes, k.poseInfos, k.parents, k.rest, *k.root,
                                                  articulated::ConstPoseVector(reduced.data(), int32_t(reduced.size())),
                                                  _shiftedJoints, _shiftedLinks);
    const articulated::JacobianMatrix& own = registry.get<CArticulatedJacobian>(entity).value;
    // The storage is made anew when its shape differs from the copy's, so repeated calls reuse it.
    if (_shiftedJacobian.Rows() != own.Rows() || _shiftedJacobian.Cols() != own.Cols()) {
        _shiftedJacobian = articulated::CreateJacobianStorage(own.Rows(), own.Cols());
    }
    articulated::Jacobian(k.types, k.parents, k.axes, k.dofInfos, k.rest, *k.root, _shiftedJoints, _shiftedLinks,
                          _shiftedJacobian.View());

    const int32_t rows = _shiftedJacobian.Rows();
    const int32_t cols = _shiftedJacobian.Cols();
    rates.resize(size_t(rows));
    for (int32_t r = 0; r < rows; ++r) {
        // The offset is worked out in 64 bits, since rows times columns could pass the 32-bit
        // range.
        const float* row = _shiftedJacobian.Data() + int64_t(r) * cols;
        float sum = 0.0f;
        for (int32_t j = 0; j < cols; ++j) {
            sum = std::fma(row[j], qd[size_t(j)], sum);
        }
        rates[size_t(r)] = sum;
    }
}

// Checks the input, then hands over to the route the constructor chose. The mass matrix takes n *
// n values and, being symmetric, reads the same by rows or by columns; the Jacobian is row-major
// and may be left out. A wrong size or time step returns before an output is written.
void NewtonEulerTermsImpl::Compute(float dt, Span<const float> jointPositions, Span<const float> jointVelocities,
                                   Span<float> massMatrix, Span<float> coriolisTerm, Span<float> jacobian,
                                   Span<float> externalForceTerm, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const size_t n = size_t(_actor->GetNumDofs());
    const size_t links = _numLinks;
    // The size tests do not return one by one; they share the exit after the time step test.
    if (jointPositions.size() != n) {
        TARVO_SET_ERROR(error, "Incorrect size of joint position vector");
    }
    if (jointVelocities.size() != n) {
        TARVO_SET_ERROR(error, "Incorrect size of joint velocity vector");
    }
    if (!jacobian.empty() && jacobian.size() != 6 * links * n) {
        TARVO_SET_ERROR(error, "Incorrect size of the Jacobian matrix");
    }
    if (coriolisTerm.size() != n) {
        TARVO_SET_ERROR(error, "Incorrect size of the Centrifugal and Coriolis term");
    }
    if (externalForceTerm.size() != n) {
        TARVO_SET_ERROR(error, "Incorrect size of the external force term");
    }
    if (massMatrix.size() != n * n) {
        TARVO_SET_ERROR(error, "Incorrect size of the mass matrix");
    }
    // The terms divide by dt.
    if (!(dt > 0.0f) || !std::isfinite(dt)) {
        TARVO_SET_ERROR(error, "Time step must be positive and finite.");
    }
    if (!error.IsOK()) {
        return;
    }
    // A joint state that is not finite is refused with the message posing the copy gives, the pose
    // before the velocities.
    if (!AllFinite(jointPositions)) {
        _actor->SetArticulatedPoseFromJoints(jointPositions, error);
        if (!error.IsOK()) {
            return;
        }
    }
    // This route needs no velocity test here, because it sets the velocities on the copy and
    // passes on the error that gives.
    if (!_byLinks) {
        ComputeFromAssembly(dt, jointPositions, jointVelocities, massMatrix, coriolisTerm, jacobian, externalForceTerm,
                            error);
        return;
    }
    if (!AllFinite(jointVelocities)) {
        _actor->SetArticulatedJointVelocities(jointVelocities, error);
        if (!error.IsOK()) {
            return;
        }
    }
    ComputeFromLinks(jointPositions, jointVelocities, massMatrix, coriolisTerm, jacobian, externalForceTerm);
}

// Takes M and part of the velocity forces from one assembled backward Euler system at q, then adds
// the forces that come from the change of the Jacobian along the motion. Order matters: velocities
// are set first, the shifted rates come next, then the pose at q, and the assembly runs on that
// pose.
void NewtonEulerTermsImpl::ComputeFromAssembly(float dt, Span<const float> jointPositions,
                                               Span<const float> jointVelocities, Span<float> massMatrix,
                                               Span<float> coriolisTerm, Span<float> jacobian,
                                               Span<float> externalForceTerm, Error& error) {
    auto& registry = _scene->GetRegistry();
    const entt::entity entity = GetEntity(registry, _actor->GetHandle(), error);
    if (!error.IsOK()) {
        return;
    }
    const CGroupMembers& members = registry.get<CGroupMembers>(entity);
    const size_t n = jointPositions.size();
    const size_t links = members.actors.size();

    // The copy is posed once, at q, after the rates at the two shifted poses, whose kinematics run
    // in scratch.
    // Joint velocities do not depend on the pose; posing the copy carries them to the links.
    _actor->SetArticulatedJointVelocities(jointVelocities, error);
    if (!error.IsOK()) {
        return;
    }

    // Posing the copy refreshes this in place.
    const articulated::JacobianMatrix& linkJacobian = registry.get<CArticulatedJacobian>(entity).value;
    // The rate of the link velocities along qd, from the poses q +- eps qd; the step is sized so
    // that no joint moves more than about a milliradian.
    float largest = 0.0f;
    for (const float v : jointVelocities) {
        largest = std::max(largest, std::abs(v));
    }
    // With a largest speed of 4 the step is 2.5e-4, and that joint moves by 1e-3. The floor of 1
    // avoids a division by zero for a robot at rest and keeps the step from growing for slow ones.
    const float eps = 1e-3f / std::max(largest, 1.0f);
    _shifted.resize(n);
    for (int sign : {1, -1}) {
        for (size_t i = 0; i < n; ++i) {
            _shifted[i] = jointPositions[i] + float(sign) * eps * jointVelocities[i];
        }
        LinkVelocities(_shifted, jointVelocities, sign > 0 ? _ratesPlus : _ratesMinus, error);
        if (!error.IsOK()) {
            break;
        }
    }
    // At q, which also gives the copy's link Jacobian.
    _actor->SetArticulatedPoseFromJoints(jointPositions, error);
    if (!error.IsOK()) {
        return;
    }
    // Read after the copy is posed at q, so the frames match linkJacobian. They are used below in
    // the order of the group's members.
    _linkFrames.resize(links);
    _actor->GetLinkTransforms(_linkFrames, error);
    if (!error.IsOK()) {
        return;
    }

    const SceneSettingsRestorer restorer(*_scene);
    // With gravity on, the weight would enter the residual and so end up in coriolisTerm as well
    // as in externalForceTerm.
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    SolverParams oneStage = restorer.SavedSolver();
    // The island assembly takes one-stage methods only.
    oneStage.integrationMethod = IntegrationMethod::BackwardEuler;
    {
        Error set;
        _scene->SetSolverParams(oneStage, set);
        TARVO_ASSERT_MSG(set.IsOK(), "Backward Euler is always accepted");
    }

    TARVO_ASSERT(size_t(linkJacobian.Rows()) == 6 * links && size_t(linkJacobian.Cols()) == n);
    if (!jacobian.empty()) {
        const float* source = linkJacobian.Data();
        for (size_t i = 0; i < 6 * links * n; ++i) {
            jacobian[i] = source[i];
        }
    }

    // The system must be assembled with the same dt that scales it back to M below, so the clock
    // is set before the pre-step and the assembly run.
    CSceneTime& time = registry.ctx().get<CSceneTime>();
    time._deltaSeconds = double(dt);
    time._deltaSecondsPrev = double(dt);
    time._totalSeconds = 0.0;

    PreStepEcs(registry);

    const int32_t size = int32_t(n);
    _residual.resize(n);
    _systemMatrix.resize(n * n);
    auto islands = registry.view<CIslandDescendants>();
    // The scene holds the copy alone: one island.
    for (const entt::entity island : islands) {
        solver::AssembleIsland(registry, island, islands.get<CIslandDescendants>(island),
                               DenseVectorViewOf<float>(_residual.data(), size),
                               DenseMatrixView(_systemMatrix.data(), size, size), _assembly);
    }

    // The assembled matrix holds M divided by dt squared. With dt = 0.01 an entry of 2 in M stands
    // there as 20000, and 1e-4 brings it back.
    const float dt2 = dt * dt;
    for (size_t m = 0; m < n * n; ++m) {
        massMatrix[m] = dt2 * _systemMatrix[m];
    }
    details::ScaledMatVecKernel<float>({coriolisTerm.data()}, {massMatrix.data(), size}, {jointVelocities.data()},
                                       size, size, 1.0f / dt);
    // The product above is M qd / dt. Adding it to the residual cancels the inertia term that the
    // time step puts there for the present velocities.
    for (size_t i = 0; i < n; ++i) {
        coriolisTerm[i] += _residual[i];
    }

    // Centripetal and gyroscopic forces: per link J_v^T m a + J_w^T (I a_w + w x I w), with a and
    // a_w the rates of its velocities along qd and I its inertia in world axes.
    const float* jac = linkJacobian.Data();
    for (size_t l = 0; l < links; ++l) {
        const entt::entity link = members.actors[l];
        const CRigidBodyInertia& inertia = registry.get<CRigidBodyInertia>(link);
        // The rows are found through the link's own offset, so they need not follow the order of
        // the members.
        const int32_t row = registry.get<CDofOffset>(link).dofsOffset;
        float rate[6];
        for (int k = 0; k < 6; ++k) {
            // A central difference, in which errors of even order in eps cancel. Dividing by 2 eps
            // also magnifies rounding in the rates, 500 times at eps = 1e-3, so a much smaller
            // step would cost accuracy.
            rate[k] = (_ratesPlus[size_t(row + k)] - _ratesMinus[size_t(row + k)]) / (2.0f * eps);
        }
        NdArray<float, 3> omega{};
        for (int k = 0; k < 3; ++k) {
            // The angular part is rows 3 to 5 of the link's six. It is taken from the Jacobian at
            // q, not from the shifted poses.
            const float* jr = jac + int64_t(row + 3 + k) * size;
            float sum = 0.0f;
            for (int32_t j = 0; j < size; ++j) {
                sum = std::fma(jr[j], jointVelocities[size_t(j)], sum);
            }
            omega[k] = sum;
        }
        const Quaternion& rotation = _linkFrames[l].rotation;
        const auto worldInertia = [&](const NdArray<float, 3>& v) {
            // Turns the vector into the link's axes, applies the body inertia there and turns the
            // result back, which equals R I R^T v without building that matrix.
            const NdArray<float, 3> b = rotation.Conjugate().Rotate(v);
            NdArray<float, 3> ib{};
            for (int c = 0; c < 3; ++c) {
                for (int r = 0; r < 3; ++r) {
                    ib[r] += inertia.inertia[c][r] * b[c];
                }
            }
            return rotation.Rotate(ib);
        };
        const NdArray<float, 3> iOmega = worldInertia(omega);
        const NdArray<float, 3> iRate = worldInertia({rate[3], rate[4], rate[5]});
        const float force[3] = {inertia.mass * rate[0], inertia.mass * rate[1], inertia.mass * rate[2]};
        const float torque[3] = {iRate[0] + omega[1] * iOmega[2] - omega[2] * iOmega[1],
                                 iRate[1] + omega[2] * iOmega[0] - omega[0] * iOmega[2],
                                 iRate[2] + omega[0] * iOmega[1] - omega[1] * iOmega[0]};
        // Adds J_v^T force to what coriolisTerm holds already; the next call does the same for the
        // torque with the angular rows.
        details::MatVecAddKernel<float>({coriolisTerm.data()}, {jac + int64_t(row) * size, size}, {force}, size);
        details::MatVecAddKernel<float>({coriolisTerm.data()}, {jac + int64_t(row + 3) * size, size}, {torque},
                                        size);
    }

    // The kernel below adds to its target, so whatever the caller left in the span has to be
    // cleared first.
    for (size_t i = 0; i < n; ++i) {
        externalForceTerm[i] = 0.0f;
    }
    // The scene's gravity still reads zero here, as the restorer puts it back when this method
    // returns.
    const NdArray<float, 3>& gravity = restorer.SavedGravity();
    for (const entt::entity link : members.actors) {
        const float mass = registry.get<CRigidBodyInertia>(link).mass;
        const float force[3] = {mass * gravity[0], mass * gravity[1], mass * gravity[2]};
        const int32_t row = registry.get<CDofOffset>(link).dofsOffset;
        // Row-major rows r, r + 1, r + 2 are the columns of an n x 3 column-major view.
        details::MatVecAddKernel<float>({externalForceTerm.data()}, {linkJacobian.Data() + int64_t(row) * size, size},
                                        {force}, size);
    }
}

} // namespace tarvo
