// The asynchronous contacts of a skinned-contact actor into its own contact block.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "tarvo_core/contact/contact_jac.h"

#include "contact/tarvo_contact_response.h"
#include "skinning/tarvo_skinned_contact_assembly.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;
using Registry = entt::basic_registry<entt::entity>;

// Starts from all zeros and sets lane i of row i, so the fourth lane of each row stays zero.
Rows Identity() {
    Rows r{};
    for (size_t i = 0; i < 3; ++i) {
        r[i][i] = 1.0f;
    }
    return r;
}

// A skinned-contact actor in an island of 12 dofs, touching a static ground. Its contact samples'
// Jacobians map each sample onto one node's three dofs with a factor.
class SkinnedContactTest : public ::testing::Test {
protected:
    // The body runs after the member initializers below, so the three entities already exist here.
    // The 12 dofs are four nodes of three dofs. Friction is zero, which leaves a force along the
    // contact normal alone; the tests can then compare one z component per contact.
    SkinnedContactTest() {
        ContactParams params;
        params.penaltyCoefficient = 1e4f;
        params.penaltySmoothingHalfDistance = 0.004f;
        params.coulombFrictionCoefficient = 0.0f;
        registry.emplace<ContactParams>(actor, params);
        registry.emplace<ContactParams>(ground, params);
        registry.emplace<TagStaticActor>(ground);
        registry.emplace<CIslandDofInfo>(island).dofsSize = 12;
        // The weights differ from sample to sample, so a contact that took the weight of its
        // position in the pair, or of another sample, would change the expected residual.
        samples.weights = {0.5f, 2.0f, 1.0f};
        samples.positions.resize(3);
    }

    // A pair whose contacts are the given samples at the given depths (negative inside), sample s
    // on node node[s] with the Jacobian factor.
    ActiveCollision& AddPair(const std::vector<int>& sampleIndices, const std::vector<float>& depths,
                             const std::vector<int>& nodes, float factor) {
        // Only slot 0 of the two Jacobians is filled; slot 1 stays as constructed. The entry is
        // moved into the actor's Jacobian list and the pair refers to it by index, so both lists
        // have to grow together.
        CollJacEntry entry;
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        ContactJac& jac = (*entry._jac)[0];
        const int n = int(sampleIndices.size());
        jac.Resize(false, false, 3, 3, n);
        for (int k = 0; k < n; ++k) {
            for (int c = 0; c < 3; ++c) {
                jac.RowIndices(k)[c] = 3 * nodes[size_t(k)] + c;
                for (int r = 0; r < 3; ++r) {
                    // Values are stored dof by dof: entry 3 * c + r is component r of dof c. With
                    // node 1 and factor 2 the indices are 3, 4, 5 and the values 2 on the
                    // diagonal, so a z force reaches dof 5 alone, doubled.
                    jac.RowValues(k)[3 * c + r] = c == r ? factor : 0.0f;
                }
            }
        }
        jac.CompressIndices();
        jacobians.value.push_back(std::move(entry));
        ActiveCollision& pair = collisions.value.emplace_back();
        pair.collider = ground;
        // Taken after the push, so it names the entry just added: 0 for the first pair, 1 for the
        // second.
        pair.ownJacobianIndex = int32_t(jacobians.value.size()) - 1;
        for (int k = 0; k < n; ++k) {
            pair.result.sampleIndices.push_back(sampleIndices[size_t(k)]);
            // The ground surface is z = 0 with its gradient along +z, so the z position and the
            // signed distance are the same number. Stage start and current state are equal, which
            // means no motion over the stage. The sample normal points along -z, against the
            // gradient.
            pair.result.colliderPositions.push_back({0, 0, depths[size_t(k)]});
            pair.result.stageStartPositions.push_back({0, 0, depths[size_t(k)]});
            pair.result.sdfInfo.distances.push_back(depths[size_t(k)]);
            pair.result.sdfInfo.gradients.push_back({0, 0, 1});
            pair.result.stageStartSdfInfo.distances.push_back(depths[size_t(k)]);
            pair.result.stageStartSdfInfo.gradients.push_back({0, 0, 1});
            pair.result.sampleNormals.push_back({0, 0, -1});
        }
        // One rotation per pair and not per contact, so a pair without samples gets one as well.
        pair.result.colliderRotations.push_back(Identity());
        pair.result.stageStartColliderRotations.push_back(Identity());
        return pair;
    }

    // The defaults are an actor that is not queried and a derivative in 3 x 3 blocks; blocks =
    // false asks for the scalar sparse matrix instead.
    void Assemble(const AssemblyParams& params, bool query = false, bool blocks = true) {
        AssembleAsyncSkinnedContact(params, blocks, entt::get<TagSkinnedContact>,
                                    ecs::OptionalTag<TagQueryActiveContacts>(query), registry, actor,
                                    ecs::CtxGlobal<const CSimulationParams>(simulation), collisions, member,
                                    integrator, samples, info, jacobians, snle);
    }

    // The normal force of one contact at that depth, as the response computes it.
    float NormalForce(float depth) {
        // Repeats the geometry of AddPair for a single contact and uses the same pair parameters
        // and stage step size. A test must therefore set stageStepSize before it calls this. The
        // result carries neither the sample weight nor the Jacobian factor; the caller multiplies
        // them in.
        ActiveCollision probe;
        probe.result.sampleIndices.push_back(0);
        probe.result.colliderPositions.push_back({0, 0, depth});
        probe.result.stageStartPositions.push_back({0, 0, depth});
        probe.result.sdfInfo.distances.push_back(depth);
        probe.result.sdfInfo.gradients.push_back({0, 0, 1});
        probe.result.stageStartSdfInfo.distances.push_back(depth);
        probe.result.stageStartSdfInfo.gradients.push_back({0, 0, 1});
        probe.result.sampleNormals.push_back({0, 0, -1});
        probe.result.colliderRotations.push_back(Identity());
        CollisionResponseResult response;
        // The response is sized with the same three flags that the call below receives; of the
        // results only the force is read.
        response.Resize(1, false, true, false);
        ContactEvalConfig config;
        config.usePaddedThreshold = true;
        config.checkNormalAlignment = true;
        ComputeCollisionResponseRange<GradTarget::CurrentState>(Interval<int>{0, 1}, probe.result,
                                                                GetContactPairParams(registry, actor, ground), config,
                                                                integrator.stageStepSize, false, true, false, response);
        return response.force[0][2];
    }

    // Members are initialized in the order of declaration. The registry has to come first, then
    // the entities, because the component references and the member info below are made from them.
    Registry registry;
    entt::entity actor = registry.create();
    entt::entity ground = registry.create();
    entt::entity island = registry.create();
    CSimulationParams simulation;
    // Where the contact graph finds them.
    CActiveCollisions<ContactType::Async, TimeStep::Current>& collisions =
        registry.emplace<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor);
    CIslandMemberInfo member{island, false};
    CTimeIntegratorState integrator;
    CContactSamples<TimeStep::Current> samples{0};
    CColliderInfo info;
    CCollJacs<CollRole::Colliding>& jacobians = registry.emplace<CCollJacs<CollRole::Colliding>>(actor);
    CSkinnedContactSnle snle;
};

AssemblyParams Everything() {
    AssemblyParams p;
    p.assembleObjective = true;
    p.assembleResidual = true;
    p.assembleDResidual = true;
    return p;
}

// The flag and the objective are preset to values that an assembly with contacts would replace.
// Afterwards the flag is cleared, yet the objective is still 5, so a reader has to check
// useInSolver before it uses the objective.
TEST_F(SkinnedContactTest, PairsWithoutSamplesLeaveTheBlockOutOfTheSolve) {
    AddPair({}, {}, {}, 1.0f);
    snle.objective = 5.0;
    snle.useInSolver = true;
    Assemble(Everything());
    EXPECT_FALSE(snle.useInSolver);
    EXPECT_TRUE(snle.residuals.empty());
    EXPECT_TRUE(snle.dresiduals.empty());
    EXPECT_EQ(snle.objective, 5.0);
}

TEST_F(SkinnedContactTest, ContactsGoThroughTheActorsOwnJacobiansOnly) {
    // Set before both Assemble and NormalForce, since the two forces are comparable only at the
    // same step size.
    integrator.stageStepSize = 0.01f;
    // An empty pair first: still visited, adds nothing.
    AddPair({}, {}, {}, 1.0f);
    // Sample 0 lies 2 mm deep on node 1, sample 1 lies 1 mm deep on node 3; nodes 0 and 2 must
    // receive nothing.
    AddPair({0, 1}, {-0.002f, -0.001f}, {1, 3}, 2.0f);
    Assemble(Everything(), true);
    ASSERT_TRUE(snle.useInSolver);
    ASSERT_EQ(snle.residuals.size(), 1u);
    ASSERT_EQ(snle.dresiduals.size(), 1u);
    const auto& residual = snle.residuals[0].values;
    ASSERT_EQ(residual.Rows(), 12);
    // Residual = -w J^T F: sample 0 (weight 0.5) on node 1, sample 1 (weight 2) on node 3.
    const float f0 = NormalForce(-0.002f);
    const float f1 = NormalForce(-0.001f);
    // Without a positive force the residual comparison would pass on zeros, and with equal forces
    // it could not tell the two depths apart.
    ASSERT_GT(f0, f1);
    ASSERT_GT(f1, 0.0f);
    for (int i = 0; i < 12; ++i) {
        // Dof 5 is the z dof of node 1 and dof 11 that of node 3. Weight times factor gives 0.5 *
        // 2 = 1 and 2 * 2 = 4, so the entries are -f0 and -4 f1.
        const float expected = i == 5 ? -0.5f * 2.0f * f0 : (i == 11 ? -2.0f * 2.0f * f1 : 0.0f);
        EXPECT_NEAR(residual[i], expected, 1e-3f * std::abs(f0)) << i;
    }
    EXPECT_GT(snle.objective, 0.0);
    // The derivative covers only nodes 1 and 3 (3 x 3 blocks).
    const auto& hessian = std::get<0>(snle.dresiduals[0].matrix);
    // Twelve dofs make four block rows. Each contact touches one node, so no block couples two
    // nodes and just the diagonal blocks of nodes 1 and 3 exist.
    EXPECT_EQ(hessian.BlockRows(), 4);
    EXPECT_EQ(hessian.NumBlocks(), 2);
    // Queried: each pair keeps its forces per unit area.
    EXPECT_TRUE(collisions.value[0].result.forcePerUnitArea.empty());
    ASSERT_EQ(collisions.value[1].result.forcePerUnitArea.size(), 2u);
    // The stored force is the plain response: neither the weight 0.5 nor the factor 2 is in it.
    EXPECT_NEAR(collisions.value[1].result.forcePerUnitArea[0][2], f0, 1e-3f * f0);
}

TEST_F(SkinnedContactTest, OnlyTheResidualBuildsNoDerivativeAndUnqueriedActorsKeepNoForces) {
    AddPair({2}, {-0.002f}, {0}, 1.0f);
    AssemblyParams residual;
    residual.assembleResidual = true;
    Assemble(residual);
    // The derivative entry exists even when it was not asked for, in block form and without
    // blocks.
    ASSERT_EQ(snle.dresiduals.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<OwningBlockSparseMatrix<3>>(snle.dresiduals[0].matrix));
    EXPECT_EQ(std::get<0>(snle.dresiduals[0].matrix).NumBlocks(), 0);
    // Sample 2 has weight 1 and sits on node 0, whose z dof is 2. The force pushes along +z, out
    // of the ground, and the residual takes the opposite sign.
    EXPECT_LT(snle.residuals[0].values[2], 0.0f);
    EXPECT_TRUE(collisions.value[0].result.forcePerUnitArea.empty());
    // The island grew: the residual follows its dof count.
    registry.get<CIslandDofInfo>(island).dofsSize = 15;
    // Assembles into the same block again, so a residual kept at its former size would still have
    // 12 rows.
    Assemble(residual);
    EXPECT_EQ(snle.residuals[0].values.Rows(), 15);
    // Scalar derivative on request.
    Assemble(Everything(), false, false);
    // The same entry held a block matrix until now; the variant has to change its alternative.
    EXPECT_TRUE(std::holds_alternative<OwningSparseMatrix>(snle.dresiduals[0].matrix));
}

} // namespace
} // namespace tarvo
