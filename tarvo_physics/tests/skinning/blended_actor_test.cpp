/*
 * The tests exercise a skeleton actor whose skin is blended from a soft part: how creation maps
 * skin nodes to part nodes or fails, how extra part faces become active, and whether the contact
 * Jacobians match the motion of the skin. The fixture's Make builds the actor, steps the scene
 * once and keeps the two entities on which the other helpers work. Pose then writes a chosen state
 * and refreshes what depends on it, SkinPositions reads the resulting skin, and Setup fills
 * Jacobian blocks from the same components. So Make comes first, and Pose comes before each Setup
 * or SkinPositions that needs a known state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "skinning/blended_fixtures.h"
#include "skinning/soft_skinned_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_stages.h"
#include "actor/tarvo_compound.h"
#include "contact/tarvo_contact.h"
#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "actor/tarvo_discretization.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "scene/tarvo_scene_impl.h"
#include "articulated/tarvo_articulated_skin.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using UnposedCurrent = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using WeightOf = std::function<float(int32_t skinNode, const float* position)>;

// Counts by walking the view, so the result is the number of entities that hold a T right now. The
// creation-failure test uses it to show that the registry is empty of a component.
template <typename T> size_t CountOf(Registry& registry) {
    size_t n = 0;
    for (const entt::entity e : registry.view<T>()) {
        (void)e;
        ++n;
    }
    return n;
}

// The defaults describe a valid skin in which every node follows its part node with weight 1, so a
// test sets just the fields it is about. The weight callback gets the skin node's index and a
// pointer to that node's three rest coordinates.
struct SkinOptions {
    const char* skeletonName = "pendulum";
    const char* partName = "cube";
    // Written into the blending record as the name of its source. It is separate from partName so
    // that a test can make the two disagree.
    const char* sourceName = "cube";
    WeightOf weight = [](int32_t, const float*) { return 1.0f; };
    ActorBoundaryElementType elementType = ActorBoundaryElementType::P1Q3;
    bool withBlending = true;
    // Changes the record before the shape is made.
    std::function<void(BlendingData&)> edit;
};

class BlendedActorTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        MakeNewScene();
    }

    // A new context and scene, for the cases of one test.
    void MakeNewScene() {
        // The new context is created before reset destroys the old one. After this call _skeleton,
        // _self and _part still refer to the previous scene until Make sets them again.
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("blended"));
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
    }

    Registry& Reg() { return _scene->GetRegistry(); }

    // The two-link pendulum carrying the cube, whose boundary is the skeleton's skin blended from
    // the cube as the options say; stepped once so that the island has laid out its dofs.
    Actor* Make(const SkinOptions& options, Error& error) {
        const ModelData cube = testing::TwoLinkSoftCube();
        // Kept in the fixture because the weight callback reads its coordinates below and the
        // tests later compare the map with its volumeNode list.
        _skin = testing::BoundaryOf(*cube.mesh);
        ModelData skinModel;
        skinModel.mesh = _skin.mesh;
        if (options.withBlending) {
            // Coordinates are stored flat, three per node, so the callback for skin node 4
            // receives a pointer to element 12.
            BlendingData record = testing::BlendingFrom(_skin, options.sourceName, [&](int32_t t) {
                return options.weight(t, &_skin.mesh.coordinates[size_t(3 * t)]);
            });
            // The edit has to run before the record is copied into the model; a change made after
            // push_back would not reach the shape.
            if (options.edit) {
                options.edit(record);
            }
            // The list comes into being only here. With withBlending false the optional stays
            // empty, which is the state the "no blending record" case needs.
            skinModel.blending.emplace().push_back(record);
        }
        SoftSkinnedActorParams params = testing::SoftPendulum(_context->CreateModelShape(cube, error));
        params.skeletonParams = testing::PendulumSkeleton(2);
        params.skeletonParams.name = options.skeletonName;
        params.skeletonParams.skin.emplace();
        params.skeletonParams.skin->shape = _context->CreateModelShape(skinModel, error);
        params.skeletonParams.skin->boundaryElementType = options.elementType;
        params.softParams[0].name = options.partName;
        SoftMaterialParams& material = params.softParams[0].material;
        material.type = SoftMaterialType::NeoHookean;
        material.neoHookean.youngsModulus = 1e5f;
        material.neoHookean.poissonRatio = 0.3f;
        // Errors from making the shapes stop here, before the scene is asked for an actor. Both
        // this exit and the one below return null and leave the text in error, so callers check a
        // failure in one way.
        if (!error.IsOK()) {
            return nullptr;
        }
        _skeleton = _scene->CreateSoftSkinnedActor(params, error);
        if (_skeleton == nullptr) {
            return nullptr;
        }
        _self = static_cast<entt::entity>(_skeleton->GetHandle().GetEntityValue());
        _part = static_cast<entt::entity>(_skeleton->GetNestedSoftActors(error)[0].GetEntityValue());
        // The step can also move the actor, so a test that needs a known state calls Pose
        // afterwards instead of relying on the creation pose.
        _scene->Step(0.002);
        return _skeleton;
    }

    // The state (q, the part's unposed u) and every blended quantity derived from it, in the order
    // of an assembly.
    void Pose(const std::vector<float>& q, const std::vector<float>& u) {
        Error error;
        _skeleton->SetArticulatedPoseFromJoints(Span<const float>(q.data(), q.size()), error);
        // A fatal assertion can stand here because Pose returns void. On failure it leaves Pose
        // alone, and the calling test goes on, already marked as failed.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const entt::entity self[] = {_self};
        const entt::entity parts[] = {_part};
        // The order follows the dependencies: the skeleton's pose is refreshed first, then u is
        // written, then the part is skinned with both, and last the skin is blended from skeleton
        // and part. Running a later stage earlier would leave it with values of the previous pose.
        // The skinned calls take the part's entity, the articulated and blended ones the
        // skeleton's.
        articulated::compound::UpdateJacobiansStatePipeline<TimeStep::Current>(Reg(), Span<const entt::entity>(self));
        articulated::compound::UpdateDerivedStatePipeline(Reg(), Span<const entt::entity>(self));
        // Overwrites the component in place without resizing it, so u must not be longer than the
        // component. Callers size it from the component's own Size().
        std::copy(u.begin(), u.end(), Reg().get<UnposedCurrent>(_part).Data());
        skinned::UpdateDerivedStatePipeline(Reg(), Span<const entt::entity>(parts));
        skinned::UpdateJacobiansPipeline(Reg(), Span<const entt::entity>(parts));
        blended::UpdateDerivedStatePipeline(Reg(), Span<const entt::entity>(self));
        blended::UpdateJacobiansPipeline(Reg(), Span<const entt::entity>(self));
    }

    // The skin's node positions (its root frame is the world here).
    std::vector<double> SkinPositions() {
        const auto& d = Reg().get<CSkinnedDisplacement<TimeStep::Current>>(_self);
        const auto& x = Reg().get<CArticulatedSkinningData>(_self).referencePositions;
        std::vector<double> p(size_t(d.Size()));
        for (int32_t i = 0; i < d.Size(); ++i) {
            // The sum is formed in double so that it adds no rounding of its own; the difference
            // quotients divide by 0.002, which magnifies any rounding 500 times.
            p[size_t(i)] = double(x[i]) + double(d.Data()[i]);
        }
        return p;
    }

    void Setup(CCollJacs<CollRole::Colliding>& jacobians) {
        Registry& r = Reg();
        // Reads the components as they stand, so the blocks belong to the last Pose. The partial
        // registry gives access to the offset and the optional reduced basis of the member; the
        // presence of that basis changes the shape of block 0.
        blended::SetupCollidingJacobians<CFemSurfaceDiscretization>(
            entt::get_t<TagBlendedActor>{}, ecs::PartialRegistryRead<CDofOffset const, rom::CRomJacobian const>(r),
            r.get<CBlendedComposition>(_self), r.get<CDofOffset>(_self), r.get<CFemSurfaceDiscretization>(_self),
            r.get<CBlendingData>(_self), r.get<CContactPartitions>(_self), r.get<CArticulatedSkinningData>(_self),
            r.get<CArticulatedLinkTransforms<TimeStep::Current>>(_self), jacobians);
    }

    // The partition of sample s, and its member (-1 for none).
    int32_t PartitionOf(int32_t s) {
        const auto& partitions = Reg().get<CContactPartitions>(_self).partitions;
        for (size_t p = 0; p < partitions.size(); ++p) {
            const auto& subset = partitions[p].sampleSubset.GetSubset();
            if (std::find(subset.begin(), subset.end(), s) != subset.end()) {
                return int32_t(p);
            }
        }
        return -1;
    }
    // The partition must be a valid index: a -1 from PartitionOf would turn into a huge size_t
    // here, so the caller asserts on it first. The second descriptor holds the member's index, and
    // a negative one marks samples that follow no member.
    int32_t MemberOf(int32_t partition) {
        const auto& descriptors = Reg().get<CContactPartitions>(_self).partitions[size_t(partition)].descriptors;
        return std::get<IdDescriptor>(descriptors.at(1)).id;
    }

    // The deleter is a plain function pointer and so has to be supplied even while the pointer is
    // null; later calls to reset keep using it.
    std::unique_ptr<Context, void (*)(Context*)> _context{nullptr, DestroyContext};
    SceneImpl* _scene = nullptr;
    testing::BoundarySkin _skin;
    Actor* _skeleton = nullptr;
    entt::entity _self = entt::null;
    entt::entity _part = entt::null;
};

// ---- creation

// Each skin node names the part's node at its place: the map is that correspondence; a part whose
// actor name has several "/" ("lab/arm/cube") is matched by its last segment.
TEST_F(BlendedActorTest, TheMapTiesEachSkinNodeToThePartNodeItNames) {
    for (const char* name : {"pendulum", "lab/arm"}) {
        MakeNewScene();
        SkinOptions options;
        options.skeletonName = name;
        // Nodes on the face y = +0.05 stay unblended.
        options.weight = [](int32_t, const float* p) { return p[1] > 0.04f ? 0.0f : 0.75f; };
        Error error;
        ASSERT_NE(Make(options, error), nullptr) << name << ": " << error.GetMessage();
        const auto& maps = Reg().get<CBlendingData>(_self).maps;
        ASSERT_EQ(maps.size(), 1u);
        const BlendingMap& map = maps[0];
        ASSERT_EQ(map.sourceOfTarget.size(), _skin.volumeNode.size());
        for (size_t t = 0; t < _skin.volumeNode.size(); ++t) {
            // Must stay the exact complement of the test in the weight callback above. The cube's
            // nodes lie at y = -0.05, 0 and 0.05, so the limit 0.04 separates the last layer
            // without depending on rounding.
            const bool blended = _skin.mesh.coordinates[3 * t + 1] <= 0.04f;
            EXPECT_EQ(map.sourceOfTarget[t], blended ? _skin.volumeNode[t] : -1) << name << " " << t;
            if (blended) {
                // The weights are indexed by the part's node, whereas sourceOfTarget is indexed by
                // the skin's node. 0.75 is exact in binary, so plain equality holds.
                EXPECT_EQ(map.sourceWeights[size_t(_skin.volumeNode[t])], 0.75f);
            }
        }
        EXPECT_TRUE(Reg().all_of<CContactPartitions>(_self));
        EXPECT_FALSE(Reg().all_of<CBlendedActiveNodes>(_self));
    }
}

// Faults of the blending data fail the creation with their texts and leave no actor behind.
TEST_F(BlendedActorTest, FaultyBlendingDataFailsTheCreation) {
    struct Case {
        const char* what;
        SkinOptions options;
        const char* message;
    };
    SkinOptions tooLarge;
    // The 2 x 2 x 2 cube has 3 * 3 * 3 = 27 nodes, numbered 0 to 26, so 27 is the first index out
    // of range.
    tooLarge.edit = [](BlendingData& record) { record.indices[3] = 27; };
    SkinOptions twice;
    // Entries 1 and 3 now name the same part node, while each index taken alone is still in range.
    twice.edit = [](BlendingData& record) { record.indices[3] = record.indices[1]; };
    SkinOptions none;
    none.withBlending = false;
    SkinOptions otherName;
    // The part is matched by its last name segment, "cube", so a record that carries the whole
    // name "arm/cube" finds no partner.
    otherName.skeletonName = "arm";
    otherName.sourceName = "arm/cube";
    const Case cases[] = {
        {"an index past the part's nodes", tooLarge, "Wrong node index"},
        {"a part node named twice", twice, "Blending data names a soft actor node more than once."},
        {"no blending record", none, "Blended skin shape carries no blending data."},
        {"a record named by the whole name", otherName, "No blending data for this soft actor"},
    };
    for (const Case& c : cases) {
        MakeNewScene();
        // A new Error for each case keeps the text of one failure from being taken for that of the
        // next.
        Error error;
        EXPECT_EQ(Make(c.options, error), nullptr) << c.what;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        EXPECT_EQ(CountOf<TagBlendedActor>(Reg()), 0u) << c.what;
        EXPECT_EQ(CountOf<TagSoftSkinnedActor>(Reg()), 0u) << c.what;
        EXPECT_EQ(CountOf<CArticulatedSkinningData>(Reg()), 0u) << c.what;
    }
}

// Without a skin shape the actor is only the composition and its two tags.
TEST_F(BlendedActorTest, WithoutASkinOnlyTheCompositionAndTheTagsAreMade) {
    Error error;
    SoftSkinnedActorParams params = testing::SoftPendulum(_context->CreateModelShape(testing::TwoLinkSoftCube(), error));
    params.skeletonParams = testing::PendulumSkeleton(2);
    Actor* skeleton = _scene->CreateSoftSkinnedActor(params, error);
    ASSERT_NE(skeleton, nullptr) << error.GetMessage();
    const entt::entity e = static_cast<entt::entity>(skeleton->GetHandle().GetEntityValue());
    // The extra parentheses keep the commas of the template argument list from being read as
    // separators of macro arguments.
    EXPECT_TRUE((Reg().all_of<CBlendedComposition, TagBlendedActor, TagEnsureEntityInCompound>(e)));
    EXPECT_EQ(Reg().get<CBlendedComposition>(e).memberEntities.size(), 1u);
    EXPECT_FALSE((Reg().any_of<CBlendingData, CBlendedActiveNodes, CContactPartitions>(e)));
}

// The member's faces that its blended nodes need: the first face touching each listed node joins
// the faces active before; the list is sorted without repeats and everything derived from it is
// set again. A node no face touches (the cube's centre) adds nothing.
TEST_F(BlendedActorTest, MemberFaceActivationAddsTheFirstFaceTouchingEachNode) {
    Error error;
    ASSERT_NE(Make(SkinOptions{}, error), nullptr) << error.GetMessage();
    const auto& boundary = Reg().get<CFemBoundaryDiscretization>(_part);
    // Alternative 1 is the one taken with std::get below, which would throw if the part's boundary
    // held another element type.
    ASSERT_EQ(boundary.value.index(), 1u);
    using E = TraceElement<3>;
    using Traits = dmap::QuadElementTraits<E>;
    const auto& elements = std::get<1>(boundary.value).femElements;
    const Span<const E> faces(elements.data(), elements.size());
    auto& active = Reg().emplace_or_replace<CActiveBoundaryFaces>(_part);
    // The component is filled by hand to start from a known set of active faces. The boundary mesh
    // is taken from the interior mesh, so that one has to be set first.
    active._interiorMesh = Reg().get<CTetrahedralMesh>(_part).mesh;
    active._boundaryMesh = active._interiorMesh->GetBoundaryMesh();
    active._numQuadPerFace = 3;
    // Given out of order, while the expected list starts as 3, 20, so the sorting is checked as
    // well.
    const int32_t before[] = {20, 3};
    active.SetActiveFaces<E>(faces, Span<const int32_t>(before), Span<const float>());
    // The centre of the 2 x 2 x 2 cube touches no face.
    const auto& x = Reg().get<CArticulatedSkinningData>(_part).referencePositions;
    int32_t centre = -1;
    for (int32_t v = 0; 3 * v < x.Rows(); ++v) {
        if (std::fabs(x[3 * v]) < 1e-6f && std::fabs(x[3 * v + 1]) < 1e-6f && std::fabs(x[3 * v + 2] + 0.5f) < 1e-6f) {
            centre = v;
        }
    }
    ASSERT_GE(centre, 0);
    const int32_t last = Traits::Node(faces[faces.size() - 1], 2);
    // Three kinds of node: a corner of the last face, one that no face touches, and a corner of
    // face 3, which is already active. The third may still bring in a new face, since a face with
    // a lower index can share that corner.
    const int32_t nodes[] = {last, centre, Traits::Node(faces[3], 0)};
    blended::ActivateBlendedFaces<E>(Span<const int32_t>(nodes), active, Reg(), _part, faces);
    std::vector<int32_t> expected = {3, 20};
    // An independent search in index order gives the expected faces. The break keeps the first hit
    // only, and the centre runs through the whole loop without adding one.
    for (const int32_t node : nodes) {
        for (size_t i = 0; i < faces.size(); ++i) {
            if (Traits::Node(faces[i], 0) == node || Traits::Node(faces[i], 1) == node || Traits::Node(faces[i], 2) == node) {
                expected.push_back(int32_t(i));
                break;
            }
        }
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(std::vector<int32_t>(active._activeFaces.begin(), active._activeFaces.end()), expected);
    // Equal faces: each active one weighs all faces over the active ones.
    for (const int32_t f : expected) {
        // Scaling by all over active keeps the total weight unchanged: with 4 of 48 faces active
        // each weighs 12, and 4 * 12 is 48 again.
        EXPECT_NEAR(active._weights[size_t(f)], float(faces.size()) / float(expected.size()), 1e-4f) << f;
    }
    for (size_t f = 0; f < faces.size(); ++f) {
        const bool on = std::find(expected.begin(), expected.end(), int32_t(f)) != expected.end();
        EXPECT_EQ(active._activeFaceFlags[f], on ? 1u : 0u) << f;
    }
    // One node comes from a newly added face and one from face 20, active before, so the node list
    // must cover old and new faces together.
    const auto& unique = Reg().get<CActiveUniqueNodes>(_part).nodes;
    EXPECT_NE(std::find(unique.begin(), unique.end(), last), unique.end());
    EXPECT_NE(std::find(unique.begin(), unique.end(), Traits::Node(faces[20], 1)), unique.end());
}

// ---- colliding Jacobians

// Column `dof` of a block's row i, 0 when the row does not list it.
double Entry(const ContactJac& jac, int32_t i, int dof, int c) {
    // When the rows share their columns there is a single index list, read as row 0; the values
    // are still kept per row. Each column holds three components in a run, so component 1 of the
    // column at k = 2 is value 7. The 0 for an unlisted column lets callers compare it directly
    // with a zero derivative.
    const int* indices = jac.RowIndices(jac.sharedIndices ? 0 : i);
    for (int32_t k = 0; k < jac.indicesPerRow; ++k) {
        if (indices[k] == dof) {
            return double(jac.RowValues(i)[3 * k + c]);
        }
    }
    return 0.0;
}

// One colliding record over the sample set, both blocks empty.
CCollJacs<CollRole::Colliding> OneRecord(const ContactDetectionResult& collision) {
    CCollJacs<CollRole::Colliding> jacobians;
    jacobians.value.emplace_back();
    // Only the address is kept, so the detection result must outlive every use of the record that
    // goes through _contact.
    jacobians.value[0]._contact = &collision;
    jacobians.value[0]._jac = std::make_unique<std::array<ContactJac, 2>>();
    return jacobians;
}

// A quarter turn about z: the collider's frame.
NdArray<Simd<float, 4>, 3> QuarterTurn() {
    NdArray<Simd<float, 4>, 3> r;
    // The rows send (x, y, z) to (-y, x, z), for example (1, 2, 3) to (-2, 1, 3). The expected
    // sample positions in the Jacobian test repeat this mapping by hand, so the two must change
    // together.
    r[0] = Simd<float, 4>{0, -1, 0, 0};
    r[1] = Simd<float, 4>{1, 0, 0, 0};
    r[2] = Simd<float, 4>{0, 0, 1, 0};
    return r;
}

// Both blocks against central differences of the samples' positions in the collider's frame: block
// 1 over the skeleton's dofs, block 0 over the member's; a soft member's rows list 9 dofs each. With
// 7-point faces sample 15 is point 1 of face 2.
TEST_F(BlendedActorTest, CollidingBlocksAreTheDerivativesOfTheSamplePositions) {
    for (const ActorBoundaryElementType type : {ActorBoundaryElementType::P1Q3, ActorBoundaryElementType::ExperimentalP1Q7}) {
        MakeNewScene();
        SkinOptions options;
        options.elementType = type;
        options.weight = [](int32_t, const float* p) { return p[1] > 0.04f ? 0.0f : 0.75f; };
        Error error;
        ASSERT_NE(Make(options, error), nullptr) << error.GetMessage();
        const int32_t n = Reg().get<UnposedCurrent>(_part).Size();
        std::vector<float> u(static_cast<size_t>(n));
        for (int32_t k = 0; k < n; ++k) {
            u[size_t(k)] = 0.002f * std::sin(0.7f * float(k));
        }
        const std::vector<float> q = {0.3f, -0.4f};
        Pose(q, u);
        const int points = type == ActorBoundaryElementType::P1Q3 ? 3 : 7;
        // With 3 points per face, sample 40 is point 1 of face 13. With 7 points, dividing 15 by 3
        // would give face 5 instead of face 2, so an assumed point count of 3 shows up as a wrong
        // derivative.
        const int32_t sample = type == ActorBoundaryElementType::P1Q3 ? 40 : 15;
        const int32_t partition = PartitionOf(sample);
        ASSERT_GE(partition, 0);
        ASSERT_EQ(MemberOf(partition), 0);
        ContactDetectionResult collision;
        collision.partitionIndex = partition;
        for (const int32_t s : Reg().get<CContactPartitions>(_self).partitions[size_t(partition)].sampleSubset.GetSubset()) {
            // The result names one partition, so all samples come from it. Up to three others go
            // in front of the chosen one, and the second condition keeps that one from being
            // listed twice.
            if (collision.sampleIndices.size() < 3 && s != sample) {
                collision.sampleIndices.push_back(s);
            }
        }
        collision.sampleIndices.push_back(sample);
        collision.colliderRotations.push_back(QuarterTurn());
        CCollJacs<CollRole::Colliding> jacobians = OneRecord(collision);
        Setup(jacobians);
        // The blocks are copied at the base pose and not set up again, while the checks below move
        // the state back and forth around that pose.
        const ContactJac own = (*jacobians.value[0]._jac)[0];
        const ContactJac skeleton = (*jacobians.value[0]._jac)[1];
        const int32_t rows = int32_t(collision.sampleIndices.size());
        ASSERT_EQ(own.nContacts, rows);
        ASSERT_EQ(skeleton.nContacts, rows);
        EXPECT_FALSE(own.sharedIndices);
        // Three face nodes with three components each give 9 columns, and these differ from face
        // to face, hence no shared list.
        EXPECT_EQ(own.indicesPerRow, 9);
        EXPECT_TRUE(skeleton.sharedIndices);

        // Sample s's position in the collider's frame: point s mod k of face s / k.
        const auto samples = [&] {
            const std::vector<double> x = SkinPositions();
            std::vector<double> p;
            std::visit(
                [&](const auto& fem) {
                    using E = typename std::decay_t<decltype(fem)>::ElementType;
                    using Traits = dmap::QuadElementTraits<E>;
                    EXPECT_EQ(Traits::kPoints, points);
                    for (const int s : collision.sampleIndices) {
                        const E& e = fem.femElements[size_t(s / points)];
                        double world[3] = {0, 0, 0};
                        for (int c = 0; c < 3; ++c) {
                            for (int a = 0; a < 3; ++a) {
                                world[c] += double(Traits::Weight(e, s % points, a)) * x[size_t(3 * Traits::Node(e, a) + c)];
                            }
                        }
                        p.insert(p.end(), {-world[1], world[0], world[2]});
                    }
                },
                Reg().get<CFemSurfaceDiscretization>(_self).value);
            return p;
        };
        // Column `dof` of the block against the difference quotient of the state set by poseAt.
        const auto check = [&](const ContactJac& block, int dof, const std::function<void(float)>& poseAt,
                               const char* what) {
            // The error of a central difference shrinks with eps squared, about 1e-6 here, while
            // float rounding of roughly 3e-8 in a position grows to about 1.5e-5 in the quotient.
            // Both stay well below the tolerance of 1e-3. A much smaller eps would let the
            // rounding take over.
            const float eps = 1e-3f;
            poseAt(eps);
            const std::vector<double> plus = samples();
            poseAt(-eps);
            const std::vector<double> minus = samples();
            for (int32_t i = 0; i < rows; ++i) {
                for (int c = 0; c < 3; ++c) {
                    const double fd = (plus[size_t(3 * i + c)] - minus[size_t(3 * i + c)]) / (2.0 * eps);
                    // The tolerance is absolute for derivatives up to 1 in size and relative above
                    // that.
                    EXPECT_NEAR(Entry(block, i, dof, c), fd, 1e-3 * std::max(1.0, std::fabs(fd)))
                        << what << " dof " << dof << " row " << i << " c " << c;
                }
            }
        };
        const int32_t skeletonOffset = Reg().get<CDofOffset>(_self).dofsOffset;
        for (int j = 0; j < 2; ++j) {
            check(skeleton, skeletonOffset + j, [&](float delta) {
                // Each call perturbs a fresh copy and sets the whole state, so the offset of one
                // check does not carry over into the next.
                std::vector<float> qq = q;
                qq[size_t(j)] += delta;
                Pose(qq, u);
            }, "skeleton");
        }
        const int32_t memberOffset = Reg().get<CDofOffset>(_part).dofsOffset;
        std::vector<int> dofs;
        for (int32_t i = 0; i < rows; ++i) {
            for (int k = 0; k < own.indicesPerRow; ++k) {
                dofs.push_back(own.RowIndices(i)[k]);
            }
        }
        std::sort(dofs.begin(), dofs.end());
        dofs.erase(std::unique(dofs.begin(), dofs.end()), dofs.end());
        // And one dof no sample depends on.
        dofs.push_back(memberOffset + n - 1);
        for (const int dof : dofs) {
            check(own, dof, [&](float delta) {
                std::vector<float> uu = u;
                // The block lists scene-wide dofs, so the member's offset is taken off to get the
                // index into u.
                uu[size_t(dof - memberOffset)] += delta;
                Pose(q, uu);
            }, "member");
        }
    }
}

// A sample set of the unblended face has no member: block 1 alone, block 0 stays empty; a
// reduced-order member's block 0 is the soft one carried over its basis, one list of r columns.
TEST_F(BlendedActorTest, SetsWithoutMemberAndReducedMembersTakeTheirOwnBlockShapes) {
    SkinOptions options;
    options.weight = [](int32_t, const float* p) { return p[1] > 0.04f ? 0.0f : 0.75f; };
    Error error;
    ASSERT_NE(Make(options, error), nullptr) << error.GetMessage();
    const int32_t n = Reg().get<UnposedCurrent>(_part).Size();
    Pose({0.3f, -0.4f}, std::vector<float>(static_cast<size_t>(n), 0.0f));
    const auto& partitions = Reg().get<CContactPartitions>(_self).partitions;
    int32_t without = -1;
    int32_t with = -1;
    for (size_t p = 0; p < partitions.size(); ++p) {
        (MemberOf(int32_t(p)) < 0 ? without : with) = int32_t(p);
    }
    ASSERT_GE(without, 0);
    ASSERT_GE(with, 0);
    const auto run = [&](int32_t partition) {
        ContactDetectionResult collision;
        collision.partitionIndex = partition;
        const auto& subset = partitions[size_t(partition)].sampleSubset.GetSubset();
        // At most four samples are enough, and the minimum keeps the loop inside a smaller subset.
        for (size_t k = 0; k < std::min<size_t>(subset.size(), 4); ++k) {
            collision.sampleIndices.push_back(subset[k]);
        }
        collision.colliderRotations.push_back(QuarterTurn());
        CCollJacs<CollRole::Colliding> jacobians = OneRecord(collision);
        Setup(jacobians);
        // Returns copies of the blocks, because the record points at the local collision result,
        // which ends with this call.
        return std::pair{(*jacobians.value[0]._jac)[0], (*jacobians.value[0]._jac)[1]};
    };
    {
        const auto [own, skeleton] = run(without);
        EXPECT_EQ(own.nContacts, 0);
        EXPECT_GT(skeleton.nContacts, 0);
        EXPECT_TRUE(skeleton.sharedIndices);
    }
    const auto [soft, skeletonSoft] = run(with);
    // A hand-made basis of r = 2 columns on the member: U[d][k] = sin(d + 3 k).
    const int32_t r = 2;
    // Added only after the soft blocks were taken above: from here on Setup sees the member as a
    // reduced one.
    auto& basis = Reg().emplace<rom::CRomJacobian>(_part);
    rom::CRomJacobian::Dense U(n, r);
    for (int32_t d = 0; d < n; ++d) {
        for (int32_t k = 0; k < r; ++k) {
            // The basis is stored row by row, one row per dof of the member, so the entry for d =
            // 4, k = 1 is element 9.
            U.Data()[d * r + k] = std::sin(float(d + 3 * k));
        }
    }
    basis.value = std::move(U);
    const auto [reduced, skeletonReduced] = run(with);
    ASSERT_EQ(reduced.nContacts, soft.nContacts);
    EXPECT_TRUE(reduced.sharedIndices);
    ASSERT_EQ(reduced.indicesPerRow, r);
    const int32_t memberOffset = Reg().get<CDofOffset>(_part).dofsOffset;
    for (int32_t k = 0; k < r; ++k) {
        EXPECT_EQ(reduced.RowIndices(0)[k], memberOffset + k);
    }
    const auto& B = Reg().get<rom::CRomJacobian>(_part).GetDense();
    for (int32_t i = 0; i < soft.nContacts; ++i) {
        for (int32_t k = 0; k < r; ++k) {
            for (int c = 0; c < 3; ++c) {
                double expected = 0.0;
                for (int32_t j = 0; j < soft.indicesPerRow; ++j) {
                    const int32_t d = soft.RowIndices(i)[j] - memberOffset;
                    // The chain rule by hand: each soft column is multiplied by the basis row of
                    // its dof and summed over the 9 columns. The basis rows are numbered within
                    // the member, hence the offset taken off above.
                    expected += double(soft.RowValues(i)[3 * j + c]) * double(B.Data()[d * r + k]);
                }
                EXPECT_NEAR(reduced.RowValues(i)[3 * k + c], expected, 1e-5) << i << " " << k << " " << c;
            }
        }
    }
    // The skeleton's block does not depend on the member's kind.
    ASSERT_EQ(skeletonReduced.nContacts, skeletonSoft.nContacts);
    // Exact equality is intended, as the pose and the samples are the same in both runs and only
    // the member's basis was added.
    for (size_t k = 0; k < skeletonSoft.values.size(); ++k) {
        EXPECT_EQ(skeletonReduced.values[k], skeletonSoft.values[k]);
    }
}

} // namespace
} // namespace tarvo
