#include "system/tarvo_actor_convergence.h"
#include "rom/tarvo_soft_rom_jacobian.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "contact/tarvo_contact.h"
#include "shape/tarvo_shape.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "shell/tarvo_shell.h"
#include "soft/tarvo_soft.h"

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
void RigidWeights(const CRigidBodyInertia* inertia, const CRootTransform* root, float g,
                  CActorConvergenceWeights& cache, float out[6]) {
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

// A symmetric 3x3 matrix R I R^T, row by row, for a rotation R and a tensor I held by columns.
std::array<float, 9> RotatedTensor(const Quaternion& rotation, const Matrix3Columns& tensor) {
    const NdArray<float, 3, 3> r = QuaternionToRotationMatrix(rotation);
    std::array<float, 9> ri{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k) {
                sum += r[size_t(3 * i + k)] * tensor[j][k];
            }
            ri[size_t(3 * i + j)] = sum;
        }
    }
    std::array<float, 9> out{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k) {
                sum += ri[size_t(3 * i + k)] * r[size_t(3 * j + k)];
            }
            out[size_t(3 * i + j)] = sum;
        }
    }
    return out;
}

// What a link's subtree carries about the link's centre of mass: mass, first and second moment.
struct Subtree {
    double mass = 0.0;
    double moment[3] = {};
    double inertia[9] = {};
};

// A robot's tables the weights read, from its components.
struct ArticulatedWeightInputs {
    const std::vector<entt::entity>& links;
    const DynamicArray<int>& parents;
    const ArticulatedBodyShape::Tables& tables;
    const articulated::JacobianMatrix& jacobian;
    const std::vector<TransformRT>& transforms;
    const std::vector<TransformRT>& jointTransforms;
    const DynamicArray<ArticulatedRestTransform>& rest;
    const TransformRT& root;
};

double CentreOf(const std::vector<TransformRT>& transforms, size_t l, int k) {
    return l < transforms.size() ? double(transforms[l].translation[k]) : 0.0;
}

// The parent of link l that it sums into, or -1 for none: parents precede their children, so a
// link that breaks the order joins no subtree (but its float mass still joins its parent's).
int SubtreeParent(const ArticulatedWeightInputs& in, size_t l) {
    const int parent = l < in.parents.size() ? in.parents[l] : -1;
    return parent >= 0 && size_t(parent) < l ? parent : -1;
}

// Each link's subtree mass, from the leaves up, of the link masses inertiaOf gives (0 without an
// inertia).
template <typename InertiaOf>
void FormWeightConstants(const InertiaOf& inertiaOf, const ArticulatedWeightInputs& in,
                         ArticulatedWeightConstants& out) {
    const size_t numLinks = in.links.size();
    out.linkMasses.resize(numLinks);
    out.subtreeMasses.resize(numLinks);
    out.subtreeMassRoots.resize(numLinks);
    std::vector<float>& subtree = out.subtreeMassRoots;
    for (size_t l = 0; l < numLinks; ++l) {
        const CRigidBodyInertia* inertia = inertiaOf(l);
        out.linkMasses[l] = inertia != nullptr ? inertia->mass : 0.0f;
        out.subtreeMasses[l] = double(out.linkMasses[l]);
        subtree[l] = out.linkMasses[l];
    }
    for (size_t l = numLinks; l-- > 0;) {
        const int parent = l < in.parents.size() ? in.parents[l] : -1;
        if (parent >= 0 && size_t(parent) < numLinks) {
            subtree[size_t(parent)] += subtree[l];
        }
        if (const int up = SubtreeParent(in, l); up >= 0) {
            out.subtreeMasses[size_t(up)] += out.subtreeMasses[l];
        }
    }
    for (float& mass : subtree) {
        mass = std::sqrt(std::max(mass, 0.0f));
    }
}

// Whether the constants were formed for the robot's links and these masses, bit for bit.
template <typename InertiaOf>
bool WeightConstantsHold(const InertiaOf& inertiaOf, const ArticulatedWeightInputs& in,
                         const ArticulatedWeightConstants& constants) {
    const size_t numLinks = in.links.size();
    if (constants.linkMasses.size() != numLinks) {
        return false;
    }
    for (size_t l = 0; l < numLinks; ++l) {
        const CRigidBodyInertia* inertia = inertiaOf(l);
        const float mass = inertia != nullptr ? inertia->mass : 0.0f;
        if (std::memcmp(&mass, &constants.linkMasses[l], sizeof(float)) != 0) {
            return false;
        }
    }
    return true;
}

// Each link's composite inertia about its centre (sums), from the leaves up in one pass, with the
// subtree masses of the constants.
template <typename InertiaOf, typename Sums>
void SumSubtrees(const InertiaOf& inertiaOf, const ArticulatedWeightInputs& in,
                 const ArticulatedWeightConstants& constants, Sums& sums) {
    const size_t numLinks = in.links.size();
    for (size_t l = 0; l < numLinks; ++l) {
        sums[l].mass = constants.subtreeMasses[l];
        const CRigidBodyInertia* inertia = inertiaOf(l);
        if (inertia != nullptr) {
            const std::array<float, 9> world =
                RotatedTensor(l < in.transforms.size() ? in.transforms[l].rotation : Quaternion{}, inertia->inertia);
            std::copy(world.begin(), world.end(), sums[l].inertia);
        }
    }
    for (size_t l = numLinks; l-- > 0;) {
        const int parent = SubtreeParent(in, l);
        if (parent < 0) {
            continue;
        }
        const Subtree& child = sums[l];
        Subtree& up = sums[size_t(parent)];
        const double e[3] = {CentreOf(in.transforms, l, 0) - CentreOf(in.transforms, size_t(parent), 0),
                             CentreOf(in.transforms, l, 1) - CentreOf(in.transforms, size_t(parent), 1),
                             CentreOf(in.transforms, l, 2) - CentreOf(in.transforms, size_t(parent), 2)};
        const double m = child.mass;
        const double* h = child.moment;
        const double diagonal =
            2.0 * (h[0] * e[0] + h[1] * e[1] + h[2] * e[2]) + m * (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                up.inertia[3 * r + c] += child.inertia[3 * r + c] + (r == c ? diagonal : 0.0) -
                                         (h[r] * e[c] + e[r] * h[c] + m * e[r] * e[c]);
            }
        }
        for (int r = 0; r < 3; ++r) {
            up.moment[r] += h[r] + m * e[r];
        }
    }
}

// A joint's own columns at its child link (6 x k, row by row, into own), as the Jacobian holds
// them, from the current transforms: the Jacobian itself is not refreshed for robots stepped in
// joint coordinates. False when neither the transforms nor a formed Jacobian give them.
bool OwnColumnsOfJoint(const ArticulatedWeightInputs& in, size_t joint, size_t link, const ArticulatedDofInfo& dofs,
                       float own[36]) {
    const int parent = link < in.parents.size() ? in.parents[link] : -1;
    if (joint == link && link < in.jointTransforms.size() && link < in.rest.size() &&
        link < in.tables.jointTypes.size() && link < in.tables.jointAxes.size() &&
        (parent < 0 || size_t(parent) < in.transforms.size())) {
        articulated::OwnJointColumns(in.tables.jointTypes[link], dofs, in.tables.jointAxes[link], in.rest[link],
                                     parent >= 0 ? in.transforms[size_t(parent)] : in.root, in.jointTransforms[link],
                                     own);
        return true;
    }
    const int32_t k = dofs.linearSize + dofs.angularSize;
    const int32_t cols = in.jacobian.Cols();
    if (dofs.offset + k > cols || int64_t(6 * link + 6) > in.jacobian.Rows()) {
        return false;
    }
    for (int32_t r = 0; r < 6; ++r) {
        for (int32_t c = 0; c < k; ++c) {
            own[r * k + c] = in.jacobian.Data()[int64_t(6 * link + size_t(r)) * cols + dofs.offset + c];
        }
    }
    return true;
}

// b DOFs from column c on, within the joint's columns [first, first + size).
struct DofGroup {
    int32_t c;
    int32_t b;
    int32_t first;
    int32_t size;
};

// The group's joint-space mass block: the subtree's composite inertia about the child's centre
// seen through the child's columns (v, w).
std::array<float, 9> GroupMassBlock(const Subtree& tree, const float own[36], const DofGroup& group) {
    const int32_t b = group.b;
    // Entry (row, col) of the Jacobian within the link's rows of the joint's columns.
    const auto entry = [&](size_t row, int32_t col) {
        return double(own[int32_t(row % 6) * group.size + (col - group.first)]);
    };
    double v[3][3] = {};
    double w[3][3] = {};
    for (int32_t i = 0; i < b; ++i) {
        for (size_t k = 0; k < 3; ++k) {
            v[i][k] = entry(k, group.c + i);
            w[i][k] = entry(3 + k, group.c + i);
        }
    }
    const auto dot = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    // v . (w x h)
    const auto lever = [&](const double* x, const double* y) {
        const double* h = tree.moment;
        return x[0] * (y[1] * h[2] - y[2] * h[1]) + x[1] * (y[2] * h[0] - y[0] * h[2]) +
               x[2] * (y[0] * h[1] - y[1] * h[0]);
    };
    std::array<float, 9> block{};
    for (int32_t i = 0; i < b; ++i) {
        for (int32_t j = 0; j < b; ++j) {
            double angular = 0.0;
            for (size_t p = 0; p < 3; ++p) {
                for (size_t q = 0; q < 3; ++q) {
                    angular += w[i][p] * tree.inertia[3 * p + q] * w[j][q];
                }
            }
            block[size_t(3 * i + j)] =
                float(tree.mass * dot(v[i], v[j]) + lever(v[i], w[j]) + lever(v[j], w[i]) + angular);
        }
    }
    return block;
}

// The group's loads g sigma s_k, s the diagonal of the block's principal square root, stored at
// their DOFs.
void StoreGroupLoads(const std::array<float, 9>& block, const DofGroup& group, float g, float sigma, float* values) {
    const int32_t b = group.b;
    float s[3] = {0.0f, 0.0f, 0.0f};
    if (b == 1) {
        s[0] = std::sqrt(std::max(block[0], 0.0f));
    } else {
        const std::array<float, 9> root = PrincipalSquareRoot(block);
        for (int32_t k = 0; k < b; ++k) {
            s[k] = root[size_t(4 * k)];
        }
    }
    for (int32_t k = 0; k < b; ++k) {
        values[size_t(group.c + k)] = g * sigma * s[k];
    }
}

bool DofsInside(const ArticulatedDofInfo& dofs, int32_t numDofs) {
    return dofs.offset >= 0 && dofs.linearSize >= 0 && dofs.angularSize >= 0 &&
           dofs.offset + dofs.linearSize + dofs.angularSize <= numDofs && dofs.linearSize <= 3 && dofs.angularSize <= 3;
}

// One weight per reduced DOF. A DOF group (a joint's translations, or its rotations) has the
// joint-space mass block of all links, sum m J_v^T J_v + J_w^T I_w J_w over the group's columns;
// its characteristic load per DOF is g sqrt(M) s_k, with M the mass the joint carries (its link's
// subtree) and s_k the diagonal of the block's principal square root. Each weight is one over the
// square of its load, as a rigid body's are: the weighted norm then bounds every DOF's residual
// relative to its own load. (Shared out by load, the weights of a long chain's far joints fell
// with the chain's total load, some 1e-10 at 3,000 links, and its solves stopped with the far
// joints' residuals many times their loads.)
//
// A joint's dof moves its child link's subtree rigidly: with (v, w) the child's column (its centre's
// velocity, its angular velocity), a link at r from the child's centre moves with v + w x r and w.
// The block is then the subtree's composite inertia about the child's centre seen through the
// child's columns: M v_i.v_j + v_i.(w_j x h) + v_j.(w_i x h) + w_i^T K w_j, with h the subtree's
// first moment and K its second moment about that centre, summed from the leaves up in one pass.
//
// inertiaOf(l) gives link l's inertia (null without one); the constants are formed of the masses
// it gives.
template <typename InertiaOf>
void ArticulatedWeightsOf(const ArticulatedWeightInputs& in, const InertiaOf& inertiaOf,
                          const ArticulatedWeightConstants& constants, float g, int32_t numDofs, float* out) {
    const ArticulatedBodyShape::Tables& tables = in.tables;
    const size_t numLinks = in.links.size();

    InlineFiloAllocator<4096> arena;
    using Floats = std::vector<float, StlAllocator<float>>;
    std::vector<Subtree, StlAllocator<Subtree>> sums(numLinks, Subtree{}, StlAllocator<Subtree>(&arena));
    Floats values(size_t(numDofs), 0.0f, StlAllocator<float>(&arena));
    SumSubtrees(inertiaOf, in, constants, sums);

    float own[36];
    const size_t numJoints = std::min({numLinks, tables.jointDofInfos.size(), tables.jointChildLinks.size()});
    for (size_t j = 0; j < numJoints; ++j) {
        const ArticulatedDofInfo& dofs = tables.jointDofInfos[j];
        const int link = tables.jointChildLinks[j];
        if (!DofsInside(dofs, numDofs) || link < 0 || size_t(link) >= numLinks ||
            !OwnColumnsOfJoint(in, j, size_t(link), dofs, own)) {
            continue;
        }
        const float sigma = constants.subtreeMassRoots[size_t(link)];
        const int32_t size = dofs.linearSize + dofs.angularSize;
        const Subtree& tree = sums[size_t(link)];
        if (dofs.linearSize > 0) {
            const DofGroup group{dofs.offset, dofs.linearSize, dofs.offset, size};
            StoreGroupLoads(GroupMassBlock(tree, own, group), group, g, sigma, values.data());
        }
        if (dofs.angularSize > 0) {
            const DofGroup group{dofs.offset + dofs.linearSize, dofs.angularSize, dofs.offset, size};
            StoreGroupLoads(GroupMassBlock(tree, own, group), group, g, sigma, values.data());
        }
    }
    std::fill(out, out + numDofs, 1.0f);
    for (size_t j = 0; j < numJoints; ++j) {
        const ArticulatedDofInfo& dofs = tables.jointDofInfos[j];
        if (!DofsInside(dofs, numDofs)) {
            continue;
        }
        for (int32_t k = 0; k < dofs.linearSize + dofs.angularSize; ++k) {
            const int32_t d = dofs.offset + k;
            const float value = values[size_t(d)];
            out[d] = value > 0.0f ? 1.0f / (value * value) : 1.0f;
        }
    }
}

void ArticulatedWeights(const Registry& reg, entt::entity actor, float g, int32_t numDofs, float* out) {
    const ArticulatedWeightInputs in{reg.get<CGroupMembers>(actor).actors,
                                     reg.get<CArticulatedParents>(actor).value,
                                     reg.get<CArticulatedBodyShape>(actor).shape->GetTables(),
                                     reg.get<CArticulatedJacobian>(actor).value,
                                     reg.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value,
                                     reg.get<CArticulatedJointTransforms<TimeStep::Current>>(actor).value,
                                     reg.get<CArticulatedRestTransforms>(actor).value,
                                     reg.get<CRootTransform>(actor).worldFromLocal};
    const auto inertiaOf = [&](size_t l) { return reg.try_get<CRigidBodyInertia>(in.links[l]); };
    ArticulatedWeightConstants constants;
    FormWeightConstants(inertiaOf, in, constants);
    ArticulatedWeightsOf(in, inertiaOf, constants, g, numDofs, out);
}

ArticulatedWeightInputs InputsOf(const ArticulatedWeightSources& sources) {
    return ArticulatedWeightInputs{sources.members->actors,
                                   sources.parents->value,
                                   sources.shape->shape->GetTables(),
                                   sources.jacobian->value,
                                   sources.linkTransforms->value,
                                   sources.jointTransforms->value,
                                   sources.rest->value,
                                   sources.root->worldFromLocal};
}

// The same from sources looked up beforehand, with their constants formed again where the link
// masses changed; their links' inertias while the members are the links they were looked up for,
// else looked up again.
void ArticulatedWeights(const Registry& reg, const ArticulatedWeightSources& sources, float g, int32_t numDofs,
                        float* out) {
    const ArticulatedWeightInputs in = InputsOf(sources);
    const auto weigh = [&](const auto& inertiaOf) {
        if (!WeightConstantsHold(inertiaOf, in, sources.constants)) {
            FormWeightConstants(inertiaOf, in, sources.constants);
        }
        ArticulatedWeightsOf(in, inertiaOf, sources.constants, g, numDofs, out);
    };
    if (sources.linkInertias.size() == in.links.size()) {
        weigh([&](size_t l) { return sources.linkInertias[l]; });
    } else {
        weigh([&](size_t l) { return reg.try_get<CRigidBodyInertia>(in.links[l]); });
    }
}

// The magnitude of the scene's gravity, at least 1: under weak or no gravity loads are measured
// as if under unit gravity.
float LoadGravity(const Registry& reg) {
    const Simd<float, 4>& gravity = reg.ctx().get<CSceneGravity>().value;
    const float g = std::sqrt(gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2]);
    return g > 1.0f ? g : 1.0f;
}

void SetRigidWeights(const CRigidBodyInertia* inertia, const CRootTransform* root, float g,
                     CActorConvergenceWeights& outWeights) {
    float weights[6];
    RigidWeights(inertia, root, g, outWeights, weights);
    // Kept storage: the weights are refreshed every step.
    outWeights.values.Resize(6);
    std::copy(weights, weights + 6, outWeights.values.Data());
    outWeights.isValid = true;
}

} // namespace

bool LookUpArticulatedWeightSources(const Registry& reg, entt::entity actor, ArticulatedWeightSources& out) {
    if (!reg.all_of<TagArticulatedActor>(actor)) {
        return false;
    }
    ArticulatedWeightSources sources;
    sources.dofInfo = reg.try_get<CActorDofInfo>(actor);
    sources.members = reg.try_get<CGroupMembers>(actor);
    sources.parents = reg.try_get<CArticulatedParents>(actor);
    sources.shape = reg.try_get<CArticulatedBodyShape>(actor);
    sources.jacobian = reg.try_get<CArticulatedJacobian>(actor);
    sources.linkTransforms = reg.try_get<CArticulatedLinkTransforms<TimeStep::Current>>(actor);
    sources.jointTransforms = reg.try_get<CArticulatedJointTransforms<TimeStep::Current>>(actor);
    sources.rest = reg.try_get<CArticulatedRestTransforms>(actor);
    sources.root = reg.try_get<CRootTransform>(actor);
    sources.pose = reg.try_get<CArticulatedReducedPose<TimeStep::Current>>(actor);
    if (sources.dofInfo == nullptr || sources.members == nullptr || sources.parents == nullptr ||
        sources.shape == nullptr || sources.jacobian == nullptr || sources.linkTransforms == nullptr ||
        sources.jointTransforms == nullptr || sources.rest == nullptr || sources.root == nullptr) {
        return false;
    }
    sources.linkInertias.reserve(sources.members->actors.size());
    for (const entt::entity link : sources.members->actors) {
        sources.linkInertias.push_back(reg.try_get<CRigidBodyInertia>(link));
    }
    FormWeightConstants([&](size_t l) { return sources.linkInertias[l]; }, InputsOf(sources), sources.constants);
    out = std::move(sources);
    return true;
}

void UpdateArticulatedConvergenceWeights(const Registry& reg, const ArticulatedWeightSources& sources,
                                         const CActorSnle& snle, CActorConvergenceWeights& outWeights) {
    TARVO_ASSERT_MSG(!outWeights.isValid || outWeights.values.Rows() == 0 ||
                         (outWeights.values.Rows() == sources.dofInfo->dofsSize),
                     "Convergence weights have stale DoF count. Please call InvalidateActorConvergenceWeights.");
    if (!snle.useInSolver || outWeights.isValid) {
        return;
    }
    const float g = LoadGravity(reg);
    const int32_t numDofs = std::max(sources.dofInfo->dofsSize, 0);
    outWeights.values.Resize(numDofs);
    ArticulatedWeights(reg, sources, g, numDofs, outWeights.values.Data());
    outWeights.isValid = true;
}

void UpdateActorConvergenceWeights(const Registry& reg, entt::entity actor, const CActorSnle& snle,
                                   CActorConvergenceWeights& outWeights) {
    TARVO_ASSERT_MSG(!outWeights.isValid || outWeights.values.Rows() == 0 ||
                         (outWeights.values.Rows() == reg.get<CActorDofInfo>(actor).dofsSize),
                     "Convergence weights have stale DoF count. Please call InvalidateActorConvergenceWeights.");
    if (!snle.useInSolver || outWeights.isValid) {
        return;
    }
    const float g = LoadGravity(reg);

    if (reg.all_of<TagArticulatedActor>(actor)) {
        const int32_t numDofs = std::max(reg.get<CActorDofInfo>(actor).dofsSize, 0);
        outWeights.values.Resize(numDofs);
        ArticulatedWeights(reg, actor, g, numDofs, outWeights.values.Data());
        outWeights.isValid = true;
        return;
    }
    // A reduced-order soft actor: per reduced dof 1 / (g^2 M m_r) with m_r the reduced lumped mass
    // (J^T M J)_rr, the soft rule carried through its ROM Jacobian (1 where J has no entry yet).
    if (reg.all_of<TagSoftActor, TagRomActor, rom::CRomJacobian>(actor)) {
        const float mass = soft::GetActorMass(reg, actor);
        const float scale = mass > 0.0f ? 1.0f / (g * g * mass) : 0.0f;
        const auto& J = reg.get<rom::CRomJacobian>(actor).GetDense();
        const auto* lumped = reg.try_get<CLumpedMassMatrix>(actor);
        const int32_t rows = lumped != nullptr ? std::min(J.Rows(), int32_t(lumped->values.size())) : 0;
        const int32_t cols = J.Cols();
        outWeights.values.Resize(cols);
        outWeights.values.SetZero();
        float* w = outWeights.values.Data();
        for (int32_t r = 0; r < rows; ++r) {
            const float m = lumped->values[size_t(r)];
            const float* row = J.Data() + int64_t(r) * cols;
            for (int32_t c = 0; c < cols; ++c) {
                w[c] += m * row[c] * row[c];
            }
        }
        for (int32_t c = 0; c < cols; ++c) {
            w[c] = scale > 0.0f && w[c] > 0.0f ? scale / w[c] : 1.0f;
        }
        outWeights.isValid = true;
        return;
    }
    // Articulated, rigid and soft bodies, shells and rods are the other kinds that reach here;
    // anything else is a programmer error.
    const bool isShell = reg.all_of<TagShellActor>(actor);
    if (isShell ||
        (reg.all_of<TagSoftActor>(actor) && !reg.any_of<TagArticulatedActor, TagRigidActor, TagRomActor>(actor))) {
        // Per DOF 1 / (g^2 M m_d): the lumped masses relative to the whole body's.
        const float mass = isShell ? shell::GetActorMass(reg, actor) : soft::GetActorMass(reg, actor);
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
        SetRigidWeights(reg.try_get<CRigidBodyInertia>(actor), reg.try_get<CRootTransform>(actor), g, outWeights);
        return;
    }
    if (reg.all_of<TagRodActor>(actor)) {
        rod::ComputeRodConvergenceWeights(reg, actor, g, outWeights.values);
        outWeights.isValid = true;
        return;
    }
    TARVO_ASSERT_MSG(false, "Unexpected actor type.");
}

void UpdateRigidConvergenceWeights(const Registry& reg, const CActorSnle& snle, const CActorDofInfo* info,
                                   const CRigidBodyInertia* inertia, const CRootTransform* root,
                                   CActorConvergenceWeights& outWeights) {
    TARVO_ASSERT_MSG(!outWeights.isValid || outWeights.values.Rows() == 0 ||
                         (info != nullptr && outWeights.values.Rows() == info->dofsSize),
                     "Convergence weights have stale DoF count. Please call InvalidateActorConvergenceWeights.");
    if (!snle.useInSolver || outWeights.isValid) {
        return;
    }
    SetRigidWeights(inertia, root, LoadGravity(reg), outWeights);
}

namespace {

// The magnitude whose spacing (7.5e-9) is the finest a robot's joint coordinate is taken to round
// at (see JointCoordinateSpacings): below what any link's float pose rounds at (3e-8 a quarter of a
// metre out), and above it only for joints within 0.125 of zero.
constexpr float kJointSpacingFloorAt = 0.125f;

// The distance from |x| to the next float up.
float SpacingAt(float x) {
    const float a = std::fabs(x);
    return std::nextafter(a, std::numeric_limits<float>::infinity()) - a;
}

// The spacing of the largest displacement of the body, for its three position DOFs of every node
// (`stride` floats per node, the first three the position's): the kernels take the rest shape
// exactly and the displacements' differences, so it is their rounding, and that of the forces
// they make (about the largest displacement's relative spacing), that a residual cannot get
// below, wherever the node lies.
void NodeSpacings(const float* u, int numNodes, int stride, float* out) {
    float largest = 0.0f;
    for (int n = 0; n < numNodes; ++n) {
        for (int k = 0; k < 3; ++k) {
            largest = std::max(largest, std::fabs(u[stride * n + k]));
        }
    }
    const float spacing = SpacingAt(largest);
    for (int n = 0; n < numNodes; ++n) {
        for (int k = 0; k < 3; ++k) {
            out[stride * n + k] = spacing;
        }
    }
}

// The spacing of the largest coordinate of a node's position, rest position plus displacement,
// for a body in contact (0 for one without): contact kernels take the positions themselves.
template <class Rest>
float PositionSpacing(const Registry& reg, entt::entity actor, const Rest& rest, const float* u, int numNodes,
                      int stride) {
    const auto* async = reg.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor);
    const auto* sync = reg.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor);
    if ((async == nullptr || async->value.empty()) && (sync == nullptr || sync->value.empty())) {
        return 0.0f;
    }
    float largest = 0.0f;
    for (int n = 0; n < numNodes; ++n) {
        for (int k = 0; k < 3; ++k) {
            largest = std::max(largest, std::fabs(rest[size_t(n)][k] + u[stride * n + k]));
        }
    }
    return SpacingAt(largest);
}

// A robot's spacings: those of its joint coordinates, the floats a step rounds, but no finer than
// a coordinate of magnitude kJointSpacingFloorAt (none without a pose of numDofs coordinates). A
// joint at zero (the Panda's ready pose has three) rounds at a denormal's spacing, while the links
// it turns round their quaternions and positions at 3e-8 to 1e-7: against its own spacing no
// direction and no residual of such a joint ever read as rounding, and a grasp's steps stopped at
// the cap with directions of a tenth of a link's spacing.
void JointCoordinateSpacings(const CArticulatedReducedPose<TimeStep::Current>* pose, int32_t numDofs,
                             Matrix<float, -1, 1>& out) {
    if (pose == nullptr || pose->value.Rows() != numDofs || numDofs == 0) {
        out.Resize(0);
        return;
    }
    out.Resize(numDofs);
    const float floor = SpacingAt(kJointSpacingFloorAt);
    for (int32_t i = 0; i < numDofs; ++i) {
        out[i] = std::max(SpacingAt(pose->value[i]), floor);
    }
}

} // namespace

float RigidPointReach(const CRigidBodyInertia* inertia) {
    if (inertia == nullptr) {
        return 0.0f;
    }
    const float mass = inertia->mass;
    const float trace = inertia->secondMoment[0][0] + inertia->secondMoment[1][1] + inertia->secondMoment[2][2];
    const float reach = mass > 0.0f && trace > 0.0f ? std::sqrt(trace / mass) : 0.0f;
    return std::isfinite(reach) ? reach : 0.0f;
}

void UpdateRigidPoseSpacing(const CRootTransform* root, float reach, CActorConvergenceWeights& outWeights) {
    Matrix<float, -1, 1>& out = outWeights.spacing;
    outWeights.nodeStride = 0;
    if (root == nullptr) {
        out.Resize(0);
        return;
    }
    const auto& t = root->worldFromLocal.translation;
    out.Resize(6);
    for (int k = 0; k < 3; ++k) {
        // Each coordinate by its own spacing, that of the body's points along it (its contact
        // samples round there): far along x, a height is still fine.
        out[k] = SpacingAt(std::fabs(t[k]) + reach);
        // A rotation turns a quaternion's components by half its angle.
        out[3 + k] = 2.0f * SpacingAt(1.0f);
    }
}

double LinkPoseRoundingEnergy(const NdArray<float, 3>& centre, const float* diagonal) {
    double energy = 0.0;
    for (int k = 0; k < 6; ++k) {
        const double s = k < 3 ? double(SpacingAt(centre[size_t(k)])) : 2.0 * double(SpacingAt(1.0f));
        energy += std::fabs(double(diagonal[k])) * s * s;
    }
    return std::isfinite(energy) ? energy : 0.0;
}

void UpdateArticulatedPoseSpacing(const ArticulatedWeightSources& sources, CActorConvergenceWeights& outWeights) {
    outWeights.nodeStride = 0;
    JointCoordinateSpacings(sources.pose, sources.dofInfo->dofsSize, outWeights.spacing);
}

void UpdateActorPoseSpacing(const Registry& reg, entt::entity actor, CActorConvergenceWeights& outWeights) {
    Matrix<float, -1, 1>& out = outWeights.spacing;
    outWeights.nodeStride = 0;
    const auto* dofInfo = reg.try_get<CActorDofInfo>(actor);
    const int32_t numDofs = dofInfo != nullptr ? dofInfo->dofsSize : 0;
    const bool plainSoft =
        reg.any_of<TagSoftActor, TagShellActor>(actor) &&
        !reg.any_of<TagArticulatedActor, TagRigidActor, TagRomActor, TagSoftSkinnedActor>(actor);
    if (reg.all_of<TagRigidActor>(actor) && !reg.any_of<TagArticulatedActor>(actor) && numDofs == 6) {
        UpdateRigidPoseSpacing(reg.try_get<CRootTransform>(actor),
                               RigidPointReach(reg.try_get<CRigidBodyInertia>(actor)), outWeights);
        return;
    }
    if (plainSoft) {
        const auto* mesh = reg.try_get<CSimplicialMesh>(actor);
        const auto* u = reg.try_get<soft::SoftDisplacement>(actor);
        const size_t numNodes = mesh != nullptr && mesh->mesh != nullptr ? mesh->mesh->GetCoordinates().size() : 0;
        if (u == nullptr || numNodes == 0 || int64_t(numDofs) != int64_t(3 * numNodes) || u->Size() != numDofs) {
            out.Resize(0);
            return;
        }
        out.Resize(numDofs);
        NodeSpacings(u->Data(), int(numNodes), 3, out.Data());
        outWeights.nodeStride = 3;
        outWeights.positionSpacing = PositionSpacing(reg, actor, mesh->mesh->GetCoordinates(), u->Data(), int(numNodes), 3);
        return;
    }
    if (reg.all_of<TagArticulatedActor>(actor)) {
        JointCoordinateSpacings(reg.try_get<CArticulatedReducedPose<TimeStep::Current>>(actor), numDofs, out);
        return;
    }
    if (reg.all_of<TagRodActor>(actor)) {
        const auto* polyline = reg.try_get<CPolylineMesh>(actor);
        const auto* pose = reg.try_get<CRodPose<TimeStep::Current>>(actor);
        const int numNodes = polyline != nullptr ? polyline->NumNodes() : 0;
        if (pose == nullptr || numNodes == 0 || numDofs != 4 * numNodes || pose->value.displacements.Rows() != numDofs) {
            out.Resize(0);
            return;
        }
        out.Resize(numDofs);
        const float* u = pose->value.displacements.Data();
        NodeSpacings(u, numNodes, 4, out.Data());
        outWeights.nodeStride = 4;
        outWeights.positionSpacing = PositionSpacing(reg, actor, polyline->nodes, u, numNodes, 4);
        for (int n = 0; n < numNodes; ++n) {
            out[4 * n + 3] = std::max(SpacingAt(u[4 * n + 3]), SpacingAt(1.0f));
        }
        return;
    }
    out.Resize(0);
}

void InvalidateActorConvergenceWeights(Registry& reg, entt::entity actor) {
    if (auto* weights = reg.try_get<CActorConvergenceWeights>(actor)) {
        weights->isValid = false;
    }
}

} // namespace tarvo
