/*
 * Builds soft skinned actors in a fresh scene for each test, then reads the scene's registry to
 * see which components the soft part and its skeleton received. The creation tests start from the
 * pendulum parameters of the fixtures header, change a few fields, create the skeleton through one
 * fixture helper and look up its nested parts. They tell posed energy terms, set on the whole
 * actor, from unposed ones, set on a part, because the two leave different components behind. The
 * refusal tests compare exact messages and check that a failed creation leaves nothing in the
 * scene; the last test checks that destroying the skeleton removes its parts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "skinning/soft_skinned_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using testing::PendulumSkeleton;
using testing::SoftCubeModel;
using testing::SoftCubePart;
using testing::SoftPendulum;

class SoftSkinnedCreationTest : public testing::LogCaptureTest {
protected:
    // The base class is set up first, then the context, then the scene and shape made from that
    // context. The cast is unchecked and is there to reach SceneImpl's registry. A failed
    // assertion in SetUp makes gtest skip the test body, so the tests can take `_cube` as valid.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("soft skinned"));
        Error error;
        _cube = _context->CreateModelShape(SoftCubeModel(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    entt::basic_registry<entt::entity>& Reg() { return _scene->GetRegistry(); }
    // Only the entity half of the handle is kept, so the result has meaning in this scene's
    // registry alone.
    entt::entity EntityOf(ActorHandle handle) { return static_cast<entt::entity>(handle.GetEntityValue()); }

    // The created skeleton, or null with the error's message in `message`.
    Actor* Create(const SoftSkinnedActorParams& params, std::string* message = nullptr,
                  const experimental::ExperimentalSoftSkinnedActorParams& experimental = {}) {
        Error error;
        Actor* actor = experimental::CreateSoftSkinnedActor(_scene, params, experimental, error);
        // Passing `message` makes failure an allowed outcome that the caller must check, and the
        // string is empty on success. Without it, an error is recorded here as a test failure, but
        // the null actor is still returned, so callers assert on the pointer before using it.
        if (message != nullptr) {
            *message = error.IsOK() ? "" : error.GetMessage();
        } else {
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
        return actor;
    }

    entt::entity OnlyPart(Actor* skeleton) {
        Error error;
        const Span<const ActorHandle> parts = skeleton->GetNestedSoftActors(error);
        EXPECT_EQ(parts.size(), 1u);
        // The size check above does not stop the test, so an empty list has to be handled here
        // rather than by reading parts[0]. With several parts the first is returned and the test
        // is already marked failed.
        return parts.empty() ? entt::null : EntityOf(parts[0]);
    }

    // Starts empty and is filled by SetUp; DestroyContext runs on whatever it holds when the
    // fixture goes away. `_scene` is a plain pointer that the fixture does not free.
    std::unique_ptr<Context, void (*)(Context*)> _context{nullptr, DestroyContext};
    SceneImpl* _scene = nullptr;
    ShapeHandle _cube;
};

TEST_F(SoftSkinnedCreationTest, APendulumCarriesItsSoftPartWithPosedTermsAndCouplingBlocks) {
    Actor* skeleton = Create(SoftPendulum(_cube));
    ASSERT_NE(skeleton, nullptr);
    const entt::entity part = OnlyPart(skeleton);
    ASSERT_NE(part, entt::null);
    Error error;
    EXPECT_EQ(std::string(_scene->GetActor(ActorHandle{Reg().get<CSkinnedComposition>(part).articulatedHandle})->GetName()),
              "pendulum");
    // The reverse of EntityOf: a full handle is put together from the scene's handle value and the
    // entity number.
    Actor* partActor = _scene->GetActor(ActorHandle::FromParts(_scene->GetHandle().value, entt::to_integral(part)));
    ASSERT_NE(partActor, nullptr);
    EXPECT_EQ(std::string(partActor->GetName()), "pendulum/soft_0");
    EXPECT_TRUE(partActor->IsNestedSoftActor());
    EXPECT_EQ(partActor->GetArticulatedActor(error).value, skeleton->GetHandle().value);

    const int32_t n = Reg().get<CTetrahedralMesh>(part).mesh->GetNumNodes();
    const int32_t nS = Reg().get<CActorDofInfo>(part).dofsSize;
    const int32_t nA = Reg().get<CActorDofInfo>(EntityOf(skeleton->GetHandle())).dofsSize;
    // Three dofs for each node of the whole mesh, so the nodes held on the top face are counted
    // too. The skeleton's single dof is its one revolute joint.
    EXPECT_EQ(nS, 3 * n);
    EXPECT_EQ(nA, 1);
    // The inner parentheses are needed: without them the preprocessor would split the macro's
    // argument at the commas of the template list. The part's own gravity, inertia and stress are
    // all off in SoftCubePart, so the TagUse tags found here come from the posed terms.
    EXPECT_TRUE((Reg().all_of<TagSoftSkinnedActor, TagUseGravity, TagUseInertia, TagUseStress, CNodePositions,
                              CSoftSkinnedUnposedSnle, CSkinnedInteractionSnle, CSoftSkinnedJacobianRest,
                              CSoftSkinnedJacobianDynamic, CSoftSkinnedAssemblyScratchMemory,
                              skinned::SkinnedVelocitySlices, skinned::CSkinnedHessianTurn>(part)));
    // The TagUse tags are also set for unposed terms, as the next test shows, so these flags are
    // what identifies a term as posed.
    const CSkinnedEnergy& energy = Reg().get<CSkinnedEnergy>(part);
    EXPECT_TRUE(energy.hasGravity && energy.hasInertia && energy.hasStress);
    for (const int32_t size : {Reg().get<skinned::SkinnedVelocity<TimeStep::Current>>(part).Size(),
                               Reg().get<skinned::SkinnedVelocity<TimeStep::Previous>>(part).Size(),
                               Reg().get<skinned::SkinnedVelocity<TimeStep::StageStart>>(part).Size()}) {
        EXPECT_EQ(size, 3 * n);
    }
    // The stresses are measured on the posed positions.
    const auto& posed = Reg().get<CSkinnedDisplacement<TimeStep::Current>>(part);
    // Addresses are compared, not values: the stress reference must view the posed displacement
    // itself, and a copy with equal numbers would fail.
    EXPECT_EQ(Reg().get<CStressDisplacementRef>(part).data, posed.Data());
    // With all three terms posed, the unposed system exists beside the part's main one but is not
    // handed to the solver; only CActorSnle is.
    EXPECT_FALSE(Reg().get<CSoftSkinnedUnposedSnle>(part).useInSolver);
    EXPECT_TRUE(Reg().get<CActorSnle>(part).useInSolver);

    const auto& interaction = Reg().get<CSkinnedInteractionSnle>(part);
    ASSERT_EQ(interaction.residuals.size(), 2u);
    EXPECT_EQ(interaction.residuals[skinned::kSoftIdx].values.Rows(), nS);
    EXPECT_EQ(interaction.residuals[skinned::kArticulatedIdx].values.Rows(), nA);
    ASSERT_EQ(interaction.dresiduals.size(), 2u);
    // std::get throws if the variant holds another type, so this also checks that the coupling
    // blocks are dense. Their shapes mirror each other: nS x 1 for the soft rows and 1 x nS for
    // the skeleton's row.
    const auto& soft = std::get<Matrix<float, -1, -1>>(interaction.dresiduals[skinned::kSoftIdx].matrix);
    const auto& articulated = std::get<Matrix<float, -1, -1>>(interaction.dresiduals[skinned::kArticulatedIdx].matrix);
    EXPECT_EQ(soft.Rows(), nS);
    EXPECT_EQ(soft.Cols(), nA);
    EXPECT_EQ(articulated.Rows(), nA);
    EXPECT_EQ(articulated.Cols(), nS);
    // Each off-diagonal piece views the other's matrix.
    ASSERT_TRUE(interaction.dresiduals[skinned::kSoftIdx].symmetricPair.has_value());
    ASSERT_TRUE(interaction.dresiduals[skinned::kArticulatedIdx].symmetricPair.has_value());
    EXPECT_EQ(std::get<3>(*interaction.dresiduals[skinned::kSoftIdx].symmetricPair).Data(), articulated.Data());
    EXPECT_EQ(std::get<3>(*interaction.dresiduals[skinned::kArticulatedIdx].symmetricPair).Data(), soft.Data());

    // The rest Jacobian is one identity block a node; a full part's dynamic Jacobian is block
    // diagonal and its dynamic scratch empty.
    const auto& rest = Reg().get<CSoftSkinnedJacobianRest>(part).value;
    ASSERT_EQ(rest.Rows(), 3 * n);
    for (int32_t i = 0; i < n; ++i) {
        for (int k = 0; k < 9; ++k) {
            // Each node owns nine consecutive floats, and entries 0, 4 and 8 are the diagonal of
            // its 3 x 3 block. For node 2 the ones are therefore at 18, 22 and 26. The assertion
            // stops at the first wrong entry instead of reporting thousands.
            ASSERT_EQ(rest.Data()[9 * i + k], k % 4 == 0 ? 1.0f : 0.0f) << "node " << i << " entry " << k;
        }
    }
    const auto& dynamic = Reg().get<CSoftSkinnedJacobianDynamic>(part);
    EXPECT_TRUE(std::holds_alternative<VariantJacobian::MatrixBlockDiag>(dynamic._value));
    EXPECT_EQ(dynamic.Rows(), 3 * n);
    const auto& scratch = Reg().get<CSoftSkinnedAssemblyScratchMemory>(part);
    // The product is zero if either dimension is, so the check does not depend on which one is
    // left empty.
    EXPECT_EQ(scratch.dynamicBlock.Rows() * scratch.dynamicBlock.Cols(), 0);
    EXPECT_EQ(scratch.skeletonBlock.Rows(), 3 * n);
    EXPECT_EQ(scratch.skeletonBlock.Cols(), nA);
    // The part collides through its own boundary, partitioned by the skinning.
    EXPECT_TRUE((Reg().all_of<TagSkinnedContact, CContactPartitions, CSkinnedContactSnle>(part)));
    // The skeleton gets this component when softAttachLinks is given, and SoftPendulum leaves that
    // list empty.
    EXPECT_FALSE(Reg().all_of<CSoftAttachmentLinks>(EntityOf(skeleton->GetHandle())));
}

TEST_F(SoftSkinnedCreationTest, WithoutPosedTermsAPartGetsNoPosedBlockJacobiansOrScratch) {
    SoftSkinnedActorParams params = SoftPendulum(_cube);
    // Turning off all posed terms is accepted only because the part gets unposed ones below; with
    // neither kind, creation is refused, as the "no energy term" case checks.
    params.hasGravity = params.hasInertia = params.hasStress = false;
    // Unposed inertia and stress only: accepted, kept on the part.
    params.softParams[0].hasInertia = true;
    params.softParams[0].hasStress = true;
    Actor* skeleton = Create(params);
    ASSERT_NE(skeleton, nullptr);
    const entt::entity part = OnlyPart(skeleton);
    EXPECT_TRUE((Reg().all_of<TagSoftSkinnedActor, CSkinnedComposition, CNodePositions, TagUseInertia, TagUseStress>(part)));
    // any_of under EXPECT_FALSE means that not one of these may be present. Even the unposed
    // system is absent: it accompanies posed terms, and a part with unposed terms alone does
    // without it.
    EXPECT_FALSE((Reg().any_of<CSoftSkinnedUnposedSnle, CSkinnedInteractionSnle, CSoftSkinnedJacobianRest,
                               CSoftSkinnedJacobianDynamic, CSoftSkinnedAssemblyScratchMemory,
                               skinned::SkinnedVelocity<TimeStep::Current>, skinned::SkinnedVelocitySlices>(part)));
    const CSkinnedEnergy& energy = Reg().get<CSkinnedEnergy>(part);
    EXPECT_FALSE(energy.hasGravity || energy.hasInertia || energy.hasStress);
    // Unposed stress keeps measuring the part's own displacement.
    EXPECT_EQ(Reg().get<CStressDisplacementRef>(part).data,
              (Reg().get<CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>>(part).Data()));
}

TEST_F(SoftSkinnedCreationTest, UnposedAndPosedInertiaTogetherArePossibleOnlyOneAtATime) {
    SoftSkinnedActorParams params = SoftPendulum(_cube);
    // Only inertia changes sides here. Gravity and stress stay posed, which is why
    // CSoftSkinnedUnposedSnle is still expected at the end while the posed velocities, which
    // belong to posed inertia, are not.
    params.hasInertia = false;
    params.softParams[0].hasInertia = true;
    Actor* skeleton = Create(params);
    ASSERT_NE(skeleton, nullptr);
    const entt::entity part = OnlyPart(skeleton);
    EXPECT_TRUE(Reg().all_of<TagUseInertia>(part));
    EXPECT_FALSE(Reg().get<CSkinnedEnergy>(part).hasInertia);
    EXPECT_FALSE((Reg().any_of<skinned::SkinnedVelocity<TimeStep::Current>, skinned::SkinnedVelocitySlices>(part)));
    EXPECT_TRUE(Reg().all_of<CSoftSkinnedUnposedSnle>(part));
}

// The part made by hand: a soft actor held by its shape's constrained nodes, on a skeleton.
TEST_F(SoftSkinnedCreationTest, APartsOwnGravityIsRefusedFirstAndTermsCannotBeBothPosedAndUnposed) {
    struct Case {
        bool partGravity, partInertia, partStress;
        const char* message;
    };
    const Case cases[] = {
        {true, false, false, "Soft skinned actor cannot use unposed gravity"},
        // Both conflicts and gravity: gravity is reported.
        {true, true, true, "Soft skinned actor cannot use unposed gravity"},
        {false, true, false, "Soft skinned actor cannot use both posed and unposed inertia"},
        {false, false, true, "Soft skinned actor cannot use both posed and unposed stress"},
    };
    for (const Case& c : cases) {
        Error error;
        Actor* skeleton = _scene->CreateArticulatedActor(PendulumSkeleton(), error);
        ASSERT_NE(skeleton, nullptr) << error.GetMessage();
        SoftActorParams soft = SoftCubePart(_cube);
        soft.hasGravity = c.partGravity;
        soft.hasInertia = c.partInertia;
        soft.hasStress = c.partStress || (!c.partGravity && !c.partInertia);
        experimental::ExperimentalSoftActorParams experimental;
        experimental.useRecentering = false;
        Actor* actor = experimental::CreateSoftActor(_scene, soft, experimental, error);
        ASSERT_NE(actor, nullptr) << error.GetMessage();
        // Applies the cube's constrained nodes to the actor. A skinned part must have such
        // conditions or be a ROM without rigid dofs.
        actor->AddShapeBoundaryConditions(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const entt::entity part = EntityOf(actor->GetHandle());
        SoftSkinnedActorParams params;
        params.hasInertia = true;
        // Posed inertia is on in every row, so a row conflicts on inertia exactly when the part
        // has it too. Posed stress follows the row, so the last row conflicts on stress alone, and
        // the second row has gravity and both conflicts at once.
        params.hasStress = c.partStress;
        skinned::InitSkinnedActor(Reg(), part, params, true, skeleton->GetHandle(), error);
        EXPECT_EQ(std::string(error.IsOK() ? "" : error.GetMessage()), c.message);
        // Refused before anything is added.
        EXPECT_FALSE((Reg().any_of<CSkinnedComposition, TagSoftSkinnedActor>(part)));
        // Both actors are removed so that each row starts without those of the row before.
        _scene->DestroyActor(actor->GetHandle());
        _scene->DestroyActor(skeleton->GetHandle());
    }
}

TEST_F(SoftSkinnedCreationTest, ParametersAreCheckedInOrderBeforeAnythingIsMade) {
    Error shapeError;
    // The same cube without its top face held. The shape itself is valid, so the error appears
    // only when a part is made from it in the last row.
    ModelData free = SoftCubeModel(2, false);
    const ShapeHandle unheld = _context->CreateModelShape(free, shapeError);
    ASSERT_TRUE(shapeError.IsOK());
    struct Case {
        const char* name;
        std::function<void(SoftSkinnedActorParams&)> change;
        const char* message;
    };
    // Each row breaks fresh, valid parameters and names the one message expected. "link0" clashes
    // because PendulumSkeleton gives its first link that name. The part with gravity also has
    // inertia and stress both posed and unposed, yet gravity is what gets reported. A rotation
    // component of 2e-6 is refused while a later test has 5e-7 accepted, so the tolerance lies
    // between them. The NaN row matters because every ordered comparison with NaN is false, which
    // a plain "larger than the tolerance" test would let through.
    const Case cases[] = {
        {"same name as a link", [](auto& p) { p.softParams[0].name = "link0"; }, "Duplicate nested actor local name."},
        {"slash", [](auto& p) { p.softParams[0].name = "a/b"; },
         "Nested actor local name must not contain '/', '\\', or embedded NUL characters."},
        {"short attachments",
         [](auto& p) {
             // Two parts against one attachment entry: the list has to be empty or match the parts
             // in number.
             p.softParams.push_back(p.softParams[0]);
             p.softAttachLinks.push_back("link0");
         },
         "SoftSkinnedActorParams::softAttachLinks must be empty or 1-to-1 with softParams."},
        {"empty attachment", [](auto& p) { p.softAttachLinks.push_back(""); },
         "SoftSkinnedActorParams::softAttachLinks entries must be non-empty."},
        {"unknown attachment", [](auto& p) { p.softAttachLinks.push_back("elbow"); },
         "SoftSkinnedActorParams::softAttachLinks entry does not match any skeleton link local name."},
        {"part gravity with every term on",
         [](auto& p) { p.softParams[0].hasGravity = p.softParams[0].hasInertia = p.softParams[0].hasStress = true; },
         "Must disable gravity for underlying soft skinned actors."},
        {"no energy term",
         [](auto& p) { p.hasGravity = p.hasInertia = p.hasStress = false; },
         "Each underlying soft skinned actor must have at least one energy term enabled: gravity, inertia or stress "
         "on the SoftSkinnedActorParams (posed), or inertia or stress on its SoftActorParams (unposed)."},
        {"rotation off by 2e-6", [](auto& p) { p.softParams[0].worldFromLocal.rotation.x = 2e-6f; },
         "SoftActorParams::worldFromLocal must be identity for nested soft actors of a soft-skinned actor; the soft "
         "actor's shape must be defined directly in the articulated actor's reference frame."},
        {"NaN translation", [](auto& p) { p.softParams[0].worldFromLocal.translation[1] = NAN; },
         "SoftActorParams::worldFromLocal must be identity for nested soft actors of a soft-skinned actor; the soft "
         "actor's shape must be defined directly in the articulated actor's reference frame."},
        {"all joints Hard", [](auto& p) { p.skeletonParams.joints[0].type = ArticulatedJointType::Hard; },
         "A soft-skinned actor cannot be bound to a zero-DOF skeleton (all joints are Hard)."},
        {"subsampling without a skin shape",
         [](auto& p) {
             // The skin is present but its shape stays unset, so the actor is not blended and
             // subsampling settings have nothing to apply to.
             p.skeletonParams.skin.emplace();
             p.skeletonParams.skin->boundarySubsampling.emplace();
         },
         "Do not pass skin subsampling settings to non-blended soft skinned actor"},
        {"skin without blending data", [this](auto& p) {
             p.skeletonParams.skin.emplace();
             Error e;
             // SoftCubeModel fills in a mesh, bone weights and constrained nodes but no blending
             // data, so the shape can be made and is refused only as a skin.
             ModelData skin = SoftCubeModel();
             p.skeletonParams.skin->shape = _context->CreateModelShape(skin, e);
         },
         "Blended skin shape carries no blending data."},
        {"not a tetrahedral shape", [](auto& p) { p.softParams[0].shape = ShapeHandle{}; }, "Invalid soft shape."},
        // Found only once the part exists: everything made so far is taken back.
        {"part without constrained nodes", [&](auto& p) { p.softParams[0].shape = unheld; },
         "Soft skinned actor must have Dirichlet boundary conditions or it must be a ROM with no rigid dofs"},
    };
    for (const Case& c : cases) {
        SoftSkinnedActorParams params = SoftPendulum(_cube);
        c.change(params);
        std::string message;
        EXPECT_EQ(Create(params, &message), nullptr) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        // Actors and stored actor components are counted separately, so a half-built skeleton,
        // link or part would show up in either count. This also guarantees an empty scene for the
        // next row.
        EXPECT_EQ(_scene->GetNumActors(), 0) << c.name;
        EXPECT_EQ(Reg().storage<CActorInterface>().size(), 0u) << c.name;
    }
    std::string message;
    experimental::ExperimentalSoftSkinnedActorParams two;
    // Two entries for one part. The other tests pass none, which is the other accepted count.
    two.experimentalSoftParams.resize(2);
    EXPECT_EQ(Create(SoftPendulum(_cube), &message, two), nullptr);
    EXPECT_EQ(message, "Unexpected number of experimental soft actor params. Expected one for each soft actor or zero.");
    Error error;
    // Called directly, since the Create helper passes the fixture's scene.
    EXPECT_EQ(experimental::CreateSoftSkinnedActor(nullptr, SoftPendulum(_cube), {}, error), nullptr);
    EXPECT_EQ(std::string(error.GetMessage()), "Null scene pointer.");
}

TEST_F(SoftSkinnedCreationTest, UnnamedPartsTakeTheFirstFreeIndexAndANearIdentityFrameIsMadeExact) {
    SoftSkinnedActorParams params = SoftPendulum(_cube);
    params.skeletonParams.name.clear();
    params.softParams.push_back(params.softParams[0]);
    params.softParams.push_back(params.softParams[0]);
    // The third part claims "soft_1" explicitly, and that name is reserved although it comes later
    // in the list. The first unnamed part takes soft_0; the second finds soft_1 taken and moves on
    // to soft_2.
    params.softParams[2].name = "soft_1";
    // Close enough to identity to be accepted. The stored frame must then be the exact identity,
    // not this value.
    params.softParams[1].worldFromLocal.rotation.y = 5e-7f;
    Actor* skeleton = Create(params);
    ASSERT_NE(skeleton, nullptr);
    Error error;
    const Span<const ActorHandle> parts = skeleton->GetNestedSoftActors(error);
    ASSERT_EQ(parts.size(), 3u);
    const char* expected[] = {"unnamed_articulation/soft_0", "unnamed_articulation/soft_2",
                              "unnamed_articulation/soft_1"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(_scene->GetActor(parts[i])->GetName()), expected[i]);
    }
    const TransformRT& frame = Reg().get<CRootTransform>(EntityOf(parts[1])).worldFromLocal;
    EXPECT_EQ(frame.rotation.y, 0.0f);
    EXPECT_EQ(frame.rotation.w, 1.0f);
}

TEST_F(SoftSkinnedCreationTest, AnAttachedPartIsRebuiltOnItsLinkAlone) {
    SoftSkinnedActorParams params = SoftPendulum(_cube);
    params.skeletonParams = PendulumSkeleton(2);
    // The cube's own skinning puts every node on bone 0, so finding index 1 everywhere below
    // proves that the weights were rebuilt for the attached link and not kept from the shape.
    params.softAttachLinks.push_back("link1");
    Actor* skeleton = Create(params);
    ASSERT_NE(skeleton, nullptr);
    const entt::entity part = OnlyPart(skeleton);
    const SkinningData& skinning = Reg().get<CArticulatedSkinningData>(part).skinningData;
    const size_t n = size_t(Reg().get<CTetrahedralMesh>(part).mesh->GetNumNodes());
    // With one weight per node, entry v of both arrays belongs to node v, which the loop below
    // relies on.
    EXPECT_EQ(skinning.weightsPerNode, 1);
    ASSERT_EQ(skinning.indices.size(), n);
    for (size_t v = 0; v < n; ++v) {
        EXPECT_EQ(skinning.indices[v], 1);
        EXPECT_EQ(skinning.weights[v], 1.0f);
    }
    // The link names given at creation are stored on the skeleton as link indices, one for each
    // part: "link1" becomes 1.
    const auto& links = Reg().get<CSoftAttachmentLinks>(EntityOf(skeleton->GetHandle())).softAttachLinks;
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], 1);
}

TEST_F(SoftSkinnedCreationTest, DestroyingTheSkeletonDestroysItsParts) {
    SoftSkinnedActorParams params = SoftPendulum(_cube);
    params.softParams.push_back(params.softParams[0]);
    // The first part stays unnamed, so the two local names differ; duplicate names would be
    // refused.
    params.softParams[1].name = "second";
    Actor* skeleton = Create(params);
    ASSERT_NE(skeleton, nullptr);
    Error error;
    const Span<const ActorHandle> listed = skeleton->GetNestedSoftActors(error);
    // The span only views handles stored elsewhere, so they are copied while the skeleton is
    // alive; they are looked up again after it is destroyed.
    const std::vector<ActorHandle> parts(listed.begin(), listed.end());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(_scene->GetNumActors(), 4); // a link, the skeleton, two parts
    // A step joins the skeleton and its parts in one compound first.
    _scene->Step(0.002);
    // Only the skeleton is destroyed by name. The count falling from 4 to 0 shows that its link
    // and both parts go with it, and the old part handles must then resolve to null.
    _scene->DestroyActor(skeleton->GetHandle());
    EXPECT_EQ(_scene->GetNumActors(), 0);
    for (const ActorHandle part : parts) {
        EXPECT_EQ(_scene->GetActor(part), nullptr);
    }
}

} // namespace
} // namespace tarvo
