/*
 * Checks how the simulation components are registered, what their defaults are, and how their
 * descriptions copy them, then runs two functions on small hand-made data. The registration test
 * builds its own registry and compares the resulting storage ids with a fixed list. The
 * description tests fill an object, copy it through its type info and compare fields. The
 * remaining tests scatter prescribed values into a pose vector and invalidate an actor's step
 * history, checking the effect in place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/storage_ids.h"
#include "utils/reflection_checks.h"

#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture_attributes.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// ---- registration

TEST(SimulationModuleTest, RegistersItsTypesInOrder) {
    // The component registry is set up first, the module adds its types to it, and finalization
    // closes the sequence before any id or record is read.
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    simulation::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);

    const std::vector<entt::id_type> ids = testing::StorageIds(registry);
    // The comparison is between whole vectors, so position counts as well as membership. A newly
    // registered type needs its entry here at the place where it is registered.
    const std::vector<entt::id_type> expected = {
        entt::type_id<CActorConvergenceWeights>().hash(),
        entt::type_id<CActorDofInfo>().hash(),
        entt::type_id<CDirichletBC<float>>().hash(),
        entt::type_id<CDofOffset>().hash(),
        entt::type_id<CDofPositionsBC>().hash(),
        entt::type_id<CExternalForces>().hash(),
        entt::type_id<CMassMatrix>().hash(),
        entt::type_id<CLumpedMassMatrix>().hash(),
        entt::type_id<CTetrahedralElementMassMatrix>().hash(),
        entt::type_id<CTriangularElementMassMatrix>().hash(),
        entt::type_id<CSimulationParams>().hash(),
        entt::type_id<TagGlobalDofsChanged>().hash(),
        entt::type_id<TagUseContact>().hash(),
        entt::type_id<TagUseGravity>().hash(),
        entt::type_id<TagUseInertia>().hash(),
        entt::type_id<TagUseNewtonEulerInertia>().hash(),
        entt::type_id<TagUseStress>().hash(),
    };
    EXPECT_EQ(ids, expected);

    // Only the weights and the external forces are described, and both are captured.
    std::vector<std::string> described;
    // Types without a description have a null reflectionInfo and are skipped. Names are collected
    // in record order, so the final comparison also fixes the order of the two described types.
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
        if (record.reflectionInfo != nullptr) {
            described.push_back(record.name);
            EXPECT_NE(record.reflectionInfo->GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()),
                      nullptr);
        }
    }
    EXPECT_EQ(described, (std::vector<std::string>{"tarvo::CActorConvergenceWeights", "tarvo::CExternalForces"}));
    // A tag still gets a record, but its getComponent is unset, so code walking the records has to
    // test it before calling it.
    const auto* tag = ecs::TryGetComponentTypeInfo(registry, entt::type_id<TagUseStress>().hash());
    ASSERT_NE(tag, nullptr);
    EXPECT_FALSE(tag->getComponent);
}

TEST(SimulationModuleTest, ComponentDefaults) {
    CActorConvergenceWeights weights;
    // Default weights hold no memory, yet they already carry the default allocator for a later
    // resize. The isValid flag starts false, which separates weights never computed from usable
    // ones.
    EXPECT_EQ(weights.values.Rows(), 0);
    EXPECT_EQ(weights.values.Data(), nullptr);
    EXPECT_EQ(weights.values.GetAllocator(), GetDefaultAllocator());
    EXPECT_FALSE(weights.isValid);

    // The per-element matrices: 4 nodes x 3 DOFs, 3 nodes x 3 DOFs.
    EXPECT_EQ(sizeof(CTetrahedralElementMassMatrix::ElementMatrix), 12 * 12 * sizeof(float));
    // Equality with the bare float count means the matrix stores its entries inline with no header
    // or padding: 9 * 9 = 81 floats here, 144 for the tetrahedron.
    EXPECT_EQ(sizeof(CTriangularElementMassMatrix::ElementMatrix), 9 * 9 * sizeof(float));

    const CSimulationParams params;
    EXPECT_EQ(params.linearSolver.solverType, LinearSolverType::Auto);
    EXPECT_EQ(params.linearSolver.preconditionerType, PreconditionerType::PerActor);
    EXPECT_EQ(params.linearSolver.maxIter, -1);
    EXPECT_EQ(params.integrationMethod, IntegrationMethod::BackwardEuler);
}

TEST(SimulationModuleTest, ExternalForcesRoundTripThroughTheirDescription) {
    CExternalForces forces;
    forces.dofs = {4, 1};
    forces.forces = {2.5f, -1.0f};
    const RIdidive::TypeInfo& info = CExternalForces::GetTypeInfo();
    EXPECT_STREQ(info._nameWithNamespace, "tarvo::CExternalForces");
    CExternalForces copy;
    // Set takes the source first and the destination second. The destination starts default
    // constructed, so its arrays must take on both size and contents, with the unsorted order 4, 1
    // kept.
    info.Set(&forces, &copy);
    EXPECT_EQ(copy.dofs, forces.dofs);
    EXPECT_EQ(copy.forces, forces.forces);
}

// The scene's solver settings are described once, nested records and enums included.
TEST(SimulationModuleTest, SolverSettingsRoundTripThroughTheirDescription) {
    // An entry joins a type info with the qualified name and enumerator names expected from it.
    testing::ExpectReflectedEnums({
        {RIdidiveTypeTraits<IntegrationMethod>::GetTypeInfo(), "tarvo::IntegrationMethod",
         {"BackwardEuler", "BDF2", "BDF3", "DIRK22", "DIRK23", "DIRK33", "SymplecticDIRK12", "SymplecticDIRK22"}},
        {RIdidiveTypeTraits<CoulombFrictionModel>::GetTypeInfo(), "tarvo::CoulombFrictionModel",
         {"C1Regularized", "CinfRegularized"}},
    });
    // Field names are compared in order, so reordering the members of SolverParams shows up here
    // as well as renaming them. For the larger nested record just the number of fields is checked.
    EXPECT_EQ(testing::ReflectedFieldNames(RIdidiveTypeTraits<SolverParams>::GetTypeInfo()),
              (std::vector<std::string>{"nonLinearSolver", "linearSolver", "integrationMethod", "experimentalEval"}));
    EXPECT_EQ(testing::ReflectedFieldNames(RIdidiveTypeTraits<NonLinearSolverParams>::GetTypeInfo()).size(), 22u);

    // The fields set below sit at three depths, from integrationMethod directly in SolverParams
    // down to jointFriction two records further in, so one Set on the outer type has to carry
    // nested records along.
    SolverParams params;
    params.nonLinearSolver.solverType = NonLinearSolverType::SR1;
    params.nonLinearSolver.lineSearchType = LineSearchType::WolfeStrong;
    // 0.25 is exact in binary, so the copy can be compared with plain equality.
    params.nonLinearSolver.maxElapsedTimeSeconds = 0.25;
    params.linearSolver.solverType = LinearSolverType::LDLT;
    params.integrationMethod = IntegrationMethod::DIRK33;
    params.experimentalEval.fittedSaturationHessian.jointFriction = true;
    params.experimentalEval.frictionModel = CoulombFrictionModel::CinfRegularized;
    SolverParams copy;
    RIdidiveTypeTraits<SolverParams>::GetTypeInfo().Set(&params, &copy);
    EXPECT_EQ(copy.nonLinearSolver.solverType, NonLinearSolverType::SR1);
    EXPECT_EQ(copy.nonLinearSolver.lineSearchType, LineSearchType::WolfeStrong);
    EXPECT_EQ(copy.nonLinearSolver.maxElapsedTimeSeconds, 0.25);
    EXPECT_EQ(copy.linearSolver.solverType, LinearSolverType::LDLT);
    EXPECT_EQ(copy.integrationMethod, IntegrationMethod::DIRK33);
    EXPECT_TRUE(copy.experimentalEval.fittedSaturationHessian.jointFriction);
    EXPECT_EQ(copy.experimentalEval.frictionModel, CoulombFrictionModel::CinfRegularized);
}

// ---- prescribed pose values

TEST(SetDirichletBCsTest, ScattersPoseValues) {
    // Index i of poseIndices goes with index i of poseValues, and the indices need not be sorted:
    // pose[2] becomes 1, pose[0] becomes 2 and pose[5] becomes 3, while the other four entries
    // keep their values.
    CDirichletBC<float> dirichlet;
    dirichlet.poseIndices = {2, 0, 5};
    dirichlet.poseValues = {1.0f, 2.0f, 3.0f};
    std::vector<float> pose = {10, 11, 12, 13, 14, 15, 16};
    // The view does not own its memory, so writes land directly in the vector, which must outlive
    // the view and not be resized meanwhile.
    SetDirichletBCs(dirichlet, Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(
                                   pose.data(), int32_t(pose.size())));
    EXPECT_EQ(pose, (std::vector<float>{2, 11, 1, 13, 14, 3, 16}));

    // With no indices there is nothing to scatter, and the pose keeps the result of the first
    // call.
    const CDirichletBC<float> none;
    SetDirichletBCs(none, Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(
                              pose.data(), int32_t(pose.size())));
    EXPECT_EQ(pose, (std::vector<float>{2, 11, 1, 13, 14, 3, 16}));
}

// ---- step history

TEST(InvalidateActorStepHistoryTest, ClearsHistoryAndRequestsOneWidening) {
    Registry registry;
    const entt::entity actor = registry.create();
    auto& history = registry.emplace<CIntegrationRigidStates>(actor);
    history.prevSteps.resize(2);
    auto& bounds = registry.emplace<CConservativeStepBounds>(actor);
    // Cleared first, so that finding it true afterwards proves the call set it.
    bounds.needsNextStepRelaxation = false;

    InvalidateActorStepHistory(registry, actor);
    EXPECT_TRUE(history.prevSteps.empty());
    EXPECT_TRUE(bounds.needsNextStepRelaxation);

    // A second call before the next step asks for nothing more: one flag, applied once.
    InvalidateActorStepHistory(registry, actor);
    EXPECT_TRUE(bounds.needsNextStepRelaxation);
    EXPECT_TRUE(history.prevSteps.empty());
}

TEST(InvalidateActorStepHistoryTest, ActorWithoutBoundsOnlyLosesItsHistory) {
    Registry registry;
    const entt::entity actor = registry.create();
    // This history is of another component type than in the test above, and the same function has
    // to empty it too.
    auto& history = registry.emplace<CIntegrationDisplacementSlices>(actor, 3);
    history.prevSteps.emplace_back(3);
    InvalidateActorStepHistory(registry, actor);
    EXPECT_TRUE(history.prevSteps.empty());
    // Asking a const registry for a storage returns null if it was never created, whereas the
    // non-const call would create it. The null therefore shows that the invalidation looked for
    // bounds without adding a storage for them.
    const Registry& constRegistry = registry;
    EXPECT_EQ(constRegistry.storage<CConservativeStepBounds>(), nullptr);
}

} // namespace
} // namespace tarvo
