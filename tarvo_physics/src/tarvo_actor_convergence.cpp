#include "tarvo_actor_convergence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "tarvo_common_components.h"
#include "tarvo_rigid.h"
#include "tarvo_rod.h"
#include "tarvo_scene_components.h"
#include "tarvo_soft.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// 1 / x^2 for a positive x; NaN, zero and negative scales give the neutral weight 1.
float InverseSquareOrOne(float x) {
    return x > 0.0f ? 1.0f / (x * x) : 1.0f;
}

// The principal square root of a symmetric 3x3 matrix (row by row): sum of sqrt(lambda_k) v_k v_k^T
// over its eigenpairs, with eigenvalues below 0 (rounding, or a matrix that is not PSD) taken as 0.
std::array<float, 9> PrincipalSquareRoot(const std::array<float, 9>& m) {
    Simd<float, 4> vectors[3];
    const Simd<float, 4> lambda = ComputeSymmetricEigen3x3(Simd<float, 4>{m[0], m[4], m[8], 0.0f},
                                                           Simd<float, 4>{m[1], m[2], m[5], 0.0f}, vectors);
    std::array<float, 9> root{};
    for (int k = 0; k < 3; ++k) {
        const float s = std::sqrt(std::max(lambda[k], 0.0f));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                root[size_t(3 * i + j)] += s * vectors[k][i] * vectors[k][j];
            }
        }
    }
    return root;
}

// Translation x, y, z, then rotation about x, y, z: the characteristic force is the body's weight,
// the characteristic torque about a world axis its weight times the matching diagonal entry of
// the principal square root of the world inertia divided by sqrt(m).
void RigidWeights(const Registry& reg, entt::entity actor, float g, CActorConvergenceWeights& cache, float out[6]) {
    const auto* inertia = reg.try_get<CRigidBodyInertia>(actor);
    const auto* root = reg.try_get<CRootTransform>(actor);
    const float m = inertia != nullptr ? inertia->mass : 0.0f;
    const float translational = InverseSquareOrOne(g * m);
    out[0] = out[1] = out[2] = translational;

    // I is held by columns.
    std::array<float, 9> local{};
    if (inertia != nullptr) {
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                local[size_t(3 * row + col)] = inertia->inertia[col][row];
            }
        }
    }
    // Compared bit for bit: the same inertia gives the same root (NaN included).
    if (!cache.hasBodyInertiaRoot || std::memcmp(local.data(), cache.bodyInertia.data(), sizeof(local)) != 0) {
        cache.bodyInertia = local;
        cache.bodyInertiaRoot = PrincipalSquareRoot(local);
        cache.hasBodyInertiaRoot = true;
    }
    const std::array<float, 9>& s = cache.bodyInertiaRoot;
    const NdArray<float, 3, 3> r =
        QuaternionToRotationMatrix(root != nullptr ? root->worldFromLocal.rotation : Quaternion{});
    const float sqrtMass = m > 0.0f ? std::sqrt(m) : 0.0f;
    for (int a = 0; a < 3; ++a) {
        // Row a of R times sqrt(I) times row a of R.
        float d = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const float sr = s[size_t(3 * k)] * r[size_t(3 * a)] + s[size_t(3 * k + 1)] * r[size_t(3 * a + 1)] +
                             s[size_t(3 * k + 2)] * r[size_t(3 * a + 2)];
            d += r[size_t(3 * a + k)] * sr;
        }
        out[3 + a] = InverseSquareOrOne(g * sqrtMass * d);
    }
}

} // namespace

void UpdateActorConvergenceWeights(const Registry& reg, entt::entity actor, const CActorSnle& snle,
                                   CActorConvergenceWeights& outWeights) {
    TARVO_ASSERT_MSG(!outWeights.isValid || outWeights.values.Rows() == 0 ||
                         (outWeights.values.Rows() == reg.get<CActorDofInfo>(actor).dofsSize),
                     "Convergence weights have stale DoF count. Please call InvalidateActorConvergenceWeights.");
    if (!snle.useInSolver || outWeights.isValid) {
        return;
    }
    const Simd<float, 4>& gravity = reg.ctx().get<CSceneGravity>().value;
    float g = std::sqrt(gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2]);
    if (!(g > 1.0f)) {
        // Weak or no gravity: loads are measured as if under unit gravity.
        g = 1.0f;
    }

    // Articulated, reduced-order and shell actors are not made by this engine yet, so rigid and
    // soft bodies and rods are the kinds that reach here; anything else is a programmer error.
    if (reg.all_of<TagSoftActor>(actor) && !reg.any_of<TagArticulatedActor, TagRigidActor, TagRomActor>(actor)) {
        // Per DOF 1 / (g^2 M m_d): the lumped masses relative to the whole body's.
        const float mass = soft::GetActorMass(reg, actor);
        const float scale = mass > 0.0f ? 1.0f / (g * g * mass) : 0.0f;
        const auto* lumped = reg.try_get<CLumpedMassMatrix>(actor);
        const size_t n = lumped != nullptr ? lumped->values.size() : 0;
        outWeights.values.Resize(int32_t(n));
        for (size_t d = 0; d < n; ++d) {
            const float m = lumped->values[d];
            outWeights.values.Data()[d] = scale > 0.0f && m > 0.0f ? scale / m : 1.0f;
        }
        outWeights.isValid = true;
        return;
    }
    if (reg.all_of<TagRigidActor>(actor) && !reg.any_of<TagArticulatedActor>(actor)) {
        float weights[6];
        RigidWeights(reg, actor, g, outWeights, weights);
        // Kept storage: the weights are refreshed every step.
        outWeights.values.Resize(6);
        std::copy(weights, weights + 6, outWeights.values.Data());
        outWeights.isValid = true;
        return;
    }
    if (reg.all_of<TagRodActor>(actor)) {
        rod::ComputeRodConvergenceWeights(reg, actor, g, outWeights.values);
        outWeights.isValid = true;
        return;
    }
    TARVO_ASSERT_MSG(false, "Unexpected actor type.");
}

void InvalidateActorConvergenceWeights(Registry& reg, entt::entity actor) {
    if (auto* weights = reg.try_get<CActorConvergenceWeights>(actor)) {
        weights->isValid = false;
    }
}

} // namespace tarvo
