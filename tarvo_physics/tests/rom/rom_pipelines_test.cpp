// The reduced-order step passes on hand-made entities: the solution and increment segments, the
// ROM velocity, the recordings, the skinned layer's step slices, the element loop's task split,
// and the contact Jacobians of reduced-order actors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_registry.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_contact_jacobians.h"
#include "rom/tarvo_soft_rom_projection.h"
#include "rom/tarvo_soft_rom_systems.h"
#include "scene/tarvo_ecs_init.h"
#include "system/tarvo_scene_recorder.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Segment = rom::ConstSegment;

// Copies a recorded entry's raw bytes into floats. The byte count must be a multiple of four,
// because the copy takes all the bytes while the vector is sized by whole floats. A missing name
// makes at() throw, which is why the recording test first asserts that the entry exists.
std::vector<float> Floats(const CRecordingData& data, const std::string& name) {
    const RecordingEntry& entry = data.entries.at(name);
    std::vector<float> values(entry.data.size() / sizeof(float));
    std::memcpy(values.data(), entry.data.data(), entry.data.size());
    return values;
}

// Gives each test its own registry, so entities and components from one test are never seen by
// another.
class RomPipelinesTest : public testing::LogCaptureTest {
protected:
    // The base fixture is set up first, and the registry then goes through its three set-up calls
    // in this order before a test adds an entity, with the finalizing call last.
    void SetUp() override {
        testing::LogCaptureTest::SetUp();
        ecs::InitializeComponentRegistryOnce(_registry);
        ecs::InitializeOnce(_registry);
        ecs::FinalizeComponentRegistration(_registry);
    }
    // A reduced-order entity with the amplitudes q.
    std::pair<entt::entity, CRomModeAmplitudes*> RomEntity(const std::vector<float>& q) {
        // The returned pointer refers to the component inside the registry, not to a copy. It lets
        // a test change or read the amplitudes without another lookup, and must not be used after
        // the component is removed.
        const entt::entity e = _registry.create();
        _registry.emplace<TagRomActor>(e);
        auto& amplitudes = _registry.emplace<CRomModeAmplitudes>(e);
        amplitudes.value.Resize(int32_t(q.size()));
        std::copy(q.begin(), q.end(), amplitudes.value.Data());
        return {e, &amplitudes};
    }

    Registry _registry;
};

TEST_F(RomPipelinesTest, ASolvedRigidSegmentIsTranslationQuaternionThenAmplitudes) {
    CRomModeAmplitudes q;
    CRigidState<TimeStep::Current> rigid;
    // Three translation values, four quaternion values in the order x, y, z, w, and whatever is
    // left as amplitudes: 8 - 7 = 1, here 0.5. The quaternion 0, 0, 0, 1 is the identity.
    const float segment[] = {1, 2, 3, 0, 0, 0, 1, 0.5f};
    // The false tag means the rigid transform is among the unknowns, so the first seven values go
    // to the rigid state.
    rom::EntitySetSolution(Segment(segment, 8), rom::SoftOrRom{}, ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>(false), q,
                           rigid);
    EXPECT_EQ(rigid.value.translation, (NdArray<float, 3>{1, 2, 3}));
    EXPECT_EQ(rigid.value.rotation, Quaternion::Identity());
    ASSERT_EQ(q.value.Rows(), 1);
    EXPECT_EQ(q.value[0], 0.5f);
    // Held fixed, the whole segment is the amplitudes; the gather writes it back.
    rom::EntitySetSolution(Segment(segment, 8), rom::SoftOrRom{}, ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>(true), q,
                           rigid);
    // The amplitude vector grows from 1 to 8 because its length follows the segment and not the
    // size it had before.
    EXPECT_EQ(q.value.Rows(), 8);
    // Starts as zeros, so a gather that skipped an entry would show up in the comparison below.
    float back[8] = {};
    rom::EntityGetSolution(Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(back, 8),
                           ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>(true), q, rigid);
    EXPECT_EQ(std::vector<float>(back, back + 8), std::vector<float>(segment, segment + 8));
}

TEST_F(RomPipelinesTest, RotationIncrementsMultiplyOnTheLeftWithTheFirstOrderFormBelowTheThreshold) {
    // The starting state has eight values but the increment has seven: a rotation is stored as a
    // quaternion of four and stepped by a vector of three.
    const float x[] = {1, 1, 1, 0, 0, 0, 1, 2};
    const struct {
        // A rotation vector of length a about z gives the quaternion z = sin(a/2), w = cos(a/2).
        // For pi/2 both are about 0.7071. For 1e-10 the first-order form gives z = a/2 = 5e-11 and
        // w = 1, with no division by the tiny angle.
        float angle;
        float w;
    } cases[] = {{1e-10f, 1.0f}, {float(M_PI / 2), std::cos(float(M_PI / 4))}};
    for (const auto& c : cases) {
        CRomModeAmplitudes q;
        CRigidState<TimeStep::Current> rigid;
        // Translation x becomes 1 + 0.5 = 1.5, the rotation vector points along z, and the
        // amplitude becomes 2 - 1 = 1.
        const float dx[] = {0.5f, 0, 0, 0, 0, c.angle, -1};
        rom::EntitySetIncrement(Segment(x, 8), Segment(dx, 7), rom::SoftOrRom{},
                                ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>(false), q, rigid);
        EXPECT_NEAR(rigid.value.rotation.w, c.w, 1e-6) << c.angle;
        EXPECT_NEAR(rigid.value.rotation.z, c.angle < 1e-9f ? c.angle / 2 : std::sin(float(M_PI / 4)), 1e-6);
        EXPECT_FLOAT_EQ(rigid.value.translation[0], 1.5f);
        ASSERT_EQ(q.value.Rows(), 1);
        EXPECT_EQ(q.value[0], 1.0f);
    }
}

// Dividing the amplitudes themselves by the step, with no earlier value subtracted, fits a
// recentred state: recentring zeroes the amplitudes and moves the stage-start shape into the
// shift, so they hold the change since the stage began. Here 1 / 0.5 = 2 and -2 / 0.5 = -4.
TEST_F(RomPipelinesTest, TheRomVelocityIsTheAmplitudesOverTheStageStep) {
    CRomCommonProperties properties;
    CTimeIntegratorState intState;
    intState.stageStepSize = 0.5f;
    CRomModeAmplitudes q;
    q.value.Resize(2);
    q.value[0] = 1.0f;
    q.value[1] = -2.0f;
    rom::RomVelocityCurrent velocity;
    velocity.value.Resize(2);
    // The true tag holds the rigid transform fixed. The amplitudes are then the whole set of
    // unknowns and the division gives the full ROM velocity.
    rom::UpdateCurrentRomVelocity(rom::SoftOrRom{}, ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>(true), properties,
                                  intState, q, nullptr, nullptr, velocity);
    EXPECT_EQ(velocity.value[0], 2.0f);
    EXPECT_EQ(velocity.value[1], -4.0f);
    // With rigid unknowns there is no ROM velocity.
    auto& reports = testing::RecordAssertions();
    rom::UpdateCurrentRomVelocity(rom::SoftOrRom{}, ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>(false), properties,
                                  intState, q, nullptr, nullptr, velocity);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(RomPipelinesTest, RecordingsHoldTheAmplitudesAndTheRigidTransform) {
    const auto [e, amplitudes] = RomEntity({0, 0, 4});
    auto& rigid = _registry.emplace<CRigidState<TimeStep::Current>>(e);
    rigid.value.translation = {1, 2, 3};
    auto& data = _registry.emplace<CRecordingData>(e);
    const entt::entity list[] = {e};
    rom::RecordingPipeline(_registry, Span<const entt::entity>(list, 1));
    // These checks are fatal on failure because the lookups below use at(), which throws when the
    // name is absent.
    ASSERT_EQ(data.entries.count("romAmplitudes"), 1u);
    ASSERT_EQ(data.entries.count("romRigidTransform"), 1u);
    ASSERT_EQ(data.entries.at("romAmplitudes").dims.size(), 1u);
    EXPECT_EQ(data.entries.at("romAmplitudes").dims[0], 3u);
    ASSERT_EQ(data.entries.at("romRigidTransform").dims.size(), 1u);
    // Seven values: three for the translation and four for the quaternion.
    EXPECT_EQ(data.entries.at("romRigidTransform").dims[0], 7u);
    // Translation first, then the quaternion in its stored order (x, y, z, w).
    EXPECT_EQ(Floats(data, "romAmplitudes"), (std::vector<float>{0, 0, 4}));
    EXPECT_EQ(Floats(data, "romRigidTransform"), (std::vector<float>{1, 2, 3, 0, 0, 0, 1}));
    // An empty span records nothing.
    data.entries.clear();
    // The entity still has its tag, amplitudes, rigid state and recording component, so it is the
    // span and not the registry's contents that decides who is recorded.
    rom::RecordingPipeline(_registry, {});
    EXPECT_TRUE(data.entries.empty());
}

// The pre-step: a staged basis of another mode count rebuilds what depends on it (zeroed), one of
// the same count leaves the amplitudes alone; then the current state becomes the previous one.
TEST_F(RomPipelinesTest, ThePreStepActivatesTheStagedBasisThenKeepsTheCurrentStateAsPrevious) {
    // The amplitude 7 sits at index 1, which exists with three modes and with two. Finding zero
    // there later proves a reset, since merely cutting the vector short would have kept the 7.
    const auto [e, amplitudes] = RomEntity({0, 7, 0});
    auto& q = *amplitudes;
    auto& basis = _registry.emplace<CRomLinearBasis>(e);
    // Both bases have six rows and differ in their columns, 3 against 2. Switching between them
    // changes the mode count while the number of full dofs stays 6.
    basis._referenceBasis.Resize(6, 3);
    basis._alternativeBasis.Resize(6, 2);
    // Selects the two-column basis as the staged one, while the rest of the entity is still sized
    // for three modes.
    basis._stagingIsAlternative = true;
    // Everything from here to the reduced matrix is sized for three modes over six full dofs. The
    // entity is therefore consistent before the switch, and any size of 2 seen afterwards comes
    // from the pre-step.
    _registry.emplace<CRomCommonProperties>(e, CRomCommonProperties{{}, 3, 3, 3, 6});
    auto& dofInfo = _registry.emplace<CActorDofInfo>(e);
    dofInfo.dofsSize = dofInfo.poseSize = 3;
    auto& jacobian = _registry.emplace<rom::CRomJacobian>(e);
    rom::CRomJacobian::Dense dense;
    dense.Resize(6, 3);
    dense.SetZero();
    jacobian.value = std::move(dense);
    _registry.emplace<CReducedSparsityPattern>(e).value = MakeDenseSparsityGraph(3, 3);
    auto& snle = _registry.emplace<CActorSnle>(e, DResidualMatrix{std::in_place_index<3>, 6, 6});
    snle.reducedResidual.Resize(3);
    snle.reducedResidual.SetZero();
    // Index 3 is the dense form of the matrix, the one that a mode change requires for the reduced
    // block.
    snle.reducedDResidual = DResidualMatrix{std::in_place_index<3>, 3, 3};
    SetValuesToZero(snle.reducedDResidual);
    // A nonzero mark in the corner that a 2 x 2 matrix shares with the old 3 x 3 one. It must read
    // zero afterwards, so resizing without clearing would fail.
    std::get<3>(snle.reducedDResidual)(0, 0) = 5.0f;
    // The step-to-step state.
    auto& u = _registry.emplace<soft::SoftDisplacement>(e, 6);
    auto& uPrevious = _registry.emplace<soft::SoftDisplacementPrevious>(e, 6);
    auto& v = _registry.emplace<soft::SoftVelocity>(e, 6);
    auto& vPrevious = _registry.emplace<soft::SoftVelocityPrevious>(e, 6);
    // The current values are 1 to 6 and -1 to -6 while the previous ones are zero. A copy in the
    // wrong direction, or a swap of displacement and velocity, would give different numbers.
    for (int i = 0; i < 6; ++i) {
        u.Data()[i] = float(i + 1);
        v.Data()[i] = -float(i + 1);
        uPrevious.Data()[i] = vPrevious.Data()[i] = 0.0f;
    }
    auto& rigid = _registry.emplace<CRigidState<TimeStep::Current>>(e);
    rigid.value.translation = {1, 2, 3};
    auto& rigidPrevious = _registry.emplace<CRigidState<TimeStep::Previous>>(e);

    rom::PreStepPipeline(_registry);
    // Kept as a reference, so the last check of this test reads the mode count after the third
    // pre-step.
    const auto& properties = _registry.get<CRomCommonProperties>(e);
    EXPECT_EQ(properties.numModes, 2);
    EXPECT_EQ(properties.numDofs, 2);
    EXPECT_EQ(properties.numFullDofs, 6);
    EXPECT_EQ(dofInfo.dofsSize, 2);
    ASSERT_EQ(q.value.Rows(), 2);
    EXPECT_EQ(q.value[0], 0.0f);
    EXPECT_EQ(q.value[1], 0.0f);
    EXPECT_EQ(jacobian.GetDense().Rows(), 6);
    EXPECT_EQ(jacobian.Cols(), 2);
    const auto& pattern = _registry.get<CReducedSparsityPattern>(e).value;
    // A dense 2 x 2 pattern has 2 * 2 = 4 targets, where the three-mode pattern had 9.
    EXPECT_EQ(pattern.targets.size(), 4u);
    EXPECT_EQ(snle.reducedResidual.Rows(), 2);
    ASSERT_EQ(snle.reducedDResidual.index(), 3u);
    const auto& H = std::get<3>(snle.reducedDResidual);
    ASSERT_EQ(H.Rows(), 2);
    EXPECT_EQ(H(0, 0), 0.0f);
    // Displacement and velocity are both copied to the previous state, but only the velocity is
    // then cleared. The displacement carries over as the starting point of the new step.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(uPrevious.Data()[i], float(i + 1));
        EXPECT_EQ(vPrevious.Data()[i], -float(i + 1));
        EXPECT_EQ(v.Data()[i], 0.0f);
        EXPECT_EQ(u.Data()[i], float(i + 1)) << "the current displacement starts the new step";
    }
    EXPECT_EQ(rigidPrevious.value.translation, (NdArray<float, 3>{1, 2, 3}));

    // The same basis again: the amplitudes are kept.
    q.value[1] = 7.0f;
    // The staged basis still has two columns, equal to the current mode count, so the rebuild that
    // would zero the amplitudes does not happen.
    rom::PreStepPipeline(_registry);
    ASSERT_EQ(q.value.Rows(), 2);
    EXPECT_EQ(q.value[1], 7.0f);

    // A mode change needs the dense reduced block.
    basis._stagingIsAlternative = false;
    // A default matrix does not hold the dense form. Staging the three-column basis again changes
    // the count from 2 to 3, so the pre-step reaches the check on that form.
    snle.reducedDResidual = DResidualMatrix{};
    auto& reports = testing::RecordAssertions();
    rom::PreStepPipeline(_registry);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Expected dense reduced dresidual.");
    // The mode count has still moved to 3, so the reported assertion does not keep the properties
    // at their old value.
    EXPECT_EQ(properties.numModes, 3);
}

// Runs the same data through both outcomes. PostStage stores the velocity in the slot of the
// current stage, and IncrementStep then hands the velocity on as the previous one.
TEST_F(RomPipelinesTest, ADivergedStageLeavesAZeroSkinnedVelocityInItsSlot) {
    for (const ConvergenceStatus status : {ConvergenceStatus::Converged, ConvergenceStatus::Diverged}) {
        CConvergenceStatus convergence;
        convergence.stageStatus = status;
        CTimeIntegratorState intState;
        // Selects the second of the two slots created below.
        intState.stageIndex = 1;
        CSkinnedDisplacement<TimeStep::Current> u;
        u.value.Resize(3);
        u.value.SetZero();
        u.value[0] = 1.0f;
        skinned::SkinnedVelocity<TimeStep::Current> v;
        v.value.Resize(3);
        v.value.SetZero();
        v.value[1] = 2.0f;
        skinned::SkinnedVelocitySlices slots(3);
        slots.stages.resize(2);
        slots.stages[1].value.Resize(3);
        slots.stages[1].value.SetZero();
        // The slot begins at -1, a value that neither outcome produces. Convergence must replace
        // it with the velocity's 2 and divergence with 0.
        slots.stages[1].value[1] = -1.0f;
        skinned::EntityPostStage(skinned::PartFilter{}, convergence, intState, u, v, slots);
        const bool diverged = status == ConvergenceStatus::Diverged;
        EXPECT_EQ(u.value[0], diverged ? 0.0f : 1.0f);
        EXPECT_EQ(slots.stages[1].Data()[1], diverged ? 0.0f : 2.0f);
        skinned::SkinnedVelocity<TimeStep::Previous> previous;
        previous.value.Resize(3);
        skinned::EntityIncrementStep(skinned::PartFilter{}, v, previous);
        // Reading zero here after a divergence shows that PostStage cleared the velocity itself
        // and not just the slot, because IncrementStep copies from the velocity.
        EXPECT_EQ(previous.value[1], diverged ? 0.0f : 2.0f);
        EXPECT_EQ(v.value[1], 0.0f);
    }
}

// 21 elements over two tasks (10 and 11) give the single task's sums.
TEST_F(RomPipelinesTest, TheElementLoopSplitsItsElementsAndFoldsToTheSingleTaskResult) {
    // Element e uses nodes e to e + 3, so neighbouring elements share nodes and tasks have
    // overlapping rows to sum. The last element ends at node 20 + 3 = 23, which gives 24 nodes in
    // use.
    Local2GlobalMap map;
    OwningGraph elements;
    elements.offsets.push_back(0);
    for (int e = 0; e < 21; ++e) {
        for (int a = 0; a < 4; ++a) {
            elements.targets.push_back((e + a) % 24);
        }
        elements.offsets.push_back(int(elements.targets.size()));
    }
    // Three dofs per node make 12 per element and 24 * 3 = 72 in all, matching the 72 rows of J
    // below.
    map.Initialize(elements, 3);
    const int32_t m = 5;
    std::vector<float> J(72 * m);
    for (size_t i = 0; i < J.size(); ++i) {
        J[i] = std::sin(float(i));
    }
    std::vector<int> seen;
    // The result for an element depends only on its id, so the way elements are grouped into
    // batches of eight cannot change the expected sums. The matrix has 12 x 12 entries, and k % 13
    // == 0 picks its diagonal (0, 13, up to 143), giving (1 + id) times the identity.
    const rom::details::ProjectedElementOp op = [&](const NdArray<int, 8>& ids, Span<const int>, const auto*,
                                                    Simd<double, 8>* energy, NdArray<Simd<float, 8>, 12>* gradient,
                                                    NdArray<Simd<float, 8>, 144>* hessian, bool) {
        // All eight lanes are written. Neither 21, 10 nor 11 is a multiple of eight, so some
        // batches have spare lanes, and these must add nothing if the sums are to hold.
        for (int j = 0; j < 8; ++j) {
            (*energy)[j] = ids[size_t(j)] + 1;
            for (int k = 0; k < 12; ++k) {
                (*gradient)[size_t(k)][j] = float(ids[size_t(j)] - k);
            }
            for (int k = 0; k < 144; ++k) {
                (*hessian)[size_t(k)][j] = k % 13 == 0 ? 1.0f + ids[size_t(j)] : 0.0f;
            }
        }
        return true;
    };
    AssemblyParams request;
    request.assembleObjective = request.assembleResidual = request.assembleDResidual = true;
    // Assembles from zeroed outputs with its own scheduler and packs the result into one vector: 5
    // residual values, 25 matrix values, then the objective last, where back() finds it.
    const auto run = [&](int workers) {
        // The constructing thread is bound; with 1 thread there are no others.
        TaskScheduler scheduler(workers);
        double objective = 0.0;
        std::vector<float> residual(m, 0.0f), dresidual(m * m, 0.0f);
        rom::details::ProjectionOutputs outputs{&objective, residual.data(), dresidual.data(), m};
        rom::details::AssembleAndProjectObjResDResImpl(
            {.map = map, .op = op, .params = request, .outputs = outputs, .jacobian = J.data(), .jacobianCols = m});
        residual.insert(residual.end(), dresidual.begin(), dresidual.end());
        residual.push_back(float(objective));
        return residual;
    };
    const std::vector<float> one = run(1);
    const std::vector<float> two = run(4);
    // The energies are id + 1 for ids 0 to 20, so they sum to 21 * 22 / 2 = 231. A whole number
    // this small is exact in float, hence the strict comparison.
    EXPECT_EQ(one.back(), 21.0f * 22.0f / 2.0f);
    ASSERT_EQ(one.size(), two.size());
    for (size_t i = 0; i < one.size(); ++i) {
        // The split changes the order in which floats are added, so the remaining values agree
        // only up to rounding. The tolerance grows with the size of the value.
        EXPECT_NEAR(one[i], two[i], 1e-4f * (1.0f + std::abs(one[i]))) << i;
    }
}

TEST_F(RomPipelinesTest, TheRomMapListsTheReducedDofsOnceFromTheActorsOffset) {
    rom::CRomJacobian jacobian;
    rom::CRomJacobian::Dense dense;
    dense.Resize(6, 4);
    for (int i = 0; i < 24; ++i) {
        // The storage is row by row, so entry (r, c) holds 4r + c and each expected value tells
        // which entry it came from.
        dense.Data()[i] = float(i);
    }
    jacobian.value = std::move(dense);
    // The offset 30 moves the four reduced dofs to 30 to 33 in the numbering of the whole system.
    dmap::DMapRom map(0, &jacobian, 30);
    ContactJac slices[2];
    const int nodes[] = {1};
    map.ComputeJacobianBlocks(Span<int const>(nodes, 1), Span<ContactJac>(slices, 2));
    EXPECT_TRUE(slices[0].sharedIndices);
    EXPECT_EQ(std::vector<int>(slices[0].RowIndices(0), slices[0].RowIndices(0) + 4), (std::vector<int>{30, 31, 32, 33}));
    // Column 1 of node 1: rows 3, 4, 5 of J.
    EXPECT_EQ(slices[0].RowValues(0)[3], 13.0f);
    // The values are grouped by column with three components each, so position 3c + d holds
    // component d of column c. Positions 3 and 4 are J(3, 1) = 13 and J(4, 1) = 17.
    EXPECT_EQ(slices[0].RowValues(0)[4], 17.0f);
    // One node fills one slice, and the second slice that was passed in ends up with no contacts.
    EXPECT_EQ(slices[1].nContacts, 0);
}

TEST_F(RomPipelinesTest, TheRigidTransformTurnsAboutThePivot) {
    const entt::entity e = _registry.create();
    _registry.emplace<TagRomActor>(e);
    // The tag alone is not enough: without a rigid state there is no transform to return.
    EXPECT_FALSE(rom::GetRigidTransform<TimeStep::Current>(_registry, e).has_value());
    auto& rigid = _registry.emplace<CRigidState<TimeStep::Current>>(e);
    // A quarter turn about z. The stored translation is zero, so any translation returned below
    // comes from the pivot.
    rigid.value.rotation = {0, 0, std::sin(float(M_PI / 4)), std::cos(float(M_PI / 4))};
    EXPECT_EQ(rom::GetRigidTransform<TimeStep::Current>(_registry, e)->translation, (NdArray<float, 3>{0, 0, 0}));
    _registry.emplace<CMeshPivot>(e).value = {1, 0, 0};
    // Turning about c maps x to R(x - c) + c, so the returned translation is c - Rc. With c = (1,
    // 0, 0) and Rc = (0, 1, 0) it is (1, -1, 0).
    const auto T = rom::GetRigidTransform<TimeStep::Current>(_registry, e);
    EXPECT_NEAR(T->translation[0], 1.0f, 1e-6);
    EXPECT_NEAR(T->translation[1], -1.0f, 1e-6);
    EXPECT_NEAR(T->translation[2], 0.0f, 1e-6);
}

TEST_F(RomPipelinesTest, RigidContactColumnsComeFirstAndMatchTheUnknowns) {
    const entt::entity e = _registry.create();
    _registry.emplace<TagRomActor>(e);
    _registry.emplace<CRigidState<TimeStep::Current>>(e);
    ContactDetectionResult result;
    // The entity has no pivot and its rigid state is the default one, so the lever arm is the
    // position itself, y = (0, 2, 0).
    result.colliderPositions.push_back({0, 2, 0});
    result.colliderJacDofs.resize(1);
    result.numColliderDofs = 3;
    // Marks the three existing columns with 7, 8 and 9, so their new place can be recognised after
    // six columns go in front.
    for (int j = 0; j < 3; ++j) {
        result.colliderJacDofs[0].blocks[0][size_t(j)] = Simd<float, 4>{{float(j + 7), 0, 0, 0}};
    }
    rom::AddRigidContactJacobians(_registry, e, result);
    EXPECT_EQ(result.numColliderDofs, 9);
    const auto& jac = result.colliderJacDofs[0];
    // Columns are stored in blocks of three: column 5, for example, is entry 2 of block 1.
    const auto col = [&](int j) {
        const auto& v = jac.blocks[j / 3][size_t(j % 3)];
        return NdArray<float, 3>{v[0], v[1], v[2]};
    };
    EXPECT_EQ(col(0), (NdArray<float, 3>{1, 0, 0}));
    // Rotation column j is the unit axis crossed with y. The x axis gives (0, 0, 2), the y axis is
    // parallel to y and gives zero, and the z axis gives (-2, 0, 0).
    EXPECT_EQ(col(3), (NdArray<float, 3>{0, 0, 2}));
    EXPECT_EQ(col(4), (NdArray<float, 3>{0, 0, 0}));
    EXPECT_EQ(col(5), (NdArray<float, 3>{-2, 0, 0}));
    // The old columns 0 to 2 have moved to 6 to 8 with their values unchanged.
    EXPECT_EQ(col(6)[0], 7.0f);
    EXPECT_EQ(col(8)[0], 9.0f);
    EXPECT_EQ(jac.dofs[8], 8);
    // 54 columns become 60; 55 exceed the record.
    result.numColliderDofs = 54;
    rom::AddRigidContactJacobians(_registry, e, result);
    EXPECT_EQ(result.numColliderDofs, 60);
    auto& reports = testing::RecordAssertions();
    result.numColliderDofs = 55;
    rom::AddRigidContactJacobians(_registry, e, result);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "ColliderJacDofs::kMaxDoFs is not sufficiently large");
    // Held fixed: no rigid unknowns, no columns.
    _registry.emplace<TagRomActorFixRigidTransformInSolve>(e);
    // Back to a count with plenty of room, so an unchanged 3 is due to the tag and not to the
    // column limit.
    result.numColliderDofs = 3;
    rom::AddRigidContactJacobians(_registry, e, result);
    EXPECT_EQ(result.numColliderDofs, 3);
}

} // namespace
} // namespace tarvo
