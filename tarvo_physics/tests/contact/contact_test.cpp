/*
 * Checks how the contact module sets up a registry, which collider types count as colliders, how a
 * correspondence finds entries of one contact list that are absent from another, how a flat sample
 * index maps to a face with its weights, and how restitution and damping convert into each other.
 * Only the registration test needs a registry and the log capture fixture; the rest call the
 * functions directly on small literal inputs. A correspondence keeps stamps and a counter between
 * queries, so the order of calls on one object matters. The calibration functions likewise depend
 * on the Error passed in, which keeps its first failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/storage_ids.h"
#include "tarvo_physics/tarvo_contact_calibration.h"
#include "utils/log_capture.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_response.h"
#include "contact/tarvo_contact_sample_faces.h"
#include "contact/tarvo_edge_contacts.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// The base class supplies Messages(), which the registration test reads to show that setup and
// finalizing logged nothing.
class ContactModuleTest : public testing::LogCaptureTest {};

TEST_F(ContactModuleTest, RegistersTheComponentsInOrderAndAnEmptyBroadPhaseScratch) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    contact::InitializeOnce(registry);
    const std::vector<entt::id_type> ids = testing::StorageIds(registry);
    // The checks below go by position, so inserting or moving a registration shifts every later
    // index. The size is asserted rather than expected because ids[31] would read past the end of
    // a shorter vector.
    ASSERT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids[0], (entt::type_id<CActiveCollisions<ContactType::Async, TimeStep::Current>>().hash()));
    EXPECT_EQ(ids[3], (entt::type_id<CActiveCollisions<ContactType::Sync, TimeStep::StageStart>>().hash()));
    EXPECT_EQ(ids[4], entt::type_id<CBoxCollider>().hash());
    EXPECT_EQ(ids[5], entt::type_id<CColliderInfo>().hash());
    EXPECT_EQ(ids[6], entt::type_id<CCollJacs<CollRole::Collider>>().hash());
    EXPECT_EQ(ids[9], entt::type_id<CContactSamples<TimeStep::Current>>().hash());
    EXPECT_EQ(ids[13], entt::type_id<CMeshCollider>().hash());
    EXPECT_EQ(ids[15], entt::type_id<CDeformablePointAsyncCollisionsResponse>().hash());
    EXPECT_EQ(ids[19], entt::type_id<CPotentialColliders<ContactType::Sync>>().hash());
    EXPECT_EQ(ids[20], entt::type_id<CPrevRigidVelocity>().hash());
    EXPECT_EQ(ids[21], entt::type_id<CContactLoadFromAbove>().hash());
    EXPECT_EQ(ids[22], entt::type_id<CContactHandedDownLoad>().hash());
    EXPECT_EQ(ids[23], entt::type_id<CContactBandState>().hash());
    EXPECT_EQ(ids[26], entt::type_id<CSdfColliderPending>().hash());
    EXPECT_EQ(ids[27], entt::type_id<CSdfSideMesh>().hash());
    EXPECT_EQ(ids[28], entt::type_id<CColliderEdges>().hash());
    EXPECT_EQ(ids[31], entt::type_id<CSphereCollider>().hash());

    const auto* scratch = registry.ctx().find<BroadPhaseScratch>();
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(scratch->staticEntities.size(), 0u);
    // Size 0 with capacity 128 means storage is reserved but holds no entities. The comparison is
    // exact, so a different reserve size in the module has to be changed here as well.
    EXPECT_EQ(scratch->staticEntities.capacity(), 128u);
    EXPECT_EQ(scratch->staticBounds.capacity(), 128u);
    EXPECT_EQ(scratch->dynamicEntities.capacity(), 128u);
    EXPECT_EQ(scratch->dynamicBounds.capacity(), 128u);
    EXPECT_EQ(scratch->dynamicIsCollider.capacity(), 128u);
    EXPECT_EQ(scratch->dynamicIsCollider.size(), 0u);

    // Only the previous rigid velocity, the carried and resting loads and the band state are
    // described, and all four are captured.
    ecs::FinalizeComponentRegistration(registry);
    EXPECT_TRUE(Messages().empty());
    // The text is the name held by the component record, which can differ from the C++ type name:
    // CContactLoadFromAbove is recorded as tarvo::CContactCarriedLoad. The lookup therefore goes
    // by type hash and the name is compared afterwards.
    const std::map<entt::id_type, std::string> captured = {
        {entt::type_id<CPrevRigidVelocity>().hash(), "tarvo::CPrevRigidVelocity"},
        {entt::type_id<CContactLoadFromAbove>().hash(), "tarvo::CContactCarriedLoad"},
        {entt::type_id<CContactHandedDownLoad>().hash(), "tarvo::CContactRestingLoad"},
        {entt::type_id<CContactBandState>().hash(), "tarvo::CContactBandState"},
    };
    // The loop visits registered records only, so a map entry without a record would pass
    // unnoticed. Counting the matches and comparing with the map size, 4, closes that gap.
    size_t described = 0;
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
        const auto name = captured.find(record.enttId);
        if (name != captured.end()) {
            // Asserted because the attribute lookup two lines down dereferences the pointer.
            ASSERT_NE(record.reflectionInfo, nullptr);
            EXPECT_EQ(record.name, name->second);
            EXPECT_NE(record.reflectionInfo->GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()), nullptr);
            ++described;
        } else {
            // A component that gains reflection info fails here until it is added to the map
            // above, whether it was registered by the contact module or by the general component
            // setup.
            EXPECT_EQ(record.reflectionInfo, nullptr) << record.name;
        }
    }
    EXPECT_EQ(described, captured.size());
    // After a restore: the resting loads of an image without them are set, and a deformable's
    // bounding volume that does not hold its restored nodes is rebuilt.
    const auto* callbacks = registry.ctx().find<capture::CCaptureCallbacks>();
    ASSERT_NE(callbacks, nullptr);
    EXPECT_EQ(callbacks->callbacks.size(), 2u);
}

TEST(ContactComponentsTest, OnlyPrimitiveMeshAndSdfCollidersAreTouchable) {
    const struct {
        ColliderType type;
        bool isCollider;
    } cases[] = {{ColliderType::None, false},  {ColliderType::PointCloud, false}, {ColliderType::Sphere, true},
                 {ColliderType::Box, true},    {ColliderType::Mesh, true},        {ColliderType::Plane, true},
                 {ColliderType::Sdf, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsCollider(c.type), c.isCollider) << static_cast<int>(c.type);
    }
}

// Exposes the correspondence's fields as they stand after construction.
struct InspectedCorrespondence : ContactCorrespondence {
    using ContactCorrespondence::ContactCorrespondence;
    const DynamicArray<int32_t>& Stamps() const { return _stamps; }
    const DynamicArray<MissingSample>& Missing() const { return _missing; }
    int32_t Stamp() const { return _stamp; }
    // Lets a test put the counter at its largest value directly instead of running about two
    // billion queries.
    void SetStamp(int32_t stamp) { _stamp = stamp; }
};

TEST(ContactComponentsTest, ACorrespondenceStartsWithZeroStampsAndRoomForEveryMissingSample) {
    // Stamps and counter both start at 0, so a query has to raise the counter before it marks
    // anything. Otherwise a sample that was never marked would already equal the current
    // generation and pass as present.
    const InspectedCorrespondence five(5);
    EXPECT_EQ(five.GetNumSamples(), 5);
    ASSERT_EQ(five.Stamps().size(), 5u);
    for (int32_t stamp : five.Stamps()) {
        EXPECT_EQ(stamp, 0);
    }
    EXPECT_EQ(five.Missing().size(), 0u);
    // Room for five entries lets a list with each of the five samples once be reported without
    // reallocating. The bound is a minimum because an array may reserve more than it was asked
    // for.
    EXPECT_GE(five.Missing().capacity(), 5u);
    EXPECT_EQ(five.Stamp(), 0);

    const InspectedCorrespondence none(0);
    EXPECT_EQ(none.Stamps().size(), 0u);
    // With no samples there is nothing to stamp or report, and the constructor must not allocate
    // room for entries.
    EXPECT_EQ(none.Missing().capacity(), 0u);
}

using Missing = std::vector<std::pair<int, int>>;

// Copies the entries into owned pairs, so a result can still be compared after the correspondence
// is queried again or cleared.
Missing Pairs(Span<const ContactCorrespondence::MissingSample> missing) {
    Missing out;
    for (const auto& m : missing) {
        out.emplace_back(m.sample, m.position);
    }
    return out;
}

// The span borrows the vector's storage, so the vector has to outlive it and must not be resized
// while it is in use.
Span<const int> View(const std::vector<int>& v) { return Span<const int>(v.data(), v.size()); }

TEST(ContactCorrespondenceTest, ReportsEveryPreviousEntryMissingFromTheCurrentListInOrder) {
    // There is one stamp per sample, so the count has to exceed the largest sample index in the
    // lists. Here that is 7, hence 8.
    InspectedCorrespondence c(8);
    const std::vector<int> none;
    const std::vector<int> previous = {3, 5, 3, 7};
    // The first argument is the list being searched for losses, the second the one it is compared
    // with. An empty first list has nothing to lose, whatever the second holds.
    EXPECT_TRUE(c.GetMissingSamplesImpl(View(none), View(previous)).empty());
    EXPECT_EQ(Pairs(c.GetMissingSamplesImpl(View(previous), View(none))),
              (Missing{{3, 0}, {5, 1}, {3, 2}, {7, 3}}));
    // A sample twice in the first list and absent from the second is reported twice.
    const std::vector<int> fiveAndOne = {5, 1};
    // Samples 5 and 1 are marked, then 3, 5, 3, 7 are walked in order. Only the 5 at position 1 is
    // found, leaving positions 0, 2 and 3. Sample 1 is new and is not reported, since the query
    // looks one way only.
    EXPECT_EQ(Pairs(c.GetMissingSamplesImpl(View(previous), View(fiveAndOne))), (Missing{{3, 0}, {3, 2}, {7, 3}}));
    // The marks of one query do not reach the next.
    EXPECT_EQ(Pairs(c.GetMissingSamplesImpl(View(fiveAndOne), View(none))), (Missing{{5, 0}, {1, 1}}));
}

TEST(ContactCorrespondenceTest, PairsOfSampleAndColliderPointMustMatchBoth) {
    InspectedCorrespondence c(6);
    // Sample 2 at points 10 and 11 (adjacent), sample 4 at point 20.
    const std::vector<int> currentSamples = {2, 2, 4};
    const std::vector<int> currentIds = {10, 11, 20};
    const std::vector<int> previousSamples = {2, 2, 4, 5};
    const std::vector<int> previousIds = {11, 12, 20, 30};
    // The pair (2, 11) is in both lists although its position moved from 1 to 0. The pair (2, 12)
    // is reported because sample 2 is now only at points 10 and 11, which a comparison by sample
    // alone would overlook. The pair (5, 30) is reported because sample 5 is gone altogether.
    EXPECT_EQ(Pairs(c.GetMissingSamplesImpl(View(previousSamples), View(previousIds), View(currentSamples),
                                            View(currentIds))),
              (Missing{{2, 1}, {5, 3}}));
}

TEST(ContactCorrespondenceTest, TheLastGenerationResetsEveryStampFirst) {
    InspectedCorrespondence worn(4);
    // Gets the same final query without any earlier one, so its answer shows what the worn object
    // should return.
    InspectedCorrespondence fresh(4);
    const std::vector<int> previous = {0, 1, 2, 3};
    const std::vector<int> current = {1, 3};
    worn.GetMissingSamplesImpl(View(previous), View(previous));
    // Every sample carries the stamp 1 now; the counter stands at its largest value.
    worn.SetStamp(std::numeric_limits<int32_t>::max());
    // The counter cannot be raised past the largest int32_t, so it restarts at 1, the value the
    // earlier query left on all four samples. If those stamps were not zeroed first, samples 0 and
    // 2 would look marked and the result would be empty instead of naming both.
    const Missing wornResult = Pairs(worn.GetMissingSamplesImpl(View(previous), View(current)));
    EXPECT_EQ(worn.Stamp(), 1);
    EXPECT_EQ(wornResult, Pairs(fresh.GetMissingSamplesImpl(View(previous), View(current))));
    EXPECT_EQ(wornResult, (Missing{{0, 0}, {2, 2}}));
    worn.Clear();
    // Clearing also moves the counter on, from 1 to 2, so marks left by the last query no longer
    // count even though the stamps themselves need not be rewritten.
    EXPECT_EQ(worn.Stamp(), 2);
    EXPECT_TRUE(worn.Missing().empty());
}

} // namespace
} // namespace tarvo

// ---- contact samples on faces

namespace tarvo {
namespace {

// Three triangles of a strip; triangle t has nodes (t, t + 1, t + 2) and the sample points of the
// type's rule.
CFemSurfaceDiscretization Strip(ActorBoundaryElementType type, std::shared_ptr<const TriangularMesh>& mesh) {
    const NdArray<float, 3> nodes[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 2, 0}};
    // The middle triangle lists its nodes as 1, 3, 2 so that all three wind the same way and their
    // normals point along +z.
    const NdArray<int, 3> triangles[] = {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}};
    // The mesh is handed back through the parameter, so the caller keeps it alive next to the
    // surface built from it.
    mesh = std::make_shared<TriangularMesh>(Span<const NdArray<float, 3>>(nodes, 5),
                                            Span<const NdArray<int, 3>>(triangles, 3));
    return MakeSurfaceDiscretization(type, *mesh);
}

TEST(ContactSampleFaceTest, ASampleIsPointSampleModQOfFaceSampleDivQ) {
    std::shared_ptr<const TriangularMesh> mesh;
    const CFemSurfaceDiscretization surface = Strip(ActorBoundaryElementType::P1Q3, mesh);
    // Alternative 1 of the variant holds the three-point elements; std::get throws if the surface
    // was built with another rule.
    const auto& elements = std::get<1>(surface.value).femElements;
    int32_t face = -1;
    NdArray<int32_t, 3> nodes{};
    NdArray<float, 3> weights{};
    // Sample 7 of a three-point rule: face 2, point 1.
    ASSERT_TRUE(contact::LocateContactSampleOnFace(surface.value, 7, &face, &nodes, weights));
    EXPECT_EQ(face, 2);
    EXPECT_EQ(nodes, (NdArray<int32_t, 3>{2, 3, 4}));
    // The weights place the sample where the element put its quadrature point 1.
    const auto& corners = elements[2].corners;
    for (int c = 0; c < 3; ++c) {
        const float x = weights[0] * corners[0][c] + weights[1] * corners[1][c] + weights[2] * corners[2][c];
        EXPECT_NEAR(x, elements[2].quadraturePositions[1][c], 1e-6f) << c;
    }
    EXPECT_NEAR(weights[0] + weights[1] + weights[2], 1.0f, 1e-6f);

    // Nodes only when asked for; a sample beyond the faces writes nothing.
    NdArray<float, 3> untouched{-1.0f, -1.0f, -1.0f};
    EXPECT_TRUE(contact::LocateContactSampleOnFace(surface.value, 0, &face, nullptr, untouched));
    EXPECT_EQ(face, 0);
    NdArray<float, 3> beyond{-1.0f, -1.0f, -1.0f};
    // Three faces with three points each give samples 0 to 8, so 9 is the first index out of
    // range. The face must still be 0 from the successful call before it, which shows that a
    // refused call leaves its outputs alone.
    EXPECT_FALSE(contact::LocateContactSampleOnFace(surface.value, 9, &face, &nodes, beyond));
    EXPECT_EQ(beyond, (NdArray<float, 3>{-1.0f, -1.0f, -1.0f}));
    EXPECT_EQ(face, 0);
}

TEST(ContactSampleFaceTest, OnePointRulesWeighEachCornerAThird) {
    std::shared_ptr<const TriangularMesh> mesh;
    const CFemSurfaceDiscretization surface = Strip(ActorBoundaryElementType::P1Q1, mesh);
    int32_t face = -1;
    NdArray<float, 3> weights{};
    // With one point per face the sample index equals the face index, and the point is the
    // centroid, so the weights are equal.
    ASSERT_TRUE(contact::LocateContactSampleOnFace(surface.value, 1, &face, nullptr, weights));
    EXPECT_EQ(face, 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(weights[k], 1.0f / 3.0f, 1e-7f);
    }
}

TEST(ContactSampleFaceTest, NodeForcesAccumulateByWeightAndStartAtTheFirstShare) {
    contact::NodeForceMap forces;
    // Each node receives the force times its own weight: node 4 gets 0.5 * (2, 0, -4) = (1, 0,
    // -2). The weights are powers of two or zero, so the sums are exact and can be compared with
    // ==.
    contact::AccumulateNodeContactForce(forces, {4, 5, 6}, {2.0f, 0.0f, -4.0f}, {0.5f, 0.25f, 0.25f});
    // Nodes are matched by index, not by their place in the triple. Node 6 comes first here and
    // adds (0, 4, 0) to its earlier (0.5, 0, -1), while node 4 has weight 0 and keeps its value.
    contact::AccumulateNodeContactForce(forces, {6, 7, 4}, {0.0f, 8.0f, 0.0f}, {0.5f, 0.5f, 0.0f});
    ASSERT_EQ(forces.size(), 4u);
    EXPECT_EQ(forces.at(4), (NdArray<float, 3>{1.0f, 0.0f, -2.0f}));
    EXPECT_EQ(forces.at(5), (NdArray<float, 3>{0.5f, 0.0f, -1.0f}));
    EXPECT_EQ(forces.at(6), (NdArray<float, 3>{0.5f, 4.0f, -1.0f}));
    EXPECT_EQ(forces.at(7), (NdArray<float, 3>{0.0f, 4.0f, 0.0f}));
}

// ---- restitution calibration

constexpr const char* kBadCor = "Invalid CoR for normal viscous damping calibration: cor must be finite and in (0, 1].";
// The messages are compared character by character, so any rewording in the library has to be
// repeated here.
constexpr const char* kBadCalibrationSpeed =
    "Invalid impact velocity for normal viscous damping calibration: impactVelocity must be finite and positive.";
constexpr const char* kCalibrationOverflow = "Normal viscous damping calibration overflowed: the coefficient for "
                                             "this cor and impactVelocity is not a finite float.";
constexpr const char* kBadCoefficient =
    "Invalid normal viscous damping coefficient for effective CoR: must be finite and non-negative.";
constexpr const char* kBadEffectiveSpeed =
    "Invalid impact velocity for effective CoR: impactVelocity must be finite and positive.";

TEST(RestitutionCalibrationTest, TheCoefficientFollowsTheLawAndTheEffectiveRestitutionInvertsIt) {
    using experimental::CalibrateNormalViscousDampingCoefficient;
    using experimental::EffectiveCoefficientOfRestitution;
    // One Error serves every call in this test. A failure would stay recorded, so the single check
    // at the end covers them all.
    Error error;
    // (0.5 * 3.25) / (0.5 * 2.3333333), and inversely proportional to the speed.
    EXPECT_FLOAT_EQ(CalibrateNormalViscousDampingCoefficient(0.5f, 1.0f, error), 1.3928571f);
    EXPECT_FLOAT_EQ(CalibrateNormalViscousDampingCoefficient(0.5f, 4.0f, error), 1.3928571f / 4.0f);
    for (const float speed : {0.01f, 1.0f, 30.0f}) {
        // A perfectly elastic impact needs no damping, and no damping gives a perfectly elastic one.
        EXPECT_EQ(CalibrateNormalViscousDampingCoefficient(1.0f, speed, error), 0.0f) << speed;
        EXPECT_EQ(EffectiveCoefficientOfRestitution(0.0f, speed, error), 1.0f) << speed;
        EXPECT_EQ(EffectiveCoefficientOfRestitution(-0.0f, speed, error), 1.0f) << speed;
        float previous = 1.0f;
        // The values fall from just below 1, so each recovered restitution has to be smaller than
        // the one before it.
        for (const float cor : {0.999f, 0.8f, 0.5f, 0.2f, 0.05f, 0.001f}) {
            const float c = CalibrateNormalViscousDampingCoefficient(cor, speed, error);
            const float back = EffectiveCoefficientOfRestitution(c, speed, error);
            // The tolerance scales with the restitution: 3.2e-6 at 0.8 but 4e-9 at 0.001. A fixed
            // tolerance would hardly test the small values.
            EXPECT_NEAR(back, cor, 4e-6f * cor) << "cor " << cor << " at speed " << speed;
            // Less restitution takes more damping.
            EXPECT_LT(back, previous);
            previous = back;
        }
    }
    // Damping beyond the float range stops the body.
    EXPECT_EQ(EffectiveCoefficientOfRestitution(std::numeric_limits<float>::max(), 10.0f, error), 0.0f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST(RestitutionCalibrationTest, BadArgumentsReportTheirMessageFirstFailureKeptAndReturnZero) {
    using experimental::CalibrateNormalViscousDampingCoefficient;
    using experimental::EffectiveCoefficientOfRestitution;
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Minus zero is refused as a restitution, since the allowed range excludes zero, but is
    // accepted as a damping coefficient in the test above. In the last row both arguments pass
    // their own range checks and only the computed coefficient is too large for a float, so it has
    // a message of its own.
    const struct {
        const char* calibration;
        float cor;
        float speed;
        const char* message;
    } calibrations[] = {
        {"NaN", kNaN, 1.0f, kBadCor},
        {"infinite", kInf, 1.0f, kBadCor},
        {"zero", 0.0f, 1.0f, kBadCor},
        {"minus zero", -0.0f, 1.0f, kBadCor},
        {"negative", -0.5f, 1.0f, kBadCor},
        {"above one", std::nextafter(1.0f, 2.0f), 1.0f, kBadCor},
        {"both bad: the restitution wins", 1.5f, -1.0f, kBadCor},
        {"zero speed", 0.5f, 0.0f, kBadCalibrationSpeed},
        {"negative speed", 0.5f, -1.0f, kBadCalibrationSpeed},
        {"infinite speed", 0.5f, kInf, kBadCalibrationSpeed},
        {"NaN speed", 0.5f, kNaN, kBadCalibrationSpeed},
        {"tiny restitution and speed", 1e-30f, 1e-10f, kCalibrationOverflow},
    };
    for (const auto& c : calibrations) {
        // Each row needs a fresh Error; with a shared one, the first row's message would be kept
        // and the later rows would compare against it.
        Error error;
        EXPECT_EQ(CalibrateNormalViscousDampingCoefficient(c.cor, c.speed, error), 0.0f) << c.calibration;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.calibration;
    }
    const struct {
        const char* effective;
        float coefficient;
        float speed;
        const char* message;
    } effectives[] = {
        {"NaN", kNaN, 1.0f, kBadCoefficient},
        {"infinite", kInf, 1.0f, kBadCoefficient},
        {"negative", -1e-30f, 1.0f, kBadCoefficient},
        {"both bad: the coefficient wins", -1.0f, 0.0f, kBadCoefficient},
        {"zero speed", 1.0f, 0.0f, kBadEffectiveSpeed},
        {"negative speed", 1.0f, -2.0f, kBadEffectiveSpeed},
        {"infinite speed", 1.0f, kInf, kBadEffectiveSpeed},
        {"NaN speed", 1.0f, kNaN, kBadEffectiveSpeed},
    };
    for (const auto& c : effectives) {
        Error error;
        EXPECT_EQ(EffectiveCoefficientOfRestitution(c.coefficient, c.speed, error), 0.0f) << c.effective;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.effective;
    }

    // A failure held on entry makes valid arguments return 0 and stays the recorded one.
    Error held;
    // Both calls below have valid arguments, so their 0 can only come from the failure already
    // held. A caller can therefore chain calls and check once, but must not read 0 as a result
    // before checking.
    TARVO_SET_ERROR(held, "earlier failure");
    EXPECT_EQ(CalibrateNormalViscousDampingCoefficient(0.5f, 1.0f, held), 0.0f);
    EXPECT_EQ(EffectiveCoefficientOfRestitution(1.0f, 1.0f, held), 0.0f);
    EXPECT_STREQ(held.GetMessage(), "earlier failure");
}

} // namespace
} // namespace tarvo
