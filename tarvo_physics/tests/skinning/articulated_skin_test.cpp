/*
 * Tests the skin of an articulated body: a surface or tetrahedral mesh whose nodes follow weighted
 * links. The helpers build a chain of links, skin weights and a mesh, the fixture turns them into
 * an actor in a fresh scene, and the tests read the actor's components straight from the scene
 * registry. The numeric tests share one scheme: set a pose, run a state pipeline, then compare the
 * stored Jacobians with central differences of skinned positions. A pose change has to be followed
 * by the matching pipeline call before displacements or Jacobians are read. Other tests cover
 * refused input, face subsampling, contact partitions and untouched output, the last by filling
 * buffers with marker values first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "testing/context_fixtures.h"
#include "testing/skin_meshes.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_stages.h"
#include "contact/tarvo_contact.h"
#include "shape/tarvo_shape.h"
#include "deformable/tarvo_contact_sample_positions.h"
#include "actor/tarvo_discretization.h"
#include "scene/tarvo_scene_impl.h"
#include "articulated/tarvo_articulated_skin.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

// The axis is z for whichever type is asked for, so a Revolute joint made here turns in the xy
// plane. The offset places the joint in the parent link's frame; the default of zero puts it at
// the parent's origin.
ArticulatedJointParams Joint(ArticulatedJointType type, Vec3 offset = {}) {
    ArticulatedJointParams joint;
    joint.type = type;
    joint.axis = {0.0f, 0.0f, 1.0f};
    joint.parentLinkFromJoint.translation = offset;
    return joint;
}

ArticulatedLinkParams Link(int32_t parent) {
    ArticulatedLinkParams link;
    link.parentLink = parent;
    link.mass = 1.0f;
    const float i = 1.0f / 600.0f; // a 0.1 m cube of 1 kg
    // A cube's inertia is m * s * s / 6, here 1 * 0.01 / 6 = 1/600. The six numbers are one
    // triangle of the symmetric matrix, row by row, so the diagonal sits at places 0, 3 and 5 and
    // the products of inertia are zero.
    link.momentOfInertia = NdArray<float, 6>{i, 0.0f, 0.0f, i, 0.0f, i};
    return link;
}

ArticulatedActorParams Chain(const std::vector<ArticulatedJointParams>& joints) {
    return testing::ChainOf(joints, [](int32_t parent) { return Link(parent); });
}

// Per node its (bone, weight) slots, weightsPerNode of them.
SkinningData Weights(int32_t perNode, const std::vector<std::vector<std::pair<int, float>>>& nodes) {
    SkinningData data;
    data.weightsPerNode = perNode;
    for (const auto& slots : nodes) {
        for (int32_t k = 0; k < perNode; ++k) {
            // A node with fewer slots than perNode is padded with bone 0 at weight 0, which keeps
            // both arrays at nodes * perNode entries; slots past perNode are dropped. With perNode
            // = 2, {{0, 1.0f}} becomes bones 0, 0 and weights 1, 0.
            const bool has = size_t(k) < slots.size();
            data.indices.push_back(has ? slots[size_t(k)].first : 0);
            data.weights.push_back(has ? slots[size_t(k)].second : 0.0f);
        }
    }
    return data;
}

// Two links, each node skinned by its x: x = 0 to link 0, x = 0.2 to link 1, between both.
SkinningData ByX(const MeshData& mesh) {
    std::vector<std::vector<std::pair<int, float>>> nodes;
    for (size_t v = 0; v < mesh.coordinates.size() / 3; ++v) {
        const float x = mesh.coordinates[3 * v];
        // The clamp holds t in 0..1 for nodes outside the 0.2 m box, so no weight can become
        // negative.
        const float t = std::clamp(x / 0.2f, 0.0f, 1.0f);
        // The two weights sum to 1. At x = 0 they are 1 and 0, at x = 0.1 they are 0.6 and 0.4,
        // and at x = 0.2 they are 0.2 and 0.8, so link 0 keeps a share in every node. Link 1 is
        // listed at x = 0 too, but with weight 0, which the partition tests rely on.
        nodes.push_back({{0, 1.0f - 0.8f * t}, {1, 0.8f * t}});
    }
    return Weights(2, nodes);
}

// A dof increment away from the rest pose: the Free root's translation and rotation, then the
// revolute joint's angle.
const std::vector<float> kDelta = {0.02f, -0.01f, 0.03f, 0.2f, -0.1f, 0.3f, 0.5f};

// Gives each test its own context and scene, with helpers that work on the entity of a skinned
// actor. The helpers go through the registry and the pipeline functions rather than stepping the
// scene, so a test decides exactly which state is refreshed and when.
class ArticulatedSkinTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("skins"));
    }

    Registry& Reg() { return _scene->GetRegistry(); }

    // Builds a mesh shape carrying the skin weights, attaches it to the params as the skin and
    // creates the actor. Returns entt::null when creation fails, so callers check for it before
    // touching components. Both params and mesh are taken by value because they are changed here.
    entt::entity Create(ArticulatedActorParams params, MeshData mesh, const SkinningData& skinning,
                        ActorBoundaryElementType type = ActorBoundaryElementType::P1Q3,
                        std::optional<BoundarySubsamplingParams> subsampling = std::nullopt) {
        Error error;
        // The weights have to be on the mesh before the shape is made from it, since the actor
        // receives them through the shape handle alone.
        mesh.skinning = skinning;
        params.skin.emplace();
        params.skin->shape = _context->CreateMeshShape(mesh, error);
        params.skin->boundaryElementType = type;
        params.skin->boundarySubsampling = subsampling;
        Actor* actor = _scene->CreateArticulatedActor(params, error);
        // EXPECT rather than ASSERT, because a fatal gtest assertion can't be used in a function
        // that returns a value; the null return carries the failure to the caller instead.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor == nullptr ? entt::null : static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // The current skinned world positions of the skin's nodes (identity actor root).
    std::vector<float> Positions(entt::entity e) {
        const entt::entity self[] = {e};
        // Refreshes the skinned displacement from the body's present state. Without this call u
        // would still describe the pose of the last refresh.
        articulated::compound::UpdateDerivedStatePipeline(Reg(), Span<const entt::entity>(self));
        const auto& skinning = Reg().get<CArticulatedSkinningData>(e);
        const auto& u = Reg().get<CSkinnedDisplacement<TimeStep::Current>>(e).value;
        std::vector<float> p(size_t(u.Rows()));
        for (int32_t i = 0; i < u.Rows(); ++i) {
            // The component stores displacements from the reference position, so the reference is
            // added back. With an identity actor root the actor's frame is the world frame and the
            // sum is a world position.
            p[size_t(i)] = skinning.referencePositions[i] + u[i];
        }
        return p;
    }

    // The pose moved by the dof increment (a Lie increment for the Free root).
    void SetPose(entt::entity e, const std::vector<float>& base, const std::vector<float>& delta) {
        // The new pose is computed from base and not from the pose the actor holds. Calls with the
        // same base therefore don't add up, which lets the difference loops step to +h and -h
        // around one fixed pose.
        const auto& tables = Reg().get<CArticulatedBodyShape>(e).shape->GetTables();
        const auto& poseInfo = Reg().get<CArticulatedJointPoseInfo>(e).value;
        const size_t L = tables.linkParents.size();
        // Sized by the pose, not by the increment: a Free root's rotation is held as a quaternion
        // in the pose but moves by three numbers in the increment, so the two vectors differ in
        // length.
        std::vector<float> next(base.size());
        const Span<const ArticulatedJointType> types(tables.jointTypes.data(), L);
        const Span<const ArticulatedPoseInfo> infos(poseInfo.data(), L);
        articulated::AddLieDeltaToReducedPose(
            types, Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(), L), infos,
            articulated::ConstPoseVector(base.data(), int32_t(base.size())),
            articulated::ConstPoseVector(delta.data(), int32_t(delta.size())),
            articulated::PoseVector(next.data(), int32_t(next.size())));
        // Adding the increment in float arithmetic can leave the quaternion slightly off unit
        // length, and a non-unit quaternion would bring scale into the link transforms.
        articulated::NormalizeQuaternions(types, infos, articulated::PoseVector(next.data(), int32_t(next.size())));
        Error error;
        articulated::compound::SetArticulatedBodyPose(Reg(), e, Span<const float>(next.data(), next.size()), error);
        // A failure here ends SetPose alone; the calling test runs on, with the failure recorded.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    std::vector<float> CurrentPose(entt::entity e) {
        const auto& pose = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(e).value;
        // Returns a copy, so the saved pose stays as it was while later SetPose calls change the
        // component.
        return std::vector<float>(pose.Data(), pose.Data() + pose.Rows());
    }

    void UpdateJacobians(entt::entity e) {
        const entt::entity self[] = {e};
        articulated::compound::UpdateJacobiansStatePipeline<TimeStep::Current>(Reg(), Span<const entt::entity>(self));
    }

    // A Free root and a revolute link 0.1 m along x, its skin (a 0.2 m box) skinned by x, moved to
    // a pose away from the rest one, with its Jacobians at that pose.
    entt::entity PosedTwoLinks(bool tetrahedral) {
        const ArticulatedActorParams params =
            Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute, {0.1f, 0.0f, 0.0f})});
        // Both meshes fill the same box, x from 0 to 0.2 and y and z from -0.05 to 0.05, so the
        // tests can expect the same behaviour of either. The tetrahedral one is split in two along
        // x.
        const MeshData mesh = tetrahedral ? testing::SkinTetMesh({2, 1, 1}, {0.2f, 0.1f, 0.1f}, {0.0f, -0.05f, -0.05f})
                                          : testing::SkinTriMesh({0.0f, -0.05f, -0.05f}, {0.2f, 0.05f, 0.05f});
        const entt::entity e = Create(params, mesh, ByX(mesh));
        if (e != entt::null) {
            // The pose goes first, because the Jacobians are evaluated at whatever pose the body
            // holds when the pipeline runs. Leaving the rest pose matters: there the link frames
            // are aligned, and a mix-up of frames could go unnoticed.
            SetPose(e, CurrentPose(e), kDelta);
            UpdateJacobians(e);
        }
        return e;
    }

    testing::ContextPtr _context;
    // Obtained from _context in SetUp; the fixture doesn't delete it.
    SceneImpl* _scene = nullptr;
};

TEST_F(ArticulatedSkinTest, SkinComponentsAndTheBoneDerivativePattern) {
    // Node 0 is skinned by links 4 and 1, in that order; the rest by link 0.
    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute),
                                           Joint(ArticulatedJointType::Revolute), Joint(ArticulatedJointType::Revolute),
                                           Joint(ArticulatedJointType::Revolute)});
    params.worldFromRoot.translation = {0.3f, -0.2f, 0.5f};
    // The quaternion is given as x, y, z, w, so this is a turn of 0.5 rad about z. A root that is
    // both moved and turned makes the world frame and the actor's frame give different numbers in
    // the checks below.
    params.worldFromRoot.rotation = Quaternion{0.0f, 0.0f, std::sin(0.25f), std::cos(0.25f)};
    const MeshData mesh = testing::SkinTriMesh({-0.05f, -0.05f, -0.05f}, {0.05f, 0.05f, 0.05f});
    std::vector<std::vector<std::pair<int, float>>> nodes(mesh.coordinates.size() / 3, {{0, 1.0f}});
    nodes[0] = {{4, 0.5f}, {1, 0.5f}};
    const entt::entity e = Create(params, mesh, Weights(2, nodes));
    ASSERT_NE(e, entt::null);
    Registry& reg = Reg();

    const auto& simplicial = reg.get<CSimplicialMesh>(e).mesh;
    // The three mesh components are expected to share one mesh object, not to hold equal copies.
    EXPECT_EQ(simplicial.get(), reg.get<CSurfaceMesh>(e).mesh.get());
    EXPECT_EQ(simplicial.get(), reg.get<CTriangularMesh>(e).mesh.get());
    EXPECT_TRUE((reg.all_of<TagSkinnedContact, CSkinnedContactSnle, CContactPartitions, CFemSurfaceDiscretization,
                            CFemSurfaceDiscretizationLite, TagUseContact>(e)));
    // No subsampling was asked for, so there must be no list of active faces.
    EXPECT_FALSE(reg.any_of<CActiveBoundaryFaces>(e));

    const auto& skinning = reg.get<CArticulatedSkinningData>(e);
    ASSERT_EQ(skinning.skinningTransform.perVertexBones[0].size(), 2u);
    // The slots were given as bone 4, then bone 1. They are expected back in ascending bone order,
    // which also keeps the column indices of the sparse rows below ascending.
    EXPECT_EQ(skinning.skinningTransform.perVertexBones[0][0].bone, 1);
    EXPECT_EQ(skinning.skinningTransform.perVertexBones[0][1].bone, 4);
    const auto& bones = skinning.positionsWrtBones;
    for (int r = 0; r < 3; ++r) {
        std::vector<int> cols(bones._idx.data() + bones._ptr[size_t(r)], bones._idx.data() + bones._ptr[size_t(r) + 1]);
        // Each bone owns six columns, 6 * bone to 6 * bone + 5, so bone 1 gives 6..11 and bone 4
        // gives 24..29. The three rows are node 0's x, y and z, and each must list both bones.
        EXPECT_EQ(cols, (std::vector<int>{6, 7, 8, 9, 10, 11, 24, 25, 26, 27, 28, 29})) << r;
    }
    EXPECT_EQ(skinning.positionsWrtDofs.Rows(), 3 * 8);
    // Ten dofs: six for the Free root and one for each of the four Revolute joints. The 24 rows
    // are three for each of the cube's eight nodes.
    EXPECT_EQ(skinning.positionsWrtDofs.Cols(), 10);

    // At the creation pose every node sits at the root link's transform applied to its
    // reference position; the displacement is that, in the actor's root frame, less the reference.
    const TransformRT& root = reg.get<CRootTransform>(reg.get<CGroupMembers>(e).actors[0]).worldFromLocal;
    const TransformRT& actorRoot = reg.get<CRootTransform>(e).worldFromLocal;
    const auto& links = reg.get<CArticulatedLinkTransforms<TimeStep::Current>>(e).value;
    std::vector<float> skinned(24);
    // Node 0 is blended from links 4 and 1, yet the root link's transform is expected for it as
    // well: the joints have no offset and are at rest, so the five link frames coincide.
    skinning.skinningTransform.Transform(Span<const TransformRT>(links.data(), links.size()),
                                         DSkinningTransform::ConstVector(skinning.referencePositions.Data(), 24),
                                         DSkinningTransform::Vector(skinned.data(), 24), Span<const int>());
    const auto& u = reg.get<CSkinnedDisplacement<TimeStep::Current>>(e).value;
    for (int v = 0; v < 8; ++v) {
        const Vec3 ref{skinning.referencePositions[3 * v], skinning.referencePositions[3 * v + 1],
                       skinning.referencePositions[3 * v + 2]};
        const Vec3 want = root.TransformPoint(ref);
        const Vec3 local = actorRoot.Inverse().TransformPoint(want);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(skinned[size_t(3 * v + k)], want[k], 1e-5f) << v << " " << k;
            // The reference is in the actor's root frame, so the world position is brought back
            // into that frame before subtracting. Subtracting in world space would mix the root's
            // own move and turn into the displacement.
            EXPECT_NEAR(u[3 * v + k], local[k] - ref[k], 1e-5f) << v << " " << k;
        }
    }
}

TEST_F(ArticulatedSkinTest, SkinSetUpFailuresAndSubsampling) {
    const MeshData cube = testing::SkinTriMesh({0, 0, 0}, {0.1f, 0.1f, 0.1f});
    const SkinningData all(Weights(1, std::vector<std::vector<std::pair<int, float>>>(8, {{0, 1.0f}})));
    struct Case {
        const char* name;
        SkinningData skinning;
        std::optional<BoundarySubsamplingParams> subsampling;
        const char* message;
    };
    SkinningData shortData = all;
    shortData.indices.Resize(7);
    shortData.weights.Resize(7);
    SkinningData outside = all;
    // The chain built for these cases has a single link, so 0 is the only valid bone.
    outside.indices[3] = 2;
    BoundarySubsamplingParams tooDense;
    tooDense.subsamplingDensity = 1.5f;
    BoundarySubsamplingParams nan;
    // NaN compares false with both limits, so a check written as "below 0 or above 1" would let it
    // through; this case holds the density check to rejecting it.
    nan.subsamplingDensity = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"a bone past the links", outside, std::nullopt, "Skinning data refers to a bone outside the skeleton."},
        {"density 1.5", all, tooDense, "Boundary subsampling density must be between 0 and 1."},
        {"density NaN", all, nan, "Boundary subsampling density must be between 0 and 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData mesh = cube;
        mesh.skinning = c.skinning;
        Error error;
        ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Free)});
        params.skin.emplace();
        params.skin->shape = _context->CreateMeshShape(mesh, error);
        // The shape itself must be accepted in each case, so the refusal is known to come from
        // creating the actor.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        params.skin->boundarySubsampling = c.subsampling;
        const int before = _scene->GetNumActors();
        EXPECT_EQ(_scene->CreateArticulatedActor(params, error), nullptr);
        EXPECT_STREQ(error.GetMessage(), c.message);
        // A refused actor must leave nothing behind, so the scene's count has to be the same as
        // before the attempt.
        EXPECT_EQ(_scene->GetNumActors(), before);
    }

    // Skin data that does not cover the mesh's nodes is refused before it is read (shapes from
    // model files are checked before this; a shape made by hand is not).
    {
        const entt::entity robot = Create(Chain({Joint(ArticulatedJointType::Free)}), cube, all);
        ASSERT_NE(robot, entt::null);
        Error meshError;
        MeshData bare = cube;
        bare.skinning.reset();
        const ShapeHandle handle = _context->CreateMeshShape(bare, meshError);
        ASSERT_TRUE(meshError.IsOK()) << meshError.GetMessage();
        // A plain shape without weights is made first to borrow its mesh. The faulty weights are
        // then attached to a shape built directly, so that InitSkinnedMesh is the code that meets
        // them.
        const auto* made = dynamic_cast<const TriangularMeshShape*>(testing::Impl(_context).GetShapeSharedPtr(handle).get());
        ASSERT_NE(made, nullptr);
        // The cube has eight nodes with one slot each. The first entry has seven indices and seven
        // weights, the second seven indices but eight weights, so arrays that disagree with each
        // other are covered as well.
        for (const SkinningData& bad : {shortData, [&] {
                 SkinningData d = all;
                 d.indices.Resize(7);
                 return d;
             }()}) {
            MeshShapeAttachments attachments;
            attachments.skinning = std::make_shared<const SkinningData>(bad);
            const auto shape = std::make_shared<const TriangularMeshShape>(made->GetMesh(), attachments, nullptr);
            Error error;
            InitSkinnedMesh(Reg(), robot, robot, shape, error);
            EXPECT_STREQ(error.GetMessage(), "Skinning data does not match the skin mesh's node count.");
        }
    }

    // Density 1 keeps every face; density 0 is accepted and keeps faces for contact sampling.
    for (const float density : {1.0f, 0.0f}) {
        BoundarySubsamplingParams subsampling;
        subsampling.subsamplingDensity = density;
        const entt::entity e = Create(Chain({Joint(ArticulatedJointType::Free)}), cube, all,
                                      ActorBoundaryElementType::P1Q3, subsampling);
        ASSERT_NE(e, entt::null);
        // The list of active faces exists only for a density below 1. Its absence stands for "use
        // every face", so at density 1 there is nothing to store.
        EXPECT_EQ(Reg().all_of<CActiveBoundaryFaces>(e), density < 1.0f) << density;
    }

    // 100 boundary faces at six points each, whatever the subsampling.
    const MeshData bar = testing::SkinTetMesh({12, 1, 1}, {1.2f, 0.1f, 0.1f}, {});
    const SkinningData barWeights(Weights(1, std::vector<std::vector<std::pair<int, float>>>(bar.coordinates.size() / 3, {{0, 1.0f}})));
    for (const float density : {1.0f, 0.5f}) {
        BoundarySubsamplingParams subsampling;
        subsampling.subsamplingDensity = density;
        const entt::entity e =
            Create(Chain({Joint(ArticulatedJointType::Free)}), bar, barWeights, ActorBoundaryElementType::P1Q6, subsampling);
        ASSERT_NE(e, entt::null);
        // The sample array keeps its full size of 100 * 6 = 600 at density 0.5 as well, so a
        // sample's index doesn't depend on which faces are kept.
        EXPECT_EQ(Reg().get<CContactSamples<TimeStep::Current>>(e).positions.size(), 600u);
        EXPECT_EQ(Reg().all_of<CActiveUniqueNodes>(e), density < 1.0f);
    }
}

// positionsWrtDofs against central differences of the skinned positions, for a tetrahedral and a
// triangular skin over two links; then the partitions by the links' dofs.
TEST_F(ArticulatedSkinTest, SkinJacobianMatchesCentralDifferencesAndPartitionsFollowTheLinks) {
    for (const bool tetrahedral : {true, false}) {
        SCOPED_TRACE(tetrahedral);
        const entt::entity e = PosedTwoLinks(tetrahedral);
        ASSERT_NE(e, entt::null);
        const std::vector<float> pose = CurrentPose(e);
        const auto& S = Reg().get<CArticulatedSkinningData>(e).positionsWrtDofs;
        const int32_t D = S.Cols();
        ASSERT_EQ(D, 7);
        const int32_t rows = S.Rows();
        // A copy, taken before the loop starts changing the pose, so the values compared are those
        // of the base pose.
        std::vector<float> analytic(S.Data(), S.Data() + S.Size());
        // The central difference has an error that shrinks with h squared, but a much smaller step
        // would be lost in float rounding: an error of 1e-8 in a position already becomes 5e-6
        // once divided by 2h = 0.002.
        constexpr float h = 1e-3f;
        float largest = 0.0f;
        float worst = 0.0f;
        for (int32_t k = 0; k < D; ++k) {
            std::vector<float> delta(size_t(D), 0.0f);
            delta[size_t(k)] = h;
            SetPose(e, pose, delta);
            const std::vector<float> plus = Positions(e);
            delta[size_t(k)] = -h;
            SetPose(e, pose, delta);
            const std::vector<float> minus = Positions(e);
            for (int32_t r = 0; r < rows; ++r) {
                const float fd = (plus[size_t(r)] - minus[size_t(r)]) / (2.0f * h);
                // The matrix is stored row by row, so coordinate r and dof k meet at r * D + k.
                // With D = 7, row 2 and dof 6 are at 20.
                const float a = analytic[size_t(r * D + k)];
                largest = std::max(largest, std::abs(a));
                worst = std::max(worst, std::abs(fd - a));
            }
        }
        // Gives the relative bound below a real scale: with a largest entry above 0.05, the
        // allowed error is at least 5e-5, which leaves room for rounding.
        EXPECT_GT(largest, 0.05f);
        EXPECT_LT(worst, 1e-3f * largest);

        // Link 0 moves dofs 0..5 and link 1 dofs 0..6: samples whose nodes all hang on link 0
        // alone form one partition, the others another.
        const auto& partitions = Reg().get<CContactPartitions>(e).partitions;
        std::vector<std::vector<int>> keys;
        for (const ContactPartition& p : partitions) {
            const auto& d = std::get<IndexGroupsDescriptor>(p.descriptors.at(0)).indices;
            keys.emplace_back(d.begin(), d.end());
        }
        // The order of the partitions is checked along with their content: the one for link 0
        // alone comes first.
        EXPECT_EQ(keys, (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6}}));
    }
}

// The skinning partitions of a triangular skin over two links whose dof lists are set by hand:
// the six samples of the x = 0 face hang on link 0 alone, the other thirty on both links. A
// sample's dofs are kept as their runs up to four runs; five or more make it depend on the whole
// robot; a sample without a weighted link gets no dofs.
TEST_F(ArticulatedSkinTest, SkinningPartitionsGroupSamplesByTheirLinksDofRuns) {
    struct Case {
        const char* name;
        std::vector<int> link0;
        std::vector<int> link1;
        bool onlyLink0;  // every weight of link 1 set to 0
        bool noWeights;  // every weight set to 0
        std::vector<std::pair<std::vector<int>, int>> partitions; // dofs and sample count, sorted
    };
    // The dof lists are made up and go past the robot's seven dofs, as the runs are what counts.
    // In the first case link 0 has the runs 0-1, 5-6 and 10-11, and link 1 adds 15, 20 and 30,
    // making six, so those samples get 0..6. In the second, 0-1, 5-6, 10-11 and 15 make four and
    // are kept.
    const std::vector<Case> cases = {
        {"three runs stay, six become the robot", {0, 1, 5, 6, 10, 11}, {15, 20, 30}, false, false,
         {{{0, 1, 2, 3, 4, 5, 6}, 30}, {{0, 1, 5, 6, 10, 11}, 6}}},
        {"four runs stay", {0, 1, 5, 6}, {10, 11, 15}, false, false,
         {{{0, 1, 5, 6}, 6}, {{0, 1, 5, 6, 10, 11, 15}, 30}}},
        {"a link without dofs adds none", {}, {6}, false, false, {{{}, 6}, {{6}, 30}}},
        {"one link skins everything", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6}, true, false,
         {{{0, 1, 2, 3, 4, 5}, 36}}},
        {"no weighted link", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6}, false, true, {{{}, 36}}},
    };
    const ArticulatedActorParams params =
        Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute, {0.1f, 0.0f, 0.0f})});
    const MeshData mesh = testing::SkinTriMesh({0.0f, -0.05f, -0.05f}, {0.2f, 0.05f, 0.05f});
    const SkinningData byX = ByX(mesh);
    const entt::entity e = Create(params, mesh, byX);
    ASSERT_NE(e, entt::null);
    const std::vector<entt::entity> links = Reg().get<CGroupMembers>(e).actors;
    ASSERT_EQ(links.size(), 2u);
    // The box has 12 triangles with three samples each. Two triangles lie at x = 0, giving 6
    // samples; the other ten each touch x = 0.2, where link 1 has weight, giving 30.
    ASSERT_EQ(GetCollisionSampleNodes(Reg(), e).size(), 36u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reg().get<CArticulatedRigidJacobian>(links[0]).dofs = c.link0;
        Reg().get<CArticulatedRigidJacobian>(links[1]).dofs = c.link1;
        SkinningData& data = Reg().get<CArticulatedSkinningData>(e).skinningData;
        for (size_t k = 0; k < data.weights.size(); ++k) {
            const bool zero = c.noWeights || (c.onlyLink0 && data.indices[k] == 1);
            // Written afresh from byX for each case, so zeros set by an earlier case don't carry
            // over. The links' indices stay in place, which checks that a link is ignored because
            // of its weight and not because it is absent.
            data.weights[k] = zero ? 0.0f : byX.weights[k];
        }
        // One strategy, hence the single descriptor expected per partition in the loop below.
        const ContactPartitionStrategy skinning[] = {ContactPartitionStrategy::ArticulatedSkinning};
        const std::vector<ContactPartition> partitions =
            InitializeContactPartitions(Reg(), e, e, Span<const ContactPartitionStrategy>(skinning));
        std::vector<std::pair<std::vector<int>, int>> got;
        std::vector<int32_t> samples;
        for (const ContactPartition& p : partitions) {
            ASSERT_EQ(p.descriptors.size(), 1u);
            const auto& d = std::get<IndexGroupsDescriptor>(p.descriptors[0]).indices;
            got.emplace_back(std::vector<int>(d.begin(), d.end()), p.sampleSubset.GetSize());
            samples.insert(samples.end(), p.sampleSubset.GetSubset().begin(), p.sampleSubset.GetSubset().end());
        }
        // Sorting makes the comparison independent of the order in which partitions are found. The
        // expected lists must be sorted the same way, by dofs and then by count, so {0, 1, 2, ...}
        // stands before {0, 1, 5, ...}.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.partitions);
        // Every sample in exactly one partition.
        std::sort(samples.begin(), samples.end());
        std::vector<int32_t> all(36);
        for (int32_t i = 0; i < 36; ++i) {
            all[size_t(i)] = i;
        }
        // The sorted samples must be 0 to 35 exactly. A sample in two partitions would appear
        // twice, and a forgotten one would leave a gap.
        EXPECT_EQ(samples, all);
    }

    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // With no strategy the call must both report an assertion and return an empty list, so the
    // recorder is switched on first to let the test read the report.
    EXPECT_TRUE(InitializeContactPartitions(Reg(), e, e, Span<const ContactPartitionStrategy>()).empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "No strategies for contact partitions");
}

// Slice 0 of the colliding entries against central differences of the samples' collider-frame
// positions, one rotation per sample or one for all; an empty dof list gives blocks without
// entries; slice 1, and entries without samples, are left alone.
TEST_F(ArticulatedSkinTest, CollidingJacobiansMatchCentralDifferences) {
    for (const bool tetrahedral : {true, false}) {
        SCOPED_TRACE(tetrahedral);
        const entt::entity e = PosedTwoLinks(tetrahedral);
        ASSERT_NE(e, entt::null);
        const std::vector<float> pose = CurrentPose(e);
        Registry& reg = Reg();

        // Partition 0 depends on all seven dofs, partition 1 on none. A detection result picks one
        // of them by its partitionIndex.
        std::vector<ContactPartition> list(2);
        list[0].descriptors.emplace_back(IndexGroupsDescriptor{});
        auto& all = std::get<IndexGroupsDescriptor>(list[0].descriptors[0]).indices;
        for (int32_t k = 0; k < 7; ++k) {
            all.push_back(k);
        }
        list[1].descriptors.emplace_back(IndexGroupsDescriptor{});
        const CContactPartitions partitions(std::move(list));

        const std::vector<int> samples = {0, 4, 7, 13};
        const auto rotation = [](int i) {
            const float a = 0.3f + 0.4f * float(i);
            // The axis (0.6, 0, 0.8) has unit length, so this is a proper rotation by the angle
            // 2a. It grows with i, so each sample gets a different frame and a rotation taken from
            // the wrong sample shows up as an error.
            return dmap::RotationRowsFromQuaternion(Quaternion{std::sin(a) * 0.6f, 0.0f, std::sin(a) * 0.8f, std::cos(a)});
        };
        ContactDetectionResult perSample;
        ContactDetectionResult oneForAll;
        ContactDetectionResult noDofs;
        ContactDetectionResult none;
        for (size_t i = 0; i < samples.size(); ++i) {
            perSample.sampleIndices.push_back(samples[i]);
            perSample.colliderRotations.push_back(rotation(int(i)));
            oneForAll.sampleIndices.push_back(samples[i]);
            noDofs.sampleIndices.push_back(samples[i]);
        }
        // One rotation for four samples is the shared form. It uses i = 5, which none of the
        // per-sample rotations use, so the two forms can't be confused.
        oneForAll.colliderRotations.push_back(rotation(5));
        noDofs.colliderRotations.push_back(rotation(5));
        noDofs.partitionIndex = 1;
        CCollJacs<CollRole::Colliding> jacobians;
        // This order fixes the indices used later: entry 0 has a rotation per sample, 1 a shared
        // one, 2 the empty dof list, 3 no samples. The entries point at these local results, which
        // therefore have to outlive them.
        for (const ContactDetectionResult* r : {&perSample, &oneForAll, &noDofs, &none}) {
            CollJacEntry& entry = jacobians.value.emplace_back();
            entry._contactType = 1;
            entry._contact = r;
            entry._jac = std::make_unique<std::array<ContactJac, 2>>();
            for (ContactJac& slice : *entry._jac) {
                slice.Resize(false, false, 1, 1, 1);
                // A marker value. Where 42 is still found afterwards, the set-up did not write.
                slice.values[0] = 42.0f;
            }
        }
        CDofOffset offset;
        // The actor's dofs are placed as if five others came before them, so local dofs 0..6 must
        // appear as columns 5..11.
        offset.dofsOffset = 5;
        const auto setUp = [&] {
            if (tetrahedral) {
                articulated::compound::SetupCollidingJacobians<CFemBoundaryDiscretization>(
                    entt::get_t<TagArticulatedActor>{}, entt::exclude_t<TagBlendedActor>{}, reg.get<CFemBoundaryDiscretization>(e), offset, reg.get<CArticulatedSkinningData>(e),
                    partitions, jacobians);
            } else {
                articulated::compound::SetupCollidingJacobians<CFemSurfaceDiscretization>(
                    entt::get_t<TagArticulatedActor>{}, entt::exclude_t<TagBlendedActor>{}, reg.get<CFemSurfaceDiscretization>(e), offset, reg.get<CArticulatedSkinningData>(e),
                    partitions, jacobians);
            }
        };
        // Runs while the body is still at the base pose, since the blocks are built from the skin
        // Jacobian of that pose; the loop below then moves the body.
        setUp();

        // The samples' world positions at a pose, from the samples the contact pipeline keeps.
        const auto samplePositions = [&] {
            // Called for its side effect of refreshing the displacement; the returned node
            // positions aren't needed.
            Positions(e);
            const auto& u = reg.get<CSkinnedDisplacement<TimeStep::Current>>(e).value;
            // The reference type takes a non-const matrix, so the const has to be cast away,
            // although the displacement is only an input here.
            const CFinalDisplacementRef<TimeStep::Current> displacement(const_cast<Matrix<float, -1, 1>&>(u));
            // Sized for every sample of the skin, because the update fills the samples by their
            // own index; the four wanted ones are picked out afterwards.
            CContactSamples<TimeStep::Current> out(int32_t(reg.get<CContactSamples<TimeStep::Current>>(e).positions.size()));
            if (tetrahedral) {
                UpdateCollisionSamplePositions<CFemBoundaryDiscretization, TimeStep::Current, 3>(
                    entt::get_t<TagUseContact>{}, displacement, reg.get<CFemBoundaryDiscretization>(e), nullptr, out);
            } else {
                UpdateCollisionSamplePositions<CFemSurfaceDiscretization, TimeStep::Current, 3>(
                    entt::get_t<TagUseContact>{}, displacement, reg.get<CFemSurfaceDiscretization>(e), nullptr, out);
            }
            std::vector<Vec3> result;
            for (const int s : samples) {
                result.push_back(out.positions[size_t(s)]);
            }
            return result;
        };
        constexpr float h = 1e-3f;
        float largest = 0.0f;
        float worst = 0.0f;
        for (int32_t k = 0; k < 7; ++k) {
            std::vector<float> delta(7, 0.0f);
            delta[size_t(k)] = h;
            SetPose(e, pose, delta);
            const std::vector<Vec3> plus = samplePositions();
            delta[size_t(k)] = -h;
            SetPose(e, pose, delta);
            const std::vector<Vec3> minus = samplePositions();
            for (size_t i = 0; i < samples.size(); ++i) {
                float d[3];
                for (int c = 0; c < 3; ++c) {
                    d[c] = (plus[i][c] - minus[i][c]) / (2.0f * h);
                }
                for (int which = 0; which < 2; ++which) {
                    const ContactJac& slice = (*jacobians.value[size_t(which)]._jac)[0];
                    float want[3];
                    // The differences are world velocities per unit of dof, while the stored
                    // blocks are in the collider's frame, so the expected value is turned by the
                    // same rotation the detection result held.
                    dmap::RotateRows(rotation(which == 0 ? int(i) : 5), d, want);
                    for (int c = 0; c < 3; ++c) {
                        // A contact's row holds three numbers per dof, one after another: dof k
                        // begins at 3 * k, so the revolute joint, dof 6, is at 18..20.
                        const float got = slice.RowValues(int32_t(i))[3 * k + c];
                        largest = std::max(largest, std::abs(got));
                        worst = std::max(worst, std::abs(got - want[c]));
                    }
                }
            }
        }
        EXPECT_GT(largest, 0.05f);
        EXPECT_LT(worst, 1e-3f * largest);

        for (int which = 0; which < 2; ++which) {
            const ContactJac& slice = (*jacobians.value[size_t(which)]._jac)[0];
            EXPECT_EQ(slice.nContacts, int32_t(samples.size()));
            // The contacts of a partition depend on the same dofs, so one index list serves them
            // all. The values differ from sample to sample and can't be shared, even with one
            // rotation for all.
            EXPECT_TRUE(slice.sharedIndices);
            EXPECT_FALSE(slice.sharedValues);
            ASSERT_EQ(slice.indicesPerRow, 7);
            EXPECT_EQ(std::vector<int>(slice.RowIndices(0), slice.RowIndices(0) + 7),
                      (std::vector<int>{5, 6, 7, 8, 9, 10, 11}));
            EXPECT_TRUE(slice.groupsInitialized);
        }
        const ContactJac& empty = (*jacobians.value[2]._jac)[0];
        // The contacts are still counted without dofs: four rows with no columns, which differs
        // from the untouched entry 3.
        EXPECT_EQ(empty.nContacts, int32_t(samples.size()));
        EXPECT_EQ(empty.valueColsPerRow, 0);
        EXPECT_EQ(empty.indicesPerRow, 0);
        for (const CollJacEntry& entry : jacobians.value) {
            EXPECT_EQ((*entry._jac)[1].values[0], 42.0f);
        }
        // An entry without samples keeps slice 0 as well: the marker and the single contact it was
        // sized with are still there.
        EXPECT_EQ((*jacobians.value[3]._jac)[0].values[0], 42.0f);
        EXPECT_EQ((*jacobians.value[3]._jac)[0].nContacts, 1);
    }
}

// With a subsampled skin only the kept faces' nodes are skinned and differentiated before an
// assembly: their values are those of the whole skin, every other node keeps what it held.
TEST_F(ArticulatedSkinTest, ActiveNodesAloneAreResolved) {
    const MeshData bar = testing::SkinTetMesh({4, 1, 1}, {0.2f, 0.1f, 0.1f}, {0.0f, -0.05f, -0.05f});
    BoundarySubsamplingParams subsampling;
    subsampling.subsamplingDensity = 0.25f;
    const entt::entity e =
        Create(Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute, {0.1f, 0.0f, 0.0f})}),
               bar, ByX(bar), ActorBoundaryElementType::P1Q3, subsampling);
    ASSERT_NE(e, entt::null);
    SetPose(e, CurrentPose(e), kDelta);
    Registry& reg = Reg();
    // Copied by value, because the component is removed below and put back from this copy.
    const CActiveUniqueNodes active = reg.get<CActiveUniqueNodes>(e);
    const std::vector<int> nodes(active.nodes.begin(), active.nodes.end());
    const int32_t numNodes = int32_t(bar.coordinates.size() / 3);
    ASSERT_GT(nodes.size(), 0u);
    // Needs at least one kept node and one left out, or one half of the final comparison would
    // test nothing.
    ASSERT_LT(nodes.size(), size_t(numNodes));

    // The whole skin first, without the list.
    reg.remove<CActiveUniqueNodes>(e);
    UpdateJacobians(e);
    const std::vector<float> positions = Positions(e);
    const auto& S = reg.get<CArticulatedSkinningData>(e).positionsWrtDofs;
    const std::vector<float> jacobian(S.Data(), S.Data() + S.Size());

    reg.emplace<CActiveUniqueNodes>(e, active);
    auto& u = reg.get<CSkinnedDisplacement<TimeStep::Current>>(e).value;
    auto& dofs = reg.get<CArticulatedSkinningData>(e).positionsWrtDofs;
    // Marks both buffers with 7 so that a node skipped by the pipelines can be told from one that
    // was written.
    std::fill(u.Data(), u.Data() + u.Rows(), 7.0f);
    std::fill(dofs.Data(), dofs.Data() + dofs.Size(), 7.0f);
    UpdateJacobians(e);
    const entt::entity self[] = {e};
    articulated::compound::UpdateDerivedStatePipeline(reg, Span<const entt::entity>(self));
    const auto& reference = reg.get<CArticulatedSkinningData>(e).referencePositions;
    const int32_t D = dofs.Cols();
    for (int32_t v = 0; v < numNodes; ++v) {
        const bool listed = std::find(nodes.begin(), nodes.end(), v) != nodes.end();
        for (int r = 0; r < 3; ++r) {
            const int32_t row = 3 * v + r;
            // The position was formed by adding the reference to the displacement, and taking it
            // off again can cost a rounding error, hence the tolerance. The Jacobian entries below
            // were copied unchanged and are compared more strictly.
            EXPECT_NEAR(u[row], listed ? positions[size_t(row)] - reference[row] : 7.0f, 1e-6f) << v;
            for (int32_t k = 0; k < D; ++k) {
                EXPECT_FLOAT_EQ(dofs(row, k), listed ? jacobian[size_t(row * D + k)] : 7.0f) << v << " " << k;
            }
        }
    }
}

// Both state pipelines differentiate the skin at the current link transforms, chained with the
// Jacobian of their own time step; the input pipeline leaves the skin's Jacobians alone.
TEST_F(ArticulatedSkinTest, PipelinesDifferentiateTheSkinAtTheCurrentLinks) {
    const ArticulatedActorParams params =
        Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute, {0.1f, 0.0f, 0.0f})});
    const MeshData mesh = testing::SkinTriMesh({0.0f, -0.05f, -0.05f}, {0.2f, 0.05f, 0.05f});
    const entt::entity e = Create(params, mesh, ByX(mesh));
    ASSERT_NE(e, entt::null);
    // Stage start at the rest pose, the current step away from it.
    const auto& rest = Reg().get<CArticulatedLinkTransforms<TimeStep::Current>>(e).value;
    // Has to be copied before SetPose, because rest is a reference to the current transforms and
    // would follow them to the new pose.
    Reg().get<CArticulatedLinkTransforms<TimeStep::StageStart>>(e).value = rest;
    Reg().get<CArticulatedJointTransforms<TimeStep::StageStart>>(e).value =
        Reg().get<CArticulatedJointTransforms<TimeStep::Current>>(e).value;
    SetPose(e, CurrentPose(e), kDelta);
    const entt::entity self[] = {e};
    const Span<const entt::entity> actors(self);
    auto& skinning = Reg().get<CArticulatedSkinningData>(e);
    const auto values = [](const auto& m) { return std::vector<float>(m.Data(), m.Data() + m.Size()); };

    articulated::compound::UpdateJacobiansStatePipeline<TimeStep::Current>(Reg(), actors);
    const std::vector<float> bonesAtCurrent(skinning.positionsWrtBones._v.begin(), skinning.positionsWrtBones._v.end());
    const std::vector<float> dofsAtCurrent = values(skinning.positionsWrtDofs);

    articulated::compound::UpdateJacobiansStatePipeline<TimeStep::StageStart>(Reg(), actors);
    // The links of the two time steps now differ, so unchanged bone derivatives show that the
    // StageStart run also evaluates the skin at the current links.
    EXPECT_EQ(std::vector<float>(skinning.positionsWrtBones._v.begin(), skinning.positionsWrtBones._v.end()),
              bonesAtCurrent);
    const auto& stageStartJacobian = Reg().get<CArticulatedJacobian>(e).value;
    articulated::JacobianMatrix expected;
    // The chain rule: the derivative by bones, 24 by 12, times the body's Jacobian, 12 by 7, gives
    // the derivative by dofs, 24 by 7. The view reads the Jacobian in place. It must be taken
    // after the StageStart run, which leaves that time step's Jacobian in the component.
    MultiplySparseDense(expected, skinning.positionsWrtBones,
                        Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>(
                            stageStartJacobian.Data(), stageStartJacobian.Rows(), stageStartJacobian.Cols()));
    EXPECT_EQ(values(skinning.positionsWrtDofs), values(expected));
    // Shows that the test tells the time steps apart: had both runs used the same body Jacobian,
    // the previous check would prove little.
    EXPECT_NE(values(skinning.positionsWrtDofs), dofsAtCurrent);

    // The 7 marks the matrix, so any write by the input pipelines below would be seen.
    std::fill(skinning.positionsWrtDofs.Data(), skinning.positionsWrtDofs.Data() + skinning.positionsWrtDofs.Size(), 7.0f);
    articulated::compound::UpdateJacobiansInputPipeline<TimeStep::Current>(Reg(), actors);
    articulated::compound::UpdateJacobiansInputPipeline<TimeStep::Previous>(Reg(), actors);
    for (const float v : values(skinning.positionsWrtDofs)) {
        ASSERT_EQ(v, 7.0f);
    }
}

TEST_F(ArticulatedSkinTest, SkinningMapNeedsItsSlice) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    const std::vector<float> jacobian(9, 1.0f);
    const std::vector<int> columns = {0};
    // The map is set to write slice 2, counted from 0, so it needs at least three slices. The
    // Jacobian and the column list are handed over as views, which is why they live in named
    // vectors that outlast the map.
    dmap::DMapSkinning<false> map(2, dmap::DMapSkinning<false>::JacobianView(jacobian.data(), 3, 3),
                                  Span<int const>(columns), 0);
    ContactJac slices[2];
    const int nodes[] = {0};
    // Two slices are given, and 2 > 2 is false, so the condition fails and is recorded.
    map.ComputeJacobianBlocks(Span<int const>(nodes), Span<ContactJac>(slices, 2));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "outJacsY.size() > _slice");
    EXPECT_EQ(reports[0].message, "Insufficient Jacobian slices");
    // After the report the call must leave the slices it did get as they were, not fall back to
    // writing one of them.
    EXPECT_EQ(slices[0].nContacts, 0);
}

} // namespace
} // namespace tarvo
