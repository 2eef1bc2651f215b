/*
 * Carries loss gradients backward through the getters and setters of a differentiable scene, and
 * converts rotation gradients between quaternion, Lie and rotation-vector form. The getter
 * counterparts check the caller's gradient, convert it to Lie form and add it to the stored state
 * gradient, while the contact-force ones hand theirs to the contact adjoints. The setter
 * counterparts read the stored state, force, derived-state and controller gradients and overwrite
 * the caller's output. Since both sides meet in those stored components, a getter's contribution
 * must be added before a setter reads the result. Conversions depend on the pose, which is read
 * from the actor at the time of the call.
 */
#include "scene/tarvo_diff_gradients.h"

#include <array>
#include <cmath>
#include <unordered_set>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/utils/allocator.h"

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_pose_controller.h"
#include "shape/tarvo_shape.h"
#include "differentiable/tarvo_contact_force_adjoints.h"
#include "system/tarvo_diff_components.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_actor_impl.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {

namespace details {

namespace {

// Computes y += A x for B rows of a column-major matrix with six columns, where ld is the distance
// between columns. A row starts from y[i] and adds its six products in column order with fma, so
// its result does not depend on which block size handles it.
template <int64_t B> void MatVecAdd6Block(float* y, const float* A, int64_t ld, const float* x) {
    for (int64_t i = 0; i < B; ++i) {
        float sum = y[i];
        for (int64_t k = 0; k < 6; ++k) {
            sum = std::fma(A[i + k * ld], x[k], sum);
        }
        y[i] = sum;
    }
}

} // namespace

// For n = 55 the loop takes rows 0 to 31, the single 16-row step takes rows 32 to 47, and the last
// 7 rows go one at a time. One 16-row step is enough because fewer than 32 rows remain after the
// loop. A and y advance together by rows while ld stays the full column stride.
void MatVecAdd6(float* y, int64_t n, const float* A, int64_t ld, const float* x) {
    int64_t i = 0;
    // Fixed-length blocks the compiler keeps in vector registers; the remainder row by row.
    for (; i + 32 <= n; i += 32) {
        MatVecAdd6Block<32>(y + i, A + i, ld, x);
    }
    if (i + 16 <= n) {
        MatVecAdd6Block<16>(y + i, A + i, ld, x);
        i += 16;
    }
    for (; i < n; ++i) {
        MatVecAdd6Block<1>(y + i, A + i, ld, x);
    }
}

} // namespace details

namespace diffsim {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using M3 = std::array<std::array<float, 3>, 3>;
using V3 = vec3::Vec3;

// The columns of the quaternion's derivative with respect to a left increment, (x, y, z, w) order.
std::array<std::array<float, 4>, 3> LeftColumns(const Quaternion& q) {
    // Column k is the product of the unit imaginary quaternion k with q, without the factor 1/2 of
    // the derivative; the two converters below apply 0.5 and 2 themselves. For a unit q the three
    // columns are orthonormal and perpendicular to q, which is what makes those factors inverse to
    // one another.
    return {{{q.w, -q.z, q.y, -q.x}, {q.z, q.w, -q.x, -q.y}, {-q.y, q.x, q.w, -q.z}}};
}

// Projects the quaternion part of a 7-entry gradient on the three columns and halves it; the part
// along q itself drops out, as it only changes the length. For the identity (0, 0, 0, 1) a
// gradient (gx, gy, gz, gw) becomes (gx/2, gy/2, gz/2). The translation entries pass unchanged.
// The result is built in a local array, so in and out may overlap.
void QuaternionToLie(const Quaternion& q, const float* in, float* out) {
    const auto c = LeftColumns(q);
    float lie[6];
    for (int k = 0; k < 3; ++k) {
        lie[k] = in[k];
        float sum = 0.0f;
        for (int j = 0; j < 4; ++j) {
            sum += c[size_t(k)][size_t(j)] * in[3 + j];
        }
        lie[3 + k] = 0.5f * sum;
    }
    std::copy(lie, lie + 6, out);
}

// Spreads the three rotational entries over the columns with a factor 2. For a unit q,
// QuaternionToLie returns the original six entries from this result. The opposite round trip loses
// the component along q, because the quaternion gradient made here has none.
void LieToQuaternion(const Quaternion& q, const float* in, float* out) {
    const auto c = LeftColumns(q);
    float quat[7];
    for (int k = 0; k < 3; ++k) {
        quat[k] = in[k];
    }
    for (int j = 0; j < 4; ++j) {
        quat[3 + j] = 2.0f * (in[3] * c[0][size_t(j)] + in[4] * c[1][size_t(j)] + in[5] * c[2][size_t(j)]);
    }
    std::copy(quat, quat + 7, out);
}

// The series is used for |x| below about 0.0186 and also avoids 0/0 at zero. The first term it
// leaves out, x^4/120, is then under 1e-9, too small to change a float near 1.
float Sinc(float x) {
    return x * x * x * x < 1.1920929e-7f ? 1.0f - x * x / 6.0f : std::sin(x) / x;
}

using vec3::Cross;

M3 Nested(const vec3::Mat3& m) {
    return {{{m(0, 0), m(0, 1), m(0, 2)}, {m(1, 0), m(1, 1), m(1, 2)}, {m(2, 0), m(2, 1), m(2, 2)}}};
}

M3 Mul(const M3& a, const M3& b) {
    M3 c{};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            for (size_t k = 0; k < 3; ++k) {
                c[i][j] += a[i][k] * b[k][j];
            }
        }
    }
    return c;
}

// From the cofactors: the rows of the inverse are the cross products of the columns.
M3 Inverse(const M3& m) {
    const V3 c0{m[0][0], m[1][0], m[2][0]};
    const V3 c1{m[0][1], m[1][1], m[2][1]};
    const V3 c2{m[0][2], m[1][2], m[2][2]};
    const V3 r0 = Cross(c1, c2);
    const V3 r1 = Cross(c2, c0);
    const V3 r2 = Cross(c0, c1);
    // The determinant is the first column dotted with the cross product of the other two, so the
    // cofactors already computed are reused. It must not be zero, since the entries are divided by
    // it without a test.
    const float det = c0[0] * r0[0] + c0[1] * r0[1] + c0[2] * r0[2];
    M3 inv{};
    for (size_t j = 0; j < 3; ++j) {
        inv[0][j] = r0[j] / det;
        inv[1][j] = r1[j] / det;
        inv[2][j] = r2[j] / det;
    }
    return inv;
}

// I + s K, the first-order form of G (s = -1/2) and of H (s = 1/2).
M3 FirstOrder(const M3& K, float s) {
    M3 M{};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            M[i][j] = (i == j ? 1.0f : 0.0f) + s * K[i][j];
        }
    }
    return M;
}

// The two factors of the closed forms: P = r r^T + R^T - I and Q = r r^T - K.
void ClosedFormFactors(const V3& r, const M3& K, float th2, M3& P, M3& Q) {
    const float th = std::sqrt(th2);
    const float b = Sinc(th);
    // (1 - cos th) / th^2 is written as half the square of sinc(th/2), which avoids the
    // cancellation of 1 - cos th at small angles. With b = sin th / th these are the Rodrigues
    // coefficients of K and K^2.
    const float half = Sinc(0.5f * th);
    const float a = 0.5f * half * half;
    const M3 K2 = Mul(K, K);
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            const float I = i == j ? 1.0f : 0.0f;
            // R transposed is exp(-K).
            const float Rt = I - b * K[i][j] + a * K2[i][j];
            P[i][j] = r[i] * r[j] + Rt - I;
            Q[i][j] = r[i] * r[j] - K[i][j];
        }
    }
}

// G(r) = P Q^-1: a Lie-form triple to a rotation-vector triple (the transposed left Jacobian of SO(3)).
M3 LieToRotationVectorMatrix(const V3& r) {
    const M3 K = Nested(vec3::Skew(r));
    const float th2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    // The determinant of Q is |r|^4, so the quotient loses its precision as r goes to zero and
    // does not exist at zero. Below about 0.018 rad the first-order form takes over. In the closed
    // form a gradient component along r passes through unchanged, since P and Q both scale r by
    // |r|^2.
    if (th2 < 3.227e-4f) {
        return FirstOrder(K, -0.5f);
    }
    M3 P{}, Q{};
    ClosedFormFactors(r, K, th2, P, Q);
    return Mul(P, Inverse(Q));
}

// H(r) = Q P^-1: a rotation-vector triple to a Lie-form triple, the inverse of G. Its first-order
// form holds up to a slightly larger angle than G's.
M3 RotationVectorToLieMatrix(const V3& r) {
    const M3 K = Nested(vec3::Skew(r));
    const float th2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    // The limit here is about 0.0185 rad. For squared angles between 3.227e-4 and 3.437e-4 this
    // function uses the first-order form while G already uses the closed one, so a round trip in
    // that band is exact only up to second-order terms.
    if (th2 < 3.437e-4f) {
        return FirstOrder(K, 0.5f);
    }
    M3 P{}, Q{};
    ClosedFormFactors(r, K, th2, P, Q);
    return Mul(Q, Inverse(P));
}

// Returns axis times angle with an angle from 0 to pi. The tiny addend keeps the division defined
// for an all-zero quaternion, which then gives the zero vector.
V3 RotationVector(Quaternion q) {
    const float norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) + 1.1754944e-38f;
    q = {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
    // q and -q are the same rotation; choosing the one with w >= 0 gives the shorter turn, so half
    // stays at or below pi/2.
    if (q.w < 0.0f) {
        q = {-q.x, -q.y, -q.z, -q.w};
    }
    const float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // The inverse function is taken from the smaller of w and s, where it is well conditioned:
    // acos is inaccurate near 1 and so is asin. This also keeps a value rounded slightly above 1
    // out of either call. For a half turn about x, q = (1, 0, 0, 0) gives s = 1 and w = 0, so half
    // = acos(0) = pi/2 and the result is (pi, 0, 0).
    const float half = q.w < s ? std::acos(q.w) : std::asin(s);
    const float angle = 2.0f * half;
    // With a vanishing s the axis cannot be recovered by division. Any unit axis will do, because
    // the angle is then about 2e-9 at most.
    const V3 axis = s > 1e-9f ? V3{q.x / s, q.y / s, q.z / s} : V3{1.0f, 0.0f, 0.0f};
    return {axis[0] * angle, axis[1] * angle, axis[2] * angle};
}

// The common checks of the backward operations: the engine's handle of a differentiable scene.
struct Resolved {
    // A null registry means the actor was refused or an error was already set; callers test this
    // field before they use the entity.
    Registry* registry = nullptr;
    entt::entity entity = entt::null;
};

// An error already set on entry yields the empty result and keeps its message, so a chain of
// backward calls sharing one Error does nothing after the first failure.
Resolved Resolve(const Actor* actor, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    if (actor == nullptr || dynamic_cast<const ActorInterfaceImpl*>(actor) == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
        return {};
    }
    // The handle's getters are declared without const; reading them changes nothing.
    Actor* a = const_cast<Actor*>(actor);
    Registry& registry = VerifiedCast<SceneImpl*>(a->GetScene())->GetRegistry();
    if (!registry.ctx().contains<TagDifferentiableScene>()) {
        TARVO_SET_ERROR(error, "The scene is not differentiable");
        return {};
    }
    // The lookup has its own Error, so a stale handle is reported with the same "Invalid actor"
    // message as a null pointer.
    Error lookup;
    const entt::entity e = GetEntity(registry, a->GetHandle(), lookup);
    if (!lookup.IsOK()) {
        TARVO_SET_ERROR(error, "Invalid actor");
        return {};
    }
    return {&registry, e};
}

// False for NaN and for both infinities, true for an empty span. The getter counterparts add into
// stored gradients, where one NaN would persist through all later additions.
bool AllFinite(Span<const float> values) {
    for (const float v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// For calls whose arguments have been checked beforehand: a failure there is a broken internal
// invariant and not an error to report to the caller.
void AssertOK(const Error& error) {
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
}

// Adds the gradient of a rigid actor's root or centre-of-mass transform (3 translation, then 4
// quaternion entries) to its state gradient. A link has no state of its own here: its gradient
// goes to the articulated actor that owns it, by way of the link Jacobian. Repeated calls
// accumulate.
void TransformBackward(Actor* actor, Span<const float> gradOutput, bool root, Error& error) {
    const Resolved r = Resolve(actor, error);
    if (r.registry == nullptr) {
        return;
    }
    Registry& reg = *r.registry;
    const bool link = actor->IsNestedLinkActor();
    // Static actors carry no state gradient, nor does a link's articulated actor before it is set up.
    const entt::entity owner = link ? reg.get<CArticulatedEntity>(r.entity).entity : r.entity;
    // The type and component tests come before anything is read from the owner's gradient, and
    // nothing is written until the error is checked once after all three tests.
    if (actor->GetType() != ActorType::Rigid || !reg.all_of<CRigidBodyInertia>(r.entity) ||
        reg.all_of<TagStaticActor>(r.entity) || !reg.all_of<CDiffStateGrad>(owner)) {
        TARVO_SET_ERROR(error, "Only rigid actors (including links) are supported.");
    }
    if (gradOutput.size() != 7) {
        TARVO_SET_ERROR(error, "gradOutput size must be 7.");
    }
    if (!AllFinite(gradOutput)) {
        TARVO_SET_ERROR(error, "gradOutput must be finite.");
    }
    if (!error.IsOK()) {
        return;
    }
    Error local;
    const TransformRT T = root ? actor->GetRootTransform() : actor->GetCenterOfMassTransform(local);
    AssertOK(local);
    float g6[6];
    QuaternionToLie(T.rotation, gradOutput.data(), g6);
    if (root) {
        // t_root = t_com - R c: the root's position also turns with the rotation about the centre of mass.
        const Simd<float, 4>& c = reg.get<CRigidBodyInertia>(r.entity).centerOfMass;
        const NdArray<float, 3> p = T.rotation.Rotate(NdArray<float, 3>{c[0], c[1], c[2]});
        const V3 gt{gradOutput[0], gradOutput[1], gradOutput[2]};
        // A small turn w about the centre of mass moves the root by -w x p, so the rotational
        // gradient gains gt x p. With p = (1, 0, 0) and gt = (0, 1, 0) this adds (0, 0, -1): a
        // positive turn about z moves the root along -y. The translational part needs no change,
        // as the root translates with the centre of mass.
        const V3 cross = Cross(gt, V3{p[0], p[1], p[2]});
        for (size_t k = 0; k < 3; ++k) {
            g6[3 + k] += cross[k];
        }
    }
    Vector<float>& s = reg.get<CDiffStateGrad>(owner).value;
    if (link) {
        const Span<const float> J = actor->GetLinkJacobian(local);
        AssertOK(local);
        const int64_t n = int64_t(J.size()) / 6;
        // J is read as n rows, one per dof, and 6 columns, one per link coordinate, so the product
        // takes the 6-entry link gradient straight to the dofs. The row count is cut to what the
        // state gradient holds, while the stride remains n.
        details::MatVecAdd6(s.Data(), std::min<int64_t>(n, s.Rows()), J.data(), n, g6);
        return;
    }
    for (int32_t i = 0; i < s.Rows() && i < 6; ++i) {
        s.Data()[i] += g6[i];
    }
}

// A nested link also has the Rigid type, but its state gradient is stored on its articulated
// actor, so setters that read the entity's own gradient have to exclude it.
bool IsStandaloneRigid(Actor* actor) {
    return actor->GetType() == ActorType::Rigid && !actor->IsNestedLinkActor();
}

// The size of the back-propagated step: that of the prepared pair, else the last step's.
float StepSeconds(const Registry& registry) {
    // A pair whose step is zero counts as not prepared. The velocity setters scale by this value,
    // so it has to be the length of the step whose gradients they read.
    const auto* pair = registry.ctx().find<CStatePair>();
    return float(pair != nullptr && pair->stepSeconds > 0.0 ? pair->stepSeconds
                                                            : registry.ctx().get<CSceneTime>()._deltaSeconds);
}

// Selects the matrix G or its inverse H in ConvertArticulatedGradient.
enum class RotationForm { LieToRotationVector, RotationVectorToLie };

// The joint tables of an articulated actor whose pose and gradient both hold one entry per dof;
// null after a refusal.
const ArticulatedBodyShape::Tables* ConversionTables(const Actor* actor, Span<const float> pose, size_t gradientSize,
                                                    Error& error) {
    // Unlike Resolve, this does not ask for a differentiable scene, so the conversions also work
    // for an articulated actor of an ordinary one. The returned tables belong to the actor's shape
    // and are borrowed for the duration of the conversion.
    if (!error.IsOK()) {
        return nullptr;
    }
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Actor must not be null");
        return nullptr;
    }
    if (dynamic_cast<const ActorInterfaceImpl*>(actor) == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor implementation");
        return nullptr;
    }
    Actor* a = const_cast<Actor*>(actor);
    const Registry& registry = VerifiedCast<SceneImpl*>(a->GetScene())->GetRegistry();
    Error lookup;
    const entt::entity e = GetEntity(registry, a->GetHandle(), lookup);
    const auto* shape = lookup.IsOK() ? registry.try_get<CArticulatedBodyShape>(e) : nullptr;
    if (shape == nullptr || shape->shape == nullptr) {
        TARVO_SET_ERROR(error, "Actor must be articulated");
        return nullptr;
    }
    const size_t n = size_t(std::max(a->GetNumDofs(), 0));
    if (pose.size() != n) {
        TARVO_SET_ERROR(error, "Invalid pose size");
    }
    if (gradientSize != n) {
        TARVO_SET_ERROR(error, "Invalid gradient size");
    }
    return error.IsOK() ? &shape->shape->GetTables() : nullptr;
}

// Only the rotational triples of Free and Spherical joints differ between the two forms.
void ConvertArticulatedGradient(const ArticulatedBodyShape::Tables& tables, Span<const float> pose,
                                Span<float> gradient, RotationForm form) {
    const size_t joints = std::min(tables.jointTypes.size(), tables.jointDofInfos.size());
    for (size_t j = 0; j < joints; ++j) {
        const ArticulatedJointType type = tables.jointTypes[j];
        if (type != ArticulatedJointType::Free && type != ArticulatedJointType::Spherical) {
            continue;
        }
        const ArticulatedDofInfo& info = tables.jointDofInfos[j];
        // The rotational triple follows the joint's linear dofs. A joint at offset 6 with three
        // linear dofs has its triple at 9 to 11; with none, at 6 to 8.
        const int64_t rot = int64_t(info.offset) + info.linearSize;
        // A triple that does not fit entirely in the gradient is skipped. The callers have checked
        // that pose has the same size, so this test covers the reads of pose as well.
        if (rot < 0 || rot + 3 > int64_t(gradient.size())) {
            continue;
        }
        const size_t o = size_t(rot);
        const V3 r{pose[o], pose[o + 1], pose[o + 2]};
        const M3 M = form == RotationForm::LieToRotationVector ? LieToRotationVectorMatrix(r)
                                                               : RotationVectorToLieMatrix(r);
        // The triple is copied first, because the loop overwrites the gradient in place and each
        // new entry needs all three old ones.
        const V3 g{gradient[o], gradient[o + 1], gradient[o + 2]};
        for (size_t i = 0; i < 3; ++i) {
            gradient[o + i] = M[i][0] * g[0] + M[i][1] * g[1] + M[i][2] * g[2];
        }
    }
}

} // namespace

// The output is untouched if either size is wrong or an error was already set. The translation
// part of the transform is not used.
void ConvertRigidGradientQuaternionToLie(const TransformRT& transform, Span<const float> gradIn, Span<float> gradOut,
                                         Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (gradIn.size() != 7) {
        TARVO_SET_ERROR(error, "Invalid input gradient size");
    }
    if (gradOut.size() != 6) {
        TARVO_SET_ERROR(error, "Invalid output gradient size");
    }
    if (error.IsOK()) {
        QuaternionToLie(transform.rotation, gradIn.data(), gradOut.data());
    }
}

void ConvertRigidGradientLieToQuaternion(const TransformRT& transform, Span<const float> gradIn, Span<float> gradOut,
                                         Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (gradIn.size() != 6) {
        TARVO_SET_ERROR(error, "Invalid input gradient size");
    }
    if (gradOut.size() != 7) {
        TARVO_SET_ERROR(error, "Invalid output gradient size");
    }
    if (error.IsOK()) {
        LieToQuaternion(transform.rotation, gradIn.data(), gradOut.data());
    }
}

void ConvertRigidGradientLieToRotationVector(const TransformRT& transform, Span<float> grad, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (grad.size() != 6) {
        TARVO_SET_ERROR(error, "Invalid gradient size");
        return;
    }
    // The three translation entries stay as they are; only entries 3 to 5 are rewritten. The
    // matrix is evaluated at the rotation vector of the shorter turn, so the result belongs to
    // that representation even when the quaternion has a negative w.
    const M3 G = LieToRotationVectorMatrix(RotationVector(transform.rotation));
    const V3 g{grad[3], grad[4], grad[5]};
    for (size_t i = 0; i < 3; ++i) {
        grad[3 + i] = G[i][0] * g[0] + G[i][1] * g[1] + G[i][2] * g[2];
    }
}

void GetCenterOfMassTransformBackward(Actor* actor, Span<const float> gradOutput, Error& error) {
    TransformBackward(actor, gradOutput, false, error);
}

void GetRootTransformBackward(Actor* actor, Span<const float> gradOutput, Error& error) {
    TransformBackward(actor, gradOutput, true, error);
}

namespace {

// Serves both contact-force getters. withOther tells the total force from the force of one other
// actor, so that a null other in the second case is an error and is not taken as a request for the
// total.
void ContactForceBackward(Actor* actor, const Actor* other, bool withOther, Span<const float> gradOutput,
                          Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (withOther && other == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
        return;
    }
    const Resolved r = Resolve(actor, error);
    if (r.registry == nullptr) {
        return;
    }
    Registry& reg = *r.registry;
    if (actor->GetType() != ActorType::Rigid || !reg.all_of<CRigidBodyInertia>(r.entity)) {
        TARVO_SET_ERROR(error, "Only rigid actors (including links) are supported.");
    }
    if (gradOutput.size() != 3) {
        TARVO_SET_ERROR(error, "gradOutput size must be 3.");
    }
    if (!AllFinite(gradOutput)) {
        TARVO_SET_ERROR(error, "gradOutput must be finite.");
    }
    // The actor must have a contact force query, since the gradient is that of the queried force.
    if (!reg.all_of<CQueryActorContactForces>(r.entity)) {
        TARVO_SET_ERROR(error, "No contact query.");
    }
    if (!error.IsOK()) {
        return;
    }
    entt::entity otherEntity = entt::null;
    if (withOther) {
        // Reading the handle changes nothing; the interface declares it without const.
        otherEntity = GetEntity(reg, const_cast<Actor*>(other)->GetHandle(), error);
        if (!error.IsOK()) {
            return;
        }
    }
    // A null entity pointer stands for the total force; otherwise the seed is limited to the given
    // other actor.
    SeedContactForceAdjoints(reg, r.entity, withOther ? &otherEntity : nullptr,
                             NdArray<float, 3>{gradOutput[0], gradOutput[1], gradOutput[2]});
}

} // namespace

void GetContactForceWorldBackward(Actor* actor, Span<const float> gradOutput, Error& error) {
    ContactForceBackward(actor, nullptr, false, gradOutput, error);
}

void GetContactForceFromActorWorldBackward(Actor* actor, const Actor* other, Span<const float> gradOutput,
                                           Error& error) {
    ContactForceBackward(actor, other, true, gradOutput, error);
}

// Copies the stored force gradient of the requested dofs, in the order asked for: dofs {4, 0}
// yield entries 4 and 0. An empty request succeeds once the actor has passed its checks.
void SetExternalForcesOnDofsBackward(const Actor* actor, Span<const int> dofs, Span<float> outGradForces,
                                     Error& error) {
    const Resolved r = Resolve(actor, error);
    if (r.registry == nullptr) {
        return;
    }
    Actor* a = const_cast<Actor*>(actor);
    const bool kind = a->GetType() == ActorType::Articulated || IsStandaloneRigid(a);
    if (!kind || a->IsStatic() || !r.registry->all_of<CDiffForceGrad>(r.entity)) {
        TARVO_SET_ERROR(error, "Only articulated and standalone rigid actors are supported.");
    }
    if (dofs.size() != outGradForces.size()) {
        TARVO_SET_ERROR(error, "Sizes do not match.");
    }
    if (!error.IsOK() || dofs.size() == 0) {
        return;
    }
    std::unordered_set<int> seen;
    for (const int dof : dofs) {
        // The insertion reports a repeated index, so {2, 2} is refused.
        if (!seen.insert(dof).second) {
            TARVO_SET_ERROR(error, "External force DoF indices must be unique.");
            return;
        }
    }
    // Every index is checked before any output is written: a refusal leaves them all as they were.
    const Vector<float>& forces = r.registry->get<CDiffForceGrad>(r.entity).value;
    // The smaller of the two counts is the limit, so an accepted index is valid both for the actor
    // and for the stored gradient.
    const int n = std::min(a->GetNumDofs(), int(forces.Rows()));
    for (const int dof : dofs) {
        if (dof < 0 || dof >= n) {
            TARVO_SET_ERROR(error, "DOF index out of range.");
            return;
        }
    }
    for (size_t i = 0; i < dofs.size(); ++i) {
        outGradForces[i] = forces.Data()[dofs[i]];
    }
}

// Overwrites the output with the state gradient in quaternion form at the actor's current
// centre-of-mass transform. The stored gradient must have exactly six rows, otherwise the
// conversion's size check fails and the assertion fires.
void SetCenterOfMassTransformBackward(const Actor* actor, Span<float> outGradTransform, Error& error) {
    const Resolved r = Resolve(actor, error);
    if (r.registry == nullptr) {
        return;
    }
    Actor* a = const_cast<Actor*>(actor);
    if (!IsStandaloneRigid(a) || a->IsStatic() || !r.registry->all_of<CDiffStateGrad>(r.entity)) {
        TARVO_SET_ERROR(error, "Only standalone rigid actors are supported.");
    }
    if (outGradTransform.size() != 7) {
        TARVO_SET_ERROR(error, "outGradTransform size must be 7.");
    }
    if (!error.IsOK()) {
        return;
    }
    Error local;
    const TransformRT T = a->GetCenterOfMassTransform(local);
    AssertOK(local);
    const Vector<float>& s = r.registry->get<CDiffStateGrad>(r.entity).value;
    ConvertRigidGradientLieToQuaternion(T, Span<const float>(s.Data(), size_t(s.Rows())), outGradTransform, local);
    AssertOK(local);
}

void SetVelocityBackward(const Actor* actor, Span<float> outGradLinearVel, Span<float> outGradAngularVel,
                         Error& error) {
    const Resolved r = Resolve(actor, error);
    if (r.registry == nullptr) {
        return;
    }
    Actor* a = const_cast<Actor*>(actor);
    if (!IsStandaloneRigid(a) || a->IsStatic() || !r.registry->all_of<CDiffDerivedStepGrad>(r.entity)) {
        TARVO_SET_ERROR(error, "Only standalone rigid actors are supported.");
    }
    if (outGradLinearVel.size() != 3) {
        TARVO_SET_ERROR(error, "outGradLinearVel size must be 3.");
    }
    if (outGradAngularVel.size() != 3) {
        TARVO_SET_ERROR(error, "outGradAngularVel size must be 3.");
    }
    if (!error.IsOK()) {
        return;
    }
    // The velocity enters the step after the state as its displacement over that step.
    const float dt = StepSeconds(*r.registry);
    const Vector<float>& D = r.registry->get<CDiffDerivedStepGrad>(r.entity).value;
    TARVO_ASSERT_MSG(D.Rows() >= 6, "A rigid actor's derived-state gradient holds 6 entries.");
    // By the chain rule, a displacement of dt times v multiplies the gradient by dt: with dt =
    // 0.01, a displacement gradient of 200 becomes a velocity gradient of 2. Entries 0 to 2 are
    // linear and 3 to 5 angular.
    for (size_t j = 0; j < 3; ++j) {
        outGradLinearVel[j] = dt * D.Data()[j];
        outGradAngularVel[j] = dt * D.Data()[3 + j];
    }
}


// Works in place on gradient, which stays unchanged when ConversionTables refuses the arguments.
// pose holds the point at which the gradient was taken.
void ConvertArticulatedGradientLieToRotationVector(const Actor* actor, Span<const float> pose, Span<float> gradient,
                                                   Error& error) {
    if (const auto* tables = ConversionTables(actor, pose, gradient.size(), error)) {
        ConvertArticulatedGradient(*tables, pose, gradient, RotationForm::LieToRotationVector);
    }
}

void ConvertArticulatedGradientRotationVectorToLie(const Actor* actor, Span<const float> pose, Span<float> gradient,
                                                   Error& error) {
    if (const auto* tables = ConversionTables(actor, pose, gradient.size(), error)) {
        ConvertArticulatedGradient(*tables, pose, gradient, RotationForm::RotationVectorToLie);
    }
}

namespace {

using ArenaFloats = std::vector<float, StlAllocator<float>>;

// Turns a Lie-form gradient into the joint form at the actor's target or current pose.
void ToJointForm(const Actor* actor, bool atTargetPose, Span<float> gradient) {
    Actor* a = const_cast<Actor*>(actor);
    // The arena is declared before the vector that allocates from it, so it is destroyed after it.
    InlineFiloAllocator<1024> arena;
    ArenaFloats pose(size_t(std::max(a->GetNumDofs(), 0)), 0.0f, StlAllocator<float>(&arena));
    Error local;
    // The conversion matrix depends on the pose, so it must be evaluated where the input was
    // applied: at the target for the controller's target setters, at the current pose for the
    // others. The callers that ask for the target pose have already checked that the actor has a
    // controller.
    if (atTargetPose) {
        a->GetArticulatedTargetPose(Span<float>(pose.data(), pose.size()), local);
    } else {
        a->GetArticulatedPose(Span<float>(pose.data(), pose.size()), local);
    }
    AssertOK(local);
    ConvertArticulatedGradientLieToRotationVector(actor, Span<const float>(pose.data(), pose.size()), gradient, local);
    AssertOK(local);
}

// out[i] += scale v[i] over the entries both hold.
void AddScaled(Span<float> out, const Vector<float>& v, float scale) {
    // The shorter length wins, so a gradient with no rows adds nothing, and one longer than the
    // output contributes just its leading entries.
    const size_t count = std::min(out.size(), size_t(std::max<int64_t>(v.Rows(), 0)));
    for (size_t i = 0; i < count; ++i) {
        out[i] += scale * v.Data()[i];
    }
}

void Fill(Span<float> out, float value) {
    std::fill(out.begin(), out.end(), value);
}

// The pose controller's target gradients and the record of who set its targets; both exist on a
// controlled actor of a differentiable scene.
struct ControllerGradients {
    // Either pointer may be null, so callers test both before reading and treat a missing one as
    // no contribution from the controller.
    const CTargetOwners* owners = nullptr;
    const CDiffTargetPoseGrad* grad = nullptr;
};

ControllerGradients ControllerGradientsOf(const Registry& registry, entt::entity actor) {
    if (!registry.all_of<CControllerConstraints>(actor)) {
        return {};
    }
    return {registry.try_get<CTargetOwners>(actor), registry.try_get<CDiffTargetPoseGrad>(actor)};
}

// The checks of the four articulated setters: a pose controller or the articulated kind, then one
// output per dof.
bool CheckArticulatedSetter(const Resolved& r, const Actor* actor, bool needsController, size_t outputs,
                            const char* sizeMessage, Error& error) {
    // Resolve has already set the error when the registry is null, so none is added here. On a
    // false result the callers return before they touch their output.
    if (r.registry == nullptr) {
        return false;
    }
    Actor* a = const_cast<Actor*>(actor);
    if (needsController) {
        if (!r.registry->all_of<CControllerConstraints>(r.entity)) {
            TARVO_SET_ERROR(error, "No pose controller.");
        }
    } else if (a->GetType() != ActorType::Articulated || !r.registry->all_of<CDiffStateGrad>(r.entity)) {
        TARVO_SET_ERROR(error, "Only articulated actors are supported.");
    }
    if (outputs != size_t(std::max(a->GetNumDofs(), 0))) {
        TARVO_SET_ERROR(error, sizeMessage);
    }
    return error.IsOK();
}

} // namespace

// Runs opposite to the setters: the caller's gradient is in rotation-vector form, is turned into
// Lie form at the current pose and is then added to the state gradient.
void GetArticulatedPoseBackward(Actor* actor, Span<const float> gradOutput, Error& error) {
    const Resolved r = Resolve(actor, error);
    if (r.registry == nullptr) {
        return;
    }
    if (actor->GetType() != ActorType::Articulated || !r.registry->all_of<CDiffStateGrad>(r.entity)) {
        TARVO_SET_ERROR(error, "Only articulated actors are supported.");
    }
    const size_t n = size_t(std::max(actor->GetNumDofs(), 0));
    if (gradOutput.size() != n) {
        TARVO_SET_ERROR(error, "gradOutput size must equal GetNumDofs().");
    }
    if (!AllFinite(gradOutput)) {
        TARVO_SET_ERROR(error, "gradOutput must be finite.");
    }
    if (!error.IsOK()) {
        return;
    }
    InlineFiloAllocator<2048> arena;
    // The conversion works in place, so it needs a copy of the caller's read-only gradient.
    ArenaFloats g(gradOutput.begin(), gradOutput.end(), StlAllocator<float>(&arena));
    ArenaFloats pose(n, 0.0f, StlAllocator<float>(&arena));
    Error local;
    actor->GetArticulatedPose(Span<float>(pose.data(), n), local);
    AssertOK(local);
    ConvertArticulatedGradientRotationVectorToLie(actor, Span<const float>(pose.data(), n), Span<float>(g.data(), n),
                                                  local);
    AssertOK(local);
    Vector<float>& s = r.registry->get<CDiffStateGrad>(r.entity).value;
    for (size_t i = 0; i < n && int64_t(i) < s.Rows(); ++i) {
        s.Data()[i] += g[i];
    }
}

void SetArticulatedTargetPoseBackward(const Actor* actor, Span<float> outGradTargetPose, Error& error) {
    const Resolved r = Resolve(actor, error);
    if (!CheckArticulatedSetter(r, actor, true, outGradTargetPose.size(),
                                "outGradTargetPose size must equal GetNumDofs()", error)) {
        return;
    }
    // Zeroing comes before the owner test: if the controller's target was last set in another way,
    // the call succeeds with a zero gradient instead of leaving old values in the output.
    Fill(outGradTargetPose, 0.0f);
    const ControllerGradients c = ControllerGradientsOf(*r.registry, r.entity);
    if (c.owners == nullptr || c.grad == nullptr || c.owners->newPoseOwner != TargetOwner::TargetPose) {
        return;
    }
    AddScaled(outGradTargetPose, c.grad->newPose, 1.0f);
    // Set once before a step, the target is both the step's new and its old target.
    if (c.owners->newPoseStep == c.owners->oldPoseStep && c.owners->oldPoseOwner == TargetOwner::TargetPose) {
        // With gradients of 0.5 for the new target and 0.25 for the old one, the input receives
        // 0.75. If the two step marks differ, the old target's share is left out.
        AddScaled(outGradTargetPose, c.grad->oldPose, 1.0f);
    }
    // One conversion after the sum is enough: the map is linear and the same for both terms.
    ToJointForm(actor, true, outGradTargetPose);
}

void SetArticulatedPoseFromJointsBackward(const Actor* actor, Span<float> outGradPose, Error& error) {
    const Resolved r = Resolve(actor, error);
    if (!CheckArticulatedSetter(r, actor, false, outGradPose.size(), "outGradPose size must equal GetNumDofs()",
                                error)) {
        return;
    }
    Fill(outGradPose, 0.0f);
    // The state gradient is the direct effect of the pose. It is still in Lie form, like the
    // controller terms added below, so all of them are summed before the single conversion at the
    // end.
    AddScaled(outGradPose, r.registry->get<CDiffStateGrad>(r.entity).value, 1.0f);
    // Setting the pose from joints also moves the controller's target there: its gradient belongs
    // to the same input.
    const ControllerGradients c = ControllerGradientsOf(*r.registry, r.entity);
    if (c.owners != nullptr && c.grad != nullptr) {
        if (c.owners->newPoseOwner == TargetOwner::PoseFromJoints) {
            AddScaled(outGradPose, c.grad->newPose, 1.0f);
        }
        // This test does not depend on the one above for the new target; the old target counts
        // when it was set from joints and both step marks agree.
        if (c.owners->newPoseStep == c.owners->oldPoseStep && c.owners->oldPoseOwner == TargetOwner::PoseFromJoints) {
            AddScaled(outGradPose, c.grad->oldPose, 1.0f);
        }
    }
    ToJointForm(actor, false, outGradPose);
}

void SetArticulatedTargetVelocityBackward(const Actor* actor, Span<float> outGradTargetVelocity, Error& error) {
    const Resolved r = Resolve(actor, error);
    if (!CheckArticulatedSetter(r, actor, true, outGradTargetVelocity.size(),
                                "outGradTargetVelocity size must equal GetNumDofs()", error)) {
        return;
    }
    Fill(outGradTargetVelocity, 0.0f);
    const ControllerGradients c = ControllerGradientsOf(*r.registry, r.entity);
    // Another owner of the target velocity means this input had no effect on the step, so the
    // zeros already written are the answer.
    if (c.owners == nullptr || c.grad == nullptr || c.owners->velOwner != TargetOwner::TargetVelocity) {
        return;
    }
    // The old target is the new one moved back by the target velocity over the step.
    AddScaled(outGradTargetVelocity, c.grad->oldPose, -StepSeconds(*r.registry));
    // The scaling by the step leaves the gradient in Lie form, so it is converted at the target
    // pose just as the target pose's gradient is.
    ToJointForm(actor, true, outGradTargetVelocity);
}

// Sums up to three effects of the joint velocities on the step: the dofs' own displacement, the
// motion of the links through the Jacobian, and the controller's old target if these velocities
// set it.
void SetArticulatedJointVelocitiesBackward(const Actor* actor, Span<float> outGradVelocities, Error& error) {
    const Resolved r = Resolve(actor, error);
    if (!CheckArticulatedSetter(r, actor, false, outGradVelocities.size(),
                                "outGradVelocities size must equal GetNumDofs()", error)) {
        return;
    }
    const Registry& reg = *r.registry;
    const float dt = StepSeconds(reg);
    const Vector<float>& D = reg.get<CDiffDerivedStepGrad>(r.entity).value;
    const int64_t n = int64_t(outGradVelocities.size());
    Fill(outGradVelocities, 0.0f);
    // D holds the n dof entries first, and the output's length limits the sum to those.
    AddScaled(outGradVelocities, D, dt);
    // The links' coordinates at the end of the derived state move with the joints through the
    // Jacobian, stored a row per link coordinate: the column-major n x m view of it.
    if (const auto* jacobian = reg.try_get<CArticulatedJacobian>(r.entity)) {
        const articulated::JacobianMatrix& J = jacobian->value;
        const int64_t m = J.Rows();
        TARVO_ASSERT_MSG(J.Cols() == n && D.Rows() >= n + m,
                         "A robot's derived-state gradient holds its dofs and then its links' coordinates.");
        // The sizes are tested again as a condition, so the product runs only when the Jacobian
        // and the derived-state gradient agree.
        if (m > 0 && n > 0 && J.Cols() == n && D.Rows() >= n + m) {
            // Adds dt times the transposed Jacobian times the links' part of D, which is its last
            // m rows. For n = 2 and m = 6, D has 8 rows, the links' part starts at row 2, and the
            // entry for dof i and link coordinate k is at i + 2k.
            details::ScaledMatVecAdd(outGradVelocities.data(), details::ColMajorAccessor<const float>{J.Data(), int32_t(n)},
                                     D.Data() + (D.Rows() - m), int32_t(n), int32_t(m), dt);
        }
    }
    const ControllerGradients c = ControllerGradientsOf(reg, r.entity);
    // As for a target velocity, the old target lies dt times the velocity behind the new one,
    // hence the minus sign: with dt = 0.01 an old-target gradient of 3 adds -0.03.
    if (c.owners != nullptr && c.grad != nullptr && c.owners->velOwner == TargetOwner::JointVelocities) {
        AddScaled(outGradVelocities, c.grad->oldPose, -dt);
    }
    ToJointForm(actor, false, outGradVelocities);
}

} // namespace diffsim

} // namespace tarvo
