/*
 * Checks which rows the ROM modules add to the ECS component table, how a staged basis becomes the
 * active one, and how the Jacobian's products behave. The registration tests start from a fresh
 * registry, run the ECS initialiser before the module under test and then compare rows by
 * position, so registration order is part of what they pin down. The remaining tests need no
 * registry: they fill components by hand and look at sizes, values and recorded assertions.
 */
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "testing/storage_ids.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "ecs/tarvo_ecs_registry.h"
#include "rigid/tarvo_rigid.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "scene/tarvo_ecs_init.h"
#include "system/tarvo_scene_recorder.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// The ABI call hands back a malloc'd buffer, so the text is copied into the string and the buffer
// released with free. On failure the status is non-zero and the pointer null: the result is then
// an empty string, and freeing null does nothing.
template <typename C> std::string Demangled() {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(C).name(), nullptr, nullptr, &status);
    std::string result = status == 0 ? name : "";
    std::free(name);
    return result;
}

// The pack expands left to right, so the names come out in the order of the template arguments and
// can be compared with the table index by index.
template <typename... C> std::vector<std::string> Names() {
    return {Demangled<C>()...};
}

// The table in registration order (it is sorted only when sealed).
const DynamicArray<ecs::ComponentTypeInfo>& OpenTable(Registry& registry) {
    return registry.ctx().get<ecs::CComponentMetadata>().components;
}

class RomComponentsTest : public testing::LogCaptureTest {};

TEST_F(RomComponentsTest, RegistrationListsTheComponentsInOrderWithoutDescriptions) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    rom::InitializeOnce(registry);
    const std::vector<std::string> expected =
        Names<CNeuralNetCromDecoderData, CRomCommonProperties, CRomProjectionStrategy, CRomLinearBasis,
              CRomShiftVector, CRomModeAmplitudes, CRomVelocitySlice<TimeStep::Current>,
              CRomVelocitySlice<TimeStep::Previous>, CAuxiliaryPositionsForRomRigidTransform,
              rom::CDynamicSampleMeshStrategy<experimental::DynamicSampleMeshBsh>,
              CRomAdaptiveBasisContactForceInformed, CNeuralAffineRomStrategy, CRomFomSwitchingParams,
              CSampleMeshCaching, TagRomActorFixRigidTransformInSolve>();
    const auto& table = OpenTable(registry);
    // A fatal check, because the lines below index the table up to 14 and the loop uses the same
    // index on the expected names.
    ASSERT_EQ(table.size(), 15u);
    // The expected list comes from Demangled, so these two literals tie the names to fixed text as
    // well.
    EXPECT_EQ(table[1].name, "tarvo::CRomCommonProperties");
    EXPECT_EQ(table[14].name, "tarvo::TagRomActorFixRigidTransformInSolve");
    for (size_t i = 0; i < table.size(); ++i) {
        const ecs::ComponentTypeInfo& record = table[i];
        EXPECT_EQ(record.name, expected[i]) << i;
        EXPECT_EQ(record.reflectionInfo, nullptr) << record.name;
        ASSERT_TRUE(record.getStorage) << record.name;
        ASSERT_TRUE(record.tryCtx) << record.name;
        EXPECT_EQ(record.tryCtx(registry), nullptr) << record.name;
        // Row 14 is the tag. It has a storage like the others but no value to hand out, so both
        // component accessors must be unset for it and set for the rest.
        const bool tag = i == 14;
        EXPECT_EQ(bool(record.getComponent), !tag) << record.name;
        EXPECT_EQ(bool(record.getComponentPages), !tag) << record.name;
    }
    // Every storage exists before any actor does.
    EXPECT_EQ(testing::StorageIds(registry).size(), 15u);

    // The reference taken earlier names the registry's own container, so the row added here shows
    // up through it without another lookup.
    rom::hyper::InitializeOnce(registry);
    ASSERT_EQ(table.size(), 16u);
    EXPECT_EQ(table[15].name, "tarvo::rom::hyper::CDynamicSampleMeshBshManager");
    EXPECT_TRUE(table[15].getComponent);
}

TEST_F(RomComponentsTest, JacobianRegistrationTreatsItsEmptyBaseAsATag) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    rom::jacobian::InitializeOnce(registry);
    const auto& table = OpenTable(registry);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].name, "tarvo::rom::CIntermediateRomJacobian");
    EXPECT_EQ(table[1].name, "tarvo::rom::CRomJacobian");
    EXPECT_EQ(table[2].name, "tarvo::rom::CRomJacobianTypes");
    EXPECT_TRUE(table[1].getComponent && table[1].getComponentPages);
    // One EXPECT_FALSE over an "or" passes only if both accessors are unset.
    EXPECT_FALSE(table[2].getComponent || table[2].getComponentPages);
    for (const auto& record : table) {
        EXPECT_EQ(record.tryCtx(registry), nullptr);
    }
}

TEST_F(RomComponentsTest, TheSceneRegistersTheRomModulesAfterTheRigidOne) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::InitializeOnce(registry);
    const auto& table = OpenTable(registry);
    std::vector<std::string> names;
    for (const auto& record : table) {
        names.push_back(record.name);
    }
    // Gives the index of a name, or the table size if it is absent. The fatal check on the
    // manager's index catches that case before the offsets are built on it.
    const auto at = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    const auto manager = at("tarvo::rom::hyper::CDynamicSampleMeshBshManager");
    ASSERT_LT(manager, std::ssize(names));
    // The offsets follow from the counts: 15 ROM components fill manager + 1 to manager + 15, and
    // the three Jacobian ones fill + 16 to + 18. Adding a component to either module shifts every
    // later offset here.
    EXPECT_EQ(at(Demangled<CNeuralNetCromDecoderData>()), manager + 1);
    EXPECT_EQ(at("tarvo::TagRomActorFixRigidTransformInSolve"), manager + 15);
    EXPECT_EQ(at("tarvo::rom::CIntermediateRomJacobian"), manager + 16);
    EXPECT_EQ(at("tarvo::rom::CRomJacobianTypes"), manager + 18);
    // Right after the rigid module's last component, right before the scene recorder's first.
    EXPECT_EQ(at(Demangled<CRigidExportParams>()), manager - 1);
    EXPECT_EQ(at(Demangled<CRecordingData>()), manager + 19);
    // Sealing comes last because it sorts the table, and the positions above only mean something
    // in registration order.
    ecs::FinalizeComponentRegistration(registry);
}

// The active basis and the sizes through a staging step that changes the mode count.
TEST_F(RomComponentsTest, StagingAnotherBasisMovesTheSizesAndZeroesTheAmplitudes) {
    CRomLinearBasis basis;
    basis._referenceBasis.Resize(12, 3);
    basis._alternativeBasis.Resize(12, 5);
    // With 3 modes the dof count is 9 and the pose size 10, which is 6 and 7 more than the mode
    // count. Five modes must therefore give 11 and 12, in the properties and in the actor's dof
    // info alike.
    CRomCommonProperties properties{{}, 3, 9, 10, 12};
    CRomModeAmplitudes amplitudes{RomVector(3)};
    CActorDofInfo dofInfo;
    dofInfo.dofsSize = 9;
    dofInfo.poseSize = 10;

    EXPECT_EQ(&basis.ActiveBasis(), &basis._referenceBasis);
    basis._stagingIsAlternative = true;
    EXPECT_EQ(&basis.ActiveBasis(), &basis._referenceBasis) << "staging alone changes nothing";
    // The return value tells the caller that the mode count changed, here from 3 to 5, and that
    // whatever depends on the sizes has to be rebuilt.
    EXPECT_TRUE(rom::ActivateStagedBasis(basis, properties, amplitudes, dofInfo));
    EXPECT_EQ(&basis.ActiveBasis(), &basis._alternativeBasis);
    EXPECT_EQ(properties.numModes, 5);
    EXPECT_EQ(properties.numDofs, 11);
    EXPECT_EQ(properties.numPoseEntries, 12);
    // The full dof count is the row count shared by both bases, so switching between them leaves
    // it at 12.
    EXPECT_EQ(properties.numFullDofs, 12);
    EXPECT_EQ(dofInfo.dofsSize, 11);
    EXPECT_EQ(dofInfo.poseSize, 12);
    ASSERT_EQ(amplitudes.value.Rows(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(amplitudes.value[i], 0.0f);
    }
    // The same count again: nothing to rebuild.
    EXPECT_FALSE(rom::ActivateStagedBasis(basis, properties, amplitudes, dofInfo));
    EXPECT_EQ(properties.numDofs, 11);
}

TEST_F(RomComponentsTest, AnAlternativeOfAnotherRowCountIsRefused) {
    auto& reports = testing::RecordAssertions();
    CRomLinearBasis basis;
    basis._referenceBasis.Resize(12, 3);
    // Both bases have 3 columns, so the row count, 9 against 12, is the only thing that can trip
    // the check.
    basis._alternativeBasis.Resize(9, 3);
    basis._stagingIsAlternative = true;
    basis.ActivateStaged();
    // The assertion is recorded and execution carries on, which lets the test see that the
    // reference basis stays active after the refusal.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "!_stagingIsAlternative || (_alternativeBasis.Rows() == _referenceBasis.Rows())");
    EXPECT_EQ(&basis.ActiveBasis(), &basis._referenceBasis);
}

TEST_F(RomComponentsTest, JacobianProductsMatchADenseReference) {
    rom::CRomJacobian jacobian;
    auto& J = jacobian.GetDense();
    // 37 rows and 11 columns: past the kernels' 8-row groups and 4-row panels.
    const int rows = 37;
    const int cols = 11;
    // 37 is 4 * 8 + 5 and also 9 * 4 + 1, so rows are left over after either grouping and the
    // remainder handling is exercised too.
    J.Resize(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            // Gives small values of both signs without an obvious pattern. For i = 2, j = 1: 17 %
            // 13 = 4, so the entry is 4 - 6 + 0.25 = -1.75.
            J(i, j) = float((i * 7 + j * 3) % 13) - 6.0f + 0.25f * float(j);
        }
    }
    EXPECT_EQ(jacobian.Cols(), cols);
    std::vector<float> reduced(cols);
    std::vector<float> full(rows);
    for (int j = 0; j < cols; ++j) {
        reduced[j] = 0.5f * float(j) - 2.0f;
    }
    for (int i = 0; i < rows; ++i) {
        full[i] = float(i % 5) - 1.5f;
    }
    // Prefilled with 99 so that a product which adds to its output, or skips a row, misses the
    // expected sum. The transposed product below gets the same treatment.
    std::vector<float> y(rows, 99.0f);
    jacobian.Apply({reduced.data(), cols}, {y.data(), rows});
    for (int i = 0; i < rows; ++i) {
        double expected = 0.0;
        for (int j = 0; j < cols; ++j) {
            expected += double(J(i, j)) * reduced[j];
        }
        EXPECT_NEAR(y[i], expected, 1e-4) << i;
    }
    std::vector<float> z(cols, 99.0f);
    jacobian.ApplyTranspose({full.data(), rows}, {z.data(), cols});
    for (int j = 0; j < cols; ++j) {
        double expected = 0.0;
        for (int i = 0; i < rows; ++i) {
            expected += double(J(i, j)) * full[i];
        }
        EXPECT_NEAR(z[j], expected, 1e-4) << j;
    }
}

TEST_F(RomComponentsTest, AJacobianWithoutColumnsWritesNothing) {
    rom::CRomJacobian jacobian;
    jacobian.GetDense().Resize(6, 0);
    EXPECT_EQ(jacobian.Cols(), 0);
    std::vector<float> full(6, 1.0f);
    // The output view has length zero but points at a real float, so a stray write to the first
    // element would show up as a changed value.
    float sentinel = 42.0f;
    jacobian.ApplyTranspose({full.data(), 6}, {&sentinel, 0});
    EXPECT_EQ(sentinel, 42.0f);
}

} // namespace
} // namespace tarvo
