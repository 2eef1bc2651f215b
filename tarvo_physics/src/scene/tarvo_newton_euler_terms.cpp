#include "scene/tarvo_newton_euler_terms.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "context/tarvo_context_impl.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "kernels/tarvo_dense_kernels.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "step/tarvo_solve.h"
#include "step/tarvo_step.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

// Puts the scene's gravity and solver settings back on every way out of Compute.
class SceneSettingsRestorer {
public:
    explicit SceneSettingsRestorer(SceneImpl& scene)
        : _scene(scene), _gravity(scene.GetGravity()), _solver(scene.GetSolverParams()) {}
    ~SceneSettingsRestorer() {
        Error error;
        _scene.SetSolverParams(_solver, error);
        TARVO_ASSERT_MSG(error.IsOK(), "The saved solver settings are ones the scene held");
        _scene.SetGravity(_gravity);
    }
    SceneSettingsRestorer(const SceneSettingsRestorer&) = delete;
    SceneSettingsRestorer& operator=(const SceneSettingsRestorer&) = delete;

    const NdArray<float, 3>& SavedGravity() const { return _gravity; }
    const SolverParams& SavedSolver() const { return _solver; }

private:
    SceneImpl& _scene;
    NdArray<float, 3> _gravity;
    SolverParams _solver;
};

} // namespace

NewtonEulerTermsImpl::NewtonEulerTermsImpl(Actor* actor, Error& error) {
    if (actor == nullptr || actor->GetType() != ActorType::Articulated) {
        TARVO_SET_ERROR(error, "Actor is null or not an articulated body");
        return;
    }
    if (!error.IsOK()) {
        return;
    }
    Actor* copy = CopyActorToSingletonScene(actor, actor->GetScene()->GetContext(), error);
    if (!error.IsOK() || copy == nullptr) {
        return;
    }
    _actor = copy;
    _scene = static_cast<SceneImpl*>(copy->GetScene());
    Error enable;
    experimental::EnableNewtonEulerInertia(copy, true, enable);
    TARVO_ASSERT_MSG(enable.IsOK(), "Articulated actors take the Newton-Euler inertia");
}

NewtonEulerTermsImpl::~NewtonEulerTermsImpl() {
    if (_scene != nullptr) {
        static_cast<ContextImpl*>(_scene->GetContext())->DestroyScene(_scene);
    }
}

const Scene* NewtonEulerTermsImpl::GetPrivateScene() const { return _scene; }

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
    if (_shiftedJacobian.Rows() != own.Rows() || _shiftedJacobian.Cols() != own.Cols()) {
        _shiftedJacobian = articulated::CreateJacobianStorage(own.Rows(), own.Cols());
    }
    articulated::Jacobian(k.types, k.parents, k.axes, k.dofInfos, k.rest, *k.root, _shiftedJoints, _shiftedLinks,
                          _shiftedJacobian.View());

    const int32_t rows = _shiftedJacobian.Rows();
    const int32_t cols = _shiftedJacobian.Cols();
    rates.resize(size_t(rows));
    for (int32_t r = 0; r < rows; ++r) {
        const float* row = _shiftedJacobian.Data() + int64_t(r) * cols;
        float sum = 0.0f;
        for (int32_t j = 0; j < cols; ++j) {
            sum = std::fma(row[j], qd[size_t(j)], sum);
        }
        rates[size_t(r)] = sum;
    }
}

void NewtonEulerTermsImpl::Compute(float dt, Span<const float> jointPositions, Span<const float> jointVelocities,
                                   Span<float> massMatrix, Span<float> coriolisTerm, Span<float> jacobian,
                                   Span<float> externalForceTerm, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    auto& registry = _scene->GetRegistry();
    const entt::entity entity = GetEntity(registry, _actor->GetHandle(), error);
    if (!error.IsOK()) {
        return;
    }
    const CGroupMembers& members = registry.get<CGroupMembers>(entity);
    const size_t n = size_t(_actor->GetNumDofs());
    const size_t links = members.actors.size();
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

    // The copy is posed once, at q, after the rates at the two shifted poses, whose kinematics run
    // in scratch. A pose that is not finite is reported before the velocities, as posing at q
    // first would.
    if (!std::all_of(jointPositions.begin(), jointPositions.end(), [](float x) { return std::isfinite(x); })) {
        _actor->SetArticulatedPoseFromJoints(jointPositions, error);
        if (!error.IsOK()) {
            return;
        }
    }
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
    _linkFrames.resize(links);
    _actor->GetLinkTransforms(_linkFrames, error);
    if (!error.IsOK()) {
        return;
    }

    const SceneSettingsRestorer restorer(*_scene);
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

    const float dt2 = dt * dt;
    for (size_t m = 0; m < n * n; ++m) {
        massMatrix[m] = dt2 * _systemMatrix[m];
    }
    details::ScaledMatVecKernel<float>({coriolisTerm.data()}, {massMatrix.data(), size}, {jointVelocities.data()},
                                       size, size, 1.0f / dt);
    for (size_t i = 0; i < n; ++i) {
        coriolisTerm[i] += _residual[i];
    }

    // Centripetal and gyroscopic forces: per link J_v^T m a + J_w^T (I a_w + w x I w), with a and
    // a_w the rates of its velocities along qd and I its inertia in world axes.
    const float* jac = linkJacobian.Data();
    for (size_t l = 0; l < links; ++l) {
        const entt::entity link = members.actors[l];
        const CRigidBodyInertia& inertia = registry.get<CRigidBodyInertia>(link);
        const int32_t row = registry.get<CDofOffset>(link).dofsOffset;
        float rate[6];
        for (int k = 0; k < 6; ++k) {
            rate[k] = (_ratesPlus[size_t(row + k)] - _ratesMinus[size_t(row + k)]) / (2.0f * eps);
        }
        NdArray<float, 3> omega{};
        for (int k = 0; k < 3; ++k) {
            const float* jr = jac + int64_t(row + 3 + k) * size;
            float sum = 0.0f;
            for (int32_t j = 0; j < size; ++j) {
                sum = std::fma(jr[j], jointVelocities[size_t(j)], sum);
            }
            omega[k] = sum;
        }
        const Quaternion& rotation = _linkFrames[l].rotation;
        const auto worldInertia = [&](const NdArray<float, 3>& v) {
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
        details::MatVecAddKernel<float>({coriolisTerm.data()}, {jac + int64_t(row) * size, size}, {force}, size);
        details::MatVecAddKernel<float>({coriolisTerm.data()}, {jac + int64_t(row + 3) * size, size}, {torque},
                                        size);
    }

    for (size_t i = 0; i < n; ++i) {
        externalForceTerm[i] = 0.0f;
    }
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
