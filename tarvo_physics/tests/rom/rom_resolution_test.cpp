/*
 * Tests how a reduced state becomes node displacements and a Jacobian, and how that state is
 * recentred on a stage-start displacement. Resolve adds the basis times the amplitudes to the
 * shift and moves the result by the rigid transform about the pivot. Recenter works the other way:
 * it fits a rigid transform to the stage-start displacement, puts the rest in the shift and zeroes
 * the amplitudes. Recentring and then resolving must therefore return the same displacement. The
 * tests share one small mesh and set the fixture's fields before calling either step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tarvo_core/utils/rotation_utils.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "rom/tarvo_soft_rom_systems.h"

namespace tarvo::rom {
namespace {

using Vec3 = NdArray<float, 3>;
using Fixed = FixRigidTransform;

// Two tetrahedra sharing a face, a basis of r modes and the ROM state over them.
struct RomFixture {
    // The mesh comes first because its node count, 5, sizes everything else: 15 rows for the
    // basis, the shift, the displacement and the positions.
    explicit RomFixture(int modes = 3) {
        const std::vector<Vec3> nodes = {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}, Vec3{1, 1, 1}};
        const std::vector<NdArray<int, 4>> tets = {NdArray<int, 4>{0, 1, 2, 3}, NdArray<int, 4>{1, 2, 3, 4}};
        mesh.mesh = std::make_shared<TetrahedralMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                                      Span<const NdArray<int, 4>>(tets.data(), tets.size()));
        n = mesh.mesh->GetNumNodes();
        r = modes;
        basis._referenceBasis.Resize(3 * n, r);
        for (int i = 0; i < 3 * n; ++i) {
            for (int j = 0; j < r; ++j) {
                // A fixed pattern between -0.5 and 0.5 that differs from column to column. For i =
                // 1, j = 0 it is 0.1 * 5 - 0.5 = 0. The columns are not orthonormal, so the tests
                // do not lean on that property.
                basis._referenceBasis(i, j) = 0.1f * float((i * 5 + j * 7) % 11) - 0.5f;
            }
        }
        amplitudes.value.Resize(r);
        amplitudes.value.SetZero();
        shift.value.Resize(3 * n);
        for (int i = 0; i < 3 * n; ++i) {
            // Runs from -0.1 to 0.2, so the shift is nonzero at most entries and leaving it out
            // would be noticed.
            shift.value[i] = 0.05f * float(i % 7) - 0.1f;
        }
        displacement.value.Resize(3 * n);
        positions.value.Resize(3 * n);
        positions.value.SetZero();
        pivot.value = Vec3{0.3f, 0.2f, 0.25f};
        jacobian.GetDense().Resize(3 * n, r + 6);
    }

    const Vec3& X(int i) const { return mesh.mesh->GetCoordinates()[size_t(i)]; }

    // With y = X + s + Bq - c, where B is the basis and q the amplitudes, a node lands on Ry + c +
    // t and the displacement is that minus X. The Jacobian has r columns when the transform is
    // fixed, otherwise r + 6: translation, rotation, then modes. It is sized here before the call,
    // since tests switch between the two widths.
    void Resolve(bool fixed, const CActiveUniqueNodes* active = nullptr) {
        jacobian.GetDense().Resize(3 * n, fixed ? r : r + 6);
        linear::ResolveDisplacementAndJacobian(RomFilter{}, Fixed(fixed), basis, amplitudes, shift, displacement, jacobian,
                                               mesh, rigid, pivot, positions, active);
    }

    std::vector<float> U() const {
        return std::vector<float>(displacement.value.Data(), displacement.value.Data() + 3 * n);
    }

    CTetrahedralMesh mesh;
    int n = 0;
    int r = 0;
    CRomLinearBasis basis;
    CRomModeAmplitudes amplitudes;
    CRomShiftVector shift;
    soft::SoftDisplacement displacement;
    CRomJacobian jacobian;
    CRigidState<TimeStep::Current> rigid;
    CMeshPivot pivot;
    CAuxiliaryPositionsForRomRigidTransform positions;
};

const RomRowMatrix& Dense(const CRomJacobian& j) {
    return j.GetDense();
}

class RomResolutionTest : public testing::LogCaptureTest {};

TEST_F(RomResolutionTest, TheIdentityStateGivesTheShiftAndTheBasis) {
    RomFixture f;
    // With zero amplitudes and a fixed transform the displacement is the shift alone, and the
    // Jacobian is the basis without rigid columns.
    f.Resolve(true);
    for (int i = 0; i < 3 * f.n; ++i) {
        EXPECT_NEAR(f.displacement.value[i], f.shift.value[i], 1e-6f) << i;
        for (int j = 0; j < f.r; ++j) {
            EXPECT_FLOAT_EQ(Dense(f.jacobian)(i, j), f.basis._referenceBasis(i, j));
        }
    }

    f.Resolve(false);
    const RomRowMatrix& J = Dense(f.jacobian);
    for (int i = 0; i < f.n; ++i) {
        // y = X + s - c at the identity.
        const float y[3] = {f.X(i)[0] + f.shift.value[3 * i] - f.pivot.value[0],
                            f.X(i)[1] + f.shift.value[3 * i + 1] - f.pivot.value[1],
                            f.X(i)[2] + f.shift.value[3 * i + 2] - f.pivot.value[2]};
        // Column c is the unit axis c crossed with y, the change of Ry for a small rotation
        // applied on the left. Column 0, for example, is (0, -y[2], y[1]).
        const float rotation[3][3] = {{0, y[2], -y[1]}, {-y[2], 0, y[0]}, {y[1], -y[0], 0}};
        for (int d = 0; d < 3; ++d) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_FLOAT_EQ(J(3 * i + d, c), d == c ? 1.0f : 0.0f);
                EXPECT_NEAR(J(3 * i + d, 3 + c), rotation[d][c], 1e-6f) << i << " " << d << " " << c;
            }
            for (int j = 0; j < f.r; ++j) {
                EXPECT_FLOAT_EQ(J(3 * i + d, 6 + j), f.basis._referenceBasis(3 * i + d, j));
            }
            // The auxiliary positions are in mesh coordinates: the pivot is not subtracted from
            // them, unlike in y above.
            EXPECT_FLOAT_EQ(f.positions.value[3 * i + d], f.X(i)[d] + f.shift.value[3 * i + d]);
        }
    }
}

TEST_F(RomResolutionTest, ATranslationLeavesTheRotationColumnsAlone) {
    RomFixture f;
    f.rigid.value.rotation = AxisAngleToQuaternion(Vec3{1, 2, 3}, 0.7f);
    f.amplitudes.value[1] = 0.4f;
    f.Resolve(false);
    // A copy and not a reference, because the second Resolve writes into the same matrix.
    const RomRowMatrix before = Dense(f.jacobian);
    const std::vector<float> u = f.U();
    f.rigid.value.translation = Vec3{5.0f, -2.0f, 1.0f};
    f.Resolve(false);
    for (int i = 0; i < 3 * f.n; ++i) {
        for (int c = 0; c < f.r + 6; ++c) {
            // The translation is added after the rotation and enters no column, so the entries
            // must match exactly and not just closely.
            EXPECT_EQ(Dense(f.jacobian)(i, c), before(i, c)) << i << " " << c;
        }
        EXPECT_NEAR(f.displacement.value[i], u[i] + f.rigid.value.translation[i % 3], 1e-5f);
    }
}

TEST_F(RomResolutionTest, OnlyActiveNodesAreResolvedAndAnEmptyListMeansAll) {
    RomFixture f;
    f.rigid.value.rotation = AxisAngleToQuaternion(Vec3{0, 0, 1}, 0.3f);
    f.amplitudes.value[0] = 0.2f;
    f.Resolve(false);
    const std::vector<float> all = f.U();
    const RomRowMatrix allJ = Dense(f.jacobian);

    CActiveUniqueNodes active;
    // Deliberately out of ascending order, so the result must not depend on the list being sorted.
    active.nodes.push_back(3);
    active.nodes.push_back(1);
    // The displacement still holds the full result of the call before. Zeros at nodes 0, 2 and 4
    // therefore show that inactive nodes are cleared and not left with old values.
    f.Resolve(false, &active);
    for (int i = 0; i < f.n; ++i) {
        const bool on = i == 1 || i == 3;
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(f.displacement.value[3 * i + d], on ? all[3 * i + d] : 0.0f) << i;
            for (int c = 0; c < f.r + 6; ++c) {
                EXPECT_EQ(Dense(f.jacobian)(3 * i + d, c), on ? allJ(3 * i + d, c) : 0.0f) << i << " " << c;
            }
        }
    }

    CActiveUniqueNodes empty;
    f.Resolve(false, &empty);
    EXPECT_EQ(f.U(), all);

    // The displacement-only system resolves every node, whatever the active list says.
    linear::ResolveDisplacement(RomFilter{}, f.basis, f.amplitudes, f.shift, f.displacement, f.mesh, f.rigid, f.pivot,
                                f.positions, &active);
    EXPECT_EQ(f.U(), all);
}

TEST_F(RomResolutionTest, ANodeAtThePivotWithoutLocalDisplacementLandsOnPivotPlusTranslation) {
    RomFixture f;
    // Puts the pivot on node 4, whose three values start at index 12. With its shift cleared and
    // zero amplitudes, its y is zero, so the rotation has no effect on it.
    f.pivot.value = f.X(4);
    for (int d = 0; d < 3; ++d) {
        f.shift.value[12 + d] = 0.0f;
    }
    f.rigid.value.rotation = AxisAngleToQuaternion(Vec3{1, -1, 0}, 1.1f);
    f.rigid.value.translation = Vec3{0.5f, 1.5f, -2.0f};
    f.Resolve(false);
    for (int d = 0; d < 3; ++d) {
        EXPECT_NEAR(f.X(4)[d] + f.displacement.value[12 + d], f.pivot.value[d] + f.rigid.value.translation[d], 1e-6f);
    }
}

TEST_F(RomResolutionTest, TheJacobianMatchesCentralDifferences) {
    RomFixture f;
    f.rigid.value.rotation = AxisAngleToQuaternion(Vec3{0.2f, 1.0f, -0.4f}, 0.9f);
    f.rigid.value.translation = Vec3{0.3f, -0.1f, 0.7f};
    f.amplitudes.value[0] = 0.3f;
    f.amplitudes.value[2] = -0.6f;
    f.Resolve(false);
    const RomRowMatrix J = Dense(f.jacobian);
    const CRigidState<TimeStep::Current> base = f.rigid;
    const RomVector q0 = f.amplitudes.value;

    // Large enough for the difference to stand out from float rounding, yet accurate enough for
    // the bound below: for a rotation the central difference is off by about h * h / 6 = 1.7e-5,
    // relative to the column.
    const float h = 1e-2f;
    const auto displaced = [&](int column, float step) {
        // Starts from the saved state each time, so a step in one column does not carry over into
        // the next.
        f.rigid = base;
        f.amplitudes.value = q0;
        if (column < 3) {
            f.rigid.value.translation[column] += step;
        } else if (column < 6) {
            Vec3 axis{};
            axis[column - 3] = 1.0f;
            // Rotation increments act on the left.
            f.rigid.value.rotation = AxisAngleToQuaternion(axis, step) * base.value.rotation;
        } else {
            f.amplitudes.value[column - 6] += step;
        }
        linear::ResolveDisplacement(RomFilter{}, f.basis, f.amplitudes, f.shift, f.displacement, f.mesh, f.rigid, f.pivot,
                                    f.positions, nullptr);
        return f.U();
    };
    for (int c = 0; c < f.r + 6; ++c) {
        const std::vector<float> plus = displaced(c, h);
        const std::vector<float> minus = displaced(c, -h);
        double norm = 0.0;
        double error = 0.0;
        for (int i = 0; i < 3 * f.n; ++i) {
            const double fd = (double(plus[i]) - double(minus[i])) / (2.0 * h);
            norm += double(J(i, c)) * J(i, c);
            error += (fd - J(i, c)) * (fd - J(i, c));
        }
        // Compares whole columns by their length, which makes the bound relative and keeps entries
        // near zero from failing on rounding alone.
        EXPECT_LT(std::sqrt(error), 1e-3 * std::sqrt(norm)) << "column " << c;
    }
}

// The recentring fixture: the mesh's one-point elements, its map and an evaluation point at its
// pivot.
struct RecenterFixture : RomFixture {
    // The base fixture has already built the mesh. The evaluation point is made in the element
    // that contains the mesh's pivot, and the pivot field is overwritten with the same point, so
    // the fitted transform and the pivot refer to one place in the body.
    RecenterFixture() {
        map.value.Initialize(*mesh.mesh, 3);
        elements = MakeTetrahedralDiscretization<1>(*mesh.mesh);
        int element = -1;
        Vec3 point{};
        EXPECT_TRUE(mesh.mesh->GetRigidPivot(element, point));
        evalPoint = soft::MakeEvalPoint(elements.femElements[size_t(element)], point);
        pivot.value = point;
        stageStartDisplacement.value.Resize(3 * n);
    }

    // A rigid motion of the mesh plus a small deformation.
    void SetStageStart(const Quaternion& rotation, const Vec3& translation, float deformation) {
        for (int i = 0; i < n; ++i) {
            const Vec3 moved = rotation.Rotate(X(i));
            for (int d = 0; d < 3; ++d) {
                // The displacement is RX + t - X plus a pattern of 0 to 3 times the deformation.
                // With 0.02 the extra part is at most 0.06, and with 0 the motion is purely rigid.
                stageStartDisplacement.value[3 * i + d] =
                    moved[d] + translation[d] - X(i)[d] + deformation * float((3 * i + d) % 4);
            }
        }
    }

    // The last argument may be null when the transform is fixed. When it is solved for, the
    // stage-start state is needed and a null is reported.
    void Recenter(bool fixed, CRigidState<TimeStep::StageStart>* stageStartRigid) {
        RecenterSolutionUsingRigidTransformEval(Fixed(fixed), amplitudes, shift, rigid, stageStartDisplacement, map,
                                                evalPoint, mesh, pivot, positions, stageStartRigid);
    }

    CLocal2GlobalMap map;
    FemDiscretization<tetrahedral::Pk3DElement<1, 1>> elements;
    soft::EvalPoint evalPoint;
    soft::SoftDisplacementStageStart stageStartDisplacement;
};

TEST_F(RomResolutionTest, RecentringThenResolvingGivesBackTheStageStartDisplacement) {
    RecenterFixture f;
    const Quaternion rotation = AxisAngleToQuaternion(Vec3{1, 1, 0}, 0.8f);
    f.SetStageStart(rotation, Vec3{1.0f, 2.0f, -0.5f}, 0.02f);
    // A leftover amplitude that recentring must clear. If it stayed, its mode would be added on
    // top of the shift and the round trip would miss the target.
    f.amplitudes.value[0] = 0.7f;
    CRigidState<TimeStep::StageStart> stageStartRigid;
    f.Recenter(false, &stageStartRigid);
    for (int j = 0; j < f.r; ++j) {
        EXPECT_EQ(f.amplitudes.value[j], 0.0f);
    }
    // The fitted transform is stored both as the current state and as the stage-start state, so
    // the stage begins with no rigid motion between them.
    EXPECT_EQ(stageStartRigid.value, f.rigid.value);
    f.Resolve(false);
    for (int i = 0; i < 3 * f.n; ++i) {
        EXPECT_NEAR(f.displacement.value[i], f.stageStartDisplacement.value[i], 1e-5f) << i;
    }
}

TEST_F(RomResolutionTest, RecentringARigidMotionLeavesNoShiftAndMapsThePivotOnTheFit) {
    RecenterFixture f;
    const Quaternion rotation = AxisAngleToQuaternion(Vec3{0, 1, 2}, 1.2f);
    const Vec3 translation{-1.0f, 0.5f, 3.0f};
    f.SetStageStart(rotation, translation, 0.0f);
    // The fixed transform needs no stage-start rigid state.
    auto& reports = testing::RecordAssertions();
    f.Recenter(true, nullptr);
    EXPECT_TRUE(reports.empty());
    for (int i = 0; i < 3 * f.n; ++i) {
        // A rigid motion is matched completely by the fitted transform, so nothing but rounding is
        // left for the shift.
        EXPECT_NEAR(f.shift.value[i], 0.0f, 1e-5f) << i;
    }
    // A quaternion and its negative describe the same rotation, so the test compares the absolute
    // value of their dot product with 1 instead of comparing components.
    const float dot = std::abs(rotation.x * f.rigid.value.rotation.x + rotation.y * f.rigid.value.rotation.y +
                               rotation.z * f.rigid.value.rotation.z + rotation.w * f.rigid.value.rotation.w);
    EXPECT_NEAR(dot, 1.0f, 1e-5f);
    // The pivot moves with the body: c + t = R c + translation.
    const Vec3 movedPivot = rotation.Rotate(f.pivot.value);
    for (int d = 0; d < 3; ++d) {
        EXPECT_NEAR(f.pivot.value[d] + f.rigid.value.translation[d], movedPivot[d] + translation[d], 1e-5f);
    }
}

TEST_F(RomResolutionTest, ASolvedTransformWithoutStageStartStateIsReported) {
    RecenterFixture f;
    f.SetStageStart(Quaternion::Identity(), Vec3{}, 0.01f);
    auto& reports = testing::RecordAssertions();
    f.Recenter(false, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "stageStartRigidState");
    EXPECT_EQ(reports[0].message, "Missing CRigidState<TimeStep::StageStart>.");
}

TEST_F(RomResolutionTest, MissingJacobiansAreReportedAfterThePositions) {
    RomFixture f;
    auto& reports = testing::RecordAssertions();
    f.rigid.value.translation = Vec3{1, 0, 0};
    // The input and output Jacobians are both null here. One condition covers the pair, so two
    // missing pointers give a single report.
    rigid_transform::ApplyLocalFrameTransform(
        Span<const Vec3>(f.mesh.mesh->GetCoordinates().data(), size_t(f.n)), NodeSet{}, f.pivot.value, f.rigid.value,
        RomVectorView(f.positions.value.Data(), 3 * f.n), RomVectorView(f.shift.value.Data(), 3 * f.n), nullptr,
        nullptr, true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "inJacobian && outJacobian");
    EXPECT_EQ(reports[0].message, "Missing Jacobians.");
}

} // namespace
} // namespace tarvo::rom
