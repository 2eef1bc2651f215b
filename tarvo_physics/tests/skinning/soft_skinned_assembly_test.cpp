/*
 * Compares the analytic Jacobians, gradients and Hessian blocks of soft parts skinned to a
 * two-link pendulum with central differences of the quantities they derive from. The fixture
 * builds and steps the scene once in Make; after that, Assemble sets a state, refreshes what
 * depends on it and assembles, and BothSides does so on either side of one moved entry. Since the
 * assemblies write into the same components, a test copies its analytic values before it takes
 * differences. Two further tests check that several parts add up in the skeleton's Hessian and
 * that the sum does not depend on which task runs first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "skinning/soft_skinned_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_stages.h"
#include "contact/tarvo_contact.h"
#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "actor/tarvo_discretization.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "scene/tarvo_scene_impl.h"
#include "articulated/tarvo_articulated_skin.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using UnposedCurrent = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;

// Make has to run before the other helpers, because the entities they look up are null until then.
// The helpers that read results look at the first part only, while Assemble assembles all parts.
class SoftSkinnedAssemblyTest : public testing::LogCaptureTest {
protected:
    // Gravity has to be set for the gravity term to add to the energy; the scene is cast to its
    // implementation because the tests read the registry directly.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("soft skinned assembly"));
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
    }

    Registry& Reg() { return _scene->GetRegistry(); }

    // The pendulum of two links with one soft part (posed terms as given), stepped once so that
    // the island has laid out its dofs. A reduced part is the cube without constrained nodes on
    // the linear basis ReducedBasis.
    void Make(bool gravity, bool inertia, bool stress, int numParts = 1,
              SoftMaterialType materialType = SoftMaterialType::NeoHookean, bool reduced = false) {
        Error error;
        ShapeHandle cube;
        experimental::ExperimentalSoftSkinnedActorParams experimentalParams;
        if (reduced) {
            ModelData model = testing::TwoLinkSoftCube();
            // The pinned face needs no constraint here: each mode of the basis has the factor t,
            // which is zero at the top, so those nodes cannot move.
            model.constrainedNodes.reset();
            _basis = ReducedBasis(model);
            // The name given to the basis here has to match the one passed to ReducedPart below.
            cube = experimental::CreateModelShapeWithLinearRom(_context.get(), ModelDataView(model), "modes",
                                                               Span<const float>(_basis.data(), _basis.size()), error);
            experimentalParams = testing::ReducedPart("modes");
        } else {
            cube = _context->CreateModelShape(testing::TwoLinkSoftCube(), error);
        }
        SoftSkinnedActorParams params = testing::SoftPendulum(cube);
        params.skeletonParams = testing::PendulumSkeleton(2);
        params.hasGravity = gravity;
        params.hasInertia = inertia;
        params.hasStress = stress;
        if (!stress) {
            params.softParams[0].hasStress = true;
        }
        // Rotation-invariant and soft enough for single-precision differences.
        SoftMaterialParams& material = params.softParams[0].material;
        // Both sets of parameters are filled with the same values, so the type alone decides which
        // law is in force.
        material.type = materialType;
        material.linearElastic.youngsModulus = 1e5f;
        material.linearElastic.poissonRatio = 0.3f;
        material.neoHookean.youngsModulus = 1e5f;
        material.neoHookean.poissonRatio = 0.3f;
        // A projection to a semidefinite matrix would change the Hessian, which would then no
        // longer be the plain second derivative of the energy.
        material.neoHookean.psdStrategy = MaterialPsdStrategy::None;
        // Further parts copy the first one's settings but get a cube and a name of their own.
        // Growing the list can move its elements, so the reference `material` must not be used
        // from here on.
        for (int i = 1; i < numParts; ++i) {
            params.softParams.push_back(params.softParams[0]);
            params.softParams.back().shape = _context->CreateModelShape(testing::TwoLinkSoftCube(0.3f * float(i)), error);
            params.softParams.back().name = "part" + std::to_string(i);
        }
        _skeleton = experimental::CreateSoftSkinnedActor(_scene, params, experimentalParams, error);
        ASSERT_NE(_skeleton, nullptr) << error.GetMessage();
        _scene->Step(0.002);
        // The tests work on registry entities, so the handles of the skeleton and its nested parts
        // are turned into entities once and kept.
        _skeletonEntity = static_cast<entt::entity>(_skeleton->GetHandle().GetEntityValue());
        for (const ActorHandle h : _skeleton->GetNestedSoftActors(error)) {
            _parts.push_back(static_cast<entt::entity>(h.GetEntityValue()));
        }
        _part = _parts[0];
        // A long stage keeps the inertia's scale near the others'.
        for (const entt::entity part : _parts) {
            Reg().get<CTimeIntegratorState>(part).stageStepSize = 0.05f;
        }
    }

    // Five modes u = f(X) e_k that do not vanish anywhere on the cube's boundary together: the
    // height t from the top (0) to the bottom (1) along each axis, t^2 along x and t y / 0.05
    // along z. Row-major, 3n rows.
    static std::vector<float> ReducedBasis(const ModelData& model) {
        constexpr size_t kModes = 5;
        const size_t numNodes = model.mesh->coordinates.size() / 3;
        std::vector<float> basis(3 * numNodes * kModes, 0.0f);
        for (size_t v = 0; v < numNodes; ++v) {
            const float y = model.mesh->coordinates[3 * v + 1];
            // A node at z = -0.45 has t = 0 and one at -0.55 has t = 1. Halfway, at -0.5, t is 0.5
            // but t * t is 0.25, which is what tells mode 3 from mode 0, as both act along x.
            const float t = (-0.45f - model.mesh->coordinates[3 * v + 2]) / 0.1f;
            const float values[kModes] = {t, t, t, t * t, t * y / 0.05f};
            const size_t components[kModes] = {0, 1, 2, 0, 2};
            for (size_t k = 0; k < kModes; ++k) {
                // Each mode fills one of a node's three rows and leaves the other two at zero. For
                // node 2 and mode 4 the component is 2, so the row is 8 and the entry 8 * 5 + 4 =
                // 44.
                basis[(3 * v + components[k]) * kModes + k] = values[k];
            }
        }
        return basis;
    }

    // The state (q, and the first part's own dofs: nodal displacements, or reduced coordinates z
    // with u = B z) and everything derived from it, then one assembly.
    void Assemble(const std::vector<float>& q, const std::vector<float>& dofs, bool withHessian = true) {
        Error error;
        // The order of the steps matters: the pose comes first, then the skeleton's Jacobians,
        // then the part's displacements, and only then the skinned state and Jacobians that are
        // built from them.
        _skeleton->SetArticulatedPoseFromJoints(Span<const float>(q.data(), q.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const entt::entity self[] = {_skeletonEntity};
        articulated::compound::UpdateJacobiansStatePipeline<TimeStep::Current>(Reg(), Span<const entt::entity>(self));
        std::vector<float> u = dofs;
        if (!_basis.empty()) {
            const size_t modes = dofs.size();
            // The basis has one row per nodal dof and one column per mode, so its size divided by
            // the number of modes is the length of u.
            u.assign(_basis.size() / modes, 0.0f);
            for (size_t i = 0; i < u.size(); ++i) {
                for (size_t k = 0; k < modes; ++k) {
                    u[i] += _basis[i * modes + k] * dofs[k];
                }
            }
        }
        // Only the first part's displacements are written; further parts keep the ones they have
        // from the step in Make.
        auto& current = Reg().get<UnposedCurrent>(_part);
        ASSERT_EQ(size_t(current.Size()), u.size());
        std::copy(u.begin(), u.end(), current.Data());
        const Span<const entt::entity> parts(_parts.data(), _parts.size());
        skinned::UpdateDerivedStatePipeline(Reg(), parts);
        skinned::UpdateJacobiansPipeline(Reg(), parts);
        AssemblyParams params;
        params.assembleObjective = true;
        params.assembleResidual = true;
        params.assembleDResidual = withHessian;
        // The parts add into the skeleton's matrix, so without this the sums of the previous
        // assembly would remain in it.
        SkeletonHessian().SetZero();
        // The turns fix the order in which the parts add to the skeleton's Hessian, and they have
        // to be prepared anew before each assembly of the parts.
        skinned::PrepareHessianTurns(Reg(), parts, params);
        for (const entt::entity part : _parts) {
            skinned::EntityAssembleBody(params, TaskSemaphore(0), TaskSemaphore(0), Reg(), part);
        }
    }

    // read() after an assembly with entry `index` of q (onQ) or of u moved by +step, then by -step.
    template <typename Read>
    auto BothSides(bool onQ, int32_t index, float step, const std::vector<float>& q, const std::vector<float>& u,
                   bool withHessian, Read read) {
        // The state is left on the minus side afterwards. A caller that still needs values of the
        // unmoved state has to copy them before the call or assemble again after it.
        std::vector<float> q1 = q, u1 = u, q2 = q, u2 = u;
        (onQ ? q1 : u1)[size_t(index)] += step;
        (onQ ? q2 : u2)[size_t(index)] -= step;
        Assemble(q1, u1, withHessian);
        // read() has to return a copy: a reference into the components would show the minus side
        // once the second assembly has run.
        auto plus = read();
        Assemble(q2, u2, withHessian);
        auto minus = read();
        return std::pair(std::move(plus), std::move(minus));
    }

    // The dense matrix lives in one of two places, depending on whether the skeleton's system is
    // reduced. The result is a reference that the next assembly overwrites, so values to be kept
    // are copied from it.
    Matrix<float, -1, -1>& SkeletonHessian() {
        auto& snle = Reg().get<CActorSnle>(_skeletonEntity);
        return std::get<Matrix<float, -1, -1>>(snle.UseReduced() ? snle.reducedDResidual : snle.fullDResidual);
    }
    const CSkinnedInteractionSnle& Interaction() { return Reg().get<CSkinnedInteractionSnle>(_part); }
    // The skinned displacement counts from the reference positions, so the two are added to get
    // the place of each node. The result has three entries per node, for a reduced part too.
    std::vector<float> Posed() {
        const auto& d = Reg().get<CSkinnedDisplacement<TimeStep::Current>>(_part);
        const auto& x = Reg().get<CArticulatedSkinningData>(_part).referencePositions;
        std::vector<float> p(size_t(d.Size()));
        for (int32_t i = 0; i < d.Size(); ++i) {
            p[size_t(i)] = x[i] + d.Data()[i];
        }
        return p;
    }
    int32_t NumDofs() { return Reg().get<CActorDofInfo>(_part).dofsSize; }
    // A free dof of the part (a node below the pinned face), component k.
    int32_t FreeDof(int k) {
        const auto& x = Reg().get<CArticulatedSkinningData>(_part).referencePositions;
        for (int32_t v = 0; 3 * v < x.Rows(); ++v) {
            if (x[3 * v + 2] < -0.5f) {
                return 3 * v + k;
            }
        }
        return k;
    }

    // The scene and the skeleton below are plain pointers to objects obtained through this
    // context; they are not deleted here and must not be used once it is destroyed.
    std::unique_ptr<Context, void (*)(Context*)> _context{nullptr, DestroyContext};
    SceneImpl* _scene = nullptr;
    Actor* _skeleton = nullptr;
    entt::entity _skeletonEntity = entt::null;
    std::vector<entt::entity> _parts;
    // The same entity as the first element of _parts, and the one whose dofs the tests move.
    entt::entity _part = entt::null;
    void CheckCollidingBlocks(bool reduced);

    // A reduced part's basis; empty for a full one.
    std::vector<float> _basis;
};

// The tolerance is a thousandth of the scale, so a scale of 0.5 allows an error of 0.0005. The
// caller picks the scale because an entry near zero, measured against itself, would ask for more
// digits than single precision has. The floor keeps the tolerance above zero when the scale is
// zero.
void ExpectRelativelyNear(double value, double expected, double scale, const char* what) {
    EXPECT_NEAR(value, expected, 1e-3 * std::max(scale, 1e-12)) << what;
}

// A clearly bent pose, used where first derivatives are checked and no term is left out.
const std::vector<float> kQ = {0.3f, -0.4f};
// Near the rest pose: the gradient is small there, and with it the second derivatives of the
// skinning map that the Hessian blocks leave out.
const std::vector<float> kNearRest = {0.002f, -0.001f};

// The values differ from dof to dof and are the same on each run, with a size of at most 1e-5. Dof
// 0 gets 1e-5 * sin(0.3), about 3e-6, and dof 1 gets 1e-5 * sin(2), about 9e-6.
std::vector<float> SmallU(int32_t n) {
    std::vector<float> u(static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        u[size_t(i)] = 1e-5f * std::sin(1.7f * float(i) + 0.3f);
    }
    return u;
}

TEST_F(SoftSkinnedAssemblyTest, SkinAndDynamicJacobiansAreTheDerivativesOfThePosedPositions) {
    Make(true, true, true);
    const int32_t n = NumDofs();
    const std::vector<float> u = SmallU(n);
    Assemble(kQ, u, false);
    const auto& S = Reg().get<CArticulatedSkinningData>(_part).positionsWrtDofs;
    // Copied because the differences below assemble again and overwrite the matrix behind S; the
    // same holds for D.
    const std::vector<float> sCopy(S.Data(), S.Data() + int64_t(S.Rows()) * S.Cols());
    // A node of a full part moves with its own three displacements only, so the Jacobian is one 3
    // x 3 block per node and holds three floats for each row.
    const auto& D = std::get<VariantJacobian::MatrixBlockDiag>(Reg().get<CSoftSkinnedJacobianDynamic>(_part)._value);
    const std::vector<float> dCopy(D.Data(), D.Data() + int64_t(D.Rows()) * 3);
    ASSERT_EQ(S.Cols(), 2);
    const float eq = 1e-3f;
    for (int j = 0; j < 2; ++j) {
        const auto [xp, xm] = BothSides(true, j, eq, kQ, u, false, [&] { return Posed(); });
        for (int32_t r = 0; r < n; ++r) {
            const double fd = (double(xp[size_t(r)]) - xm[size_t(r)]) / (2.0 * eq);
            // The skin Jacobian is stored row by row with two columns, so row r and joint j sit at
            // 2 * r + j.
            ExpectRelativelyNear(sCopy[size_t(r) * 2 + size_t(j)], fd, 0.5, "skin Jacobian");
        }
    }
    // D: node blocks, column c of node v's block = dx_v / du_(3v + c).
    const float eu = 1e-3f;
    for (const int32_t dof : {FreeDof(0), FreeDof(1), FreeDof(2)}) {
        const auto [xp, xm] = BothSides(false, dof, eu, kQ, u, false, [&] { return Posed(); });
        const int32_t v = dof / 3, c = dof % 3;
        for (int a = 0; a < 3; ++a) {
            const double fd = (double(xp[size_t(3 * v + a)]) - xm[size_t(3 * v + a)]) / (2.0 * eu);
            // The blocks follow each other with nine floats each, stored by rows. For node 4, row
            // 1 and column 2 the entry is 36 + 3 + 2 = 41.
            ExpectRelativelyNear(dCopy[size_t(9 * v + 3 * a + c)], fd, 1.0, "dynamic Jacobian");
        }
    }
}

TEST_F(SoftSkinnedAssemblyTest, PosedGradientsAreTheDerivativesOfThePosedEnergy) {
    Make(true, true, true);
    const int32_t n = NumDofs();
    const std::vector<float> u = SmallU(n);
    Assemble(kQ, u, false);
    // The gradient comes in two pieces, one over the skeleton's two dofs and one over the part's
    // own, and both are copied before the differences overwrite them.
    const std::vector<float> gq(Interaction().residuals[skinned::kArticulatedIdx].values.Data(),
                                Interaction().residuals[skinned::kArticulatedIdx].values.Data() + 2);
    const auto& softValues = Interaction().residuals[skinned::kSoftIdx].values;
    const std::vector<float> gu(softValues.Data(), softValues.Data() + n);
    // The offsets say where each piece belongs among the island's dofs, so each must be that of
    // the actor whose dofs it covers.
    EXPECT_EQ(Interaction().residuals[skinned::kSoftIdx].offset, Reg().get<CDofOffset>(_part).dofsOffset);
    EXPECT_EQ(Interaction().residuals[skinned::kArticulatedIdx].offset, Reg().get<CDofOffset>(_skeletonEntity).dofsOffset);
    const float eq = 1e-3f;
    // The energy is returned by value, so the plus side outlives the assembly of the minus side.
    const auto energy = [&] { return Interaction().objective; };
    for (int j = 0; j < 2; ++j) {
        const auto [ep, em] = BothSides(true, j, eq, kQ, u, false, energy);
        // The scale is the gradient entry itself, so the two may differ by a thousandth of it.
        ExpectRelativelyNear(gq[size_t(j)], (ep - em) / (2.0 * eq), std::fabs(gq[size_t(j)]), "Jq^T r");
    }
    const float eu = 1e-4f;
    for (const int32_t dof : {FreeDof(0), FreeDof(1), FreeDof(2)}) {
        const auto [ep, em] = BothSides(false, dof, eu, kQ, u, false, energy);
        ExpectRelativelyNear(gu[size_t(dof)], (ep - em) / (2.0 * eu), std::fabs(gu[size_t(dof)]), "Js^T r");
    }
}

TEST_F(SoftSkinnedAssemblyTest, PosedHessianBlocksAreTheDerivativesOfThePosedGradients) {
    // Stress alone, near the rest pose: the gradient is small, and the second derivatives of the
    // skinning map that the blocks leave out are negligible. Linear elasticity makes the gradient
    // linear in the positions, so differences of any length are exact but for rounding.
    Make(false, false, true, 1, SoftMaterialType::LinearElastic);
    const int32_t n = NumDofs();
    const std::vector<float> u = SmallU(n);
    Assemble(kNearRest, u);
    const auto& interaction = Interaction();
    const auto& qu = std::get<Matrix<float, -1, -1>>(interaction.dresiduals[skinned::kArticulatedIdx].matrix);
    const auto& uq = std::get<Matrix<float, -1, -1>>(interaction.dresiduals[skinned::kSoftIdx].matrix);
    ASSERT_EQ(qu.Rows(), 2);
    ASSERT_EQ(qu.Cols(), n);
    ASSERT_EQ(uq.Rows(), n);
    ASSERT_EQ(uq.Cols(), 2);
    // The coupling is stored twice, once for each side's rows. The two blocks must be exact
    // transposes, so that only one needs checking against differences.
    for (int32_t r = 0; r < n; ++r) {
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(uq(r, c), qu(c, r));
        }
    }
    const std::vector<float> quCopy(qu.Data(), qu.Data() + 2 * n);
    // A copy, since each assembly below clears the skeleton's matrix and fills it again.
    const Matrix<float, -1, -1> hqq = SkeletonHessian();
    const auto& own = std::get<OwningBlockSparseMatrix<3>>(Reg().get<CActorSnle>(_part).fullDResidual);
    // Column `dof` of the part's own block, densely.
    const auto ownColumn = [&](int32_t dof) {
        // Nodes that share no block with this dof are not listed in the sparse matrix, so their
        // entries stay at zero.
        std::vector<double> col(size_t(n), 0.0);
        for (int32_t bi = 0; bi < own.BlockRows(); ++bi) {
            // The pointers count blocks, not floats: block row bi owns the blocks from `first` up
            // to the next row's pointer, and _idx holds the node of each block's column.
            const int32_t first = own._ptr[size_t(bi)];
            const int32_t count = own._ptr[size_t(bi) + 1] - first;
            for (int32_t k = 0; k < count; ++k) {
                if (own._idx[size_t(first + k)] != dof / 3) {
                    continue;
                }
                for (int r = 0; r < 3; ++r) {
                    // The floats of a block row are stored by scalar rows that run across all its
                    // blocks, not block by block. With first = 5, count = 4, k = 2, r = 1 and
                    // column 2 of the block, the entry is 45 + 12 + 6 + 2 = 65.
                    col[size_t(3 * bi + r)] = own._v[size_t(9 * first) + size_t(r * 3 * count + 3 * k + dof % 3)];
                }
            }
        }
        return col;
    };
    // Steps well above the single-precision rounding of the element forces.
    const float eu = 1e-2f;
    // The largest coupling entry serves as the scale for all of them, so that small entries are
    // not held to a precision they cannot have.
    double quScale = 0.0;
    for (const float value : quCopy) {
        quScale = std::max(quScale, std::fabs(double(value)));
    }
    // Both gradients, the skeleton's then the part's.
    const auto gradients = [&] {
        // `interaction` is a reference into the registry and shows the latest assembly, so the
        // values are copied out here. Index 1 is the skeleton's piece and index 0 the part's.
        const auto& q = interaction.residuals[1].values;
        const auto& part = interaction.residuals[0].values;
        return std::pair(std::vector<float>(q.Data(), q.Data() + 2), std::vector<float>(part.Data(), part.Data() + n));
    };
    for (const int32_t dof : {FreeDof(0), FreeDof(2)}) {
        // Read before the dof is moved. For the second dof the matrix is that of the last moved
        // state, which makes no difference beyond rounding, as the gradient is linear in the
        // part's displacements here.
        const std::vector<double> ownCol = ownColumn(dof);
        const auto [plus, minus] = BothSides(false, dof, eu, kNearRest, u, true, gradients);
        const auto& [rqp, rup] = plus;
        const auto& [rqm, rum] = minus;
        double scale = 0.0;
        for (int32_t r = 0; r < n; ++r) {
            scale = std::max(scale, std::fabs(ownCol[size_t(r)]));
        }
        for (int32_t r = 0; r < n; ++r) {
            const double fd = (double(rup[size_t(r)]) - rum[size_t(r)]) / (2.0 * eu);
            ExpectRelativelyNear(ownCol[size_t(r)], fd, scale, "Js^T H Js");
        }
        for (int c = 0; c < 2; ++c) {
            const double fd = (double(rqp[size_t(c)]) - rqm[size_t(c)]) / (2.0 * eu);
            // The coupling block is stored by columns with two rows, unlike the skin Jacobian: for
            // dof 14 the skeleton's two entries are at 28 and 29.
            ExpectRelativelyNear(quCopy[size_t(c) + 2 * size_t(dof)], fd, quScale, "Jq^T H Js");
        }
    }
    const float eq = 1e-3f;
    for (int j = 0; j < 2; ++j) {
        const auto [plus, minus] = BothSides(true, j, eq, kNearRest, u, true, gradients);
        for (int c = 0; c < 2; ++c) {
            const double fd = (double(plus.first[size_t(c)]) - minus.first[size_t(c)]) / (2.0 * eq);
            // Column j is the change of both gradient entries with joint j; the sum of the
            // diagonal's sizes gives one scale for all four entries.
            ExpectRelativelyNear(hqq(c, j), fd, std::fabs(hqq(0, 0)) + std::fabs(hqq(1, 1)), "Jq^T H Jq");
        }
    }
}

TEST_F(SoftSkinnedAssemblyTest, TwoPartsOnOneSkeletonBothAddIntoItsHessian) {
    Make(true, true, true, 2);
    ASSERT_EQ(_parts.size(), 2u);
    const int32_t n = NumDofs();
    Assemble(kQ, SmallU(n));
    const Matrix<float, -1, -1> both = SkeletonHessian();
    // Each part alone, from the same state.
    AssemblyParams params;
    params.assembleObjective = params.assembleResidual = params.assembleDResidual = true;
    Matrix<float, -1, -1> sum(2, 2);
    sum.SetZero();
    // The state is not set again: the positions and Jacobians from the assembly above stay valid,
    // and only the sums start from zero for each part.
    for (const entt::entity part : _parts) {
        SkeletonHessian().SetZero();
        const entt::entity one[] = {part};
        // The turns are prepared for this part alone, as the other one does not take part in this
        // assembly.
        skinned::PrepareHessianTurns(Reg(), Span<const entt::entity>(one), params);
        skinned::EntityAssembleBody(params, TaskSemaphore(0), TaskSemaphore(0), Reg(), part);
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
                // Each part has to reach each entry; otherwise the sums could agree although one
                // part had added nothing.
                EXPECT_NE(SkeletonHessian()(a, b), 0.0f);
                sum(a, b) += SkeletonHessian()(a, b);
            }
        }
    }
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            EXPECT_NEAR(both(a, b), sum(a, b), 1e-6f * std::fabs(sum(a, b)));
        }
    }
}

// The colliding blocks of a sample set on the part's boundary against central differences of the
// samples' posed positions: block 0 over the part's own dofs (nodal, or the reduced coordinates
// through the basis), block 1 over the skeleton's.
void SoftSkinnedAssemblyTest::CheckCollidingBlocks(bool reduced) {
    Make(true, true, true, 1, SoftMaterialType::NeoHookean, reduced);
    const int32_t n = NumDofs();
    const std::vector<float> u = SmallU(n);
    Assemble(kQ, u, false);
    // The contact result is filled by hand, so the test chooses the samples itself and needs no
    // second body.
    ContactDetectionResult collision;
    collision.partitionIndex = 0;
    // These are numbers of quadrature points on the boundary, counted through all its elements.
    for (const int s : {0, 5, 17, 40}) {
        collision.sampleIndices.push_back(s);
    }
    // With the identity as the collider's rotation, the blocks can be compared with differences of
    // the positions without a change of axes.
    NdArray<Simd<float, 4>, 3> identity;
    identity[0] = Simd<float, 4>{1, 0, 0, 0};
    identity[1] = Simd<float, 4>{0, 1, 0, 0};
    identity[2] = Simd<float, 4>{0, 0, 1, 0};
    collision.colliderRotations.push_back(identity);
    CCollJacs<CollRole::Colliding> jacobians;
    jacobians.value.emplace_back();
    // The entry points at the local result instead of holding a copy, so `collision` has to
    // outlive `jacobians`, and the change to it at the end of this check is seen by the next
    // setup.
    jacobians.value[0]._contact = &collision;
    jacobians.value[0]._jac = std::make_unique<std::array<ContactJac, 2>>();
    const auto& boundary = Reg().get<CFemBoundaryDiscretization>(_part);
    const auto setup = [&] {
        skinned::SetupCollidingJacobians(Reg(), Reg().get<CSkinnedComposition>(_part), Reg().get<CDofOffset>(_part),
                                         Reg().get<CContactPartitions>(_part), boundary,
                                         Reg().get<CArticulatedSkinningData>(_part),
                                         Reg().try_get<rom::CRomJacobian>(_part), jacobians);
    };
    setup();
    // The blocks are copied here and setup() is not called while differences are taken, so they
    // remain those of the unmoved state.
    const ContactJac own = (*jacobians.value[0]._jac)[0];
    const ContactJac skeleton = (*jacobians.value[0]._jac)[1];
    ASSERT_EQ(own.nContacts, 4);
    ASSERT_EQ(skeleton.nContacts, 4);
    // The samples' posed positions.
    const auto samples = [&] {
        const std::vector<float> x = Posed();
        std::vector<double> p;
        std::visit(
            [&](const auto& fem) {
                using E = typename std::decay_t<decltype(fem)>::ElementType;
                using Traits = dmap::QuadElementTraits<E>;
                for (const int s : collision.sampleIndices) {
                    // A sample number splits into an element and a point within it. With three
                    // points per element, for example, sample 17 would be point 2 of element 5.
                    const E& e = fem.femElements[size_t(s / Traits::kPoints)];
                    for (int c = 0; c < 3; ++c) {
                        double sum = 0.0;
                        for (int a = 0; a < Traits::kNodes; ++a) {
                            // A sample's position is the weighted sum of its element's posed
                            // nodes, worked out here apart from the code that fills the blocks.
                            sum += double(Traits::Weight(e, s % Traits::kPoints, a)) * x[size_t(3 * Traits::Node(e, a) + c)];
                        }
                        p.push_back(sum);
                    }
                }
            },
            boundary.value);
        return p;
    };
    // Column `dof` (an island dof) of a block's row i, 0 when the row does not list it.
    const auto entry = [](const ContactJac& jac, int32_t i, int dof, int c) {
        // The rows are sparse and name their dofs by island number, with three floats for each. A
        // dof that is not named does not move the sample, so its derivative is zero and is
        // compared as such.
        const int* indices = jac.RowIndices(i);
        for (int32_t k = 0; k < jac.indicesPerRow; ++k) {
            if (indices[k] == dof) {
                return double(jac.RowValues(i)[3 * k + c]);
            }
        }
        return 0.0;
    };
    // The blocks use island numbers while the tests count from zero within an actor, so the
    // actor's offset is added in each lookup.
    const int32_t softOffset = Reg().get<CDofOffset>(_part).dofsOffset;
    const int32_t skeletonOffset = Reg().get<CDofOffset>(_skeletonEntity).dofsOffset;
    const float eq = 1e-3f;
    for (int j = 0; j < 2; ++j) {
        const auto [sp, sm] = BothSides(true, j, eq, kQ, u, false, samples);
        for (int32_t i = 0; i < 4; ++i) {
            for (int c = 0; c < 3; ++c) {
                // Sample i has its three coordinates from 3 * i on, in the order in which the
                // samples were listed.
                ExpectRelativelyNear(entry(skeleton, i, skeletonOffset + j, c), (sp[size_t(3 * i + c)] - sm[size_t(3 * i + c)]) / (2.0 * eq),
                                     0.5, "skeleton block");
            }
        }
    }
    const float eu = 1e-3f;
    // A full part is sampled at every seventh dof to save time. As 7 is not a multiple of 3, the
    // components take turns: dofs 0, 7 and 14 are x, y and z. A reduced part has few enough modes
    // to try them all.
    for (int32_t dof = 0; dof < n; dof += reduced ? 1 : 7) {
        const auto [sp, sm] = BothSides(false, dof, eu, kQ, u, false, samples);
        for (int32_t i = 0; i < 4; ++i) {
            for (int c = 0; c < 3; ++c) {
                ExpectRelativelyNear(entry(own, i, softOffset + dof, c), (sp[size_t(3 * i + c)] - sm[size_t(3 * i + c)]) / (2.0 * eu),
                                     1.0, "own block");
            }
        }
    }
    // An entry list without samples changes nothing.
    collision.sampleIndices.clear();
    (*jacobians.value[0]._jac)[0].nContacts = 99;
    setup();
    EXPECT_EQ((*jacobians.value[0]._jac)[0].nContacts, 99);
}

TEST_F(SoftSkinnedAssemblyTest, CollidingBlocksAreTheDerivativesOfTheSamplePositions) {
    CheckCollidingBlocks(false);
}

TEST_F(SoftSkinnedAssemblyTest, AReducedPartsCollidingBlocksAreTheDerivativesOfTheSamplePositions) {
    CheckCollidingBlocks(true);
}

// A reduced part (five modes, no rigid dofs): its dynamic Jacobian is dense over the modes, and
// the posed gradients are the energy's derivatives in q and in the reduced coordinates.
TEST_F(SoftSkinnedAssemblyTest, AReducedPartsPosedGradientsAreTheDerivativesOfThePosedEnergy) {
    Make(true, true, true, 1, SoftMaterialType::NeoHookean, true);
    const int32_t r = NumDofs();
    // One dof for each mode of ReducedBasis, with none added for rigid motion.
    ASSERT_EQ(r, 5);
    const std::vector<float> z = SmallU(r);
    Assemble(kQ, z, false);
    const auto& D = Reg().get<CSoftSkinnedJacobianDynamic>(_part);
    // A mode can move many nodes at once, so the blocks per node of a full part do not fit here.
    ASSERT_TRUE(std::holds_alternative<VariantJacobian::DenseJacobian>(D._value));
    EXPECT_EQ(D.Cols(), r);
    {
        const auto& dense = std::get<VariantJacobian::DenseJacobian>(D._value);
        const std::vector<float> dCopy(dense.Data(), dense.Data() + int64_t(dense.Rows()) * dense.Cols());
        const float e = 1e-3f;
        for (int32_t k = 0; k < r; ++k) {
            const auto [xp, xm] = BothSides(false, k, e, kQ, z, false, [&] { return Posed(); });
            for (size_t row = 0; row < xp.size(); ++row) {
                SCOPED_TRACE(::testing::Message() << "mode " << k << " row " << row);
                // Stored by rows with one column per mode: row 8 and mode 4 of five give 8 * 5 + 4
                // = 44.
                ExpectRelativelyNear(dCopy[row * size_t(r) + size_t(k)], (double(xp[row]) - xm[row]) / (2.0 * e), 1.0,
                                     "dynamic Jacobian");
            }
        }
        // The differences above left the state with the last mode moved down, and the gradients
        // read next have to belong to the unmoved one.
        Assemble(kQ, z, false);
    }
    const std::vector<float> gq(Interaction().residuals[skinned::kArticulatedIdx].values.Data(),
                                Interaction().residuals[skinned::kArticulatedIdx].values.Data() + 2);
    const auto& softValues = Interaction().residuals[skinned::kSoftIdx].values;
    // The part's piece of the gradient is as long as the number of modes, not the number of nodal
    // dofs.
    ASSERT_EQ(softValues.Rows(), r);
    const std::vector<float> gz(softValues.Data(), softValues.Data() + r);
    const auto energy = [&] { return Interaction().objective; };
    const float eq = 1e-3f;
    for (int j = 0; j < 2; ++j) {
        const auto [ep, em] = BothSides(true, j, eq, kQ, z, false, energy);
        ExpectRelativelyNear(gq[size_t(j)], (ep - em) / (2.0 * eq), std::fabs(gq[size_t(j)]), "Jq^T r");
    }
    // Relative to the largest entry: a mode the rotation about y hardly loads (t e_y) has a
    // gradient near the energy's single-precision rounding over the step.
    double scale = 0.0;
    for (const float g : gz) {
        scale = std::max(scale, std::fabs(double(g)));
    }
    const float ez = 1e-4f;
    for (int32_t k = 0; k < r; ++k) {
        const auto [ep, em] = BothSides(false, k, ez, kQ, z, false, energy);
        SCOPED_TRACE(k);
        ExpectRelativelyNear(gz[size_t(k)], (ep - em) / (2.0 * ez), scale, "Js^T r");
    }
}

// The reduced part's own block is dense r x r (Js^T H Js) and, with the coupling blocks, the
// derivative of the posed gradients in the reduced coordinates.
TEST_F(SoftSkinnedAssemblyTest, AReducedPartsPosedHessianBlocksAreTheDerivativesOfThePosedGradients) {
    Make(false, false, true, 1, SoftMaterialType::LinearElastic, true);
    const int32_t r = NumDofs();
    const std::vector<float> z = SmallU(r);
    Assemble(kNearRest, z);
    const auto& interaction = Interaction();
    // The coupling block has one column per mode, since the basis is already applied on the part's
    // side.
    const auto& qz = std::get<Matrix<float, -1, -1>>(interaction.dresiduals[skinned::kArticulatedIdx].matrix);
    ASSERT_EQ(qz.Rows(), 2);
    ASSERT_EQ(qz.Cols(), r);
    const std::vector<float> qzCopy(qz.Data(), qz.Data() + 2 * r);
    const auto& snle = Reg().get<CActorSnle>(_part);
    ASSERT_TRUE(snle.UseReduced());
    // Taken by value, because each assembly below writes the part's reduced matrix again.
    const Matrix<float, -1, -1> own = std::get<Matrix<float, -1, -1>>(snle.reducedDResidual);
    ASSERT_EQ(own.Rows(), r);
    ASSERT_EQ(own.Cols(), r);
    double ownScale = 0.0;
    double qzScale = 0.0;
    for (int32_t a = 0; a < r; ++a) {
        for (int32_t b = 0; b < r; ++b) {
            ownScale = std::max(ownScale, std::fabs(double(own(a, b))));
        }
    }
    for (const float value : qzCopy) {
        qzScale = std::max(qzScale, std::fabs(double(value)));
    }
    // A block of zeros would agree with gradients that never change, so the comparison below means
    // something only if an entry is nonzero.
    ASSERT_GT(ownScale, 0.0);
    const auto gradients = [&] {
        const auto& q = interaction.residuals[1].values;
        const auto& part = interaction.residuals[0].values;
        return std::pair(std::vector<float>(q.Data(), q.Data() + 2), std::vector<float>(part.Data(), part.Data() + r));
    };
    const float ez = 1e-2f;
    for (int32_t k = 0; k < r; ++k) {
        const auto [plus, minus] = BothSides(false, k, ez, kNearRest, z, true, gradients);
        for (int32_t a = 0; a < r; ++a) {
            const double fd = (double(plus.second[size_t(a)]) - minus.second[size_t(a)]) / (2.0 * ez);
            // Column k of the block is the change of the part's gradient with mode k, measured
            // against the largest entry of the whole block.
            ExpectRelativelyNear(own(a, k), fd, ownScale, "Js^T H Js");
        }
        for (int c = 0; c < 2; ++c) {
            const double fd = (double(plus.first[size_t(c)]) - minus.first[size_t(c)]) / (2.0 * ez);
            // Stored by columns with two rows, so mode 3 has its two entries at 6 and 7.
            ExpectRelativelyNear(qzCopy[size_t(c) + 2 * size_t(k)], fd, qzScale, "Jq^T H Js");
        }
    }
}

// The parts' assemblies as tasks beside each other: whichever finishes first, the skeleton's
// Hessian is the same, bit for bit, run after run; one thread agrees within rounding.
TEST_F(SoftSkinnedAssemblyTest, TheSkeletonsHessianDoesNotDependOnTaskTiming) {
    Make(true, true, true, 3);
    const std::vector<float> u = SmallU(NumDofs());
    Assemble(kQ, u);
    // The reference values come from the plain loop in Assemble, which runs the parts one after
    // another on this thread.
    const Matrix<float, -1, -1> serial = SkeletonHessian();
    AssemblyParams params;
    params.assembleObjective = params.assembleResidual = params.assembleDResidual = true;
    const Span<const entt::entity> parts(_parts.data(), _parts.size());
    std::vector<float> first;
    {
        TaskScheduler scheduler(16);
        for (int run = 0; run < 8; ++run) {
            // Each run starts from an empty sum and fresh turns, while the positions and Jacobians
            // from the assembly above are reused by all runs.
            SkeletonHessian().SetZero();
            skinned::PrepareHessianTurns(Reg(), parts, params);
            TaskSemaphore all(0);
            // Last part first: the turns, not the order of the tasks, fix the order of the sums.
            for (auto it = _parts.rbegin(); it != _parts.rend(); ++it) {
                const entt::entity part = *it;
                // The part is captured by value because the loop variable is gone when the task
                // runs. The params are captured by reference, which holds because all tasks have
                // ended before the run does.
                scheduler.AddTask(all, "assemble part", [this, &params, part] {
                    skinned::EntityAssembleBody(params, TaskSemaphore(0), TaskSemaphore(0), Reg(), part);
                });
            }
            // The matrix may be read only after this wait, when the last part has added its share.
            all.Wait();
            const Matrix<float, -1, -1>& h = SkeletonHessian();
            const std::vector<float> values(h.Data(), h.Data() + 4);
            if (run == 0) {
                first = values;
            } else {
                // Equality is exact on purpose: rounding makes a floating-point sum depend on the
                // order of its terms, so a changed order could show in the last bits.
                EXPECT_EQ(values, first) << "run " << run;
            }
        }
    }
    ASSERT_EQ(first.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        // Against the loop on one thread only closeness is asked, to a hundred-thousandth of each
        // entry.
        EXPECT_NEAR(first[size_t(i)], serial.Data()[i], 1e-5f * std::fabs(serial.Data()[i])) << i;
    }
}

} // namespace
} // namespace tarvo
