/*
 * Checks the constraint kernels' residuals and Jacobian blocks numerically, without a solver or a
 * scene. A seeded generator feeds Cases, which wraps each kernel in two closures: one evaluates
 * the residual with a single variable moved, the other returns the analytic block at the unmoved
 * point. One test walks that table and compares every block entry with a central difference. The
 * other tests call kernels directly with hand-picked inputs to pin what differences cannot show:
 * exact zeros, limit boundaries, the order of bound tests, the switch between formulas and null
 * outputs. The helpers Moved and Turned supply the pose and rotation increments, so the blocks are
 * checked against that convention.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "constraints/rotation_increments.h"
#include "kernels/tarvo_constraint_kernels.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo {
namespace {

using vec3::Vec3;

constexpr float kPi = 3.14159265f;

// Source of repeatable inputs. Each call advances the one engine, so a value depends on the seed
// and on how many draws came before it.
class Random {
public:
    // The engine's sequence is fixed by the C++ standard, but the mapping done by
    // uniform_real_distribution is not, so the same seed can give other inputs with another
    // standard library. Tolerances must not be tuned to one platform's numbers.
    explicit Random(uint32_t seed) : _engine(seed) {}
    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(_engine); }
    // Elements of a braced list are evaluated left to right, so x, y and z are drawn in that
    // order. The points fill a cube, so their length can reach sqrt(3), about 1.73.
    Vec3 Point() { return {Uniform(-1.0f, 1.0f), Uniform(-1.0f, 1.0f), Uniform(-1.0f, 1.0f)}; }
    // A rotation of up to 2.5 rad about a random axis.
    Quaternion Rotation() {
        Vec3 axis = Point();
        // Normalises and sets the angle in one step. The 1e-6 keeps the division finite for a zero
        // axis and makes the angle a hair smaller than the drawn one. Staying at or below 2.5 rad
        // keeps a single rotation short of pi, where its rotation vector would stop being unique.
        axis = vec3::Scale(axis, Uniform(0.1f, 2.5f) / (vec3::Length(axis) + 1e-6f));
        return rigid::ExpRotation(axis);
    }
    // The rotation is drawn before the translation, again through the left-to-right order of the
    // braces. Swapping them would change all inputs drawn from here on.
    TransformRT Pose() { return {Rotation(), Point()}; }

private:
    std::mt19937 _engine;
};

using testing::Moved;
using testing::Turned;

// Works on a copy, so the caller's point of evaluation stays untouched for the next column. With p
// = (1, 2, 3), axis 1 and h = 0.001 the result is (1, 2.001, 3).
Vec3 Shifted(const Vec3& p, int axis, float h) {
    Vec3 q = p;
    q[size_t(axis)] += h;
    return q;
}

// One kernel seen through its perturbation: the residual after moving variable `variable` by h
// (h = 0: the point of evaluation), and the analytic block there, row by row.
struct KernelCase {
    // Goes into the failure trace together with the seed, so it should tell apart the separate
    // blocks of one kernel.
    std::string name;
    // Number of scalar variables, and so of block columns. Valid values of `variable` run from 0
    // to columns - 1 and must follow the kernel's own column order, because column v is compared
    // with the response to variable v.
    int columns;
    // Must move one variable and hold the rest at exactly the values the block closure uses. A
    // mismatch between the two closures would look like a wrong derivative.
    std::function<Vec3(int variable, float h)> residual;
    // Holds 3 * columns floats, with entry (row, col) at row * columns + col.
    std::function<std::vector<float>()> block;
};

// Copies the entries out because the block is a local of the calling closure. The type-erased
// vector also lets blocks of different widths share one KernelCase type; N = 6 gives 18 floats.
template <int N> std::vector<float> Rows(const ConstraintBlock<N>& block) {
    return std::vector<float>(block.Data(), block.Data() + 3 * N);
}

Vec3 ToVec3(const ConstraintResidual& r) {
    return {r(0), r(1), r(2)};
}

// The angle is in radians and equals the real turn when `axis` has unit length, since the rotation
// vector is axis times angle. For a longer axis the turn grows in proportion.
Vec3 RotateAbout(const Vec3& axis, float angle, const Vec3& v) {
    return rigid::ExpRotation(vec3::Scale(axis, angle)).Rotate(v);
}

// Packs a vector into the four-lane form the rod kernel takes, with the unused fourth lane set to
// zero.
Simd<float, 4> Lanes(const Vec3& v) {
    return {v[0], v[1], v[2], 0.0f};
}

// Builds the table for one seed. Each scope draws its own inputs and the closures capture them by
// value, which they must, as they run after the scope and this function have ended. Every closure
// asks for a single output and passes null for the others, so each output is also exercised on its
// own. A new case placed between existing ones shifts the draws of all cases after it; appending
// at the end leaves them unchanged.
std::vector<KernelCase> Cases(uint32_t seed) {
    Random random(seed);
    std::vector<KernelCase> cases;

    {
        const TransformRT root = random.Pose();
        const Vec3 node = random.Point();
        const Vec3 target = random.Point();
        cases.push_back({"DeformableNodeFixed node", 3,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalDeformableNodeFixedConstraint(root, Shifted(node, v, h), target, &r, nullptr,
                                                               nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             // Evaluated with the unshifted node, which is the midpoint of the two
                             // points used by the central difference.
                             ConstraintBlock<3> j;
                             EvalDeformableNodeFixedConstraint(root, node, target, nullptr, &j, nullptr);
                             return Rows(j);
                         }});
        // The derivative by the target is a separate kernel output, so it gets its own entry over
        // the same inputs. A KernelCase pairs one residual with one block.
        cases.push_back({"DeformableNodeFixed target", 3,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalDeformableNodeFixedConstraint(root, node, Shifted(target, v, h), &r, nullptr,
                                                               nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<3> t;
                             EvalDeformableNodeFixedConstraint(root, node, target, nullptr, nullptr, &t);
                             return Rows(t);
                         }});
    }
    {
        const TransformRT rootA = random.Pose();
        const TransformRT rootB = random.Pose();
        const Vec3 a = random.Point();
        const Vec3 b = random.Point();
        cases.push_back({"DeformableNodeToDeformableNode", 6,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             // Columns 0 to 2 belong to node a and 3 to 5 to node b. Variable 4,
                             // for example, leaves a alone and shifts b along axis 4 - 3 = 1.
                             EvalDeformableNodeToDeformableNodeConstraint(
                                 rootA, rootB, v < 3 ? Shifted(a, v, h) : a, v >= 3 ? Shifted(b, v - 3, h) : b, &r,
                                 nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<6> j;
                             EvalDeformableNodeToDeformableNodeConstraint(rootA, rootB, a, b, nullptr, &j);
                             return Rows(j);
                         }});
    }
    {
        const TransformRT rigid = random.Pose();
        const TransformRT root = random.Pose();
        const Vec3 node = random.Point();
        const Vec3 pivot = random.Point();
        cases.push_back({"DeformableNodeToRigid", 9,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             // Columns 0 to 5 are the rigid body's pose increments and 6 to 8 the
                             // node's coordinates. The root pose and the pivot are constants of
                             // the constraint and have no columns.
                             EvalDeformableNodeToRigidConstraint(v < 6 ? Moved(rigid, v, h) : rigid, root,
                                                                 v >= 6 ? Shifted(node, v - 6, h) : node, pivot, &r,
                                                                 nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<9> j;
                             EvalDeformableNodeToRigidConstraint(rigid, root, node, pivot, nullptr, &j);
                             return Rows(j);
                         }});
    }
    {
        const TransformRT pose = random.Pose();
        const Vec3 pivot = random.Point();
        const Vec3 target = random.Point();
        cases.push_back({"RigidPositionFixed body", 6,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             // The body is moved through Moved and not by adding h to quaternion
                             // components, so the result stays a rotation and the six columns
                             // match six degrees of freedom.
                             EvalRigidPositionFixedConstraint(Moved(pose, v, h), pivot, target, &r, nullptr, nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<6> j;
                             EvalRigidPositionFixedConstraint(pose, pivot, target, nullptr, &j, nullptr);
                             return Rows(j);
                         }});
        cases.push_back({"RigidPositionFixed target", 3,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalRigidPositionFixedConstraint(pose, pivot, Shifted(target, v, h), &r, nullptr,
                                                              nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<3> t;
                             EvalRigidPositionFixedConstraint(pose, pivot, target, nullptr, nullptr, &t);
                             return Rows(t);
                         }});
    }
    {
        const TransformRT pose = random.Pose();
        const TransformRT target = random.Pose();
        const Vec3 pivot = random.Point();
        cases.push_back({"RigidPositionToRigidTarget body", 6,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalRigidPositionToRigidTargetConstraint(Moved(pose, v, h), target, pivot, &r, nullptr,
                                                                      nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<6> j;
                             EvalRigidPositionToRigidTargetConstraint(pose, target, pivot, nullptr, &j, nullptr);
                             return Rows(j);
                         }});
        // Here the target is a pose itself, so its block has six columns, where a fixed target
        // point has three. The body stays put while the target moves.
        cases.push_back({"RigidPositionToRigidTarget target", 6,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalRigidPositionToRigidTargetConstraint(pose, Moved(target, v, h), pivot, &r, nullptr,
                                                                      nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<6> t;
                             EvalRigidPositionToRigidTargetConstraint(pose, target, pivot, nullptr, nullptr, &t);
                             return Rows(t);
                         }});
    }
    {
        const Quaternion a = random.Rotation();
        const Quaternion b = random.Rotation();
        const Quaternion c = random.Rotation();
        cases.push_back({"RotationFixed rotation", 3,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             // Rotations are perturbed by a small turn about one axis, giving
                             // three columns for the four quaternion components. The second
                             // rotation b is held fixed in both entries of this kernel.
                             EvalRotationFixedConstraint(Turned(a, v, h), b, c, &r, nullptr, nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<3> j;
                             EvalRotationFixedConstraint(a, b, c, nullptr, &j, nullptr);
                             return Rows(j);
                         }});
        cases.push_back({"RotationFixed target", 3,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalRotationFixedConstraint(a, b, Turned(c, v, h), &r, nullptr, nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<3> t;
                             EvalRotationFixedConstraint(a, b, c, nullptr, nullptr, &t);
                             return Rows(t);
                         }});
    }
    {
        const TransformRT poseA = random.Pose();
        const TransformRT poseB = random.Pose();
        const Vec3 pivotA = random.Point();
        const Vec3 pivotB = random.Point();
        cases.push_back({"RigidSphericalJoint", 12,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             // Body A owns columns 0 to 5 and body B columns 6 to 11, so variable
                             // 8 is increment 2 of B.
                             EvalRigidSphericalJointConstraint(v < 6 ? Moved(poseA, v, h) : poseA,
                                                               v >= 6 ? Moved(poseB, v - 6, h) : poseB, pivotA, pivotB,
                                                               &r, nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<12> j;
                             EvalRigidSphericalJointConstraint(poseA, poseB, pivotA, pivotB, nullptr, &j);
                             return Rows(j);
                         }});
    }
    // Both passes draw new inputs, so the two cases differ in their geometry as well as in the
    // limit. Without a limit the third row of residual and block is zero, and the comparison
    // checks that it stays so under every increment.
    for (const bool limited : {false, true}) {
        const TransformRT poseA = random.Pose();
        const Vec3 pointB = random.Point();
        const Quaternion joint = random.Rotation();
        const Vec3 offset = random.Point();
        // With the limit, B is well beyond it along the free axis, so the limit row acts.
        std::optional<float> max;
        if (limited) {
            // Repeats the kernel's joint coordinates: B relative to A, turned into A's frame, then
            // into the joint frame, less the offset. The free axis is z, so y[2] is the value that
            // the limits bound.
            const Vec3 y = vec3::Sub(joint.Rotate(poseA.rotation.Conjugate().Rotate(vec3::Sub(pointB, poseA.translation))),
                                     offset);
            // Leaves a violation of 0.5. The two points lie at most about 3.5 apart, so a step of
            // 0.001 changes y[2] by some 0.0035 at most, and both sides of the difference stay
            // beyond the limit. Closer to it, one side could fall inside and the difference would
            // straddle a kink.
            max = y[2] - 0.5f;
        }
        cases.push_back({limited ? "RigidPrismaticJoint beyond max" : "RigidPrismaticJoint free", 9,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalRigidPrismaticJointConstraint(v < 6 ? Moved(poseA, v, h) : poseA,
                                                               v >= 6 ? Shifted(pointB, v - 6, h) : pointB, joint,
                                                               offset, max, std::nullopt, &r, nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<9> j;
                             EvalRigidPrismaticJointConstraint(poseA, pointB, joint, offset, max, std::nullopt, nullptr,
                                                               &j);
                             return Rows(j);
                         }});
    }
    {
        const Quaternion a = random.Rotation();
        const Quaternion b = random.Rotation();
        const Quaternion c = random.Rotation();
        const Quaternion d = random.Rotation();
        cases.push_back({"JointRotationTarget rotations", 6,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             // Columns 0 to 2 turn a and 3 to 5 turn b. The third rotation c is
                             // constant, and d is the target with a block of its own in the next
                             // entry.
                             EvalJointRotationTargetConstraint(v < 3 ? Turned(a, v, h) : a,
                                                               v >= 3 ? Turned(b, v - 3, h) : b, c, d, &r, nullptr,
                                                               nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<6> j;
                             EvalJointRotationTargetConstraint(a, b, c, d, nullptr, &j, nullptr);
                             return Rows(j);
                         }});
        cases.push_back({"JointRotationTarget target", 3,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalJointRotationTargetConstraint(a, b, c, Turned(d, v, h), &r, nullptr, nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<3> t;
                             EvalJointRotationTargetConstraint(a, b, c, d, nullptr, nullptr, &t);
                             return Rows(t);
                         }});
    }
    {
        // A rod element whose frame axis is carried by parallel transport when its nodes move and
        // turned about the tangent by the twist increment.
        const Quaternion g = random.Rotation();
        const TransformRT root = random.Pose();
        const Vec3 restI = random.Point();
        // The offset gives a rest edge of length 0.7, so the element cannot degenerate whatever
        // point was drawn.
        const Vec3 restJ = vec3::Add(restI, {0.6f, 0.2f, -0.3f});
        const std::vector<float> u = {0.05f, -0.02f, 0.03f, 0.7f, -0.04f, 0.01f, 0.02f, -0.3f};
        // The current edge, with displacements added to both rest positions: (0.6 + (-0.04 -
        // 0.05), 0.2 + (0.01 + 0.02), -0.3 + (0.02 - 0.03)) = (0.51, 0.23, -0.31). The tangent
        // must come from this edge and not from the rest edge.
        const Vec3 edge = vec3::Sub(vec3::Add(restJ, {u[4], u[5], u[6]}), vec3::Add(restI, {u[0], u[1], u[2]}));
        const Vec3 tangent = vec3::Scale(edge, 1.0f / vec3::Length(edge));
        // The cross product makes the frame axis perpendicular to the tangent whatever the random
        // point is, as long as the two are not parallel. After the scaling below, tangent and axis
        // are orthonormal.
        Vec3 axis = vec3::Cross(tangent, random.Point());
        axis = vec3::Scale(axis, 1.0f / vec3::Length(axis));
        const Quaternion c = random.Rotation();
        const Quaternion d = random.Rotation();
        // The eleven columns are three turns of the rigid body followed by the eight entries of u,
        // so column v maps to u[v - 3].
        cases.push_back({"RodElementRotationToRigid", 11,
                         [=](int v, float h) {
                             std::vector<float> moved = u;
                             Vec3 movedAxis = axis;
                             Quaternion rigid = g;
                             if (v < 3) {
                                 // The body's turn touches neither nodes nor frame axis, so
                                 // `moved` and `movedAxis` keep their starting values.
                                 rigid = Turned(g, v, h);
                             } else if (v == 6) {
                                 // Column 6 is the twist in u[3]. The kernel takes the frame axis
                                 // as an input, so the increment is applied by turning that axis
                                 // about the tangent; adding h to u[3] would leave the residual
                                 // unchanged.
                                 movedAxis = RotateAbout(tangent, h, axis);
                             } else if (v != 10) {
                                 // The remaining columns are node displacements: variable 3
                                 // changes u[0] and variable 7 changes u[4]. Variable 10, the
                                 // twist in u[7], is excluded above and moves nothing, so its
                                 // difference is zero and its block column must be zero too.
                                 moved[size_t(v - 3)] += h;
                                 const Vec3 e = vec3::Sub(vec3::Add(restJ, {moved[4], moved[5], moved[6]}),
                                                          vec3::Add(restI, {moved[0], moved[1], moved[2]}));
                                 // A moved node tilts the edge, and the old axis would no longer
                                 // be perpendicular to it. Transport starts from the unmoved
                                 // tangent and axis on every call, so no error builds up and the
                                 // axis gains no turn about the tangent beyond the transport.
                                 movedAxis = vec3::Transport(tangent, vec3::Scale(e, 1.0f / vec3::Length(e)), axis);
                             }
                             ConstraintResidual r;
                             EvalRodElementRotationToRigidConstraint(rigid, root, Lanes(restI), Lanes(restJ),
                                                                     Lanes(movedAxis), {moved.data(), moved.size()}, c,
                                                                     d, &r, nullptr, nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<11> j;
                             EvalRodElementRotationToRigidConstraint(g, root, Lanes(restI), Lanes(restJ), Lanes(axis),
                                                                     {u.data(), u.size()}, c, d, nullptr, &j, nullptr);
                             return Rows(j);
                         }});
        // Rod, axis and body are all at the point of evaluation here; the turn of d alone drives
        // the residual.
        cases.push_back({"RodElementRotationToRigid target", 3,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             EvalRodElementRotationToRigidConstraint(g, root, Lanes(restI), Lanes(restJ), Lanes(axis),
                                                                     {u.data(), u.size()}, c, Turned(d, v, h), &r,
                                                                     nullptr, nullptr);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<3> t;
                             EvalRodElementRotationToRigidConstraint(g, root, Lanes(restI), Lanes(restJ), Lanes(axis),
                                                                     {u.data(), u.size()}, c, d, nullptr, nullptr, &t);
                             return Rows(t);
                         }});
    }
    {
        // Bounds placed so that x is above its range, y below, z inside.
        const Quaternion a = random.Rotation();
        const Quaternion b = random.Rotation();
        const Quaternion c = random.Rotation();
        const Quaternion d = random.Rotation();
        // The angle vector that the bounds apply to, rebuilt through the reference form of the
        // relative rotation. It is computed once, so the bounds stay fixed while the closures turn
        // a and b.
        const Vec3 phi = rigid::RotationVector(RelativeRotation_Reference(a, b, c) * d.Conjugate());
        // With the upper bounds on the next line, x exceeds its range by 0.2 and y falls short by
        // 0.2, while z has 0.5 of room on each side. These margins are wide against the 0.001
        // step, so no component changes branch between the two evaluations.
        const Vec3 lower{phi[0] - 1.0f, phi[1] + 0.2f, phi[2] - 0.5f};
        const Vec3 upper{phi[0] - 0.2f, phi[1] + 1.0f, phi[2] + 0.5f};
        cases.push_back({"JointRotationRange", 6,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             // The kernel takes the flag by reference and needs a variable for it.
                             // Its value is not used here; the range tests below check it.
                             bool active = false;
                             EvalJointRotationRangeConstraint(v < 3 ? Turned(a, v, h) : a,
                                                              v >= 3 ? Turned(b, v - 3, h) : b, c, d, lower, upper, &r,
                                                              nullptr, active);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<6> j;
                             bool active = false;
                             EvalJointRotationRangeConstraint(a, b, c, d, lower, upper, nullptr, &j, active);
                             return Rows(j);
                         }});
    }
    {
        const Quaternion q = random.Rotation();
        const Vec3 phi = rigid::RotationVector(q);
        const Vec3 lower{phi[0] - 1.0f, phi[1] + 0.2f, phi[2] - 0.5f};
        const Vec3 upper{phi[0] - 0.2f, phi[1] + 1.0f, phi[2] + 0.5f};
        cases.push_back({"RotationRange", 3,
                         [=](int v, float h) {
                             ConstraintResidual r;
                             bool active = false;
                             // This kernel takes a rotation vector, but its block is by turns of
                             // the rotation behind it. The turn therefore goes through the
                             // quaternion and back to a vector; adding h to phi would test another
                             // derivative.
                             EvalRotationRangeConstraint(rigid::RotationVector(Turned(q, v, h)), lower, upper, &r,
                                                         nullptr, active);
                             return ToVec3(r);
                         },
                         [=] {
                             ConstraintBlock<3> j;
                             bool active = false;
                             EvalRotationRangeConstraint(phi, lower, upper, nullptr, &j, active);
                             return Rows(j);
                         }});
    }
    return cases;
}

// Every block against central differences of its residual under the same increments.
TEST(ConstraintKernelsTest, BlocksMatchCentralDifferences) {
    // A compromise for single precision. Values near 1 carry rounding of about 1e-7, which the
    // division by 2 * 0.001 raises to about 6e-5, still well inside the tolerance. A step of 1e-5
    // would raise it to about 6e-3 and drown the check.
    constexpr float kStep = 1e-3f;
    for (const uint32_t seed : {1u, 7u, 42u}) {
        for (const KernelCase& c : Cases(seed)) {
            SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
            const std::vector<float> block = c.block();
            // An ASSERT and not an EXPECT, because the loops below index the block by c.columns
            // and would read out of range if the sizes disagreed.
            ASSERT_EQ(block.size(), size_t(3 * c.columns));
            for (int col = 0; col < c.columns; ++col) {
                // Two evaluations yield a whole column, which is why the columns form the outer
                // loop.
                const Vec3 plus = c.residual(col, kStep);
                const Vec3 minus = c.residual(col, -kStep);
                for (int row = 0; row < 3; ++row) {
                    const float difference = (plus[size_t(row)] - minus[size_t(row)]) / (2.0f * kStep);
                    const float analytic = block[size_t(row * c.columns + col)];
                    // The tolerance is absolute up to a slope of 1 and relative above it: an entry
                    // near 0.2 may be off by 0.001, one near 4 by 0.004.
                    EXPECT_NEAR(analytic, difference, 1e-3f * std::max(1.0f, std::fabs(difference)))
                        << "row " << row << " column " << col;
                }
            }
        }
    }
}

TEST(ConstraintKernelsTest, IdenticalFramesGiveZeroResidualAndTheIdentity) {
    Random random(3);
    const Quaternion q = random.Rotation();
    ConstraintResidual r;
    ConstraintBlock<3> j;
    ConstraintBlock<3> t;
    EvalRotationFixedConstraint(q, Quaternion::Identity(), q, &r, &j, &t);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r(i), 0.0f, 1e-6f);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(j(i, k), i == k ? 1.0f : 0.0f, 1e-6f);
            EXPECT_NEAR(t(i, k), i == k ? -1.0f : 0.0f, 1e-6f);
        }
    }
    const TransformRT pose = random.Pose();
    // The same pose and the same pivot on both sides put both pivots at one world point, so the
    // gap must vanish for any pose.
    EvalRigidSphericalJointConstraint(pose, pose, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, &r, nullptr);
    EXPECT_NEAR(std::fabs(r(0)) + std::fabs(r(1)) + std::fabs(r(2)), 0.0f, 1e-6f);
}

// Covers the conversion from error quaternion to rotation vector: the sign of the quaternion, a
// vanishing vector part and an angle near pi.
TEST(ConstraintKernelsTest, ErrorRotationsTakeTheShorterWay) {
    // A quaternion and its negation are one rotation.
    const Quaternion q = rigid::ExpRotation({0.3f, -0.2f, 0.5f});
    ConstraintResidual r;
    ConstraintResidual negated;
    EvalRotationFixedConstraint(q, Quaternion::Identity(), Quaternion::Identity(), &r, nullptr, nullptr);
    // Negating all four components makes w negative. Without a choice of sign in the conversion,
    // this input would yield the long way round, 2 pi minus the angle, about the opposite axis.
    EvalRotationFixedConstraint({-q.x, -q.y, -q.z, -q.w}, Quaternion::Identity(), Quaternion::Identity(), &negated,
                                nullptr, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r(i), negated(i), 1e-6f);
    }
    // Anchors the value itself, since the loop above would also pass if both results were wrong in
    // the same way. With identity frames the residual is the rotation vector of q, whose z
    // component is 0.5.
    EXPECT_NEAR(r(2), 0.5f, 1e-5f);
    // The identity has the zero vector; a vector part of length s at most 1e-9 turns about x by 2 s.
    EvalRotationFixedConstraint(Quaternion::Identity(), Quaternion::Identity(), Quaternion::Identity(), &r, nullptr,
                                nullptr);
    EXPECT_EQ(r(0), 0.0f);
    EXPECT_EQ(r(1), 0.0f);
    EXPECT_EQ(r(2), 0.0f);
    // The vector part points along y, yet the expected answer lies along x: 2 * 5e-10 = 1e-9. This
    // pins the fallback used where the length is too small to divide by.
    const Vec3 tiny = rigid::RotationVector({0.0f, 5e-10f, 0.0f, 1.0f});
    EXPECT_FLOAT_EQ(tiny[0], 1e-9f);
    EXPECT_EQ(tiny[1], 0.0f);
    // 170 degrees stays 170 degrees, not -190.
    const float angle = 170.0f * kPi / 180.0f;
    // The half angle is 85 degrees and w = cos(85 degrees), about 0.087, so w is still positive
    // close to the point where the shorter way changes sides.
    EvalRotationFixedConstraint(rigid::ExpRotation({0.0f, angle, 0.0f}), Quaternion::Identity(),
                                Quaternion::Identity(), &r, nullptr, nullptr);
    EXPECT_NEAR(r(1), angle, 1e-5f);
    EXPECT_NEAR(r(0), 0.0f, 1e-6f);
}

// Evaluates the inverse Jacobian on both sides of the angle where its formula changes. The switch
// lies at sqrt(0.0003437), about 0.0185 rad, and the left-out term there is about 0.0003437 / 12 =
// 2.9e-5, below the 1e-4 allowed.
TEST(ConstraintKernelsTest, InverseJacobianFormsMeetAtTheirSwitch) {
    // (1, 2, -2) has length 3, so this is a unit vector and the scale factors below are the angles
    // themselves. Its components are all non-zero, so every off-diagonal entry takes part.
    const Vec3 direction = vec3::Scale(Vec3{1.0f, 2.0f, -2.0f}, 1.0f / 3.0f);
    const float switchAngle = std::sqrt(0.0003437f);
    // Just below the switch: the first-order form; just above: the closed form. Both must agree with
    // each other to about the size of the left-out term |phi|^2 / 12.
    const Vec3 below = vec3::Scale(direction, switchAngle * 0.999f);
    const Vec3 above = vec3::Scale(direction, switchAngle * 1.001f);
    // The matrix argument must belong to the same rotation vector as the first argument, so each
    // side builds its own.
    const NdArray<float, 3, 3> small = InverseLeftJacobian(below, RotationMatrixOfRotationVector(below));
    const NdArray<float, 3, 3> large = InverseLeftJacobian(above, RotationMatrixOfRotationVector(above));
    float largest = 0.0f;
    for (size_t i = 0; i < 9; ++i) {
        largest = std::max(largest, std::fabs(small[i] - large[i]));
    }
    EXPECT_LT(largest, 1e-4f);
    EXPECT_GT(largest, 1e-6f) << "the two sides must use different forms";
}

// Runs the prismatic kernel on a pose where the joint coordinate can be read off directly. The
// rows for x and y act in all cases; the z row acts past a limit and is zero on it.
TEST(ConstraintKernelsTest, PrismaticLimitsActOnlyStrictlyBeyondThem) {
    // A at the origin, the joint frame the world's: y = pB - offset, free along z.
    const TransformRT a;
    const Quaternion joint = Quaternion::Identity();
    const Vec3 offset{};
    struct Case {
        const char* what;
        float z;
        std::optional<float> max;
        std::optional<float> min;
        float expected;
    } cases[] = {
        {"no limits", 3.0f, std::nullopt, std::nullopt, 0.0f},
        {"exactly at max", 0.5f, 0.5f, std::nullopt, 0.0f},
        {"exactly at min", -0.5f, std::nullopt, -0.5f, 0.0f},
        {"above max with min present", 0.8f, 0.5f, -0.5f, 0.3f},
        {"below min", -0.75f, 0.5f, -0.5f, -0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConstraintResidual r;
        ConstraintBlock<9> j;
        EvalRigidPrismaticJointConstraint(a, {0.1f, -0.2f, c.z}, joint, offset, c.max, c.min, &r, &j);
        EXPECT_NEAR(r(0), 0.1f, 1e-6f);
        EXPECT_NEAR(r(1), -0.2f, 1e-6f);
        EXPECT_NEAR(r(2), c.expected, 1e-6f);
        // Column 8 is B's z coordinate and column 2 a move of A along z, hence +1 and -1 while the
        // limit acts. Both limits give the same signs, as the residual is the coordinate minus the
        // limit in either case. A non-zero expected value stands for an acting limit.
        EXPECT_EQ(j(2, 8), c.expected != 0.0f ? 1.0f : 0.0f);
        EXPECT_EQ(j(2, 2), c.expected != 0.0f ? -1.0f : 0.0f);
    }
}

// The two range kernels agree on ordinary bounds and differ where both tests hold. The first part
// pins that difference, the rest pins what they write when nothing is violated.
TEST(ConstraintKernelsTest, RangeKernelsTestTheirBoundsInTheirOwnOrder) {
    // Crossed bounds (lower 0.5 above upper -0.5) with the angle between them: the joint range
    // tests the lower bound first, the rotation range the upper one.
    const Vec3 lower{0.5f, -1.0f, -1.0f};
    const Vec3 upper{-0.5f, 1.0f, 1.0f};
    const float angle = 0.1f;
    const Quaternion b = rigid::ExpRotation({angle, 0.0f, 0.0f});
    ConstraintResidual r;
    ConstraintBlock<6> joint;
    bool active = false;
    // The relative angle is 0.1 about x. It is under the lower bound 0.5 as well as over the upper
    // bound -0.5; the lower one wins, so the residual is 0.5 - 0.1 = 0.4. It shrinks as b turns
    // further, hence -1 in column 3, b's turn about x.
    EvalJointRotationRangeConstraint(Quaternion::Identity(), b, Quaternion::Identity(), Quaternion::Identity(), lower,
                                     upper, &r, &joint, active);
    EXPECT_TRUE(active);
    EXPECT_NEAR(r(0), 0.5f - angle, 1e-6f);
    EXPECT_NEAR(joint(0, 3), -1.0f, 1e-4f) << "below the range: the sign is -1";
    ConstraintBlock<3> rotation;
    // The same angle and bounds, but the upper bound wins: 0.1 - (-0.5) = 0.6, growing with the
    // angle, hence +1.
    EvalRotationRangeConstraint({angle, 0.0f, 0.0f}, lower, upper, &r, &rotation, active);
    EXPECT_TRUE(active);
    EXPECT_NEAR(r(0), angle + 0.5f, 1e-6f);
    EXPECT_NEAR(rotation(0, 0), 1.0f, 1e-4f) << "above the range: the sign is +1";

    // On a bound, or inside: inactive, residual and block zero.
    for (const Vec3 phi : {Vec3{0.2f, -0.3f, 0.1f}, Vec3{0.2f, -0.3f, 0.4f}}) {
        EvalRotationRangeConstraint(phi, {-1.0f, -1.0f, -1.0f}, {0.2f, 1.0f, 0.4f}, &r, &rotation, active);
        EXPECT_FALSE(active);
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(rotation.Data()[i], 0.0f);
        }
        EXPECT_EQ(r(0), 0.0f);
        EXPECT_EQ(r(2), 0.0f);
    }
    // Planted values: r(0) is already zero after the loop, and the call must be seen to overwrite
    // both outputs when no bound is violated.
    joint.Data()[0] = 7.0f;
    r(0) = 7.0f;
    EvalJointRotationRangeConstraint(Quaternion::Identity(), Quaternion::Identity(), Quaternion::Identity(),
                                     Quaternion::Identity(), {-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}, &r, &joint,
                                     active);
    EXPECT_FALSE(active);
    EXPECT_EQ(r(0), 0.0f);
    EXPECT_EQ(joint.Data()[0], 0.0f);
}

// The twist enters the residual through the frame axis passed in, not through u[3] and u[7]. A
// caller that changes the twist values without updating the axis gets an unchanged residual.
TEST(ConstraintKernelsTest, RodTwistValuesDoNotEnterTheResidual) {
    Random random(11);
    const Quaternion g = random.Rotation();
    const TransformRT root = random.Pose();
    std::vector<float> u = {0.0f, 0.0f, 0.0f, 0.3f, 0.0f, 0.0f, 0.0f, -0.2f};
    const Simd<float, 4> restI{0.0f, 0.0f, 0.0f, 0.0f};
    const Simd<float, 4> restJ{1.0f, 0.0f, 0.0f, 0.0f};
    const Simd<float, 4> axis{0.0f, 1.0f, 0.0f, 0.0f};
    ConstraintResidual before;
    ConstraintResidual after;
    ConstraintBlock<11> j;
    EvalRodElementRotationToRigidConstraint(g, root, restI, restJ, axis, {u.data(), u.size()}, Quaternion::Identity(),
                                            Quaternion::Identity(), &before, &j, nullptr);
    // Large changes to both twist entries with everything else equal. The computation then sees
    // the same inputs, so the comparison below can be exact.
    u[3] = 2.0f;
    u[7] = -1.5f;
    EvalRodElementRotationToRigidConstraint(g, root, restI, restJ, axis, {u.data(), u.size()}, Quaternion::Identity(),
                                            Quaternion::Identity(), &after, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(before(i), after(i));
        // Column 10 is u[7], which has no effect at all. Column 6, the twist in u[3], is left out
        // here because its increment turns the frame axis and so may have a non-zero derivative.
        EXPECT_EQ(j(i, 10), 0.0f);
    }
}

// The calls up to the range kernels have no result to check; they pass by returning, as a write
// through a null pointer would normally crash. A new kernel or output belongs in this list.
TEST(ConstraintKernelsTest, NullOutputsWriteNothingButTheActiveFlag) {
    // Every kernel with all outputs null; the range kernels still answer active.
    const TransformRT pose;
    const Vec3 p{0.1f, 0.2f, 0.3f};
    const Quaternion q = Quaternion::Identity();
    EvalDeformableNodeFixedConstraint(pose, p, p, nullptr, nullptr, nullptr);
    EvalDeformableNodeToDeformableNodeConstraint(pose, pose, p, p, nullptr, nullptr);
    EvalDeformableNodeToRigidConstraint(pose, pose, p, p, nullptr, nullptr);
    EvalRigidPositionFixedConstraint(pose, p, p, nullptr, nullptr, nullptr);
    EvalRigidPositionToRigidTargetConstraint(pose, pose, p, nullptr, nullptr, nullptr);
    EvalRotationFixedConstraint(q, q, q, nullptr, nullptr, nullptr);
    EvalRigidSphericalJointConstraint(pose, pose, p, p, nullptr, nullptr);
    // B and the offset are both p, so the joint coordinate is zero and lies on both limits, which
    // are given as 0 so that the limit code is reached.
    EvalRigidPrismaticJointConstraint(pose, p, q, p, 0.0f, 0.0f, nullptr, nullptr);
    EvalJointRotationTargetConstraint(q, q, q, q, nullptr, nullptr, nullptr);
    // The rod kernel reads its eight values even when it writes nothing, so the inputs must still
    // be valid: a rest edge of length 1 along x and a frame axis perpendicular to it.
    const float values[8] = {};
    EvalRodElementRotationToRigidConstraint(q, pose, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {values, 8}, q, q,
                                            nullptr, nullptr, nullptr);
    bool active = false;
    // A turn of 0.5 about x against a range of -0.1 to 0.1 violates a bound whichever sign the
    // relative rotation has.
    EvalJointRotationRangeConstraint(q, rigid::ExpRotation({0.5f, 0.0f, 0.0f}), q, q, {-0.1f, -1.0f, -1.0f},
                                     {0.1f, 1.0f, 1.0f}, nullptr, nullptr, active);
    EXPECT_TRUE(active);
    // `active` is true from the call before, so the kernel must write false and not just leave the
    // flag alone when no bound is violated.
    EvalRotationRangeConstraint({0.0f, 0.0f, 0.0f}, {-0.1f, -1.0f, -1.0f}, {0.1f, 1.0f, 1.0f}, nullptr, nullptr,
                                active);
    EXPECT_FALSE(active);
}

} // namespace
} // namespace tarvo
